/*
 * Builds the password panels that sit below the file list of a profile export or import, and the
 * file dialog that carries such a panel. The panels hold the input and can show a refusal, but the
 * verdict comes from the check function given to the dialog. When the user confirms, accept works
 * out the chosen path, runs the check if there is something to judge, and closes only when it
 * agrees. Refusals are passed to showError as localisation keys, and an empty key clears them.
 */
#include "VTProfilePanels.h"

#include <QButtonGroup>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "VTUtil.h"

namespace {

QString localized(const char* key) { return QString::fromStdString(VTUTIL_LoadString(key)); }

// Starts hidden and is made visible by showKey once there is something to say. Plain text keeps
// any markup in a message from being interpreted.
QLabel* errorLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xc0, 0x1c, 0x28));
    label->setPalette(palette);
    label->setVisible(false);
    return label;
}

QLineEdit* secureField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    field->setMinimumWidth(260);
    return field;
}

// An empty key is not looked up: it clears and hides the label, so one call serves both to show
// and to remove a message.
void showKey(QLabel* label, const QString& key) {
    label->setText(key.isEmpty() ? QString() : localized(key.toUtf8().constData()));
    label->setVisible(!key.isEmpty());
}

}  // namespace

VTProfileExportViewController::VTProfileExportViewController(QWidget* parent) : QWidget(parent) {
    strExportPasswordLabel = localized("Create a password to use when importing site profile:");
    strExportComfirmPasswordLabel = localized("Confirm password:");

    fullProfileChoice = new QRadioButton(localized("Full profile, protected by a password"), this);
    templateChoice = new QRadioButton(localized("Template, without user name and passwords"), this);
    saveType = new QButtonGroup(this);
    // asTemplate compares against these ids, so the numbers and that test belong together.
    saveType->addButton(fullProfileChoice, 0);
    saveType->addButton(templateChoice, 1);
    // Matches the fields as they are made, enabled and empty, so saveTypeChanged need not run
    // here.
    fullProfileChoice->setChecked(true);

    exportProfilePasswordLabel = new QLabel(strExportPasswordLabel, this);
    exportProfilePassword = secureField(this);
    exportProfileConfirmLabel = new QLabel(strExportComfirmPasswordLabel, this);
    exportProfileConfirmPassword = secureField(this);
    exportProfilePasswordLabel->setBuddy(exportProfilePassword);
    exportProfileConfirmLabel->setBuddy(exportProfileConfirmPassword);
    exportPasswordError = errorLabel(this);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 8, 0, 0);
    auto* choices = new QHBoxLayout();
    choices->addWidget(fullProfileChoice);
    choices->addWidget(templateChoice);
    choices->addStretch(1);
    grid->addLayout(choices, 0, 0, 1, 2);
    grid->addWidget(exportProfilePasswordLabel, 1, 0);
    grid->addWidget(exportProfilePassword, 1, 1);
    grid->addWidget(exportProfileConfirmLabel, 2, 0);
    grid->addWidget(exportProfileConfirmPassword, 2, 1);
    grid->addWidget(exportPasswordError, 3, 0, 1, 2);
    grid->setColumnStretch(1, 1);

    // idClicked reports clicks and not setChecked, so code that changes the choice itself has to
    // call saveTypeChanged afterwards.
    connect(saveType, &QButtonGroup::idClicked, this, [this] { saveTypeChanged(); });
}

bool VTProfileExportViewController::asTemplate() const { return saveType->checkedId() == 1; }

void VTProfileExportViewController::saveTypeChanged() {
    const bool full = !asTemplate();
    for (QLabel* label : {exportProfilePasswordLabel, exportProfileConfirmLabel}) label->setEnabled(full);
    for (QLineEdit* field : {exportProfilePassword, exportProfileConfirmPassword}) {
        // A password typed before the switch to a template must not stay behind in a disabled
        // field. Going back to the full profile therefore starts with empty fields.
        if (!full) field->clear();
        field->setEnabled(full);
    }
    // A refused password no longer matters for a template. Returning to the full profile leaves
    // the label as it is.
    if (!full) showError(QString());
}

void VTProfileExportViewController::showError(const QString& key) {
    showKey(exportPasswordError, key);
    // The focus goes to the first field even when the confirmation was wrong. The message stays
    // until the next call replaces or clears it.
    if (!key.isEmpty()) exportProfilePassword->setFocus();
}

VTProfileImportViewController::VTProfileImportViewController(QWidget* parent) : QWidget(parent) {
    strEnterPasswordLabel = localized("Enter the password for the site profile:");
    enterPasswordLabel = new QLabel(strEnterPasswordLabel, this);
    enterPasswordLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    profilePassword = secureField(this);
    enterPasswordLabel->setBuddy(profilePassword);
    passwordError = errorLabel(this);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 8, 0, 0);
    grid->addWidget(enterPasswordLabel, 0, 0);
    grid->addWidget(profilePassword, 0, 1);
    grid->addWidget(passwordError, 1, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    // The refusal goes once the user types again.
    connect(profilePassword, &QLineEdit::textEdited, this, [this] { showError(QString()); });
}

void VTProfileImportViewController::showError(const QString& key) {
    showKey(passwordError, key);
    // Typing calls this with an empty key, and the focus is then left alone.
    if (!key.isEmpty()) profilePassword->setFocus();
}

VTProfileFileDialog::VTProfileFileDialog(QWidget* parent, QWidget* accessory, Check check)
    : QFileDialog(parent), accessory_(accessory), check_(std::move(check)) {
    // Has to come before the layout is used: the widgets and the grid that take the accessory
    // belong to Qt's own dialog.
    setOption(QFileDialog::DontUseNativeDialog, true);
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        // Rows count from 0, so rowCount() is the first free one: a grid of 4 rows gets the
        // accessory in row 4, across its full width. Adding it to the layout also makes it a child
        // of the dialog, which then deletes it.
        grid->addWidget(accessory_, grid->rowCount(), 0, 1, grid->columnCount());
    } else {
        layout()->addWidget(accessory_);
    }
}

// With nothing selected, only a folder dialog has an answer; the others give an empty path.
QString VTProfileFileDialog::chosenPath() const {
    const QStringList files = selectedFiles();
    if (!files.isEmpty()) return files.front();
    return fileMode() == QFileDialog::Directory ? directory().absolutePath() : QString();
}

void VTProfileFileDialog::accept() {
    // A folder name typed into a file dialog opens the folder, and a file that does not
    // exist is the dialog's own business: the check judges a chosen file.
    const QFileInfo chosen(chosenPath());
    // What counts as chosen depends on the mode. A folder dialog needs an existing folder and an
    // open dialog an existing file, while a save dialog takes anything but a folder, so a new file
    // name is judged too.
    const bool judged = fileMode() == QFileDialog::Directory ? chosen.isDir()
                        : fileMode() == QFileDialog::ExistingFile ? chosen.isFile()
                                                                 : !chosen.isDir();
    // Returning without the base class's accept is what keeps the dialog open. Without a check, or
    // with nothing to judge, the base class decides alone.
    if (judged && check_ && !check_(*this)) return;
    QFileDialog::accept();
}

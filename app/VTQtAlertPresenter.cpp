/*
 * Shows modal messages, questions and text prompts for callers on any thread. The show and ask
 * calls convert their texts and end in choose or prompt, which build the dialog on the interface
 * thread and hold the caller until it closes. A caller on another thread therefore depends on the
 * interface thread running its event loop, and must not hold anything that thread is waiting for.
 */
#include "VTQtAlertPresenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Runs the work on the interface thread and waits for it.
template <typename Work>
void onInterfaceThread(Work work) {
    // The direct call is needed: a blocking queued call from the interface thread to itself would
    // wait for ever.
    if (QThread::currentThread() == qApp->thread())
        work();
    else
        QMetaObject::invokeMethod(qApp, work, Qt::BlockingQueuedConnection);
}

// The active window, else the visible main window: a dialog stays with its window
// also where no window manager says which one is active.
QWidget* dialogParent() {
    // With neither an active nor a visible main window the result is null, and the dialog stands
    // alone.
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && qobject_cast<QMainWindow*>(top)) return top;
    return nullptr;
}

}  // namespace

// Returns the index of the clicked button within buttons, whatever order the platform shows them
// in.
int VTQtAlertPresenter::choose(const QString& title, const QString& text, const std::vector<std::string>& buttons,
                               int cancelIndex) {
    // The answer when the box closes without one of the listed buttons being clicked. The lambda
    // writes to this local by reference, which works because the caller waits for it.
    int answer = cancelIndex;
    onInterfaceThread([&] {
        QMessageBox box(dialogParent());
        box.setWindowTitle(title);
        // Texts can contain file names or error messages; as plain text their angle brackets show
        // as they are.
        box.setTextFormat(Qt::PlainText);
        box.setText(text);
        box.setIcon(QMessageBox::NoIcon);
        std::vector<QPushButton*> made;
        for (size_t i = 0; i < buttons.size(); ++i) {
            // The cancel test comes first, so a single button that is also the cancel button gets
            // the reject role. With three buttons and cancelIndex 1 the roles are accept, reject
            // and action.
            QMessageBox::ButtonRole role = int(i) == cancelIndex ? QMessageBox::RejectRole
                                           : i == 0              ? QMessageBox::AcceptRole
                                                                 : QMessageBox::ActionRole;
            made.push_back(box.addButton(q(buttons[i]), role));
        }
        // Enter picks the first button, also when that is the cancel button.
        if (!made.empty()) box.setDefaultButton(made.front());
        // A cancelIndex outside the list, such as -1, names no button, so Escape is left to the
        // message box's own rules.
        if (cancelIndex >= 0 && size_t(cancelIndex) < made.size()) box.setEscapeButton(made[size_t(cancelIndex)]);
        box.exec();
        for (size_t i = 0; i < made.size(); ++i)
            if (box.clickedButton() == made[i]) answer = int(i);
    });
    return answer;
}

void VTQtAlertPresenter::showMessage(const std::string& title, const std::string& text) {
    // The only button is also the cancel button, so Escape closes the message just as a click
    // does.
    choose(q(title), q(text), {"OK"}, 0);
}

bool VTQtAlertPresenter::askQuestion(const std::string& title, const std::string& text,
                                     const std::string& yesButton, const std::string& noButton) {
    // Yes has index 0 and No index 1, which is also the cancel index: Escape or closing the window
    // counts as No.
    return choose(q(title), q(text), {yesButton, noButton}, 1) == 0;
}

int VTQtAlertPresenter::askChoice(const std::string& title, const std::string& text,
                                  const std::vector<std::string>& buttons, int cancelIndex) {
    return choose(q(title), q(text), buttons, cancelIndex);
}

// An empty optional means that the user cancelled; confirming an empty field gives an empty string
// instead, so callers can tell the two apart.
std::optional<std::string> VTQtAlertPresenter::prompt(const QString& title, const QString& text,
                                                      const QString& initial, const QString& ok,
                                                      const QString& cancel, bool masked) {
    std::optional<std::string> answer;
    onInterfaceThread([&] {
        QDialog dialog(dialogParent());
        // The title's width also feeds the minimum width set below: 300 pixels give 460, while 100
        // would give 260 and so the floor of 380 applies.
        dialog.setWindowTitle(title);
        // Wide enough for the whole title and a password of some length.
        dialog.setMinimumWidth(std::max(380, dialog.fontMetrics().horizontalAdvance(title) + 160));
        auto* layout = new QVBoxLayout(&dialog);
        auto* label = new QLabel(text, &dialog);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        auto* field = new QLineEdit(initial, &dialog);
        if (masked) field->setEchoMode(QLineEdit::Password);
        auto* box = new QDialogButtonBox(&dialog);
        // As the default button it lets Enter in the field confirm the dialog.
        box->addButton(ok, QDialogButtonBox::AcceptRole)->setDefault(true);
        box->addButton(cancel, QDialogButtonBox::RejectRole);
        // The button box only emits signals; without these two connections its buttons would not
        // close the dialog.
        QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        layout->addWidget(label);
        layout->addWidget(field);
        layout->addWidget(box);
        // The field is a child of the dialog and goes with it at the end of this block, so its
        // text is copied out here.
        if (dialog.exec() == QDialog::Accepted) answer = field->text().toStdString();
    });
    return answer;
}

std::optional<std::string> VTQtAlertPresenter::askPassword(const std::string& title, const std::string& text,
                                                           const std::string& okButton,
                                                           const std::string& cancelButton) {
    // The field starts empty and masked, so no earlier password is offered.
    return prompt(q(title), q(text), QString(), q(okButton), q(cancelButton), true);
}

std::optional<std::string> VTQtAlertPresenter::askText(const std::string& title, const std::string& text,
                                                       const std::string& initialText, const std::string& okButton,
                                                       const std::string& cancelButton) {
    return prompt(q(title), q(text), q(initialText), q(okButton), q(cancelButton), false);
}

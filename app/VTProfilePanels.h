// The panels of profile export and import: the file dialogs with the password fields
// below the file list, and the checks that keep a dialog open until its input is right.
#pragma once

#include <QFileDialog>
#include <QWidget>
#include <functional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QRadioButton;

// The export accessory: full profile with a password (first choice) or template, the
// password and its confirmation, and the label that shows a refused password.
class VTProfileExportViewController : public QWidget {
    Q_OBJECT

public:
    explicit VTProfileExportViewController(QWidget* parent = nullptr);

    // Template greys the password labels and turns the fields off and empty.
    void saveTypeChanged();
    bool asTemplate() const;
    // Shows the localised refusal, or hides the label for none.
    void showError(const QString& key);

    QButtonGroup* saveType = nullptr;  // id 0 full profile, id 1 template
    QRadioButton* fullProfileChoice = nullptr;
    QRadioButton* templateChoice = nullptr;
    QLabel* exportProfilePasswordLabel = nullptr;
    QLineEdit* exportProfilePassword = nullptr;
    QLabel* exportProfileConfirmLabel = nullptr;
    QLineEdit* exportProfileConfirmPassword = nullptr;
    QLabel* exportPasswordError = nullptr;
    QString strExportPasswordLabel;
    QString strExportComfirmPasswordLabel;
};

// The import accessory: the password of an encrypted file and the label that says it is
// missing.
class VTProfileImportViewController : public QWidget {
    Q_OBJECT

public:
    explicit VTProfileImportViewController(QWidget* parent = nullptr);
    void showError(const QString& key);

    QLabel* enterPasswordLabel = nullptr;
    QLineEdit* profilePassword = nullptr;
    QLabel* passwordError = nullptr;
    QString strEnterPasswordLabel;
};

// A file dialog of Qt's own (a native one cannot hold the fields) with an accessory below
// its file list. Its accept runs the check first and stays open when the check refuses.
class VTProfileFileDialog : public QFileDialog {
    Q_OBJECT

public:
    using Check = std::function<bool(VTProfileFileDialog&)>;

    VTProfileFileDialog(QWidget* parent, QWidget* accessory, Check check);
    QWidget* accessory() const { return accessory_; }
    // The path that the dialog would answer now: the selected or typed file, or the
    // current folder of a folder dialog.
    QString chosenPath() const;

    void accept() override;

private:
    QWidget* accessory_;
    Check check_;
};

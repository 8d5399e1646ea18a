// Modal messages, Yes/No questions and password prompts. Every question the programs ask
// goes through the installed presenter: the desktop application installs one that shows
// dialogs; the file-system helper and the tests keep the non-interactive default.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows an informational message and blocks until it is dismissed.
    virtual void showMessage(const std::string& title, const std::string& text) = 0;
    // Asks a question with two buttons; true when the first (yes) button was chosen.
    virtual bool askQuestion(const std::string& title, const std::string& text,
                             const std::string& yesButton, const std::string& noButton) = 0;
    // Asks for a password in a masked field with two buttons: the text entered when the
    // first (OK) button was chosen, nothing when the prompt was cancelled. A presenter
    // that cannot ask answers "cancelled".
    virtual std::optional<std::string> askPassword(const std::string& title, const std::string& text,
                                                   const std::string& okButton, const std::string& cancelButton);
    // Asks a question with several buttons (the first is the default one) and answers
    // the index of the button chosen. A presenter that cannot ask answers cancelIndex.
    virtual int askChoice(const std::string& title, const std::string& text,
                          const std::vector<std::string>& buttons, int cancelIndex);
    // Asks for a line of text in a plain field that starts with initialText: the text
    // when the first (OK) button was chosen, nothing when the prompt was cancelled. A
    // presenter that cannot ask answers "cancelled".
    virtual std::optional<std::string> askText(const std::string& title, const std::string& text,
                                               const std::string& initialText, const std::string& okButton,
                                               const std::string& cancelButton);
};

// Writes messages and questions to standard error and answers every question with
// the answer it was made with (no by default), and every password prompt with
// "cancelled": nobody is there to ask.
class NonInteractiveAlerts : public AlertPresenter {
public:
    explicit NonInteractiveAlerts(bool answer = false) : answer_(answer) {}
    void showMessage(const std::string& title, const std::string& text) override;
    bool askQuestion(const std::string& title, const std::string& text,
                     const std::string& yesButton, const std::string& noButton) override;
    // Writes the prompt to standard error and answers "cancelled".
    std::optional<std::string> askPassword(const std::string& title, const std::string& text,
                                           const std::string& okButton, const std::string& cancelButton) override;
    // Writes the question to standard error and answers cancelIndex: an unattended run
    // never picks a choice that could overwrite anything.
    int askChoice(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                  int cancelIndex) override;
    // Writes the prompt to standard error and answers "cancelled".
    std::optional<std::string> askText(const std::string& title, const std::string& text,
                                       const std::string& initialText, const std::string& okButton,
                                       const std::string& cancelButton) override;

private:
    bool answer_;
};

// The installed presenter (the non-interactive one until another is installed).
std::shared_ptr<AlertPresenter> alertPresenter();
// Installs a presenter; null restores the non-interactive default.
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);

}  // namespace platform

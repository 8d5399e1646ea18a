// Messages, questions and prompts as Qt dialogs. A call from another thread waits while
// the dialog runs on the interface thread. Texts are shown as plain text: a profile or
// server text is never taken as markup.
#pragma once

#include <QString>

#include "platform/foundation/Alerts.h"

class QWidget;

class VTQtAlertPresenter : public platform::AlertPresenter {
public:
    void showMessage(const std::string& title, const std::string& text) override;
    bool askQuestion(const std::string& title, const std::string& text, const std::string& yesButton,
                     const std::string& noButton) override;
    std::optional<std::string> askPassword(const std::string& title, const std::string& text,
                                           const std::string& okButton, const std::string& cancelButton) override;
    int askChoice(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                  int cancelIndex) override;
    std::optional<std::string> askText(const std::string& title, const std::string& text,
                                       const std::string& initialText, const std::string& okButton,
                                       const std::string& cancelButton) override;

private:
    int choose(const QString& title, const QString& text, const std::vector<std::string>& buttons, int cancelIndex);
    std::optional<std::string> prompt(const QString& title, const QString& text, const QString& initial,
                                      const QString& ok, const QString& cancel, bool masked);
};

/*
 * Answers prompts without a user and holds the one presenter the process uses. The base class
 * supplies cancelling defaults for password, choice and text prompts, so a presenter only has to
 * implement messages and yes/no questions. The non-interactive version also writes each prompt and
 * its answer to standard error. Callers fetch the presenter through alertPresenter, which creates
 * the non-interactive one when none is installed; a mutex guards that slot.
 */
#include "platform/foundation/Alerts.h"

#include <cstdio>
#include <mutex>

namespace platform {

void NonInteractiveAlerts::showMessage(const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

bool NonInteractiveAlerts::askQuestion(const std::string& title, const std::string& text,
                                       const std::string& yesButton, const std::string& noButton) {
    std::fprintf(stderr, "%s: %s [%s/%s] -> %s\n", title.c_str(), text.c_str(), yesButton.c_str(),
                 noButton.c_str(), answer_ ? yesButton.c_str() : noButton.c_str());
    return answer_;
}

std::optional<std::string> AlertPresenter::askPassword(const std::string& /*title*/, const std::string& /*text*/,
                                                       const std::string& /*okButton*/,
                                                       const std::string& /*cancelButton*/) {
    return std::nullopt;
}

std::optional<std::string> NonInteractiveAlerts::askPassword(const std::string& title, const std::string& text,
                                                             const std::string& okButton,
                                                             const std::string& cancelButton) {
    std::fprintf(stderr, "%s: %s [%s/%s] -> %s\n", title.c_str(), text.c_str(), okButton.c_str(),
                 cancelButton.c_str(), cancelButton.c_str());
    return std::nullopt;
}

int AlertPresenter::askChoice(const std::string& /*title*/, const std::string& /*text*/,
                              const std::vector<std::string>& /*buttons*/, int cancelIndex) {
    return cancelIndex;
}

std::optional<std::string> AlertPresenter::askText(const std::string& /*title*/, const std::string& /*text*/,
                                                   const std::string& /*initialText*/,
                                                   const std::string& /*okButton*/,
                                                   const std::string& /*cancelButton*/) {
    return std::nullopt;
}

int NonInteractiveAlerts::askChoice(const std::string& title, const std::string& text,
                                    const std::vector<std::string>& buttons, int cancelIndex) {
    std::string names;
    for (const std::string& b : buttons) names += (names.empty() ? "" : "/") + b;
    // An index outside the list, such as -1, is logged as an empty label but still returned
    // unchanged.
    const bool known = cancelIndex >= 0 && size_t(cancelIndex) < buttons.size();
    std::fprintf(stderr, "%s: %s [%s] -> %s\n", title.c_str(), text.c_str(), names.c_str(),
                 known ? buttons[size_t(cancelIndex)].c_str() : "");
    return cancelIndex;
}

// The initial text is neither logged nor returned: the answer is "cancelled", not the unchanged
// text.
std::optional<std::string> NonInteractiveAlerts::askText(const std::string& title, const std::string& text,
                                                         const std::string& /*initialText*/,
                                                         const std::string& okButton,
                                                         const std::string& cancelButton) {
    std::fprintf(stderr, "%s: %s [%s/%s] -> %s\n", title.c_str(), text.c_str(), okButton.c_str(),
                 cancelButton.c_str(), cancelButton.c_str());
    return std::nullopt;
}

namespace {
std::mutex g_lock;
// A function-local static is built on first use, so code that runs during static initialisation
// can ask for the presenter too. The reference lets callers assign to the slot, and they must hold
// g_lock while they use it.
std::shared_ptr<AlertPresenter>& installed() {
    static std::shared_ptr<AlertPresenter> presenter;
    return presenter;
}
}  // namespace

// The caller gets its own shared reference, so a presenter stays alive through a dialog even if
// another is installed meanwhile.
std::shared_ptr<AlertPresenter> alertPresenter() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!installed()) installed() = std::make_shared<NonInteractiveAlerts>();
    return installed();
}

void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
    std::lock_guard<std::mutex> guard(g_lock);
    // A null pointer leaves the slot empty, and the next alertPresenter call fills it with a fresh
    // default that answers no.
    installed() = std::move(presenter);
}

}  // namespace platform

/*
 * Decides whether an automatic update check is due and carries out a check: run() fetches the
 * document at the feed address, parseFeed takes the first item from it, and compareVersions sets
 * that item's version against the running one. Both steps read versions through versionNumbers, so
 * a version that parseFeed accepts can always be compared. Settings go to and from the user
 * defaults at each call; an object holds just the HTTP component and the cancel flag, which
 * cancel() shares with a blocked run(). A failure leaves run() early, with a text in error and the
 * outcome still at its default, Failed.
 */
#include "VTUpdateCheck.h"

#include <pugixml.hpp>

#include <cctype>
#include <exception>
#include <vector>

#include "VTSystemParams.h"
#include "VTUtil.h"
#include "VTWorkspace.h"
#include "platform/foundation/Format.h"
#include "platform/netkit/HttpComponent.h"

namespace nk = platform::netkit;

namespace {

// A feed is a small document; anything larger is not one.
constexpr size_t kMaxFeedBytes = 1024 * 1024;

// The feed's component follows redirects under the component's own rules (never from
// https to http, at most a few hops).
class FeedComponent : public nk::HttpComponent {
    void onRedirect(const std::string&, bool& accept) override { accept = true; }
};

// Digits and dots must alternate, and the text must end right after digits: "3.6.0" gives {3, 6,
// 0}, while "", "3.", ".6" and "3.6b" give nothing.
std::optional<std::vector<long>> versionNumbers(const std::string& text) {
    std::vector<long> numbers;
    size_t i = 0;
    while (true) {
        size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        // At most nine digits fit even a 32-bit long, so std::stol cannot throw for range. Leading
        // zeros count towards the nine.
        if (i == start || i - start > 9) return std::nullopt;
        numbers.push_back(std::stol(text.substr(start, i - start)));
        if (i == text.size()) return numbers;
        if (text[i] != '.') return std::nullopt;
        ++i;
    }
}

std::string trimmed(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
    // For blank text both positions are npos, and substr would throw on that start.
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

}  // namespace

std::string VTUpdateCheck::feedURL() {
    return trimmed(VTSystemParams::GetBundleObject("UpdateFeedURL", platform::Value("")).stringValue());
}

bool VTUpdateCheck::automaticChecks() { return VTSystemParams::GetUserDefaultsValue("AutoCheckForUpdates").boolValue(); }

void VTUpdateCheck::setAutomaticChecks(bool on) { VTSystemParams::SetUserDefaultsValue("AutoCheckForUpdates", on); }

VTUpdateCheck::Frequency VTUpdateCheck::frequency() {
    platform::Value v = VTSystemParams::GetUserDefaultsValue("UpdateCheckFrequency");
    // A stored 0 means Daily, so a missing value has to be told apart before it is read as a
    // number.
    const int f = v.isNull() ? 1 : v.intValue();
    return f >= 0 && f <= 2 ? Frequency(f) : Frequency::Weekly;
}

void VTUpdateCheck::setFrequency(Frequency frequency) {
    VTSystemParams::SetUserDefaultsValue("UpdateCheckFrequency", int(frequency));
}

std::optional<platform::Date> VTUpdateCheck::lastCheck() {
    platform::Value v = VTSystemParams::GetUserDefaultsValue("LastUpdateCheck");
    if (const platform::Date* d = v.date()) return *d;
    return std::nullopt;
}

bool VTUpdateCheck::isDue(platform::Date now) {
    if (feedURL().empty() || !automaticChecks()) return false;
    std::optional<platform::Date> last = lastCheck();
    // After the clock was set back, a later date would otherwise hold off checks until the clock
    // caught up.
    if (!last || *last > now) return true;
    using days = std::chrono::days;
    // The period is elapsed time, not calendar days: a daily check made at 18:00 is due again at
    // 18:00 the next day, and a month is always 30 days.
    const days period = frequency() == Frequency::Daily    ? days(1)
                        : frequency() == Frequency::Weekly ? days(7)
                                                           : days(30);
    return now - *last >= period;
}

std::optional<int> VTUpdateCheck::compareVersions(const std::string& a, const std::string& b) {
    std::optional<std::vector<long>> x = versionNumbers(a), y = versionNumbers(b);
    if (!x || !y) return std::nullopt;
    // Running to the longer length lets 3.6 against 3.6.1 reach 0 and 1 at the last place, giving
    // -1. Numbers, not characters, are compared, so 3.10 is newer than 3.9.
    for (size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
        long p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

std::optional<VTUpdateCheck::Announcement> VTUpdateCheck::parseFeed(const std::string& text, std::string& error) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        error = platform::format(VTUTIL_LoadString("it is not XML (%@ at byte %d)").c_str(),
                                 std::string(parsed.description()), int(parsed.offset));
        return std::nullopt;
    }
    // A child of a null node is null again, so one test covers a missing rss, channel or item.
    pugi::xml_node item = doc.child("rss").child("channel").child("item");
    if (!item) {
        error = VTUTIL_LoadString("it announces no release");
        return std::nullopt;
    }
    Announcement a;
    a.version = trimmed(item.child_value("version"));
    a.link = trimmed(item.child_value("link"));
    // A missing version element reads as an empty string, which is refused here too.
    if (!versionNumbers(a.version)) {
        error = platform::format(VTUTIL_LoadString("its newest release has no readable version (\"%@\")").c_str(),
                                 a.version);
        return std::nullopt;
    }
    // An unusable link costs only the link; the release still counts.
    if (!VTWorkspace::isWebURL(a.link)) a.link.clear();
    return a;
}

VTUpdateCheck::VTUpdateCheck() : http_(std::make_unique<FeedComponent>()) {}

// Defined here because the header only forward-declares HttpComponent, and unique_ptr needs the
// complete type to delete it.
VTUpdateCheck::~VTUpdateCheck() = default;

void VTUpdateCheck::cancel() {
    // Set before the interrupt, so that a run() that has not yet reached its own test of the flag
    // stops there.
    cancelled_ = true;
    http_->interrupt();
}

VTUpdateCheck::Result VTUpdateCheck::run() {
    Result result;
    result.running = VTSystemParams::GetSystemParams()->GetProductVersionString();
    const std::string url = feedURL();
    if (url.empty()) {
        result.error = VTUTIL_LoadString("No update feed is set.");
        return result;
    }
    // Only a feed whose server proves who it is may say what to install.
    if (url.size() < 8 || !VTWorkspace::isWebURL(url) || !std::equal(url.begin(), url.begin() + 8, "https://", [](char c, char d) {
            return std::tolower(static_cast<unsigned char>(c)) == d;
        })) {
        result.error = platform::format(VTUTIL_LoadString("The update feed address %@ is not an https address.").c_str(), url);
        return result;
    }
    std::string text;
    try {
        http_->setTimeout(30);
        http_->setTimeLimit(120);
        http_->config("MaxReplyBody=" + std::to_string(kMaxFeedBytes));
        http_->setUserAgent(VTSystemParams::GetProductNameShort() + "/" + result.running);
        // Thrown inside the try, so a cancel before the request ends like any failed transfer. The
        // flag is never reset: a cancelled object makes no further request.
        if (cancelled_) throw nk::NetkitError(nk::kErrInterrupted, "cancelled");
        http_->request("GET", url);
        text = http_->transferredData();
    } catch (const std::exception& e) {
        result.error = platform::format(VTUTIL_LoadString("The update feed %@ could not be read: %@").c_str(), url,
                                        std::string(e.what()));
        return result;
    }
    std::string why;
    std::optional<Announcement> latest = parseFeed(text, why);
    if (!latest) {
        result.error = platform::format(VTUTIL_LoadString("The update feed %@ cannot be used: %@.").c_str(), url, why);
        return result;
    }
    // The feed's version was checked by parseFeed, so no result here means that the running
    // version is unreadable.
    std::optional<int> order = compareVersions(latest->version, result.running);
    if (!order) {
        result.error = platform::format(VTUTIL_LoadString("The running version %@ cannot be compared.").c_str(),
                                        result.running);
        return result;
    }
    result.latest = *latest;
    result.outcome = *order > 0 ? Outcome::Newer : *order == 0 ? Outcome::Same : Outcome::Older;
    VTSystemParams::SetUserDefaultsValue("LastUpdateCheck", platform::Value(std::chrono::system_clock::now()));
    return result;
}

// The update check of the preferences window's Updates pane.
//
// Installed programs are updated by the system's package manager. A deployment that
// publishes its own releases names an update feed with the information key UpdateFeedURL
// (Info.plist; empty or missing: no feed, and the pane says that updates come from the
// package manager). The feed is fetched over HTTPS only, with the system's certificate
// checks. It is an RSS 2.0 document whose items announce releases, newest first; the
// first item counts:
//
//   <rss version="2.0"><channel>
//     <item><title>Vantora 3.6</title><version>3.6.0</version>
//           <link>https://example.com/vantora/3.6</link></item>
//     ...
//   </channel></rss>
//
// <version> is a dotted version of decimal numbers, compared number by number with the
// running program's version (a missing number counts 0: 3.6 equals 3.6.0); <link> (http
// or https) is the release's page and may be missing.
//
// The settings of the automatic check live in the product settings file:
// AutoCheckForUpdates (boolean, NO when missing), UpdateCheckFrequency (0 daily, 1 weekly,
// 2 monthly; weekly when missing or out of range) and LastUpdateCheck (the date of the
// last check that read the feed).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace platform::netkit {
class HttpComponent;
}

class VTUpdateCheck {
public:
    enum class Frequency { Daily = 0, Weekly = 1, Monthly = 2 };
    enum class Outcome { Newer, Same, Older, Failed };

    struct Announcement {
        std::string version;
        std::string link;
    };
    struct Result {
        Outcome outcome = Outcome::Failed;
        std::string running;  // the running program's version
        Announcement latest;  // what the feed announces (Newer, Same, Older)
        std::string error;    // Failed: why
    };

    // The feed address; empty when the deployment names none.
    static std::string feedURL();

    static bool automaticChecks();
    static void setAutomaticChecks(bool on);
    static Frequency frequency();
    static void setFrequency(Frequency frequency);
    static std::optional<platform::Date> lastCheck();
    // Whether an automatic check is due: a feed, automatic checks on, and no check yet or
    // the last one a whole period before now (a last check in the future counts as none).
    static bool isDue(platform::Date now);

    // -1, 0 or 1 as a is older than, the same as or newer than b; nothing when either is
    // not a dotted version of decimal numbers.
    static std::optional<int> compareVersions(const std::string& a, const std::string& b);
    // The feed's first item; nothing, with the reason in error, for a text that is not
    // such a feed.
    static std::optional<Announcement> parseFeed(const std::string& text, std::string& error);

    VTUpdateCheck();
    ~VTUpdateCheck();
    VTUpdateCheck(const VTUpdateCheck&) = delete;
    VTUpdateCheck& operator=(const VTUpdateCheck&) = delete;

    // Fetches the feed and compares its version with the running one (blocking). A check
    // that read the feed is recorded as LastUpdateCheck; a failed one changes nothing.
    Result run();
    // Stops a run in progress from another thread; it ends Failed.
    void cancel();

private:
    std::unique_ptr<platform::netkit::HttpComponent> http_;
    std::atomic<bool> cancelled_{false};
};

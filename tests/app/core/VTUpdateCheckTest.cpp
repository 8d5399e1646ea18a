/*
 * Tests the update check from its parts up to a whole run: comparing versions, reading a feed,
 * deciding when a check is due, and fetching a feed over TLS from a fake service. useFeed writes
 * an Info.plist into the temporary home and makes that folder the main bundle, so it has to come
 * before isDue or run. The time of the last check travels through the stored defaults. The main
 * bundle and the trusted authorities file are process-wide, so the tests that set them put them
 * back at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

#include "VTSystemParams.h"
#include "VTUpdateCheck.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/netkit/HttpComponent.h"
#include "support/CloudFake.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"

namespace {

using Outcome = VTUpdateCheck::Outcome;
using namespace std::chrono_literals;

// Two items, the announced one first and an older 1.0 behind it, so a parser that took the last
// item would be noticed. The arguments go in without XML escaping.
std::string feed(const std::string& version, const std::string& link = "https://example.com/vantora") {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Vantora</title>"
           "<item><title>Vantora</title><version>" + version + "</version><link>" + link + "</link></item>"
           "<item><title>Old</title><version>1.0</version></item></channel></rss>";
}

// A bundle of version 3.5.0 that names the feed address given.
void useFeed(const vttest::TestHome& home, const std::string& url) {
    platform::Value info;
    // The two keys together make the running version: 3.5 and 0 become the 3.5.0 that the fetch
    // tests expect in Result::running.
    info["CFBundleShortVersionString"] = "3.5";
    info["CFBundleVersion"] = "0";
    if (!url.empty()) info["UpdateFeedURL"] = url;
    std::filesystem::create_directories(home.file("res"));
    ASSERT_TRUE(platform::plist::writeFileAtomically(home.file("res/Info.plist"), info));
    platform::Bundle::setMainForTesting(std::make_shared<const platform::Bundle>(home.file("res"), std::vector<std::string>{"en"}));
}

TEST(VTUpdateCheckVersions, CompareNumberByNumber) {
    // order is the sign of a against b, or nullopt when a cannot be read. 3.5.0 comes before 3.10
    // because 5 is less than 10 as a number, though not as text; a missing part counts as 0, so
    // 3.5 equals 3.5.0.
    const struct {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"3.6.0", "3.5.0", 1}, {"3.5", "3.5.0", 0},  {"3.5.0", "3.10", -1}, {"10", "9.9.9", 1},
        {"3.5.1", "3.5", 1},   {"3.x", "3.5", std::nullopt}, {"", "3.5", std::nullopt},
        {"3..5", "3.5", std::nullopt}, {"3.5.", "3.5", std::nullopt}, {"v3.6", "3.5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.order, VTUpdateCheck::compareVersions(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(VTUpdateCheckFeed, TheFirstItemCounts) {
    std::string error;
    std::optional<VTUpdateCheck::Announcement> a = VTUpdateCheck::parseFeed(feed(" 3.6.0 "), error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ("3.6.0", a->version);
    EXPECT_EQ("https://example.com/vantora", a->link);
    a = VTUpdateCheck::parseFeed(feed("3.6.0", "file:///etc/passwd"), error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ("", a->link) << "only a web address is a release page";

    // Each why is just a part of the message, so the wording around it may change. The text cut at
    // 90 characters ends inside the first item's title, leaving its elements open.
    const struct {
        const char* name;
        std::string text;
        const char* why;
    } bad[] = {
        {"not XML", "{\"version\": \"3.6\"}", "not XML"},
        {"cut short", feed("3.6.0").substr(0, 90), "not XML"},
        {"no item", "<rss version=\"2.0\"><channel><title>x</title></channel></rss>", "no release"},
        {"another document", "<html><body><item><version>3.6</version></item></body></html>", "no release"},
        {"no version", "<rss><channel><item><title>3.6</title></item></channel></rss>", "no readable version"},
        {"a version of words", feed("latest"), "no readable version"},
    };
    for (const auto& c : bad) {
        // Cleared so that the message of an earlier row cannot satisfy the search below.
        error.clear();
        EXPECT_FALSE(VTUpdateCheck::parseFeed(c.text, error)) << c.name;
        EXPECT_NE(std::string::npos, error.find(c.why)) << c.name << ": " << error;
    }
}

TEST(VTUpdateCheckSchedule, DueWhenAWholePeriodHasPassed) {
    vttest::TestHome home;
    // One reading of the clock serves both the stored dates and the question, so the time the loop
    // takes cannot shift a row across its limit.
    const auto now = std::chrono::system_clock::now();
    const struct {
        const char* name;
        bool feed, automatic;
        int frequency;  // -1: not stored
        // Hours before now; a negative value puts the last check in the future, as -48h does, and
        // such a date must not hold the next check back.
        std::optional<std::chrono::hours> ago;
        bool due;
    } cases[] = {
        {"no feed", false, true, 0, std::nullopt, false},
        {"automatic checks off", true, false, 0, std::nullopt, false},
        {"never checked", true, true, 0, std::nullopt, true},
        {"daily, 23 hours ago", true, true, 0, 23h, false},
        {"daily, 25 hours ago", true, true, 0, 25h, true},
        {"weekly by default, 6 days ago", true, true, -1, 144h, false},
        {"weekly, 8 days ago", true, true, 1, 192h, true},
        {"monthly, 20 days ago", true, true, 2, 480h, false},
        {"monthly, 31 days ago", true, true, 2, 744h, true},
        {"a last check in the future", true, true, 2, -48h, true},
    };
    for (const auto& c : cases) {
        useFeed(home, c.feed ? "https://127.0.0.1:1/feed.xml" : "");
        platform::Value settings;
        settings["AutoCheckForUpdates"] = c.automatic;
        if (c.frequency >= 0) settings["UpdateCheckFrequency"] = c.frequency;
        if (c.ago) settings["LastUpdateCheck"] = platform::Value(platform::Date(now - *c.ago));
        ASSERT_TRUE(vttest::writeDefaults(home, settings));
        EXPECT_EQ(c.due, VTUpdateCheck::isDue(now)) << c.name;
    }
    platform::Bundle::setMainForTesting(nullptr);
}

// The feed served over TLS by the fake service, its authority trusted by this test only.
class VTUpdateCheckFetch : public testing::Test {
protected:
    void SetUp() override { platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting(fake_.caFile()); }
    void TearDown() override {
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting("");
        platform::Bundle::setMainForTesting(nullptr);
    }
    // Has the fake answer /feed.xml with this status and body. Call it before run; a later call
    // takes over for the next row.
    void serve(int status, const std::string& body) {
        fake_.control("POST", "/fault", nlohmann::json{{"path", "^/feed\\.xml"}, {"status", status}, {"body", body},
                                                       {"headers", {{"Content-Type", "application/rss+xml"}}}});
    }

    vttest::TestHome home_;
    vttest::CloudFake fake_;
};

TEST_F(VTUpdateCheckFetch, ComparesTheAnnouncedVersionWithTheRunningOne) {
    useFeed(home_, fake_.apiUrl("/feed.xml"));
    const struct {
        const char* version;
        Outcome outcome;
    } cases[] = {{"3.6.0", Outcome::Newer}, {"3.5", Outcome::Same}, {"3.4.9", Outcome::Older}};
    for (const auto& c : cases) {
        serve(200, feed(c.version));
        VTUpdateCheck check;
        VTUpdateCheck::Result r = check.run();
        EXPECT_EQ(c.outcome, r.outcome) << c.version << ": " << r.error;
        EXPECT_EQ("3.5.0", r.running);
        // Reported as announced: for the feed that says 3.5 this is 3.5, although it compares
        // equal to the running 3.5.0.
        EXPECT_EQ(c.version, r.latest.version);
        EXPECT_EQ("https://example.com/vantora", r.latest.link);
    }
    std::optional<platform::Date> last = VTUpdateCheck::lastCheck();
    ASSERT_TRUE(last);
    EXPECT_LT(std::chrono::system_clock::now() - *last, std::chrono::minutes(5));
}

TEST_F(VTUpdateCheckFetch, AFailedCheckSaysWhyAndChangesNothing) {
    const platform::Date earlier = std::chrono::system_clock::now() - std::chrono::hours(240);
    platform::Value settings;
    settings["LastUpdateCheck"] = platform::Value(earlier);
    ASSERT_TRUE(vttest::writeDefaults(home_, settings));
    // Read back instead of using earlier, so that any precision lost in storing is on both sides
    // of the comparison.
    const std::optional<platform::Date> stored = VTUpdateCheck::lastCheck();
    ASSERT_TRUE(stored);
    const struct {
        const char* name;
        std::string url;
        int status;
        std::string body;
        const char* why;
    } cases[] = {
        {"malformed feed", fake_.apiUrl("/feed.xml"), 200, "<rss><channel><item><version>", "not XML"},
        {"no version", fake_.apiUrl("/feed.xml"), 200, feed("soon"), "no readable version"},
        {"missing feed", fake_.apiUrl("/feed.xml"), 404, "gone", "could not be read"},
        {"unreachable server", "https://127.0.0.1:1/feed.xml", 0, "", "could not be read"},
        {"plain http", "http://127.0.0.1:1/feed.xml", 0, "", "not an https address"},
        {"no feed at all", "", 0, "", "No update feed"},
    };
    for (const auto& c : cases) {
        useFeed(home_, c.url);
        if (c.status) serve(c.status, c.body);
        VTUpdateCheck check;
        VTUpdateCheck::Result r = check.run();
        EXPECT_EQ(Outcome::Failed, r.outcome) << c.name;
        EXPECT_NE(std::string::npos, r.error.find(c.why)) << c.name << ": " << r.error;
        // A failed check must not count as one, or isDue would wait a whole period before the
        // next.
        EXPECT_EQ(stored, VTUpdateCheck::lastCheck()) << c.name;
    }
}

TEST_F(VTUpdateCheckFetch, AServerWithoutATrustedCertificateIsRefused) {
    // Takes back the authority that SetUp installed, so nothing vouches for the fake's
    // certificate.
    platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting("");
    useFeed(home_, fake_.apiUrl("/feed.xml"));
    // 9.0 is above the running 3.5.0, so accepting the answer would show as another outcome than
    // Failed.
    serve(200, feed("9.0"));
    VTUpdateCheck check;
    VTUpdateCheck::Result r = check.run();
    EXPECT_EQ(Outcome::Failed, r.outcome);
    EXPECT_FALSE(VTUpdateCheck::lastCheck());
}

}  // namespace

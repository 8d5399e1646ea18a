/*
 * Checks the settings rules as plain functions without a window: which pages a server type gets,
 * how the host field is joined and split, which numbers are accepted, how an ordered list is
 * edited and which list item a stored mode selects. The rules that depend on a site work on a
 * VTSiteParams filled by the test, and the others take plain values. Most tests walk a table and
 * print the row's input on failure, so a new case is usually one more row.
 */
#include <gtest/gtest.h>

#include "VTAdvancedSettingsRules.h"
#include "VTSiteParams.h"

namespace {

using Rules = VTAdvancedSettingsRules;
using Names = std::vector<std::string>;

// The type is kept as decimal text in the site, so the number is converted here. Rows that leave
// out the TLS mode run with 0.
void setType(VTSiteParams& site, int type, int httpSslMode = 0) {
    site.strSiteServerType = std::to_string(type);
    site.iHttpSslMode = httpSslMode;
}

TEST(AdvancedSettingsRules, ThePageTreeFollowsTheModeAndTheServerType) {
    // Only the pages of the "General Settings" group vary with the type, so that is all a row
    // holds. VTServerTypeLBFS has no page of its own and keeps just the connection page.
    const struct {
        int type;
        Names general;
    } cases[] = {
        {VTServerTypeFTP, {"Connection Settings", "FTP Settings"}},
        {VTServerTypeFTPS, {"Connection Settings", "FTP Settings"}},
        {VTServerTypeDAV, {"Connection Settings", "HTTP Settings", "WebDAV Settings"}},
        {VTServerTypeDAVS, {"Connection Settings", "HTTP Settings", "WebDAV Settings"}},
        {VTServerTypeOrvalen, {"Connection Settings", "HTTP Settings", "Orvalen Settings"}},
        {VTServerTypeSFTP, {"Connection Settings", "SFTP Settings"}},
        {VTServerTypeS3, {"Connection Settings", "Amazon S3 Settings"}},
        {VTServerTypeGDrive, {"Connection Settings", "Google Drive Settings"}},
        {VTServerTypeDropBox, {"Connection Settings", "Dropbox Settings"}},
        {VTServerTypeSkyDrive, {"Connection Settings", "OneDrive Settings"}},
        {VTServerTypeSkyDrivePro, {"Connection Settings", "OneDrive Business Settings"}},
        {VTServerTypeBox, {"Connection Settings", "Box Settings"}},
        {VTServerTypeLBFS, {"Connection Settings"}},
    };
    for (const auto& c : cases) {
        VTSiteParams site;
        setType(site, c.type);
        const std::vector<Rules::Group> edit = Rules::pageTree(Rules::Mode::Edit, site);
        const std::vector<Rules::Group> wizard = Rules::pageTree(Rules::Mode::Wizard, site);
        // The groups and their order are the same for both modes; Edit merely puts "Host Settings"
        // in front of them.
        const std::vector<Rules::Group> expected = {{"General Settings", c.general},
                                                    {"Cache Settings", {"Basic Cache Settings"}},
                                                    {"Other Settings", {"FUSE Settings"}}};
        EXPECT_EQ(wizard, expected) << c.type;
        // Must hold before front() and begin() + 1 are used below, since both need a filled list.
        ASSERT_EQ(edit.size(), 4u) << c.type;
        EXPECT_EQ(edit.front(), (Rules::Group{"Host Settings", {"Basic Host Settings"}})) << c.type;
        EXPECT_EQ(std::vector<Rules::Group>(edit.begin() + 1, edit.end()), expected) << c.type;
    }
}

TEST(AdvancedSettingsRules, TheWebDavHostFieldJoinsAndSplitsHostAndFolder) {
    // Host and folder are joined with exactly one slash, whatever slashes were stored: "h/" and
    // "docs/" show as "h/docs". Types other than WebDAV show the host alone, so the FTP row hides
    // "/pub".
    const struct {
        int type;
        int tls;
        std::string host, folder;  // stored
        std::string shown;         // the host field
    } fills[] = {
        {VTServerTypeDAV, 0, "h", "", "h"},
        {VTServerTypeDAV, 0, "h", "/dav/docs", "h/dav/docs"},
        {VTServerTypeDAV, 0, "h/", "docs/", "h/docs"},
        {VTServerTypeOrvalen, 0, "o.example", "/x", "o.example/x"},
        {VTServerTypeDAVS, 2, "h:8443", "/dav", "h:8443/dav"},
        {VTServerTypeDAVS, 0, "h", "/dav", "h"},  // secure WebDAV without TLS shows the host alone
        {VTServerTypeFTP, 0, "ftp.h", "/pub", "ftp.h"},
    };
    for (const auto& c : fills) {
        VTSiteParams site;
        setType(site, c.type, c.tls);
        site.strSiteHostNameOrIP = c.host;
        site.setStrSiteRemoteDir(c.folder);
        EXPECT_EQ(Rules::hostFieldText(site), c.shown) << c.host << " " << c.folder;
    }

    // For WebDAV the text up to the first slash after the scheme is the host, port included, and
    // the rest is the folder. A host typed without a folder clears the stored one, while FTP
    // leaves the folder as it was.
    const struct {
        int type;
        int tls;
        std::string typed;
        std::string host, folder, problem;
    } stores[] = {
        {VTServerTypeDAV, 0, "https://h.example/dav/docs", "h.example", "/dav/docs", ""},
        {VTServerTypeDAV, 0, "h.example", "h.example", "", ""},
        {VTServerTypeDAV, 0, "h.example:8080/x", "h.example:8080", "/x", ""},
        {VTServerTypeDAV, 0, "https://me:pw@h.example/dav", "old", "/old", "VTSTR_MSG_HOSTUSERINFO"},
        {VTServerTypeDAV, 0, "h.example:99999/x", "old", "/old", "VTSTR_MSG_BADPORT"},
        {VTServerTypeFTP, 0, "ftp.example", "ftp.example", "/old", ""},
        {VTServerTypeFTP, 0, "me@ftp.example", "old", "/old", "VTSTR_MSG_HOSTUSERINFO"},
    };
    for (const auto& c : stores) {
        VTSiteParams site;
        setType(site, c.type, c.tls);
        // Known old values show whether a refused text changed anything: host and folder must both
        // stay as they were, even if only the port was bad.
        site.strSiteHostNameOrIP = "old";
        site.setStrSiteRemoteDir("/old");
        const std::string problem = Rules::storeHostText(site, c.typed);
        // Compares only whether there is a problem, not its wording.
        EXPECT_EQ(problem.empty(), c.problem.empty()) << c.typed << ": " << problem;
        EXPECT_EQ(site.strSiteHostNameOrIP, c.host) << c.typed;
        EXPECT_EQ(site.strSiteRemoteDir(), c.folder) << c.typed;
        // What was stored shows again as it was typed, less the scheme.
        if (problem.empty() && c.type == VTServerTypeDAV) {
            std::string typed = c.typed;
            if (size_t scheme = typed.find("://"); scheme != std::string::npos) typed.erase(0, scheme + 3);
            EXPECT_EQ(Rules::hostFieldText(site), typed);
        }
    }
}

TEST(AdvancedSettingsRules, NumbersOutsideTheirRangeAreRefusedWithTheFieldNamed) {
    // The range belongs to the field, so the same text can pass for one and fail for another: "0"
    // is refused for kPort and kCommandTimeout but accepted for kRetryCount and
    // kCacheFolderTimeout. Blanks around the number are ignored, while a sign, a fraction or a
    // trailing letter refuses the whole text.
    const struct {
        std::string text;
        const Rules::NumberField* field;
        std::optional<int> value;
    } cases[] = {
        {"21", &Rules::kPort, 21},
        {" 8080 ", &Rules::kPort, 8080},
        {"65535", &Rules::kPort, 65535},
        {"0", &Rules::kPort, std::nullopt},
        {"65536", &Rules::kPort, std::nullopt},
        {"-1", &Rules::kCommandTimeout, std::nullopt},
        {"0", &Rules::kCommandTimeout, std::nullopt},
        {"30", &Rules::kCommandTimeout, 30},
        {"abc", &Rules::kRetryCount, std::nullopt},
        {"", &Rules::kRetryCount, std::nullopt},
        {"0", &Rules::kRetryCount, 0},
        {"3x", &Rules::kConnectionCount, std::nullopt},
        {"+5", &Rules::kConnectionCount, std::nullopt},
        {"4294967297", &Rules::kConnectionCount, std::nullopt},  // would wrap to 1
        {"0", &Rules::kCacheFolderTimeout, 0},
        {"1.5", &Rules::kCacheFileTimeout, std::nullopt},
    };
    // An empty optional equals only another empty one, so a refused text cannot pass for a valid
    // 0.
    for (const auto& c : cases) EXPECT_EQ(Rules::readNumber(c.text, *c.field), c.value) << "\"" << c.text << "\"";

    // The message takes the field's label and both limits from the same NumberField that
    // readNumber checks against.
    EXPECT_EQ(Rules::numberProblem(Rules::kPort), "Port must be a whole number from 1 to 65535.");
    EXPECT_EQ(Rules::numberProblem(Rules::kCommandTimeout),
              "Command time-out (seconds) must be a whole number from 1 to 86400.");
}

TEST(AdvancedSettingsRules, TheOrderSheetMovesOneRowAndSwitchesNamesInPlace) {
    // The target is a gap counted before the row is taken out, not the row's final index. Moving 0
    // to 2 puts "a" in the gap before "c", which gives b, a, c with "a" at index 1. With three
    // rows, 3 is therefore a valid target but not a valid source.
    const struct {
        int from, to;
        Names after;
    } moves[] = {
        {0, 2, {"b", "a", "c"}},
        {2, 0, {"c", "a", "b"}},
        {0, 3, {"b", "c", "a"}},  // below the last row
        {1, 1, {"a", "b", "c"}},
        {1, 2, {"a", "b", "c"}},  // just above itself
        {3, 0, {"a", "b", "c"}},  // no such row
    };
    for (const auto& m : moves) {
        // Built anew for each row, because moveRow changes the list in place.
        Names names = {"a", "b", "c"};
        Rules::moveRow(names, m.from, m.to);
        EXPECT_EQ(names, m.after) << m.from << " -> " << m.to;
    }

    // A name is switched off by the suffix "_junk" and stays at its place in the list, so its rank
    // survives when it is switched on again.
    EXPECT_FALSE(Rules::isSwitchedOn("arcfour_junk"));
    EXPECT_TRUE(Rules::isSwitchedOn("arcfour"));
    EXPECT_EQ(Rules::shownName("arcfour_junk"), "arcfour");
    EXPECT_EQ(Rules::switched("arcfour", false), "arcfour_junk");
    EXPECT_EQ(Rules::switched("arcfour_junk", false), "arcfour_junk");  // marked once
    EXPECT_EQ(Rules::switched("arcfour_junk", true), "arcfour");
    EXPECT_EQ(Rules::switched(Rules::switched("aes128-ctr", false), true), "aes128-ctr");

    // An empty text gives one empty name and not an empty list, so callers cannot use the size to
    // detect it.
    EXPECT_EQ(Rules::splitList(""), Names{""});
    EXPECT_EQ(Rules::splitList("a,b_junk"), (Names{"a", "b_junk"}));
    // True asks for the MAC names and false for the ciphers.
    EXPECT_EQ(Rules::defaultList(true), (Names{"hmac-sha1", "hmac-md5", "hmac-sha1-96", "hmac-md5-96"}));
    const Names ciphers = Rules::defaultList(false);
    ASSERT_EQ(ciphers.size(), 14u);
    EXPECT_EQ(ciphers[0], "aes128-ctr");
    // The same name stands at 0 and at 5, so a row has to be identified by its position and not by
    // its name.
    EXPECT_EQ(ciphers[5], "aes128-ctr");
}

TEST(AdvancedSettingsRules, TheModeListsPickTheirItem) {
    // Stored modes and list positions are different numbers: mode 4 sits at position 3 and mode 1
    // at position 0. Mode 0 has a default position that differs between the two lists, 2 for FTPS
    // and 1 for HTTPS.
    EXPECT_EQ(Rules::ftpsModeItem(4), 3);
    EXPECT_EQ(Rules::ftpsModeItem(1), 0);
    EXPECT_EQ(Rules::ftpsModeItem(0), 2);  // plain FTP: "Implicit SSL v3.0"
    EXPECT_EQ(Rules::httpsModeItem(0), 1);  // no TLS yet: "TLS v1.0"
    EXPECT_EQ(Rules::httpsModeItem(4), 3);
    EXPECT_EQ(Rules::portForFtpsModeItem(true, 1), std::optional<std::string>("21"));
    EXPECT_EQ(Rules::portForFtpsModeItem(true, 2), std::optional<std::string>("990"));
    // With false as the first argument no port is proposed at all, although the same item gives
    // "990" with true.
    EXPECT_EQ(Rules::portForFtpsModeItem(false, 2), std::nullopt);
}

}  // namespace

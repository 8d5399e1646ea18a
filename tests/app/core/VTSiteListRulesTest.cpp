/*
 * Checks what a site list shows for its selection: which buttons are on, what address text a site
 * gets, and whether a cloud site still has to sign in. Each test walks a table of literal cases,
 * passes one row to a function of VTSiteListRules and compares the answer. The button test turns
 * the returned flags into words through describe. The other two fill a fresh VTSiteParams for each
 * row, so no row depends on the one before it.
 */
#include <gtest/gtest.h>

#include "VTSiteListRules.h"
#include "VTSiteParams.h"

namespace {

using Selection = VTSiteListRules::Selection;
using Buttons = VTSiteListRules::Buttons;

// Turns the flags into one string so that a failed comparison names the buttons. The words come in
// the order of the table below, not in the order of the rules, so expected strings must use that
// order: add and import give "Add Import", and no flag at all gives an empty string.
std::string describe(const Buttons& b) {
    std::string s;
    const std::pair<bool, const char*> names[] = {
        {b.add, "Add"},       {b.del, "Delete"},       {b.edit, "Edit"},       {b.exportSite, "Export"},
        {b.import, "Import"}, {b.diagnostics, "Diag"}, {b.connect, "Connect"}, {b.disconnect, "Disconnect"}};
    for (const auto& [on, name] : names)
        if (on) s += std::string(s.empty() ? "" : " ") + name;
    return s;
}

TEST(SiteListRules, ButtonsFollowTheSelectionAndTheLock) {
    struct Case {
        Selection selection;
        bool mounted;
        bool locked;
        const char* expect;
    } cases[] = {
        {Selection::None, false, false, "Add Import"},
        {Selection::One, false, false, "Add Delete Edit Export Diag Connect"},
        {Selection::One, true, false, "Add Delete Edit Export Diag Disconnect"},
        // Connect then reports that the profile does not load.
        {Selection::OneNotLoaded, false, false, "Add Delete Edit Export Diag Connect"},
        {Selection::OneNotLoaded, true, false, "Add Delete Edit Export Diag Connect"},
        // A site waiting for sign-in cannot connect; Disconnect follows its own mount state,
        // never the previous site's.
        {Selection::OneAwaitingSignIn, false, false, "Add Delete Edit Export Diag"},
        {Selection::OneAwaitingSignIn, true, false, "Add Delete Edit Export Diag Disconnect"},
        {Selection::Several, false, false, "Add Delete Export"},
        {Selection::Several, true, false, "Add Delete Export"},
        {Selection::None, false, true, "Import"},
        {Selection::One, false, true, ""},
        {Selection::One, true, true, ""},
        {Selection::OneNotLoaded, false, true, ""},
        {Selection::OneAwaitingSignIn, true, true, ""},
        {Selection::Several, false, true, ""},
    };
    for (const Case& c : cases) {
        // Every row fails on the same source line, so the trace is what tells which row it was.
        SCOPED_TRACE(testing::Message() << "selection " << int(c.selection) << " mounted " << c.mounted << " locked "
                                        << c.locked);
        EXPECT_EQ(describe(VTSiteListRules::buttonStates(c.selection, c.mounted, c.locked)), c.expect);
    }
}

TEST(SiteListRules, AddressText) {
    struct Case {
        const char* type;
        const char* host;
        const char* remote;
        const char* expect;
    } cases[] = {
        {"0", "h", "/pub/", "ftp://h/pub"},
        {"0", "h", "", "ftp://h"},
        {"0", "h", "/", "ftp://h"},
        {"4", "h", "/a/b//", "sftp://h/a/b"},
        {"1", "dav.example.com/webdav", "/docs", "http://dav.example.com/webdav/docs"},
        {"1", "dav.example.com/webdav/", "", "http://dav.example.com/webdav"},
        {"6", "secure.example.com", "x", "https://secure.example.com/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        VTSiteParams site;
        site.strSiteServerType = c.type;
        site.strSiteHostNameOrIP = c.host;
        site.setStrSiteRemoteDir(c.remote);
        EXPECT_EQ(VTSiteListRules::addressText(site), c.expect);
    }
}

// The user name decides, because it can hold the tokens: empty or a bare "|" means there are none
// yet. Text without a separator, such as "signed in", counts as present. Types 0, 1 and 99 are not
// cloud sites, so even "|" does not make type 1 wait.
TEST(SiteListRules, CloudSitesWithoutTokensAwaitSignIn) {
    struct Case {
        const char* type;
        const char* user;
        bool cloud;
        bool awaits;
    } cases[] = {
        {"9", "|", true, true},
        {"9", "", true, true},
        {"9", "access|refresh", true, false},
        {"7", "|", true, true},
        {"10", "", true, true},
        {"11", "", true, true},
        {"12", "", true, true},
        {"12", "signed in", true, false},
        {"0", "", false, false},
        {"1", "|", false, false},
        {"99", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " user '" << c.user << "'");
        VTSiteParams site;
        site.strSiteServerType = c.type;
        site.setStrSiteUsername(c.user);
        EXPECT_EQ(VTSiteListRules::isCloudSite(site), c.cloud);
        EXPECT_EQ(VTSiteListRules::awaitsSignIn(site), c.awaits);
    }
}

}  // namespace

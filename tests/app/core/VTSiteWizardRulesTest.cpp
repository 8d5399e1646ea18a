/*
 * Checks the rules behind a wizard that creates and edits site profiles, first in memory and then
 * on disk. The table tests start from a profile made by newSite, where one is needed, and from
 * page input made by hp, and compare what the rules return or store. The SiteWizardSaving tests
 * write real profile files below a test home, answer questions through ScriptedAlerts and read the
 * result back with hostOf and exists. They share alerts_: answer must be set before the save it
 * steers, and takeLog empties the log, so the place of that call decides which messages an
 * expectation sees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "VTSiteParams.h"
#include "VTSiteWizardRules.h"
#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/foundation/Alerts.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"

namespace {

using Rules = VTSiteWizardRules;
using Outcome = Rules::SaveOutcome;

// Builds the page input with everything left blank unless given. A security index of -1 means that
// no choice was made, which the storing rules treat differently from index 0, so the bucket can
// only be passed together with an explicit index.
Rules::HostPage hp(const char* host = "", const char* user = "", const char* password = "", int security = -1,
                   const char* bucket = "") {
    Rules::HostPage page;
    page.host = host;
    page.user = user;
    page.password = password;
    page.securityIndex = security;
    page.bucket = bucket;
    return page;
}

// A new profile as the wizard's first page makes it from a row.
std::shared_ptr<VTSiteParams> newSite(int type, bool secure) {
    auto site = std::make_shared<VTSiteParams>();
    // The defaults matter to later expectations: type 2 made secure starts with FTP TLS mode 4,
    // which is why a page without a security choice still ends with mode 4 and port 990.
    site->setDefaultValuesForServerType(type, secure);
    return site;
}

// The order is part of the contract, since a row is identified by its index: 6 is the plain WebDAV
// row and 7 the secure one. Inserting or moving a row changes those indexes and breaks the
// selection test below as well.
TEST(SiteWizardRules, TheTwelveServerTypeRowsInTheirOrder) {
    std::vector<int> types;
    std::vector<std::string> names;
    int secure = 0, missing = 0;
    for (const auto& row : Rules::serverTypeRows()) {
        types.push_back(row.servertype);
        names.push_back(row.name);
        // The security flag is optional, so its absence has to be ruled out before it is
        // dereferenced. With 12 rows, 2 without a flag and 9 secure, one row remains that says
        // false outright.
        if (!row.issecure) ++missing;
        else if (*row.issecure) ++secure;
    }
    EXPECT_EQ(types, (std::vector<int>{13, 5, 7, 0, 2, 4, 1, 6, 9, 12, 10, 11}));
    EXPECT_EQ(names[6], "WebDAV Server");
    EXPECT_EQ(names[7], "Secure WebDAV Server");
    EXPECT_EQ(missing, 2);  // Orvalen and WebDAV Server
    EXPECT_EQ(secure, 9);
}

// Goes round in a circle: a row makes a profile, and the profile must lead back to exactly that
// row. A vector of one index is expected, so a second matching row fails the test just as a
// missing one does.
TEST(SiteWizardRules, EachRowIsSelectedAgainForTheProfileItMade) {
    const auto& rows = Rules::serverTypeRows();
    for (int i = 0; i < int(rows.size()); ++i) {
        SCOPED_TRACE(rows[size_t(i)].name);
        // A row without a security flag makes its profile as if the flag were false.
        auto site = newSite(rows[size_t(i)].servertype, rows[size_t(i)].issecure.value_or(false));
        EXPECT_EQ(Rules::rowsForProfile(*site), std::vector<int>{i});
    }
    // A WebDAV site given an https address has no row of its own security: its type's row.
    auto site = newSite(VTServerTypeDAV, false);
    // An empty string means that the page was stored. The check is fatal because the row lookup
    // after it would say nothing about an https address that was not taken in.
    ASSERT_EQ(Rules::storeHostPage(*site, hp("https://dav.h/dir")), "");
    EXPECT_EQ(Rules::rowsForProfile(*site), std::vector<int>{6});
}

TEST(SiteWizardRules, HostTextIsTakenApart) {
    using P = Rules::HostProblem;
    struct Case {
        const char* text;
        P problem;
        const char* scheme;
        const char* host;
        const char* port;    // null: none
        const char* remote;  // null: none
    } cases[] = {
        {"https://dav.h/dir", P::None, "https", "dav.h", nullptr, "/dir"},
        {"dav.h", P::None, "", "dav.h", nullptr, nullptr},
        {"dav.h/", P::None, "", "dav.h", nullptr, "/"},
        {"http://dav.h:8080/x", P::None, "http", "dav.h", "8080", "/x"},
        {"HTTPS://dav.h:0443", P::None, "https", "dav.h", "443", nullptr},
        {"[::1]:8443/d", P::None, "", "[::1]", "8443", "/d"},
        {"[::1]", P::None, "", "[::1]", nullptr, nullptr},
        {"fe80::1", P::None, "", "fe80::1", nullptr, nullptr},
        {"https://u:p@dav.h/", P::UserInfo, "", "", nullptr, nullptr},
        {"me@sftp.h", P::UserInfo, "", "", nullptr, nullptr},
        {"dav.h:0", P::BadPort, "", "", nullptr, nullptr},
        {"dav.h:65536", P::BadPort, "", "", nullptr, nullptr},
        {"dav.h:80a", P::BadPort, "", "", nullptr, nullptr},
        {"dav.h:", P::BadPort, "", "", nullptr, nullptr},
        {"[::1]x", P::BadPort, "", "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rules::HostText h;
        ASSERT_EQ(Rules::parseHostText(c.text, &h), c.problem);
        // On a problem the contents of h are not compared; the host and scheme in those rows are
        // fillers.
        if (c.problem != P::None) continue;
        EXPECT_EQ(h.scheme, c.scheme);
        EXPECT_EQ(h.host, c.host);
        // A missing part and an empty part are different answers, so null in the table becomes
        // nullopt. The test for null must come first, because a std::string cannot be built from a
        // null pointer.
        EXPECT_EQ(h.port, c.port ? std::optional<std::string>(c.port) : std::nullopt);
        EXPECT_EQ(h.remoteDir, c.remote ? std::optional<std::string>(c.remote) : std::nullopt);
    }
}

// Each row gives a type, the page input and the complete state expected afterwards, including
// fields the page does not mention. The secure type 6 keeps TLS mode 2 and port 443 even when the
// address says http, whereas type 1 follows the scheme.
TEST(SiteWizardRules, TheHostPageIsStoredByTheRulesOfItsType) {
    struct Case {
        int type;
        bool secure;
        Rules::HostPage page;
        // expected
        bool stored;
        const char* host;
        const char* remote;
        const char* port;
        // Tells a default port from a typed one: "443" reached through the https scheme leaves
        // this true, while the typed 8080 makes it false.
        bool defaultPort;
        int httpTls;
        // Also shows whether a refused page left the profile alone: type 1 starts with 4 here and
        // a successful store sets it to 0, so the two refused rows expect 4.
        int ftpTls;
        const char* user;
        const char* password;
        const char* certPassword;
    } cases[] = {
        // The scheme says TLS (and the default port follows it); the path is the remote
        // folder; a port goes to its field.
        {1, false, hp("https://dav.h/dir"), true, "dav.h", "/dir", "443", true, 2, 0, "", "", ""},
        {1, false, hp("dav.h"), true, "dav.h", "/kept", "80", true, 0, 0, "", "", ""},
        {1, false, hp("http://dav.h:8080/x"), true, "dav.h", "/x", "8080", false, 0, 0, "", "", ""},
        {6, true, hp("http://dav.h"), true, "dav.h", "/kept", "443", true, 2, 0, "", "", ""},
        {13, false, hp("https://o.h/"), true, "o.h", "/", "443", true, 2, 0, "", "", ""},
        // Credentials in the address are refused, and nothing is stored.
        {1, false, hp("https://u:p@dav.h/", "x", "y"), false, "old.h", "/kept", "80",
         true, 0, 4, "", "", ""},
        {1, false, hp("dav.h:99999"), false, "old.h", "/kept", "80", true, 0, 4, "", "", ""},
        // FTP and its TLS modes: the combo's index plus one (explicit TLS on the default
        // port 21); no choice keeps the mode.
        {0, false, hp("ftp.h", "me", "pw"), true, "ftp.h", "/kept", "21", true, 0, 0, "me",
         "pw", ""},
        {2, true, hp("ftps.h", "me", "pw", 3), true, "ftps.h", "/kept", "990",
         true, 0, 4, "me", "pw", ""},
        {2, true, hp("ftps.h", "me", "pw", 0), true, "ftps.h", "/kept", "21",
         true, 0, 1, "me", "pw", ""},
        {2, true, hp("ftps.h", "me", "pw"), true, "ftps.h", "/kept", "990", true, 0, 4, "me",
         "pw", ""},
        {4, true, hp("sftp.h", "me", "pw"), true, "sftp.h", "/kept", "22", true, 0, 0, "me",
         "pw", ""},
        // Amazon S3: the bucket is the remote folder.
        {5, true, hp("s3.h", "AK", "SK", -1, "bucket"), true, "s3.h", "bucket", "443",
         true, 2, 0, "AK", "SK", ""},
        // Box and the OneDrives keep their tokens as the two passwords.
        {12, true, hp("api.box.com", "acc|ref", "ref"), true, "api.box.com", "/kept", "443",
         true, 2, 0, "user", "acc", "ref"},
        {11, true, hp("t.sharepoint.com", "acc|ref", "ref"), true, "t.sharepoint.com",
         "/kept", "443", true, 2, 0, "user", "acc", "ref"},
        // Google Drive and Dropbox keep them in the user name.
        {9, true, hp("api.dropboxapi.com", "acc|ref", "Bearer acc"), true,
         "api.dropboxapi.com", "/kept", "443", true, 2, 0, "acc|ref", "Bearer acc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " host " << c.page.host);
        auto site = newSite(c.type, c.secure);
        site->strSiteHostNameOrIP = "old.h";
        site->setStrSiteRemoteDir("/kept");
        const std::string problem = Rules::storeHostPage(*site, c.page);
        // The returned text is printed on a mismatch, so an unexpected refusal shows its reason.
        EXPECT_EQ(problem.empty(), c.stored) << problem;
        EXPECT_EQ(site->strSiteHostNameOrIP, c.host);
        EXPECT_EQ(site->strSiteRemoteDir(), c.remote);
        EXPECT_EQ(site->strSitePort, c.port);
        EXPECT_EQ(site->bSiteUseDefPort, c.defaultPort);
        EXPECT_EQ(site->iHttpSslMode, c.httpTls);
        EXPECT_EQ(site->iSiteFtpSslMode, c.ftpTls);
        EXPECT_EQ(site->strSiteUsername(), c.user);
        EXPECT_EQ(site->GetSitePassword(), c.password);
        EXPECT_EQ(site->GetSiteCertPassword(), c.certPassword);
        // The name "user" is what the token-splitting types store in place of the typed one:
        // "acc|ref" leaves "user" as name, "acc" as password and "ref" as certificate password.
        // Both save flags must then be on, or the tokens would not be kept with the profile.
        if (std::string(c.user) == "user") {
            EXPECT_TRUE(site->bSiteSavePassword && site->bSiteSaveCertPassword);
        }
    }
}

// Types 0, 1 and 13 need just a host, while types 2 and 4 also need a user and a password. Type 5
// needs a bucket on top of that, either typed into the page or selected, as its three rows show.
TEST(SiteWizardRules, NextOnTheHostPageFollowsTheType) {
    struct Case {
        int type;
        Rules::HostPage page;
        // Stands for a choice made outside the page fields: type 5 with an empty bucket text is
        // complete once this is true.
        bool bucketSelected;
        bool next;
    } cases[] = {
        {0, hp("h"), false, true},
        {0, hp(), false, false},
        {1, hp("h"), false, true},
        {13, hp("h"), false, true},
        {4, hp("h", "u"), false, false},
        {4, hp("h", "u", "p"), false, true},
        {2, hp("h", "", "p"), false, false},
        {2, hp("h", "u", "p"), false, true},
        {5, hp("h", "u", "p"), false, false},
        {5, hp("h", "u", "p", -1, "b"), false, true},
        {5, hp("h", "u", "p"), true, true},
        {7, hp("h", " "), false, false},  // before the sign-in
        {7, hp("h", "a|r", "Bearer a"), false, true},
        {11, hp("", "a|r", "r"), false, false},  // the tenant's host is missing
        {12, hp("h", "a|r", "r"), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " host " << c.page.host << " user " << c.page.user);
        auto site = newSite(c.type, true);
        EXPECT_EQ(Rules::hostPageComplete(*site, c.page, c.bucketSelected), c.next);
    }
    // The password makes the difference here: host and user alone are not enough to enable the
    // bucket controls.
    EXPECT_FALSE(Rules::bucketControlsEnabled(hp("h", "u")));
    EXPECT_TRUE(Rules::bucketControlsEnabled(hp("h", "u", "p")));
}

// Tokens are split at the first "|" only, so "acc|ref|x" gives "acc" and "ref|x". Without a
// separator both functions return the whole text, and a lone "|" gives an empty refresh token. In
// the host filters of the table, types 1, 6 and 13 differ from the others in the last value alone.
TEST(SiteWizardRules, FiltersAndTokens) {
    using F = Rules::Filter;
    struct Case {
        int type;
        bool secure;
        F host;
    } cases[] = {
        {0, false, {132, false, false}}, {2, true, {132, false, false}},  {4, true, {132, false, false}},
        {5, true, {132, false, false}},  {1, false, {132, false, true}},  {6, true, {132, false, true}},
        {13, false, {132, false, true}}, {12, true, {132, false, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(Rules::hostFilter(*newSite(c.type, c.secure)), c.host) << c.type;
    EXPECT_EQ(Rules::userFilter(), (F{512, false, true}));
    EXPECT_EQ(Rules::passwordFilter(), (F{64, false, true}));
    EXPECT_EQ(Rules::nameFilter(), (F{40, true, false}));

    EXPECT_EQ(Rules::getAccessToken("acc|ref|x"), "acc");
    EXPECT_EQ(Rules::getRefreshToken("acc|ref|x"), "ref|x");
    EXPECT_EQ(Rules::getAccessToken("whole"), "whole");
    EXPECT_EQ(Rules::getRefreshToken("whole"), "whole");
    EXPECT_EQ(Rules::getRefreshToken("|"), "");
}

// Answers every question with `answer` and records questions and messages in order.
class ScriptedAlerts : public platform::AlertPresenter {
public:
    // The title is ignored and the text gets a prefix, so one log can show whether a message or a
    // question came, and in which order.
    void showMessage(const std::string&, const std::string& text) override { log.push_back("message: " + text); }
    bool askQuestion(const std::string&, const std::string& text, const std::string&, const std::string&) override {
        log.push_back("question: " + text);
        return answer;
    }
    // Starts as No, so a test that forgets to set it sees a save declined rather than a file
    // replaced. It stays as set until the test changes it.
    bool answer = false;
    std::vector<std::string> log;
};

class SiteWizardSaving : public testing::Test {
protected:
    // The settings are written before any test body saves or mounts, so the volumes folder lies
    // inside the test home. A fatal check stops the test here if that cannot be arranged.
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home_.file("Volumes");
        ASSERT_TRUE(vttest::writeDefaults(home_, settings));
        platform::setAlertPresenter(alerts_);
    }
    // The presenter is global and would otherwise stay installed after this fixture is gone.
    void TearDown() override { platform::setAlertPresenter(nullptr); }

    // Puts a profile on disk and also returns the object, so a test can edit it and save it again.
    // The save is checked with EXPECT because the fatal ASSERT macros need a function returning
    // void; 0 means success.
    std::shared_ptr<VTSiteParams> saved(const std::string& name, const std::string& host, const std::string& type = "0") {
        auto site = std::make_shared<VTSiteParams>();
        site->strSiteName = name;
        site->strSiteServerType = type;
        site->strSiteHostNameOrIP = host;
        site->strSiteGUID = VTSiteParams::CreateGUID();
        EXPECT_EQ(site->saveParams(), 0u);
        return site;
    }
    static std::string hostOf(const std::string& name) {
        auto site = VTSiteParams::initFromFile(name);
        return site ? site->strSiteHostNameOrIP : "<none>";
    }
    static bool exists(const std::string& name) { return std::filesystem::exists(VTSiteParams::siteProfilePath(name)); }
    // Hands over the log and leaves it empty in one step, so the next call shows just what was
    // logged since this one.
    std::vector<std::string> takeLog() { return std::exchange(alerts_->log, {}); }

    vttest::TestHome home_;
    std::shared_ptr<ScriptedAlerts> alerts_ = std::make_shared<ScriptedAlerts>();
};

// Spelled out instead of loaded by its key, so a change to the wording fails the test. The
// "question: " in front is the prefix that askQuestion adds.
const std::string kReplace =
    "question: A site profile with this name already exists, would you like to replace the existing site profile "
    "with this new site profile?";

TEST_F(SiteWizardSaving, ANewSiteAsksBeforeReplacingAndSaysWhenItCannotSave) {
    saved("Taken", "old.h");
    auto site = newSite(0, false);
    site->strSiteHostNameOrIP = "new.h";
    site->strSiteName = "Taken";
    // The answer is still No here, so the file of the existing profile must keep its old host.
    EXPECT_EQ(Rules::saveNewSiteProfile(*site), Outcome::Declined);
    EXPECT_EQ(hostOf("Taken"), "old.h");
    alerts_->answer = true;
    EXPECT_EQ(Rules::saveNewSiteProfile(*site), Outcome::Saved);
    EXPECT_EQ(hostOf("Taken"), "new.h");
    EXPECT_EQ(takeLog(), (std::vector<std::string>{kReplace, kReplace}));

    // Names that cannot become a file or a folder are refused with a message.
    for (const char* bad : {".", "..", "a/b"}) {
        site->strSiteName = bad;
        // The answer is Yes by now, yet the log must hold the message alone: a bad name is refused
        // before any question about replacing.
        EXPECT_EQ(Rules::saveNewSiteProfile(*site), Outcome::Refused) << bad;
        EXPECT_EQ(takeLog(), std::vector<std::string>{"message: " + platform::format(
                                                                       VTUTIL_LoadString("VTSTR_MSG_BADSITENAME"), bad)});
    }

    // The profiles folder cannot be made: the message, and no file.
    const std::string profiles = VTSystemParams::GetUserSiteProfilesPath();
    // A plain file takes the place of the folder, so creating the folder fails whatever the
    // permissions are. The temporary stream is closed at the end of its statement, before the save
    // is tried.
    std::filesystem::remove_all(profiles);
    std::ofstream(profiles) << "in the way";
    site->strSiteName = "Fresh";
    EXPECT_EQ(Rules::saveNewSiteProfile(*site), Outcome::Failed);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"message: " + VTUTIL_LoadString("VTSTR_ERRSAVINGPROFILE")});
}

TEST_F(SiteWizardSaving, AnEditedProfileIsWrittenBeforeItsOldFileGoes) {
    // A rename to a free name leaves only the new file.
    auto edited = saved("Old", "h1");
    edited->strSiteName = "New";
    // One object goes through the whole test, so each save starts from the name that the last
    // successful one left on disk: Old, then New, then Other.
    EXPECT_EQ(Rules::saveExistingSiteProfile(*edited), Outcome::Saved);
    EXPECT_FALSE(exists("Old"));
    EXPECT_EQ(hostOf("New"), "h1");
    EXPECT_TRUE(takeLog().empty());

    // Saved under its own name: the same file, kept.
    edited->strSiteHostNameOrIP = "h2";
    EXPECT_EQ(Rules::saveExistingSiteProfile(*edited), Outcome::Saved);
    EXPECT_EQ(hostOf("New"), "h2");
    EXPECT_TRUE(takeLog().empty());

    // Onto another profile's name: asked; No leaves both files as they were.
    saved("Other", "other.h");
    edited->strSiteName = "Other";
    // The answer is No, and the question differs from the one for a new site. Both hosts are read
    // back because a decline must neither write the target nor remove the source.
    EXPECT_EQ(Rules::saveExistingSiteProfile(*edited), Outcome::Declined);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"question: " + VTUTIL_LoadString("VTSTR_SAVEPROFILEQUESTION")});
    EXPECT_EQ(hostOf("New"), "h2");
    EXPECT_EQ(hostOf("Other"), "other.h");

    // The save fails (the new name's file is a folder): the old file is still there.
    alerts_->answer = true;
    // A folder at the target path counts as an existing profile, so the question comes first and
    // the write fails after the Yes. That gives two log entries in this order.
    std::filesystem::create_directories(VTSiteParams::siteProfilePath("Blocked"));
    edited->strSiteName = "Blocked";
    EXPECT_EQ(Rules::saveExistingSiteProfile(*edited), Outcome::Failed);
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"question: " + VTUTIL_LoadString("VTSTR_SAVEPROFILEQUESTION"),
                                                   "message: " + VTUTIL_LoadString("VTSTR_ERRSAVINGPROFILE")}));
    EXPECT_EQ(hostOf("New"), "h2");

    // Yes replaces the other profile, and the old name goes.
    edited->strSiteName = "Other";
    // The failed attempt must not have changed which file counts as the old one: New, not Blocked,
    // has to disappear after this save.
    EXPECT_EQ(Rules::saveExistingSiteProfile(*edited), Outcome::Saved);
    EXPECT_EQ(hostOf("Other"), "h2");
    EXPECT_FALSE(exists("New"));
}

TEST_F(SiteWizardSaving, AMountedSiteIsNeitherRenamedNorReplaced) {
    // The test needs a real mount, so it is skipped where the device cannot be opened for reading
    // and writing.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    std::filesystem::create_directories(home_.file("remote"));
    auto local = saved("Local", "", "99");
    local->setStrSiteRemoteDir(home_.file("remote"));
    // Saved a second time because saved() writes the file before the remote folder is set, and the
    // helper is started with just the profile's name.
    ASSERT_EQ(local->saveParams(), 0u);
    vttest::HelperProcess helper;
    const std::string mountPoint = home_.file("Volumes/Local");
    ASSERT_EQ(helper.start(mountPoint, {"Local"}), 0);
    // A started helper does not mean a finished mount, so this polls until the mount is there.
    // Going on earlier would let the saves below succeed.
    ASSERT_TRUE(vttest::eventually([&] { return vttest::isMounted(mountPoint); }));
    // With Yes as the answer, a refusal below cannot come from a declined question.
    alerts_->answer = true;
    const std::string refused = "message: " + platform::format(VTUTIL_LoadString("VTSTR_MSG_DISCONNECTFIRST"), "Local");

    local->strSiteName = "Renamed";
    EXPECT_EQ(Rules::saveExistingSiteProfile(*local), Outcome::Refused);
    EXPECT_TRUE(exists("Local"));
    EXPECT_FALSE(exists("Renamed"));

    auto other = saved("Other", "o.h");
    other->strSiteName = "Local";
    // Here the mounted site is the target and not the source, and the message still names Local.
    // The same holds for the new site below, so three equal messages are expected and no question.
    EXPECT_EQ(Rules::saveExistingSiteProfile(*other), Outcome::Refused);
    auto fresh = newSite(0, false);
    fresh->strSiteName = "Local";
    EXPECT_EQ(Rules::saveNewSiteProfile(*fresh), Outcome::Refused);
    EXPECT_EQ(takeLog(), (std::vector<std::string>{refused, refused, refused}));
    EXPECT_EQ(hostOf("Local"), "");
    EXPECT_TRUE(exists("Other"));

    // Settings of the mounted site itself are still saved.
    local->strSiteName = "Local";
    local->iInetCmdTimeout = 99;
    EXPECT_EQ(Rules::saveExistingSiteProfile(*local), Outcome::Saved);
    EXPECT_EQ(helper.unmount(), 0);
}

TEST_F(SiteWizardSaving, ACopyKeepsEveryPasswordAndIsSeparate) {
    auto site = newSite(1, false);
    site->strSiteName = "Copied";
    site->strSiteHostNameOrIP = "dav.h";
    site->setStrSiteUsername("me");
    site->SetSitePassword("secret");
    site->SetSiteCertPassword("cert");
    site->bSiteSavePassword = false;  // kept out of the file, not out of the copy
    site->bSiteSaveCertPassword = false;
    site->setStrSiteRemoteDir("/dir");
    // With both save flags off, a copy made by writing and reading the file would lose the
    // passwords, so these values show that they are carried over in memory.
    std::shared_ptr<VTSiteParams> copy = Rules::copyProfile(*site);
    // The source is changed after the copy is taken, so "secret" and "dav.h" below prove that the
    // two share no state.
    site->SetSitePassword("changed");
    site->strSiteHostNameOrIP = "other.h";
    EXPECT_EQ(copy->strSiteName, "Copied");
    // The copy keeps the identifier, so it stands for the same profile and is not a new one.
    EXPECT_EQ(copy->strSiteGUID, site->strSiteGUID);
    EXPECT_EQ(copy->strSiteHostNameOrIP, "dav.h");
    EXPECT_EQ(copy->strSiteUsername(), "me");
    EXPECT_EQ(copy->GetSitePassword(), "secret");
    EXPECT_EQ(copy->GetSiteCertPassword(), "cert");
    EXPECT_EQ(copy->strSiteRemoteDir(), "/dir");
    EXPECT_FALSE(copy->bSiteSavePassword);
    // Copying leaves nothing on disk; a file appears only through a save.
    EXPECT_FALSE(exists("Copied"));
}

}  // namespace

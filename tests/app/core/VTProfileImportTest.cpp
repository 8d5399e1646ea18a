// Exporting and importing site-profile files: the panels' rules, the name-conflict
// questions, storing under a new id, and the deployment switch on real files.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "VTCommandLine.h"
#include "VTEncoder.h"
#include "VTProfileExport.h"
#include "VTProfileImport.h"
#include "VTSiteListRules.h"
#include "VTSiteParams.h"
#include "platform/foundation/Alerts.h"
#include "support/TestHome.h"

namespace {

// Meets the rules that the panel test below spells out: 11 characters, an uppercase letter, a
// special character and nothing outside 7-bit ASCII.
constexpr const char* kPassword = "Str0ng!pass";

// Answers the questions from a script and records every alert.
class ScriptedAlerts : public platform::AlertPresenter {
public:
    void showMessage(const std::string& title, const std::string& text) override {
        shown.push_back(title + ": " + text);
    }
    // Declines and adds nothing to `shown`, so an empty list doesn't prove that no such question
    // was asked.
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return false;
    }
    // The button order gives the scripted numbers their meaning: 0 renames, 1 overwrites, 2
    // cancels. With the script used up it cancels, so a loop that keeps asking still comes to an
    // end.
    int askChoice(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                  int cancelIndex) override {
        shown.push_back(title + ": " + text);
        EXPECT_EQ(buttons, (std::vector<std::string>{"Rename", "Overwrite", "Cancel"}));
        if (choices.empty()) return cancelIndex;
        int choice = choices.front();
        choices.pop_front();
        return choice;
    }
    // Three outcomes: an empty queue cancels the dialog, a queued nullopt accepts the text already
    // in the field, and a queued string replaces it, even when that string is empty.
    std::optional<std::string> askText(const std::string& title, const std::string&, const std::string& initialText,
                                       const std::string&, const std::string&) override {
        shown.push_back(title + ": [" + initialText + "]");
        if (names.empty()) return std::nullopt;
        std::optional<std::string> name = names.front();
        names.pop_front();
        return name ? name : std::optional<std::string>(initialText);
    }
    std::deque<int> choices;
    std::deque<std::optional<std::string>> names;  // nullopt: keep the preset name
    std::vector<std::string> shown;
};

class ProfileExchange : public testing::Test {
protected:
    // The presenter is shared by the whole process, so TearDown removes it again; otherwise this
    // test's script would answer questions raised in later tests.
    void SetUp() override { platform::setAlertPresenter(alerts); }
    void TearDown() override { platform::setAlertPresenter(nullptr); }

    // The defaults for the server type go in first so that they can't overwrite the fields set
    // after them. saveParams returns 0 on success. The caller gets the object as well, to compare
    // with or save again once the stored profile is gone.
    std::shared_ptr<VTSiteParams> saveSite(const std::string& name, int type, const std::string& password = "pw") {
        auto site = std::make_shared<VTSiteParams>();
        site->setDefaultValuesForServerType(type, true);
        site->strSiteName = name;
        site->strSiteHostNameOrIP = "host.example.com";
        site->setStrSiteUsername("user");
        site->SetSitePassword(password);
        EXPECT_EQ(site->saveParams(), 0u);
        return site;
    }
    // Exports by name, so the site must have been saved before. The path depends on the name
    // alone: a second export of the same site, template or not, goes to the same file.
    std::string exported(const std::string& name, bool asTemplate, const std::string& password = kPassword) {
        const std::string path = home.file(name + ".vtsp");
        EXPECT_TRUE(VTProfileExport::exportSite(name, path, password, asTemplate));
        return path;
    }

    vttest::TestHome home;
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
};

// The rows pin which rule speaks first. A mismatch is refused even for a template ("x" and "y"),
// while a template may leave both fields empty. "Abcdef!" has 7 characters and fails on length;
// "Abcdefg!" has 8 and passes without a digit. A space doesn't count as a special character, an
// underscore does. The accented password meets the length, uppercase and special character rules,
// so only its encoding is left to refuse.
TEST(VTProfileExport, PanelRulesInTheirOrder) {
    const struct {
        const char* password;
        const char* confirmation;
        bool asTemplate;
        std::optional<std::string> refusal;
    } cases[] = {
        {"Abcdefg!", "Abcdefg!", false, std::nullopt},
        {"Abcdefg!", "Abcdefg?", false, "Passwords do not match"},
        {"x", "y", true, "Passwords do not match"},
        {"", "", true, std::nullopt},
        {"", "", false, "Password Required"},
        {"Abcdef!", "Abcdef!", false, "Password must be at least 8 characters"},
        {"abcdefg!", "abcdefg!", false, "Password must contain at least one uppercase letter"},
        {"Abcd1234", "Abcd1234", false, "Password must contain at least one special character"},
        {"Abcd 1234", "Abcd 1234", false, "Password must contain at least one special character"},
        {"Abcd_1234", "Abcd_1234", false, std::nullopt},
        {"\xc3\x89t\xc3\xa9-Passw0rd", "\xc3\x89t\xc3\xa9-Passw0rd", false,
         "Password must use only 7-bit ASCII characters"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VTProfileExport::checkExportPanel(c.password, c.confirmation, c.asTemplate), c.refusal)
            << c.password;
}

TEST_F(ProfileExchange, ImportPanelCheck) {
    saveSite("Panel", VTServerTypeFTP);
    const std::string encrypted = exported("Panel", false), plain = home.file("plain.vtsp");
    ASSERT_TRUE(VTProfileExport::exportSite("Panel", plain, "", true));
    // These temporary streams close at the end of each statement, so the files are complete when
    // the check reads them.
    std::ofstream(home.file("v2.vtsp")) << VTEncoder::encode(platform::Data{2, 1, 1, 0, 9, 9, 9, 9});
    std::ofstream(home.file("broken.vtsp")) << "not a profile!";
    using Check = VTProfileImport::PanelCheck;
    const struct {
        std::string path, password;
        Check check;
    } cases[] = {
        {encrypted, "", Check::PasswordRequired},      {encrypted, "Wr0ng!pass", Check::ImportFailed},
        {encrypted, kPassword, Check::Accept},         {plain, "", Check::Accept},
        {home.file("v2.vtsp"), "", Check::Accept},     {home.file("broken.vtsp"), "x", Check::ImportFailed},
        {home.file("missing.vtsp"), "", Check::ImportFailed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VTProfileImport::checkImportPanel(c.path, c.password), c.check) << c.path << " " << c.password;
    // The check reports through its return value alone, even for the broken and missing files.
    EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(ProfileExchange, ImportStoresANewSiteUnderANewId) {
    const struct {
        int type;
        bool cloud;
    } cases[] = {{VTServerTypeSFTP, false}, {VTServerTypeS3, false}, {VTServerTypeGDrive, true},
                 {VTServerTypeBox, true}};
    for (const auto& c : cases) {
        const std::string name = "Type " + std::to_string(c.type);
        auto original = saveSite(name, c.type, "secret");
        for (bool asTemplate : {false, true}) {
            SCOPED_TRACE(name + (asTemplate ? " template" : ""));
            const std::string file = exported(name, asTemplate);
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            // Without this the import would find the name taken and ask; the script is empty, so
            // it would cancel. `original` lives on in memory, which allows the comparison of ids
            // and the save at the end of the pass.
            ASSERT_TRUE(VTSiteParams::deleteSiteProfile(name));
            ASSERT_EQ(VTProfileImport::importSite(file, asTemplate ? "" : kPassword, false), 0u);

            auto imported = VTSiteParams::initFromFile(name);
            ASSERT_TRUE(imported);
            EXPECT_NE(imported->strSiteGUID, original->strSiteGUID);
            EXPECT_EQ(imported->strSiteHostNameOrIP, "host.example.com");
            // Credentials survive only the encrypted export of a non-cloud site: of the eight
            // passes, one each for SFTP and S3. Cloud sites lose them in both forms and await a
            // new sign-in.
            const bool keeps = !c.cloud && !asTemplate;
            EXPECT_EQ(imported->strSiteUsername(), keeps ? "user" : "");
            EXPECT_EQ(imported->GetSitePassword(), keeps ? "secret" : "");
            EXPECT_EQ(VTSiteListRules::awaitsSignIn(*imported), c.cloud);
            ASSERT_EQ(original->saveParams(), 0u);  // back for the next form
        }
    }
    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(alerts->shown.empty()) << alerts->shown.front();
}

TEST_F(ProfileExchange, NameConflictLoop) {
    saveSite("Alpha", VTServerTypeFTP);
    // The store holds "Alpha" and "alpha" side by side, yet the import treats them as the same
    // name. Once "alpha" is exported and deleted, "Alpha" alone causes the conflict.
    auto incoming = saveSite("alpha", VTServerTypeSFTP);
    incoming->strSiteHostNameOrIP = "incoming.example.com";
    ASSERT_EQ(incoming->saveParams(), 0u);
    const std::string file = exported("alpha", false);
    ASSERT_TRUE(VTSiteParams::deleteSiteProfile("alpha"));
    const std::string conflict =
        "Site already exists: A site with the name alpha already exists.  Would you like to rename or overwrite?";

    // Rename with an empty name, then the preset name.
    alerts->choices = {0, 0};
    // The empty string is refused as blank, which leads back to the conflict question and not to
    // the name field; that is why two choices are scripted. The nullopt then accepts the preset
    // "alpha-copy".
    alerts->names = {std::string(), std::nullopt};
    EXPECT_EQ(VTProfileImport::importSite(file, kPassword, false), 0u);
    EXPECT_EQ(alerts->shown, (std::vector<std::string>{conflict, "Enter new profile name: [alpha-copy]",
                                                       "Import Failed: New name cannot be blank.", conflict,
                                                       "Enter new profile name: [alpha-copy]"}));
    auto copy = VTSiteParams::initFromFile("alpha-copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->strSiteHostNameOrIP, "incoming.example.com");

    // Cancel, at the conflict and at the new name: nothing is stored.
    for (std::deque<int> choices : {std::deque<int>{2}, std::deque<int>{0}}) {
        // Choice 2 cancels at the conflict. Choice 0 goes on to the name field, where the empty
        // `names` queue cancels. Both return 1, and the store keeps "Alpha" and "alpha-copy".
        alerts->choices = choices;
        alerts->names.clear();
        EXPECT_EQ(VTProfileImport::importSite(file, kPassword, false), 1u);
    }
    EXPECT_EQ(VTProfileImport::savedSiteNames().size(), 2u);

    // Overwrite replaces the site of the other letter case.
    int reloads = 0;
    // The callback refers to a local variable, so it is removed right after the import; left in
    // place, it would outlive the counter.
    VTProfileImport::setSiteListReload([&] { ++reloads; });
    alerts->choices = {1};
    EXPECT_EQ(VTProfileImport::importSite(file, kPassword, true), 0u);
    VTProfileImport::setSiteListReload(nullptr);
    EXPECT_EQ(reloads, 1);
    // Looking up "Alpha" may find nothing or may find the replacement; both are fine as long as no
    // site still spells its name that way.
    EXPECT_FALSE(VTSiteParams::initFromFile("Alpha") && VTSiteParams::initFromFile("Alpha")->strSiteName == "Alpha");
    auto replaced = VTSiteParams::initFromFile("alpha");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->strSiteHostNameOrIP, "incoming.example.com");
    EXPECT_EQ(VTProfileImport::savedSiteNames().size(), 2u);
}

TEST_F(ProfileExchange, FailedExportsAreReportedAndLeaveNoFile) {
    saveSite("Accents", VTServerTypeFTP, "p\xc3\xa4ss");
    saveSite("Plain", VTServerTypeFTP);
    const std::string inMissingFolder = home.file("no/such/folder/x.vtsp");
    EXPECT_FALSE(VTProfileExport::exportSite("Plain", inMissingFolder, kPassword, false));
    EXPECT_FALSE(VTProfileExport::exportSite("Accents", home.file("a.vtsp"), kPassword, false));
    EXPECT_FALSE(VTProfileExport::exportSite("Nobody", home.file("n.vtsp"), kPassword, false));
    // One alert for each failed export, in call order. The count has to hold before the entries
    // are indexed.
    ASSERT_EQ(alerts->shown.size(), 3u);
    EXPECT_NE(alerts->shown[0].find(inMissingFolder + ": No such file or directory"), std::string::npos)
        << alerts->shown[0];
    EXPECT_NE(alerts->shown[1].find("7-bit ASCII"), std::string::npos) << alerts->shown[1];
    EXPECT_EQ(alerts->shown[2].rfind("Export Failed: ", 0), 0u) << alerts->shown[2];
    struct stat st {};
    for (const char* name : {"a.vtsp", "n.vtsp"}) EXPECT_NE(::stat(home.file(name).c_str(), &st), 0) << name;
    // The template of the same site has no password to carry.
    EXPECT_TRUE(VTProfileExport::exportSite("Accents", home.file("a.vtsp"), "", true));
}

TEST_F(ProfileExchange, CfgImportsTemplatesAndReportsTheRest) {
    saveSite("Encrypted", VTServerTypeFTP);
    const std::string folder = home.file("deploy");
    ::mkdir(folder.c_str(), 0700);
    ASSERT_TRUE(VTProfileExport::exportSite("Encrypted", folder + "/encrypted.vtsp", kPassword, false));
    // With this site gone the store is empty, so the list checked at the end can hold only what
    // the run imported.
    ASSERT_TRUE(VTSiteParams::deleteSiteProfile("Encrypted"));
    std::ofstream(folder + "/broken.vtsp") << "AQAAAP8AAAB7fQ==";  // a payload longer than the file
    // A template written by hand from the file's keys.
    const std::string json = R"({"SiteName": "Hand Made", "ServerType": "1", "HostNameOrIP": "dav.example.com",
        "Port": "8080", "UseDefaultPort": false, "SavePassword": "0", "InetCacheMode": 2})";
    // Four head bytes, then the JSON length as four bytes, lowest first: 300 would give 0x2c,
    // 0x01, 0, 0. Only two length bytes are computed, so the text must stay below 65536 bytes. The
    // explicit 4 is needed because the string would otherwise end at the first zero byte.
    const std::string record = std::string("\x01\x00\x00\x00", 4) + char(json.size()) + char(json.size() >> 8) +
                               std::string(2, '\0') + json;
    std::ofstream(folder + "/template.vtsp")
        << VTEncoder::encode(reinterpret_cast<const uint8_t*>(record.data()), record.size());

    testing::internal::CaptureStderr();
    // The result is 1 although the template was imported: a failing file shows in the result
    // without keeping the good one out.
    EXPECT_EQ(VTCommandLine::runCfg(folder), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("encrypted.vtsp failed"), std::string::npos) << err;
    EXPECT_NE(err.find("broken.vtsp failed"), std::string::npos) << err;
    EXPECT_NE(err.find("Could not import the profile."), std::string::npos) << err;
    EXPECT_EQ(VTProfileImport::savedSiteNames(), std::vector<std::string>{"Hand Made"});
    auto hand = VTSiteParams::initFromFile("Hand Made");
    ASSERT_TRUE(hand);
    EXPECT_EQ(hand->strSitePort, "8080");
    EXPECT_FALSE(hand->bSiteUseDefPort);
    EXPECT_EQ(hand->iInetCacheMode, 2);
    // The JSON carries no id, so the import supplied one: 36 characters, the length of a UUID
    // written with hyphens.
    EXPECT_EQ(hand->strSiteGUID.size(), 36u);
}

}  // namespace

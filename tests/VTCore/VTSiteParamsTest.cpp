// Site profiles: fields, the profile file, loading, saving, listing, deleting, and the
// stored passwords.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "VTEncoder.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestHome.h"

namespace {

// ---- Files ----

std::string readText(const std::string& path) {
    // The stream is opened in binary so the bytes come back exactly as stored. A file that cannot
    // be opened gives an empty string rather than an error, so a caller that must tell the two
    // apart needs another check.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Puts raw text on disk without going through the property list writer, which lets a test plant
// content that is no property list at all. The parent folder must exist already, because ofstream
// does not create it, and a failed open passes silently.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A set makes the result independent of the order in which readdir returns entries. Only the two
// dot entries are dropped, so hidden or temporary files left behind still show up in a comparison.
// A folder that cannot be opened gives the same empty set as an empty one.
std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        ::closedir(d);
    }
    return names;
}

// The mask 07777 drops the file type bits and keeps the permissions, so results compare directly
// with values such as 0600. A path that cannot be examined gives 0, which lets a test use the
// result as an existence check too.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ---- The written file, read by libplist itself ----

struct PlistFree {
    // plist_t is a plain void pointer, which the default deleter of unique_ptr cannot handle.
    // Freeing the root frees the whole tree, so nodes fetched from a Plist are borrowed and must
    // not be used once it is gone or reassigned.
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using Plist = std::unique_ptr<void, PlistFree>;

// The pointer stays null when libplist cannot parse the text, and the caller gets an empty Plist.
// Tests assert on the root first where they go on to read nodes from it.
Plist parseFile(const std::string& path) {
    std::string xml = readText(path);
    plist_t p = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &p);
    return Plist(p);
}

// Maps each key of a dictionary to the node type it was stored with. Comparing this map as a whole
// reveals a missing key, an extra key and a value of the wrong form in one step.
std::map<std::string, plist_type> keyTypes(plist_t dict) {
    std::map<std::string, plist_type> out;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(dict, it, &key, &item);
        // libplist signals the end of the dictionary by handing back no item. The key is a
        // separate allocation that belongs to the caller, so it is released on this way out as
        // well as after each entry.
        if (!item) {
            free(key);
            break;
        }
        out[key] = plist_get_node_type(item);
        free(key);
    }
    free(it);
    return out;
}

// The marker text keeps a missing key or a value of another type distinct from a string that is
// really empty, since an empty text is a legitimate stored value here. The returned string is a
// copy, so it outlives the tree.
std::string stringAt(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
    char* v = nullptr;
    plist_get_string_val(node, &v);
    std::string out = v ? v : "";
    free(v);
    return out;
}

// The value starts at 0, so a node that is not a boolean reads as false. Whether the key was
// written at all, and as a boolean, is proved by comparing keyTypes, not by this helper.
bool boolAt(plist_t dict, const char* key) {
    uint8_t v = 0;
    plist_get_bool_val(plist_dict_get_item(dict, key), &v);
    return v != 0;
}

// libplist hands integers out as unsigned 64-bit values. The cast restores negative ones: a stored
// -1 arrives as the largest unsigned value and becomes -1 again.
int64_t intAt(plist_t dict, const char* key) {
    uint64_t v = 0;
    plist_get_uint_val(plist_dict_get_item(dict, key), &v);
    return static_cast<int64_t>(v);
}

// The length comes from libplist and not from a terminator, because encrypted bytes may contain
// zeros. Empty data gives an empty range and therefore an empty result.
platform::Data dataAt(plist_t dict, const char* key) {
    char* v = nullptr;
    uint64_t n = 0;
    plist_get_data_val(plist_dict_get_item(dict, key), &v, &n);
    platform::Data out(v, v + n);
    free(v);
    return out;
}

// The keys and value forms of the profile file, written out here from the file's
// description rather than taken from the code.
const std::map<std::string, plist_type>& expectedKeyTypes() {
    // Built once, on first use. Tests that expect a different set of keys copy the map and erase
    // from the copy.
    static const std::map<std::string, plist_type> types = [] {
        std::map<std::string, plist_type> t;
        // The spelling of the keys is part of the file format, including "IOSTextExteions" here
        // and "InetCachePurgeAtUmount" below. SavePassword is among the texts, stored as "0" or
        // "1", while its counterpart SaveCertPassword is a real boolean.
        for (const char* k : {"SiteUID", "SiteName", "HostNameOrIP", "Port", "ServerType", "Username", "RemoteDir",
                              "CertName", "FtpLISTArgs", "SftpCiphers", "SftpMacs", "HttpUserAgent",
                              "IOSTextExteions", "SavePassword"})
            t[k] = PLIST_STRING;
        for (const char* k :
             {"UseDefaultPort", "SiteAnonymous", "UseCerts", "SaveCertPassword", "FtpPasv", "FtpMLSDEnabled",
              "FtpMLSTForProps", "FtpProtP", "FtpCCC", "SftpCanUtf8", "SftpZLibEnabled", "HttpKeepAlive",
              "DavAddTrailingSlash", "DavUseALLPROP", "DavUseDISPLAYNAME", "DavUseGETLASTMODIFIED",
              "S3UseVirtualHosting", "MacFuseMountLocal", "MacFuseAllowOther", "MacFuseNoAppleDouble",
              "InetIgnoreSetPropFailure", "InetTraceProtocol", "InetCachePurgeAtMount", "InetCachePurgeAtUmount"})
            t[k] = PLIST_BOOLEAN;
        for (const char* k : {"FtpSslMode", "SftpProtoVersion", "HttpAuthScheme", "HttpSslMode", "MacFuseTimeout",
                              "InetCmdRetryCount", "InetCmdTimeout", "InetCxnCount", "InetCacheMode",
                              "InetCacheFolderTimeout", "InetCacheFileTimeout"})
            t[k] = PLIST_UINT;
        // Despite their names these two keys hold no times. SiteProfileCreateTime carries the
        // encrypted site password and SiteProfileModifiedTime the encrypted certificate password,
        // which is why both are data.
        t["SiteProfileCreateTime"] = PLIST_DATA;
        t["SiteProfileModifiedTime"] = PLIST_DATA;
        return t;
    }();
    return types;
}

// Ties a key in the file to the field it belongs to through a pointer to member, so a loop can
// flip, save and compare every listed switch without naming it.
struct SwitchKey {
    const char* key;
    bool VTSiteParams::*field;
};

// Two flags are left out on purpose. SavePassword is stored as text, and InetTraceProtocol does
// not keep its stored value because loading turns it on, so neither follows the plain boolean
// round trip that the loops over this table check.
const SwitchKey kSwitches[] = {
    {"UseDefaultPort", &VTSiteParams::bSiteUseDefPort},
    {"SiteAnonymous", &VTSiteParams::bSiteAnonymous},
    {"UseCerts", &VTSiteParams::bSiteUseCerts},
    {"SaveCertPassword", &VTSiteParams::bSiteSaveCertPassword},
    {"FtpPasv", &VTSiteParams::bSiteFtpPasv},
    {"FtpMLSDEnabled", &VTSiteParams::bSiteFtpMLSDEnabled},
    {"FtpMLSTForProps", &VTSiteParams::bSiteFtpMLSTEnabled},
    {"FtpProtP", &VTSiteParams::bSiteFtpProtP},
    {"FtpCCC", &VTSiteParams::bSiteFtpCCC},
    {"SftpCanUtf8", &VTSiteParams::bFeatCanUTF8},
    {"SftpZLibEnabled", &VTSiteParams::bSiteSftpZlibEnabled},
    {"HttpKeepAlive", &VTSiteParams::bHttpKeepAlive},
    {"DavAddTrailingSlash", &VTSiteParams::bSiteDavAddTrailingSlash},
    {"DavUseALLPROP", &VTSiteParams::bSiteDavUseALLPROP},
    {"DavUseDISPLAYNAME", &VTSiteParams::bSiteDavUseDISPLAYNAME},
    {"DavUseGETLASTMODIFIED", &VTSiteParams::bSiteDavUseGETLASTMODIFIED},
    {"S3UseVirtualHosting", &VTSiteParams::bSiteS3UseVirtualHosting},
    {"MacFuseMountLocal", &VTSiteParams::bMacFUSEMountLocal},
    {"MacFuseAllowOther", &VTSiteParams::bMacFUSEAllowOther},
    {"MacFuseNoAppleDouble", &VTSiteParams::bFuseNoAppleDouble},
    {"InetIgnoreSetPropFailure", &VTSiteParams::bInetIgnoreSetPropFailure},
    {"InetCachePurgeAtMount", &VTSiteParams::bInetCachePurgeAtMount},
    {"InetCachePurgeAtUmount", &VTSiteParams::bInetCachePurgeAtUnmount},
};

// The known ciphertexts below depend on this id, since the key is taken from its characters.
// Changing any of the 2nd to 32nd characters means making all three again.
const char* const kGuid = "0F6A3C2E-9B1D-4E57-8A60-3D2C7B9E1F04";

// Made once with the openssl command line: the key is a zero byte followed by the 2nd to
// 32nd characters of kGuid, the initialisation vector is zero:
//   printf '...' | openssl enc -aes-256-cbc -iv 00000000000000000000000000000000
//       -K 00463641334332452d394231442d344535372d384136302d3344324337423945 | base64
const char* const kFifteenCharsCipher = "mE9opa907wIzEhyKXRy2Lg==";                        // "fifteen-chars!!"
// The password has 17 characters but 19 bytes in UTF-8, because each of the two accented letters
// takes two. Padding brings that to 32 bytes of ciphertext, so this case covers a secret longer
// than one block of 16.
const char* const kAccentedCipher = "zMq1P/+wMQMPwgNKAzlYtD4eUcpUdWxfS1t20JW7eO0=";        // "Vantora päss wörd"
const char* const kTokensCipher = "9E68DjXCMIuQTvAEXYSvWhrw6EaqXhKsjua4E1tA8cQ=";          // "ya29.access|1//refresh"
// The UTF-8 bytes are spelled as escapes so the value does not depend on the encoding of the
// source. A hex escape swallows every hex digit that follows, which works here because the next
// letters, s and r, are not hex digits.
const char* const kAccented = "Vantora p\xC3\xA4ss w\xC3\xB6rd";

// The result of decode is dereferenced without a check, so the text passed in must be valid
// base64. It is meant for the constants above.
platform::Data base64(const char* text) { return *VTEncoder::decode(text); }

// Only upper-case digits match. The case matters because ids are compared exactly when a profile
// is looked up, and their characters go into the password key.
const std::regex kUpperUuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

// ---- Fixture: a temporary home with logging captured ----

class SiteProfileTest : public ::testing::Test {
public:
    // The fixture's members exist before this runs, so the temporary home is already in place when
    // the profile folder path is asked for. The callback receives this fixture as its context.
    void SetUp() override {
        handler = VTErrorHandler::GetErrorHandler();
        handler->setM_bLoggingEnabled(true);
        handler->setM_iLoggingLevel(2);
        handler->VTLogSetCB(&SiteProfileTest::capture, this);
        folder = VTSystemParams::GetUserSiteProfilesPath();
    }
    void TearDown() override {
        // The callback holds a pointer to this fixture, so it has to be taken off before the
        // fixture is destroyed. Otherwise a later message would be delivered to an object that no
        // longer exists.
        handler->VTLogSetCB(nullptr, nullptr);
        handler->setM_bLoggingEnabled(false);
        handler->setM_iLoggingLevel(0);
    }
    // It is static because the handler takes a plain function with a context pointer, through
    // which the fixture is recovered. The lock keeps a message that arrives on another thread from
    // colliding with a test that is reading the lines.
    static long capture(void* context, const VTLogEntry& entry) {
        auto* self = static_cast<SiteProfileTest*>(context);
        std::lock_guard<std::mutex> g(self->linesLock);
        self->lines.push_back(entry.m_strMsg);
        return 0;
    }
    // Returns a copy made under the lock, so callers can loop over the messages without holding it
    // while new ones are added.
    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> g(linesLock);
        return lines;
    }
    // Counts messages that equal the text completely; each comparison adds 0 or 1. Tests use the
    // count to show that something was logged exactly once, or not at all.
    size_t countLogged(const std::string& text) {
        size_t n = 0;
        for (const auto& l : logged()) n += l == text;
        return n;
    }
    // Searches within messages, for those whose remainder the test cannot know in advance, such as
    // a newly made id.
    bool loggedContaining(const std::string& text) {
        for (const auto& l : logged())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string file(const std::string& name) { return folder + "/" + name; }
    // A failed ASSERT leaves only this helper and not the test that called it. The test is marked
    // as failed but carries on.
    void makeFolder() { ASSERT_EQ(VTUTIL_CreatePath(folder), 0u); }
    // Creates the folder first, so a test can plant a profile as its very first step. The file
    // name is used exactly as given, extension included, which lets tests try other spellings of
    // it.
    void writeProfile(const std::string& fileName, platform::Dict dict) {
        makeFolder();
        ASSERT_TRUE(platform::plist::writeFileAtomically(file(fileName), platform::Value(std::move(dict))));
    }

    vttest::TestHome home;
    VTErrorHandler* handler = nullptr;
    // Not fixed for the whole test: one that sets up a second home has to ask for the path again,
    // since this value belongs to the home that was current in SetUp.
    std::string folder;
    std::mutex linesLock;
    std::vector<std::string> lines;
};

// ---- Fields and the file ----

TEST_F(SiteProfileTest, NewSiteDefaultsByServerType) {
    // One row per combination of server type and secure flag, with the port and the two SSL modes
    // expected from it. Types 1 and 13 keep port 80 even when secure, and type 6 keeps 443 either
    // way, so there the flag shows only in the HTTP mode.
    struct Case {
        int type;
        bool secure;
        std::string port;
        int ftpSsl, httpSsl;
    } cases[] = {
        {0, false, "21", 0, 0},    {1, false, "80", 4, 0},   {1, true, "80", 4, 2},    {13, true, "80", 4, 2},
        {2, false, "990", 4, 0},   {4, false, "22", 4, 0},   {5, false, "443", 4, 2},  {7, false, "443", 4, 2},
        {9, false, "443", 4, 2},   {10, false, "443", 4, 2}, {11, false, "443", 4, 2}, {12, false, "443", 4, 2},
        {6, false, "443", 4, 0},   {6, true, "443", 4, 2},   {3, true, "1234", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        VTSiteParams p;
        // Every value set here differs from what a new site should hold, so a field that is not
        // reset shows up. The port has a second purpose: type 3 has no default port, and its row
        // expects the 1234 set here to survive.
        p.strSiteGUID = kGuid;
        p.strSiteName = "Old";
        p.strSitePort = "1234";
        p.SetSitePassword("secret");
        p.setStrSiteRemoteDir("/old");
        p.setStrInitialRemoteDir("/initial");
        p.addPrecomposeObject("caf\xC3\xA9");
        p.strIOSTextExtensions = "md;";
        p.iInetCacheMode = 2;
        p.bSiteSavePassword = false;

        p.setDefaultValuesForServerType(c.type, c.secure);
        EXPECT_EQ(p.strSiteServerType, std::to_string(c.type));
        EXPECT_EQ(p.strSitePort, c.port);
        EXPECT_EQ(p.iSiteFtpSslMode, c.ftpSsl);
        EXPECT_EQ(p.iHttpSslMode, c.httpSsl);
        // The common new-site values.
        EXPECT_EQ(p.strSiteGUID, "");
        EXPECT_EQ(p.strSiteName, "");
        EXPECT_TRUE(p.pSitePassword().empty());
        EXPECT_EQ(p.strSiteRemoteDir(), "");
        // The defaults for a server type are not those of a newly constructed object. Here the
        // timeout is 600 and the retry count 1, while a fresh profile saves 120 and 3.
        EXPECT_EQ(p.iMacFUSETimeout, 600);
        EXPECT_EQ(p.iInetCmdRetryCnt, 1);
        EXPECT_EQ(p.iInetCacheMode, 1);
        EXPECT_TRUE(p.bSiteSavePassword);
        // What a new site leaves alone.
        EXPECT_EQ(p.strInitialRemoteDir(), "/initial");
        EXPECT_TRUE(p.precomposeObjectsContains("caf\xC3\xA9"));
        EXPECT_EQ(p.strIOSTextExtensions, "md;");
    }
}

// Saves an object with nothing but a name set, which pins down the initial values of the class
// together with the key and form each is stored under.
TEST_F(SiteProfileTest, FreshProfileWritesTheInitialValuesUnderTheStoredKeys) {
    VTSiteParams p;
    p.strSiteName = "Fresh";
    ASSERT_EQ(p.saveParams(), 0u);

    Plist root = parseFile(file("Fresh.plist"));
    ASSERT_TRUE(root);
    auto types = keyTypes(root.get());
    auto expected = expectedKeyTypes();
    expected.erase("SiteProfileModifiedTime");  // the certificate password is not kept by default
    // Compares the complete maps, so an additional key in the file fails the test just as a
    // missing one does.
    EXPECT_EQ(types, expected);

    plist_t d = root.get();
    EXPECT_TRUE(std::regex_match(stringAt(d, "SiteUID"), kUpperUuid)) << stringAt(d, "SiteUID");
    // The id was made during the save. It must also end up in the object, or a later save of the
    // same object would give the site a different id.
    EXPECT_EQ(stringAt(d, "SiteUID"), p.strSiteGUID);
    EXPECT_EQ(stringAt(d, "ServerType"), "0");
    EXPECT_EQ(stringAt(d, "Port"), "21");
    EXPECT_EQ(stringAt(d, "SavePassword"), "1");
    EXPECT_EQ(stringAt(d, "Username"), "");
    EXPECT_EQ(stringAt(d, "SftpCiphers"),
              "aes128-ctr,aes256-ctr,aes256-cbc,aes192-ctr,aes192-cbc,aes128-ctr,aes128-cbc,3des-ctr,3des-cbc,"
              "cast128-cbc,blowfish-cbc,arcfour,arcfour128,arcfour256");
    EXPECT_EQ(stringAt(d, "SftpMacs"), "hmac-sha1,hmac-md5,hmac-sha1-96,hmac-md5-96");
    EXPECT_EQ(stringAt(d, "IOSTextExteions"), "txt;h;cpp;c;m;cgi;pl;plist;xml;");
    // Saving the site password is on by default, so its key is written even though no password was
    // set. Its data is then empty, not absent.
    EXPECT_TRUE(dataAt(d, "SiteProfileCreateTime").empty());
    struct IntCase {
        const char* key;
        int64_t value;
    } ints[] = {{"FtpSslMode", 0},        {"SftpProtoVersion", 6}, {"HttpAuthScheme", 0},        {"HttpSslMode", 0},
                {"MacFuseTimeout", 120},  {"InetCmdRetryCount", 3}, {"InetCmdTimeout", 30},    {"InetCxnCount", 5},
                {"InetCacheMode", 1},     {"InetCacheFolderTimeout", 15}, {"InetCacheFileTimeout", 15}};
    for (const auto& c : ints) EXPECT_EQ(intAt(d, c.key), c.value) << c.key;
    for (const char* k : {"UseDefaultPort", "FtpPasv", "FtpMLSDEnabled", "FtpMLSTForProps", "FtpProtP",
                          "HttpKeepAlive", "DavAddTrailingSlash", "InetIgnoreSetPropFailure", "SftpCanUtf8"})
        EXPECT_TRUE(boolAt(d, k)) << k;
    // The protocol trace is stored as off for a fresh profile. That does not contradict the
    // loading tests, which find it on, since loading ignores the stored value.
    for (const char* k : {"SiteAnonymous", "FtpCCC", "UseCerts", "SaveCertPassword", "SftpZLibEnabled",
                          "DavUseALLPROP", "DavUseDISPLAYNAME", "DavUseGETLASTMODIFIED", "S3UseVirtualHosting",
                          "MacFuseNoAppleDouble", "MacFuseMountLocal", "MacFuseAllowOther", "InetTraceProtocol",
                          "InetCachePurgeAtMount", "InetCachePurgeAtUmount"})
        EXPECT_FALSE(boolAt(d, k)) << k;
}

TEST_F(SiteProfileTest, EveryFieldSurvivesSaveAndLoad) {
    VTSiteParams p;
    // The id must be set before the passwords, because they are encrypted with it at the moment
    // they are set. Changing it afterwards would leave ciphertext that can no longer be read.
    p.strSiteGUID = kGuid;
    p.strSiteName = "Round Trip é";
    p.strSiteHostNameOrIP = "dav.example.org/dav";
    p.setStrSiteUsername("user@example.org");
    p.strSiteServerType = "6";
    p.strSitePort = "8443";
    p.setStrSiteRemoteDir("/docs");
    p.strSiteFtpLISTArgs = "-la";
    p.strSiteCertName = "client cert";
    // The unknown name in the list is deliberate. The text has to come back as it was given,
    // without being checked or filtered.
    p.strSiteSftpCiphers = "aes256-ctr,arcfour_junk";
    p.strSiteSftpMacs = "hmac-sha1";
    p.strHttpUserAgent = "Agent/1.0";
    p.strIOSTextExtensions = "txt;md;";
    p.bSiteSavePassword = true;
    p.bSiteSaveCertPassword = true;
    p.SetSitePassword(kAccented);
    p.SetSiteCertPassword("cert pass");
    // Flipping every listed switch moves each away from the value it held, so a switch that is not
    // stored would come back with its initial value and fail the comparison further down.
    for (const SwitchKey& s : kSwitches) p.*s.field = !(p.*s.field);
    p.bSiteSaveCertPassword = true;  // flipped back on: both passwords are kept
    // Set to off so that the file and the loaded object must disagree: the file has to contain
    // false, yet the loaded profile has to report true.
    p.bInetTraceProtocol = false;
    p.iSiteFtpSslMode = 3;
    p.iSiteSftpProtoVersion = 4;
    p.iHttpAuthScheme = 1;
    p.iHttpSslMode = 2;
    p.iMacFUSETimeout = 77;
    p.iInetCmdRetryCnt = 5;
    p.iInetCmdTimeout = 45;
    p.iInetCxnCount = 9;
    p.iInetCacheMode = 2;
    p.iInetCacheFolderTimeout = 60;
    p.iInetCacheFileTimeout = 61;
    ASSERT_EQ(p.saveParams(), 0u);

    // The file, as libplist reads it.
    Plist root = parseFile(file("Round Trip é.plist"));
    ASSERT_TRUE(root);
    plist_t d = root.get();
    EXPECT_EQ(keyTypes(d), expectedKeyTypes());
    EXPECT_EQ(stringAt(d, "SiteUID"), kGuid);
    EXPECT_EQ(stringAt(d, "SiteName"), "Round Trip é");
    EXPECT_EQ(stringAt(d, "HostNameOrIP"), "dav.example.org/dav");
    EXPECT_EQ(stringAt(d, "Username"), "user@example.org");
    EXPECT_EQ(stringAt(d, "ServerType"), "6");
    EXPECT_EQ(stringAt(d, "Port"), "8443");
    EXPECT_EQ(stringAt(d, "RemoteDir"), "/docs");
    EXPECT_EQ(stringAt(d, "SavePassword"), "1");
    // The exact bytes can be predicted because the id is fixed and the encryption uses no random
    // part.
    EXPECT_EQ(dataAt(d, "SiteProfileCreateTime"), base64(kAccentedCipher));
    EXPECT_EQ(intAt(d, "FtpSslMode"), 3);
    EXPECT_EQ(intAt(d, "MacFuseTimeout"), 77);
    EXPECT_EQ(intAt(d, "InetCmdRetryCount"), 5);
    EXPECT_EQ(intAt(d, "InetCacheFileTimeout"), 61);
    EXPECT_FALSE(boolAt(d, "InetTraceProtocol"));

    auto q = VTSiteParams::initFromFile("Round Trip é");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->strSiteGUID, kGuid);
    EXPECT_EQ(q->strSiteName, "Round Trip é");
    EXPECT_EQ(q->strSiteHostNameOrIP, "dav.example.org/dav");
    EXPECT_EQ(q->strSiteUsername(), "user@example.org");
    EXPECT_EQ(q->GetSitePassword(), kAccented);
    EXPECT_EQ(q->GetSiteCertPassword(), "cert pass");
    // The ciphertext itself has to survive as well as the password it decrypts to, so loading must
    // take the stored bytes over unchanged.
    EXPECT_EQ(q->pSitePassword(), p.pSitePassword());
    EXPECT_EQ(q->strSiteServerType, "6");
    EXPECT_EQ(q->strSitePort, "8443");
    EXPECT_EQ(q->strSiteRemoteDir(), "/docs");
    // This field was not set before saving and has no key of its own. Loading fills it from
    // RemoteDir, so both directories start out equal.
    EXPECT_EQ(q->strInitialRemoteDir(), "/docs");
    EXPECT_EQ(q->strSiteFtpLISTArgs, "-la");
    EXPECT_EQ(q->strSiteCertName, "client cert");
    EXPECT_EQ(q->strSiteSftpCiphers, "aes256-ctr,arcfour_junk");
    EXPECT_EQ(q->strSiteSftpMacs, "hmac-sha1");
    EXPECT_EQ(q->strHttpUserAgent, "Agent/1.0");
    EXPECT_EQ(q->strIOSTextExtensions, "txt;md;");
    EXPECT_TRUE(q->bSiteSavePassword);
    // A smart pointer offers no operator for a pointer to member, hence the call to get.
    for (const SwitchKey& s : kSwitches) EXPECT_EQ(q.get()->*s.field, p.*s.field) << s.key;
    EXPECT_TRUE(q->bInetTraceProtocol) << "loading always turns the protocol trace on";
    EXPECT_EQ(q->iSiteFtpSslMode, 3);
    EXPECT_EQ(q->iSiteSftpProtoVersion, 4);
    EXPECT_EQ(q->iHttpAuthScheme, 1);
    EXPECT_EQ(q->iHttpSslMode, 2);
    EXPECT_EQ(q->iMacFUSETimeout, 77);
    EXPECT_EQ(q->iInetCmdRetryCnt, 5);
    EXPECT_EQ(q->iInetCmdTimeout, 45);
    EXPECT_EQ(q->iInetCxnCount, 9);
    EXPECT_EQ(q->iInetCacheMode, 2);
    EXPECT_EQ(q->iInetCacheFolderTimeout, 60);
    EXPECT_EQ(q->iInetCacheFileTimeout, 61);
}

// Each switch is written under its own key and read back into its own field, whatever
// the others hold.
TEST_F(SiteProfileTest, EachSwitchTravelsUnderItsOwnKey) {
    // An untouched object provides the initial value of each switch, so the loop does not need to
    // know which are on by default.
    const VTSiteParams initial;
    for (const SwitchKey& s : kSwitches) {
        SCOPED_TRACE(s.key);
        VTSiteParams p;
        p.strSiteName = "Switch";
        // Exactly one switch differs from its initial value in each round. If FtpPasv and FtpProtP
        // were stored under each other's keys, flipping everything at once would hide it, as both
        // start as true and both become false. Flipping one alone leaves them different and
        // exposes the swap.
        p.*s.field = !(initial.*s.field);
        ASSERT_EQ(p.saveParams(), 0u);
        // Each round saves under the same name and so replaces the file of the round before.
        Plist root = parseFile(file("Switch.plist"));
        for (const SwitchKey& other : kSwitches)
            EXPECT_EQ(boolAt(root.get(), other.key), p.*other.field) << "key " << other.key;

        auto q = VTSiteParams::initFromFile("Switch");
        ASSERT_TRUE(q);
        for (const SwitchKey& other : kSwitches) EXPECT_EQ(q.get()->*other.field, p.*other.field) << other.key;
    }
}

TEST_F(SiteProfileTest, PasswordKeysAreWrittenOnlyWhileTheirSaveSwitchIsOn) {
    VTSiteParams p;
    p.strSiteName = "Keys";
    p.SetSitePassword("secret");
    p.bSiteSaveCertPassword = true;
    // An empty certificate password with its save switch on is the borderline case: the key must
    // be present and hold empty data. The switch decides whether the key is written, not the
    // content.
    p.SetSiteCertPassword("");
    ASSERT_EQ(p.saveParams(), 0u);
    Plist root = parseFile(file("Keys.plist"));
    EXPECT_EQ(dataAt(root.get(), "SiteProfileCreateTime"), p.pSitePassword());
    ASSERT_TRUE(plist_dict_get_item(root.get(), "SiteProfileModifiedTime"));
    EXPECT_TRUE(dataAt(root.get(), "SiteProfileModifiedTime").empty());

    // The object still holds both passwords here; only the switches change. The second save must
    // therefore drop the keys that the first one wrote, instead of leaving old secrets in the
    // file.
    p.bSiteSavePassword = false;
    p.bSiteSaveCertPassword = false;
    ASSERT_EQ(p.saveParams(), 0u);
    root = parseFile(file("Keys.plist"));
    EXPECT_FALSE(plist_dict_get_item(root.get(), "SiteProfileCreateTime"));
    EXPECT_FALSE(plist_dict_get_item(root.get(), "SiteProfileModifiedTime"));
    EXPECT_EQ(stringAt(root.get(), "SavePassword"), "0");
    // Looks through the raw file text, so the plain password would be noticed under whichever key
    // it had been written.
    EXPECT_EQ(readText(file("Keys.plist")).find("secret"), std::string::npos);
}

// Google Drive and Dropbox keep their tokens in the user name: it is stored encrypted.
TEST_F(SiteProfileTest, TokenUserNamesAreStoredEncrypted) {
    // Encryption needs both a token type, 7 or 9, and a user name that is not empty. The third row
    // shows that an empty name stays an ordinary string, the fourth that type 4 keeps the same
    // text readable.
    struct Case {
        const char* type;
        std::string user;
        plist_type form;
    } cases[] = {
        {"7", "ya29.access|1//refresh", PLIST_DATA},
        {"9", "ya29.access|1//refresh", PLIST_DATA},
        {"7", "", PLIST_STRING},
        {"4", "ya29.access|1//refresh", PLIST_STRING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.user);
        VTSiteParams p;
        p.strSiteName = "Tokens";
        // The fixed id makes the encrypted user name comparable with the known ciphertext. It is
        // encrypted with the same key as the passwords.
        p.strSiteGUID = kGuid;
        p.strSiteServerType = c.type;
        p.setStrSiteUsername(c.user);
        ASSERT_EQ(p.saveParams(), 0u);
        Plist root = parseFile(file("Tokens.plist"));
        plist_t node = plist_dict_get_item(root.get(), "Username");
        ASSERT_TRUE(node);
        EXPECT_EQ(plist_get_node_type(node), c.form);
        if (c.form == PLIST_DATA) {
            EXPECT_EQ(dataAt(root.get(), "Username"), base64(kTokensCipher));
            EXPECT_EQ(readText(file("Tokens.plist")).find("refresh"), std::string::npos);
        }
        // The reader has to accept both forms, data and string, and return the same plain user
        // name from either.
        auto q = VTSiteParams::initFromFile("Tokens");
        ASSERT_TRUE(q);
        EXPECT_EQ(q->strSiteUsername(), c.user);
    }
}

// A profile file written by hand, as the description of the file says, loads with every
// value as written.
TEST_F(SiteProfileTest, HandWrittenProfileLoadsEveryValueAsWritten) {
    makeFolder();
    // The literal is interrupted to insert the id and the two ciphertexts, which belong together:
    // the passwords decrypt only because the file carries the id they were made with. The first
    // piece is made a std::string so that the pieces can be joined with plus.
    writeText(file("Hand Made.plist"), std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>SiteUID</key><string>)") + kGuid + R"(</string>
	<key>SiteName</key><string>Hand Made</string>
	<key>HostNameOrIP</key><string>https://files.example.com/remote.php/webdav</string>
	<key>Username</key><string>anna</string>
	<key>SiteProfileCreateTime</key><data>)" + kAccentedCipher + R"(</data>
	<key>SiteProfileModifiedTime</key><data>)" + kFifteenCharsCipher + R"(</data>
	<key>ServerType</key><string>1</string>
	<key>Port</key><string>8080</string>
	<key>UseDefaultPort</key><false/>
	<key>SavePassword</key><string>1</string>
	<key>SiteAnonymous</key><true/>
	<key>RemoteDir</key><string>Documents/Work</string>
	<key>FtpPasv</key><false/>
	<key>FtpMLSDEnabled</key><false/>
	<key>FtpMLSTForProps</key><false/>
	<key>FtpLISTArgs</key><string>-a</string>
	<key>FtpProtP</key><false/>
	<key>FtpCCC</key><true/>
	<key>UseCerts</key><true/>
	<key>CertName</key><string>My Cert</string>
	<key>SaveCertPassword</key><true/>
	<key>FtpSslMode</key><integer>2</integer>
	<key>SftpProtoVersion</key><integer>3</integer>
	<key>SftpZLibEnabled</key><true/>
	<key>SftpCiphers</key><string>aes256-ctr,3des-cbc_junk</string>
	<key>SftpMacs</key><string>hmac-md5_junk,hmac-sha1</string>
	<key>HttpKeepAlive</key><false/>
	<key>HttpAuthScheme</key><integer>1</integer>
	<key>HttpSslMode</key><integer>0</integer>
	<key>HttpUserAgent</key><string>Hand/2</string>
	<key>DavAddTrailingSlash</key><false/>
	<key>DavUseALLPROP</key><true/>
	<key>DavUseDISPLAYNAME</key><true/>
	<key>DavUseGETLASTMODIFIED</key><true/>
	<key>S3UseVirtualHosting</key><true/>
	<key>MacFuseNoAppleDouble</key><true/>
	<key>MacFuseTimeout</key><integer>300</integer>
	<key>MacFuseMountLocal</key><true/>
	<key>MacFuseAllowOther</key><true/>
	<key>InetCmdRetryCount</key><integer>0</integer>
	<key>InetCmdTimeout</key><integer>90</integer>
	<key>InetCxnCount</key><integer>2</integer>
	<key>InetIgnoreSetPropFailure</key><false/>
	<key>SftpCanUtf8</key><false/>
	<key>InetTraceProtocol</key><false/>
	<key>InetCacheMode</key><integer>0</integer>
	<key>InetCacheFolderTimeout</key><integer>120</integer>
	<key>InetCacheFileTimeout</key><integer>30</integer>
	<key>InetCachePurgeAtMount</key><true/>
	<key>InetCachePurgeAtUmount</key><true/>
	<key>IOSTextExteions</key><string>txt;</string>
</dict>
</plist>
)");
    // Taken before loading for the comparison at the end of the test. Loading may write a file
    // back when its id is missing or its stored name differs from the file name; this file gives
    // no cause for either.
    const std::string before = readText(file("Hand Made.plist"));
    auto p = VTSiteParams::initFromFile("Hand Made");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->strSiteGUID, kGuid);
    EXPECT_EQ(p->strSiteName, "Hand Made");
    EXPECT_EQ(p->strSiteHostNameOrIP, "https://files.example.com/remote.php/webdav");
    EXPECT_EQ(p->strSiteUsername(), "anna");
    EXPECT_EQ(p->GetSitePassword(), kAccented);
    EXPECT_EQ(p->GetSiteCertPassword(), "fifteen-chars!!");
    EXPECT_EQ(p->strSiteServerType, "1");
    EXPECT_EQ(p->strSitePort, "8080");
    EXPECT_FALSE(p->bSiteUseDefPort);
    EXPECT_TRUE(p->bSiteSavePassword);
    EXPECT_TRUE(p->bSiteAnonymous);
    EXPECT_EQ(p->strSiteRemoteDir(), "Documents/Work");
    EXPECT_EQ(p->strInitialRemoteDir(), "Documents/Work");
    EXPECT_FALSE(p->bSiteFtpPasv);
    EXPECT_FALSE(p->bSiteFtpMLSDEnabled);
    EXPECT_FALSE(p->bSiteFtpMLSTEnabled);
    EXPECT_EQ(p->strSiteFtpLISTArgs, "-a");
    EXPECT_FALSE(p->bSiteFtpProtP);
    EXPECT_TRUE(p->bSiteFtpCCC);
    EXPECT_TRUE(p->bSiteUseCerts);
    EXPECT_EQ(p->strSiteCertName, "My Cert");
    EXPECT_TRUE(p->bSiteSaveCertPassword);
    EXPECT_EQ(p->iSiteFtpSslMode, 2);
    EXPECT_EQ(p->iSiteSftpProtoVersion, 3);
    EXPECT_TRUE(p->bSiteSftpZlibEnabled);
    // Unknown algorithm names pass through the reader unchanged, here and in the next line.
    EXPECT_EQ(p->strSiteSftpCiphers, "aes256-ctr,3des-cbc_junk");
    EXPECT_EQ(p->strSiteSftpMacs, "hmac-md5_junk,hmac-sha1");
    EXPECT_FALSE(p->bHttpKeepAlive);
    EXPECT_EQ(p->iHttpAuthScheme, 1);
    EXPECT_EQ(p->iHttpSslMode, 0);
    EXPECT_EQ(p->strHttpUserAgent, "Hand/2");
    EXPECT_FALSE(p->bSiteDavAddTrailingSlash);
    EXPECT_TRUE(p->bSiteDavUseALLPROP);
    EXPECT_TRUE(p->bSiteDavUseDISPLAYNAME);
    EXPECT_TRUE(p->bSiteDavUseGETLASTMODIFIED);
    EXPECT_TRUE(p->bSiteS3UseVirtualHosting);
    EXPECT_TRUE(p->bFuseNoAppleDouble);
    EXPECT_EQ(p->iMacFUSETimeout, 300);
    EXPECT_TRUE(p->bMacFUSEMountLocal);
    EXPECT_TRUE(p->bMacFUSEAllowOther);
    EXPECT_EQ(p->iInetCmdRetryCnt, 0);
    EXPECT_EQ(p->iInetCmdTimeout, 90);
    EXPECT_EQ(p->iInetCxnCount, 2);
    EXPECT_FALSE(p->bInetIgnoreSetPropFailure);
    EXPECT_FALSE(p->bFeatCanUTF8);
    EXPECT_TRUE(p->bInetTraceProtocol) << "loading always turns the protocol trace on";
    EXPECT_EQ(p->iInetCacheMode, 0);
    EXPECT_EQ(p->iInetCacheFolderTimeout, 120);
    EXPECT_EQ(p->iInetCacheFileTimeout, 30);
    EXPECT_TRUE(p->bInetCachePurgeAtMount);
    EXPECT_TRUE(p->bInetCachePurgeAtUnmount);
    EXPECT_EQ(p->strIOSTextExtensions, "txt;");
    EXPECT_EQ(readText(file("Hand Made.plist")), before) << "a complete file is not written back";
}

// The reader's rules for key spelling and value forms.
TEST_F(SiteProfileTest, ReaderEdgeCases) {
    // Each row feeds one small dictionary to the reader and checks only the fields it concerns. In
    // the first row "Port" wins over "port", so the order in use puts the lower-case spelling
    // first, the reverse of plain byte order.
    struct Case {
        const char* what;
        platform::Dict dict;
        std::function<void(const VTSiteParams&)> check;
    } cases[] = {
        {"keys differing in case: the later in the sort order wins",
         {{"port", "1"}, {"Port", "2"}},
         [](const VTSiteParams& p) { EXPECT_EQ(p.strSitePort, "2"); }},
        {"key names in any case",
         {{"remotedir", "/in/lower"}, {"HTTPSSLMODE", 2}, {"siteanonymous", true}},
         [](const VTSiteParams& p) {
             // One RemoteDir entry, in whatever spelling, must fill both directory fields.
             EXPECT_EQ(p.strSiteRemoteDir(), "/in/lower");
             EXPECT_EQ(p.strInitialRemoteDir(), "/in/lower");
             EXPECT_EQ(p.iHttpSslMode, 2);
             EXPECT_TRUE(p.bSiteAnonymous);
         }},
        {"cache mode 7", {{"InetCacheMode", 7}}, [](const VTSiteParams& p) { EXPECT_EQ(p.iInetCacheMode, 1); }},
        {"cache mode 3", {{"InetCacheMode", 3}}, [](const VTSiteParams& p) { EXPECT_EQ(p.iInetCacheMode, 1); }},
        {"cache mode 2", {{"InetCacheMode", 2}}, [](const VTSiteParams& p) { EXPECT_EQ(p.iInetCacheMode, 2); }},
        {"cache mode -1", {{"InetCacheMode", -1}}, [](const VTSiteParams& p) { EXPECT_EQ(p.iInetCacheMode, -1); }},
        {"SavePassword text 0", {{"SavePassword", "0"}},
         [](const VTSiteParams& p) { EXPECT_FALSE(p.bSiteSavePassword); }},
        {"SavePassword boolean YES", {{"SavePassword", true}},
         [](const VTSiteParams& p) { EXPECT_TRUE(p.bSiteSavePassword); }},
        {"switches from texts and numbers",
         {{"FtpPasv", "no"}, {"FtpCCC", " +0yes"}, {"UseCerts", 2}, {"HttpKeepAlive", 0}, {"SftpCanUtf8", "true"}},
         [](const VTSiteParams& p) {
             // A text counts as on when, after leading blanks, a sign and zeros, something
             // affirmative follows. So " +0yes" is on and "no" is off. For numbers, anything but
             // zero is on, as the 2 for UseCerts shows.
             EXPECT_FALSE(p.bSiteFtpPasv);
             EXPECT_TRUE(p.bSiteFtpCCC);
             EXPECT_TRUE(p.bSiteUseCerts);
             EXPECT_FALSE(p.bHttpKeepAlive);
             EXPECT_TRUE(p.bFeatCanUTF8);
         }},
        {"numbers from texts",
         {{"InetCmdTimeout", " 42abc"}, {"InetCxnCount", "none"}, {"MacFuseTimeout", 12.9}},
         [](const VTSiteParams& p) {
             // A text is read up to the first character that does not belong to the number, so "
             // 42abc" gives 42 and "none" gives 0. A fractional number is cut and not rounded:
             // 12.9 becomes 12.
             EXPECT_EQ(p.iInetCmdTimeout, 42);
             EXPECT_EQ(p.iInetCxnCount, 0);
             EXPECT_EQ(p.iMacFUSETimeout, 12);
         }},
        {"a text key given as a number", {{"Port", 8080}}, [](const VTSiteParams& p) { EXPECT_EQ(p.strSitePort, "8080"); }},
        {"unknown keys are skipped", {{"Unknown", "x"}, {"Port", "22"}},
         [](const VTSiteParams& p) { EXPECT_EQ(p.strSitePort, "22"); }},
    };
    // The cache mode rows show a one-sided limit: 3 and 7 are above the highest accepted mode and
    // fall back to 1, while 2 is kept and -1 passes through as it is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VTSiteParams p;
        p.strSiteGUID = kGuid;
        // The dictionary goes straight to the reader with no file involved. Missing and unknown
        // keys are no error, so the answer is 0 in every row.
        EXPECT_EQ(p.siteParamsFromDictionary(platform::Value(c.dict)), 0u);
        c.check(p);
    }
}

TEST_F(SiteProfileTest, ReaderLogsEachKeyButNeverASecret) {
    // The secret keys are partly written in unusual letter case. Since the reader accepts any
    // case, whatever holds secrets back from the log has to ignore case too, or a differently
    // spelled key would expose its value.
    writeProfile("Logged.plist", {
                                     {"SiteUID", kGuid},
                                     {"HostNameOrIP", "host.example.org"},
                                     {"USERNAME", "ya29.token-in-user-name"},
                                     {"siteprofilecreatetime", base64(kAccentedCipher)},
                                     {"SiteProfileModifiedTime", base64(kFifteenCharsCipher)},
                                     {"Unknown", "kept"},
                                 });
    ASSERT_TRUE(VTSiteParams::initFromFile("Logged"));
    EXPECT_EQ(countLogged("HostNameOrIP:  host.example.org"), 1u);
    EXPECT_EQ(countLogged("Unknown:  kept"), 1u);
    for (const std::string& line : logged()) {
        // Checks for the start of the user name, the start of the encoded password and the key
        // names themselves. Secret entries must leave no line at all, not even one with the value
        // blanked out.
        EXPECT_EQ(line.find("ya29"), std::string::npos) << line;
        EXPECT_EQ(line.find("zMq1"), std::string::npos) << line;
        EXPECT_EQ(line.find("USERNAME"), std::string::npos) << line;
        EXPECT_EQ(line.find("siteprofilecreatetime"), std::string::npos) << line;
        EXPECT_EQ(line.find("SiteProfileModifiedTime"), std::string::npos) << line;
    }
}

// ---- Loading ----

TEST_F(SiteProfileTest, SavingWithoutAnIdGivesANewUpperCaseId) {
    VTSiteParams p;
    p.strSiteName = "NoId";
    ASSERT_EQ(p.saveParams(), 0u);
    EXPECT_TRUE(std::regex_match(p.strSiteGUID, kUpperUuid)) << p.strSiteGUID;
    auto q = VTSiteParams::initFromFile("NoId");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->strSiteGUID, p.strSiteGUID);
    // Two calls in a row must not give the same id, because the id selects the password key and
    // the profile found by a look-up.
    EXPECT_NE(VTSiteParams::CreateGUID(), VTSiteParams::CreateGUID());
}

// The id keys the stored passwords and names the cache folder: a file without one gets
// one, which is saved at once.
TEST_F(SiteProfileTest, FileWithoutAnIdKeepsTheIdItIsGivenFromLoadToLoad) {
    writeProfile("Legacy.plist", {{"SiteName", "Legacy"}, {"HostNameOrIP", "h"}});
    // The first load finds no id, makes one and saves it; the second finds it in the file. That is
    // why the message about an added id may appear only once over both loads.
    auto first = VTSiteParams::initFromFile("Legacy");
    auto second = VTSiteParams::initFromFile("Legacy");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::regex_match(first->strSiteGUID, kUpperUuid));
    EXPECT_EQ(second->strSiteGUID, first->strSiteGUID);
    EXPECT_EQ(countLogged("Added SiteUID of: " + first->strSiteGUID), 1u);
    Plist root = parseFile(file("Legacy.plist"));
    EXPECT_EQ(stringAt(root.get(), "SiteUID"), first->strSiteGUID);
    // Saving the new id rewrites the file, so values that were there before must still be present
    // afterwards.
    EXPECT_EQ(stringAt(root.get(), "HostNameOrIP"), "h");
}

TEST_F(SiteProfileTest, UnreadableFileLoadsInitialValuesAndIsLeftAlone) {
    makeFolder();
    writeText(file("Broken.plist"), "this is not a property list");
    auto p = VTSiteParams::initFromFile("Broken");
    ASSERT_TRUE(p);
    // With nothing readable in the file, the name comes from the file name and the rest from the
    // initial values.
    EXPECT_EQ(p->strSiteName, "Broken");
    EXPECT_TRUE(std::regex_match(p->strSiteGUID, kUpperUuid));
    EXPECT_EQ(p->strSitePort, "21");
    EXPECT_TRUE(loggedContaining("Added SiteUID of: "));
    // A new id would normally be saved at once. Here that would replace the content of a damaged
    // file with initial values, so the id exists only in memory.
    EXPECT_EQ(readText(file("Broken.plist")), "this is not a property list");
}

TEST_F(SiteProfileTest, StoredNameDifferentFromTheFileNameIsReplacedAndSaved) {
    struct Case {
        // The stored "new" differs from the file name "New" in letter case alone and still counts
        // as a different name, because the comparison is exact. Only the identical name passes
        // without a correction.
        const char* stored;
        bool renamed;
    } cases[] = {{"Old", true}, {"new", true}, {"New", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        writeProfile("New.plist", {{"SiteUID", kGuid}, {"SiteName", c.stored}});
        // Writing the file and earlier rows may have logged messages, and the count below must
        // cover this load alone.
        lines.clear();
        auto p = VTSiteParams::initFromFile("New");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->strSiteName, "New");
        EXPECT_EQ(countLogged(std::string("Site name (") + c.stored +
                              ") did not match filename (New), so changing the sitename to be New"),
                  c.renamed ? 1u : 0u);
        // The temporary tree lives until the end of the full expression, and stringAt returns a
        // copy, so nothing here refers to freed nodes.
        EXPECT_EQ(stringAt(parseFile(file("New.plist")).get(), "SiteName"), "New");
        EXPECT_EQ(entriesOf(folder), std::set<std::string>{"New.plist"}) << "no second file for the same site";
    }
}

// Names are compared exactly, as the file system compares them; only the extension may
// be spelled in other letters. A profile is written back to the file it was read from.
TEST_F(SiteProfileTest, ProfileIsWrittenBackToTheFileItCameFrom) {
    writeProfile("Site.PLIST", {{"SiteUID", kGuid}, {"SiteName", "Site"}, {"Port", "2121"}});
    auto p = VTSiteParams::initFromFile("Site");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->strSitePort, "2121");
    p->strSitePort = "2222";
    // The save must find its way back to "Site.PLIST". Building the path from the site name alone
    // would create a second file, "Site.plist", beside it.
    ASSERT_EQ(p->saveParams(), 0u);
    EXPECT_EQ(entriesOf(folder), std::set<std::string>{"Site.PLIST"});
    EXPECT_EQ(stringAt(parseFile(file("Site.PLIST")).get(), "Port"), "2222");

    VTSiteParams other;
    // VT_E_NOTIMPL is the answer loadParams gives when it finds no file for the name.
    EXPECT_EQ(other.loadParams("site"), VT_E_NOTIMPL) << "another letter case is another site";
    EXPECT_TRUE(loggedContaining("Error loading site profile, file not found: "));
}

TEST_F(SiteProfileTest, MissingFileAnswersNotFound) {
    VTSiteParams p;
    EXPECT_EQ(p.loadParams("Nowhere"), VT_E_NOTIMPL);
    // A missing file gives no object, unlike an unreadable one, which gives a profile with initial
    // values. Callers can therefore tell the two apart.
    EXPECT_FALSE(VTSiteParams::initFromFile("Nowhere"));
    // Two messages are expected because loadParams and initFromFile each make their own attempt.
    // The path in the message has the default lower-case extension, as there is no real file whose
    // spelling could be used.
    EXPECT_EQ(countLogged("Error loading site profile, file not found: " + file("Nowhere.plist")), 2u);
    EXPECT_EQ(countLogged("Loading Site Profile: Name=Nowhere, Path=" + file("Nowhere.plist")), 2u);
}

// ---- Saving ----

TEST_F(SiteProfileTest, ProfileFilesArePrivate) {
    VTSiteParams p;
    p.strSiteName = "Private";
    ASSERT_EQ(p.saveParams(), 0u);
    // Only the owner may read or write the file, and only the owner may enter the folder. The test
    // does not make the folder itself, so the save has to deal with both.
    EXPECT_EQ(modeOf(file("Private.plist")), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(entriesOf(folder), std::set<std::string>{"Private.plist"}) << "no temporary file is left";
}

TEST_F(SiteProfileTest, FailedSaveIsReported) {
    struct Case {
        const char* what;
        std::function<void(SiteProfileTest&)> setUp;
    } cases[] = {
        {"a folder where the file should go",
         [](SiteProfileTest& t) { ASSERT_EQ(VTUTIL_CreatePath(t.file("Blocked.plist")), 0u); }},
        {"a file where the SiteProfiles folder should go",
         [](SiteProfileTest& t) { writeText(t.folder, "not a folder"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row gets a home of its own, so the obstacle from one row cannot affect the next.
        // The folder path must be asked for again afterwards, or the obstacle would be placed in
        // the fixture's home.
        vttest::TestHome home;
        folder = VTSystemParams::GetUserSiteProfilesPath();
        c.setUp(*this);
        lines.clear();
        VTSiteParams p;
        // The name has to match the "Blocked.plist" folder that the first row creates, otherwise
        // that save would succeed.
        p.strSiteName = "Blocked";
        EXPECT_EQ(p.saveParams(), VT_E_CREATEPATH);
        // The failure is returned and also kept on the object, with the underlying error number
        // and its text, so a caller can still explain it after the call.
        EXPECT_EQ(p.m_qlQLLastError(), VT_E_CREATEPATH);
        EXPECT_NE(p.m_iQLLastSubError(), 0);
        EXPECT_FALSE(p.m_strQLLastSubErrorStr().empty());
        EXPECT_EQ(countLogged("Save to file failed"), 1u);
    }
}

TEST_F(SiteProfileTest, NamesThatWouldLeaveTheFolderAreRefused) {
    // The explicit length of 8 is needed for the last name: without it the string would end at the
    // embedded NUL and become the harmless "nul".
    const std::string names[] = {"", ".", "..", "a/b", "../Escaped", std::string("nul\0name", 8)};
    makeFolder();
    writeProfile("Kept.plist", {{"SiteUID", kGuid}});
    const std::string appSupport = home.appSupport();
    // This has to come before the snapshot on the next line, or the settings file would look like
    // something that a refused name had created.
    VTSiteParams first;  // writes the settings file
    const auto before = entriesOf(appSupport);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(VTSiteParams::isValidSiteName(name));
        VTSiteParams p;
        p.strSiteName = name;
        // Every operation that turns a name into a path has to refuse it on its own: saving,
        // loading, deleting and building the path. Each answers with its usual failure value, and
        // the path is empty.
        EXPECT_EQ(p.saveParams(), VT_E_CREATEPATH);
        EXPECT_EQ(p.m_qlQLLastError(), VT_E_CREATEPATH);
        EXPECT_EQ(p.loadParams(name), VT_E_NOTIMPL);
        EXPECT_FALSE(VTSiteParams::deleteSiteProfile(name));
        EXPECT_EQ(VTSiteParams::siteProfilePath(name), "");
    }
    EXPECT_EQ(entriesOf(folder), std::set<std::string>{"Kept.plist"});
    // A name such as "../Escaped" would land outside the profile folder, so looking inside that
    // folder alone would not reveal it.
    EXPECT_EQ(entriesOf(appSupport), before);
    // Dots are refused only when the name is exactly "." or "..". Three dots, a leading dot or a
    // dot in the middle are ordinary names.
    for (const char* good : {"My Site", "a.b", "...", ".hidden", "Ünïcode"})
        EXPECT_TRUE(VTSiteParams::isValidSiteName(good)) << good;
}

// ---- Listing, look-up and deleting ----

TEST_F(SiteProfileTest, ListingLoadsEveryPlistEntryWhateverTheCaseOfItsExtension) {
    // Neither file stores a name, so the names found below must come from the file names without
    // their extension. The ids "A" and "B" show that the listing does not insist on the usual form
    // of an id.
    writeProfile("a.plist", {{"SiteUID", "A"}});
    writeProfile("b.PLIST", {{"SiteUID", "B"}});
    writeText(file("notes.txt"), "notes");
    lines.clear();
    auto list = VTSiteParams::enumSiteProfiles();
    ASSERT_TRUE(list);
    std::set<std::string> names, ids;
    for (const auto& p : *list) {
        names.insert(p->strSiteName);
        ids.insert(p->strSiteGUID);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(ids, (std::set<std::string>{"A", "B"}));
    EXPECT_EQ(countLogged("Skipping: notes.txt"), 1u);
    EXPECT_EQ(countLogged(" Loading: b.PLIST"), 1u);
    EXPECT_EQ(countLogged("Loading site profiles from: " + folder), 1u);
    // Loading may write a profile back, so this confirms that "b.PLIST" kept its spelling and
    // gained no lower-case twin.
    EXPECT_EQ(entriesOf(folder), (std::set<std::string>{"a.plist", "b.PLIST", "notes.txt"}));
}

TEST_F(SiteProfileTest, ListingReportsEntriesThatAreNoProfile) {
    // A folder can carry the profile extension too. It is reported in the log and left out, and
    // the listing goes on to the real profile instead of giving up.
    ASSERT_EQ(VTUTIL_CreatePath(file("folder.plist")), 0u);
    writeProfile("real.plist", {{"SiteUID", kGuid}});
    auto list = VTSiteParams::enumSiteProfiles();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front()->strSiteName, "real");
    EXPECT_EQ(countLogged("Failed to load site profile from: " + file("folder.plist")), 1u);
}

TEST_F(SiteProfileTest, ListingAnswersNothingWithoutAFolder) {
    // The second home replaces the fixture's for this test, and a plain file takes the place of
    // the profile folder. The listing then gives no list at all rather than an empty one.
    vttest::TestHome other;
    writeText(VTSystemParams::GetUserSiteProfilesPath(), "a file, not a folder");
    EXPECT_FALSE(VTSiteParams::enumSiteProfiles());
}

TEST_F(SiteProfileTest, LookUpByUniqueId) {
    writeProfile("One.plist", {{"SiteUID", kGuid}, {"Port", "2121"}});
    writeProfile("Two.plist", {{"SiteUID", "11111111-2222-3333-4444-555555555555"}});
    auto found = VTSiteParams::initFromGUID(kGuid);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->strSiteName, "One");
    EXPECT_EQ(found->strSitePort, "2121");

    // The first id is kGuid in lower case, which must not match. An unknown id yields a profile
    // with initial values and an empty id, not a null pointer as initFromFile gives, so a caller
    // has to look at the id to know whether anything was found.
    for (std::string id : {std::string("0f6a3c2e-9b1d-4e57-8a60-3d2c7b9e1f04"), std::string("nobody")}) {
        auto none = VTSiteParams::initFromGUID(id);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->strSiteName, "");
        EXPECT_EQ(none->strSiteGUID, "");
        EXPECT_EQ(none->strSitePort, "21");
    }
}

TEST_F(SiteProfileTest, DeletingRemovesOnlyTheProfileFile) {
    writeProfile("Gone.plist", {{"SiteUID", kGuid}});
    // The cache folder of a site is named after its id, not its name. It is created here so the
    // test can show that deleting the profile leaves it in place.
    const std::string cache = VTSystemParams::GetUserCachePath() + "/" + kGuid;
    ASSERT_EQ(VTUTIL_CreatePath(cache), 0u);
    EXPECT_TRUE(VTSiteParams::deleteSiteProfile("Gone"));
    EXPECT_TRUE(entriesOf(folder).empty());
    // modeOf gives 0 for a path that does not exist, so any other value means the folder is still
    // there.
    EXPECT_NE(modeOf(cache), 0u) << "the cache folder stays";
    EXPECT_EQ(countLogged("Deleting Site Profile: Gone"), 1u);
    EXPECT_EQ(countLogged("SecKeychainFindGenericPassword () status=-25300"), 1u);
    EXPECT_EQ(countLogged("Successfully deleted site profile: Gone"), 1u);

    // A second attempt finds no file and must report failure instead of treating the absent
    // profile as deleted.
    EXPECT_FALSE(VTSiteParams::deleteSiteProfile("Gone"));
    EXPECT_EQ(countLogged("Remove File Failed: Gone"), 1u);
}

// ---- Stored passwords ----

TEST_F(SiteProfileTest, PasswordsMatchTheKnownAnswers) {
    struct Case {
        std::string password;
        const char* cipher;
    } cases[] = {{"fifteen-chars!!", kFifteenCharsCipher}, {kAccented, kAccentedCipher}};
    for (const Case& c : cases) {
        VTSiteParams p;
        p.strSiteGUID = kGuid;
        p.SetSitePassword(c.password);
        // Compares with ciphertext made by another tool, which a round trip cannot replace:
        // encryption and decryption could share the same mistake and still agree with each other.
        EXPECT_EQ(p.pSitePassword(), base64(c.cipher)) << c.password;
        EXPECT_EQ(p.GetSitePassword(), c.password);
        p.SetSiteCertPassword(c.password);
        // The certificate password uses the same key as the site password, so equal texts give
        // equal bytes in both fields.
        EXPECT_EQ(p.pSiteCertPassword(), base64(c.cipher));
        EXPECT_EQ(p.GetSiteCertPassword(), c.password);
    }
}

TEST_F(SiteProfileTest, PasswordLengths) {
    struct Case {
        size_t length;
        // Padding always adds at least one byte, so the stored size is the next multiple of 16
        // above the length: 15 gives 16, but 16 gives 32 and 6000 gives 6016. The exception is an
        // empty password, which is stored as nothing at all.
        size_t stored;
    } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 32}, {2031, 2032}, {2032, 2048}, {2048, 2064}, {6000, 6016}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        VTSiteParams p;
        p.strSiteGUID = kGuid;
        std::string password(c.length, 'p');
        // The running alphabet replaces the uniform fill, so a block that is lost, repeated or out
        // of place changes the text and not merely its length.
        for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<char>('a' + i % 26);
        p.SetSitePassword(password);
        EXPECT_EQ(p.pSitePassword().size(), c.stored);
        // Cloud tokens are long: a secret of any length reads back.
        EXPECT_EQ(p.GetSitePassword(), password);
    }
}

TEST_F(SiteProfileTest, LongTokensSurviveSaveAndLoad) {
    VTSiteParams p;
    p.strSiteName = "Cloud";
    p.strSiteServerType = "10";
    // The two tokens differ in letter and in length, so a mix-up between the two password fields
    // cannot go unnoticed.
    const std::string access(2500, 'A'), refresh(3000, 'R');
    p.SetSitePassword(access);
    p.bSiteSaveCertPassword = true;
    p.SetSiteCertPassword(refresh);
    ASSERT_EQ(p.saveParams(), 0u);
    auto q = VTSiteParams::initFromFile("Cloud");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->GetSitePassword(), access);
    EXPECT_EQ(q->GetSiteCertPassword(), refresh);
}

TEST_F(SiteProfileTest, CiphertextIsBoundToTheUniqueId) {
    VTSiteParams p;
    p.strSiteName = "Bound";
    p.SetSitePassword("secret");
    ASSERT_TRUE(std::regex_match(p.strSiteGUID, kUpperUuid)) << "setting a password makes the id first";
    const platform::Data first = p.pSitePassword();
    p.SetSitePassword("secret");
    // The same id and the same password must give the same bytes every time; the known-answer
    // tests rely on this.
    EXPECT_EQ(p.pSitePassword(), first) << "no random initialisation vector";
    ASSERT_EQ(p.saveParams(), 0u);
    Plist root = parseFile(file("Bound.plist"));
    EXPECT_EQ(stringAt(root.get(), "SiteUID"), p.strSiteGUID);
    EXPECT_EQ(dataAt(root.get(), "SiteProfileCreateTime"), first);

    VTSiteParams other;
    other.SetSitePassword("secret");
    // The second object makes an id of its own when the password is set, so the same password is
    // encrypted with a different key.
    EXPECT_NE(other.pSitePassword(), first);

    // Fixed ids: a wrong key yields valid padding by chance for about one random id in 256.
    p.strSiteGUID = kGuid;
    p.SetSitePassword("secret");
    // Only the id changes here; the ciphertext stays as it was made with the old one. Code that
    // gives a site a new id therefore has to set its passwords again.
    p.strSiteGUID = "5B0E7D21-3C4A-4F86-9E12-A7C3D5F60B98";
    EXPECT_EQ(p.GetSitePassword(), "") << "an edited id cannot read the password";
}

// The key is a zero byte followed by the 2nd to 32nd bytes of the key text, zero-filled.
TEST_F(SiteProfileTest, PasswordKeyUsesTheSecondToThirtySecondCharacters) {
    // encryptWithKey replaces the plain bytes in d with the encrypted ones. The check inside is an
    // EXPECT because ASSERT needs a function that returns nothing, and this one returns the data.
    auto cipher = [](const std::string& keyText) {
        platform::Data d{'s', 'e', 'c', 'r', 'e', 't'};
        EXPECT_TRUE(VTSiteParams::encryptWithKey(d, keyText));
        return d;
    };
    const std::string base = kGuid;
    // The first character has no influence, since a zero byte stands in its place in the key.
    EXPECT_EQ(cipher(base), cipher("X" + base.substr(1)));
    // Of the 36 characters in an id the last four, here "1F04", lie beyond the 32nd and do not
    // take part. Two ids that differ only there or in the first character share a key.
    EXPECT_EQ(cipher(base), cipher(base.substr(0, 32) + "ZZZZ"));
    // This and the next line change the 2nd and the 32nd character, the two ends of the range that
    // counts. Together with the two lines above they fix both limits exactly.
    EXPECT_NE(cipher(base), cipher(base.substr(0, 1) + "X" + base.substr(2)));
    EXPECT_NE(cipher(base), cipher(base.substr(0, 31) + "X" + base.substr(32)));
    // A short key text is filled up with zeros, so "ab" and "Xb" followed by two zero bytes lead
    // to the same key: a zero, the letter b, then zeros.
    EXPECT_EQ(cipher("ab"), cipher(std::string("Xb\0\0", 4)));
    EXPECT_EQ(cipher("ab"), cipher(std::string("ab\0cd", 5))) << "the key text ends at its first NUL";

    std::string out = "untouched";
    // A failed decryption must not touch the output, so the caller keeps its earlier value instead
    // of half-decrypted bytes. The texts are fixed, so the outcome is the same on each run.
    EXPECT_FALSE(VTSiteParams::decryptWithKey(cipher(base), out, "another key text"));
    EXPECT_EQ(out, "untouched");
}

}  // namespace

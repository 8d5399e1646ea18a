// Exported profile files: the format against values made outside our code, the round trip
// of every server type, and the texts that the reader refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "VTEncoder.h"
#include "VTProfileFile.h"
#include "VTSiteParams.h"
#include "platform/crypto/Crypto.h"
#include "support/TempDir.h"

namespace {

// Writes two upper-case digits per byte, high half first: 0x7F becomes 7F. The case matters
// because the result is compared as text with the constants below.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Made with Python's hashlib (EVP_BytesToKey: MD5, no salt, 10 rounds), "openssl enc
// -aes-256-cbc -K <key> -iv <iv>" for the AES steps, and Python's struct and base64 for
// the header and the text.
constexpr const char* kExportPassword = "Export#Pass1";
// 32 bytes of key, followed by 16 bytes of initialisation vector, both derived from the export
// password alone. With no salt, the same password gives the same pair every time, which makes
// fixed expected values possible.
constexpr const char* kKey = "BDA596FD8D68410DFB49C32776714A3FEA09D0308B52D8D09E07728EFB79ADC7";
constexpr const char* kIv = "7F9306FF1F736AF3AD5B543040098249";
// Seven characters are padded to one AES block of 16 bytes, hence 32 hexadecimal digits.
constexpr const char* kHunter2Hex = "D157B226F9B85444C3AFAB1E81F2350B";  // "hunter2"
// The site password sits in the SiteProfileCreateTime field, already encrypted by itself. In an
// encrypted file it is therefore encrypted twice, once as this field and once with the whole
// payload.
constexpr const char* kKnownPayload =
    "{\n  \"HostNameOrIP\": \"dav.example.com\",\n  \"SavePassword\": \"1\",\n  \"ServerType\": \"1\",\n"
    "  \"SiteName\": \"Known Site\",\n  \"SiteProfileCreateTime\": \"D157B226F9B85444C3AFAB1E81F2350B\",\n"
    "  \"SiteUID\": \"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B\",\n  \"Username\": \"alice\"\n}";
constexpr const char* kKnownFile =
    "AQEBAAABAABP4/tCo+PZov/y8CkljshKZXPuhHYU1hv1al7vkSpY2+Cvw9rf9Y940E9jnXa4\r\n"
    "fybdl5DnaTLZ0I87wbtWM4qKBGcNVXpXWhHah3Ck1C/Y1rNfeaGOmt1W7xrvztlZzxJzMv9m\r\n"
    "BKFIF9JmHt49/VqS6IPLQc8d5RaHukQs9w0ElCzD9MC++ZvW9Vv+IfOGsbm3dHsyvDJOLST+\r\n"
    "GjVVPIeTUxCF8udY8qPEEBj3mpTiLHDmI9OZk/V/KLlkfUaQ1VxHzzNHNHuRyKlpNIrk7iZy\r\n"
    "rzVWvVwU6wE5IsYHn40whvwFHuKL0/BEyMjLwukY6ty9aJ+O0SUpIXqwOymCbv8g";
// A template of {"ServerType": "0", "SiteName": "T"}: both flag bytes 0, one line.
constexpr const char* kTemplatePayload = "{\n  \"ServerType\": \"0\",\n  \"SiteName\": \"T\"\n}";
constexpr const char* kTemplateFile = "AQAAACoAAAB7CiAgIlNlcnZlclR5cGUiOiAiMCIsCiAgIlNpdGVOYW1lIjogIlQiCn0=";

// Goes from the inside out: key derivation, a single password, the whole file, then reading and
// importing it. The first failing line shows which layer has changed.
TEST(VTProfileFile, MatchesValuesMadeOutsideOurCode) {
    auto k = platform::crypto::bytesToKeyAes256Md5(platform::crypto::bytesOf(kExportPassword), 10);
    ASSERT_TRUE(k);
    EXPECT_EQ(hexOf(k->key), kKey);
    EXPECT_EQ(hexOf(k->iv), kIv);
    EXPECT_EQ(VTProfileFile::encryptPasswordHex("hunter2", kExportPassword), kHunter2Hex);
    EXPECT_EQ(VTProfileFile::decryptPasswordHex(kHunter2Hex, kExportPassword), "hunter2");

    EXPECT_EQ(VTProfileFile::encode(kKnownPayload, kExportPassword, false), kKnownFile);
    // A template isn't encrypted, so the password given here must leave no trace in the output.
    EXPECT_EQ(VTProfileFile::encode(kTemplatePayload, "ignored", true), kTemplateFile);

    auto record = VTProfileFile::decode(kKnownFile);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->isEncrypted());
    EXPECT_EQ(VTProfileFile::payloadText(*record, kExportPassword), kKnownPayload);
    // A wrong password has to give no text at all, not unreadable text that would fail later in
    // the JSON parser.
    EXPECT_FALSE(VTProfileFile::payloadText(*record, "Export#Pass2"));

    // The other installation's profile reads with its password kept under its own id.
    VTSiteParams site;
    // The export password is needed twice: first to open the payload, then to decrypt the password
    // field inside the JSON.
    ASSERT_EQ(site.siteParamsFromJSON(*VTProfileFile::payloadText(*record, kExportPassword), kExportPassword), 0u);
    EXPECT_EQ(site.strSiteName, "Known Site");
    EXPECT_EQ(site.strSiteGUID, "0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B");
    EXPECT_EQ(site.strSiteUsername(), "alice");
    EXPECT_EQ(site.GetSitePassword(), "hunter2");

    auto plain = VTProfileFile::decode(kTemplateFile);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->isEncrypted());
    EXPECT_EQ(plain->header.encrypted, 0);
    EXPECT_EQ(VTProfileFile::payloadText(*plain, ""), kTemplatePayload);
}

// A profile of the type with every field that the export carries set away from its default.
std::shared_ptr<VTSiteParams> sampleSite(int type) {
    auto site = std::make_shared<VTSiteParams>();
    // Comes first because it fills in the type's defaults; called later, it could overwrite the
    // values set below.
    site->setDefaultValuesForServerType(type, true);
    site->strSiteName = "Site " + std::to_string(type);
    site->strSiteHostNameOrIP = "host.example.com/dir";
    site->setStrSiteRemoteDir("/start");
    // A name of two words for one type and a name with a UTF-8 character for the rest. The limit
    // to 7-bit text tested at the end applies to passwords, not to user names.
    site->setStrSiteUsername(type == VTServerTypeGDrive ? "access-token refresh-token" : "user \xc3\xa9");
    site->SetSitePassword("p@ss word");
    site->bSiteSaveCertPassword = true;
    site->SetSiteCertPassword("cert-pass");
    site->strSiteCertName = "client";
    site->iInetCacheMode = 2;
    site->bInetIgnoreSetPropFailure = false;
    // Quotes, a backslash and a slash make the JSON writer escape and the reader undo it.
    site->strHttpUserAgent = "Agent \"quoted\" \\ /";
    return site;
}

TEST(VTProfileFile, EveryServerTypeComesBackFromBothForms) {
    // Written out by hand, so a new server type is covered only after its number has been added
    // here.
    const int types[] = {0, 1, 2, 4, 5, 6, 7, 9, 10, 11, 12, 13, 99};
    for (int type : types) {
        for (bool asTemplate : {false, true}) {
            SCOPED_TRACE(std::to_string(type) + (asTemplate ? " template" : " encrypted"));
            auto site = sampleSite(type);
            const std::string password = asTemplate ? "" : "Str0ng!pass";
            // A template carries no credentials. They are cleared in the source as well, so that
            // the comparison of both dictionaries further down can hold.
            if (asTemplate) {
                site->setStrSiteUsername("");
                site->SetSitePassword("");
                site->SetSiteCertPassword("");
                site->bSiteSavePassword = site->bSiteSaveCertPassword = false;
            }
            std::optional<std::string> json = site->siteParamsToJSON(password);
            ASSERT_TRUE(json);
            EXPECT_NE(json->find("\n  \""), std::string::npos) << "pretty-printed";
            // Both password fields are left out of a template entirely, rather than written with
            // empty values.
            EXPECT_EQ(json->find("SiteProfileCreateTime") != std::string::npos, !asTemplate);
            EXPECT_EQ(json->find("SiteProfileModifiedTime") != std::string::npos, !asTemplate);
            std::optional<std::string> text = VTProfileFile::encode(*json, password, asTemplate);
            ASSERT_TRUE(text);
            // Steps over each line and its two break characters. With lines of L characters,
            // breaks are expected at L, then at 2L + 2, and so on; the last line may be shorter
            // and needs none.
            for (size_t at = 0; at < text->size(); at += VTProfileFile::kLineLength + 2)
                EXPECT_TRUE(at + VTProfileFile::kLineLength >= text->size() ||
                            text->compare(at + VTProfileFile::kLineLength, 2, "\r\n") == 0);

            auto record = VTProfileFile::decode(*text);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->header.encrypted, asTemplate ? 0 : 1);
            EXPECT_EQ(record->header.encryptedCopy, asTemplate ? 0 : 1);
            std::optional<std::string> back = VTProfileFile::payloadText(*record, password);
            EXPECT_EQ(back, json) << "the JSON text comes back byte for byte";

            VTSiteParams imported;
            ASSERT_EQ(imported.siteParamsFromJSON(back, password), 0u);
            // Compares every field the dictionary holds in one go, so a field lost on either the
            // writing or the reading side shows up here. The passwords are checked separately
            // through their getters.
            EXPECT_EQ(imported.dictionaryWithSiteParams(), site->dictionaryWithSiteParams());
            EXPECT_EQ(imported.GetSitePassword(), asTemplate ? "" : "p@ss word");
            EXPECT_EQ(imported.GetSiteCertPassword(), asTemplate ? "" : "cert-pass");
        }
    }
}

TEST(VTProfileFile, ReaderRefusesDamagedFiles) {
    // Builds well-formed base64 from raw bytes, so that a refusal in those rows comes from the
    // record inside and not from the text around it.
    auto base64 = [](std::vector<uint8_t> bytes) { return VTEncoder::encode(bytes); };
    const struct {
        const char* name;
        std::string text;
        // Says whether decode() accepts the framing, not whether the payload is of any use. Seven
        // bytes are too short, while a header of eight with length 0 is enough. A record of
        // another version is accepted even though its length field promises bytes that aren't
        // there, so the length isn't checked for it.
        bool readable;
    } cases[] = {
        {"without line breaks, with blanks and tabs",
         std::string(" \tAQAAACoAAAB7CiAgIlNlcnZlclR5cGUiOiAiMCIs\n") + "CiAgIlNpdGVOYW1lIjogIlQiCn0= \r\n", true},
        {"a stray character", std::string(kTemplateFile).insert(10, "*"), false},
        {"a character after the padding", std::string(kTemplateFile) + "A", false},
        {"too much padding", "AQAAAA===", false},
        {"a length that is no multiple of four", std::string(kTemplateFile).substr(1), false},
        {"a byte outside ASCII", std::string(kTemplateFile).insert(4, "\xc3\xa9"), false},
        {"a record shorter than its header", base64({1, 0, 0, 0, 0, 0, 0}), false},
        {"a payload longer than the bytes present", base64({1, 0, 0, 0, 5, 0, 0, 0, '{', '}'}), false},
        {"a payload length beyond 2 GiB", base64({1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, '{'}), false},
        {"an empty payload", base64({1, 0, 0, 0, 0, 0, 0, 0}), true},
        {"another format version", base64({2, 1, 1, 0, 0xff, 0xff, 0xff, 0xff}), true},
        {"an empty text", "", false},
    };
    for (const auto& c : cases) {
        std::string reason;
        auto record = VTProfileFile::decode(c.text, &reason);
        EXPECT_EQ(record.has_value(), c.readable) << c.name;
        // The reason is filled in exactly when reading fails; an accepted text leaves it empty.
        EXPECT_EQ(reason.empty(), c.readable) << c.name << ": " << reason;
    }

    vttest::TempDir dir;
    // One byte over the limit. The stream is a temporary that closes at the end of this statement,
    // so the data is on disk before readFile looks at it.
    std::ofstream(dir.file("big.vtsp")) << std::string(VTProfileFile::kMaxFileSize + 1, 'A');
    std::string reason;
    EXPECT_FALSE(VTProfileFile::readFile(dir.file("big.vtsp"), &reason));
    EXPECT_NE(reason.find("larger than"), std::string::npos) << reason;
    // The same string is passed again and still holds the message about the size, so the new
    // message has to replace it.
    EXPECT_FALSE(VTProfileFile::readFile(dir.file("missing.vtsp"), &reason));
    EXPECT_NE(reason.find("No such file"), std::string::npos) << reason;
}

TEST(VTProfileFile, ProfileTextsThatAreRefused) {
    const std::string hex = kHunter2Hex;
    const struct {
        const char* name;
        std::string json;
        // Known keys must have a fitting kind of value, while unknown ones may hold anything. A
        // switch may be a number, as in the first row, but not a list. A stored password is
        // decrypted only when SavePassword is 1, so the row with 0 is accepted without one.
        bool accepted;
    } cases[] = {
        {"a template written by hand", R"({"SiteName": "Hand", "ServerType": "4", "UseCerts": 0, "Port": "2222"})",
         true},
        {"an unknown key of any kind", R"({"SiteName": "A", "Colour": {"r": 1}, "Size": 3})", true},
        {"not JSON", "{\"SiteName\": ", false},
        {"an array", R"(["SiteName", "A"])", false},
        {"a number for a text key", R"({"SiteName": 5})", false},
        {"a list for a switch", R"({"SiteName": "A", "FtpPasv": [true]})", false},
        {"an object for a number", R"({"SiteName": "A", "InetCmdTimeout": {}})", false},
        {"null for a text key", R"({"HostNameOrIP": null})", false},
        {"a password that is not hexadecimal",
         R"({"SavePassword": "1", "SiteProfileCreateTime": "XYZ", "SiteUID": "U"})", false},
        {"a password under another export password",
         R"({"SavePassword": "1", "SiteProfileCreateTime": "00112233445566778899AABBCCDDEEFF"})", false},
        {"a password that is a number", R"({"SavePassword": "1", "SiteProfileCreateTime": 12})", false},
        {"a password the profile does not keep",
         R"({"SavePassword": "0", "SiteProfileCreateTime": ")" + hex + "\"}", true},
        {"nesting far beyond a profile", std::string(100000, '[') + std::string(100000, ']'), false},
    };
    for (const auto& c : cases) {
        // A new object for each row, so that an error text or a password from an earlier row can't
        // satisfy the checks.
        VTSiteParams site;
        EXPECT_EQ(site.siteParamsFromJSON(c.json, kExportPassword) == 0, c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_FALSE(site.m_strQLLastSubErrorStr().empty()) << c.name;
            continue;
        }
        // Most accepted rows name no SiteUID, so the import has to supply an id of its own.
        EXPECT_FALSE(site.strSiteGUID.empty()) << c.name;
        // Holds even for the row with a valid encrypted password, because its SavePassword is 0.
        EXPECT_EQ(site.GetSitePassword(), "") << c.name;
    }
    // No text is what payloadText() returns for a wrong password. Its result can be passed on
    // directly and ends as an error here.
    EXPECT_NE(VTSiteParams().siteParamsFromJSON(std::nullopt, ""), 0u);

    VTSiteParams hand;
    // Depends on the handwritten template being the first row. The export password may be empty
    // because there is no password to decrypt.
    ASSERT_EQ(hand.siteParamsFromJSON(cases[0].json, ""), 0u);
    EXPECT_EQ(hand.strSiteName, "Hand");
    EXPECT_EQ(hand.GetServerType(), VTServerTypeSFTP);
    EXPECT_EQ(hand.strSitePort, "2222");
    // The number 0 in the JSON was read as a switch that is off.
    EXPECT_FALSE(hand.bSiteUseCerts);
}

TEST(VTProfileFile, PasswordsOutsideAsciiHaveNoExportForm) {
    auto site = sampleSite(VTServerTypeFTP);
    // The character takes two bytes in UTF-8, both outside the 7-bit range. The export returns
    // nothing and leaves the cause in the sub-error, rather than writing a password that can't be
    // restored.
    site->SetSitePassword("p\xc3\xa4ssword");
    EXPECT_FALSE(site->siteParamsToJSON("Str0ng!pass"));
    EXPECT_NE(site->m_strQLLastSubErrorStr().find("7-bit ASCII"), std::string::npos);
    site->bSiteSavePassword = false;  // a password that is not kept is not exported
    EXPECT_TRUE(site->siteParamsToJSON("Str0ng!pass"));
    site->bSiteSavePassword = true;
    site->SetSitePassword("plain");
    // The limit applies to the export password too, even when the site's own password is plain.
    EXPECT_FALSE(site->siteParamsToJSON("P\xc3\xa4ssword!1"));
}

}  // namespace

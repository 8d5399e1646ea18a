// The site profile, its property-list file and its stored passwords.
#include "VTSiteParams.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VTUtil.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Collation.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/Uuid.h"

// The constructor and setDefaultValuesForServerType both copy this list into the profile; a
// "SftpCiphers" value in a profile file then replaces it whole, without merging.
const char* const VTSiteParams::kDefaultSftpCiphers =
    "aes128-ctr,aes256-ctr,aes256-cbc,aes192-ctr,aes192-cbc,aes128-ctr,aes128-cbc,3des-ctr,3des-cbc,"
    "cast128-cbc,blowfish-cbc,arcfour,arcfour128,arcfour256";
// Handled as the cipher list is: copied as a default, replaced whole by the file's "SftpMacs".
const char* const VTSiteParams::kDefaultSftpMacs = "hmac-sha1,hmac-md5,hmac-sha1-96,hmac-md5-96";

namespace {

// Each extension is followed by a semicolon, the last one included.
constexpr const char* kDefaultTextExtensions = "txt;h;cpp;c;m;cgi;pl;plist;xml;";
constexpr std::string_view kPlistExtension = ".plist";

// The security framework's "item not found" status: there is never a legacy keychain
// item to remove here.
constexpr int kKeychainItemNotFound = -25300;

// ---- The keys of the profile file ----
//
// The key names belong to the stored format. Several are misspelled or named after
// something else ("IOSTextExteions", "SftpCanUtf8", "InetCachePurgeAtUmount"; the two
// password fields are stored under "SiteProfileCreateTime" and
// "SiteProfileModifiedTime") and must stay so.

enum class Special { None, Username, RemoteDir, SavePassword, SitePassword, CertPassword, CacheMode };

// One row of the table that ties a stored key to its field. A row has either one of the three
// member pointers set or a special kind, and both writer and reader test them in the order text,
// flag, number, special. A pointer to member names the field without an object, so the same row
// serves each profile through this->*.
struct FileKey {
    const char* name;
    std::string VTSiteParams::*text = nullptr;
    bool VTSiteParams::*flag = nullptr;
    int VTSiteParams::*number = nullptr;
    Special special = Special::None;
};

// These four helpers keep a row from setting two pointers at once; the type of the member passed
// must match the helper, so a wrong pairing does not compile.
FileKey textKey(const char* name, std::string VTSiteParams::*m) { return FileKey{name, m, nullptr, nullptr}; }
FileKey flagKey(const char* name, bool VTSiteParams::*m) { return FileKey{name, nullptr, m, nullptr}; }
FileKey numberKey(const char* name, int VTSiteParams::*m) { return FileKey{name, nullptr, nullptr, m}; }
FileKey specialKey(const char* name, Special s) { return FileKey{name, nullptr, nullptr, nullptr, s}; }

// The one list that both dictionaryWithSiteParams and applyDictionary walk or search. A plain
// field is stored and read back by adding a single row; a special one also needs a case in both of
// their switches. The table is built on the first call, which C++ makes thread-safe, and is not
// changed afterwards, so pointers to its rows stay valid.
const std::vector<FileKey>& fileKeys() {
    static const std::vector<FileKey> keys = {
        textKey("SiteUID", &VTSiteParams::strSiteGUID),
        textKey("SiteName", &VTSiteParams::strSiteName),
        textKey("HostNameOrIP", &VTSiteParams::strSiteHostNameOrIP),
        specialKey("Username", Special::Username),
        specialKey("SiteProfileCreateTime", Special::SitePassword),
        specialKey("SiteProfileModifiedTime", Special::CertPassword),
        textKey("ServerType", &VTSiteParams::strSiteServerType),
        textKey("Port", &VTSiteParams::strSitePort),
        flagKey("UseDefaultPort", &VTSiteParams::bSiteUseDefPort),
        specialKey("SavePassword", Special::SavePassword),
        flagKey("SiteAnonymous", &VTSiteParams::bSiteAnonymous),
        specialKey("RemoteDir", Special::RemoteDir),
        flagKey("FtpPasv", &VTSiteParams::bSiteFtpPasv),
        flagKey("FtpMLSDEnabled", &VTSiteParams::bSiteFtpMLSDEnabled),
        flagKey("FtpMLSTForProps", &VTSiteParams::bSiteFtpMLSTEnabled),
        textKey("FtpLISTArgs", &VTSiteParams::strSiteFtpLISTArgs),
        flagKey("FtpProtP", &VTSiteParams::bSiteFtpProtP),
        flagKey("FtpCCC", &VTSiteParams::bSiteFtpCCC),
        flagKey("UseCerts", &VTSiteParams::bSiteUseCerts),
        textKey("CertName", &VTSiteParams::strSiteCertName),
        flagKey("SaveCertPassword", &VTSiteParams::bSiteSaveCertPassword),
        numberKey("FtpSslMode", &VTSiteParams::iSiteFtpSslMode),
        numberKey("SftpProtoVersion", &VTSiteParams::iSiteSftpProtoVersion),
        flagKey("SftpZLibEnabled", &VTSiteParams::bSiteSftpZlibEnabled),
        textKey("SftpCiphers", &VTSiteParams::strSiteSftpCiphers),
        textKey("SftpMacs", &VTSiteParams::strSiteSftpMacs),
        flagKey("HttpKeepAlive", &VTSiteParams::bHttpKeepAlive),
        numberKey("HttpAuthScheme", &VTSiteParams::iHttpAuthScheme),
        numberKey("HttpSslMode", &VTSiteParams::iHttpSslMode),
        textKey("HttpUserAgent", &VTSiteParams::strHttpUserAgent),
        flagKey("DavAddTrailingSlash", &VTSiteParams::bSiteDavAddTrailingSlash),
        flagKey("DavUseALLPROP", &VTSiteParams::bSiteDavUseALLPROP),
        flagKey("DavUseDISPLAYNAME", &VTSiteParams::bSiteDavUseDISPLAYNAME),
        flagKey("DavUseGETLASTMODIFIED", &VTSiteParams::bSiteDavUseGETLASTMODIFIED),
        flagKey("S3UseVirtualHosting", &VTSiteParams::bSiteS3UseVirtualHosting),
        flagKey("MacFuseNoAppleDouble", &VTSiteParams::bFuseNoAppleDouble),
        numberKey("MacFuseTimeout", &VTSiteParams::iMacFUSETimeout),
        flagKey("MacFuseMountLocal", &VTSiteParams::bMacFUSEMountLocal),
        flagKey("MacFuseAllowOther", &VTSiteParams::bMacFUSEAllowOther),
        numberKey("InetCmdRetryCount", &VTSiteParams::iInetCmdRetryCnt),
        numberKey("InetCmdTimeout", &VTSiteParams::iInetCmdTimeout),
        numberKey("InetCxnCount", &VTSiteParams::iInetCxnCount),
        flagKey("InetIgnoreSetPropFailure", &VTSiteParams::bInetIgnoreSetPropFailure),
        flagKey("SftpCanUtf8", &VTSiteParams::bFeatCanUTF8),
        flagKey("InetTraceProtocol", &VTSiteParams::bInetTraceProtocol),
        specialKey("InetCacheMode", Special::CacheMode),
        numberKey("InetCacheFolderTimeout", &VTSiteParams::iInetCacheFolderTimeout),
        numberKey("InetCacheFileTimeout", &VTSiteParams::iInetCacheFileTimeout),
        flagKey("InetCachePurgeAtMount", &VTSiteParams::bInetCachePurgeAtMount),
        flagKey("InetCachePurgeAtUmount", &VTSiteParams::bInetCachePurgeAtUnmount),
        textKey("IOSTextExteions", &VTSiteParams::strIOSTextExtensions),
    };
    return keys;
}

using platform::text::equalsIgnoringCase;

// A linear search that ignores letter case, so "siteuid" finds the "SiteUID" row. Null means the
// key is unknown: the reader then sets no field for it, and since the writer emits just the
// table's keys, such an entry is gone after the next save.
const FileKey* findFileKey(std::string_view key) {
    for (const FileKey& k : fileKeys())
        if (equalsIgnoringCase(key, k.name)) return &k;
    return nullptr;
}

// Keys whose values are never written to the log, in whatever case a file spells them.
bool isSecretKey(std::string_view key) {
    // Username belongs here because for some server types it holds tokens rather than a name. A
    // new key that carries a secret must be added, or applyDictionary logs its value.
    return equalsIgnoringCase(key, "SiteProfileCreateTime") || equalsIgnoringCase(key, "SiteProfileModifiedTime") ||
           equalsIgnoringCase(key, "Username");
}

// The user name of these types holds the OAuth tokens and is stored encrypted.
bool storesUsernameEncrypted(int type) { return type == VTServerTypeGDrive || type == VTServerTypeDropBox; }

// ---- Password key ----

// The key text's bytes as a NUL-terminated string in a zeroed buffer, whose first byte
// is then cleared: the key is the buffer's first 32 bytes.
std::array<uint8_t, platform::crypto::kAes256KeyLength> passwordKey(const std::string& keyText) {
    // The array starts zeroed, so a short text is padded with zeros and a long one is cut at 32
    // bytes. "abc" gives 0, 'b', 'c' and 29 more zeros; of a 36-character id, the last four
    // characters have no effect.
    std::array<uint8_t, platform::crypto::kAes256KeyLength> key{};
    for (size_t i = 0; i < key.size() && i < keyText.size() && keyText[i] != '\0'; ++i)
        key[i] = static_cast<uint8_t>(keyText[i]);
    // Part of the stored format: a key that kept its first character would not decrypt the
    // profiles already written.
    key[0] = 0;
    return key;
}

// The stored data carries no initialisation vector of its own, so encryptWithKey and
// decryptWithKey must both use this one.
constexpr std::array<uint8_t, platform::crypto::kAesBlockLength> kZeroIv{};

// ---- Profile files ----

bool isFolder(const std::string& path) {
    // False also when the path is missing or cannot be examined, so a false result does not prove
    // there is a file.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for a folder as well as a file. stat follows symbolic links, so a link whose target is gone
// counts as missing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The name must be longer than the extension: "Site.PLIST" passes, while a bare ".plist" has no
// site name before it and does not.
bool hasPlistExtension(std::string_view name) {
    return name.size() > kPlistExtension.size() &&
           equalsIgnoringCase(name.substr(name.size() - kPlistExtension.size()), kPlistExtension);
}

// The path extension as the desktop reads it: the text after the last "." of the name.
std::string_view extensionOf(std::string_view name) {
    // "a.b.plist" gives "plist"; "name." and "name" both give an empty text. The view points into
    // the caller's name and must not outlive it.
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

// ---- Making ----

VTSiteParams::VTSiteParams()
    : strSiteSftpCiphers(kDefaultSftpCiphers), strSiteSftpMacs(kDefaultSftpMacs),
      strIOSTextExtensions(kDefaultTextExtensions) {}

// Puts the profile back to a blank one of the given type: first the values common to the types,
// then the port and SSL modes in the switch, which must come last because it overrides some of
// them. The id and both stored passwords are cleared together, since the passwords can be
// decrypted only with the id they were encrypted under.
void VTSiteParams::setDefaultValuesForServerType(int type, bool isSecure) {
    strSiteGUID.clear();
    strSiteName.clear();
    strSiteHostNameOrIP.clear();
    setStrSiteUsername("");
    setPSitePassword({});
    setPSiteCertPassword({});
    strSiteServerType = std::to_string(type);
    bSiteUseDefPort = true;
    bSiteSavePassword = true;
    bSiteAnonymous = false;
    setStrSiteRemoteDir("");
    bSiteFtpPasv = true;
    bSiteFtpMLSDEnabled = true;
    bSiteFtpMLSTEnabled = true;
    strSiteFtpLISTArgs.clear();
    bSiteFtpProtP = true;
    bSiteFtpCCC = false;
    bSiteUseCerts = false;
    strSiteCertName.clear();
    bSiteSaveCertPassword = false;
    iSiteFtpSslMode = 4;
    iSiteSftpProtoVersion = 6;
    bSiteSftpZlibEnabled = false;
    strSiteSftpCiphers = kDefaultSftpCiphers;
    strSiteSftpMacs = kDefaultSftpMacs;
    bHttpKeepAlive = true;
    iHttpAuthScheme = 0;
    iHttpSslMode = 0;
    strHttpUserAgent.clear();
    bSiteDavAddTrailingSlash = true;
    bSiteDavUseALLPROP = false;
    bSiteDavUseDISPLAYNAME = false;
    bSiteDavUseGETLASTMODIFIED = false;
    bSiteS3UseVirtualHosting = false;
    bFuseNoAppleDouble = false;
    iMacFUSETimeout = 600;
    bMacFUSEMountLocal = false;
    bMacFUSEAllowOther = false;
    iInetCmdRetryCnt = 1;
    iInetCmdTimeout = 30;
    iInetCxnCount = 5;
    bInetIgnoreSetPropFailure = true;
    bFeatCanUTF8 = true;
    bInetTraceProtocol = false;
    iInetCacheMode = 1;
    iInetCacheFolderTimeout = 15;
    iInetCacheFileTimeout = 15;
    bInetCachePurgeAtMount = false;
    bInetCachePurgeAtUnmount = false;

    // isSecure counts just in the cases that test it. For VTServerTypeDAV it changes the SSL mode
    // from 0 to 2 and leaves the port at 80; for VTServerTypeS3 the mode is 2 whatever was passed.
    switch (type) {
        case VTServerTypeFTP:
            strSitePort = "21";
            iSiteFtpSslMode = 0;
            break;
        case VTServerTypeDAV:
        case VTServerTypeOrvalen:
            strSitePort = "80";
            iHttpSslMode = isSecure ? 2 : 0;
            break;
        case VTServerTypeFTPS:
            strSitePort = "990";
            iSiteFtpSslMode = 4;
            break;
        case VTServerTypeSFTP: strSitePort = "22"; break;
        case VTServerTypeS3:
        case VTServerTypeGDrive:
        case VTServerTypeDropBox:
        case VTServerTypeSkyDrive:
        case VTServerTypeSkyDrivePro:
        case VTServerTypeBox:
            strSitePort = "443";
            iHttpSslMode = 2;
            break;
        case VTServerTypeDAVS:
            strSitePort = "443";
            iHttpSslMode = isSecure ? 2 : 0;
            break;
        // strSitePort is not touched before the switch, so a type without a case keeps the port
        // the profile already had.
        default: break;
    }
}

std::string VTSiteParams::CreateGUID() { return platform::newUuidString(); }

// ---- Writer and reader ----

platform::Value VTSiteParams::dictionaryWithSiteParams() {
    // The id must exist before the loop, because the user name may be encrypted under it below.
    // This is why the method is not const: writing a profile without an id gives it one, which
    // stays in the object.
    if (strSiteGUID.empty()) strSiteGUID = CreateGUID();
    platform::Dict d;
    for (const FileKey& k : fileKeys()) {
        if (k.text) {
            d[k.name] = this->*k.text;
        } else if (k.flag) {
            d[k.name] = this->*k.flag;
        } else if (k.number) {
            d[k.name] = this->*k.number;
        } else {
            // These keys need more than a copy of a field: a lock, a condition, encryption or
            // another stored form.
            switch (k.special) {
                case Special::Username: {
                    // Worked on as a local copy so that the lock is not held during encryption.
                    // With a VTServerTypeGDrive profile and a user name of "tok" the entry becomes
                    // encrypted data; with VTServerTypeFTP it is the text "tok". The reader tells
                    // the two apart by the value's type.
                    std::string user = strSiteUsername();
                    platform::Data encrypted(user.begin(), user.end());
                    // encryptWithKey replaces the bytes in place, so the buffer is moved into the
                    // dictionary only after it returned true. An empty user name skips encryption
                    // and is stored as an empty text.
                    if (storesUsernameEncrypted(GetServerType()) && !user.empty() &&
                        encryptWithKey(encrypted, strSiteGUID))
                        d[k.name] = std::move(encrypted);
                    else if (storesUsernameEncrypted(GetServerType()))
                        d[k.name] = "";  // tokens are never written in the clear
                    else
                        d[k.name] = user;
                    // Wipes the local copy alone; the dictionary and the profile hold their own.
                    platform::crypto::cleanse(user.data(), user.size());
                    break;
                }
                // The bytes are already encrypted by SetSitePassword and are copied as they are.
                // When the password is not to be saved the key is left out, yet the object keeps
                // it in memory for the current run.
                case Special::SitePassword:
                    if (bSiteSavePassword) d[k.name] = pSitePassword();
                    break;
                case Special::CertPassword:
                    if (bSiteSaveCertPassword) d[k.name] = pSiteCertPassword();
                    break;
                // Stored as the text "1" or "0", unlike the other flags, which are stored as
                // booleans.
                case Special::SavePassword: d[k.name] = bSiteSavePassword ? "1" : "0"; break;
                case Special::RemoteDir: d[k.name] = strSiteRemoteDir(); break;
                case Special::CacheMode: d[k.name] = iInetCacheMode; break;
                case Special::None: break;
            }
        }
    }
    return platform::Value(std::move(d));
}

// For callers that need not know whether an id was made. Fields whose keys are absent from the
// dictionary keep their present values.
uint64_t VTSiteParams::siteParamsFromDictionary(const platform::Value& dict) { return applyDictionary(dict, nullptr); }

// Collects and sorts the keys, then hands each value to the field its table row names. A value
// that is not a dictionary yields no keys, so the fields stay as they were and at most a new id is
// made. guidAdded may be null; otherwise it tells the caller that the profile now has an id its
// source lacked.
uint64_t VTSiteParams::applyDictionary(const platform::Value& dict, bool* guidAdded) {
    std::vector<std::string> keys;
    if (const platform::Dict* d = dict.dict()) {
        keys.reserve(d->size());
        for (const auto& entry : *d) keys.push_back(entry.first);
    }
    // Keys that differ only in letter case are all applied, in this order: the later wins.
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return platform::text::localizedStandardCompare(a, b) < 0;
    });

    for (const std::string& key : keys) {
        // The key was taken from this same dictionary, so find cannot come back empty.
        const platform::Value& value = *dict.find(key);
        if (const FileKey* k = findFileKey(key)) {
            if (k->text) {
                this->*k->text = value.stringValue();
            } else if (k->flag) {
                this->*k->flag = value.boolValue();
            } else if (k->number) {
                this->*k->number = value.intValue();
            } else {
                switch (k->special) {
                    case Special::Username:
                        // Data means an encrypted user name, text a plain one, so a profile
                        // holding plain text is still read whatever its server type.
                        if (const platform::Data* data = value.data()) {
                            std::string user;
                            // Decryption needs the id from this same dictionary. "SiteUID" sorts
                            // before "Username", so it has been applied by now; a change to the
                            // sort order must keep that. A failed decryption gives an empty user
                            // name and the load goes on.
                            if (data->empty() || !decryptWithKey(*data, user, strSiteGUID)) user.clear();
                            setStrSiteUsername(std::move(user));
                        } else {
                            setStrSiteUsername(value.stringValue());
                        }
                        break;
                    case Special::SitePassword:
                        // A value of another type, such as text, is taken as no password. The data
                        // stays encrypted here and is decrypted on request by GetSitePassword.
                        setPSitePassword(value.data() ? *value.data() : platform::Data());
                        break;
                    case Special::CertPassword:
                        setPSiteCertPassword(value.data() ? *value.data() : platform::Data());
                        break;
                    case Special::SavePassword: bSiteSavePassword = value.boolValue(); break;
                    case Special::RemoteDir: {
                        std::string dir = value.stringValue();
                        // Both fields change under one lock, so another thread cannot see the new
                        // folder beside the old initial one. They are assigned directly because
                        // the setters take the same non-recursive mutex and would deadlock. The
                        // initial value is what resetSiteRemoteDir goes back to.
                        std::lock_guard<std::mutex> g(sharedLock_);
                        strSiteRemoteDir_ = dir;
                        strInitialRemoteDir_ = dir;
                        break;
                    }
                    case Special::CacheMode:
                        iInetCacheMode = value.intValue();
                        // A mode of 3 or more falls back to 1, the default: 2 stays 2, 3 becomes
                        // 1.
                        if (iInetCacheMode >= 3) iInetCacheMode = 1;
                        break;
                    case Special::None: break;
                }
            }
        }
        // Keys without a table row are logged too, which shows what a file held that was not used.
        if (!isSecretKey(key)) VTLogMsgInfo("%@:  %@", key, value);
    }

    // Tested after the loop, when the source's own id, if it had one, has been applied.
    const bool added = strSiteGUID.empty();
    if (added) {
        strSiteGUID = CreateGUID();
        VTLogMsgWarning("Added SiteUID of: %@", strSiteGUID);
    }
    if (guidAdded) *guidAdded = added;
    return VT_S_OK;
}

// ---- Files ----

bool VTSiteParams::isValidSiteName(std::string_view siteName) {
    // The name becomes a file name inside the profile folder. A "/" would lead to another folder,
    // and an embedded NUL would cut the path short when it is passed on as a C string.
    return !siteName.empty() && siteName != "." && siteName != ".." &&
           siteName.find('/') == std::string_view::npos && siteName.find('\0') == std::string_view::npos;
}

// Maps a site name to the file that holds it, or to the file to create when there is none. An
// invalid name gives an empty path. The exact ".plist" spelling wins over the others.
std::string VTSiteParams::siteProfilePath(const std::string& siteName) {
    if (!isValidSiteName(siteName)) return {};
    const std::string folder = GetUserSiteProfilesPath();
    const std::string exact = folder + "/" + siteName + std::string(kPlistExtension);
    if (exists(exact)) return exact;
    // A file whose extension is spelled in other letters ("Site.PLIST") is the same
    // profile: writing it back must not make a second file beside it.
    std::string found;
    // If the folder cannot be opened, the search is skipped and the exact path is returned.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (struct dirent* e = ::readdir(dir)) {
            std::string_view name(e->d_name);
            // Equal length, the site name in front and the extension behind leave room for nothing
            // else, so "Site2.plist" does not match "Site". Of several matches the smallest by
            // byte order is kept, "Site.PLIST" before "Site.Plist", so the choice does not hang on
            // the order in which the folder lists its entries.
            if (name.size() == siteName.size() + kPlistExtension.size() && name.starts_with(siteName) &&
                hasPlistExtension(name) && (found.empty() || name < std::string_view(found)))
                found = name;
        }
        ::closedir(dir);
    }
    return found.empty() ? exact : folder + "/" + found;
}

// The folder is created before the name is checked, so a first run on a new account reports a
// missing profile rather than a missing folder. Each failure is both returned and kept as the last
// error.
uint64_t VTSiteParams::loadParams(const std::string& siteName) {
    const std::string folder = GetUserSiteProfilesPath();
    if (VTUTIL_CreatePath(folder) != 0) {
        setM_qlQLLastError(VT_E_CREATEPATH);
        return VT_E_CREATEPATH;
    }
    if (!isValidSiteName(siteName)) {
        VTLogMsgError("Invalid site name: \"%@\"", siteName);
        setM_qlQLLastError(VT_E_NOTIMPL);
        return VT_E_NOTIMPL;
    }
    return loadFile(siteProfilePath(siteName), siteName);
}

// Reads one file into this object. Taking the path apart from the name lets enumSiteProfiles load
// the very entry it found, without a second search.
uint64_t VTSiteParams::loadFile(const std::string& path, const std::string& siteName) {
    VTLogMsgInfo("Loading Site Profile: Name=%@, Path=%@", siteName, path);
    // A folder named like a profile is refused here, before any field is changed.
    if (!exists(path) || isFolder(path)) {
        VTLogMsgError("Error loading site profile, file not found: %@", path);
        setM_qlQLLastError(VT_E_NOTIMPL);
        return VT_E_NOTIMPL;
    }

    // Set before the dictionary is applied, so that a file without a "SiteName" key counts as
    // matching its file name and is not written back for that reason.
    strSiteName = siteName;
    std::optional<platform::Value> file = platform::plist::readFile(path);
    // A property list whose root is not a dictionary is treated like one that could not be parsed:
    // an empty value is applied, the load still succeeds, and the fields keep their earlier
    // values.
    const bool readable = file && file->isDict();
    bool guidAdded = false;
    uint64_t result = applyDictionary(readable ? *file : platform::Value(), &guidAdded);

    bool saveBack = false;
    // The file name decides. If "Work.plist" was copied to "Home.plist", the copy still says
    // "Work" inside; it is renamed to "Home" and saved.
    if (result == VT_S_OK && strSiteName != siteName) {
        VTLogMsgWarning("Site name (%@) did not match filename (%@), so changing the sitename to be %@", strSiteName,
                        siteName, siteName);
        strSiteName = siteName;
        saveBack = true;
    }
    // A file without a unique id keeps the one it was given now: the id keys the stored
    // passwords and names the cache folder, so it must not change from load to load. A
    // file that could not be read is left as it is.
    if (result == VT_S_OK && readable && guidAdded) saveBack = true;
    // saveParams derives its path from strSiteName, so the name must be corrected first, or the
    // file of the other site would be overwritten. A failed save does not change the load's
    // result.
    if (saveBack) saveParams();

    // Comes after the save, so the value read from the file, not this one, is written back.
    bInetTraceProtocol = true;
    return result;
}

// Records the failure in the object's last-error fields; the caller still returns the code itself.
// The error number is passed as an argument, so it is read before the logging here can change
// errno.
void VTSiteParams::failSave(uint64_t code, int error, const std::string& path) {
    VTLogMsgInfo("Save to file failed");
    setM_qlQLLastError(code);
    setM_iQLLastSubError(error);
    setM_strQLLastSubErrorStr(platform::format("%@: %@", path, std::strerror(error)));
}

uint64_t VTSiteParams::saveParams() {
    if (!isValidSiteName(strSiteName)) {
        failSave(VT_E_CREATEPATH, EINVAL, strSiteName);
        return VT_E_CREATEPATH;
    }
    // Built before any file work. If a later step fails, an id made here stays in the object and
    // the next save uses it again.
    platform::Value dict = dictionaryWithSiteParams();
    const std::string folder = GetUserSiteProfilesPath();
    if (VTUTIL_CreatePath(folder) != 0) {
        // errno may be 0 when the helper failed without a system error; EACCES then keeps the
        // report from reading as success.
        failSave(VT_E_CREATEPATH, errno ? errno : EACCES, folder);
        return VT_E_CREATEPATH;
    }
    const std::string path = siteProfilePath(strSiteName);
    // Mode 0600 limits the file to its owner, as it holds the user name and the stored passwords.
    if (!platform::plist::writeFileAtomically(path, dict, 0600)) {
        failSave(VT_E_CREATEPATH, errno ? errno : EIO, path);
        return VT_E_CREATEPATH;
    }
    return VT_S_OK;
}

// Null when the folder cannot be made, the name is invalid or the file is missing. A file that
// exists but cannot be parsed still gives a profile.
std::shared_ptr<VTSiteParams> VTSiteParams::initFromFile(const std::string& siteName) {
    auto params = std::make_shared<VTSiteParams>();
    return params->loadParams(siteName) == VT_S_OK ? params : nullptr;
}

// No value means the folder could not be made or opened; an empty list means it holds no loadable
// profile. One entry that fails is logged and left out without stopping the others.
std::optional<std::vector<std::shared_ptr<VTSiteParams>>> VTSiteParams::enumSiteProfiles() {
    const std::string folder = GetUserSiteProfilesPath();
    if (VTUTIL_CreatePath(folder) != 0) return std::nullopt;
    VTLogMsgInfo("Loading site profiles from: %@", folder);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    // The names are gathered before the first load, because loading can save a file back into this
    // folder and so change it while it is being read.
    std::vector<std::string> entries;
    while (struct dirent* e = ::readdir(dir)) {
        std::string name(e->d_name);
        if (name != "." && name != "..") entries.push_back(std::move(name));
    }
    ::closedir(dir);

    std::vector<std::shared_ptr<VTSiteParams>> profiles;
    for (const std::string& name : entries) {
        if (!equalsIgnoringCase(extensionOf(name), "plist")) {
            VTLogMsgDebug("Skipping: %@", name);
            continue;
        }
        VTLogMsgInfo(" Loading: %@", name);
        const std::string path = folder + "/" + name;
        // Cannot underflow: an extension equal to "plist" comes with its dot, so the name has at
        // least six characters. A file called just ".plist" gives an empty site name, which the
        // check below rejects.
        const std::string siteName = name.substr(0, name.size() - kPlistExtension.size());
        auto params = std::make_shared<VTSiteParams>();
        // Loaded from the entry itself, whatever the letter case of its extension.
        if (isValidSiteName(siteName) && params->loadFile(path, siteName) == VT_S_OK)
            profiles.push_back(std::move(params));
        else
            VTLogMsgError("Failed to load site profile from: %@", path);
    }
    return profiles;
}

// Loads all profiles and returns the first whose id matches exactly, letter case included. Without
// a match the result is a new default profile, not null, so callers compare its id to learn
// whether the search succeeded.
std::shared_ptr<VTSiteParams> VTSiteParams::initFromGUID(const std::string& guid) {
    if (auto profiles = enumSiteProfiles()) {
        for (auto& p : *profiles)
            if (p->strSiteGUID == guid) return p;
    }
    return std::make_shared<VTSiteParams>();
}

// On failure errno holds the reason for the caller, which is why it is set after the logging on
// the paths below that log an error.
bool VTSiteParams::deleteSiteProfile(const std::string& siteName) {
    if (VTUTIL_CreatePath(GetUserSiteProfilesPath()) != 0) return false;
    VTLogMsgInfo("Deleting Site Profile: %@", siteName);
    if (!isValidSiteName(siteName)) {
        VTLogMsgError("Remove File Failed: %@", siteName);
        errno = EINVAL;
        return false;
    }
    // The outcome decides only whether the debug line appears. A profile that cannot be loaded is
    // still deleted, and a missing one fails at unlink.
    if (initFromFile(siteName)) {
        // Profiles here never had a keychain item: the search finds none.
        VTLogMsgDebug("SecKeychainFindGenericPassword () status=%d", kKeychainItemNotFound);
    }
    const std::string path = siteProfilePath(siteName);
    const bool folder = isFolder(path);
    if (folder || ::unlink(path.c_str()) != 0) {
        // unlink is not tried on a folder, so EISDIR is supplied. Otherwise errno is saved at
        // once, since the log call may overwrite it.
        const int error = folder ? EISDIR : errno;
        VTLogMsgError("Remove File Failed: %@", siteName);
        errno = error;  // the caller tells the user why
        return false;
    }
    VTLogMsgSuccess("Successfully deleted site profile: %@", siteName);
    return true;
}

// ---- Stored passwords ----

bool VTSiteParams::encryptWithKey(platform::Data& data, const std::string& keyText) {
    // Encrypts the buffer in place under the key derived from keyText. On failure it returns false
    // with the data unchanged, still plaintext, and the caller must not store it. On success the
    // plaintext bytes are wiped before the buffer is replaced, because a move assignment would
    // release them as they are.
    auto key = passwordKey(keyText);
    auto out = platform::crypto::aes256CbcEncrypt(key, kZeroIv, data);
    platform::crypto::cleanse(key.data(), key.size());
    if (!out) return false;
    platform::crypto::cleanse(data.data(), data.size());
    data = std::move(*out);
    return true;
}

bool VTSiteParams::decryptWithKey(const platform::Data& data, std::string& plaintext, const std::string& keyText) {
    // The counterpart of encryptWithKey. plaintext is assigned only on success, and the caller
    // owns that copy and its wiping.
    auto key = passwordKey(keyText);
    auto out = platform::crypto::aes256CbcDecrypt(key, kZeroIv, data);
    platform::crypto::cleanse(key.data(), key.size());
    if (!out) return false;
    plaintext.assign(out->begin(), out->end());
    platform::crypto::cleanse(out->data(), out->size());
    return true;
}

namespace {

// An empty text stands for no stored password as well as for one that does not decrypt, for
// instance after the id changed; callers cannot tell the two apart.
std::string readSecret(const platform::Data& data, const std::string& keyText) {
    std::string plaintext;
    if (data.empty() || !VTSiteParams::decryptWithKey(data, plaintext, keyText)) return "";
    return plaintext;
}

// Empty data for an empty text; never the plaintext, even when encryption fails.
platform::Data makeSecret(const std::string& text, const std::string& keyText) {
    platform::Data data(text.begin(), text.end());
    if (!data.empty() && !VTSiteParams::encryptWithKey(data, keyText)) {
        // After a failed encryption the buffer still holds the plaintext, so it is wiped and
        // emptied before it is returned as the value to store.
        platform::crypto::cleanse(data.data(), data.size());
        data.clear();
    }
    return data;
}

}  // namespace

std::string VTSiteParams::GetSitePassword() const { return readSecret(pSitePassword(), strSiteGUID); }
std::string VTSiteParams::GetSiteCertPassword() const { return readSecret(pSiteCertPassword(), strSiteGUID); }

void VTSiteParams::SetSitePassword(const std::string& password) {
    // The id must be fixed before encryption, for it is the key. If it were made later, at the
    // save, the password could no longer be read back.
    if (strSiteGUID.empty()) strSiteGUID = CreateGUID();
    setPSitePassword(makeSecret(password, strSiteGUID));
}

void VTSiteParams::SetSiteCertPassword(const std::string& password) {
    if (strSiteGUID.empty()) strSiteGUID = CreateGUID();
    setPSiteCertPassword(makeSecret(password, strSiteGUID));
}

// ---- Fields shared between threads ----

std::string VTSiteParams::strSiteUsername() const {
    // The accessors from here on guard their fields with one mutex and return copies, so no caller
    // holds a reference that another thread could change. The mutex is not recursive: code that
    // holds it must use the fields directly. Reading and then setting takes the lock twice, and
    // another thread may write in between.
    std::lock_guard<std::mutex> g(sharedLock_);
    return strSiteUsername_;
}
void VTSiteParams::setStrSiteUsername(std::string value) {
    std::lock_guard<std::mutex> g(sharedLock_);
    strSiteUsername_ = std::move(value);
}
platform::Data VTSiteParams::pSitePassword() const {
    std::lock_guard<std::mutex> g(sharedLock_);
    return pSitePassword_;
}
void VTSiteParams::setPSitePassword(platform::Data value) {
    std::lock_guard<std::mutex> g(sharedLock_);
    pSitePassword_ = std::move(value);
}
platform::Data VTSiteParams::pSiteCertPassword() const {
    std::lock_guard<std::mutex> g(sharedLock_);
    return pSiteCertPassword_;
}
void VTSiteParams::setPSiteCertPassword(platform::Data value) {
    std::lock_guard<std::mutex> g(sharedLock_);
    pSiteCertPassword_ = std::move(value);
}
std::string VTSiteParams::strSiteRemoteDir() const {
    std::lock_guard<std::mutex> g(sharedLock_);
    return strSiteRemoteDir_;
}
void VTSiteParams::setStrSiteRemoteDir(std::string value) {
    // Changes the current folder alone; the initial one stays for resetSiteRemoteDir.
    std::lock_guard<std::mutex> g(sharedLock_);
    strSiteRemoteDir_ = std::move(value);
}
std::string VTSiteParams::strInitialRemoteDir() const {
    std::lock_guard<std::mutex> g(sharedLock_);
    return strInitialRemoteDir_;
}
void VTSiteParams::setStrInitialRemoteDir(std::string value) {
    std::lock_guard<std::mutex> g(sharedLock_);
    strInitialRemoteDir_ = std::move(value);
}
void VTSiteParams::resetSiteRemoteDir() {
    // Copies between the two fields under one lock, which a getter followed by a setter could not
    // guarantee.
    std::lock_guard<std::mutex> g(sharedLock_);
    strSiteRemoteDir_ = strInitialRemoteDir_;
}

std::set<std::string> VTSiteParams::precomposeObjects() const {
    std::lock_guard<std::mutex> g(sharedLock_);
    return precomposeObjects_;
}
void VTSiteParams::setPrecomposeObjects(std::set<std::string> value) {
    std::lock_guard<std::mutex> g(sharedLock_);
    precomposeObjects_ = std::move(value);
}
bool VTSiteParams::precomposeObjectsContains(const std::string& name) const {
    std::lock_guard<std::mutex> g(sharedLock_);
    return precomposeObjects_.count(name) != 0;
}
void VTSiteParams::addPrecomposeObject(const std::string& name) {
    std::lock_guard<std::mutex> g(sharedLock_);
    // A set ignores a name it already has, so adding twice is harmless.
    precomposeObjects_.insert(name);
}

std::map<std::string, std::string> VTSiteParams::precomposeMap() const {
    std::lock_guard<std::mutex> g(sharedLock_);
    return precomposeMap_;
}
void VTSiteParams::setPrecomposeMap(std::map<std::string, std::string> value) {
    std::lock_guard<std::mutex> g(sharedLock_);
    precomposeMap_ = std::move(value);
}
std::optional<std::string> VTSiteParams::precomposeMapValueForKey(const std::string& path) const {
    std::lock_guard<std::mutex> g(sharedLock_);
    // One lookup under the lock, so the entry cannot vanish between the test and the read. No
    // value means no entry, which differs from an entry with an empty text.
    auto it = precomposeMap_.find(path);
    return it == precomposeMap_.end() ? std::nullopt : std::optional<std::string>(it->second);
}
void VTSiteParams::setPrecomposeMapValue(const std::string& path, const std::string& serverName) {
    std::lock_guard<std::mutex> g(sharedLock_);
    // Adds the entry or replaces the one already there.
    precomposeMap_[path] = serverName;
}
void VTSiteParams::removePrecomposeMapValueForKey(const std::string& path) {
    std::lock_guard<std::mutex> g(sharedLock_);
    precomposeMap_.erase(path);
}
std::map<std::string, std::string> VTSiteParams::takePrecomposeMapValuesBelow(const std::string& path) {
    // Copying and erasing happen under one lock, so an entry is neither lost nor handed to two
    // threads. Given "/a", the keys "/a/b" and "/a/c/d" are taken, while "/a" itself, "/ab" and
    // "/a0" stay.
    std::lock_guard<std::mutex> g(sharedLock_);
    // The keys below "/a" run from "/a/" up to, not including, "/a0" ('0' follows '/').
    const std::string first = path.empty() || path.back() != '/' ? path + "/" : path;
    // Replaces the final "/" by "0": "/a/" gives "/a0". For "" or "/" the range runs from "/" to
    // "0" and so takes each key that begins with "/".
    const std::string end = first.substr(0, first.size() - 1) + "0";
    std::map<std::string, std::string> taken;
    // The map is sorted by bytes, so the keys with this prefix lie side by side and two searches
    // bound them. If there are none, both iterators are equal and nothing is taken.
    auto from = precomposeMap_.lower_bound(first), to = precomposeMap_.lower_bound(end);
    taken.insert(from, to);
    precomposeMap_.erase(from, to);
    return taken;
}

std::map<std::string, std::string> VTSiteParams::symlinkMap() const {
    std::lock_guard<std::mutex> g(sharedLock_);
    return symlinkMap_;
}
void VTSiteParams::setSymlinkMap(std::map<std::string, std::string> value) {
    std::lock_guard<std::mutex> g(sharedLock_);
    symlinkMap_ = std::move(value);
}
std::optional<std::string> VTSiteParams::symlinkMapValueForKey(const std::string& path) const {
    std::lock_guard<std::mutex> g(sharedLock_);
    auto it = symlinkMap_.find(path);
    return it == symlinkMap_.end() ? std::nullopt : std::optional<std::string>(it->second);
}
void VTSiteParams::setSymlinkMapValue(const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> g(sharedLock_);
    symlinkMap_[path] = target;
}
void VTSiteParams::removeSymlinkMapValueForKey(const std::string& path) {
    std::lock_guard<std::mutex> g(sharedLock_);
    // Erasing a path that has no entry does nothing.
    symlinkMap_.erase(path);
}

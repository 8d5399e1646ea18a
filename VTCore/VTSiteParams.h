// One site profile: identity, server type, address, user, stored passwords and every
// protocol, cache and mount option, with its property-list file in "SiteProfiles".
//
// Stored files depend on the key names of the file (some of them misspelled or named
// after something else, see VTSiteParams.cpp); they never change.
//
// Threads: in the helper every engine of a site shares one profile. The fields that
// engines change while the volume is mounted (the remote folder, the user name and the
// two password fields that hold the cloud services' tokens, and the run-time
// collections) are private and reached only through accessors that take the profile's
// field lock for one read or write. Every other field is set while the profile is
// loaded or edited and only read afterwards.
//
// Site names become file names: a name that is empty, "." or "..", or that contains
// "/" or NUL is refused wherever it would become a path. Names are compared exactly,
// as the file system compares them; the extension ".plist" is matched in any letter
// case, so a profile is always read from and written back to the file that holds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VTSystemParams.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Value.h"

class VTInet;
class VTConnectionTestDelegate;

enum VTServerType : int {
    VTServerTypeFTP = 0,
    VTServerTypeDAV = 1,
    VTServerTypeFTPS = 2,
    VTServerTypeSFTP = 4,
    VTServerTypeS3 = 5,
    VTServerTypeDAVS = 6,
    VTServerTypeGDrive = 7,
    VTServerTypeDropBox = 9,
    VTServerTypeSkyDrive = 10,
    VTServerTypeSkyDrivePro = 11,
    VTServerTypeBox = 12,
    VTServerTypeOrvalen = 13,
    VTServerTypeLBFS = 99,
};

class VTSiteParams : public VTSystemParams, public std::enable_shared_from_this<VTSiteParams> {
public:
    // A profile with the initial values.
    VTSiteParams();

    // ---- Profile and file ----

    // Resets every stored field to the values of a new site of the type (the run-time
    // collections, the text-file extensions and the initial remote folder stay).
    void setDefaultValuesForServerType(int type, bool isSecure);

    // The profile loaded from the site's file, or null when loading fails.
    static std::shared_ptr<VTSiteParams> initFromFile(const std::string& siteName);
    // The first listed profile whose unique id equals the id exactly, else a profile with
    // the initial values. Never null.
    static std::shared_ptr<VTSiteParams> initFromGUID(const std::string& guid);

    // Loads the site's file into this profile: 0, VT_E_NOTIMPL when there is no such file
    // (or the name cannot be a file name), VT_E_CREATEPATH when the SiteProfiles folder
    // cannot be made. Always turns the protocol trace on.
    uint64_t loadParams(const std::string& siteName);
    // Writes the profile file (0600, replaced whole): 0, or VT_E_CREATEPATH when the folder
    // or the file cannot be written or the site name cannot be a file name; the error
    // record then holds the code, the errno value and its text.
    uint64_t saveParams();

    // The dictionary that the file holds. Gives the profile a unique id when it has none.
    platform::Value dictionaryWithSiteParams();
    // Sets the fields from a dictionary with the file's keys (matched without regard to
    // case). Gives the profile a unique id when it still has none afterwards. Answers 0.
    uint64_t siteParamsFromDictionary(const platform::Value& dict);

    // The JSON text of an exported profile (VTSiteParamsJSON.cpp): the dictionary of the
    // file with the user name as text and each stored password that the profile keeps
    // encrypted under the export password. Nothing when the profile has no such form (a
    // password outside 7-bit ASCII); the error record then says why.
    std::optional<std::string> siteParamsToJSON(const std::string& exportPassword);
    // Sets the profile from such a text, its passwords stored again under the unique id
    // that the text gives (or a new one). 0, or VT_E_NOTIMPL for no text or a text that
    // is not a profile (not JSON, not an object, a value of the wrong type, a password
    // that does not decrypt); the error record then says why.
    uint64_t siteParamsFromJSON(const std::optional<std::string>& text, const std::string& exportPassword);

    // A new unique id: an upper-case UUID.
    static std::string CreateGUID();
    // Every profile in the SiteProfiles folder, or nothing when the folder cannot be made
    // or read.
    static std::optional<std::vector<std::shared_ptr<VTSiteParams>>> enumSiteProfiles();
    // Removes the site's profile file (the site's cache folder stays). True when a file
    // was removed; otherwise errno tells why.
    static bool deleteSiteProfile(const std::string& siteName);

    // False for a name that cannot be a profile file name.
    static bool isValidSiteName(std::string_view siteName);
    // The file that holds (or would hold) the site's profile: "<name>.plist", or an
    // existing file of that name whose extension differs only in letter case. Empty for
    // an invalid name.
    static std::string siteProfilePath(const std::string& siteName);

    // ---- Stored passwords ----

    // AES-256-CBC with a key made from the key text (the site's unique id) and a zero
    // initialisation vector, PKCS#7 padding. encryptWithKey replaces the data with its
    // ciphertext; decryptWithKey sets the plaintext only on success.
    static bool encryptWithKey(platform::Data& data, const std::string& keyText);
    static bool decryptWithKey(const platform::Data& data, std::string& plaintext, const std::string& keyText);

    // The plaintext of the stored password, "" when there is none or it cannot be read.
    std::string GetSitePassword() const;
    std::string GetSiteCertPassword() const;
    // Stores the password encrypted with the unique id (made first when missing).
    void SetSitePassword(const std::string& password);
    void SetSiteCertPassword(const std::string& password);

    // ---- Server types and addresses ----

    // The type number read from strSiteServerType (0 when it holds none).
    int GetServerType() const;
    bool isServerFTP() const;
    bool isServerFTPS() const;
    bool isServerFTPS990() const;
    bool isServerSFTP() const;
    bool isServerDAV() const;
    bool isServerOrvalen() const;
    bool isServerDAVS() const;
    bool isServerHTTPX() const;
    bool isServerS3() const;
    bool isServerGDrive() const;
    bool isServerDropBox() const;
    bool isServerSkyDrive() const;
    bool isServerSkyDrivePro() const;
    bool isServerBox() const;
    // FTP, FTP over TLS or SFTP: names travel unencoded, and exchanges are not HTTP.
    bool isServerFTPOrSFTP() const;
    // The WebDAV family (1, 6 and 13): resource addresses lie below GetBaseURI, and the
    // engine's server paths are those addresses without it.
    bool serverPathsAreAddresses() const;
    // An empty volume path names the volume's root "/" (WebDAV family, SFTP, Google
    // Drive, Dropbox, Box and OneDrive sites); elsewhere it stays empty.
    bool emptyVolumePathIsRoot() const;

    int GetDefPortForServerType() const;
    std::string GetSiteProtocolName() const;
    std::string GetProtocolName(bool forURL) const;
    // The type number, as decimal text, of a protocol name of the site lists; "0" for a
    // name it does not know.
    static std::string SiteTypeFromProtocolName(const std::string& name);

    std::string GetBaseURI() const;
    std::string GetRootURI(bool encoded) const;
    std::string GetResourceURI(const std::string& volumePath, bool encoded) const;
    std::string GetInitialRemoteDirectory() const;
    void resetSiteRemoteDir();
    std::string activeCiphers() const;
    std::string activeMacs() const;

    // A new engine for the profile's type, or null (no back end, or making it failed).
    // The profile must be owned by a shared_ptr.
    std::shared_ptr<VTInet> createInetEngine();

    // ---- Mount helpers, connection test and unmount (VTSiteParamsMount.cpp) ----

    // The mount point: the mount root and the site name with every "/" replaced by a
    // blank. The mount root is the product setting VolumesFolder when it names one, else
    // "/Volumes" (created when missing), else ~/Volumes for a user who cannot create or
    // write "/Volumes". Empty when the name cannot become a folder name ("", ".", ".."
    // or a name holding NUL).
    std::string GetMountVolumeName();
    // The file-system helper "vantorafs" next to the running program, or nothing when
    // it is not there.
    std::optional<std::string> GetMountFileSystemPath() const;
    // The helper's arguments: the site name, then "-epass" and the Base64 text of the
    // encrypted password when the profile does not store its password. Logs them (at
    // the debug level) with the "-epass" value masked.
    std::vector<std::string> GetMountArgsArray() const;
    // The arguments as one line for the log: joined by blanks, the value after each
    // "-epass" replaced by a mask.
    static std::string GetMountArgsLogText(const std::vector<std::string>& args);
    // The name of the list icon of the server type (an image resource).
    std::string GetIconImage() const;
    // The full path of the volume icon in the program's resource folder, or the fixed
    // fallback path when the resource is not there.
    std::string GetIconPathAndName() const;
    // True when the kernel's mount table lists the mount point.
    bool isMounted();
    // Unmounts the volume with "fusermount3 -u" and tells the outcome in a message
    // (unless quiet). 0 when the volume is not mounted afterwards (it was unmounted or
    // was not mounted at all); VT_E_INET_OTHER when the unmount command could not be
    // run or failed, with the command's message as the sub-error text. The mount-point
    // folder is removed only while it is empty.
    uint64_t DoUnmount(bool quiet = false);
    // The site's cache folder (not created here): the Cache folder joined with the
    // unique id. A unique id that is not an upper-case UUID never becomes a path: such
    // a site gets the folder "InvalidSiteUID-" plus 32 hexadecimal digits of the
    // SHA-256 of its id, inside the Cache folder.
    std::string GetSiteCachePath() const;
    // Asks for the site password through the installed alert presenter: 0 when one was
    // entered (and stored with SetSitePassword), 1 when the user cancelled.
    uint64_t promptForPassword();
    // The full paths of the site's own log files in the company's log folder: the
    // helper's logs ("<name>-" plus 14 digits plus ".log") and the diagnostics log
    // ("<name>-VantoraDiag.log"). Names are compared exactly.
    static std::vector<std::string> GetListOfLogFilesForSite(const std::string& siteName);
    // Connects, lists the remote folder and disconnects, telling each step to the
    // delegate: 0 on success, 1 when the delegate cancelled before the start,
    // VT_E_NOTIMPL when no back end serves the server type, else the code of the failed
    // connect or listing. On failure the profile's error record holds the details.
    uint64_t testConnection(VTConnectionTestDelegate* delegate);

    // ---- Fields shared between threads ----

    std::string strSiteUsername() const;
    void setStrSiteUsername(std::string value);
    platform::Data pSitePassword() const;
    void setPSitePassword(platform::Data value);
    platform::Data pSiteCertPassword() const;
    void setPSiteCertPassword(platform::Data value);
    std::string strSiteRemoteDir() const;
    void setStrSiteRemoteDir(std::string value);
    std::string strInitialRemoteDir() const;
    void setStrInitialRemoteDir(std::string value);

    std::set<std::string> precomposeObjects() const;
    void setPrecomposeObjects(std::set<std::string> value);
    bool precomposeObjectsContains(const std::string& name) const;
    void addPrecomposeObject(const std::string& name);

    std::map<std::string, std::string> precomposeMap() const;
    void setPrecomposeMap(std::map<std::string, std::string> value);
    std::optional<std::string> precomposeMapValueForKey(const std::string& path) const;
    void setPrecomposeMapValue(const std::string& path, const std::string& serverName);
    void removePrecomposeMapValueForKey(const std::string& path);
    // Removes the entries of the paths below `path` (not `path` itself) and answers them.
    std::map<std::string, std::string> takePrecomposeMapValuesBelow(const std::string& path);

    std::map<std::string, std::string> symlinkMap() const;
    void setSymlinkMap(std::map<std::string, std::string> value);
    std::optional<std::string> symlinkMapValueForKey(const std::string& path) const;
    void setSymlinkMapValue(const std::string& path, const std::string& target);
    void removeSymlinkMapValueForKey(const std::string& path);

    // ---- Plain fields (file key in quotes) ----

    std::string strSiteGUID;                   // "SiteUID"
    std::string strSiteName;                   // "SiteName"
    std::string strSiteHostNameOrIP;           // "HostNameOrIP"
    std::string strSiteServerType = "0";       // "ServerType"
    std::string strSitePort = "21";            // "Port"
    bool bSiteUseDefPort = true;               // "UseDefaultPort"
    bool bSiteSavePassword = true;             // "SavePassword" (text "1" or "0")
    bool bSiteAnonymous = false;               // "SiteAnonymous"
    bool bSiteFtpPasv = true;                  // "FtpPasv"
    bool bSiteFtpMLSDEnabled = true;           // "FtpMLSDEnabled"
    bool bSiteFtpMLSTEnabled = true;           // "FtpMLSTForProps"
    std::string strSiteFtpLISTArgs;            // "FtpLISTArgs"
    bool bSiteFtpProtP = true;                 // "FtpProtP"
    bool bSiteFtpCCC = false;                  // "FtpCCC"
    bool bSiteUseCerts = false;                // "UseCerts"
    std::string strSiteCertName;               // "CertName"
    bool bSiteSaveCertPassword = false;        // "SaveCertPassword"
    int iSiteFtpSslMode = 0;                   // "FtpSslMode"
    int iSiteSftpProtoVersion = 6;             // "SftpProtoVersion"
    bool bSiteSftpZlibEnabled = false;         // "SftpZLibEnabled"
    std::string strSiteSftpCiphers;            // "SftpCiphers"
    std::string strSiteSftpMacs;               // "SftpMacs"
    bool bHttpKeepAlive = true;                // "HttpKeepAlive"
    int iHttpAuthScheme = 0;                   // "HttpAuthScheme"
    int iHttpSslMode = 0;                      // "HttpSslMode"
    std::string strHttpUserAgent;              // "HttpUserAgent"
    bool bSiteDavAddTrailingSlash = true;      // "DavAddTrailingSlash"
    bool bSiteDavUseALLPROP = false;           // "DavUseALLPROP"
    bool bSiteDavUseDISPLAYNAME = false;       // "DavUseDISPLAYNAME"
    bool bSiteDavUseGETLASTMODIFIED = false;   // "DavUseGETLASTMODIFIED"
    bool bSiteS3UseVirtualHosting = false;     // "S3UseVirtualHosting"
    bool bFuseNoAppleDouble = false;           // "MacFuseNoAppleDouble"
    int iMacFUSETimeout = 120;                 // "MacFuseTimeout"
    bool bMacFUSEMountLocal = false;           // "MacFuseMountLocal"
    bool bMacFUSEAllowOther = false;           // "MacFuseAllowOther"
    int iInetCmdRetryCnt = 3;                  // "InetCmdRetryCount"
    int iInetCmdTimeout = 30;                  // "InetCmdTimeout"
    int iInetCxnCount = 5;                     // "InetCxnCount"
    bool bInetIgnoreSetPropFailure = true;     // "InetIgnoreSetPropFailure"
    bool bFeatCanUTF8 = true;                  // "SftpCanUtf8"
    bool bInetTraceProtocol = false;           // "InetTraceProtocol"
    int iInetCacheMode = 1;                    // "InetCacheMode"
    int iInetCacheFolderTimeout = 15;          // "InetCacheFolderTimeout"
    int iInetCacheFileTimeout = 15;            // "InetCacheFileTimeout"
    bool bInetCachePurgeAtMount = false;       // "InetCachePurgeAtMount"
    bool bInetCachePurgeAtUnmount = false;     // "InetCachePurgeAtUmount"
    std::string strIOSTextExtensions;          // "IOSTextExteions"

    // The initial SSH cipher and MAC lists.
    static const char* const kDefaultSftpCiphers;
    static const char* const kDefaultSftpMacs;

private:
    // Loads one file found in the SiteProfiles folder under the given site name.
    uint64_t loadFile(const std::string& path, const std::string& siteName);
    // The reader; tells whether it had to make a unique id.
    uint64_t applyDictionary(const platform::Value& dict, bool* guidAdded);
    void failSave(uint64_t code, int error, const std::string& path);

    mutable std::mutex sharedLock_;  // guards the fields below, one access at a time
    std::string strSiteUsername_;
    platform::Data pSitePassword_;
    platform::Data pSiteCertPassword_;
    std::string strSiteRemoteDir_;
    std::string strInitialRemoteDir_;
    std::set<std::string> precomposeObjects_;
    std::map<std::string, std::string> precomposeMap_;
    std::map<std::string, std::string> symlinkMap_;
};

// ---- Connection test status (VTSiteParamsMount.cpp) ----

// Receives the status lines of a connection test; called on the testing thread.
class VTConnectionTestDelegate {
public:
    virtual ~VTConnectionTestDelegate() = default;
    // Shows one status line.
    virtual bool inetStatusMessage(const std::string& text) = 0;
    // True when the user cancelled.
    virtual bool inetCanceled() = 0;
    // The engine that the test works with from now on (null: the test is done with it and
    // it goes). A delegate may ask it to stop (inetCancel) from another thread meanwhile.
    virtual void inetEngineInUse(VTInet* /*engine*/) {}
};

// Formats the text and, when it is not empty, hands it to the delegate's
// inetStatusMessage and answers the delegate's answer; an empty text (or no delegate)
// answers false without a call.
template <typename... Args>
bool inetProtocolInterfaceCallback(VTConnectionTestDelegate* delegate, std::string_view fmt, const Args&... args) {
    if (!delegate) return false;
    std::string text = platform::format(fmt, args...);
    if (text.empty()) return false;
    return delegate->inetStatusMessage(text);
}

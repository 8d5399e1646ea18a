// Where a site's volume is mounted, which program serves it and with which arguments,
// its icons, whether it is mounted and how it is unmounted, its cache and log files, and
// the connection test that runs before a mount.
//
// Mounted or not is read from the kernel's mount table, never from the existence of the
// mount-point folder: on Linux that folder exists before and after a mount. Unmounting
// runs "fusermount3 -u" on the mount point.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VTEncoder.h"
#include "VTInet.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/LogMask.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Text.h"

namespace {

constexpr const char* kHelperName = "vantorafs";
constexpr const char* kFallbackVolumeIcon = "/Applications/Vantora.App/Contents/Resources/vantora1.icns";

// ---- Folders ----

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder under which this process can make mount points: it exists (or can be made)
// and the process may write into it.
bool usableMountRoot(const std::string& path, mode_t mode) {
    if (!isDirectory(path) && ::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return isDirectory(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string joinFolder(const std::string& folder, const std::string& name) {
    return (!folder.empty() && folder.back() == '/') ? folder + name : folder + "/" + name;
}

std::string mountRoot() {
    std::string configured = VTSystemParams::GetVolumesFolder();
    if (!configured.empty()) return withoutTrailingSlashes(configured);
    if (usableMountRoot("/Volumes", 0755)) return "/Volumes";
    std::string own = joinFolder(VTUTIL_HomeFolder(), "Volumes");
    usableMountRoot(own, 0755);
    return own;
}

// ---- The mount table ----

// A mount-table field with its octal escapes ("\040" for a blank) decoded.
std::string decodeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<long>(i) + 1, field.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The forms under which the kernel may list a mount point: as given, and with the
// folder that holds it resolved (the mount table shows resolved paths).
std::vector<std::string> mountPointForms(const std::string& mountPoint) {
    std::vector<std::string> forms{withoutTrailingSlashes(mountPoint)};
    size_t slash = forms[0].rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : forms[0].substr(0, slash));
    std::string leaf = slash == std::string::npos ? forms[0] : forms[0].substr(slash + 1);
    if (char* real = ::realpath(parent.c_str(), nullptr)) {
        forms.push_back(joinFolder(real, leaf));
        std::free(real);
    }
    return forms;
}

bool mountTableLists(const std::string& mountPoint) {
    if (mountPoint.empty()) return false;
    const std::vector<std::string> forms = mountPointForms(mountPoint);
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // Fields: mount id, parent id, major:minor, root, mount point, ...
        size_t start = 0;
        std::string field;
        for (int index = 0; index <= 4; ++index) {
            size_t end = line.find(' ', start);
            if (end == std::string::npos) end = line.size();
            if (index == 4) field = line.substr(start, end - start);
            start = end + 1;
            if (start > line.size()) break;
        }
        if (field.empty()) continue;
        std::string decoded = decodeMountField(field);
        if (std::find(forms.begin(), forms.end(), decoded) != forms.end()) return true;
    }
    return false;
}

// ---- Unmounting ----

std::string fusermountProgram() {
    for (const char* candidate : {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/local/bin/fusermount3"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return "/usr/bin/fusermount3";
}

// What fusermount3 (and umount) say about a path that is not mounted: the entry is not
// in the mount table (an ordinary user), the path is not a mount point (EINVAL, root),
// or the path does not exist.
bool saysNotMounted(const std::string& message) {
    for (const char* text : {"not currently mounted", "not mounted", "not found in /etc/mtab",
                             "Invalid argument", "No such file or directory"})
        if (message.find(text) != std::string::npos) return true;
    return false;
}

// ---- Names that become paths ----

bool isUpperCaseUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string hexText(const std::vector<uint8_t>& bytes, size_t count) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A helper log ("<site>-" plus the 14-digit start time plus ".log") or the diagnostics
// log ("<site>-VantoraDiag.log") of exactly this site.
bool isLogFileOfSite(std::string_view name, const std::string& site) {
    if (name.size() <= site.size() + 1 || name.substr(0, site.size()) != site || name[site.size()] != '-')
        return false;
    std::string_view rest = name.substr(site.size() + 1);
    if (rest == "VantoraDiag.log") return true;
    if (rest.size() != 18 || rest.substr(14) != ".log") return false;
    return std::all_of(rest.begin(), rest.begin() + 14, [](char c) { return c >= '0' && c <= '9'; });
}

using platform::text::equalsIgnoringCase;

// ---- Icons ----

struct IconNames {
    const char* list;
    const char* volume;  // null: the fixed fallback path
};

IconNames iconNamesForType(int type) {
    switch (type) {
        case VTServerTypeFTP: return {"ftp0.icns", "ftp1.icns"};
        case VTServerTypeDAV:
        case VTServerTypeDAVS: return {"dav0.icns", "dav1.icns"};
        case VTServerTypeFTPS: return {"ftps0.icns", "ftps1.icns"};
        case VTServerTypeSFTP: return {"sftp0.icns", "sftp1.icns"};
        case VTServerTypeS3: return {"s30.icns", "s31.icns"};
        case VTServerTypeGDrive: return {"gdrive0.icns", "gdrive1.icns"};
        case VTServerTypeDropBox: return {"dropbox0.icns", "dropbox1.icns"};
        case VTServerTypeSkyDrive:
        case VTServerTypeSkyDrivePro: return {"skydrive0.icns", "skydrive1.icns"};
        case VTServerTypeBox: return {"box0.icns", "box1.icns"};
        case VTServerTypeOrvalen: return {"orvalen0.icns", "orvalen1.icns"};
        default: return {"vantora0.icns", nullptr};
    }
}

std::string executableFolder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash == 0 ? 1 : slash);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void consoleLine(const std::string& line) { platform::systemLog(VTSystemParams::GetProductNameShort(), line); }

std::string listText(const std::vector<std::string>& list) {
    std::string out = "(";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ",\n    " : "\n    ") + list[i];
    return out + (list.empty() ? ")" : "\n)");
}

}  // namespace

// ---- Mount point, helper and icons ----

std::string VTSiteParams::GetMountVolumeName() {
    std::string leaf = strSiteName;
    std::replace(leaf.begin(), leaf.end(), '/', ' ');
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\0') != std::string::npos) return {};
    return joinFolder(mountRoot(), leaf);
}

std::optional<std::string> VTSiteParams::GetMountFileSystemPath() const {
    std::string folder = executableFolder();
    if (folder.empty()) return std::nullopt;
    std::string path = joinFolder(folder, kHelperName);
    if (!isRegularFile(path)) return std::nullopt;
    return path;
}

std::vector<std::string> VTSiteParams::GetMountArgsArray() const {
    std::vector<std::string> args{strSiteName};
    if (!bSiteSavePassword) {
        args.emplace_back("-epass");
        args.push_back(VTEncoder::encode(pSitePassword()));
    }
    VTLogMsgDebug("Helper arguments: %@", GetMountArgsLogText(args));
    return args;
}

std::string VTSiteParams::GetMountArgsLogText(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += (i > 0 && args[i - 1] == "-epass") ? std::string(platform::kSecretMask) : args[i];
    }
    return out;
}

std::string VTSiteParams::GetIconImage() const { return iconNamesForType(GetServerType()).list; }

std::string VTSiteParams::GetIconPathAndName() const {
    const char* name = iconNamesForType(GetServerType()).volume;
    if (!name) return kFallbackVolumeIcon;
    if (auto bundle = platform::Bundle::main()) {
        std::string path = joinFolder(bundle->resourcePath(), name);
        if (isRegularFile(path)) return path;
    }
    return kFallbackVolumeIcon;
}

// ---- Mount state and unmount ----

bool VTSiteParams::isMounted() { return mountTableLists(GetMountVolumeName()); }

uint64_t VTSiteParams::DoUnmount(bool quiet) {
    const std::string mountPoint = GetMountVolumeName();
    VTLogMsgInfo("Unmounting Drive: Mount Point=%@", mountPoint);

    std::string message;
    bool unmounted = true;  // the volume is not mounted afterwards
    std::string failureText;
    if (mountPoint.empty()) {
        // A name that cannot be a folder name was never mounted.
        message = platform::format(VTUTIL_LoadString("Unable to mount site %@"), strSiteName);
    } else {
        const std::string program = fusermountProgram();
        platform::ProcessResult run = platform::runProcess(program, {"-u", mountPoint});
        const bool failed = !run.started || run.exitStatus != 0;
        if (failed) {
            failureText = run.started ? platform::format("unmount failed (%@ exit status %d)", program,
                                                         run.termSignal ? 128 + run.termSignal : run.exitStatus)
                                      : platform::format("unmount failed (%@ could not be started)", program);
            VTLogMsgError("Error: %@", failureText);
            unmounted = false;
        }

        if (!run.out.empty()) {
            message = run.out;
        } else if (!run.err.empty()) {
            message = run.err;
            if (failed && saysNotMounted(run.err) && !mountTableLists(mountPoint)) {
                unmounted = true;  // nothing was mounted there
                struct stat st {};
                if (::lstat(mountPoint.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    // Only an empty folder goes: whatever lies in it stays.
                    if (::rmdir(mountPoint.c_str()) != 0) {
                        VTLogMsgError("Error: %@", platform::format("%@: %@", mountPoint,
                                                                    platform::posixErrorDescription(errno)));
                    } else {
                        message = platform::format(VTUTIL_LoadString("Successfully unmounted %@"), strSiteName);
                    }
                } else {
                    message = platform::format(VTUTIL_LoadString("Unable to mount site %@"), strSiteName);
                }
            }
        } else if (failed) {
            message = platform::format(VTUTIL_LoadString("Unable to unmount site %@"), strSiteName);
        } else {
            message = platform::format(VTUTIL_LoadString("Successfully unmounted %@"), strSiteName);
        }

        // The folder of a volume that was unmounted goes with it, as long as it is empty.
        if (!failed && isDirectory(mountPoint) && !mountTableLists(mountPoint) && ::rmdir(mountPoint.c_str()) != 0)
            VTLogMsgInfo("Mount point %@ kept: %@", mountPoint, platform::posixErrorDescription(errno));
        if (!unmounted) {
            failureText = VTUTIL_Trim(run.err.empty() ? failureText : run.err, " \t\r\n");
            // A sentence first; the unmount program's own words follow on a line of their own.
            const bool busy = failureText.find("busy") != std::string::npos;
            message = platform::format(VTUTIL_LoadString(busy ? "VTSTR_MSG_VOLUMEBUSY" : "Unable to unmount site %@"),
                                       strSiteName) +
                      "\n" + failureText;
        }
    }

    VTLogMsgInfo("Output: %@", message);
    if (!quiet) VTUTIL_DisplayMessage("%@", message);
    if (unmounted) return VT_S_OK;
    setM_qlQLLastError(VT_E_INET_OTHER);
    setM_strQLLastSubErrorStr(failureText);
    return VT_E_INET_OTHER;
}

// ---- Cache, password and log files ----

std::string VTSiteParams::GetSiteCachePath() const {
    const std::string cache = GetUserCachePath();
    if (isUpperCaseUuid(strSiteGUID)) return cache + "/" + strSiteGUID;
    // Any other id (empty, lower case, or holding "/" or "..") is never used as a path.
    std::string name = "InvalidSiteUID-" + hexText(platform::crypto::sha256(platform::crypto::bytesOf(strSiteGUID)), 16);
    VTLogMsgDebug("SiteUID [%@] is not a valid unique id; cache folder: %@", strSiteGUID, name);
    return cache + "/" + name;
}

uint64_t VTSiteParams::promptForPassword() {
    // The prompt names the site and the user whose password it asks for.
    const std::string user = strSiteUsername();
    const std::string text =
        user.empty() ? platform::format(VTUTIL_LoadString("Please enter the password for %@:"), strSiteName)
                     : platform::format(VTUTIL_LoadString("Please enter the password of %@ for %@:"), user, strSiteName);
    std::optional<std::string> entered = platform::alertPresenter()->askPassword(
        VTUTIL_ProductNameLong(), text, VTUTIL_LoadString("OK"), VTUTIL_LoadString("Cancel"));
    if (!entered) return VT_E_CANCELLED;
    SetSitePassword(*entered);
    platform::crypto::cleanse(entered->data(), entered->size());
    return VT_S_OK;
}

std::vector<std::string> VTSiteParams::GetListOfLogFilesForSite(const std::string& siteName) {
    const std::string library = GetUserLogsPath();
    const std::string folder = library + "/" + GetCompanyNameShort();
    std::vector<std::string> names = platform::FileManager::shared().contentsOfDirectory(folder).value_or(
        std::vector<std::string>());
    std::sort(names.begin(), names.end());
    consoleLine(platform::format("SearchPathForDirectories: %@", library));
    consoleLine(platform::format("Vantora logfiles are stored in: %@", folder));
    consoleLine(platform::format("The following list of logfiles exist: %@", listText(names)));

    std::vector<std::string> list;
    for (const std::string& name : names) list.push_back(folder + "/" + name);
    // The current log file may not be on disk yet.
    const std::string current = VTErrorHandler::GetErrorHandler()->strVTEHLogFileName();
    if (!current.empty() &&
        std::none_of(list.begin(), list.end(), [&](const std::string& p) { return equalsIgnoringCase(p, current); }))
        list.push_back(current);

    if (!isValidSiteName(siteName)) return {};
    for (size_t i = list.size(); i-- > 0;) {
        const std::string& path = list[i];
        size_t slash = path.rfind('/');
        const bool ours = slash != std::string::npos && path.substr(0, slash) == folder &&
                          isLogFileOfSite(std::string_view(path).substr(slash + 1), siteName);
        if (!ours) list.erase(list.begin() + static_cast<long>(i));
        consoleLine(platform::format("Array=%@", listText(list)));
    }
    return list;
}

// ---- Connection test ----

uint64_t VTSiteParams::testConnection(VTConnectionTestDelegate* delegate) {
    const std::string protocol = GetSiteProtocolName();
    VTLogMsgInfo("[%@] Testing connection to: %@", protocol, strSiteName);
    inetProtocolInterfaceCallback(delegate, VTUTIL_LoadString("Testing connection to %@ on port %@ "),
                                  strSiteHostNameOrIP, strSitePort);

    if (delegate && delegate->inetCanceled()) {
        setM_qlQLLastError(VT_S_OK);
        setM_strQLLastError("");
        setM_iQLLastSubError(0);
        setM_strQLLastSubErrorStr("");
        setM_strQLDefErrMsg("");
        return VT_E_CANCELLED;
    }

    std::shared_ptr<VTInet> engine = createInetEngine();
    if (!engine) {
        // Nothing can be tested: say so instead of reporting success.
        std::string text = platform::format(VTUTIL_LoadString("Server type %@ is not supported."), strSiteServerType);
        VTLogMsgError("[%@] %@", protocol, text);
        inetProtocolInterfaceCallback(delegate, "%@", text);
        setM_qlQLLastError(VT_E_NOTIMPL);
        GetLastErrorMessage();  // the code's text becomes the last error text
        setM_iQLLastSubError(0);
        setM_strQLLastSubErrorStr(text);
        return VT_E_NOTIMPL;
    }

    // The delegate may stop the engine from another thread until it is told the test is
    // done with it, which comes before the engine goes.
    struct InUse {
        VTConnectionTestDelegate* delegate;
        VTInet* engine;
        InUse(VTConnectionTestDelegate* d, VTInet* e) : delegate(d), engine(e) {
            if (delegate) delegate->inetEngineInUse(engine);
        }
        ~InUse() {
            if (delegate) delegate->inetEngineInUse(nullptr);
        }
    } inUse(delegate, engine.get());

    uint64_t result = engine->inetConnect();
    inetProtocolInterfaceCallback(delegate, VTUTIL_LoadString("[%@] Connection completed: status=%d"), protocol,
                                  result);
    VTLogMsgInfo("[%@] Connection completed: status=%d", protocol, result);
    // Cancelled while it connected: no listing follows.
    if (result == VT_S_OK && delegate && delegate->inetCanceled()) {
        result = VT_E_CANCELLED;
        engine->setM_qlQLLastError(VT_E_CANCELLED);
    }
    bool succeeded = false;
    if (result == VT_S_OK) {
        const std::string remoteDir = strSiteRemoteDir();
        VTLogMsgInfo("[%@] Connection OK, generating directory listing: %@", protocol, remoteDir);
        inetProtocolInterfaceCallback(delegate, VTUTIL_LoadString("Connection OK, generating directory listing: %@"),
                                      remoteDir);
        std::vector<std::string> names;
        result = engine->inetDirectory("", &names, nullptr);
        if (result != VT_S_OK) {
            const std::string detail = engine->m_strQLLastSubErrorStr();
            VTLogMsgError("[%@] Failed to generate directory listing; %@", protocol, detail);
            inetProtocolInterfaceCallback(delegate, VTUTIL_LoadString("Failed to generate directory listing; %@"),
                                          detail);
        } else {
            VTLogMsgInfo("[%@] Generated Directory Listing!", protocol);
            inetProtocolInterfaceCallback(delegate, VTUTIL_LoadString("[%@] Generated Directory Listing!"), protocol);
            inetProtocolInterfaceCallback(delegate, VTUTIL_LoadString("Closing connection."));
            uint64_t closed = engine->inetDisconnect();
            VTLogMsgInfo("[%@] Disconnection completed: status=%d", protocol, closed);
            inetProtocolInterfaceCallback(delegate, VTUTIL_LoadString("Disconnection completed."));
            succeeded = true;
        }
    }
    if (!succeeded) {
        setM_qlQLLastError(engine->m_qlQLLastError());
        setM_strQLLastError(engine->m_strQLLastError());
        setM_iQLLastSubError(engine->m_iQLLastSubError());
        setM_strQLLastSubErrorStr(engine->m_strQLLastSubErrorStr());
        setM_strQLDefErrMsg(engine->m_strQLDefErrMsg());
    }
    engine->inetInterrupt();
    engine->inetDisconnect();
    return result;
}

/*
 * Decides whether FUSE mounting can work here by probing the system itself: the device is opened,
 * the mount tool's file mode is inspected, and the tool is run for its version. IsOSXFuseInstalled
 * does the probing and leaves the version in g_version, which the version test reads later, so it
 * has to run first. Paths and the minimum version come from bundle settings with built-in
 * defaults. The remaining functions put a question or message to the user.
 */
#include "VTOSXFUSE.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/foundation/Process.h"

namespace {

// Held just while g_version is copied, set or reset; the mount tool runs before it is taken, so a
// slow tool does not block readers.
std::mutex g_versionLock;
std::optional<VTOSXFUSE::Version> g_version;  // guarded by g_versionLock

std::string setting(const char* key, const char* def) {
    platform::Value v = VTSystemParams::GetBundleObject(key, platform::Value(def));
    // A value that is not a string, or is an empty one, counts as unset, so callers get a
    // non-empty text as long as their default is one.
    return v.isString() && !v.string()->empty() ? *v.string() : std::string(def);
}

// A name without "/" is looked up in the folders where Debian installs the tool.
std::string toolPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/local/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string path = folder + name;
        if (::access(path.c_str(), F_OK) == 0) return path;
    }
    // Nothing was found, but a full path is still returned, so that toolUsable refuses it and logs
    // a place to look.
    return "/usr/bin/" + name;
}

bool deviceUsable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        VTLogMsgError("The FUSE device %@ is missing: %@", path, std::strerror(errno));
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        VTLogMsgError("%@ is not a character device", path);
        return false;
    }
    // The mode bits alone do not show that this process may use the device, so it is really
    // opened, then closed at once. O_CLOEXEC keeps the descriptor out of helpers started
    // meanwhile.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        VTLogMsgError("The FUSE device %@ cannot be opened: %@", path, std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

bool toolUsable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        VTLogMsgError("The FUSE mount tool %@ is missing or not executable", path);
        return false;
    }
    // Without root rights the mount depends on the tool's own: its file must belong to root and
    // carry the set-user-id bit. A process already running as root skips this test.
    if (::geteuid() != 0 && !(st.st_uid == 0 && (st.st_mode & S_ISUID))) {
        VTLogMsgError("The FUSE mount tool %@ is not set-user-id root", path);
        return false;
    }
    return true;
}

std::string versionText(const VTOSXFUSE::Version& v) {
    return platform::format("%d.%d.%d", std::get<0>(v), std::get<1>(v), std::get<2>(v));
}

}  // namespace

// Tries each run of digits as the start of a version. In "fusermount3 version: 3.14.0" the 3 of
// the tool's name has no dot and digit after it, so it is dropped with count 1; the next run gives
// (3, 14, 0). "3.5" gives (3, 5, 0).
std::optional<VTOSXFUSE::Version> VTOSXFUSE::ParseVersion(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
        // A version cannot begin inside a number or right after a dot: ".12.3" yields nothing,
        // rather than 12.3 or 2.3.
        if (i > 0 && (std::isdigit(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.')) continue;
        int parts[3] = {0, 0, 0};
        int count = 0;
        size_t j = i;
        while (count < 3 && j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
            long value = 0;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
                // The cap keeps a long run of digits from overflowing: value stays at 1000000
                // while the remaining digits are still consumed.
                value = std::min(value * 10 + (text[j] - '0'), 1000000L);
                ++j;
            }
            parts[count++] = int(value);
            // A dot is stepped over only when a digit follows, so "3.5." ends cleanly as 3.5, and
            // a fourth part is left unread.
            if (count < 3 && j + 1 < text.size() && text[j] == '.' &&
                std::isdigit(static_cast<unsigned char>(text[j + 1])))
                ++j;
            else
                break;
        }
        if (count >= 2) return Version{parts[0], parts[1], parts[2]};
        // j stands on a non-digit or at the end, so the loop's own ++i skips nothing that could
        // start a version.
        i = j;
    }
    return std::nullopt;
}

bool VTOSXFUSE::IsOSXFuseInstalled() {
    VTLogMsgSuccess("Checking the FUSE installation");
    const std::string device = setting("FuseDevicePath", "/dev/fuse");
    const std::string tool = toolPath(setting("FusermountPath", "fusermount3"));
    if (!deviceUsable(device) || !toolUsable(tool)) {
        VTLogMsgError("FUSE is not installed");
        return false;
    }
    platform::ProcessResult run = platform::runProcess(tool, {"--version"});
    // Both output streams are searched, standard output first; the newline keeps the last digit of
    // one from joining the first digit of the other.
    std::optional<Version> version = ParseVersion(run.out + "\n" + run.err);
    if (version) {
        std::lock_guard<std::mutex> g(g_versionLock);
        g_version = version;
        VTLogMsgSuccess("FUSE version %@ is installed", versionText(*version));
    } else {
        // An unreadable version does not make the installation count as missing: the answer stays
        // true and g_version keeps what it held.
        VTLogMsgError("The FUSE version is missing from the output of %@ --version", tool);
    }
    return true;
}

std::optional<VTOSXFUSE::Version> VTOSXFUSE::InstalledVersion() {
    std::lock_guard<std::mutex> g(g_versionLock);
    return g_version;
}

bool VTOSXFUSE::IsOSXFuseGoodVersion() {
    std::optional<Version> installed = InstalledVersion();
    if (!installed) return false;
    std::optional<Version> minimum = ParseVersion(setting("FuseMinimumVersion", "3.5.0"));
    // Tuples compare numerically from the left, so 3.14.0 passes a minimum of 3.5.0 because 14 >
    // 5. A configured minimum that holds no version falls back to 3.5.0.
    return *installed >= minimum.value_or(Version{3, 5, 0});
}

bool VTOSXFUSE::AskToInstallOSXFuse() {
    return VTUTIL_Question(VTUTIL_LoadString("VT_OSXFUSE_INSTALL").c_str(), VTSystemParams::GetProductNameShort());
}

bool VTOSXFUSE::AskToUpdateOSXFuse() {
    std::string text = platform::format(VTUTIL_LoadString("VT_OSXFUSE_INSTALLNEWER"),
                                        VTSystemParams::GetProductNameShort());
    VTLogMsgError("%@", text);
    // The finished text is passed as an argument to "%@", so a percent sign in it is not taken for
    // a format directive.
    VTUTIL_DisplayMessage("%@", text);
    return false;
}

bool VTOSXFUSE::LaunchOSXFuseInstaller() {
    VTUTIL_DisplayMessage("%@", platform::format(VTUTIL_LoadString("VT_OSXFUSE_DOWNLOAD"),
                                                 VTSystemParams::GetProductNameShort()));
    return false;
}

void VTOSXFUSE::ResetForTesting() {
    std::lock_guard<std::mutex> g(g_versionLock);
    g_version.reset();
}

/*
 * Starts one site's volume from the command line, serves it and cleans up after it. The entry
 * point checks the site name, opens the log, loads the profile and then builds the volume and the
 * file system object on top of it, each step needing the one before. The helpers above it supply
 * the command-line values, the fallback site, the password and the mount options. Once the mount
 * call returns, changes not sent yet are kept before the cache may be purged, and observers are
 * removed while the volume they point to still exists.
 */
#include "VTHelperMain.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>

#include "VTEncoder.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "VTVolume.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Notifications.h"
#include "platform/foundation/PlatformLog.h"
#include "platform/foundation/Text.h"
#include "platform/fuse/FileSystem.h"

namespace {

// The entry point registers one observer for each entry, so a name added here reaches the error
// handler with no other change.
const char* const kObservedNames[] = {
    platform::fuse::kVTFileSystemErrorDomain, platform::fuse::kVTFileSystemMountPathKey,
    platform::fuse::kVTFileSystemErrorKey,    platform::fuse::kVTFileSystemMountFailed,
    platform::fuse::kVTFileSystemDidMount,    platform::fuse::kVTFileSystemDidUnmount,
};

// Accepts upper-case hex digits only, in groups of 8, 4, 4, 4 and 12. The built-in test site's id
// passes; the same form with a lower-case letter fails, and both cache purges are then skipped.
bool isWellFormedGuid(const std::string& guid) {
    static const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    return std::regex_match(guid, form);
}

// Tells the application that nothing will be mounted, so that it does not wait.
void postMountFailed(const std::string& mountPoint) {
    platform::DistributedNotificationCenter::defaultCenter().post(platform::fuse::kVTFileSystemMountFailed,
                                                                  "vantorafs", mountPoint);
}

}  // namespace

// The first match wins, and the value is taken as it stands even if it begins with a dash. The
// loop stops one short of the end, so a name in last place has no value and counts as missing:
// with "LbFs -epass X" the match is at index 2 and "X" comes from index 3.
std::optional<std::string> VTHelperArgument(int argc, char** argv, const std::string& name) {
    const std::string dashed = "-" + name;
    for (int i = 1; i + 1 < argc; ++i)
        if (dashed == argv[i]) return std::string(argv[i + 1]);
    return std::nullopt;
}

std::shared_ptr<VTSiteParams> VTHelperBuiltInTestSite() {
    auto site = std::make_shared<VTSiteParams>();
    site->strSiteServerType = "99";
    site->strSiteName = "LbFs";
    site->bMacFUSEMountLocal = false;
    site->iMacFUSETimeout = 3600;
    site->bMacFUSEAllowOther = false;
    // In whole seconds: a cached record aged 15 is still used, one aged 16 is asked for again.
    site->iInetCacheFolderTimeout = 15;
    site->iInetCacheFileTimeout = 15;
    // With mode 0, records that carry server dates would not expire at all, and the two time-outs
    // above would have no effect.
    site->iInetCacheMode = 1;
    // A fixed id, so that its cache folder (and what is left to upload there) is found
    // again by the next run.
    site->strSiteGUID = "4C624673-0000-4000-8000-000000000001";
    return site;
}

// A missing argument, text that does not decode and a failed decryption all give "", so the caller
// cannot tell them apart. The unique id is the key, so the profile must be loaded first.
std::string VTHelperPasswordFromArgument(const VTSiteParams& profile, const std::optional<std::string>& epass) {
    if (!epass) return {};
    std::optional<platform::Data> cipher = VTEncoder::decode(*epass);
    if (!cipher) return {};
    std::string password;
    return VTSiteParams::decryptWithKey(*cipher, password, profile.strSiteGUID) ? password : std::string();
}

// The entry point compares these strings exactly to decide on its warnings, so a changed spelling
// of "local" or "noappledouble" here must be changed there too.
std::vector<std::string> VTHelperMountOptions(const VTSiteParams& profile) {
    std::vector<std::string> options = {
        platform::format("volicon=%@", profile.GetIconPathAndName()),
        platform::format("volname=%@", profile.strSiteName),
        platform::format("daemon_timeout=%d", profile.iMacFUSETimeout),
    };
    if (profile.bMacFUSEMountLocal) options.push_back("local");
    if (profile.bFuseNoAppleDouble) options.push_back("noappledouble");
    options.push_back("defer_permissions");
    return options;
}

int VTHelperMain(int argc, char** argv) {
    const auto started = std::chrono::system_clock::now();
    // Writing to a connection that the other side has closed would otherwise end the process, and
    // the mounted volume with it; now the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);

    if (argc < 2) {
        std::printf("\nUsage: %s <siteprofilename>\n", argv[0]);
        return 1;
    }
    const std::string siteName = argv[1];
    if (!platform::text::isValidUtf8(siteName)) {
        std::printf("\nError allocating main Site Profile GUID. Cannot continue\n");
        return 1;
    }
    // The name becomes the log file's name and the profile's file name: it must stay a
    // plain name.
    if (!VTSiteParams::isValidSiteName(siteName)) {
        std::printf("\nInvalid site profile name: %s\n", siteName.c_str());
        return 1;
    }

    VTErrorHandler::SetLogFileName(
        platform::format("%@-%@", siteName, platform::formatDate(started, "YYYYMMddHHmmss")));
    // Each line is passed as an argument, not as the format, so a percent sign in it is not read
    // as a placeholder.
    platform::setLogHandler([](platform::LogLevel level, const std::string& line) {
        if (level == platform::LogLevel::Error) VTLogMsgError("%@", line);
        else if (level == platform::LogLevel::Warning) VTLogMsgWarning("%@", line);
        else VTLogMsgInfo("%@", line);
    });
    const std::string rule(48, '+');
    VTLogMsgSuccess("%@", rule);
    VTLogMsgSuccess("Loading %@ file system...", VTSystemParams::GetProductNameShort());
    VTLogMsgSuccess("%@", rule);

    std::shared_ptr<VTSiteParams> profile = VTSiteParams::initFromFile(siteName);
    if (!profile) {
        // The built-in site only stands in when no profile of that name loads; a stored "LbFs"
        // profile takes precedence.
        if (siteName != "LbFs") {
            VTLogMsgError("Failed to load site profile: %@, aborting.", siteName);
            return 1;
        }
        profile = VTHelperBuiltInTestSite();
    }
    // A profile that does not save its password gets it from the command line, or "" when none can
    // be read there. This comes before the volume is built from the profile.
    if (!profile->bSiteSavePassword)
        profile->SetSitePassword(VTHelperPasswordFromArgument(*profile, VTHelperArgument(argc, argv, "epass")));

    const std::string mountPoint = profile->GetMountVolumeName();
    // Only the presence of a value counts, not what it says; "-background" as the last argument
    // has none and leaves the helper in the foreground.
    const bool foreground = !VTHelperArgument(argc, argv, "background").has_value();
    const std::string volname = platform::format("volname=%@", profile->strSiteName);
    const std::string volicon = platform::format("volicon=%@", profile->GetIconPathAndName());
    const std::string timeout = platform::format("daemon_timeout=%d", profile->iMacFUSETimeout);
    VTLogMsgSuccess("Arguments....");
    VTLogMsgSuccess("    -> MountPath: %@", mountPoint);
    VTLogMsgSuccess("    -> MountName: %@", volname);
    VTLogMsgSuccess("    -> IconPath: %@", volicon);
    VTLogMsgSuccess("    -> MacFuse Daemon Timeout: %@ seconds", timeout);
    VTLogMsgSuccess("    -> SiteProfile: %@", siteName);
    VTLogMsgSuccess("    -> shouldForeground: %d", foreground ? 1 : 0);
    VTLogMsgSuccess("    -> Logging Enabled: %d", VTSystemParams::GetLoggingEnabled() ? 1 : 0);
    VTLogMsgSuccess("    -> Logging Level: %d", VTSystemParams::GetLoggingLevel());

    if (mountPoint.empty()) {
        VTLogMsgError("Failed to create volume");
        postMountFailed(mountPoint);
        return 1;
    }
    VTUTIL_CreatePath(mountPoint);

    // A constructor that throws leaves the pointer null, so the check below handles the failure.
    // Declared before the file system object, the volume is destroyed after it.
    std::unique_ptr<VTVolume> volume;
    try {
        volume = std::make_unique<VTVolume>(profile);
    } catch (const std::exception& e) {
        VTLogException("vantorafs", "main", __LINE__, e);
    }
    if (!volume) {
        VTLogMsgError("Failed to create volume");
        postMountFailed(mountPoint);
        return 1;
    }

    std::unique_ptr<platform::fuse::FileSystem> fileSystem;
    try {
        fileSystem = std::make_unique<platform::fuse::FileSystem>(*volume, true);
    } catch (const std::exception& e) {
        VTLogException("vantorafs", "main", __LINE__, e);
    }
    if (!fileSystem) {
        VTLogMsgError("Failed to create the file system object of the FUSE layer");
        postMountFailed(mountPoint);
        return 1;
    }

    std::vector<std::string> options = VTHelperMountOptions(*profile);
    // These only warn; the options go to the mount unchanged.
    for (const std::string& option : options) {
        if (option == "local") {
            VTLogMsgWarning("Warning: The \"local\" mount option is set. This will cause performance issues and access issues.");
            VTLogMsgWarning("         It is recommended that this option be removed.");
        } else if (option == "noappledouble") {
            VTLogMsgWarning("Warning: The \"noappledouble\" mount option is set. This will cause problems with Microsoft "
                            "Office applications.");
            VTLogMsgWarning("         It is recommended that this option be removed.");
        }
    }

    // Guards the purge at mount and the one at unmount. An id that fails the check stops neither
    // the mount nor the exit, it only leaves the cache folder alone.
    const bool cacheFolderIsSafe = isWellFormedGuid(profile->strSiteGUID);
    if (profile->bInetCachePurgeAtMount) {
        VTLogMsgSuccess("Clearing cache at mount...%@", profile->GetSiteCachePath());
        if (!cacheFolderIsSafe)
            VTLogMsgError("Error clearing cache: %@", "the site's unique id is not well formed; nothing is removed");
        else if (!volume->purgeCache())
            VTLogMsgError("Error clearing cache: %@", "some items could not be removed");
        // Runs whether the purge was refused, partial or complete.
        volume->verifyCacheDirExists();
    }

    VTLogMsgSuccess("Mounting volume with options: %@", VTUTIL_StrArrayToString(options));
    VTErrorHandler* handler = VTErrorHandler::GetErrorHandler();
    std::vector<platform::NotificationCenter::ObserverId> observers;
    for (const char* name : kObservedNames)
        observers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
            name, [handler](const platform::Notification& n) { handler->VTNotificationCallback(n); }));

    // Changes that an earlier run could not send go once the volume is mounted, in the
    // background: a server that is slow or away never holds the mount up.
    VTVolume* served = volume.get();
    // Registered before the mount call, or the notification could be missed. The callback holds a
    // plain pointer to the volume, so this observer must be removed before the volume is
    // destroyed.
    observers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        platform::fuse::kVTFileSystemDidMount,
        [served](const platform::Notification&) { served->uploadDirtyCopiesInBackground(); }));

    // The result is only kept for the exit status: the unmount and the cache steps below run after
    // a failed mount too.
    const int mountResult = fileSystem->mount(mountPoint, options, foreground, false);
    fileSystem->unmount();

    // Files still open when the volume went away keep their changes, and so does every
    // copy not sent yet: they go at the next start, so the helper ends promptly.
    if (int waiting = volume->keepPendingChanges(); waiting > 0)
        VTLogMsgWarning("%d changed files have not reached the server; they stay in the cache and are sent at the "
                        "next start.",
                        waiting);

    if (profile->bInetCachePurgeAtUnmount) {
        VTLogMsgSuccess("Clearing cache...");
        if (cacheFolderIsSafe && volume->purgeCache()) {
            if (platform::FileManager::shared().contentsOfDirectory(profile->GetSiteCachePath()).value_or(
                    std::vector<std::string>{"x"}).empty())
                ::rmdir(profile->GetSiteCachePath().c_str());
        }
    }

    VTLogMsgSuccess("volume unmounted successfully, exiting normally.");
    // Must come before the return, which destroys the volume that the upload observer points to.
    for (auto id : observers) platform::NotificationCenter::defaultCenter().removeObserver(id);
    return mountResult == 0 ? 0 : 1;
}

// Whether the FUSE layer that mounting needs is installed and recent enough.
//
// Installed: the FUSE device (Info.plist key FuseDevicePath, default /dev/fuse) is a
// character device this process can open for reading and writing, and the mount tool
// (FusermountPath, default fusermount3 looked up in the usual folders) is an executable
// file, set-user-id root unless this process runs as root. The version is read from
// "fusermount3 --version" ("fusermount3 version: 3.14.0") and is good when it is at least
// FuseMinimumVersion (default 3.5.0).
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "VTErrorHandler.h"

class VTOSXFUSE : public VTErrorHandler {
public:
    // A version as (major, minor, patch), compared part by part.
    using Version = std::tuple<int, int, int>;

    // The version in the first "<number>.<number>[.<number>]" of a text; a missing patch
    // counts 0. Nothing when the text holds no version.
    static std::optional<Version> ParseVersion(const std::string& text);

    // Checks the device and the mount tool and reads the tool's version; true when both
    // are usable. The version read is kept for IsOSXFuseGoodVersion.
    static bool IsOSXFuseInstalled();
    // True when the version read last is at least the minimum; false while none was read.
    static bool IsOSXFuseGoodVersion();
    // The version read last, if any.
    static std::optional<Version> InstalledVersion();

    // Asks whether to install the FUSE layer; true for Yes.
    static bool AskToInstallOSXFuse();
    // Asks whether to update it. There is no preference pane to update it with on this
    // system: says how to install a newer one and answers false without asking.
    static bool AskToUpdateOSXFuse();
    // There is no installer package among the resources: says how to install the FUSE
    // layer and answers false.
    static bool LaunchOSXFuseInstaller();

    // Forgets the version read (tests).
    static void ResetForTesting();
};

// The command-line switches that do one job without showing a window: "--cfg FOLDER"
// imports the profile templates of a folder, "--mount SITE" starts the helper for a
// site and "--unmount SITE" unmounts it. They run before any window exists, with the
// alerts written to standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

class VTCommandLine {
public:
    enum class Switch { None, Cfg, Mount, Unmount };
    struct Found {
        Switch which = Switch::None;
        std::optional<std::string> value;  // the argument after the switch, if any
    };

    // The first argument after the program (args[0]) that is one of the switches as a
    // whole, in any case of ASCII letters, with the argument that follows it.
    static Found find(const std::vector<std::string>& args);

    // Runs a switch and answers the process's exit status.
    static int run(const Found& found);

    // The application's window needs a display. Nothing when one is there (DISPLAY or
    // WAYLAND_DISPLAY set, or a Qt platform named by QT_QPA_PLATFORM or "-platform" that
    // is neither X11 nor Wayland); otherwise the text that tells the user why the
    // window cannot start and which switches work without a display.
    using GetEnv = const char* (*)(const char* name);
    static std::optional<std::string> missingDisplay(const std::vector<std::string>& args, GetEnv env = nullptr);
    // That text, with the reason given first.
    static std::string needsDisplayText(const std::vector<std::string>& args, const std::string& reason);

    // "~" and a leading "~/" stand for the home folder.
    static std::string expandHome(const std::string& path);

    // Imports every "*.vtsp" file of the folder (or of the folder holding the file) as a
    // template; as root, then gives the folders made for the user back to that user.
    // 0 when everything succeeded, 1 otherwise with the reason on standard error.
    static int runCfg(const std::optional<std::string>& value);
    // 0 when the helper was started for the site, 1 otherwise.
    static int runMount(const std::optional<std::string>& siteName);
    // 0 when the site's volume is not mounted afterwards, 1 otherwise.
    static int runUnmount(const std::optional<std::string>& siteName);
};

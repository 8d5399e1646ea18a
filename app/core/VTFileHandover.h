// Files that the desktop hands to the application (at start or later, from a second
// start), and the two process-wide values that serve them: the pending profile file and
// the launch-finished flag.
#pragma once

#include <functional>
#include <optional>
#include <string>

class VTFileHandover {
public:
    // The largest link file that is read; a larger file is not read at all.
    static constexpr size_t kMaxLinkFileSize = 1024 * 1024;

    // Takes one file. A name ending exactly in ".vtsp" becomes the pending profile file
    // (replacing one not yet taken); when the launch has finished, scheduleImport is
    // called so that the import panel opens shortly; answers true. Any other file is
    // read as a JSON link file whose "url", when it is a web address (http or https), is
    // opened in the browser; answers false in every case of that branch.
    static bool openFile(const std::string& path, const std::function<void()>& scheduleImport);

    // The web address of a link file's text, when it is a JSON object whose "url" is an
    // http or https address.
    static std::optional<std::string> linkFileURL(const std::string& text);

    static std::optional<std::string> pendingProfileFile();
    static void setPendingProfileFile(std::optional<std::string> path);
    // The pending file, which is cleared.
    static std::optional<std::string> takePendingProfileFile();

    static bool launchFinished();
    static void setLaunchFinished(bool finished);
};

// Exporting site profiles to ".vtsp" files: the export panel's password rules and the
// writing of one file.
#pragma once

#include <optional>
#include <string>

class VTProfileExport {
public:
    // The export panel's check, in this order: the password and its confirmation differ;
    // a template needs no password; the password is empty, holds characters outside
    // 7-bit ASCII (the file's key is made from ASCII text), is shorter than 8
    // characters, has no upper-case letter A-Z, or has no character other than white
    // space, ASCII letters and digits. The message key of the refusal, or nothing when
    // the panel may close.
    static std::optional<std::string> checkExportPanel(const std::string& password, const std::string& confirmation,
                                                       bool asTemplate);

    // The file name proposed for a site: "<site>.vtsp".
    static std::string fileNameForSite(const std::string& siteName);

    // Writes the saved site's profile to the file, replacing it whole (mode 0600): under
    // the password, or as a template without user name and passwords. On failure nothing
    // is left at the path but what was there before, the reason is logged and shown as
    // "Export Failed", and the answer is false.
    static bool exportSite(const std::string& siteName, const std::string& path, const std::string& password,
                           bool asTemplate);
};

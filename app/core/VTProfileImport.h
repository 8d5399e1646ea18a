// Importing exported site-profile files (".vtsp"): the check of the import panel, the
// import of one file with the name-conflict questions, and storing the imported profile
// as a new site. Questions and failures go through the installed alert presenter, so the
// deployment switch (which installs the non-interactive one) overwrites nothing.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <vector>

class VTSiteParams;

class VTProfileImport {
public:
    // Imports the profile file at path with the password given ("" for a template),
    // reloading the site list afterwards when asked. 0 when the profile was stored or the
    // file is of another format version (which imports nothing), 1 when the user cancelled
    // a name conflict, else a result code; failures are shown as "Import Failed" and their
    // reason logged.
    using Hook = std::function<unsigned(const std::string& path, const std::string& password, bool reload)>;

    static unsigned importSite(const std::string& path, const std::string& password, bool reloadAfterImport);
    // Replaces the import (tests); null restores the real one.
    static void setHook(Hook hook);
    // What reloads the site list after an import that asked for it (none: nothing).
    static void setSiteListReload(std::function<void()> reload);

    // The import panel's check of a chosen file and the password field.
    enum class PanelCheck {
        Accept,            // the file imports with this password, or is of another version
        PasswordRequired,  // the file is encrypted and the field is empty
        ImportFailed,      // the file cannot be read, or does not decrypt to text
    };
    static PanelCheck checkImportPanel(const std::string& path, const std::string& password);
    // The "Import Failed" alert with the password advice.
    static void showImportFailed();

    // Stores an imported profile as a new site: a new unique id, the passwords encrypted
    // again under it, and for the cloud services no user name or tokens (the site asks
    // for a sign-in). 0, or the save's result code with the reason in the profile's
    // error record.
    static uint64_t saveImportedSiteProfile(VTSiteParams& site);

    // The names of the saved site profiles (the profile files' names without ".plist").
    static std::vector<std::string> savedSiteNames();
};

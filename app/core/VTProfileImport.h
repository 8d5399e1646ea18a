// The step that imports one site-profile file. The import itself is installed by the
// application; until then an import fails and says so.
#pragma once

#include <functional>
#include <string>

class VTProfileImport {
public:
    // Imports the profile file at path with the password given ("" for a template),
    // reloading the site list afterwards when asked. 0 on success, a result code
    // otherwise; the hook reports its failures through the installed alert presenter.
    using Hook = std::function<unsigned(const std::string& path, const std::string& password, bool reload)>;

    static unsigned importSite(const std::string& path, const std::string& password, bool reloadAfterImport);
    // Installs the import (null restores the one that fails).
    static void setHook(Hook hook);
};

#include "VTProfileImport.h"

#include <mutex>

#include "VTErrorHandler.h"
#include "VTResultCodes.h"
#include "VTUtil.h"

namespace {
std::mutex g_lock;
VTProfileImport::Hook g_hook;  // guarded by g_lock
}  // namespace

unsigned VTProfileImport::importSite(const std::string& path, const std::string& password, bool reloadAfterImport) {
    Hook hook;
    {
        std::lock_guard<std::mutex> g(g_lock);
        hook = g_hook;
    }
    if (hook) return hook(path, password, reloadAfterImport);
    VTLogMsgError("Import Failed: %@ (profile import is not available)", path);
    VTUTIL_DisplayMessage("%@", VTUTIL_LoadString("Import Failed"));
    return VT_E_NOTIMPL;
}

void VTProfileImport::setHook(Hook hook) {
    std::lock_guard<std::mutex> g(g_lock);
    g_hook = std::move(hook);
}

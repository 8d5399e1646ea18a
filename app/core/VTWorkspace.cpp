/*
 * Checks web addresses and passes them to the one workspace that the process shares. openWebURL
 * applies isWebURL first and then calls openURL on whatever shared() returns, which is a
 * NoWorkspace that logs and refuses until setShared installs another.
 */
#include "VTWorkspace.h"

#include <mutex>

#include "VTErrorHandler.h"

namespace {

// Without a desktop nothing can be opened.
class NoWorkspace : public VTWorkspace {
public:
    bool openURL(const std::string& url) override {
        VTLogMsgWarning("Cannot open %@: no desktop", url);
        return false;
    }
    bool openFile(const std::string& path) override { return openURL(path); }
    bool revealFolder(const std::string& path) override { return openURL(path); }
};

std::mutex g_lock;
std::shared_ptr<VTWorkspace> g_workspace;  // guarded by g_lock

bool asciiEqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool VTWorkspace::isWebURL(const std::string& url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    size_t colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string_view scheme(url.data(), colon);
    if (!asciiEqualNoCase(scheme, "http") && !asciiEqualNoCase(scheme, "https")) return false;
    std::string_view rest(url.data() + colon + 3, url.size() - colon - 3);
    // Without a delimiter the search gives npos, and substr then takes the whole rest.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    return !host.empty() && host[0] != ':';
}

bool VTWorkspace::openWebURL(const std::string& url) {
    if (!isWebURL(url)) {
        VTLogMsgWarning("Not opened: %@ is not a web address", url);
        return false;
    }
    return shared()->openURL(url);
}

std::shared_ptr<VTWorkspace> VTWorkspace::shared() {
    std::lock_guard<std::mutex> g(g_lock);
    // Also reached after setShared(nullptr), which is how null brings the default back.
    if (!g_workspace) g_workspace = std::make_shared<NoWorkspace>();
    // The caller gets its own reference, so a workspace replaced meanwhile lives until that call
    // ends, and the lock is not held while opening.
    return g_workspace;
}

void VTWorkspace::setShared(std::shared_ptr<VTWorkspace> workspace) {
    std::lock_guard<std::mutex> g(g_lock);
    g_workspace = std::move(workspace);
}

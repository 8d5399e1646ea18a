/*
 * Finds one of three switches among the arguments and does its job without a window, turning the
 * result into an exit status. find yields the switch and its value, run passes them to the
 * matching function, and each of these silences dialogs for its duration, reports a failure on
 * standard error and answers 1. The import also notes missing folders beforehand when it runs as
 * root, so that they can be handed to the user afterwards. missingDisplay and needsDisplayText
 * serve the other case, where a window is wanted but cannot be shown.
 */
#include "VTCommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "VTFolderOwnership.h"
#include "VTHelperLauncher.h"
#include "VTProfileImport.h"
#include "VTSiteParams.h"
#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/foundation/Alerts.h"

namespace {

// Folds only a, so b must be given in lower case: "--CFG" matches "--cfg", but no argument could
// match a b of "--Cfg". Folding by hand keeps the comparison independent of the locale.
bool sameNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// While it lives, questions and messages go to standard error and every question is
// answered no or cancel: nobody is there to answer them.
class UnattendedAlerts {
public:
    // The current presenter is saved in the initialiser, before the body replaces it; the
    // destructor puts it back even when the job ends by an exception.
    UnattendedAlerts() : saved_(platform::alertPresenter()) {
        platform::setAlertPresenter(std::make_shared<platform::NonInteractiveAlerts>(false));
    }
    ~UnattendedAlerts() { platform::setAlertPresenter(saved_); }
    UnattendedAlerts(const UnattendedAlerts&) = delete;
    UnattendedAlerts& operator=(const UnattendedAlerts&) = delete;

private:
    std::shared_ptr<platform::AlertPresenter> saved_;
};

// Prints the reason and answers 1, so that a caller can report and set its exit status in one
// expression.
int fail(const std::string& reason) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
}

// The entries of a folder in the order the file system lists them; none when the
// folder cannot be read.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Imports each profile file directly inside the folder, without descending into subfolders. One
// failed import does not stop the others, but status stays 1 from then on.
int deploy(const std::string& value) {
    std::string folder = VTCommandLine::expandHome(value);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        size_t slash = folder.find_last_of('/');
        // A path to a file stands for its folder: "/a/b.vtsp" gives "/a", "/b.vtsp" gives "/", and
        // "b.vtsp", having no slash, gives ".".
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    }

    // Root makes the user's folders; note now which of them do not exist yet.
    const bool root = ::geteuid() == 0;
    const std::string company = VTSystemParams::GetCompanyNameShort();
    const std::string dataCompany = VTSystemParams::GetUserDataPath() + "/" + company;
    const std::string logsCompany = VTSystemParams::GetUserLogsPath() + "/" + company;
    std::unique_ptr<VTFolderOwnership> ownership;
    // Has to be built before the first import: it records which folders are missing now, and once
    // the import has made them they could not be told from older ones.
    if (root)
        ownership = std::make_unique<VTFolderOwnership>(std::vector<std::string>{
            VTSystemParams::GetUserDataPath() + "/" + company + "/" + VTSystemParams::GetProductNameShort() +
                "/SiteProfiles",
            logsCompany});

    int status = 0;
    for (const std::string& name : folderEntries(folder)) {
        VTLogMsgInfo("File = %@", name);
        // The comparison is exact, so "Work.VTSP" is passed over.
        if (!endsWith(name, ".vtsp")) continue;
        const std::string path = VTUTIL_AddSlash(folder) + name;
        unsigned rc = VTProfileImport::importSite(path, "", false);
        if (rc != 0) status = fail(platform::format("Import of %@ failed (result %u)", path, rc));
    }

    if (root) {
        // Without a known user other than root, the folders keep the owner they have. Otherwise
        // both company folders change hands with all their content, even when every import failed.
        if (std::optional<VTFolderOwnership::Owner> owner = VTFolderOwnership::folderOwner()) {
            if (!ownership->handBack(*owner, {dataCompany, logsCompany}))
                status = fail(platform::format("Cannot give the folders under %@ and %@ to user %u", dataCompany,
                                               logsCompany, unsigned(owner->uid)));
        }
    }
    return status;
}

}  // namespace

VTCommandLine::Found VTCommandLine::find(const std::vector<std::string>& args) {
    static const struct {
        const char* name;
        Switch which;
    } switches[] = {{"--cfg", Switch::Cfg}, {"--mount", Switch::Mount}, {"--unmount", Switch::Unmount}};
    // The position in args decides, not the order of the table: with "--mount Work --cfg /x" the
    // result is Mount with "Work", and the rest is ignored.
    for (size_t i = 1; i < args.size(); ++i) {
        for (const auto& s : switches) {
            if (!sameNoCase(args[i], s.name)) continue;
            Found found{s.which, std::nullopt};
            // The next argument is taken as it is, even if it looks like a switch: "--cfg --mount"
            // gives Cfg with the value "--mount". A switch at the end leaves value unset, which
            // the run functions report.
            if (i + 1 < args.size()) found.value = args[i + 1];
            return found;
        }
    }
    return {};
}

std::optional<std::string> VTCommandLine::missingDisplay(const std::vector<std::string>& args, GetEnv env) {
    if (!env) env = [](const char* name) -> const char* { return std::getenv(name); };
    // A variable that is set but empty counts as not set.
    auto set = [&](const char* name) {
        const char* value = env(name);
        return value && *value;
    };
    // A platform plugin named on the command line or in the environment decides for itself.
    std::string platform;
    // The last "-platform" with a value wins, and the environment is asked only when the arguments
    // name none.
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "-platform" || args[i] == "--platform") platform = args[i + 1];
    if (platform.empty() && set("QT_QPA_PLATFORM")) platform = env("QT_QPA_PLATFORM");
    // An empty name counts as a window system, because the toolkit would then choose one itself.
    // The test is for a prefix, so "wayland-egl" needs a display too, while "offscreen" does not.
    const bool windowSystem = platform.empty() || platform.rfind("xcb", 0) == 0 || platform.rfind("wayland", 0) == 0;
    if (!windowSystem || set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
    return needsDisplayText(args, "Vantora needs a graphical display, and there is none (DISPLAY and "
                                  "WAYLAND_DISPLAY are not set).");
}

std::string VTCommandLine::needsDisplayText(const std::vector<std::string>& args, const std::string& reason) {
    std::string text = reason + "\n";
    // A switch joined to its value is not a switch: say how to write it.
    for (size_t i = 1; i < args.size(); ++i) {
        // Splits at the first equals sign, so the value may hold others: "--cfg=/a=b" is answered
        // with the advice to write --cfg "/a=b".
        const size_t equals = args[i].find('=');
        if (equals == std::string::npos) continue;
        const std::string name = args[i].substr(0, equals);
        if (!sameNoCase(name, "--cfg") && !sameNoCase(name, "--mount") && !sameNoCase(name, "--unmount")) continue;
        text += platform::format("\"%@\" is not a switch: write the value as an argument of its own, as in "
                                 "%@ \"%@\".\n",
                                 args[i], name, args[i].substr(equals + 1));
    }
    text += "Without a display these switches work, each followed by its value as an argument of its own:\n"
            "  --cfg FOLDER     imports the site profiles of a folder\n"
            "  --mount SITE     connects a saved site\n"
            "  --unmount SITE   disconnects a saved site";
    return text;
}

std::string VTCommandLine::expandHome(const std::string& path) {
    if (path == "~") return VTUTIL_HomeFolder();
    // Only the caller's own home is expanded; "~/Sites" loses its first two characters and is
    // joined to the home folder, while "~bob/Sites" comes back unchanged.
    if (path.rfind("~/", 0) == 0) return VTUTIL_AddSlash(VTUTIL_HomeFolder()) + path.substr(2);
    return path;
}

int VTCommandLine::run(const Found& found) {
    switch (found.which) {
    case Switch::Cfg: return runCfg(found.value);
    case Switch::Mount: return runMount(found.value);
    case Switch::Unmount: return runUnmount(found.value);
    case Switch::None: break;
    }
    return 0;
}

int VTCommandLine::runCfg(const std::optional<std::string>& value) {
    UnattendedAlerts unattended;
    if (!value || value->empty()) return fail("--cfg needs a folder of site profiles");
    // Nothing may escape from here, since the result becomes the exit status: an exception is
    // logged, printed and answered with 1.
    try {
        return deploy(*value);
    } catch (const std::exception& e) {
        VTLogException("VTCommandLine", "runCfg", __LINE__, e);
        return fail(platform::format("--cfg %@ failed: %@", *value, e.what()));
    } catch (...) {
        VTLogUnknownException("VTCommandLine", "runCfg", __LINE__);
        return fail(platform::format("--cfg %@ failed", *value));
    }
}

int VTCommandLine::runMount(const std::optional<std::string>& siteName) {
    UnattendedAlerts unattended;
    if (!siteName) return fail("--mount needs a site name");
    std::shared_ptr<VTSiteParams> site = VTSiteParams::initFromFile(*siteName);
    if (!site) return fail(platform::format("No site profile named %@", *siteName));
    std::optional<std::string> helper = site->GetMountFileSystemPath();
    if (!helper) return fail("The file-system helper vantorafs is missing");
    // A negative result means that the helper did not start. Success says only that it was
    // started, not that the volume is already mounted.
    if (VTHelperLauncher::launch(*helper, site->GetMountArgsArray()) < 0)
        return fail(platform::format("Cannot start %@", *helper));
    return 0;
}

int VTCommandLine::runUnmount(const std::optional<std::string>& siteName) {
    UnattendedAlerts unattended;
    if (!siteName) return fail("--unmount needs a site name");
    std::shared_ptr<VTSiteParams> site = VTSiteParams::initFromFile(*siteName);
    if (!site) return fail(platform::format("No site profile named %@", *siteName));
    return site->DoUnmount(true) == 0 ? 0 : 1;
}

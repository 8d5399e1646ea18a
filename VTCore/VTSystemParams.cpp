/*
 * Answers what the product is called, what its settings say and where the user's files belong. The
 * folder getters build on one another: userBaseFolder picks the user's base folder,
 * GetUserApplicationSupportPath adds the bundle's names and creates the result, and the settings
 * file lies inside it. Settings are not held in memory here: each getter reads the file again and
 * each setter writes it back whole. The state kept between calls is the identity functions with
 * the remembered output of "who", under one lock, and the single shared object.
 */
#include "VTSystemParams.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "VTUtil.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"

namespace {

// Guards the two functions below and the output remembered in whoOutput. It is not recursive, and
// the replacement functions run while it is held, so they must not call back into effectiveUid,
// whoOutput or SetIdentityForTesting.
std::mutex g_identityLock;
std::function<uid_t()> g_euid;
std::function<std::string()> g_who;

uid_t effectiveUid() {
    std::lock_guard<std::mutex> g(g_identityLock);
    return g_euid ? g_euid() : ::geteuid();
}

// The output of "who". It is asked once per process: a root process serves the user who
// was logged in when it started, and the folders are looked up far too often to start a
// program each time.
std::string whoOutput() {
    std::string out;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> g(g_identityLock);
        // A replacement is asked on every call and its answer is not remembered, so installing or
        // removing one takes effect at once.
        if (g_who) return g_who();
        // The optional tells "not asked yet" from "asked, with no output": an empty answer is
        // remembered too, and the program is not started again.
        static std::optional<std::string> cached;
        if (!cached) {
            cached = platform::runProcess("/usr/bin/who", {}).out;
            fresh = true;
        }
        out = *cached;
    }
    // For the log, not the terminal; logged outside the lock, as making the log's
    // handler may ask for the user again.
    if (fresh) VTLogMsgDebug("who returned: %@", out);
    return out;
}

// Gives an empty string when the lookup fails, the user is unknown or the entry does not fit the
// buffer; userBaseFolder then falls back to the process's own folders. The entry's strings lie in
// buf, so the folder must be copied into the result before returning.
std::string homeOfUser(const std::string& name) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// The base folder of one kind ($XDG_DATA_HOME or $XDG_STATE_HOME with its default below
// the home folder) for the user this process works for.
std::string userBaseFolder(const char* xdgVariable, const char* defaultBelowHome) {
    // For root the XDG variable is not consulted once a user's home is found. With
    // SUDO_USER=user1, whose home is /home/user1, the data folder is /home/user1/.local/share. If
    // no user or no home is found, root is treated like any other user below.
    if (effectiveUid() == 0) {
        std::string user;
        // An unset, empty or "root" SUDO_USER names no other user, so the first name in the output
        // of "who" decides.
        if (const char* sudo = std::getenv("SUDO_USER"); sudo && *sudo && std::string(sudo) != "root")
            user = sudo;
        else
            user = VTSystemParams::GetRealUserName();
        if (!user.empty()) {
            std::string home = homeOfUser(user);
            if (!home.empty()) return home + "/" + defaultBelowHome;
        }
    }
    const char* xdg = std::getenv(xdgVariable);
    // Only an absolute path counts; a relative or empty value is ignored and the default below the
    // home folder is used.
    if (xdg && xdg[0] == '/') return xdg;
    return VTUTIL_HomeFolder() + "/" + defaultBelowHome;
}

std::string infoString(const char* key, const char* def) {
    return VTSystemParams::GetBundleObject(key, platform::Value(def)).stringValue();
}

}  // namespace

// Writes the default settings when the file cannot be read. A readable file is left as it is, even
// if some keys are absent from it.
VTSystemParams::VTSystemParams() {
    if (!platform::plist::readFile(GetUserDefaultsFile()))
        platform::plist::writeFileAtomically(GetUserDefaultsFile(), initUserDefaultsDictionary());
    VTLogMsgDebug("Loading VTSysParams...");
}

VTSystemParams* VTSystemParams::GetSystemParams() {
    // Concurrent first calls still make one object, as a local static is initialised once. Nothing
    // reached from the constructor may call this method, since the initialisation would then wait
    // on itself.
    static VTSystemParams* shared = new VTSystemParams();  // lives as long as the process
    return shared;
}

// One dictionary answers the query: the localised one when it has entries, otherwise the plain
// one. A key absent from the chosen dictionary gives def; the other is not tried.
platform::Value VTSystemParams::GetBundleObject(const std::string& key, const platform::Value& def) {
    auto bundle = platform::Bundle::main();
    if (!bundle) return def;
    const platform::Value* dict = bundle->localizedInfoDictionary();
    if (!dict || !dict->dict() || dict->dict()->empty()) dict = bundle->infoDictionary();
    if (!dict) return def;
    const platform::Value* v = dict->find(key);
    return v ? *v : def;
}

// This name and the short product name become folder names in GetUserApplicationSupportPath, so a
// changed bundle value makes the program look for settings, profiles and cache in a different
// folder.
std::string VTSystemParams::GetCompanyNameShort() { return infoString("CompanyNameShort", "Quillan Technologies"); }
std::string VTSystemParams::GetProductNameShort() { return infoString("CFBundleName", "Vantora"); }
std::string VTSystemParams::GetProductNameLong() {
    return infoString("CFBundleDisplayName", "Vantora for Mac OS X");
}

// Unlike GetBundleObject, this tries the plain dictionary when the localised one lacks the key.
std::optional<std::string> VTSystemParams::GetProductSupportURL() {
    auto bundle = platform::Bundle::main();
    if (!bundle) return std::nullopt;
    for (const platform::Value* dict : {bundle->localizedInfoDictionary(), bundle->infoDictionary()}) {
        if (const platform::Value* v = dict ? dict->find("ProductSupportURL") : nullptr)
            return v->stringValue();
    }
    return std::nullopt;
}

// Starting content both for a new file and for a change made while the file holds no readable
// dictionary.
platform::Value VTSystemParams::initUserDefaultsDictionary() {
    platform::Dict d;
    d["RunAtStartup"] = false;
    d["CloseQuitsApp"] = true;
    d["LoggingEnabled"] = false;
    d["LoggingLevel"] = 0;
    return platform::Value(std::move(d));
}

std::string VTSystemParams::GetUserDefaultsFile() { return GetUserApplicationSupportPath() + "/defaults.pList"; }

platform::Value VTSystemParams::GetUserDefaultsValue(const std::string& key) {
    std::optional<platform::Value> file = platform::plist::readFile(GetUserDefaultsFile());
    const platform::Value* v = file ? file->find(key) : nullptr;
    return v ? *v : platform::Value();
}

// Reads the file, changes one key and writes everything back. Without a readable dictionary it
// starts from the defaults, so setting VolumesFolder then writes five keys: the four defaults and
// the new one.
platform::Value VTSystemParams::SetUserDefaultsValue(const std::string& key, const platform::Value& value) {
    const std::string path = GetUserDefaultsFile();
    std::optional<platform::Value> file = platform::plist::readFile(path);
    platform::Value dict = (file && file->isDict()) ? *file : initUserDefaultsDictionary();
    dict[key] = value;
    platform::plist::writeFileAtomically(path, dict);  // a failed write is not reported
    return value;
}

bool VTSystemParams::GetCloseQuitsApp() { return GetUserDefaultsValue("CloseQuitsApp").boolValue(); }
bool VTSystemParams::GetRunAtStartup() { return GetUserDefaultsValue("RunAtStartup").boolValue(); }
bool VTSystemParams::GetLoggingEnabled() { return GetUserDefaultsValue("LoggingEnabled").boolValue(); }
int VTSystemParams::GetLoggingLevel() { return GetUserDefaultsValue("LoggingLevel").intValue(); }

bool VTSystemParams::SetCloseQuitsApp(bool value) {
    SetUserDefaultsValue("CloseQuitsApp", value);
    return value;
}
bool VTSystemParams::SetRunAtStartup(bool value) {
    SetUserDefaultsValue("RunAtStartup", value);
    return value;
}
bool VTSystemParams::SetLoggingEnabled(bool value) {
    // The value goes to two places: the error handler of this process, and the file, which
    // GetLoggingEnabled reads.
    VTErrorHandler::GetErrorHandler()->setM_bLoggingEnabled(value);
    SetUserDefaultsValue("LoggingEnabled", value);
    return value;
}
int VTSystemParams::SetLoggingLevel(int value) {
    VTErrorHandler::GetErrorHandler()->setM_iLoggingLevel(value);
    SetUserDefaultsValue("LoggingLevel", value);
    return value;
}

std::string VTSystemParams::GetVolumesFolder() {
    platform::Value v = GetUserDefaultsValue("VolumesFolder");
    // A value of another type counts as not set; it is not converted to text.
    return v.isString() ? *v.string() : std::string();
}

// Takes the first word of the first line: "user1 tty7" gives "user1". Empty output gives an empty
// name, which userBaseFolder treats as no user.
std::string VTSystemParams::GetRealUserName() {
    std::string out = whoOutput();
    size_t end = out.find_first_of(" \t\n");
    return out.substr(0, end);
}

std::string VTSystemParams::GetUserDataPath() { return userBaseFolder("XDG_DATA_HOME", ".local/share"); }

std::string VTSystemParams::GetUserApplicationSupportPath() {
    std::string path = GetUserDataPath() + "/" + GetCompanyNameShort() + "/" + GetProductNameShort();
    // The result is not checked: the path is returned even when the folder could not be made.
    VTUTIL_CreatePath(path);
    return path;
}

// Asking for this path creates only the application-support folder, not SiteProfiles itself; the
// same holds for Cache below.
std::string VTSystemParams::GetUserSiteProfilesPath() { return GetUserApplicationSupportPath() + "/SiteProfiles"; }
std::string VTSystemParams::GetUserCachePath() { return GetUserApplicationSupportPath() + "/Cache"; }
std::string VTSystemParams::GetUserLogsPath() { return userBaseFolder("XDG_STATE_HOME", ".local/state"); }
std::string VTSystemParams::GetUserConfigPath() { return userBaseFolder("XDG_CONFIG_HOME", ".config"); }

// Joins the short version and the build: "3.5" and "12" give "3.5.12", the form versionPart takes
// apart.
std::string VTSystemParams::GetProductVersionString() const {
    auto bundle = platform::Bundle::main();
    const platform::Value* info = bundle ? bundle->infoDictionary() : nullptr;
    const platform::Value* shortVersion = info ? info->find("CFBundleShortVersionString") : nullptr;
    if (!shortVersion) return "3.5.0";
    const platform::Value* build = info->find("CFBundleVersion");
    return platform::format("%@.%@", *shortVersion, build ? *build : platform::Value());
}

// index must be 0, 1 or 2. Parts that are missing or not numeric stay 0: "3.5" gives 3, 5 and 0.
// Anything after the third number is ignored.
int VTSystemParams::versionPart(int index) {
    std::string text = GetSystemParams()->GetProductVersionString();
    for (char& c : text)
        if (c == '.') c = ' ';
    int parts[3] = {0, 0, 0};
    std::sscanf(text.c_str(), "%d %d %d", &parts[0], &parts[1], &parts[2]);
    return parts[index];
}

int VTSystemParams::GetProductVersionMajor() const { return versionPart(0); }
int VTSystemParams::GetProductVersionMinor() const { return versionPart(1); }
int VTSystemParams::GetProductVersionBuild() const { return versionPart(2); }

std::string VTSystemParams::GetDeviceInfo() {
    // Zeroed, so that the fields are empty strings rather than stray bytes if uname fails.
    struct utsname u {};
    ::uname(&u);
    std::string osName = "Linux";
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // 12 is the length of "PRETTY_NAME=". A matching pair of quotes around the rest is then
        // removed; the size check keeps a lone quote from being taken for a pair.
        osName = line.substr(12);
        if (osName.size() >= 2 && (osName.front() == '"' || osName.front() == '\'') && osName.back() == osName.front())
            osName = osName.substr(1, osName.size() - 2);
        break;
    }
    std::string version = std::string(u.sysname) + " " + u.release;
    return platform::format("%@ : %@ %@\nLanguage code:%@", u.machine, osName, version,
                            platform::preferredLanguages().front());
}

void VTSystemParams::SetIdentityForTesting(std::function<uid_t()> euid, std::function<std::string()> who) {
    std::lock_guard<std::mutex> g(g_identityLock);
    g_euid = std::move(euid);
    g_who = std::move(who);
}

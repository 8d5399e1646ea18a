/*
 * Writes, recognises and removes the desktop entry that starts the program at log-in. entryText
 * derives the entry from the installed desktop file, points it at the running program and closes
 * it with a SHA-256 digest of everything before. state recomputes that digest, so an entry edited
 * since then, or made by other means, reads as Foreign. write and remove do not ask state
 * themselves; a caller that wants to spare a foreign entry has to check first.
 */
#include "VTAutostart.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VTSystemParams.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Bundle.h"

namespace fs = std::filesystem;

namespace VTAutostart {
namespace {

// The "X-" start is the desktop entry format's form for private keys. The equals sign is part of
// the constant, because state measures the digest's position by its length.
const char kDigestKey[] = "X-Vantora-Autostart-Digest=";

// Empty means no override, here and for the executable, so setSourcesForTesting with two empty
// strings brings the real sources back.
std::string& desktopFileOverride() {
    static std::string path;
    return path;
}
std::string& executableOverride() {
    static std::string path;
    return path;
}

std::string runningProgram() {
    if (!executableOverride().empty()) return executableOverride();
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

// The installation prefix of the running program: the folder above its bin folder.
fs::path programPrefix() { return fs::path(runningProgram()).parent_path().parent_path(); }

// ok tells a file that cannot be opened from an empty one; the text is empty in both cases.
std::string readText(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = bool(in);
    return ok ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

std::string digestOf(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : platform::crypto::sha256(platform::crypto::bytesOf(text))) {
        // High half first, so the byte 0xa7 gives "a7". state compares digests as text, so the
        // letters must stay lower case.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The program's argument as the Exec key wants it: quoted when it holds anything but
// plain path characters, with the quoting's escapes, and then every backslash doubled
// for the key's own string escapes.
std::string execArgument(const std::string& path) {
    // An empty path is not plain and comes out as a pair of quotes.
    bool plain = !path.empty();
    for (char c : path)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-", c))) plain = false;
    if (plain) return path;
    std::string quoted = "\"";
    for (char c : path) {
        if (std::strchr("\"`$\\", c)) quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    // Must run last, as it also doubles the backslashes just added: /opt/a$b is first quoted as
    // "/opt/a\$b" and then written as "/opt/a\\$b".
    for (char c : quoted) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// The arguments of an Exec value as written (quotes and escapes kept).
std::vector<std::string> execWords(const std::string& value) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) words.push_back(std::exchange(word, std::string()));
            inWord = false;
            continue;
        }
        inWord = true;
        word += c;
        // The character after a backslash is taken along unjudged, so an escaped quote does not
        // end the quoted part. The value "/opt/My App/run" %U gives two words, the first still in
        // its quotes.
        if (c == '\\' && i + 1 < value.size()) word += value[++i];
        else if (c == '"') quoted = !quoted;
    }
    if (inWord) words.push_back(word);
    return words;
}

// The file a program word names: a path as it stands, a bare name looked up in PATH.
fs::path programFile(std::string word) {
    // Only the outer quotes come off and escapes stay. A name with escapes will normally fail
    // sameFile, and execValue then writes the running program's path instead.
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
    if (word.find('/') != std::string::npos) return word;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / word;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

bool sameFile(const fs::path& a, const std::string& b) {
    std::error_code ec;
    // Compares the files themselves, so a symbolic link to the program counts as the program. An
    // error, such as a missing file, answers false.
    return !a.empty() && !b.empty() && fs::equivalent(a, b, ec);
}

// The Exec value for the entry: the installed command without its file placeholders, its
// program replaced by the running one unless it names that very file.
std::string execValue(const std::string& installed) {
    std::vector<std::string> words = execWords(installed);
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Only whole words are dropped: "%U" goes, while "%%" or a code inside a longer word
        // stays.
        if (i > 0 && w.size() == 2 && w[0] == '%' && std::strchr("fFuUdDnNickvm", w[1])) continue;
        std::string word = w;
        // With /opt/v/bin/app running, "app %U" stays "app" if PATH leads to that same file, and
        // becomes "/opt/v/bin/app" otherwise.
        if (i == 0 && !sameFile(programFile(w), runningProgram())) word = execArgument(runningProgram());
        out += (out.empty() ? "" : " ") + word;
    }
    // An empty Exec value, such as that of the built-in entry in entryText, ends here as the
    // running program alone.
    return out.empty() ? execArgument(runningProgram()) : out;
}

// Whether a theme icon of this name is installed where the desktop looks for it.
bool themeIconInstalled(const std::string& name) {
    std::vector<fs::path> roots = {programPrefix() / "share"};
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    // These two folders are the desktop standard's default for a variable that is unset or empty.
    std::stringstream dirs(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty()) roots.emplace_back(dir);
    roots.emplace_back(VTSystemParams::GetUserDataPath());
    std::error_code ec;
    for (const fs::path& root : roots) {
        fs::path hicolor = root / "icons/hicolor";
        if (!fs::is_directory(hicolor, ec)) continue;
        // One folder per icon size, so a hit looks like icons/hicolor/48x48/apps/name.png; any
        // size will do.
        for (const auto& size : fs::directory_iterator(hicolor, ec))
            for (const char* ext : {".png", ".svg"})
                if (fs::exists(size.path() / "apps" / (name + ext), ec)) return true;
    }
    return false;
}

// The Icon value: the installed theme name, or the program's own icon file when no
// theme holds that name.
std::string iconValue(const std::string& installed) {
    // An absolute path is kept without testing that the file exists.
    if (installed.empty() || installed.front() == '/' || themeIconInstalled(installed)) return installed;
    auto bundle = platform::Bundle::main();
    std::string own = bundle ? bundle->resourcePath() + "/vttrayicon.png" : std::string();
    std::error_code ec;
    return !own.empty() && fs::exists(own, ec) ? own : installed;
}

std::string installedDesktopFile() {
    if (!desktopFileOverride().empty()) return desktopFileOverride();
    // For /opt/v/bin/app this is /opt/v/share/applications, with the same file name as the
    // autostart entry.
    return (programPrefix() / "share/applications" / entryName()).string();
}

}  // namespace

std::string entryName() {
    return VTSystemParams::GetBundleObject("CFBundleIdentifier", platform::Value("com.quillantech.vantora"))
               .stringValue() +
           ".desktop";
}

std::string entryPath() { return VTSystemParams::GetUserConfigPath() + "/autostart/" + entryName(); }

std::string entryText() {
    bool ok = false;
    // The built-in text needs its empty Exec line: the loop below rewrites the lines it meets and
    // adds none but the digest.
    std::string installed = readText(installedDesktopFile(), ok);
    if (!ok)
        installed = "[Desktop Entry]\nType=Application\nName=" + VTSystemParams::GetProductNameShort() +
                    "\nExec=\nIcon=vantora\nTerminal=false\n";
    // The main group only, without the keys that do not belong in a log-in entry.
    std::string body;
    bool inMain = false;
    std::stringstream lines(installed);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Leaving the main group drops the lines of other groups, such as extra actions,
            // together with their headers.
            inMain = line == "[Desktop Entry]";
            if (inMain) body += line + "\n";
            continue;
        }
        if (!inMain) continue;
        if (line.rfind("Exec=", 0) == 0)
            line = "Exec=" + execValue(line.substr(5));
        else if (line.rfind("Icon=", 0) == 0)
            line = "Icon=" + iconValue(line.substr(5));
        else if (line.rfind("MimeType=", 0) == 0 || line.rfind("TryExec=", 0) == 0 || line.rfind(kDigestKey, 0) == 0)
            continue;
        body += line + "\n";
    }
    return body + kDigestKey + digestOf(body) + "\n";
}

State state() {
    bool ok = false;
    std::string text = readText(entryPath(), ok);
    if (!ok) {
        std::error_code ec;
        // The link itself is examined, so a dangling symbolic link is Foreign and not Absent, as
        // is a file that exists but cannot be read.
        return fs::symlink_status(entryPath(), ec).type() == fs::file_type::not_found ? State::Absent
                                                                                        : State::Foreign;
    }
    const size_t at = text.rfind(std::string("\n") + kDigestKey);
    if (at == std::string::npos) return State::Foreign;
    // The cut keeps the line break before the key, because entryText took the digest over a body
    // ending in one. Lines added below the digest become part of the text compared and make the
    // entry Foreign.
    const std::string body = text.substr(0, at + 1);
    std::string digest = text.substr(at + 1 + std::strlen(kDigestKey));
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
    return digest == digestOf(body) ? State::Ours : State::Foreign;
}

bool write(std::string& error) {
    const std::string path = entryPath();
    const std::string folder = fs::path(path).parent_path().string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = folder + ": " + ec.message();
        return false;
    }
    const std::string text = entryText();
    // Made in the target's own folder so that the rename stays within one file system and replaces
    // the entry in one step; a reader sees the old entry or the new one, never half of it.
    std::string temp = folder + "/." + entryName() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp creates the file for its owner alone, hence the wider mode. A short write counts as
    // a failure.
    bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // Kept now, since close and unlink may change errno before the message is made.
    int saved = errno;
    written = ::close(fd) == 0 && written;
    if (written && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    if (written) saved = errno;
    ::unlink(temp.c_str());
    error = path + ": " + std::strerror(saved);
    return false;
}

bool remove(std::string& error) {
    const std::string path = entryPath();
    // An entry that is already gone counts as removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
}

void setSourcesForTesting(const std::string& desktopFile, const std::string& executable) {
    desktopFileOverride() = desktopFile;
    executableOverride() = executable;
}

}  // namespace VTAutostart

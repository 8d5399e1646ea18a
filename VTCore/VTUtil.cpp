/*
 * Offers text, path and folder helpers that keep no state between calls. VTSystemParams builds its
 * folders with VTUTIL_HomeFolder and VTUTIL_CreatePath, and in turn supplies the product name
 * returned here.
 */
#include "VTUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <sys/stat.h>

#include "VTSystemParams.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"

std::string VTUTIL_URLEncode(const std::string& text) { return VTUTIL_PrecomposeURLEncode(text, false); }

std::string VTUTIL_PrecomposeURLEncode(const std::string& text, bool precompose) {
    static constexpr std::string_view kKept = "-_.!~*'();/:@&=+$,";
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string source = precompose ? platform::text::nfc(text) : text;
    std::string out;
    out.reserve(source.size() + source.size() / 4);
    // Works on bytes, not characters: "é" is C3 A9 in UTF-8 and becomes "%C3%A9". "%" is not kept
    // either, so text that is already encoded gets encoded again: "%20" becomes "%2520".
    for (unsigned char c : source) {
        bool kept = (c < 128 && std::isalnum(c)) || (c != 0 && kKept.find(static_cast<char>(c)) != std::string_view::npos);
        if (kept) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string VTUTIL_Trim(const std::string& text, const std::string& characters) {
    size_t b = text.find_first_not_of(characters);
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(characters);
    return text.substr(b, e - b + 1);
}

std::string VTUTIL_LoadString(const std::string& key) {
    if (key.empty()) return key;
    auto bundle = platform::Bundle::main();
    if (!bundle) return key;
    const std::string* found = nullptr;
    if (const platform::StringsTable* t = bundle->table("Localizable")) {
        auto it = t->find(key);
        // An entry equal to its key counts as untranslated, which gives the English table its
        // turn.
        if (it != t->end() && it->second != key) found = &it->second;
    }
    if (!found) {
        if (const platform::StringsTable* en = bundle->table("Localizable", "en")) {
            auto it = en->find(key);
            if (it != en->end()) found = &it->second;
        }
    }
    // An empty translation would show nothing, so the key is returned instead.
    return (found && !found->empty()) ? *found : key;
}

unsigned VTUTIL_CreatePath(const std::string& path) {
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    bool ok = !path.empty();
    // Makes each prefix that ends before a "/" or at the end: "/a/b" makes "/a", then "/a/b".
    // Starting at 1 skips the leading "/".
    for (size_t pos = 1; ok && pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        // EEXIST also comes back when a plain file has the name; the stat after the loop catches
        // that case.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) ok = false;
    }
    if (ok && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    std::fprintf(stderr, "Failed to create path: %s\n", path.c_str());
    return VT_E_CREATEPATH;
}

std::string VTUTIL_LastPathComponent(const std::string& path) { return platform::path::lastComponentOf(path); }

std::string VTUTIL_AddSlash(const std::string& path) {
    // An empty path becomes "/".
    return (!path.empty() && path.back() == '/') ? path : path + "/";
}

std::string VTUTIL_DelSlash(const std::string& path) {
    // Removes one slash at most, so "/" becomes empty and "a//" becomes "a/".
    return (!path.empty() && path.back() == '/') ? path.substr(0, path.size() - 1) : path;
}

std::string VTUTIL_StrArrayToString(const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += list[i];
    }
    return out;
}

std::string VTUTIL_ProductNameLong() { return VTSystemParams::GetProductNameLong(); }

std::string VTUTIL_HomeFolder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset. The password entry of the effective user is next, and "/" is
    // the last resort.
    if (home && *home) return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return "/";
}

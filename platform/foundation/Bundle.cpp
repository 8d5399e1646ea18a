/*
 * Finds the program's resource folder and reads its property list and localized string tables. A
 * file's bytes are turned into UTF-8 according to their byte-order mark, then StringsParser walks
 * them once into a key-value table. Languages come from the environment in order of preference,
 * and lookups take the first language that has the wanted table. The outcome of the search for the
 * main bundle is remembered under a lock, and each bundle caches its tables under its own lock,
 * including those that could not be read.
 */
#include "platform/foundation/Bundle.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"

namespace platform {

namespace {

// ---- Text encodings ----

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 (after its byte-order mark) to UTF-8; nothing on an odd length or a lone
// surrogate.
std::optional<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    // Byte order decides which byte is the high one: little-endian 41 00 gives hi 00 and lo 41, so
    // U+0041.
    auto unit = [&](size_t i) {
        auto hi = static_cast<uint8_t>(bytes[bigEndian ? i : i + 1]);
        auto lo = static_cast<uint8_t>(bytes[bigEndian ? i + 1 : i]);
        return static_cast<uint32_t>(hi << 8 | lo);
    };
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t u = unit(i);
        if (isHighSurrogate(u)) {
            if (i + 2 >= bytes.size()) return std::nullopt;
            uint32_t low = unit(i + 2);
            if (!isLowSurrogate(low)) return std::nullopt;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (isLowSurrogate(u)) {
            return std::nullopt;
        }
        text::appendUtf8(out, u);
    }
    return out;
}

// ---- The ".strings" syntax ----

class StringsParser {
public:
    explicit StringsParser(std::string_view text) : s_(text) {}

    // Reads entries of the form key = value; or key; until the text or the brace ends. One
    // malformed entry fails the whole table, so callers never see a partial one.
    std::optional<StringsTable> parse() {
        StringsTable table;
        if (!skipBlanks()) return std::nullopt;
        // The text may be written as one dictionary in braces.
        bool braced = i_ < s_.size() && s_[i_] == '{';
        if (braced) {
            ++i_;
            if (!skipBlanks()) return std::nullopt;
        }
        for (;;) {
            if (i_ >= s_.size()) break;
            if (braced && s_[i_] == '}') break;
            std::string key;
            if (!token(&key) || !skipBlanks()) return std::nullopt;
            std::string value;
            if (i_ < s_.size() && s_[i_] == '=') {
                ++i_;
                if (!skipBlanks() || !token(&value) || !skipBlanks()) return std::nullopt;
            } else {
                // An entry with no value stands for itself: OK; maps OK to OK.
                value = key;
            }
            // The semicolon is required after the last entry too.
            if (i_ >= s_.size() || s_[i_] != ';') return std::nullopt;
            ++i_;
            // A repeated key keeps its last value.
            table.insert_or_assign(std::move(key), std::move(value));
            if (!skipBlanks()) return std::nullopt;
        }
        if (braced) {
            // The loop also ends when the text runs out, so a missing closing brace is caught
            // here. After the brace only blanks and comments may follow.
            if (i_ >= s_.size()) return std::nullopt;
            ++i_;
            if (!skipBlanks() || i_ != s_.size()) return std::nullopt;
        }
        return table;
    }

private:
    // A slash counts as part of a word, so a comment straight after an unquoted word is not seen
    // as one; it needs a blank in between.
    static bool isUnquoted(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '$' || c == ':' || c == '/' || c == '-';
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Skips white space and comments; false on an unterminated block comment.
    bool skipBlanks() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (s_.substr(i_).starts_with("/*")) {
                // The search starts past the opening mark, so its star cannot also serve as the
                // start of the closing one.
                size_t end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) return false;
                i_ = end + 2;
            } else if (s_.substr(i_).starts_with("//")) {
                size_t end = s_.find('\n', i_);
                i_ = end == std::string_view::npos ? s_.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    // A quoted string or an unquoted word.
    bool token(std::string* out) {
        if (i_ >= s_.size()) return false;
        if (s_[i_] == '"') return quoted(out);
        size_t start = i_;
        while (i_ < s_.size() && isUnquoted(s_[i_])) ++i_;
        if (i_ == start) return false;
        out->assign(s_.substr(start, i_ - start));
        return true;
    }

    // Reads \U with one to four hex digits (a UTF-16 unit), after the "\U".
    bool utf16Unit(uint32_t* unit) {
        uint32_t u = 0;
        size_t digits = 0;
        // Stops at four digits, so 00e9t gives 0xE9 and leaves the t as ordinary text.
        while (digits < 4 && i_ < s_.size() && hexDigit(s_[i_]) >= 0) {
            u = u * 16 + static_cast<uint32_t>(hexDigit(s_[i_]));
            ++i_;
            ++digits;
        }
        *unit = u;
        return digits > 0;
    }

    // Copies bytes up to the closing quote, resolving escapes, and sets out only on success.
    // Multi-byte UTF-8 passes through untouched, since its bytes never equal a quote or backslash.
    bool quoted(std::string* out) {
        ++i_;  // the opening quote
        std::string s;
        for (;;) {
            if (i_ >= s_.size()) return false;
            char c = s_[i_++];
            if (c == '"') break;
            if (c != '\\') {
                s += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
                case 'n': s += '\n'; break;
                case 't': s += '\t'; break;
                case 'r': s += '\r'; break;
                case 'a': s += '\a'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'v': s += '\v'; break;
                case 'U':
                case 'u': {
                    uint32_t u = 0;
                    if (!utf16Unit(&u)) return false;
                    if (isHighSurrogate(u)) {
                        // Combines with a following \U low surrogate.
                        uint32_t low = 0;
                        // If the next escape is not a low half, the position goes back so that it
                        // is read again on its own: \UD83D\U0041 gives U+FFFD and then A.
                        size_t save = i_;
                        if (i_ + 1 < s_.size() && s_[i_] == '\\' &&
                            (s_[i_ + 1] == 'U' || s_[i_ + 1] == 'u')) {
                            i_ += 2;
                            if (utf16Unit(&low) && isLowSurrogate(low)) {
                                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                            } else {
                                i_ = save;
                            }
                        }
                    }
                    // An unpaired half has no UTF-8 form, so it becomes the replacement character;
                    // in UTF-16 input the same thing fails the whole text instead.
                    text::appendUtf8(s, isHighSurrogate(u) || isLowSurrogate(u) ? 0xFFFD : u);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        // Up to three octal digits.
                        uint32_t v = static_cast<uint32_t>(e - '0');
                        // The first digit is already read, so at most two follow. The value is a
                        // code point, not a raw byte: \351 is 3*64 + 5*8 + 1 = 233, written as the
                        // two bytes of U+00E9.
                        for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7';
                             ++k) {
                            v = v * 8 + static_cast<uint32_t>(s_[i_++] - '0');
                        }
                        text::appendUtf8(s, v);
                    } else {
                        // \" \\ \' and any other character stand for themselves.
                        s += e;
                    }
            }
        }
        *out = std::move(s);
        return true;
    }

    // Views the caller's text without copying it, so that text must outlive the parser.
    std::string_view s_;
    size_t i_ = 0;
};

// ---- Files and languages ----

std::optional<std::string> readWholeFile(const std::string& path) {
    std::error_code ec;
    // The error-code overload makes a missing path return false instead of throwing, and
    // directories are turned away before the stream opens them.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<StringsTable> readStringsFile(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes) return std::nullopt;
    return parseStrings(*bytes);
}

// A language or table name must stay inside its folder.
bool isSafeName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// "de_DE.UTF-8@euro" adds "de_DE" and "de"; "C" and "POSIX" add nothing.
void addLocale(std::string_view locale, std::vector<std::string>& out) {
    size_t cut = locale.find_first_of(".@");
    if (cut != std::string_view::npos) locale = locale.substr(0, cut);
    if (locale.empty() || locale == "C" || locale == "POSIX") return;
    auto add = [&](std::string_view lang) {
        for (const auto& have : out) {
            if (have == lang) return;
        }
        out.emplace_back(lang);
    };
    add(locale);
    // Only the part before the first separator is added: sr-Latn-RS gives sr-Latn-RS and sr, not
    // sr-Latn.
    size_t sep = locale.find_first_of("_-");
    if (sep != std::string_view::npos && sep > 0) add(locale.substr(0, sep));
}

std::string executableFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

std::shared_ptr<const Bundle> findMainBundle() {
    std::string folder = executableFolder();
    if (folder.empty()) return nullptr;
    // For an executable in /opt/app/bin this tries the folder under /opt/app/share first, then the
    // one under /opt/app/bin/share.
    for (const char* relative : {"../share/vantora", "share/vantora"}) {
        std::filesystem::path candidate =
            (std::filesystem::path(folder) / relative).lexically_normal();
        std::error_code ec;
        if (std::filesystem::is_directory(candidate, ec)) {
            return std::make_shared<const Bundle>(candidate.string());
        }
    }
    return nullptr;
}

struct MainBundleState {
    std::mutex lock;
    std::shared_ptr<const Bundle> bundle;
    // Tells a search that found nothing from one not yet made, so a missing folder is not looked
    // for again.
    bool decided = false;
};

MainBundleState& mainBundleState() {
    static MainBundleState state;
    return state;
}

}  // namespace

std::optional<StringsTable> parseStrings(std::string_view bytes) {
    // Declared out here because bytes is pointed at its contents, which must last until the parser
    // is done.
    std::optional<std::string> converted;
    if (bytes.starts_with("\xFF\xFE")) {
        converted = utf16ToUtf8(bytes.substr(2), false);
        if (!converted) return std::nullopt;
        bytes = *converted;
    } else if (bytes.starts_with("\xFE\xFF")) {
        converted = utf16ToUtf8(bytes.substr(2), true);
        if (!converted) return std::nullopt;
        bytes = *converted;
    } else {
        // Left in place, the mark would reach the parser as a character that cannot start a token.
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
        if (!text::isValidUtf8(bytes)) return std::nullopt;
    }
    return StringsParser(bytes).parse();
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> out;
    const char* language = std::getenv("LANGUAGE");
    if (language && *language) {
        std::string_view list(language);
        while (!list.empty()) {
            size_t colon = list.find(':');
            // LANGUAGE=de_AT:fr gives de_AT, de, fr.
            addLocale(list.substr(0, colon), out);
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        }
    }
    if (out.empty()) {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = std::getenv(name);
            if (v && *v) {
                addLocale(v, out);
                // The first variable that is set decides, even if it adds nothing: LC_ALL=C with
                // LANG=de_DE ends in the en fallback.
                break;
            }
        }
    }
    if (out.empty()) out.emplace_back("en");
    return out;
}

Bundle::Bundle(std::string resourcePath, std::vector<std::string> languages)
    : resourcePath_(std::move(resourcePath)), languages_(std::move(languages)) {
    if (auto info = plist::readFile(resourcePath_ + "/Info.plist"); info && info->isDict()) {
        info_ = std::move(info);
    }
    // The first language with a readable table supplies all localized values; later ones do not
    // fill its gaps.
    for (const auto& lang : languages_) {
        if (!isSafeName(lang)) continue;
        auto table = readStringsFile(resourcePath_ + "/" + lang + ".lproj/InfoPlist.strings");
        if (!table) continue;
        Dict dict;
        for (auto& [key, value] : *table) dict.emplace(key, Value(std::move(value)));
        localizedInfo_ = Value(std::move(dict));
        break;
    }
}

std::shared_ptr<const Bundle> Bundle::main() {
    MainBundleState& state = mainBundleState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.decided) {
        state.bundle = findMainBundle();
        state.decided = true;
    }
    return state.bundle;
}

void Bundle::setMainForTesting(std::shared_ptr<const Bundle> bundle) {
    MainBundleState& state = mainBundleState();
    std::lock_guard<std::mutex> guard(state.lock);
    // Worked out before the move below empties the pointer. Null clears the flag, so the next call
    // to main searches again.
    state.decided = bundle != nullptr;
    state.bundle = std::move(bundle);
}

const Value* Bundle::infoDictionary() const { return info_ ? &*info_ : nullptr; }

const Value* Bundle::localizedInfoDictionary() const {
    return localizedInfo_ ? &*localizedInfo_ : nullptr;
}

const StringsTable* Bundle::table(const std::string& name, const std::string& language) const {
    if (!isSafeName(name)) return nullptr;
    std::lock_guard<std::mutex> guard(tablesLock_);
    // Each table is read once; a missing one is remembered as missing. Entries are never
    // removed, so the pointers handed out stay valid for the bundle's life.
    auto load = [&](const std::string& lang) -> const StringsTable* {
        if (!isSafeName(lang)) return nullptr;
        std::string key = lang + ".lproj/" + name;
        auto it = tables_.find(key);
        if (it == tables_.end()) {
            it = tables_.emplace(key, readStringsFile(resourcePath_ + "/" + key + ".strings"))
                     .first;
        }
        return it->second ? &*it->second : nullptr;
    };
    // A named language is the only one tried; the fallback below applies when none is named.
    if (!language.empty()) return load(language);
    for (const auto& lang : languages_) {
        // The first whole table wins: a key missing from it is not looked up in the next language
        // here.
        if (const StringsTable* t = load(lang)) return t;
    }
    return nullptr;
}

}  // namespace platform

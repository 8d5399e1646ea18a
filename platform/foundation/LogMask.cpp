/*
 * Finds credentials in a text by the words that stand before them and replaces them with a fixed
 * mask. maskSecrets searches a lower-case copy of the text for the words in kTriggers, and
 * secretAfter works out where the value behind a hit begins and ends. The ranges are gathered
 * first, and the output is then built in one pass from left to right. isSecretHeader judges a
 * header field by its name alone.
 */
#include "platform/foundation/LogMask.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "platform/foundation/Text.h"

namespace platform {

namespace {

enum class Until { LineEnd, Blank, FormValue, JsonString, NextWord };

struct Trigger {
    std::string_view word;  // lower case
    Until until;
};

// What follows each of these words is a credential.
constexpr Trigger kTriggers[] = {
    {"authorization:", Until::LineEnd},  // also Proxy-Authorization
    {"cookie:", Until::LineEnd},         // also Set-Cookie
    {"bearer ", Until::Blank},
    {"-epass", Until::NextWord},  // the helper's argument, in any list form
    {"access_token=", Until::FormValue},
    {"refresh_token=", Until::FormValue},
    {"id_token=", Until::FormValue},
    {"client_secret=", Until::FormValue},
    {"password=", Until::FormValue},
    {"\"access_token\"", Until::JsonString},
    {"\"refresh_token\"", Until::JsonString},
    {"\"id_token\"", Until::JsonString},
    {"\"client_secret\"", Until::JsonString},
    {"\"password\"", Until::JsonString},
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The extent [begin, end) of the secret that follows position at, or begin == end.
std::pair<size_t, size_t> secretAfter(std::string_view s, size_t at, Until until) {
    size_t b = at, e = at;
    switch (until) {
        case Until::LineEnd:
            while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
            e = b;
            while (e < s.size() && s[e] != '\r' && s[e] != '\n') ++e;
            break;
        case Until::Blank:
            while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
            e = b;
            while (e < s.size() && !isBlank(s[e]) && s[e] != '"' && s[e] != ',') ++e;
            break;
        // Skipping quotes, commas and "=" as well as blanks lets one rule serve several list
        // forms: after -epass in "-epass", "abc" the scan passes the quote, comma, blank and
        // quote, then takes abc up to the closing quote.
        case Until::NextWord:
            while (b < s.size() && (isBlank(s[b]) || s[b] == '"' || s[b] == ',' || s[b] == '=')) ++b;
            e = b;
            while (e < s.size() && !isBlank(s[e]) && s[e] != '"' && s[e] != ',' && s[e] != ')') ++e;
            break;
        case Until::FormValue:
            while (e < s.size() && !isBlank(s[e]) && s[e] != '&' && s[e] != '"' && s[e] != '\'') ++e;
            break;
        case Until::JsonString:
            while (b < s.size() && isBlank(s[b])) ++b;
            if (b >= s.size() || s[b] != ':') return {at, at};
            ++b;
            while (b < s.size() && isBlank(s[b])) ++b;
            if (b >= s.size() || s[b] != '"') return {at, at};
            // A backslash takes the next character with it, so an escaped quote does not end the
            // value; the bound check keeps e within the text when the backslash comes last.
            e = ++b;
            while (e < s.size() && s[e] != '"') e += (s[e] == '\\' && e + 1 < s.size()) ? 2 : 1;
            break;
    }
    return {b, e};
}

}  // namespace

bool isSecretHeader(std::string_view field) {
    for (std::string_view name : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
        if (text::equalsIgnoringCase(field, name)) return true;
    return false;
}

std::string maskSecrets(std::string_view line) {
    // Lower-casing byte by byte keeps the length, so a position found in this copy is valid in the
    // original line too.
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Collect the secret ranges, then rebuild the line once.
    std::vector<std::pair<size_t, size_t>> ranges;
    for (const Trigger& t : kTriggers) {
        for (size_t pos = lower.find(t.word); pos != std::string::npos; pos = lower.find(t.word, pos + 1)) {
            auto [b, e] = secretAfter(line, pos + t.word.size(), t.until);
            if (e > b) ranges.emplace_back(b, e);
        }
    }
    if (ranges.empty()) return std::string(line);
    // Triggers are searched one after another, so their ranges come out of text order and may
    // overlap; the rebuild below needs them by start.
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    size_t copied = 0;
    for (auto [b, e] : ranges) {
        // In "Authorization: Bearer abc" the header gives [15, 25) and the bearer word [22, 25).
        // The first moves copied to 25, so the second is skipped and a single mask remains.
        if (e <= copied) continue;
        if (b < copied) b = copied;
        out.append(line.substr(copied, b - copied));
        out.append(kSecretMask);
        copied = e;
    }
    out.append(line.substr(copied));
    return out;
}

}  // namespace platform

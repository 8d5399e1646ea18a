/*
 * Takes slash-separated paths apart and puts them together purely as text, without shared state.
 * normalised builds on componentsOf; the other functions scan the text directly.
 */
#include "platform/foundation/Path.h"

namespace platform::path {

std::string parentOf(std::string_view path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return "/";
    size_t slash = path.rfind('/', end);
    if (slash == std::string_view::npos) return "/";
    // For "/a//b/" end is 4 and slash is 3; this search steps back over both slashes to 1, giving
    // "/a". Finding nothing means the parent is the root.
    size_t parentEnd = path.find_last_not_of('/', slash);
    return parentEnd == std::string_view::npos ? std::string("/") : std::string(path.substr(0, parentEnd + 1));
}

std::string lastComponentOf(std::string_view path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? std::string() : std::string("/");
    size_t slash = path.rfind('/', end);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(start, end - start + 1));
}

bool sameOrBelow(std::string_view path, std::string_view base) {
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    // The root needs its own case: the test below wants a slash right after the base, and "/a" has
    // an "a" there.
    if (base == "/") return path.starts_with('/');
    return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
}

std::vector<std::string> componentsOf(std::string_view path) {
    std::vector<std::string> parts;
    for (size_t i = 0; i <= path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        // Moves past the slash, or to size + 1 after the last component, which ends the loop.
        i = j + 1;
    }
    return parts;
}

std::string normalised(std::string_view path) {
    std::vector<std::string> kept;
    for (std::string& part : componentsOf(path)) {
        if (part == ".") continue;
        if (part == "..") {
            // "/a/b/../c" drops b and gives "/a/c"; with nothing kept, ".." has no effect.
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(std::move(part));
    }
    std::string out;
    for (const std::string& part : kept) out += "/" + part;
    return out.empty() ? std::string("/") : out;
}

std::string collapsedSlashes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

}  // namespace platform::path

// Slash-separated paths as texts: volume paths, server paths and local paths alike.
// Nothing here touches a file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::path {

// The folder that holds a path: trailing "/" ignored, the "/" runs before the last
// component folded ("/a//b/" gives "/a"). "/" for the root, for an item directly below
// it and for a name without any "/".
std::string parentOf(std::string_view path);

// The last component of a path, trailing "/" ignored ("/a/b/" gives "b"); "/" for the
// root, "" for "".
std::string lastComponentOf(std::string_view path);

// True when `path` is `base` or lies below it ("/a/b" is below "/a", "/ab" is not). A
// trailing "/" of `base` is ignored; every absolute path lies below "/".
bool sameOrBelow(std::string_view path, std::string_view base);

// The components of a path, without the empty ones of leading, trailing or repeated "/".
std::vector<std::string> componentsOf(std::string_view path);

// An absolute path with every "." and ".." worked out and every run of "/" folded, without
// a trailing "/"; ".." never climbs above the root ("/../a" gives "/a"). "/" for "".
std::string normalised(std::string_view path);

// The path with every run of "/" folded into one; nothing else changes.
std::string collapsedSlashes(std::string_view path);

}  // namespace platform::path

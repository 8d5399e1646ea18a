/*
 * Runs the path helpers over tables of inputs and expected text, without creating the paths on
 * disk. The parent, last-name and component helpers keep dots as ordinary names, whereas
 * normalised resolves them.
 */
#include "platform/foundation/Path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform::path;

TEST(PathTest, ParentAndLastComponent) {
    // Doubled and trailing slashes do not count: "/a/b//" splits into "/a" and "b". The root is
    // its own parent and its own last name, and a single relative name gets "/" as parent.
    const struct {
        std::string path, parent, last;
    } cases[] = {
        {"", "/", ""},
        {"/", "/", "/"},
        {"//", "/", "/"},
        {"/a", "/", "a"},
        {"/a/", "/", "a"},
        {"/a/b", "/a", "b"},
        {"/a/b/", "/a", "b"},
        {"/a/b//", "/a", "b"},
        {"/a//b", "/a", "b"},
        {"//a", "/", "a"},
        {"/a/b/c.txt", "/a/b", "c.txt"},
        {"a", "/", "a"},
        {"a/b", "a", "b"},
        {"/a b/c d", "/a b", "c d"},
        {"/a/.", "/a", "."},
        {"/a/..", "/a", ".."},
        {"/caf\xC3\xA9/\xC3\xA9t\xC3\xA9", "/caf\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parentOf(c.path), c.parent) << "parentOf(" << c.path << ")";
        EXPECT_EQ(lastComponentOf(c.path), c.last) << "lastComponentOf(" << c.path << ")";
    }
}

TEST(PathTest, SameOrBelow) {
    // The base must end at a component boundary, so "/ab" is not below "/a" although the text
    // begins alike. Slashes at the end of the base make no difference, case does, and a relative
    // path is not below "/".
    const struct {
        std::string path, base;
        bool below;
    } cases[] = {
        {"/a", "/a", true},
        {"/a/b", "/a", true},
        {"/a/b/c", "/a", true},
        {"/a/", "/a", true},
        {"/a/b", "/a/", true},
        {"/a/b/", "/a/", true},
        {"/ab", "/a", false},
        {"/a", "/a/b", false},
        {"/b/a", "/a", false},
        {"/", "/", true},
        {"/a", "/", true},
        {"/a/b", "/", true},
        {"/a", "//", true},
        {"a", "/", false},
        {"", "/", false},
        {"/A/b", "/a", false},
        {"/home/u/cache/x", "/home/u/cache", true},
        {"/home/u/cache2/x", "/home/u/cache", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sameOrBelow(c.path, c.base), c.below) << "sameOrBelow(" << c.path << ", " << c.base << ")";
}

TEST(PathTest, ComponentsNormalisedAndFoldedSlashes) {
    // In "/a/../../b" the first ".." removes a, the second has nothing left to remove, and the
    // result is "/b". normalised makes relative input absolute; collapsedSlashes only folds runs,
    // so "//a///b//" keeps one slash at its end.
    const struct {
        std::string path;
        std::vector<std::string> components;
        std::string normalised, collapsed;
    } cases[] = {
        {"", {}, "/", ""},
        {"/", {}, "/", "/"},
        {"///", {}, "/", "/"},
        {"/a/b", {"a", "b"}, "/a/b", "/a/b"},
        {"a/b/", {"a", "b"}, "/a/b", "a/b/"},
        {"//a///b//", {"a", "b"}, "/a/b", "/a/b/"},
        {"/a/./b", {"a", ".", "b"}, "/a/b", "/a/./b"},
        {"/a/b/..", {"a", "b", ".."}, "/a", "/a/b/.."},
        {"/a/../../b", {"a", "..", "..", "b"}, "/b", "/a/../../b"},
        {"/../..", {"..", ".."}, "/", "/../.."},
        {"/a/b/../../..", {"a", "b", "..", "..", ".."}, "/", "/a/b/../../.."},
        {"/a/..b/.c", {"a", "..b", ".c"}, "/a/..b/.c", "/a/..b/.c"},
        {"/a/b/./../c/", {"a", "b", ".", "..", "c"}, "/a/c", "/a/b/./../c/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(componentsOf(c.path), c.components) << c.path;
        EXPECT_EQ(normalised(c.path), c.normalised) << c.path;
        EXPECT_EQ(collapsedSlashes(c.path), c.collapsed) << c.path;
    }
}

}  // namespace

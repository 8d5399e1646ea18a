// The path-to-identifier map of the cloud back ends.
#include <gtest/gtest.h>

#include <thread>

#include "VTCore/VTInetPathMap.h"

namespace {

using Entries = std::map<std::string, std::string>;

// Checks the map from paths to identifiers: how folder keys are formed, how a listing, a move or a
// removal changes everything below a folder, and how maps are shared. Folder keys end in a slash
// and file keys do not, which keeps /docs/ apart from /docsmore.txt. The root is held under both
// "" and "/". Most tests compare the whole of entries(), so a leftover entry fails them as surely
// as a lost one.
TEST(VTInetPathMapTest, RootEntriesAndKeys) {
    VTInetPathMap map("root");
    EXPECT_EQ((Entries{{"", "root"}, {"/", "root"}}), map.entries());
    EXPECT_EQ("/a/", VTInetPathMap::folderKey("/a"));
    EXPECT_EQ("/a/", VTInetPathMap::folderKey("/a/"));
    EXPECT_EQ("/", VTInetPathMap::folderKey(""));
    map.set("/x", "");
    EXPECT_FALSE(map.lookup("/x")) << "an item without an identifier is never mapped";
    map.setRoot("R1");
    EXPECT_EQ("R1", map.lookup("").value_or(""));
    EXPECT_EQ("R1", map.lookup("/").value_or(""));
}

TEST(VTInetPathMapTest, ACompleteListingReplacesTheFolderChildren) {
    VTInetPathMap map("0");
    for (auto [key, id] : {std::pair{"/docs/", "d1"}, {"/docs/old.txt", "f1"}, {"/docs/keep.txt", "f2"},
                           {"/docs/gone/", "g1"}, {"/docs/gone/deep.txt", "g2"}, {"/docs/renewed/", "n1"},
                           {"/docs/renewed/inner.txt", "n2"}, {"/docs/same/", "s1"}, {"/docs/same/inner.txt", "s2"},
                           {"/docsmore.txt", "m1"}, {"/other/", "o1"}})
        map.set(key, id);
    // old.txt was deleted elsewhere, gone/ trashed, renewed/ deleted and made again.
    map.replaceChildren("/docs", {{"/docs/keep.txt", "f2"}, {"/docs/new.txt", "f3"}, {"/docs/renewed/", "n9"},
                                  {"/docs/same/", "s1"}, {"/elsewhere/x", "bad"}});
    // renewed/ arrives with n9 instead of n1, so inner.txt below it is dropped, while same/ keeps
    // s1 and with it its child. /docs/ itself is untouched, and /elsewhere/x is ignored because it
    // does not lie below the listed folder.
    EXPECT_EQ((Entries{{"", "0"},
                       {"/", "0"},
                       {"/docs/", "d1"},
                       {"/docs/keep.txt", "f2"},
                       {"/docs/new.txt", "f3"},
                       {"/docs/renewed/", "n9"},
                       {"/docs/same/", "s1"},
                       {"/docs/same/inner.txt", "s2"},
                       {"/docsmore.txt", "m1"},
                       {"/other/", "o1"}}),
              map.entries());

    // Every path lies below "/", so /docs/ goes with all its children and only the two root
    // entries and the listed folder stay.
    map.replaceChildren("/", {{"/other/", "o1"}});
    EXPECT_EQ((Entries{{"", "0"}, {"/", "0"}, {"/other/", "o1"}}), map.entries());
}

TEST(VTInetPathMapTest, AFolderMoveReKeysEverythingBelowIt) {
    VTInetPathMap map("root");
    for (auto [key, id] : {std::pair{"/a/", "A"}, {"/a/f", "F"}, {"/a/b/", "B"}, {"/a/b/g", "G"}, {"/ab", "AB"},
                           {"/c/", "C"}, {"/c/stale", "S"}})
        map.set(key, id);
    // The target's old content has to go first: /c/stale would otherwise appear inside the moved
    // folder. /ab stays, as it does not begin with "/a/".
    map.rekeyFolder("/a", "/c");
    EXPECT_EQ((Entries{{"", "root"}, {"/", "root"}, {"/ab", "AB"}, {"/c/", "A"}, {"/c/b/", "B"}, {"/c/b/g", "G"},
                       {"/c/f", "F"}}),
              map.entries());
    map.removeFolder("/c");
    EXPECT_EQ((Entries{{"", "root"}, {"/", "root"}, {"/ab", "AB"}}), map.entries());
}

TEST(VTInetPathMapTest, OneMapPerSiteAndClass) {
    auto a = VTInetPathMap::mapFor("VTInetBox", "SITE-A", "0");
    auto b = VTInetPathMap::mapFor("VTInetBox", "SITE-B", "0");
    auto c = VTInetPathMap::mapFor("VTInetGDRIVE", "SITE-A", "root");
    a->set("/x", "account-a-item");
    EXPECT_FALSE(b->lookup("/x"));
    EXPECT_FALSE(c->lookup("/x"));
    // Compares the handles, not the entries: the same class and site must lead to the very same
    // map.
    EXPECT_EQ(a, VTInetPathMap::mapFor("VTInetBox", "SITE-A", "0"));
    EXPECT_EQ("root", c->lookup("/").value_or(""));
}

TEST(VTInetPathMapTest, ManyThreadsShareOneMap) {
    VTInetPathMap map("root");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&map, t] {
            for (int i = 0; i < 300; ++i) {
                const std::string folder = "/t" + std::to_string(t) + "/";
                map.set(folder + std::to_string(i), std::to_string(i));
                (void)map.lookup(folder + std::to_string(i / 2));
                if (i % 50 == 0) map.replaceChildren(folder, {{folder + "kept", "k"}});
                // Moving a folder onto itself must lose nothing, even though a move clears its
                // target.
                if (i % 70 == 0) map.rekeyFolder("/t" + std::to_string(t), "/t" + std::to_string(t));
            }
        });
    }
    for (auto& th : threads) th.join();
    // The last replacement runs at i = 250 and the last move at i = 280, so 299 is set after both
    // and must be there.
    for (int t = 0; t < 4; ++t) EXPECT_EQ("299", map.lookup("/t" + std::to_string(t) + "/299").value_or(""));
}

}  // namespace

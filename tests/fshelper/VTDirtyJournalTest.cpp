#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>
#include <map>
#include <set>
#include <string>

#include "VTDirtyJournal.h"
#include "platform/foundation/Text.h"
#include "support/TempDir.h"

namespace {

using platform::text::nfc;
using platform::text::nfd;
using Paths = std::set<std::string>;
using ServerPaths = std::map<std::string, std::string>;

Paths keysOf(const VTDirtyJournal::Added& added) {
    Paths keys;
    for (const auto& [path, generation] : added) keys.insert(path);
    return keys;
}

class VTDirtyJournalTest : public ::testing::Test {
protected:
    // While it lives, no new version of the journal can be stored (a folder stands where
    // it is written first), as on a full disk.
    struct Unwritable {
        explicit Unwritable(const std::string& journal) : tmp(journal + ".tmp") {
            EXPECT_EQ(::mkdir(tmp.c_str(), 0700), 0);
        }
        ~Unwritable() { ::rmdir(tmp.c_str()); }
        std::string tmp;
    };

    vttest::TempDir dir;
    std::string file = dir.file("site.dirty");
    const std::string cafe = nfc("caf\xC3\xA9.txt");
};

// A journal left by an earlier helper (volume paths only) reads as before; the server's
// path of an entry, when it differs, is kept across a restart.
TEST_F(VTDirtyJournalTest, KeepsTheServersPathOfAnEntryAndReadsTheEarlierFormat) {
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string("/docs/a.txt\0/docs/b\0", 20);
    }
    VTDirtyJournal earlier(file);
    EXPECT_EQ(earlier.allDirty(), (Paths{"/docs/a.txt", "/docs/b"}));
    EXPECT_TRUE(earlier.serverPaths().empty());

    const std::string volumePath = "/docs/" + nfd(cafe), serverPath = "/docs/" + cafe;
    ASSERT_EQ(earlier.markDirty(volumePath, serverPath), 0);
    ASSERT_EQ(earlier.markDirty("/docs/plain.txt", "/docs/plain.txt"), 0);
    ASSERT_EQ(earlier.markDirty("/docs/a.txt"), 0);
    VTDirtyJournal next(file);
    EXPECT_EQ(next.allDirty(), (Paths{"/docs/a.txt", "/docs/b", "/docs/plain.txt", volumePath}));
    EXPECT_EQ(next.serverPaths(), (ServerPaths{{volumePath, serverPath}}));

    // A moved folder carries its entries' server paths along, under its own new name.
    const std::string folder = "/" + nfd(cafe), folderOnServer = "/" + cafe;
    VTDirtyJournal::Added added;
    ASSERT_EQ(next.copyPath("/docs", folder, folderOnServer, added), 0);
    next.renamePath("/docs", folder);
    EXPECT_EQ(VTDirtyJournal(file).serverPaths(),
              (ServerPaths{{folder + "/a.txt", folderOnServer + "/a.txt"},
                           {folder + "/b", folderOnServer + "/b"},
                           {folder + "/plain.txt", folderOnServer + "/plain.txt"},
                           {folder + "/" + nfd(cafe), folderOnServer + "/" + cafe}}));
}

// What the file holds never says less than what is in memory: a move is recorded under
// its new names before it is made, and a failure to store the journal never drops an
// entry from the file.
TEST_F(VTDirtyJournalTest, AnEntryIsNeverLostFromTheFileWhenItCannotBeStored) {
    VTDirtyJournal journal(file);
    ASSERT_EQ(journal.markDirty("/docs/a.txt"), 0);
    ASSERT_EQ(journal.markDirty("/docs/sub/b.txt"), 0);
    ASSERT_EQ(journal.markDirty("/other/c.txt"), 0);
    VTDirtyJournal::Added added;
    {
        Unwritable full(file);
        EXPECT_NE(journal.copyPath("/docs", "/moved", "/moved", added), 0);
        EXPECT_TRUE(added.empty());
        EXPECT_EQ(journal.allDirty(), (Paths{"/docs/a.txt", "/docs/sub/b.txt", "/other/c.txt"}));
        // Forgetting an entry that cannot be stored leaves it in the file: one more
        // upload, never a change that looks sent.
        journal.markClean("/other/c.txt");
        EXPECT_FALSE(journal.isDirty("/other/c.txt"));
    }
    EXPECT_TRUE(VTDirtyJournal(file).isDirty("/other/c.txt"));

    ASSERT_EQ(journal.copyPath("/docs", "/moved", "/moved", added), 0);
    EXPECT_EQ(keysOf(added), (Paths{"/moved/a.txt", "/moved/sub/b.txt"}));
    // Until the move is done, both names are in the file.
    EXPECT_EQ(VTDirtyJournal(file).allDirty(),
              (Paths{"/docs/a.txt", "/docs/sub/b.txt", "/moved/a.txt", "/moved/sub/b.txt"}));
    {
        Unwritable full(file);
        journal.renamePath("/docs", "/moved");
    }
    EXPECT_EQ(journal.allDirty(), (Paths{"/moved/a.txt", "/moved/sub/b.txt"}));
    EXPECT_TRUE(VTDirtyJournal(file).isDirty("/moved/sub/b.txt"));

    // A move that the server refused takes back only what it added.
    ASSERT_EQ(journal.markDirty("/kept.txt"), 0);
    ASSERT_EQ(journal.copyPath("/moved/a.txt", "/kept.txt", "/kept.txt", added), 0);
    EXPECT_TRUE(added.empty());
    journal.forget(added);
    ASSERT_EQ(journal.copyPath("/moved/a.txt", "/back.txt", "/back.txt", added), 0);
    journal.forget(added);
    EXPECT_EQ(VTDirtyJournal(file).allDirty(), (Paths{"/kept.txt", "/moved/a.txt", "/moved/sub/b.txt"}));
}

}  // namespace

namespace {

// An upload marks its copy clean only when no change was announced after it read the
// entry's generation: neither again on the same entry, nor by moving it.
TEST_F(VTDirtyJournalTest, ACopyIsMarkedCleanOnlyWhenNoChangeCameAfterItsUpload) {
    struct Case {
        const char* what;
        std::function<void(VTDirtyJournal&)> meanwhile;
        bool clean;
    };
    const std::vector<Case> cases = {
        {"nothing", [](VTDirtyJournal&) {}, true},
        {"another write", [](VTDirtyJournal& j) { EXPECT_EQ(j.markDirty("/a"), 0); }, false},
        {"a move there and back",
         [](VTDirtyJournal& j) {
             j.renamePath("/a", "/b");
             j.renamePath("/b", "/a");
         },
         false},
        {"removed and made again",
         [](VTDirtyJournal& j) {
             j.markClean("/a");
             EXPECT_EQ(j.markDirty("/a"), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        ::unlink(file.c_str());
        VTDirtyJournal journal(file);
        ASSERT_EQ(journal.markDirty("/a"), 0);
        const uint64_t sent = journal.generation("/a");
        c.meanwhile(journal);
        EXPECT_EQ(journal.markCleanIf("/a", sent), c.clean) << c.what;
        EXPECT_EQ(journal.isDirty("/a"), !c.clean) << c.what;
        // What the file holds follows what is in memory.
        EXPECT_EQ(VTDirtyJournal(file).isDirty("/a"), !c.clean) << c.what;
    }
    // An entry read from the file (the earlier format has no generations) is clean after
    // an upload that read it unchanged.
    VTDirtyJournal reread(file);
    EXPECT_EQ(reread.generation("/a"), 0u);
    EXPECT_TRUE(reread.markCleanIf("/a", 0));
    EXPECT_FALSE(reread.isDirty("/a"));
}

}  // namespace

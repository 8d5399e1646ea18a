// The local-folder back end: its own rules beyond the shared behaviour suite, checked on
// the folder below a temporary HOME.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "VTSiteParams.h"
#include "backends/VTInetLBFS.h"
#include "platform/foundation/FileAttributes.h"
#include "support/LogCapture.h"
#include "support/TestHome.h"

namespace {

using vttest::LogCapture;

namespace fs = std::filesystem;

// The back end with its hook calls counted and a way to make the path mapping throw.
class CountingLBFS : public VTInetLBFS {
public:
    using VTInetLBFS::VTInetLBFS;
    // Shutting down here lets virtual calls still reach the overrides below, and the call counts
    // still exist. By the time the base destructor runs, both are gone.
    ~CountingLBFS() override { shutdown(); }

    std::optional<std::string> localPathForVolumePath(const std::string& volumePath) const override {
        // Tests switch this on after their files are in place, to see what each operation answers
        // when an exception arises inside it.
        if (throwWhileMapping) throw std::runtime_error("mapping failed");
        return VTInetLBFS::localPathForVolumePath(volumePath);
    }

    bool throwWhileMapping = false;
    // Reading a missing key creates it with 0, so a hook that was never reached can be compared
    // like the others.
    std::map<std::string, int> calls;

protected:
    uint64_t inetDeleteFileEx() override {
        // Counted before the real work, here and in the other hooks, so failed attempts count as
        // well and the number shows the retries.
        ++calls["delete"];
        return VTInetLBFS::inetDeleteFileEx();
    }
    uint64_t inetRemoveDirectoryEx() override {
        ++calls["rmdir"];
        return VTInetLBFS::inetRemoveDirectoryEx();
    }
    uint64_t inetUploadEx() override {
        ++calls["upload"];
        return VTInetLBFS::inetUploadEx();
    }
    uint64_t inetSetExtendedAttributeEx(const std::string& name, const platform::Data& value, int64_t position,
                                        uint32_t options) override {
        ++calls["setxattr"];
        return VTInetLBFS::inetSetExtendedAttributeEx(name, value, position, options);
    }
};

// A file that cannot be opened reads as "", just like an empty one, so an empty result does not
// prove that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    // Making the parents lets a test place items below the root before any connection has created
    // it.
    fs::create_directories(fs::path(path).parent_path());
    {
        // The inner block closes the stream, so the content is written out before the mode
        // changes. The mode is set by chmod, which the umask does not affect.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

// Describes a link itself, not its target. If the path is missing, the test is marked as failed
// but goes on with an all-zero structure.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Uses lstat so that a dangling link counts as existing; a check that follows links would report
// it as gone even before its deletion.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Directory order is unspecified, hence the sort. Hidden names are included, which lets tests
// notice temporary copies left behind. A missing folder throws.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class LBFSTest : public ::testing::Test {
protected:
    void SetUp() override {
        params = std::make_shared<VTSiteParams>();
        params->strSiteName = "LbFs";
        params->strSiteGUID = "0B6F4C1E-3D2A-4E55-8B43-1E0C2A7D9F20";
        params->strSiteServerType = "99";
        params->strSiteHostNameOrIP = "localhost";
        // Without retries a failing operation makes one attempt. The engine shares this profile,
        // so a test can raise the number later and the engine follows it.
        params->iInetCmdRetryCnt = 0;
        engine = std::make_unique<CountingLBFS>(params);
        // Only the path is set here. The folder appears when the engine connects or when a test
        // writes a file below it.
        root = home.file("vantora_test_folder/LBFS");
    }
    // The local path of a volume path below the root.
    std::string at(const std::string& volumePath) const { return root + volumePath; }
    // Files outside the root, which play the local side of uploads and downloads.
    std::string local(const std::string& name) const { return home.file("local/" + name); }

    // Declared first and so destroyed last: the engine is gone before the temporary home is.
    vttest::TestHome home;
    std::shared_ptr<VTSiteParams> params;
    std::unique_ptr<CountingLBFS> engine;
    std::string root;
};

TEST_F(LBFSTest, TheFactoryMakesItForType99) {
    std::shared_ptr<VTInet> made = params->createInetEngine();
    ASSERT_TRUE(made);
    auto* lbfs = dynamic_cast<VTInetLBFS*>(made.get());
    ASSERT_TRUE(lbfs);
    EXPECT_EQ(made->description(), "VTInet(LBFS)");
    // The engine's root path ends in a slash, unlike the fixture's, to which volume paths with a
    // leading slash are added.
    EXPECT_EQ(lbfs->localRootPath_, home.path() + "/vantora_test_folder/LBFS/");
    EXPECT_FALSE(lbfs->pLastError);
}

TEST_F(LBFSTest, ConnectMakesTheRootFolder) {
    ASSERT_FALSE(exists(root));
    EXPECT_EQ(engine->inetConnect(), 0u);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(engine->bFeatCanUTF8);
    EXPECT_EQ(engine->inetConnect(), 0u);  // an existing root is kept as it is
}

TEST_F(LBFSTest, ARootThatCannotBeMadeFailsEveryOperation) {
    // A regular file now sits where a parent of the root is needed, so creating the root fails
    // with ENOTDIR.
    writeFile(home.file("vantora_test_folder"), "a file where the folder belongs");
    EXPECT_EQ(engine->inetConnect(), VT_E_NOTIMPL);
    EXPECT_EQ(engine->m_iQLLastSubError(), ENOTDIR);
    EXPECT_TRUE(engine->bFeatCanUTF8);

    writeFile(local("f"), "data");
    EXPECT_EQ(engine->inetUpload("/f", local("f")), VT_E_NOTIMPL);
    // The upload connects first and gives up there, so its hook is never entered.
    EXPECT_EQ(engine->calls["upload"], 0) << "a failed connect ends the operation";
    EXPECT_EQ(readFile(home.file("vantora_test_folder")), "a file where the folder belongs");
}

TEST_F(LBFSTest, ListingHandsBackNamesOnly) {
    writeFile(at("/a.txt"), "a");
    fs::create_directories(at("/b"));
    std::vector<std::string> names;
    std::vector<VTFileSystemObjectPtr> records;
    EXPECT_EQ(engine->inetDirectory("/", &names, &records), 0u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b"}));
    EXPECT_TRUE(records.empty());

    // The old entry shows that the result list is emptied even when there is nothing to put in it.
    names = {"stale"};
    EXPECT_EQ(engine->inetDirectory("/missing", &names, &records), 0u) << "a missing folder lists nothing";
    EXPECT_TRUE(names.empty());
}

TEST_F(LBFSTest, UploadOverAnItemKeepsItsAttributesAndSwapsInTheWholeCopy) {
    writeFile(at("/item.txt"), "old content", 0640);
    // Rewriting the file in place would keep this inode. A finished copy that is renamed over it
    // brings its own, and the number cannot be reused while the old file still exists.
    const ino_t oldInode = statOf(at("/item.txt")).st_ino;
    writeFile(local("cache"), "the new content", 0600);
    // Access time, then modification time. A fixed moment in the past differs from the time of the
    // upload, so a copy stamped with the current time would be noticed.
    const timespec written[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, local("cache").c_str(), written, 0), 0);

    EXPECT_EQ(engine->inetUpload("/item.txt", local("cache")), 0u);
    EXPECT_EQ(readFile(at("/item.txt")), "the new content");
    struct stat st = statOf(at("/item.txt"));
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the item keeps its permissions, not the cache file's";
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << "the date is that of the new content";
    EXPECT_NE(st.st_ino, oldInode) << "a complete copy took the item's place";
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"item.txt"})) << "no temporary copy stays behind";

    // A new item takes the cache file's attributes.
    EXPECT_EQ(engine->inetUpload("/new.txt", local("cache")), 0u);
    // There is no earlier item whose 0640 could be kept, so the cache file's 0600 is taken over.
    EXPECT_EQ(statOf(at("/new.txt")).st_mode & 07777, 0600u);
}

// Lets no file of this process grow beyond a limit, and restores the limit at the end.
class FileSizeLimit {
public:
    // The limit must not exceed the hard limit, or setting it fails and ok() answers false.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Ignored before the limit is lowered, because the signal's default action ends the
        // process.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        rlimit limit = saved_;
        // Only the soft limit goes down. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // Restored after the limit: in the opposite order, a large write in between could still
        // end the process.
        std::signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

TEST_F(LBFSTest, AnUploadThatFailsMidwayLeavesTheItemAsItWas) {
    writeFile(at("/item.bin"), "previous content", 0644);
    const ino_t inode = statOf(at("/item.bin")).st_ino;
    // Four MiB against a limit of one MiB, so the copy breaks off after part of it has been
    // written. The file is made before the limit applies.
    writeFile(local("big"), std::string(4 * 1024 * 1024, 'n'));
    // Two retries after the first attempt give the three calls expected below.
    params->iInetCmdRetryCnt = 2;
    uint64_t result;
    {
        FileSizeLimit limit(1024 * 1024);
        // Without a working limit the upload would succeed and the checks below would mean
        // nothing.
        ASSERT_TRUE(limit.ok());
        result = engine->inetUpload("/item.bin", local("big"));
    }
    EXPECT_EQ(result, VT_E_NOTIMPL);
    EXPECT_EQ(engine->m_iQLLastSubError(), EFBIG) << "the copy failed while it was being written";
    EXPECT_EQ(engine->calls["upload"], 3) << "retried up to the retry count";
    EXPECT_EQ(readFile(at("/item.bin")), "previous content");
    EXPECT_EQ(statOf(at("/item.bin")).st_ino, inode);
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"item.bin"})) << "no partial copy stays behind";
}

TEST_F(LBFSTest, CopiesLeftByAnInterruptedUploadGoAtTheFirstConnection) {
    writeFile(at("/.vantora-partial-0B8E6C3A"), "half a copy");
    writeFile(at("/sub/.vantora-partial-1C9F7D4B"), "another half");
    writeFile(at("/sub/kept.txt"), "an item");
    writeFile(at("/.vantora-partial"), "a name of the user's");
    // This name has the full prefix but belongs to a folder, and the file above lacks the final
    // hyphen; both must stay. Only files with the prefix and more text after it go, in subfolders
    // too.
    fs::create_directories(at("/.vantora-partial-folder"));
    EXPECT_EQ(engine->inetConnect(), 0u);
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{".vantora-partial", ".vantora-partial-folder", "sub"}));
    EXPECT_EQ(namesIn(at("/sub")), (std::vector<std::string>{"kept.txt"}));
    // Once per process: an upload's copy of a later connection is its own.
    writeFile(at("/.vantora-partial-2DA08E5C"), "in flight");
    EXPECT_EQ(engine->inetConnect(), 0u);
    EXPECT_TRUE(fs::exists(at("/.vantora-partial-2DA08E5C")));
}

TEST_F(LBFSTest, AnUploadNeverReplacesAFolder) {
    writeFile(at("/folder/inside.txt"), "inside");
    writeFile(local("f"), "file");
    EXPECT_EQ(engine->inetUpload("/folder", local("f")), VT_E_NOTIMPL);
    EXPECT_EQ(engine->m_iQLLastSubError(), EISDIR);
    // The failure is told by the error it failed with.
    EXPECT_EQ(engine->GetLastErrorMessage(), platform::posixErrorDescription(EISDIR) + " (error 21)");
    EXPECT_EQ(readFile(at("/folder/inside.txt")), "inside");
    // The refused upload leaves no temporary copy beside the folder.
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"folder"}));
}

TEST_F(LBFSTest, ADownloadReplacesTheLocalFileOnlyWithACompleteCopy) {
    writeFile(local("copy"), "what the user has");
    // The missing item is noticed before the user's file is touched, so a failed download costs
    // nothing.
    EXPECT_EQ(engine->inetDownload("/missing.txt", local("copy")), VT_E_NOTIMPL);
    EXPECT_EQ(engine->m_iQLLastSubError(), ENOENT);
    EXPECT_EQ(readFile(local("copy")), "what the user has");

    writeFile(at("/item.txt"), "server side");
    EXPECT_EQ(engine->inetDownload("/item.txt", local("copy")), 0u);
    EXPECT_EQ(readFile(local("copy")), "server side");
    // The temporary copy made for the download has to be gone from the target folder as well.
    EXPECT_EQ(namesIn(home.file("local")), (std::vector<std::string>{"copy"}));
}

TEST_F(LBFSTest, DeleteRemovesFilesAndLinksButNeverAFolder) {
    // A path that is already absent counts as success, even if its parent is missing too. Links
    // are removed themselves, whatever they point to, and only the real folder is refused.
    struct Case {
        const char* path;
        uint64_t result;
        int subError;
    } cases[] = {
        {"/missing.txt", 0, 0},
        {"/no-folder/missing.txt", 0, 0},
        {"/file.txt", 0, 0},
        {"/dangling", 0, 0},
        {"/link-to-folder", 0, 0},
        {"/folder", VT_E_NOTIMPL, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Built anew for each case, since the case before may have deleted one of the items.
        fs::remove_all(root);
        writeFile(at("/file.txt"), "f");
        writeFile(at("/folder/inner.txt"), "inner");
        fs::create_symlink("nowhere", at("/dangling"));
        // The target is relative to the link's own place, so it means /folder below the root.
        // Deleting the link must leave inner.txt there.
        fs::create_directory_symlink("folder", at("/link-to-folder"));
        // Cleared so that a sub-error left from before cannot pass for the result of this
        // deletion.
        engine->setM_iQLLastSubError(0);

        EXPECT_EQ(engine->inetDeleteFile(c.path), c.result);
        EXPECT_EQ(engine->m_iQLLastSubError(), c.subError);
        EXPECT_EQ(static_cast<bool>(engine->pLastError), c.subError != 0);
        if (c.result == 0) {
            EXPECT_FALSE(exists(at(c.path)));
        }
        EXPECT_EQ(readFile(at("/folder/inner.txt")), "inner") << "a folder's contents always stay";
    }
}

TEST_F(LBFSTest, FailuresAreRetriedUpToTheRetryCount) {
    writeFile(at("/folder/inner.txt"), "inner");
    for (int retries : {0, 3}) {
        SCOPED_TRACE(retries);
        // Changed on the live profile: 0 gives one call for each operation and 3 gives four.
        params->iInetCmdRetryCnt = retries;
        engine->calls.clear();
        EXPECT_EQ(engine->inetDeleteFile("/folder"), VT_E_NOTIMPL);
        EXPECT_EQ(engine->calls["delete"], retries + 1);
        EXPECT_EQ(engine->inetRemoveDirectory("/folder"), VT_E_NOTIMPL);
        EXPECT_EQ(engine->calls["rmdir"], retries + 1);
        // The attribute's name comes before the path here, and a failure has its own code instead
        // of VT_E_NOTIMPL.
        EXPECT_EQ(engine->inetSetExtendedAttribute("user.k", "/missing", {'v'}, 0, 0), VT_E_INET_SETEXATTR);
        EXPECT_EQ(engine->calls["setxattr"], retries + 1);
    }
}

TEST_F(LBFSTest, RemoveDirectoryRemovesOnlyEmptyFolders) {
    LogCapture log;
    fs::create_directories(at("/empty"));
    writeFile(at("/full/inner.txt"), "inner");
    EXPECT_EQ(engine->inetRemoveDirectory("/empty"), 0u);
    EXPECT_FALSE(exists(at("/empty")));

    // An arbitrary marker: a failed folder removal reports its cause through pLastError alone, so
    // this number must survive.
    engine->setM_iQLLastSubError(4711);
    EXPECT_EQ(engine->inetRemoveDirectory("/full"), VT_E_NOTIMPL);
    EXPECT_EQ(engine->pLastError.value(), ENOTEMPTY);
    EXPECT_TRUE(log.contains("Error: removeDirectoryAtPath(/full) failed, error: " + engine->pLastError.message()));
    EXPECT_EQ(engine->m_iQLLastSubError(), 4711) << "the sub-error stays as it was";
    EXPECT_EQ(readFile(at("/full/inner.txt")), "inner");
}

TEST_F(LBFSTest, RenameMapsBothVolumePathsBelowTheRoot) {
    // Whatever remote folder the profile names, both paths are the root joined with the
    // volume paths, as for every other operation.
    for (const char* remoteDir : {"", "/remote", "remote/sub/"}) {
        SCOPED_TRACE(remoteDir);
        // Each remote folder starts from an empty root, since the renames below change the names.
        fs::remove_all(root);
        params->setStrSiteRemoteDir(remoteDir);
        writeFile(at("/a.txt"), "a");
        writeFile(at("/d1/x.txt"), "x");
        fs::create_directories(at("/dir"));

        EXPECT_EQ(engine->inetRename("/a.txt", "/dir/b.txt"), 0u);
        EXPECT_EQ(readFile(at("/dir/b.txt")), "a");
        // The destination field holds the full local path, with nothing of the remote folder in
        // it.
        EXPECT_EQ(engine->strInetDestRemotePathAndNameRAW, at("/dir/b.txt"));
        EXPECT_EQ(engine->inetRename("/d1", "/d2"), 0u);
        EXPECT_EQ(readFile(at("/d2/x.txt")), "x");
        EXPECT_EQ(namesIn(root), (std::vector<std::string>{"d2", "dir"}));
    }
}

TEST_F(LBFSTest, PathsNeverLeaveTheRoot) {
    ASSERT_EQ(engine->inetConnect(), 0u);
    // Placed directly beside the root, where one step too many upwards would find it.
    const std::string outside = home.file("vantora_test_folder/outside.txt");
    writeFile(outside, "must stay", 0644);
    writeFile(at("/inside.txt"), "inside", 0644);
    writeFile(local("up"), "upload");
    writeFile(local("down"), "local copy");
    const auto before = namesIn(home.file("vantora_test_folder"));

    // Each path climbs one level above the root: "/sub/../../outside.txt" goes down one and up
    // two, "/a/b/../../../outside.txt" down two and up three. The folders named on the way do not
    // exist, so the refusal must come from the path's text.
    for (const char* path : {"/../outside.txt", "/sub/../../outside.txt", "..", "/a/b/../../../outside.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(engine->inetUpload(path, local("up")), VT_E_NOTIMPL);
        EXPECT_EQ(engine->m_iQLLastSubError(), EINVAL);
        EXPECT_EQ(engine->inetDownload(path, local("down")), VT_E_NOTIMPL);
        EXPECT_EQ(engine->inetDeleteFile(path), VT_E_NOTIMPL);
        EXPECT_EQ(engine->inetCreateDirectory(std::string(path) + "/new-dir/"), VT_E_NOTIMPL);
        EXPECT_EQ(engine->inetRemoveDirectory(path), VT_E_NOTIMPL);
        // If this got through, the outside file would be emptied and its mode would become 0600;
        // both are checked after the loop.
        EXPECT_EQ(engine->inetSetProperties(path, {{platform::NSFileSize, 0}, {platform::NSFilePosixPermissions, 0600}}),
                  VT_E_NOTIMPL);
        VTFileSystemObjectPtr record;
        EXPECT_EQ(engine->inetGetProperties(path, &record), VT_E_NOTIMPL);
        EXPECT_FALSE(record);
        EXPECT_EQ(engine->inetDirectory(path, nullptr, nullptr), VT_E_NOTIMPL);
        EXPECT_EQ(engine->inetSetExtendedAttribute("user.k", path, {'v'}, 0, 0), VT_E_INET_SETEXATTR);
        EXPECT_EQ(engine->inetRemoveExtendedAttribute("user.k", path), VT_E_INET_DELXATTR);
        // Operations with two paths are tried with the bad path on either side, because each side
        // has to be checked.
        EXPECT_EQ(engine->inetRename("/inside.txt", path), VT_E_NOTIMPL);
        EXPECT_EQ(engine->inetRename(path, "/taken.txt"), VT_E_NOTIMPL);
        EXPECT_EQ(engine->inetLinkItem("/inside.txt", path), VT_E_NOTIMPL);
        EXPECT_EQ(engine->inetLinkItem(path, "/linked.txt"), VT_E_NOTIMPL);
    }
    EXPECT_EQ(readFile(outside), "must stay");
    EXPECT_EQ(statOf(outside).st_mode & 07777, 0644u);
    // A hard link made to the outside file would raise this count to 2.
    EXPECT_EQ(statOf(outside).st_nlink, 1u);
    EXPECT_EQ(readFile(local("down")), "local copy");
    EXPECT_EQ(namesIn(home.file("vantora_test_folder")), before);
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"inside.txt"}));

    // "." components and doubled slashes stay where they are.
    EXPECT_EQ(engine->inetUpload("/./sub//../", local("up")), VT_E_NOTIMPL);
    // "/.//dot.txt" comes down to /dot.txt and works. The path before it, "/./sub//../", ends at
    // the root itself: that is not outside, but a file cannot replace a folder.
    EXPECT_EQ(engine->inetUpload("/.//dot.txt", local("up")), 0u);
    EXPECT_EQ(readFile(at("/dot.txt")), "upload");
}

TEST_F(LBFSTest, PropertiesMakeARecordWithTheExtendedAttributes) {
    writeFile(at("/p.txt"), "12345", 0640);
    // Four bytes without a terminating NUL, which must come back as exactly these four.
    ASSERT_EQ(::setxattr(at("/p.txt").c_str(), "user.colour", "blue", 4, 0), 0);
    VTFileSystemObjectPtr record;
    EXPECT_EQ(engine->inetGetProperties("/p.txt", &record), 0u);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->strVolumePathAndName, "/p.txt");
    EXPECT_EQ(record->strRemotePathAndName, at("/p.txt")) << "the local path is the server path";
    EXPECT_EQ(record->strCachePathAndName, engine->strInetLocalCachePathAndName);
    EXPECT_EQ(record->fileSize(), 5u);
    EXPECT_EQ(record->fileType(), platform::NSFileTypeRegular);
    EXPECT_EQ(record->dictAttributes[platform::NSFilePosixPermissions].longLongValue(), 0640);
    EXPECT_EQ(record->attrExtended["user.colour"], (platform::Data{'b', 'l', 'u', 'e'}));

    // The record still holds the earlier file. A missing item is not an error: the call answers 0
    // and sets the record to null.
    EXPECT_EQ(engine->inetGetProperties("/missing.txt", &record), 0u);
    EXPECT_FALSE(record);
}

// A folder on a file system that holds more than 10240 bytes of attribute names for one
// file (tmpfs does; ext4 keeps about 4 KiB per file), made the root of the test's site.
class ManyNamesRoot {
public:
    explicit ManyNamesRoot(const std::string& siteFolder) {
        std::string tmpl = "/dev/shm/vantora-xattr.XXXXXX";
        // mkdtemp writes the chosen name into the template, hence the writable string. On failure
        // path_ stays empty and works() answers false.
        if (!::mkdtemp(tmpl.data())) return;
        path_ = tmpl;
        fs::create_directories(path_ + "/LBFS");
        // The link takes the place of the site folder, so that folder must not exist yet;
        // otherwise this throws.
        fs::create_directory_symlink(path_, siteFolder);
        // Does the file system take that many names?
        std::string probe = path_ + "/probe";
        writeFile(probe, "");
        // Fifty names of 250 bytes make 12500, beyond the 10240 in question and more than the 41
        // names the test needs.
        for (int i = 0; i < 50 && works_; ++i)
            works_ = ::setxattr(probe.c_str(), name(i).c_str(), "v", 1, 0) == 0;
        ::unlink(probe.c_str());
    }
    ~ManyNamesRoot() {
        std::error_code ignored;
        // This form reports errors through the argument, so a failed removal does not throw out of
        // the destructor.
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    bool works() const { return !path_.empty() && works_; }
    // 250 bytes each, with the terminating NUL.
    static std::string name(int i) {
        // "user.", four digits and a hyphen make 10 characters; 239 times "x" brings the name to
        // 249, and the NUL makes 250. The numbers keep the names distinct.
        std::string n = "user." + std::to_string(1000 + i) + "-";
        return n + std::string(249 - n.size(), 'x');
    }

private:
    std::string path_;
    bool works_ = true;
};

TEST_F(LBFSTest, ExtendedAttributeNamesBeyondTheBufferAreNotReported) {
    ManyNamesRoot folder(home.file("vantora_test_folder"));
    if (!folder.works()) GTEST_SKIP() << "no file system here keeps 10240 bytes of attribute names for one file";

    struct Case {
        const char* path;
        int count;  // 250 bytes of names each
        size_t reported;
    } cases[] = {{"/fits.txt", 40, 40}, {"/too-many.txt", 41, 0}};
    // Forty names take 10000 bytes and fit into 10240. One more makes 10250, and then none is
    // reported, though the call still succeeds with a record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        writeFile(at(c.path), "x");
        for (int i = 0; i < c.count; ++i)
            ASSERT_EQ(::setxattr(at(c.path).c_str(), ManyNamesRoot::name(i).c_str(), "v", 1, 0), 0);
        VTFileSystemObjectPtr record;
        EXPECT_EQ(engine->inetGetProperties(c.path, &record), 0u);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->attrExtended.size(), c.reported);
    }
}

TEST_F(LBFSTest, SetPropertiesTruncatesFirstAndStopsAtAFailure) {
    const platform::Date when{std::chrono::seconds(1500000000)};
    writeFile(at("/f.txt"), "hello world", 0644);
    // The order of the steps matters: truncating sets the modification time to now, so a date
    // applied earlier would be lost.
    EXPECT_EQ(engine->inetSetProperties("/f.txt", {{platform::NSFileSize, 0},
                                                   {platform::NSFilePosixPermissions, 0600},
                                                   {platform::NSFileModificationDate, when}}),
              0u);
    EXPECT_EQ(readFile(at("/f.txt")), "");
    struct stat st = statOf(at("/f.txt"));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << "the date is set after the truncation";

    writeFile(at("/g.txt"), "hello world");
    EXPECT_EQ(engine->inetSetProperties("/g.txt", {{platform::NSFileSize, 5}}), 0u);
    EXPECT_EQ(readFile(at("/g.txt")), "hello");

    // A folder cannot be truncated: nothing else is applied.
    LogCapture log;
    fs::create_directories(at("/folder"));
    ::chmod(at("/folder").c_str(), 0755);
    // The truncation fails first, so the mode 0700 is never applied and the folder keeps 0755.
    EXPECT_EQ(engine->inetSetProperties("/folder", {{platform::NSFileSize, 0}, {platform::NSFilePosixPermissions, 0700}}),
              VT_E_NOTIMPL);
    EXPECT_EQ(engine->m_iQLLastSubError(), EISDIR);
    EXPECT_EQ(engine->pLastError.value(), EISDIR);
    EXPECT_EQ(statOf(at("/folder")).st_mode & 07777, 0755u);
    EXPECT_TRUE(log.contains("truncate() ERROR="));

    // No size is given, so here the failure comes from setting the permissions.
    EXPECT_EQ(engine->inetSetProperties("/missing", {{platform::NSFilePosixPermissions, 0600}}), VT_E_NOTIMPL);
    EXPECT_EQ(engine->m_iQLLastSubError(), ENOENT);
}

TEST_F(LBFSTest, ExtendedAttributes) {
    writeFile(at("/x.txt"), "x");
    const std::string path = at("/x.txt");
    char value[16] = {};

    EXPECT_EQ(engine->inetSetExtendedAttribute("user.k", "/x.txt", {'v', '1'}, 0, 0), 0u);
    // The call returns the value's length and adds no NUL, so the text is built with an explicit
    // length of 2.
    EXPECT_EQ(::getxattr(path.c_str(), "user.k", value, sizeof value), 2);
    EXPECT_EQ(std::string(value, 2), "v1");
    // The two option bits that the local call does not know are dropped.
    EXPECT_EQ(engine->inetSetExtendedAttribute("user.k", "/x.txt", {'v', '2'}, 0, 0x18), 0u);
    EXPECT_EQ(::getxattr(path.c_str(), "user.k", value, sizeof value), 2);
    EXPECT_EQ(std::string(value, 2), "v2");

    // Creating fails because user.k exists, replacing because user.other does not, and the last
    // case because of its offset of 4.
    struct Case {
        const char* name;
        int64_t position;
        uint32_t options;
        int subError;
    } failures[] = {
        {"user.k", 0, XATTR_CREATE, EEXIST},
        {"user.other", 0, XATTR_REPLACE, ENODATA},
        {"user.k", 4, 0, EINVAL},  // no value at an offset here
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine->inetSetExtendedAttribute(c.name, "/x.txt", {'z'}, c.position, c.options),
                  VT_E_INET_SETEXATTR);
        EXPECT_EQ(engine->m_iQLLastSubError(), c.subError);
        EXPECT_EQ(engine->pLastError.value(), c.subError);
    }
    // None of the three failures may have changed the value.
    EXPECT_EQ(::getxattr(path.c_str(), "user.k", value, sizeof value), 2);
    EXPECT_EQ(std::string(value, 2), "v2");

    EXPECT_EQ(engine->inetRemoveExtendedAttribute("user.k", "/x.txt"), 0u);
    EXPECT_LT(::getxattr(path.c_str(), "user.k", value, sizeof value), 0);
    // Removing an attribute that is already gone is an error, unlike deleting a file that is
    // already gone.
    EXPECT_EQ(engine->inetRemoveExtendedAttribute("user.k", "/x.txt"), VT_E_INET_DELXATTR);
    EXPECT_EQ(engine->m_iQLLastSubError(), ENODATA);
}

TEST_F(LBFSTest, HardLinkMakesTheNewNameInsideTheRoot) {
    writeFile(at("/a.txt"), "a");
    EXPECT_EQ(engine->inetLinkItem("/a.txt", "/b.txt"), 0u);
    // The same inode under both names shows a hard link; a copy would have its own.
    EXPECT_EQ(statOf(at("/b.txt")).st_ino, statOf(at("/a.txt")).st_ino);
    EXPECT_EQ(statOf(at("/a.txt")).st_nlink, 2u);

    LogCapture log;
    // The new name is taken now, and an existing item is not replaced, not even by a link to the
    // same file.
    EXPECT_EQ(engine->inetLinkItem("/a.txt", "/b.txt"), VT_E_NOTIMPL);
    EXPECT_EQ(engine->m_iQLLastSubError(), EEXIST);
    EXPECT_EQ(engine->pLastError.value(), EEXIST);
    EXPECT_TRUE(log.contains("Error: linkItemAtPath(/a.txt) failed, error: "));
}

TEST_F(LBFSTest, AnExceptionInAHookAnswersThatHooksFailure) {
    writeFile(at("/a.txt"), "a");
    writeFile(local("up"), "up");
    LogCapture log;
    // Set after the files are written. From here on each operation throws as soon as it maps a
    // path.
    engine->throwWhileMapping = true;
    EXPECT_EQ(engine->inetLinkItem("/a.txt", "/b.txt"), VT_E_NOTIMPL);
    EXPECT_TRUE(log.contains("<VTInetLBFS:inetLinkItem:"));
    EXPECT_EQ(engine->inetSetExtendedAttribute("user.k", "/a.txt", {'v'}, 0, 0), VT_E_INET_SETEXATTR);
    EXPECT_EQ(engine->inetRemoveExtendedAttribute("user.k", "/a.txt"), VT_E_INET_DELXATTR);
    // The exception never reaches the caller, but the code depends on the operation: the attribute
    // calls and the link answer their usual failure, while an upload answers VT_E_EXCEPTION.
    EXPECT_EQ(engine->inetUpload("/a.txt", local("up")), VT_E_EXCEPTION);
    EXPECT_FALSE(exists(at("/b.txt")));
    EXPECT_EQ(readFile(at("/a.txt")), "a");
}

}  // namespace

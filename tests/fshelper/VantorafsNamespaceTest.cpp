// The vantorafs program mounted on the built-in local-folder site (LbFs) under a temporary
// HOME: moves, folders, removals, links and extended attributes through the kernel, with
// the tools and calls that programs use; and a model test that runs random sequences of
// operations on the mounted volume and on a plain folder and compares the two.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/HelperProcess.h"
#include "support/TempDir.h"
#include "support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vttest::isMounted;
using vttest::readAll;
using vttest::tool;
using vttest::writeAll;

// Waits up to ten seconds, looking every ten milliseconds.
bool eventually(const std::function<bool()>& condition) { return vttest::eventually(condition, 10s, 10ms); }

std::vector<std::string> sortedNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string linkText(const std::string& path) {
    char buffer[4096];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("<error>") : std::string(buffer, static_cast<size_t>(n));
}

using Names = std::vector<std::string>;

// The helper mounted on the built-in LbFs site; the site's "server" is a folder under HOME.
class MountedLbFs : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home.file("Volumes");
        settings["LoggingEnabled"] = false;
        ASSERT_TRUE(vttest::writeDefaults(home, settings));
        fs::create_directories(server(""));
        ASSERT_EQ(helper.start(mountPoint, {"LbFs"}), 0);
        ASSERT_TRUE(eventually([&] { return isMounted(mountPoint); })) << "the site was not mounted";
    }
    void TearDown() override { helper.stop(); }
    // Unmounts and waits for the helper, which sends what is left on its way out.
    int unmount() { return helper.unmount(); }

    std::string server(const std::string& name) const { return home.file("vantora_test_folder/LBFS/" + name); }
    std::string volume(const std::string& name) const { return mountPoint + "/" + name; }
    // A file written through the volume, once its upload has arrived.
    void put(const std::string& name, const std::string& text) {
        writeAll(volume(name), text);
        ASSERT_TRUE(eventually([&] { return readAll(server(name)) == text; })) << name;
    }

    vttest::TestHome home;
    const std::string mountPoint = home.file("Volumes/LbFs");
    vttest::HelperProcess helper;
};

TEST_F(MountedLbFs, MovesBothWaysAndOntoLocalOnlyNames) {
    std::string out;
    put("a.txt", "alpha");
    ASSERT_EQ(tool("/usr/bin/mv", {volume("a.txt"), volume("b.txt")}, &out), 0) << out;
    EXPECT_EQ(readAll(server("b.txt")), "alpha");
    EXPECT_FALSE(fs::exists(server("a.txt")));
    EXPECT_EQ(sortedNames(mountPoint), Names{"b.txt"});

    // Onto a local-only name: it leaves the server and stays in the cache; and back.
    ASSERT_EQ(tool("/usr/bin/mv", {volume("b.txt"), volume("._b.txt")}, &out), 0) << out;
    EXPECT_FALSE(fs::exists(server("b.txt")));
    EXPECT_FALSE(fs::exists(server("._b.txt")));
    EXPECT_EQ(readAll(volume("._b.txt")), "alpha");
    EXPECT_EQ(sortedNames(mountPoint), Names{"._b.txt"});
    ASSERT_EQ(tool("/usr/bin/mv", {volume("._b.txt"), volume("c.txt")}, &out), 0) << out;
    EXPECT_EQ(readAll(server("c.txt")), "alpha");
    EXPECT_EQ(readAll(volume("c.txt")), "alpha");

    // mv -n and RENAME_NOREPLACE leave an existing name alone.
    put("d.txt", "delta");
    tool("/usr/bin/mv", {"-n", volume("c.txt"), volume("d.txt")}, &out);
    EXPECT_EQ(readAll(volume("d.txt")), "delta");
    EXPECT_EQ(readAll(volume("c.txt")), "alpha");
    EXPECT_EQ(renameat2(AT_FDCWD, volume("c.txt").c_str(), AT_FDCWD, volume("d.txt").c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(renameat2(AT_FDCWD, volume("c.txt").c_str(), AT_FDCWD, volume("d.txt").c_str(), RENAME_EXCHANGE), -1);
    EXPECT_EQ(readAll(server("d.txt")), "delta");
    // A plain mv replaces it.
    ASSERT_EQ(tool("/usr/bin/mv", {volume("c.txt"), volume("d.txt")}, &out), 0) << out;
    EXPECT_EQ(readAll(server("d.txt")), "alpha");
    EXPECT_EQ(readAll(volume("d.txt")), "alpha");

    // A folder with a file in it, into another folder and out again.
    ASSERT_EQ(::mkdir(volume("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(volume("box").c_str(), 0755), 0);
    put("dir/inner.txt", "inner");
    ASSERT_EQ(tool("/usr/bin/mv", {volume("dir"), volume("box/dir2")}, &out), 0) << out;
    EXPECT_EQ(readAll(server("box/dir2/inner.txt")), "inner");
    EXPECT_EQ(readAll(volume("box/dir2/inner.txt")), "inner");
    EXPECT_FALSE(fs::exists(volume("dir")));
    ASSERT_EQ(tool("/usr/bin/mv", {volume("box/dir2/inner.txt"), volume("out.txt")}, &out), 0) << out;
    EXPECT_EQ(readAll(server("out.txt")), "inner");
    EXPECT_EQ(sortedNames(volume("box/dir2")), Names{});
    // A folder onto a local-only name: mv copies it over and removes the original.
    put("box/dir2/x.txt", "x");
    ASSERT_EQ(tool("/usr/bin/mv", {volume("box/dir2"), volume("box/._dir2")}, &out), 0) << out;
    EXPECT_FALSE(fs::exists(server("box/dir2")));
    EXPECT_EQ(readAll(volume("box/._dir2/x.txt")), "x");
}

TEST_F(MountedLbFs, MakingAndRemovingFolders) {
    ASSERT_EQ(tool("/usr/bin/mkdir", {volume("empty"), volume("theirs"), volume("ours")}), 0);
    EXPECT_TRUE(fs::is_directory(server("empty")));
    EXPECT_EQ(sortedNames(mountPoint), (Names{"empty", "ours", "theirs"}));
    EXPECT_EQ(::mkdir(volume("empty").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);

    ASSERT_EQ(::rmdir(volume("empty").c_str()), 0);
    EXPECT_FALSE(fs::exists(server("empty")));
    EXPECT_EQ(sortedNames(mountPoint), (Names{"ours", "theirs"}));

    // The local folder keeps modes: a new folder takes the bits asked for.
    const mode_t mask = ::umask(0);
    EXPECT_EQ(::mkdir(volume("odd").c_str(), 0151), 0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(server("odd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0151u);
    ASSERT_EQ(::stat(volume("odd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0151u);
    ASSERT_EQ(::rmdir(volume("odd").c_str()), 0);

    // Someone else puts a file into a folder that the volume has listed as empty.
    EXPECT_EQ(sortedNames(volume("theirs")), Names{});
    writeAll(server("theirs/file.txt"), "theirs");
    EXPECT_EQ(::rmdir(volume("theirs").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(readAll(server("theirs/file.txt")), "theirs");
    EXPECT_TRUE(fs::is_directory(volume("theirs")));

    // A folder whose only entry is local-only, never on the server.
    writeAll(volume("ours/.DS_Store"), "finder");
    EXPECT_FALSE(fs::exists(server("ours/.DS_Store")));
    EXPECT_EQ(::rmdir(volume("ours").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_TRUE(fs::is_directory(server("ours")));
    EXPECT_EQ(sortedNames(mountPoint), (Names{"ours", "theirs"}));
    ASSERT_EQ(::unlink(volume("ours/.DS_Store").c_str()), 0);
    ASSERT_EQ(::rmdir(volume("ours").c_str()), 0);
    EXPECT_FALSE(fs::exists(server("ours")));
}

TEST_F(MountedLbFs, RemovingFiles) {
    // A file that was never opened through the volume.
    writeAll(server("far.txt"), "far away");
    ASSERT_EQ(sortedNames(mountPoint), Names{"far.txt"});
    ASSERT_EQ(tool("/usr/bin/rm", {volume("far.txt")}), 0);
    EXPECT_FALSE(fs::exists(server("far.txt")));
    EXPECT_EQ(sortedNames(mountPoint), Names{});

    // A file removed while open: the descriptor keeps working, its close sends nothing,
    // and a new file of the same name is left alone.
    put("open.txt", "first");
    int fd = ::open(volume("open.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "FIRST", 5, 0), 5);
    ASSERT_EQ(::unlink(volume("open.txt").c_str()), 0);
    EXPECT_FALSE(fs::exists(server("open.txt")));
    EXPECT_FALSE(fs::exists(volume("open.txt")));
    ASSERT_EQ(::pwrite(fd, "+more", 5, 5), 5);
    char buffer[16] = {};
    ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 0), 10) << std::strerror(errno);
    EXPECT_EQ(std::string(buffer, 10), "FIRST+more");
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(::fchmod(fd, 0600), 0) << std::strerror(errno);
    EXPECT_EQ(::ftruncate(fd, 5), 0) << std::strerror(errno);
    EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    put("open.txt", "second");
    ASSERT_EQ(::close(fd), 0);
    std::this_thread::sleep_for(200ms);  // the release comes after the close
    EXPECT_EQ(readAll(server("open.txt")), "second");
    EXPECT_EQ(readAll(volume("open.txt")), "second");
}

TEST_F(MountedLbFs, HardAndSymbolicLinks) {
    std::string out;
    put("a.txt", "the file");
    ASSERT_EQ(tool("/usr/bin/ln", {volume("a.txt"), volume("hard.txt")}, &out), 0) << out;
    EXPECT_EQ(readAll(volume("hard.txt")), "the file");
    EXPECT_EQ(readAll(volume("a.txt")), "the file");
    EXPECT_EQ(fs::hard_link_count(server("a.txt")), 2u);
    EXPECT_EQ(sortedNames(mountPoint), (Names{"a.txt", "hard.txt"}));
    // Both names show the one file: its number and its two links.
    struct stat first {}, second {};
    ASSERT_EQ(::stat(volume("a.txt").c_str(), &first), 0);
    ASSERT_EQ(::stat(volume("hard.txt").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_nlink, 2u);
    EXPECT_EQ(second.st_nlink, 2u);

    ASSERT_EQ(::mkdir(volume("dir").c_str(), 0755), 0);
    ASSERT_EQ(tool("/usr/bin/ln", {"-s", volume("a.txt"), volume("dir/absolute")}, &out), 0) << out;
    ASSERT_EQ(tool("/usr/bin/ln", {"-s", "../a.txt", volume("dir/relative")}, &out), 0) << out;
    ASSERT_EQ(::symlink("nowhere/../../../x", volume("dir/dangling").c_str()), 0);
    ASSERT_EQ(tool("/usr/bin/readlink", {volume("dir/absolute")}, &out), 0);
    EXPECT_EQ(out, volume("a.txt") + "\n");
    EXPECT_EQ(linkText(volume("dir/relative")), "../a.txt");
    EXPECT_EQ(linkText(volume("dir/dangling")), "nowhere/../../../x");
    EXPECT_EQ(sortedNames(volume("dir")), (Names{"absolute", "dangling", "relative"}));
    EXPECT_EQ(readAll(volume("dir/absolute")), "the file");
    EXPECT_EQ(readAll(volume("dir/relative")), "the file");
    struct stat st {};
    ASSERT_EQ(::lstat(volume("dir/relative").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_size, 8);
    // Links live in the cache; the server holds none.
    EXPECT_EQ(sortedNames(server("dir")), Names{});
    // Moved and removed as links.
    ASSERT_EQ(::rename(volume("dir/relative").c_str(), volume("dir/again").c_str()), 0);
    EXPECT_EQ(linkText(volume("dir/again")), "../a.txt");
    ASSERT_EQ(::unlink(volume("dir/again").c_str()), 0);
    EXPECT_EQ(readAll(volume("a.txt")), "the file");
    EXPECT_EQ(sortedNames(volume("dir")), (Names{"absolute", "dangling"}));
}

// What a change touches shows its date at once, as on a local disk: a folder whose names
// change, an item whose mode or size changes (the items start dated 2001).
TEST_F(MountedLbFs, ChangesShowTheirDatesAtOnce) {
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const char* name : {"f1", "f2", "f3", "f4"}) {
        fs::create_directories(server(name));
        writeAll(server(std::string(name) + "/file.txt"), "old");
        ASSERT_EQ(::utimensat(AT_FDCWD, server(std::string(name) + "/file.txt").c_str(), old, 0), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, server(name).c_str(), old, 0), 0);
    }
    struct stat st {};
    for (const char* name : {"f1", "f2", "f3", "f4"}) {
        ASSERT_EQ(::stat(volume(std::string(name) + "/file.txt").c_str(), &st), 0);
        ASSERT_EQ(st.st_ctime, 1000000000) << name;
    }
    const time_t before = ::time(nullptr);
    const struct {
        const char* what;
        std::function<int()> change;
        std::string dated;
        bool modified;  // the modification date changes too, not only the status change
    } cases[] = {
        {"new file", [&] { return ::close(::open(volume("f1/new.txt").c_str(), O_CREAT | O_WRONLY, 0644)); }, "f1",
         true},
        {"new folder", [&] { return ::mkdir(volume("f2/sub").c_str(), 0755); }, "f2", true},
        {"removed file", [&] { return ::unlink(volume("f3/file.txt").c_str()); }, "f3", true},
        {"mode", [&] { return ::chmod(volume("f4/file.txt").c_str(), 0600); }, "f4/file.txt", false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.change(), 0) << c.what << ": " << std::strerror(errno);
        ASSERT_EQ(::stat(volume(c.dated).c_str(), &st), 0) << c.what;
        EXPECT_GE(st.st_ctime, before) << c.what;
        if (c.modified) EXPECT_GE(st.st_mtime, before) << c.what;
        else EXPECT_EQ(st.st_mtime, 1000000000) << c.what;
    }
}

TEST_F(MountedLbFs, ExtendedAttributesWithTheirFlags) {
    put("a.txt", "attributes");
    const std::string path = volume("a.txt");
    ASSERT_EQ(::setxattr(path.c_str(), "user.colour", "blue", 4, XATTR_CREATE), 0) << std::strerror(errno);
    EXPECT_EQ(::setxattr(path.c_str(), "user.colour", "red", 3, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(::setxattr(path.c_str(), "user.size", "L", 1, XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    ASSERT_EQ(::setxattr(path.c_str(), "user.colour", "green", 5, XATTR_REPLACE), 0);
    ASSERT_EQ(::setxattr(path.c_str(), "user.size", "L", 1, 0), 0);

    char buffer[64];
    ASSERT_EQ(::getxattr(path.c_str(), "user.colour", buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "green");
    EXPECT_EQ(::getxattr(path.c_str(), "user.colour", nullptr, 0), 5);
    EXPECT_EQ(::getxattr(path.c_str(), "user.colour", buffer, 2), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(::getxattr(path.c_str(), "user.none", buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENODATA);
    const ssize_t listed = ::listxattr(path.c_str(), buffer, sizeof buffer);
    std::set<std::string> names;
    for (ssize_t i = 0; i < listed; i += static_cast<ssize_t>(std::strlen(buffer + i)) + 1) names.insert(buffer + i);
    EXPECT_EQ(names, (std::set<std::string>{"user.colour", "user.size"}));
    // The server has them.
    ASSERT_EQ(::getxattr(server("a.txt").c_str(), "user.colour", buffer, sizeof buffer), 5);

    ASSERT_EQ(::removexattr(path.c_str(), "user.colour"), 0);
    EXPECT_EQ(::removexattr(path.c_str(), "user.colour"), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(::getxattr(server("a.txt").c_str(), "user.colour", buffer, sizeof buffer), -1);
    // A move keeps them.
    ASSERT_EQ(::rename(path.c_str(), volume("b.txt").c_str()), 0);
    ASSERT_EQ(::getxattr(volume("b.txt").c_str(), "user.size", buffer, sizeof buffer), 1);
}

// ---- The model test ----

// Random operations, the same on two folders: the mounted volume's and a plain one.
// Every call must answer alike on both, and the two trees must hold the same names,
// types, bytes, link texts and extended attributes.
class TwinTrees {
public:
    TwinTrees(std::string volumeRoot, std::string modelRoot, unsigned seed)
        : roots_{std::move(volumeRoot), std::move(modelRoot)}, random_(seed) {}

    ~TwinTrees() { closeAll(); }

    void run(int operations) {
        for (int i = 0; i < operations && !::testing::Test::HasFailure(); ++i) {
            step(i);
            if (i % checkEvery_ == checkEvery_ - 1) compare();
        }
        closeAll();
        compare();
        if (::testing::Test::HasFailure()) {
            // The calls that led there, for the failure message.
            std::string last;
            for (size_t i = history_.size() > 80 ? history_.size() - 80 : 0; i < history_.size(); ++i)
                last += history_[i] + "\n";
            ADD_FAILURE() << "the last calls:\n" << last;
        }
    }

    // Both trees alike, item by item.
    void compare() { compareFolder(""); }

    void closeAll() {
        for (auto& [id, fds] : open_) {
            ::close(fds.first);
            ::close(fds.second);
        }
        open_.clear();
    }

private:
    using Twin = std::pair<int, int>;

    std::string pick(const std::vector<std::string>& list) { return list[random_() % list.size()]; }
    int below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    // Names come from a small pool, so that operations meet each other's results.
    std::string path() {
        static const std::vector<std::string> folders{"", "d0/", "d1/", "d0/d1/"};
        static const std::vector<std::string> names{"f0", "f1", "f2", "._f3", "d0", "d1", "l0"};
        return pick(folders) + pick(names);
    }
    std::string folderPath() {
        static const std::vector<std::string> folders{"", "d0/", "d1/", "d0/d1/"};
        return pick(folders) + pick({"d0", "d1"});
    }
    static bool localOnly(const std::string& p) {
        const std::string name = p.substr(p.find_last_of('/') + 1);
        return name.rfind("._", 0) == 0;
    }
    std::string at(int side, const std::string& p) const { return roots_[side] + "/" + p; }

    // The model's view of an item (the volume must agree, which compare() checks).
    bool modelStat(const std::string& p, struct stat& st) const { return ::lstat(at(1, p).c_str(), &st) == 0; }
    // A file whose inode has had a second name: its names are separate files on the
    // volume afterwards, so the sequence leaves its content alone.
    bool linked(const struct stat& st) const { return st.st_nlink > 1 || linkedInodes_.count(st.st_ino) > 0; }

    template <typename F>
    void both(const std::string& what, F&& call) {
        history_.push_back(what);
        errno = 0;
        const int onVolume = call(0);
        const int volumeErrno = onVolume < 0 ? errno : 0;
        errno = 0;
        const int onModel = call(1);
        const int modelErrno = onModel < 0 ? errno : 0;
        ASSERT_EQ(volumeErrno, modelErrno) << what << ": volume " << std::strerror(volumeErrno) << ", model "
                                           << std::strerror(modelErrno);
    }

    std::string bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>('a' + below(26));
        return s;
    }

    void step(int i) {
        const std::string p = path();
        struct stat st {};
        const bool exists = modelStat(p, st);
        // What opening or truncating the path reaches, a link followed.
        struct stat reached {};
        const bool reachesFile = ::stat(at(1, p).c_str(), &reached) == 0 && S_ISREG(reached.st_mode);
        switch (below(16)) {
            case 0:
            case 1: {  // open or create, read-write
                if (open_.size() >= 4 || (reachesFile && linked(reached))) return;
                const int flags = O_RDWR | (below(2) ? O_CREAT : 0) | (below(5) == 0 ? O_TRUNC : 0);
                Twin fds{-1, -1};
                both("open fd" + std::to_string(i) + " " + p + " flags " + std::to_string(flags), [&](int side) {
                    int fd = ::open(at(side, p).c_str(), flags, 0644);
                    (side ? fds.second : fds.first) = fd;
                    return fd < 0 ? -1 : 0;
                });
                if (fds.first >= 0 && fds.second >= 0) {
                    struct stat opened {};
                    if (::fstat(fds.second, &opened) == 0 && S_ISREG(opened.st_mode) && !linked(opened)) {
                        open_[i] = fds;
                        return;
                    }
                }
                if (fds.first >= 0) ::close(fds.first);
                if (fds.second >= 0) ::close(fds.second);
                return;
            }
            case 2:
            case 3: {  // write at an offset
                if (open_.empty()) return;
                auto it = std::next(open_.begin(), below(static_cast<int>(open_.size())));
                struct stat opened {};
                if (::fstat(it->second.second, &opened) != 0 || linked(opened)) return;
                const std::string data = bytes(1 + static_cast<size_t>(below(3000)));
                const off_t offset = below(static_cast<int>(opened.st_size) + 200);
                both("write fd" + std::to_string(it->first) + " at " + std::to_string(offset) + " +" +
                         std::to_string(data.size()),
                     [&](int side) {
                    const int fd = side ? it->second.second : it->second.first;
                    return ::pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size()) ? 0 : -1;
                });
                return;
            }
            case 4: {  // truncate, through the open file or by name
                const off_t size = below(4000);
                if (!open_.empty() && below(2)) {
                    auto it = std::next(open_.begin(), below(static_cast<int>(open_.size())));
                    struct stat opened {};
                    if (::fstat(it->second.second, &opened) != 0 || linked(opened)) return;
                    both("ftruncate fd" + std::to_string(it->first) + " " + std::to_string(size), [&](int side) { return ::ftruncate(side ? it->second.second : it->second.first, size); });
                } else {
                    if (!reachesFile || linked(reached)) return;
                    both("truncate " + p, [&](int side) { return ::truncate(at(side, p).c_str(), size); });
                }
                return;
            }
            case 5: {  // read an open file back
                if (open_.empty()) return;
                auto it = std::next(open_.begin(), below(static_cast<int>(open_.size())));
                std::string a(1 << 16, '\0'), b(1 << 16, '\0');
                const ssize_t na = ::pread(it->second.first, a.data(), a.size(), 0);
                const ssize_t nb = ::pread(it->second.second, b.data(), b.size(), 0);
                ASSERT_EQ(na, nb) << "read back";
                ASSERT_TRUE(na < 0 || a.compare(0, static_cast<size_t>(na), b, 0, static_cast<size_t>(nb)) == 0)
                    << "read back differs";
                return;
            }
            case 6: {  // close
                if (open_.empty()) return;
                auto it = std::next(open_.begin(), below(static_cast<int>(open_.size())));
                history_.push_back("close fd" + std::to_string(it->first));
                ::close(it->second.first);
                ::close(it->second.second);
                open_.erase(it);
                return;
            }
            case 7:
            case 8: {  // move
                const std::string to = below(3) ? path() : folderPath();
                if (!exists) {
                    both("rename missing " + p, [&](int side) { return ::rename(at(side, p).c_str(), at(side, to).c_str()); });
                    return;
                }
                // Only a file's content crosses between remote and local-only names.
                if (localOnly(p) != localOnly(to) && !S_ISREG(st.st_mode)) return;
                if (S_ISDIR(st.st_mode) && localOnly(to)) return;
                // Two names of one file: rename does nothing, which the volume cannot see.
                struct stat target {};
                if (modelStat(to, target) && target.st_ino == st.st_ino) return;
                const unsigned flags = below(4) == 0 ? RENAME_NOREPLACE : 0;
                both("rename " + p + " " + to, [&](int side) {
                    return ::renameat2(AT_FDCWD, at(side, p).c_str(), AT_FDCWD, at(side, to).c_str(), flags);
                });
                return;
            }
            case 9:  // remove
                both("unlink " + p, [&](int side) { return ::unlink(at(side, p).c_str()); });
                return;
            case 10: {  // make a folder
                const std::string folder = folderPath();
                both("mkdir " + folder, [&](int side) { return ::mkdir(at(side, folder).c_str(), 0755); });
                return;
            }
            case 11: {  // remove a folder
                const std::string folder = folderPath();
                both("rmdir " + folder, [&](int side) { return ::rmdir(at(side, folder).c_str()); });
                return;
            }
            case 12: {  // hard link
                const std::string to = path();
                if (!exists || !S_ISREG(st.st_mode) || localOnly(p) != localOnly(to)) return;
                both("link " + p + " " + to, [&](int side) { return ::link(at(side, p).c_str(), at(side, to).c_str()); });
                struct stat after {};
                if (modelStat(p, after) && after.st_nlink > 1) linkedInodes_.insert(after.st_ino);
                return;
            }
            case 13: {  // symbolic link, relative
                static const std::vector<std::string> targets{"f0", "../f1", "d0/f2", "d1", "nothing", "../d0/._f3"};
                const std::string target = pick(targets);
                both("symlink " + p + " -> " + target,
                     [&](int side) { return ::symlink(target.c_str(), at(side, p).c_str()); });
                return;
            }
            case 14: {  // set an extended attribute, with or without a flag
                if (exists && S_ISREG(st.st_mode) && linked(st)) return;
                const std::string name = "user.k" + std::to_string(below(3));
                const std::string value = bytes(static_cast<size_t>(below(40)));
                const int flags = std::vector<int>{0, XATTR_CREATE, XATTR_REPLACE}[static_cast<size_t>(below(3))];
                both("setxattr " + p + " " + name, [&](int side) {
                    return ::lsetxattr(at(side, p).c_str(), name.c_str(), value.data(), value.size(), flags);
                });
                return;
            }
            case 15: {  // remove an extended attribute
                if (exists && S_ISREG(st.st_mode) && linked(st)) return;
                const std::string name = "user.k" + std::to_string(below(3));
                both("removexattr " + p + " " + name,
                     [&](int side) { return ::lremovexattr(at(side, p).c_str(), name.c_str()); });
                return;
            }
        }
    }

    std::map<std::string, std::string> attributesOf(const std::string& file) const {
        std::map<std::string, std::string> out;
        char names[4096];
        const ssize_t n = ::llistxattr(file.c_str(), names, sizeof names);
        for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
            const std::string name = names + i;
            if (name.rfind("user.", 0) != 0) continue;
            char value[4096];
            const ssize_t size = ::lgetxattr(file.c_str(), name.c_str(), value, sizeof value);
            out[name] = size < 0 ? "<error>" : std::string(value, static_cast<size_t>(size));
        }
        return out;
    }

    void compareFolder(const std::string& folder) {
        const Names here = sortedNames(at(0, folder)), there = sortedNames(at(1, folder));
        ASSERT_EQ(here, there) << "names in /" << folder;
        for (const std::string& name : here) {
            const std::string p = folder + name;
            struct stat a {}, b {};
            ASSERT_EQ(::lstat(at(0, p).c_str(), &a), 0) << p;
            ASSERT_EQ(::lstat(at(1, p).c_str(), &b), 0) << p;
            ASSERT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT) << "type of " << p;
            if (S_ISLNK(b.st_mode)) {
                EXPECT_EQ(linkText(at(0, p)), linkText(at(1, p))) << p;
                continue;
            }
            EXPECT_EQ(attributesOf(at(0, p)), attributesOf(at(1, p))) << "extended attributes of " << p;
            if (S_ISDIR(b.st_mode)) {
                compareFolder(p + "/");
            } else {
                EXPECT_EQ(a.st_size, b.st_size) << "size of " << p;
                EXPECT_TRUE(readAll(at(0, p)) == readAll(at(1, p))) << "content of " << p;
            }
        }
    }

    std::string roots_[2];
    std::mt19937 random_;
    std::map<int, Twin> open_;
    std::set<ino_t> linkedInodes_;
    std::vector<std::string> history_;
    // How often the trees are compared; VT_MODEL_CHECK_EVERY=1 narrows a failure down to its call.
    const int checkEvery_ =
        std::getenv("VT_MODEL_CHECK_EVERY") ? std::max(1, std::atoi(std::getenv("VT_MODEL_CHECK_EVERY"))) : 100;
};

TEST_F(MountedLbFs, RandomSequencesMatchAPlainFolder) {
    vttest::TempDir model;
    // VT_MODEL_FIRST_SEED runs other sequences than the usual ones.
    const char* first = std::getenv("VT_MODEL_FIRST_SEED");
    const unsigned firstSeed = first ? static_cast<unsigned>(std::atoi(first)) : 1u;
    const std::vector<unsigned> seeds{firstSeed, firstSeed + 1, firstSeed + 2};
    for (unsigned seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string name = "m" + std::to_string(seed);
        ASSERT_EQ(::mkdir(volume(name).c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(model.file(name).c_str(), 0755), 0);
        TwinTrees trees(volume(name), model.file(name), seed);
        trees.run(700);
        if (HasFailure()) return;
    }
    // What the volume holds reached the server: every file and folder but the local-only
    // names and the links, which live in the cache.
    ASSERT_EQ(unmount(), 0);
    std::function<void(const std::string&)> check = [&](const std::string& folder) {
        Names expected;
        for (const std::string& name : sortedNames(model.file(folder))) {
            struct stat st {};
            ::lstat(model.file(folder + name).c_str(), &st);
            if (name.rfind("._", 0) == 0 || S_ISLNK(st.st_mode)) continue;
            expected.push_back(name);
            if (S_ISDIR(st.st_mode)) check(folder + name + "/");
            else EXPECT_TRUE(readAll(server(folder + name)) == readAll(model.file(folder + name))) << folder + name;
        }
        EXPECT_EQ(sortedNames(server(folder)), expected) << "/" << folder;
    };
    for (unsigned seed : seeds) check("m" + std::to_string(seed) + "/");
}

}  // namespace

// The SFTP back end against OpenSSH's sshd on loopback: what the behaviour suite does not
// ask of every back end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "VTResultCodes.h"
#include "VTSiteParams.h"
#include "backends/VTInetSFTP.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/FileAttributes.h"
#include "support/LogCapture.h"
#include "support/SshdPeer.h"
#include "support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using vttest::SshdPeer;

// A file that cannot be opened gives an empty string, just as an empty file does, so the checks
// built on this compare with content that is not empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. A failure to open goes unreported, so the parent folder has to
// exist first; start() makes the "local" folder that upload() writes into.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Answers every question with the answer it was made with, and counts them.
class CountingAlerts : public platform::NonInteractiveAlerts {
public:
    explicit CountingAlerts(bool answer) : NonInteractiveAlerts(answer) {}
    bool askQuestion(const std::string& title, const std::string& text, const std::string& yes,
                     const std::string& no) override {
        ++questions;
        lastText = text;
        return NonInteractiveAlerts::askQuestion(title, text, yes, no);
    }
    // Starts at 0 with the object and is not reset, so a count per case needs a new presenter per
    // case.
    int questions = 0;
    // The body of the latest question, without its title; empty until one is asked.
    std::string lastText;
};

// Until a test calls start(), peer, profile and engine are null. That leaves the test free to
// choose the server's options first, and to change the profile between start() and the first
// operation, which is what signs in.
class VTInetSFTPTest : public ::testing::Test {
protected:
    // The order matters: makeProfile() reads the port of the running peer, and the server's key
    // must be in known_hosts before an engine connects, or the connect would stop to ask about an
    // unknown host. No connection is made here.
    void start(SshdPeer::Options options = {}) {
        peer = std::make_unique<SshdPeer>(options);
        peer->writeKnownHosts(home.file(".ssh/known_hosts"));
        profile = makeProfile();
        // The engine and the test hold the same profile object, which is how tests switch features
        // after start() by writing to profile.
        engine = std::make_shared<VTInetSFTP>(profile);
        fs::create_directories(home.file("local"));
    }
    // Needs a running peer for the port. The remote folder is left unset, and a new GUID per call
    // keeps the profiles of one test apart as sites.
    std::shared_ptr<VTSiteParams> makeProfile() {
        auto p = std::make_shared<VTSiteParams>();
        p->strSiteName = "SFTP";
        p->strSiteGUID = VTSiteParams::CreateGUID();
        p->strSiteServerType = "4";
        p->strSiteHostNameOrIP = "127.0.0.1";
        p->strSitePort = std::to_string(peer->port());
        p->setStrSiteUsername(SshdPeer::user());
        p->SetSitePassword(SshdPeer::password());
        // One attempt per command, so that an expected failure comes from the first try; the test
        // about retries raises this itself.
        p->iInetCmdRetryCnt = 0;
        return p;
    }
    // Returns the engine's result code, 0 for success. Every call overwrites the same local file,
    // so uploads through this helper must not overlap.
    uint64_t upload(const std::string& path, const std::string& data) {
        const std::string local = home.file("local/up");
        writeFile(local, data);
        return engine->inetUpload(path, local);
    }
    // A result of 0 does not promise a record: an absent item also gives 0, with a null record.
    // Callers that need the item must test the returned pointer too.
    VTFileSystemObjectPtr properties(const std::string& path, uint64_t expected = 0) {
        VTFileSystemObjectPtr record;
        EXPECT_EQ(engine->inetGetProperties(path, &record), expected) << path;
        return record;
    }
    // Drops any fraction of a second, to compare with the whole seconds that the protocol carries.
    static int64_t seconds(platform::Date date) {
        return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    }

    // Members are destroyed in reverse order: the engine lets go of its session before the server
    // stops, and the server stops before the home folder goes away.
    vttest::TestHome home;
    std::unique_ptr<SshdPeer> peer;
    std::shared_ptr<VTSiteParams> profile;
    std::shared_ptr<VTInetSFTP> engine;
};

// After a failed delete the volume asks whether the item is still there: only the
// server's "no such file" may answer "absent".
TEST_F(VTInetSFTPTest, AnExistenceCheckThatFailsIsAFailure) {
    start();
    // The file inside has to be made now, while the folder can still be entered; a later case
    // takes the folder's permissions away.
    peer->makeFolder("locked");
    peer->makeFile("locked/inside.txt", "x");
    peer->makeFile("present.txt", "p");
    ASSERT_EQ(engine->inetConnect(), 0u);

    struct Case {
        const char* name;
        // Runs just before its case, and its effect lasts: the folder stays at mode 0 until the
        // chmod after the loop. Killing the sessions comes last, since it takes away the
        // connection the other cases use. The mode 0 case depends on sshd serving an ordinary
        // user, because root is not held back by file modes.
        std::function<void()> before;
        const char* path;
        // Result and record together tell absent from unknown. "missing" gives 0 with no record,
        // while the locked file gives VT_E_INET_GETPROP with no record. The set and remove calls
        // likewise report 0 for an item that does not exist, but an error when permission is
        // denied.
        uint64_t getResult, setResult, setXattrResult, removeXattrResult;
        bool record;
    } cases[] = {
        {"missing", [] {}, "/missing.txt", 0, 0, 0, 0, false},
        {"present", [] {}, "/present.txt", 0, 0, 0, 0, true},
        {"permission denied", [&] { ::chmod(peer->localPath("locked").c_str(), 0); }, "/locked/inside.txt",
         VT_E_INET_GETPROP, VT_E_INET_SETPROP, VT_E_INET_SETEXATTR, VT_E_INET_DELXATTR, false},
        {"session killed", [&] { peer->killSessions(); }, "/present.txt", VT_E_INET_GETPROP, 0, 0, 0, false},
    };
    platform::Dict dates;
    dates[platform::NSFileModificationDate] = platform::Date{std::chrono::seconds(1614834367)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        // A fresh null pointer per case, so a record left from the case before cannot pass for
        // this one's answer.
        VTFileSystemObjectPtr record;
        EXPECT_EQ(engine->inetGetProperties(c.path, &record), c.getResult);
        EXPECT_EQ(record != nullptr, c.record);
        if (std::string(c.name) == "session killed") continue;  // the next call reconnects
        EXPECT_EQ(engine->inetSetProperties(c.path, dates), c.setResult);
        EXPECT_EQ(engine->inetSetExtendedAttribute("user.x", c.path, {1}, 0, 0), c.setXattrResult);
        EXPECT_EQ(engine->inetRemoveExtendedAttribute("user.x", c.path), c.removeXattrResult);
    }
    ::chmod(peer->localPath("locked").c_str(), 0755);
    // A failed check leaves the engine usable: the next operation signs in again.
    EXPECT_TRUE(properties("/present.txt"));
}

// The profile is shared by every engine of the site: its remote folder is never the home
// folder in place of the one configured, and never relative.
TEST_F(VTInetSFTPTest, TheRemoteFolderIsTheConfiguredOneOrTheConnectFails) {
    start();
    peer->makeFolder("sub");
    peer->makeFile("sub/in-sub.txt", "s");
    peer->makeFile("at-home.txt", "h");

    // The empty name and "/" both end as the folder the session starts in, a relative name is
    // resolved against that folder, and a trailing slash is dropped. On failure the configured
    // text stays as it was.
    struct Case {
        std::string configured;
        uint64_t result;
        std::string folderAfter;  // the profile's remote folder after the connect
    } cases[] = {
        {"", 0, peer->dataDir()},
        {"/", 0, peer->dataDir()},
        {"sub", 0, peer->dataDir() + "/sub"},
        {peer->dataDir() + "/sub/", 0, peer->dataDir() + "/sub"},
        {"missing", VT_E_INET_CWD, "missing"},
        // Folder names are compared exactly: another case is another folder.
        {"SUB", VT_E_INET_CWD, "SUB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        auto p = makeProfile();
        p->setStrInitialRemoteDir(c.configured);
        // Given the same starting value as the initial folder, so the check after the connect
        // shows whether a failed one left it alone: "missing" must still read "missing", not the
        // home folder.
        p->setStrSiteRemoteDir(c.configured);
        auto e = std::make_shared<VTInetSFTP>(p);
        EXPECT_EQ(e->inetConnect(), c.result);
        EXPECT_EQ(p->strSiteRemoteDir(), c.folderAfter);
        if (c.result != 0) {
            // Nothing reaches the server while the folder cannot be entered.
            EXPECT_EQ(e->inetDeleteFile("/at-home.txt"), c.result);
            // The file lies in the home folder, so an engine that fell back to that folder would
            // have deleted it.
            EXPECT_TRUE(fs::exists(peer->localPath("at-home.txt")));
        }
    }

    // A folder that goes away between two sessions: the reconnect fails, and the profile
    // keeps the folder.
    auto p = makeProfile();
    // Only the initial folder is set this time; the connect itself has to fill in the full path
    // that the last check expects.
    p->setStrInitialRemoteDir("sub");
    auto e = std::make_shared<VTInetSFTP>(p);
    ASSERT_EQ(e->inetConnect(), 0u);
    VTFileSystemObjectPtr record;
    // Found as "/in-sub.txt", which shows that volume paths start at the configured folder.
    ASSERT_EQ(e->inetGetProperties("/in-sub.txt", &record), 0u);
    ASSERT_TRUE(record);
    // Ends the session, so the next call has to connect and enter the folder again.
    ASSERT_EQ(e->inetDisconnect(), 0u);
    fs::rename(peer->localPath("sub"), peer->localPath("gone"));
    // This file exists in the home folder, so a silent fallback would return 0 here.
    EXPECT_EQ(e->inetGetProperties("/at-home.txt", &record), VT_E_INET_CWD);
    EXPECT_EQ(p->strSiteRemoteDir(), peer->dataDir() + "/sub");
}

// Replaced in one request where the server renames as rename(2) does
// (posix-rename@openssh.com), else set aside, renamed and removed.
TEST_F(VTInetSFTPTest, RenameReplacesAnExistingFileOrEmptyFolder) {
    for (bool posixRename : {true, false}) {
        SCOPED_TRACE(posixRename ? "posix-rename" : "version 3 rename");
        // A new server for each pass, so the second one starts without the first one's files.
        start();
        ASSERT_NE(engine->getEngine(), nullptr);
        // Set before the first operation signs in. With false, the rename has to manage without
        // the extension, though OpenSSH's server offers it.
        engine->getEngine()->posixRename = posixRename;
        ASSERT_EQ(upload("/new.txt", "new content"), 0u);
        ASSERT_EQ(upload("/old.txt", "old content"), 0u);
        EXPECT_EQ(engine->inetRename("/new.txt", "/old.txt"), 0u);
        EXPECT_EQ(readFile(peer->localPath("old.txt")), "new content");
        EXPECT_FALSE(fs::exists(peer->localPath("new.txt")));

        ASSERT_EQ(engine->inetCreateDirectory("/from/"), 0u);
        ASSERT_EQ(upload("/from/f.txt", "f"), 0u);
        ASSERT_EQ(engine->inetCreateDirectory("/empty/"), 0u);
        // The target is an empty folder, so it gives way and the file inside "/from" arrives with
        // the move.
        EXPECT_EQ(engine->inetRename("/from", "/empty"), 0u);
        EXPECT_EQ(readFile(peer->localPath("empty/f.txt")), "f");

        // A folder with content is not replaced, and both stay as they were.
        ASSERT_EQ(engine->inetCreateDirectory("/other/"), 0u);
        ASSERT_EQ(upload("/other/o.txt", "o"), 0u);
        // Despite its name, "/empty" holds f.txt since the rename above, so it now counts as a
        // folder with content.
        EXPECT_EQ(engine->inetRename("/other", "/empty"), VT_E_INET_RENAME);
        EXPECT_EQ(readFile(peer->localPath("other/o.txt")), "o");
        EXPECT_EQ(readFile(peer->localPath("empty/f.txt")), "f");
        // Nor does a file replace a folder.
        EXPECT_EQ(engine->inetRename("/old.txt", "/empty"), VT_E_INET_RENAME);
        EXPECT_EQ(readFile(peer->localPath("old.txt")), "new content");

        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(peer->dataDir())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        // What should remain: new.txt became old.txt, "from" became "empty", and "other" was
        // refused. Any further name would be a leftover of the replace steps. The names are sorted
        // first because directory iteration has no fixed order.
        EXPECT_EQ(names, (std::vector<std::string>{"empty", "old.txt", "other"})) << "no copy set aside stays behind";
        // The engine goes first, while its server still runs; start() in the next pass would
        // replace the peer before the engine.
        engine.reset();
        peer.reset();
    }
}

TEST_F(VTInetSFTPTest, ListingRecordsOfTheRootAndTheirLinks) {
    start();
    peer->makeFile("file.txt", "12345");
    peer->makeFolder("dir");
    peer->makeLink("rel", "file.txt");
    peer->makeLink("abs", peer->localPath("file.txt"));
    peer->makeLink("todir", "dir");
    peer->makeLink("dangling", "nothing-here");
    peer->makeLink("outside", "/etc/hostname");
    ::utimensat(AT_FDCWD, peer->localPath("file.txt").c_str(),
                std::array<timespec, 2>{timespec{1600000000, 0}, timespec{1614834367, 0}}.data(), 0);

    std::vector<VTFileSystemObjectPtr> records;
    // Only records are asked for; the list of plain names is optional and passed as null.
    ASSERT_EQ(engine->inetDirectory("/", nullptr, &records), 0u);
    std::map<std::string, VTFileSystemObjectPtr> byPath;
    for (const VTFileSystemObjectPtr& r : records) byPath[r->strVolumePathAndName] = r;
    // One file, one folder and five links. The dangling link and the one leading outside are
    // listed as well, even though their targets cannot be used.
    ASSERT_EQ(byPath.size(), 7u);
    for (const char* name : {"/file.txt", "/dir", "/rel", "/abs", "/todir", "/dangling", "/outside"}) {
        SCOPED_TRACE(name);
        // Must stop the test on failure, since the lookup below would insert a null record for a
        // missing name and then be dereferenced.
        ASSERT_TRUE(byPath.count(name)) << "the root's entries are /name, not //name";
        const VTFileSystemObjectPtr& r = byPath[name];
        EXPECT_EQ(r->strRemotePathAndName.find("//"), std::string::npos) << r->strRemotePathAndName;
        EXPECT_EQ(r->strCachePathAndName.find("//"), std::string::npos) << r->strCachePathAndName;
    }
    const VTFileSystemObjectPtr& file = byPath["/file.txt"];
    // The file was given 1600000000 as access time and 1614834367 as modification time, so mixing
    // up the two would show.
    EXPECT_EQ(seconds(file->GetModificationDate()), 1614834367);
    EXPECT_EQ(seconds(file->GetCreationDate()), 1614834367) << "no creation time at version 3: the modification time";
    EXPECT_EQ(file->strRemotePathAndName, peer->dataDir() + "/file.txt");

    // The link holds just "file.txt"; the map in the profile, keyed by volume path, holds the
    // target as a full path on the server.
    EXPECT_EQ(profile->symlinkMapValueForKey("/rel"), peer->dataDir() + "/file.txt");
    // The target holds "12345", 5 bytes. The link's own size would be 8, the length of the text
    // "file.txt".
    EXPECT_EQ(byPath["/rel"]->fileSize(), 5u) << "a link takes its target's attributes";
    EXPECT_EQ(profile->symlinkMapValueForKey("/abs"), peer->dataDir() + "/file.txt");
    EXPECT_TRUE(byPath["/todir"]->isFolder());
    // A target that does not exist is still recorded, and the link is then listed as something
    // other than a folder.
    EXPECT_EQ(profile->symlinkMapValueForKey("/dangling"), peer->dataDir() + "/nothing-here");
    EXPECT_FALSE(byPath["/dangling"]->isFolder());
    EXPECT_FALSE(profile->symlinkMapValueForKey("/outside")) << "a target outside the site is not followed";
}

TEST_F(VTInetSFTPTest, WithUtf8OffNamesBeyondAsciiAreSkippedNotMangled) {
    start();
    profile->bFeatCanUTF8 = false;
    // The two escaped bytes are the UTF-8 form of one accented letter, so the name is valid UTF-8
    // but not ASCII.
    const std::string cafe = "caf\xC3\xA9.txt";
    peer->makeFile(cafe, "c");
    peer->makeFile("plain.txt", "p");
    vttest::LogCapture log(4);
    std::vector<std::string> names;
    ASSERT_EQ(engine->inetDirectory("/", &names, nullptr), 0u);
    EXPECT_EQ(names, std::vector<std::string>{"plain.txt"});
    EXPECT_TRUE(log.contains("Skipping an entry whose name is not ASCII"));
    // The added "2" makes this a new name, so neither a refused upload nor a mangled one can be
    // confused with the file already there.
    EXPECT_NE(upload("/" + cafe + "2", "x"), 0u);
    EXPECT_FALSE(fs::exists(peer->localPath(cafe + "2")));
    EXPECT_EQ(readFile(peer->localPath(cafe)), "c");

    // With the switch on, the name is listed as the server holds it.
    profile->bFeatCanUTF8 = true;
    // Ends the session, so the next listing signs in with the switch on.
    ASSERT_EQ(engine->inetDisconnect(), 0u);
    // The vector still holds "plain.txt" from the first listing. Exactly two names are expected
    // below, so a listing has to replace the old content rather than add to it.
    ASSERT_EQ(engine->inetDirectory("/", &names, nullptr), 0u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{cafe, "plain.txt"}));
}

// Version 3 has no creation time, and its SETSTAT sets access and modification time
// together.
TEST_F(VTInetSFTPTest, SetPropertiesSendsTheTimesGivenAndKeepsTheOther) {
    start();
    peer->makeFile("t.txt", "t");
    const std::string path = peer->localPath("t.txt");
    // Two different values, so a time copied into the wrong field is noticed.
    const int64_t atime = 1500000000, mtime = 1550000000;
    // Puts the starting times back directly on the server's file, without the engine, so no case
    // builds on the result of the one before.
    auto reset = [&] {
        const timespec times[2] = {{atime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    auto date = [](int64_t s) { return platform::Date{std::chrono::seconds(s)}; };
    struct Case {
        const char* name;
        platform::Dict attributes;
        // As both times travel together, the one not given must be filled in with its current
        // value: "modification only" ends at 1614834367 with the access time still 1500000000. The
        // protocol's times are unsigned 32-bit seconds, at most 4294967295. Cut down to 32 bits,
        // 5000000000 would become 705032704, 1 << 32 would become 0 and -10 would become
        // 4294967286, so such dates must leave both times alone.
        int64_t mtimeAfter, atimeAfter;
    } cases[] = {
        {"modification only", {{platform::NSFileModificationDate, date(1614834367)}}, 1614834367, atime},
        {"access only", {{NSFileAccessDate, date(1614834367)}}, mtime, 1614834367},
        {"both", {{NSFileAccessDate, date(1600000000)}, {platform::NSFileModificationDate, date(1614834367)}},
         1614834367, 1600000000},
        {"creation only", {{platform::NSFileCreationDate, date(1614834367)}}, mtime, atime},
        {"neither", {{platform::NSFileSize, int64_t(1)}}, mtime, atime},
        {"before 1970", {{platform::NSFileModificationDate, date(-10)}}, mtime, atime},
        {"after 2106", {{platform::NSFileModificationDate, date(int64_t(5000000000))}}, mtime, atime},
        {"access after 2106", {{NSFileAccessDate, date(int64_t(1) << 32)}}, mtime, atime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Success is expected even when there is no time that can be sent, as with a creation date
        // alone or a date out of range.
        EXPECT_EQ(engine->inetSetProperties("/t.txt", c.attributes), 0u);
        struct stat st {};
        // Read from the file itself, so the check does not depend on the engine's own view of it.
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, c.mtimeAfter);
        EXPECT_EQ(st.st_atim.tv_sec, c.atimeAfter);
    }
}

TEST_F(VTInetSFTPTest, ANoSuchFileFailureIsNotRetried) {
    start();
    // Three retries are allowed, so a single failure in the log shows that this error ends the
    // command at once.
    profile->iInetCmdRetryCnt = 3;
    vttest::LogCapture log(4);
    EXPECT_EQ(engine->inetDownload("/missing.txt", home.file("local/never")), VT_E_INET_DOWNLOAD);
    EXPECT_EQ(log.count("inetDownloadEx(" + peer->dataDir() + "/missing.txt) failed: No such file"), 1) << log.all();
    // The password reaches no log line, whatever the level.
    EXPECT_FALSE(log.contains(SshdPeer::password()));
}

TEST_F(VTInetSFTPTest, HostKeysAreCheckedAgainstOurKnownHosts) {
    start();
    const std::string known = home.file(".ssh/known_hosts");
    // The cases build on each other. Accepting the key in the second stores it, so the third
    // connects with no question although its presenter would answer no. In the last two the
    // presenter would say yes, yet the connect fails with 0 questions: a host known under another
    // key is refused outright, not put to the user.
    struct Case {
        const char* name;
        std::function<void()> seed;
        bool answer;
        uint64_t result;
        int questions;
    } cases[] = {
        {"unknown, refused without asking anyone", [&] { fs::remove(known); }, false, VT_E_INET_CONNECT, 1},
        {"unknown, accepted by the user", [&] { fs::remove(known); }, true, 0, 1},
        {"known now", [] {}, false, 0, 0},
        {"changed", [&] { peer->writeKnownHostsWithOtherKey(known, "ed25519"); }, true, VT_E_INET_CONNECT, 0},
        {"other type", [&] { peer->writeKnownHostsWithOtherKey(known, "rsa"); }, true, VT_E_INET_CONNECT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.seed();
        // A new presenter per case starts the count at 0 again.
        auto alerts = std::make_shared<CountingAlerts>(c.answer);
        platform::setAlertPresenter(alerts);
        auto e = std::make_shared<VTInetSFTP>(makeProfile());
        EXPECT_EQ(e->inetConnect(), c.result);
        EXPECT_EQ(alerts->questions, c.questions);
        if (c.questions) {
            // The question has to show the key's fingerprint, which is what the user can compare.
            EXPECT_NE(alerts->lastText.find("SHA256:"), std::string::npos) << alerts->lastText;
        }
        e.reset();
        // The presenter is set for the process, not for one engine, so it is taken out again
        // before the next case or test.
        platform::setAlertPresenter(nullptr);
    }
}

// Only the algorithms the profile enables are ever offered.
TEST_F(VTInetSFTPTest, AnAlgorithmListThatLeavesNothingFailsTheConnectNamingIt) {
    start();
    // A list works as long as one of its names is usable: "3des-ctr,aes256-ctr" connects. Names
    // must match whole, so "aes128-ctr_junk" does not count as aes128-ctr. The third case has a
    // good cipher and fails on the MAC list alone.
    struct Case {
        const char* ciphers;
        const char* macs;
        uint64_t result;
        // Text the error message must contain; empty for a connect that succeeds, where the
        // message is not checked.
        const char* named;
    } cases[] = {
        {"arcfour,blowfish-cbc", "hmac-sha1", VT_E_INET_CONNECT, "arcfour,blowfish-cbc"},
        {"aes128-ctr_junk,aes256-ctr_junk", "hmac-sha1", VT_E_INET_CONNECT, "aes128-ctr_junk,aes256-ctr_junk"},
        {"aes128-ctr", "hmac-md5,hmac-sha1_junk", VT_E_INET_CONNECT, "hmac-md5"},
        {"3des-ctr,aes256-ctr", "hmac-md5,hmac-sha2-256", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ciphers);
        auto p = makeProfile();
        p->strSiteSftpCiphers = c.ciphers;
        p->strSiteSftpMacs = c.macs;
        auto e = std::make_shared<VTInetSFTP>(p);
        EXPECT_EQ(e->inetConnect(), c.result);
        std::string message;
        e->inetGetLastErrorMsg(&message);
        if (*c.named) {
            EXPECT_NE(message.find(c.named), std::string::npos) << message;
        }
    }
}

TEST_F(VTInetSFTPTest, CompressionSwitchOnConnects) {
    SshdPeer::Options o;
    // At this level sshd logs the compression agreed on, which the last check of this test looks
    // for.
    o.logLevel = "DEBUG1";
    start(o);
    // Set before the upload signs in, because compression is agreed on while the connection is set
    // up.
    profile->bSiteSftpZlibEnabled = true;
    ASSERT_EQ(upload("/z.txt", std::string(50000, 'z')), 0u);
    EXPECT_EQ(readFile(peer->localPath("z.txt")), std::string(50000, 'z'));
    // The content would arrive intact without compression too, so only the server's log shows that
    // it was in use.
    EXPECT_NE(peer->log().find("compression: zlib@openssh.com"), std::string::npos);
}

// A server that stops answering holds no thread for ever: a cancel from another thread
// ends the operation, and the engine signs in afresh for the next one.
TEST_F(VTInetSFTPTest, CancelEndsAnOperationOnAServerThatStoppedAnswering) {
    start();
    // Leaves the cancel, rather than a time limit, as what ends the stalled call.
    profile->iInetCmdTimeout = 0;
    ASSERT_EQ(engine->inetConnect(), 0u);
    // There must be a session to stop, hence the connect before it; with none stopped the call
    // would simply be answered.
    ASSERT_GT(peer->stopSessions(), 0u);
    std::atomic<bool> done{false};
    // A plain variable is enough: the worker writes it before it ends, and it is read only after
    // the join.
    uint64_t result = 0;
    std::thread op([&] {
        VTFileSystemObjectPtr record;
        result = engine->inetGetProperties("/x", &record);
        done = true;
    });
    // Repeated because one cancel could come before the worker has entered its call and so miss
    // it. With 60000 rounds of at least 1 ms, the loop keeps trying for a minute or more.
    for (int i = 0; i < 60000 && !done; ++i) {
        engine->inetCancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    op.join();
    EXPECT_EQ(result, VT_E_CANCELLED);
    // A cancel the loop sent after the operation ended, before it saw that, would cancel the
    // next one: the disconnect takes it.
    engine->inetDisconnect();
    // The server resumes only after the disconnect, so the old session has to be given up while it
    // is still silent, and the upload below needs a new one.
    peer->continueSessions();
    profile->iInetCmdTimeout = 30;
    EXPECT_EQ(upload("/after.txt", "a"), 0u);
}

}  // namespace

// The FTP back end on the scripted fake (failures, replies real servers seldom give),
// on proftpd (names, links) and on pure-ftpd ("slink:", "sizd").
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "VTSiteParams.h"
#include "backends/VTInetFTP.h"
#include "platform/foundation/FileAttributes.h"
#include "support/FtpFake.h"
#include "support/FtpPeer.h"
#include "support/LogCapture.h"
#include "support/TestHome.h"

namespace {

using vttest::FtpFake;
using vttest::FtpPeer;

// Signs in to the scripted fake with no retries, so one scripted failure decides the result of an
// operation. Each call makes a separate profile with its own GUID; a test that needs an engine
// without anything recorded earlier calls it again.
std::shared_ptr<VTSiteParams> fakeProfile(const FtpFake& fake) {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "FTP";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = "0";
    p->strSiteHostNameOrIP = "127.0.0.1";
    p->strSitePort = std::to_string(fake.port());
    p->setStrSiteUsername("u");
    p->SetSitePassword("secret-word");
    p->iInetCmdRetryCnt = 0;
    return p;
}

// For comparing listings whose order doesn't matter; it sorts its own copy.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Counts the journal lines that begin with the prefix: "LIST" counts the command with or without
// arguments, and a full line such as "MFMT 20150102030405 /a.txt" pins the arguments too.
size_t countOf(const FtpFake& fake, const std::string& prefix) {
    auto lines = fake.journal();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class VTInetFTPFakeTest : public ::testing::Test {
protected:
    vttest::TestHome home;
};

TEST_F(VTInetFTPFakeTest, TheRemoteFolderIsTakenBelowTheHomeFolder) {
    FtpFake fake(R"({"pwd": "/home/u"})");
    struct Case {
        const char* remote;
        const char* built;
    };
    // A leading slash does not make the folder absolute: "pub" and "/pub" both land below the
    // folder the server reports at sign-in, and an empty setting gives that folder itself, without
    // a trailing slash.
    const Case cases[] = {{"pub", "/home/u/pub"}, {"/pub", "/home/u/pub"}, {"", "/home/u"}};
    for (const Case& c : cases) {
        auto profile = fakeProfile(fake);
        profile->setStrInitialRemoteDir(c.remote);
        // Signing in overwrites this value with the built path. If the next sign-in built on it
        // and not on the initial folder, "pub" would grow to /home/u/home/u/pub.
        profile->setStrSiteRemoteDir(c.remote);
        auto engine = profile->createInetEngine();
        ASSERT_EQ(engine->inetConnect(), 0u);
        EXPECT_EQ(profile->strSiteRemoteDir(), c.built) << c.remote;
        // A second sign-in builds the same folder, not one below it.
        ASSERT_EQ(engine->inetDisconnect(), 0u);
        ASSERT_EQ(engine->inetConnect(), 0u);
        EXPECT_EQ(profile->strSiteRemoteDir(), c.built) << c.remote;
    }
}

TEST_F(VTInetFTPFakeTest, ARefusedFeatStillConnectsAndListsWithList) {
    // The null makes the fake refuse FEAT. The engine must take that as a server without
    // extensions, not as a failed sign-in, and so never try MLSD.
    FtpFake fake(R"({"feat": null, "files": {"/a.txt": "abc"}})");
    vttest::LogCapture log;
    auto profile = fakeProfile(fake);
    auto engine = profile->createInetEngine();
    std::vector<std::string> names;
    ASSERT_EQ(engine->inetDirectory("/", &names, nullptr), 0u);
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(log.contains("Feat not implemented."));
    EXPECT_EQ(countOf(fake, "MLSD"), 0u);
    EXPECT_EQ(countOf(fake, "LIST"), 1u);
}

TEST_F(VTInetFTPFakeTest, MachineListingNamesAreKeptByteForByteAndHostileNamesSkipped) {
    // The name is all that follows the first space after the facts, so semicolons, outer spaces
    // and even text that looks like facts belong to it. Of the nine lines, the folder itself, its
    // parent, the two names with a slash and the folder named "." give no entry.
    FtpFake fake(R"({"feat": ["MLST type*;size*;modify*;"], "mlsd": [
        "type=cdir;modify=20150102030405; .",
        "type=pdir;modify=20150102030405; ..",
        "type=file;size=1;modify=20150102030405; semi;colon.txt",
        "type=file;size=2;modify=20150102030405;  lead space",
        "type=file;size=3;modify=20150102030405; trail space ",
        "type=file;size=4;modify=20150102030405; type=file;size=1; fake",
        "type=file;size=5;modify=20150102030405; ../escape",
        "type=file;size=6;modify=20150102030405; a/b",
        "type=dir;modify=20150102030405; ."]})");
    auto profile = fakeProfile(fake);
    auto engine = profile->createInetEngine();
    std::vector<std::string> names;
    std::vector<VTFileSystemObjectPtr> records;
    ASSERT_EQ(engine->inetDirectory("/", &names, &records), 0u);
    EXPECT_EQ(sorted(names), sorted({"semi;colon.txt", " lead space", "trail space ", "type=file;size=1; fake"}));
    for (const auto& r : records) {
        // The listed folder is "/", so joining it to a name with one more slash would show up as
        // "//".
        EXPECT_EQ(r->strVolumePathAndName.find("//"), std::string::npos) << r->strVolumePathAndName;
        EXPECT_EQ(r->strRemotePathAndName.find("//"), std::string::npos) << r->strRemotePathAndName;
        // The 4 comes from the entry's own facts; a parser that searched the whole line for the
        // last size would take the 1 out of the name.
        if (r->strVolumePathAndName == "/type=file;size=1; fake") {
            EXPECT_EQ(r->fileSize(), 4u);
        }
        if (r->strVolumePathAndName == "/semi;colon.txt") {
            // 2015-01-02 03:04:05 UTC
            EXPECT_EQ(r->GetModificationDate(), platform::Date(std::chrono::seconds(1420167845)));
            // The listing has no creation fact, so the modification time stands in for it.
            EXPECT_EQ(r->GetCreationDate(), platform::Date(std::chrono::seconds(1420167845)));
        }
    }
}

TEST_F(VTInetFTPFakeTest, ClassicListingsOfUnixAndDosServers) {
    // Unix and DOS lines are mixed in one reply, so the format has to be recognized line by line.
    // "total 3" is no entry and ".." is skipped, which leaves five names out of seven lines.
    FtpFake fake(R"({"feat": [], "list": [
        "total 3",
        "lrwxrwxrwx 1 0 0 9 Jan 02  2015 docs -> /srv/docs",
        "drwxr-xr-x 2 0 0 4096 Jan 02  2015 folder",
        "-rw-r--r-- 1 0 0 12 Jan 02  2015 a.txt",
        "-rw-r--r-- 1 0 0 12 Jan 02  2015 ..",
        "01-02-15  03:04AM       <DIR>          DosFolder",
        "01-02-15  03:04PM                 1234 dos.txt"]})");
    auto profile = fakeProfile(fake);
    auto engine = profile->createInetEngine();
    std::vector<std::string> names;
    std::vector<VTFileSystemObjectPtr> records;
    ASSERT_EQ(engine->inetDirectory("/", &names, &records), 0u);
    EXPECT_EQ(sorted(names), sorted({"docs", "folder", "a.txt", "DosFolder", "dos.txt"}));
    for (const auto& r : records) {
        // The text after " -> " is the link's target and must not stay part of its name.
        if (r->strVolumePathAndName == "/docs") {
            EXPECT_EQ(r->strLinkDestPathAndName, "/srv/docs");
        }
        if (r->strVolumePathAndName == "/DosFolder") {
            EXPECT_TRUE(r->isFolder());
        }
        if (r->strVolumePathAndName == "/dos.txt") {
            EXPECT_EQ(r->fileSize(), 1234u);
        }
    }
    // The scan of a parent's listing finds a link by its own name (on an engine whose
    // profile has not recorded the link's target).
    VTFileSystemObjectPtr docs;
    auto fresh = fakeProfile(fake)->createInetEngine();
    ASSERT_EQ(fresh->inetGetProperties("/docs", &docs), 0u);
    EXPECT_TRUE(docs);
}

TEST_F(VTInetFTPFakeTest, MissingItemsAnswerNoRecordAndOtherFailuresAnError) {
    struct Case {
        const char* script;
        uint64_t result;
    };
    // A missing item is a success with an empty record. A 421 or 500 says nothing about whether
    // the item exists, so it must come back as an error, or a caller would take a failing server
    // for an absent file.
    const Case cases[] = {
        {R"({"feat": ["MLST type*;"]})", 0},                                          // MLST 550
        {R"({"feat": [], "files": {"/other.txt": "x"}})", 0},                         // LIST without a match
        {R"({"feat": ["MLST type*;"], "fail": {"MLST": "421 Service not available"}})", VT_E_INET_GETPROP},
        {R"({"feat": ["MLST type*;"], "fail": {"MLST": "500 Internal error"}})", VT_E_INET_GETPROP},
    };
    for (const Case& c : cases) {
        FtpFake fake(c.script);
        auto engine = fakeProfile(fake)->createInetEngine();
        VTFileSystemObjectPtr record;
        EXPECT_EQ(engine->inetGetProperties("/missing.txt", &record), c.result) << c.script;
        EXPECT_FALSE(record) << c.script;
    }
}

TEST_F(VTInetFTPFakeTest, TransfersThatDoNotCompleteFail) {
    std::string local = home.file("up.bin");
    {
        // The inner block closes the stream, so the whole megabyte is on disk before the first
        // upload reads it.
        std::ofstream out(local, std::ios::binary);
        out << std::string(1024 * 1024, 'x');
    }
    // The first script takes all the data and refuses it only in the final reply; the second drops
    // the data connection during the transfer. In both cases the start of the transfer looks
    // normal, so the result may not be decided before the end.
    const char* uploads[] = {R"({"after_data": {"STOR": "452 Insufficient storage"}})", R"({"cut_data": ["STOR"]})"};
    for (const char* script : uploads) {
        FtpFake fake(script);
        auto engine = fakeProfile(fake)->createInetEngine();
        EXPECT_EQ(engine->inetUpload("/a.bin", local), VT_E_INET_UPLOAD) << script;
    }
    // Bytes that arrived before the cut don't make the download a success.
    FtpFake cut(R"({"cut_data": ["RETR"], "files": {"/a.bin": "0123456789"}})");
    auto engine = fakeProfile(cut)->createInetEngine();
    EXPECT_EQ(engine->inetDownload("/a.bin", home.file("down.bin")), VT_E_INET_DOWNLOAD);
}

TEST_F(VTInetFTPFakeTest, AConnectionTheServerClosedWhileIdleSignsInAgain) {
    FtpFake fake(R"({"feat": [], "close_after": "LIST", "files": {"/a.txt": "abc"}})");
    auto engine = fakeProfile(fake)->createInetEngine();
    std::vector<std::string> names;
    ASSERT_EQ(engine->inetDirectory("/", &names, nullptr), 0u);
    // The server said 421 and closed after the listing; no retry is allowed, so the next
    // operation succeeds only by signing in again before it sends anything.
    std::string local = home.file("a.txt");
    EXPECT_EQ(engine->inetDownload("/a.txt", local), 0u);
    // One connection for the listing and one for the download: the closed one is noticed and
    // replaced, and no third is opened.
    EXPECT_EQ(countOf(fake, "CONNECT"), 2u);
}

TEST_F(VTInetFTPFakeTest, TimesAreSetWithMfmtOrMdtmOrNotAtAll) {
    struct Case {
        const char* script;
        const char* sent;  // nullptr: nothing
    };
    // MFMT is preferred when the server offers both. MDTM with a time in front of the name is the
    // fallback, and with neither nothing is sent.
    const Case cases[] = {
        {R"({"feat": ["MFMT", "MDTM"]})", "MFMT 20150102030405 /a.txt"},
        {R"({"feat": ["MDTM"]})", "MDTM 20150102030405 /a.txt"},
        {R"({"feat": []})", nullptr},
    };
    for (const Case& c : cases) {
        FtpFake fake(c.script);
        auto engine = fakeProfile(fake)->createInetEngine();
        platform::Dict changes;
        // 1420167845 is 2015-01-02 03:04:05 UTC, which the commands carry as 20150102030405.
        changes[platform::NSFileModificationDate] = platform::Date(std::chrono::seconds(1420167845));
        // Setting the time counts as done even where the server offers no command for it, so the
        // call returns 0 in all three cases.
        EXPECT_EQ(engine->inetSetProperties("/a.txt", changes), 0u);
        if (c.sent) {
            EXPECT_EQ(countOf(fake, c.sent), 1u) << c.script;
        } else {
            EXPECT_EQ(countOf(fake, "MFMT") + countOf(fake, "MDTM"), 0u);
        }
    }
}

TEST_F(VTInetFTPFakeTest, NamesOutsideCodePage1252AreRefusedAndTheRestRoundTrips) {
    // "\udce9" reaches the wire as the single byte E9.
    FtpFake fake(R"({"feat": [], "list": ["-rw-r--r-- 1 0 0 3 Jan 02  2015 caf\udce9.txt"],
                     "files": {"/caf\u00e9.txt": "abc"}})");
    auto profile = fakeProfile(fake);
    auto engine = profile->createInetEngine();
    std::vector<std::string> names;
    ASSERT_EQ(engine->inetDirectory("/", &names, nullptr), 0u);
    // The server lists no features, so names are read as code page 1252: the byte E9 becomes é,
    // which is C3 A9 in UTF-8.
    ASSERT_EQ(names, std::vector<std::string>{"caf\xC3\xA9.txt"});
    EXPECT_EQ(engine->inetDownload("/caf\xC3\xA9.txt", home.file("cafe")), 0u);
    // The fake journals the bytes it received: é went as the single byte E9.
    auto lines = fake.journal(), hex = fake.journalHex();
    // The journal and its hex form run in parallel, so the position found in one selects the line
    // in the other.
    auto retr = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("RETR", 0) == 0; });
    ASSERT_NE(retr, lines.end());
    // The bytes of "RETR caf", then E9, then ".txt". Sent as UTF-8, the name would show c3a9
    // there.
    EXPECT_EQ(hex[static_cast<size_t>(retr - lines.begin())], "5245545220636166e92e747874");

    // The letter ő (U+0151) has no place in code page 1252. The call must fail before anything is
    // sent, because a substituted character would create a folder with another name.
    EXPECT_NE(engine->inetCreateDirectory("/\xC5\x91/"), 0u);
    EXPECT_EQ(countOf(fake, "MKD"), 0u);
}

TEST_F(VTInetFTPFakeTest, TheTraceHidesThePasswordAndRefusedRepliesAreNotRetried) {
    FtpFake fake(R"({"feat": [], "fail": {"STOR": "553 Could not create file.", "DELE": "421 Closing"}})");
    vttest::LogCapture log;
    auto profile = fakeProfile(fake);
    profile->bInetTraceProtocol = true;
    // Three retries are allowed, so the single STOR and the single DELE counted below show that
    // the replies themselves stop the repetition, not a lack of attempts.
    profile->iInetCmdRetryCnt = 3;
    auto engine = profile->createInetEngine();
    ASSERT_EQ(engine->inetConnect(), 0u);
    EXPECT_TRUE(log.contains("CMD: PASS <hidden>") || log.contains("CMD: PASS ****"));
    EXPECT_FALSE(log.contains("secret-word"));

    std::string local = home.file("up");
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // upload opens it.
    std::ofstream(local) << "x";
    EXPECT_EQ(engine->inetUpload("/a.txt", local), VT_E_INET_UPLOAD);
    EXPECT_EQ(countOf(fake, "STOR"), 1u);
    EXPECT_EQ(engine->inetDeleteFile("/a.txt"), VT_E_INET_DELETEFILE);
    EXPECT_EQ(countOf(fake, "DELE"), 1u);
}

// ---- Real servers: links and names ----

std::shared_ptr<VTSiteParams> peerProfile(const FtpPeer& peer) {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "FTP";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = "0";
    p->strSiteHostNameOrIP = "127.0.0.1";
    p->strSitePort = std::to_string(peer.port());
    p->setStrSiteUsername(peer.user());
    p->SetSitePassword(peer.password());
    p->iInetCmdRetryCnt = 0;
    return p;
}

// Links to a folder, a file and nothing, at the top and in a subfolder with the same link
// name: no link may lead to itself, and each subfolder link describes its own target.
void makeLinks(const std::string& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/dir/inner");
    fs::create_directories(root + "/sub/subdir");
    std::ofstream(root + "/file.txt") << "top file";
    std::ofstream(root + "/sub/only-here.txt") << "sub file";
    fs::create_directory_symlink("dir", root + "/lnk");
    fs::create_symlink("file.txt", root + "/flink");
    fs::create_symlink("nowhere", root + "/dangling");
    // This link shares its name with the one at the top but leads to a file, while /lnk leads to a
    // folder. Looking it up by name in the wrong folder therefore gives the wrong kind of item.
    fs::create_symlink("only-here.txt", root + "/sub/lnk");
    // lchown changes the link itself. Following the links would fail on "dangling", which has no
    // target. The process needs the right to give files away, and a refusal stops the setup with
    // an exception.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (::lchown(e.path().c_str(), 65534, 65534) != 0) throw std::runtime_error("lchown failed");
}

// Lists a folder and checks each link target on the way. The ASSERT leaves only this helper, not
// the calling test, so a caller goes on with whatever is in out and has to check for itself that
// the entries it needs are there.
void expectNoLoops(VTInet& engine, const std::string& folder, std::vector<VTFileSystemObjectPtr>* out) {
    std::vector<std::string> names;
    ASSERT_EQ(engine.inetDirectory(folder, &names, out), 0u) << folder;
    for (const auto& r : *out) {
        EXPECT_NE(r->strLinkDestPathAndName, r->strRemotePathAndName) << r->strVolumePathAndName;
        // No record may hand out this marker text as its target.
        EXPECT_NE(r->strLinkDestPathAndName, "_#SYMLINK#_") << r->strVolumePathAndName;
    }
}

TEST(VTInetFTPPeerTest, ProFtpdLinksNeverLoopAndSubfolderLinksDescribeTheirOwnTarget) {
    vttest::TestHome home;
    FtpPeer peer(FtpPeer::kProFtpd);
    makeLinks(peer.homeOnDisk());
    auto engine = peerProfile(peer)->createInetEngine();
    std::vector<VTFileSystemObjectPtr> top, sub;
    expectNoLoops(*engine, "/", &top);
    expectNoLoops(*engine, "/sub", &sub);
    for (const auto& r : top) {
        // The link to the folder must be described as a folder and the one to the file as a file,
        // so the type has to come from the target and not from the link.
        if (r->strVolumePathAndName == "/lnk") {
            EXPECT_TRUE(r->isFolder());
        }
        if (r->strVolumePathAndName == "/flink") {
            EXPECT_FALSE(r->isFolder());
        }
    }
    // Without this flag the test would pass if the listing left the link out altogether.
    bool seen = false;
    for (const auto& r : sub) {
        if (r->strVolumePathAndName != "/sub/lnk") continue;
        seen = true;
        EXPECT_FALSE(r->isFolder()) << "the top-level lnk (a folder) was described";
    }
    EXPECT_TRUE(seen);
    // Two listings in a row each give every entry.
    std::vector<VTFileSystemObjectPtr> again;
    expectNoLoops(*engine, "/", &again);
    EXPECT_EQ(again.size(), top.size());
}

TEST(VTInetFTPPeerTest, ProFtpdFolderNamesWithFactsAddNoPhantomEntries) {
    vttest::TestHome home;
    FtpPeer peer(FtpPeer::kProFtpd);
    namespace fs = std::filesystem;
    // The folder's name contains '=' and ';', the characters that separate facts in a machine
    // listing. If it were parsed as facts, the listing could gain an entry beyond inside.txt.
    fs::create_directories(peer.homeOnDisk() + "/a=b;c");
    std::ofstream(peer.homeOnDisk() + "/a=b;c/inside.txt") << "x";
    // The files get the same owner as the ones makeLinks creates; the folder and the file inside
    // it each need it.
    for (const char* p : {"/a=b;c", "/a=b;c/inside.txt"})
        ASSERT_EQ(::chown((peer.homeOnDisk() + p).c_str(), 65534, 65534), 0);
    auto engine = peerProfile(peer)->createInetEngine();
    std::vector<std::string> names;
    ASSERT_EQ(engine->inetDirectory("/a=b;c", &names, nullptr), 0u);
    EXPECT_EQ(names, std::vector<std::string>{"inside.txt"});
}

TEST(VTInetFTPPeerTest, PureFtpdLinksAndFolderSizes) {
    vttest::TestHome home;
    FtpPeer peer(FtpPeer::kPureFtpd);
    makeLinks(peer.homeOnDisk());
    auto engine = peerProfile(peer)->createInetEngine();
    std::vector<VTFileSystemObjectPtr> top, sub;
    expectNoLoops(*engine, "/", &top);
    expectNoLoops(*engine, "/sub", &sub);
    // The size is checked only if /dir turns up in the listing, so the flag makes its absence a
    // failure.
    bool sawFolder = false;
    for (const auto& r : top) {
        if (r->strVolumePathAndName == "/dir") {
            sawFolder = true;
            EXPECT_TRUE(r->isFolder());
            EXPECT_GT(r->fileSize(), 0u) << "pure-ftpd gives folders a sizd fact";
        }
    }
    EXPECT_TRUE(sawFolder);
}

}  // namespace

namespace {

TEST(VTInetFTPPeerTest, EveryTlsModeKeepsItsStartAndWordOnTlsOneTwoOrLater) {
    vttest::TestHome home;
    FtpPeer peer(FtpPeer::kProFtpd);
    // A static setting that applies to every engine created from here on. It lets them verify the
    // test server's certificate and is emptied at the end for the tests that follow.
    VTInetFTP::setTrustedAuthoritiesFileForTesting(peer.caFile());
    struct Case {
        int mode;
        const char* authLine;  // nullptr: implicit, no AUTH
    };
    // Modes 0 to 2 connect in the clear and ask for encryption with AUTH; mode 1 asks with the
    // word SSL, the other two with TLS. Modes 3 and 4 start encrypted, so they need the server's
    // other port and must send no AUTH at all.
    const Case cases[] = {{0, "CMD: AUTH TLS"}, {1, "CMD: AUTH SSL"}, {2, "CMD: AUTH TLS"}, {3, nullptr}, {4, nullptr}};
    for (const Case& c : cases) {
        // A new capture for each mode, so the AUTH line of one can't satisfy or spoil the check of
        // the next.
        vttest::LogCapture log;
        auto profile = peerProfile(peer);
        profile->strSiteServerType = "2";
        profile->iSiteFtpSslMode = c.mode;
        profile->strSitePort = std::to_string(c.authLine ? peer.port() : peer.implicitPort());
        // The AUTH and onSSLStatus lines checked below are part of the protocol trace.
        profile->bInetTraceProtocol = true;
        auto engine = profile->createInetEngine();
        EXPECT_EQ(engine->inetConnect(), 0u) << c.mode << "\n" << log.all();
        if (c.authLine) {
            EXPECT_TRUE(log.contains(c.authLine)) << c.mode;
        } else {
            EXPECT_FALSE(log.contains("CMD: AUTH")) << c.mode;
        }
        EXPECT_TRUE(log.contains("onSSLStatus(message=TLSv1.")) << c.mode;
    }
    // The checks in the loop are EXPECTs, so a failing mode doesn't leave the test before this
    // line.
    VTInetFTP::setTrustedAuthoritiesFileForTesting("");
}

}  // namespace

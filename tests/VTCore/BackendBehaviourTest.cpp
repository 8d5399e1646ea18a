// The behaviour every back end shares, run through the engine's public operations on each
// back end of the list at the bottom. The tests look at the site only through the engine
// (listing, properties, download), so they run unchanged against a remote peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Text.h"
#include "backends/VTInetDAV.h"
#include "backends/VTInetFTP.h"
#include "platform/netkit/FtpComponent.h"
#include "support/ApachePeer.h"
#include "support/FtpPeer.h"
#include "support/GDriveBackendUnderTest.h"
#include "support/SshdPeer.h"
#include "support/BackendUnderTest.h"
#include "support/DropboxBackendUnderTest.h"
#include "support/BoxBackendUnderTest.h"
#include "support/OneDriveBackendUnderTest.h"
#include "support/OneDriveBusinessBackendUnderTest.h"
#include "support/S3BackendUnderTest.h"
#include "support/TestHome.h"

namespace {

using vttest::BackendCapabilities;
using vttest::BackendParam;
using vttest::BackendUnderTest;

platform::Data bytesOf(const std::string& text) { return platform::Data(text.begin(), text.end()); }

// The same seed gives the same bytes in each run, because the sequence of mt19937 is fixed by the
// C++ standard; the cast keeps the low eight bits of each number.
platform::Data randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    platform::Data data(size);
    for (uint8_t& b : data) b = static_cast<uint8_t>(gen());
    return data;
}

// A file that cannot be opened reads as empty data, so callers check the result of the transfer
// first.
platform::Data readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return platform::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary mode keeps line ends as they are, and trunc drops what an earlier file of this name held.
void writeFile(const std::string& path, const platform::Data& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs each test below once per back end of kBackends. Every test gets a new backend, profile and
// engine, and the tests compare whole listings of "/", so they count on a site that starts empty.
class BackendBehaviourTest : public ::testing::TestWithParam<BackendParam> {
protected:
    // The order matters: start() brings up the peer, makeProfile() may read its port and
    // certificate file, and the engine is made from that profile. A failed assertion here keeps
    // the test body from running, while TearDown still runs.
    void SetUp() override {
        backend = GetParam().make();
        backend->start(home);
        caps = backend->capabilities();
        profile = backend->makeProfile();
        engine = backend->makeEngine(profile);
        ASSERT_TRUE(engine) << "no engine for " << GetParam().name;
        std::filesystem::create_directories(home.file("local"));
    }
    // The engine goes first, so that it is gone before the backend that owns the server it talks
    // to.
    void TearDown() override {
        engine.reset();
        profile.reset();
        backend.reset();
    }

    // A new local file with the content; answers its path.
    std::string localFile(const platform::Data& data) {
        // The counter makes each path new, so content left by an earlier transfer cannot pass for
        // the result of this one.
        std::string path = home.file("local/up-" + std::to_string(++counter));
        writeFile(path, data);
        return path;
    }
    // The assertion ends only this helper. The failure is recorded, and the calling test goes on
    // with its next line.
    void upload(const std::string& path, const platform::Data& data) {
        ASSERT_EQ(engine->inetUpload(path, localFile(data)), 0u) << path;
    }
    // The item's content through a download into a new local file.
    platform::Data download(const std::string& path) {
        std::string local = home.file("local/down-" + std::to_string(++counter));
        uint64_t result = engine->inetDownload(path, local);
        // A failed download is recorded and answers empty data, so a caller's comparison with
        // non-empty content fails as well.
        EXPECT_EQ(result, 0u) << path;
        return result == 0 ? readFile(local) : platform::Data();
    }
    // Sorting by bytes makes the result independent of the server's order. The records, when asked
    // for, stay in the order in which the engine gave them.
    std::vector<std::string> names(const std::string& folder, std::vector<VTFileSystemObjectPtr>* records = nullptr) {
        std::vector<std::string> entries;
        EXPECT_EQ(engine->inetDirectory(folder, &entries, records), 0u) << folder;
        std::sort(entries.begin(), entries.end());
        return entries;
    }
    // Where the site keeps names byte for byte, the name must match exactly. Elsewhere both sides
    // are brought to NFC first, so "é" as one code point and "e" with a combining accent count as
    // the same name.
    bool listed(const std::string& folder, const std::string& name) {
        std::vector<std::string> all = names(folder);
        if (caps.keepsNormalisation) return std::find(all.begin(), all.end(), name) != all.end();
        return std::any_of(all.begin(), all.end(), [&](const std::string& n) {
            return platform::text::nfc(n) == platform::text::nfc(name);
        });
    }
    // A missing item is no error: the call must still answer 0 and leaves the record null.
    // EXPECT_FALSE(properties(path)) therefore checks both that the query worked and that nothing
    // is there.
    VTFileSystemObjectPtr properties(const std::string& path) {
        VTFileSystemObjectPtr record;
        EXPECT_EQ(engine->inetGetProperties(path, &record), 0u) << path;
        return record;
    }

    // Declared first and so destroyed last, after the backend and engine that use files below it.
    vttest::TestHome home;
    std::unique_ptr<BackendUnderTest> backend;
    BackendCapabilities caps;
    std::shared_ptr<VTSiteParams> profile;
    std::shared_ptr<VTInet> engine;
    // Shared by uploads and downloads: the first upload gets "up-1", a download after it "down-2".
    int counter = 0;
};

// The second connect must leave a working session, which the transfer proves. The other tests
// start their operations without calling inetConnect themselves.
TEST_P(BackendBehaviourTest, ConnectsDisconnectsAndConnectsAgain) {
    EXPECT_EQ(engine->inetConnect(), 0u);
    EXPECT_EQ(engine->inetDisconnect(), 0u);
    EXPECT_EQ(engine->inetConnect(), 0u);
    upload("/after-reconnect.txt", bytesOf("x"));
    EXPECT_EQ(download("/after-reconnect.txt"), bytesOf("x"));
}

TEST_P(BackendBehaviourTest, ListsTheEntriesOfAFolder) {
    ASSERT_EQ(engine->inetCreateDirectory("/dir/"), 0u);
    upload("/dir/a.txt", bytesOf("hello"));
    ASSERT_EQ(engine->inetCreateDirectory("/dir/sub/"), 0u);

    std::vector<VTFileSystemObjectPtr> records;
    // The names are sorted but the records are not, so the loop below tells the records apart by
    // path and not by position.
    EXPECT_EQ(names("/dir", &records), (std::vector<std::string>{"a.txt", "sub"}));
    if (caps.listsRecords) {
        ASSERT_EQ(records.size(), 2u);
        for (const VTFileSystemObjectPtr& r : records) {
            if (r->strVolumePathAndName == "/dir/a.txt") {
                EXPECT_FALSE(r->isFolder());
                EXPECT_EQ(r->fileSize(), 5u);
            } else {
                EXPECT_EQ(r->strVolumePathAndName, "/dir/sub");
                EXPECT_TRUE(r->isFolder());
            }
        }
    } else {
        // A backend that does not list records must leave the vector untouched, not fill part of
        // it.
        EXPECT_TRUE(records.empty());
    }
    EXPECT_TRUE(names("/dir/sub").empty());
    // Only the direct child may appear; "a.txt" and "sub" lie one level deeper.
    EXPECT_EQ(names("/"), (std::vector<std::string>{"dir"}));
}

// The contents aim at different ways to lose bytes: no data at all, a single byte, NULs and line
// ends that a text mode or a C string would change or cut, and 3145745 bytes, 17 more than three
// whole mebibytes, so that the last block is a partial one.
TEST_P(BackendBehaviourTest, TransfersAreByteExact) {
    struct Case {
        const char* name;
        platform::Data data;
    } cases[] = {
        {"/empty.bin", {}},
        {"/one.bin", bytesOf("1")},
        {"/nul bytes.bin", platform::Data{0, 1, 0, 0xff, 0, '\n', '\r', 0}},
        {"/large.bin", randomBytes(3 * 1024 * 1024 + 17, 7)},
    };
    for (const Case& c : cases) {
        upload(c.name, c.data);
        EXPECT_EQ(download(c.name), c.data) << c.name;
        // The size is asked of the server separately, so it must agree with the content even for
        // the empty file, where it is 0.
        VTFileSystemObjectPtr record = properties(c.name);
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->fileSize(), c.data.size()) << c.name;
    }
}

TEST_P(BackendBehaviourTest, TransfersReplaceWholeFiles) {
    // 1048576 bytes are replaced by 5; a server or engine that overwrites in place without cutting
    // the file would leave the old tail.
    upload("/f.bin", randomBytes(1024 * 1024, 1));
    upload("/f.bin", bytesOf("short"));
    EXPECT_EQ(download("/f.bin"), bytesOf("short")) << "nothing of the longer content may remain";

    // A download into an existing, longer local file leaves only the item's content.
    std::string local = localFile(randomBytes(100000, 2));
    ASSERT_EQ(engine->inetDownload("/f.bin", local), 0u);
    EXPECT_EQ(readFile(local), bytesOf("short"));
}

// Folder paths are given with and without a trailing slash on purpose: both forms must name the
// same folder when removing. The inner folder goes first, so each one is empty when it is removed.
TEST_P(BackendBehaviourTest, CreatesAndRemovesFolders) {
    ASSERT_EQ(engine->inetCreateDirectory("/f/"), 0u);
    ASSERT_EQ(engine->inetCreateDirectory("/f/g/"), 0u);
    VTFileSystemObjectPtr record = properties("/f/g");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->isFolder());

    EXPECT_EQ(engine->inetRemoveDirectory("/f/g"), 0u);
    EXPECT_FALSE(properties("/f/g"));
    EXPECT_EQ(engine->inetRemoveDirectory("/f/"), 0u);
    EXPECT_FALSE(properties("/f"));
    EXPECT_TRUE(names("/").empty());
}

TEST_P(BackendBehaviourTest, DeletesFiles) {
    upload("/gone.txt", bytesOf("a"));
    upload("/stays.txt", bytesOf("b"));
    EXPECT_EQ(engine->inetDeleteFile("/gone.txt"), 0u);
    EXPECT_FALSE(properties("/gone.txt"));
    // Checks that the neighbour is still there, so a delete that reaches too far is noticed as
    // well.
    EXPECT_EQ(names("/"), (std::vector<std::string>{"stays.txt"}));
    EXPECT_EQ(download("/stays.txt"), bytesOf("b"));
}

TEST_P(BackendBehaviourTest, RenamesFilesAndFolders) {
    upload("/a.txt", bytesOf("content a"));
    EXPECT_EQ(engine->inetRename("/a.txt", "/b.txt"), 0u);
    EXPECT_FALSE(properties("/a.txt"));
    EXPECT_EQ(download("/b.txt"), bytesOf("content a"));

    ASSERT_EQ(engine->inetCreateDirectory("/d1/"), 0u);
    ASSERT_EQ(engine->inetCreateDirectory("/d1/sub/"), 0u);
    upload("/d1/x.txt", bytesOf("x"));
    upload("/d1/sub/y.txt", bytesOf("y"));
    // Renaming a folder has to carry everything below it, including the file in the subfolder,
    // also on a site that has no single operation for this.
    EXPECT_EQ(engine->inetRename("/d1", "/d2"), 0u);
    EXPECT_FALSE(properties("/d1"));
    EXPECT_EQ(download("/d2/x.txt"), bytesOf("x"));
    EXPECT_EQ(download("/d2/sub/y.txt"), bytesOf("y"));

    // Into another folder.
    EXPECT_EQ(engine->inetRename("/b.txt", "/d2/sub/moved.txt"), 0u);
    EXPECT_EQ(names("/d2/sub"), (std::vector<std::string>{"moved.txt", "y.txt"}));
    // "/a.txt", "/b.txt" and "/d1" have all been renamed away, so a copy left behind by any of the
    // renames would show up here.
    EXPECT_EQ(names("/"), (std::vector<std::string>{"d2"}));
}

// Reads a file and a folder first, then sets in one call whatever the backend says it keeps, and
// reads the file again. Where both date and size are set, the date must still hold after the file
// has been cut.
TEST_P(BackendBehaviourTest, ReadsAndSetsProperties) {
    upload("/p.txt", bytesOf("0123456789"));
    ASSERT_EQ(engine->inetCreateDirectory("/pd/"), 0u);
    VTFileSystemObjectPtr file = properties("/p.txt"), folder = properties("/pd");
    ASSERT_TRUE(file);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(file->isFolder());
    EXPECT_EQ(file->fileSize(), 10u);
    EXPECT_EQ(file->strVolumePathAndName, "/p.txt");
    EXPECT_TRUE(folder->isFolder());

    // 2021-03-04 05:06:07 UTC
    const platform::Date when{std::chrono::seconds(1614834367)};
    platform::Dict changes;
    if (caps.keepsModificationDate) changes[platform::NSFileModificationDate] = when;
    if (caps.keepsPermissions) changes[platform::NSFilePosixPermissions] = 0640;
    if (caps.setsSize) changes[platform::NSFileSize] = 4;
    // With nothing to set, the test ends after the reading part.
    if (changes.empty()) return;
    ASSERT_EQ(engine->inetSetProperties("/p.txt", changes), 0u);

    file = properties("/p.txt");
    ASSERT_TRUE(file);
    if (caps.keepsModificationDate) {
        // Rounded down to whole seconds, as the expected date has no fraction.
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(file->GetModificationDate()), when);
    }
    if (caps.keepsPermissions) {
        auto mode = file->dictAttributes.find(platform::NSFilePosixPermissions);
        ASSERT_NE(mode, file->dictAttributes.end());
        // The mask leaves the nine permission bits, so file type bits in the stored mode do not
        // matter; 0640 is read and write for the owner and read for the group.
        EXPECT_EQ(mode->second.longLongValue() & 0777, 0640);
    }
    if (caps.setsSize) {
        EXPECT_EQ(file->fileSize(), 4u);
        // The ten digits cut to 4 bytes must keep their beginning, "0123".
        EXPECT_EQ(download("/p.txt"), bytesOf("0123"));
    }
}

// Asking for a missing item's properties succeeds without a record, while acting on one must
// answer an error. The last listing checks that none of the failed calls created anything.
TEST_P(BackendBehaviourTest, MissingItems) {
    upload("/present.txt", bytesOf("p"));
    EXPECT_FALSE(properties("/missing.txt")) << "0 without a record: the item does not exist";
    EXPECT_FALSE(properties("/no-folder/missing.txt"));

    EXPECT_NE(engine->inetDownload("/missing.txt", home.file("local/never")), 0u);
    EXPECT_NE(engine->inetRename("/missing.txt", "/renamed.txt"), 0u);
    EXPECT_FALSE(properties("/renamed.txt"));
    EXPECT_NE(engine->inetRemoveDirectory("/missing-folder"), 0u);
    EXPECT_EQ(names("/"), (std::vector<std::string>{"present.txt"}));
}

// Each name holds something that a URL, a command line or a code page could change. If "%41" were
// decoded once too often it would become "A", an unescaped "#" would cut a URL short, and "+"
// could turn into a blank.
TEST_P(BackendBehaviourTest, NamesWithBlanksMarksAndLetters) {
    const std::vector<std::string> list = {
        "with blank.txt",
        "hash#tag.txt",
        "100% sure %41.txt",
        "a+b plus.txt",
        "semi;colon.txt",
        "Ærøskøbing.txt",
        platform::text::nfc("Grüße NFC.txt"),
        platform::text::nfd("Grüße NFD.txt"),
    };
    const std::string folder = "/folder #1 +%;é";
    ASSERT_EQ(engine->inetCreateDirectory(folder + "/"), 0u);
    // substr(1) drops the leading slash, since listings hold bare names.
    EXPECT_TRUE(listed("/", folder.substr(1)));

    // Grows with each pass, so both the size and the bytes differ: the first file has 1100 bytes,
    // the next 1101. Content fetched from the wrong item can then not match.
    unsigned seed = 100;
    for (const std::string& name : list) {
        SCOPED_TRACE(name);
        std::string bytes;
        // On a site limited to its code page, names that Windows-1252 cannot spell are left out
        // here; the next test covers how such a name is refused. The converted bytes themselves
        // are not used.
        if (!caps.writesAnyUnicodeName && !platform::netkit::toWindows1252(name, &bytes)) continue;
        // The empty parent stands for the root: it gives "/a+b plus.txt", and the listing call has
        // to swap it for "/".
        for (const std::string& parent : {std::string(), folder}) {
            const std::string path = parent + "/" + name;
            const platform::Data data = randomBytes(1000 + seed, seed);
            ++seed;
            upload(path, data);
            EXPECT_TRUE(listed(parent.empty() ? "/" : parent, name));
            EXPECT_EQ(download(path), data);
            EXPECT_TRUE(properties(path));

            // The rename keeps the difficult part of the name, so the target path needs the same
            // care as the source.
            const std::string renamed = parent + "/renamed " + name;
            EXPECT_EQ(engine->inetRename(path, renamed), 0u);
            EXPECT_FALSE(properties(path));
            EXPECT_EQ(download(renamed), data);
            // Removing the file on every pass is what lets the checks after the loop expect an
            // empty folder and an empty root.
            EXPECT_EQ(engine->inetDeleteFile(renamed), 0u);
            EXPECT_FALSE(properties(renamed));
        }
    }
    EXPECT_TRUE(names(folder).empty());
    EXPECT_EQ(engine->inetRemoveDirectory(folder), 0u);
    EXPECT_TRUE(names("/").empty());
}

// Composed "é" is the bytes C3 A9, decomposed it is 65 CC 81: the names look the same but differ.
// There are three outcomes: a site limited to a code page refuses the second name, one that does
// not keep names byte for byte skips the test, and the others must hold two separate files.
TEST_P(BackendBehaviourTest, NfcAndNfdNamesAreTwoItemsWhereNamesAreKeptAsWritten) {
    const std::string composed = platform::text::nfc("é.txt"), decomposed = platform::text::nfd("é.txt");
    ASSERT_NE(composed, decomposed);
    // Asked before keepsNormalisation, because a backend that lacks both has to show the refusal
    // and not skip.
    if (!caps.writesAnyUnicodeName) {
        // The decomposed name has no spelling in the server's code page: it is refused,
        // never stored under another name.
        upload("/" + composed, bytesOf("composed"));
        EXPECT_NE(engine->inetUpload("/" + decomposed, localFile(bytesOf("decomposed"))), 0u);
        EXPECT_EQ(names("/"), std::vector<std::string>{composed});
        EXPECT_EQ(download("/" + composed), bytesOf("composed"));
        return;
    }
    if (!caps.keepsNormalisation) GTEST_SKIP() << GetParam().name << " does not keep names byte for byte";
    upload("/" + composed, bytesOf("composed"));
    upload("/" + decomposed, bytesOf("decomposed"));
    std::vector<std::string> expected = {composed, decomposed};
    // names() answers in byte order, which puts the decomposed name first (65 before C3), so the
    // expected list is sorted the same way.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names("/"), expected);
    EXPECT_EQ(download("/" + composed), bytesOf("composed"));
    EXPECT_EQ(download("/" + decomposed), bytesOf("decomposed"));
}

// ---- The back ends ----

// The local folder: its root lies below the test's HOME and is made by the first connect.
class LocalFolderBackend : public BackendUnderTest {
public:
    // There is no server to bring up; the engine works on local folders.
    void start(const vttest::TestHome&) override {}
    std::shared_ptr<VTSiteParams> makeProfile() override {
        auto p = std::make_shared<VTSiteParams>();
        p->strSiteName = "LbFs";
        p->strSiteGUID = VTSiteParams::CreateGUID();
        p->strSiteServerType = "99";
        p->strSiteHostNameOrIP = "localhost";
        p->strSitePort = "0";
        p->iInetCmdRetryCnt = 1;
        return p;
    }
    // The one backend of this file that sets date, permissions and size, so ReadsAndSetsProperties
    // sends all three in a single call. It gives names only, and the listing test then expects no
    // records.
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = false;
        c.keepsPermissions = true;
        c.keepsModificationDate = true;
        c.setsSize = true;
        c.keepsNormalisation = true;
        return c;
    }
};

// WebDAV on Apache httpd with mod_dav, Basic log-on, plain or over TLS with the peer's own
// certificate authority trusted for the test.
class ApacheWebDavBackend : public BackendUnderTest {
public:
    explicit ApacheWebDavBackend(bool tls) : tls_(tls) {}
    // The authorities file is set for the engine class and not for one engine, so it would outlast
    // this backend; it is reset here for the tests that follow.
    ~ApacheWebDavBackend() override { VTInetDAV::setTrustedAuthoritiesFileForTesting(""); }

    void start(const vttest::TestHome&) override {
        peer_ = std::make_unique<vttest::ApachePeer>();
        // Needs the peer from the line before, which supplies the path of its certificate
        // authority file.
        if (tls_) VTInetDAV::setTrustedAuthoritiesFileForTesting(peer_->caFile());
    }
    std::shared_ptr<VTSiteParams> makeProfile() override {
        const std::string base = tls_ ? peer_->tlsUrl("/") : peer_->url("/");
        const size_t colon = base.rfind(':');
        auto p = std::make_shared<VTSiteParams>();
        p->strSiteName = "WebDAV";
        p->strSiteGUID = VTSiteParams::CreateGUID();
        // The TLS variant differs from the plain one in server type, SSL mode and port; the log-on
        // is the same.
        p->strSiteServerType = tls_ ? "6" : "1";
        p->iHttpSslMode = tls_ ? 2 : 0;
        p->strSiteHostNameOrIP = "127.0.0.1/basic";
        // Takes the digits between the last colon and the slash after it. For a base ending in
        // "host:8080/", counted from "host", the colon is at 4 and the slash at 9, so 9 - 4 - 1 =
        // 4 characters are taken: "8080".
        p->strSitePort = base.substr(colon + 1, base.find('/', colon) - colon - 1);
        p->setStrSiteUsername(vttest::ApachePeer::kUser);
        p->SetSitePassword(vttest::ApachePeer::kPassword);
        p->iInetCmdRetryCnt = 1;
        return p;
    }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        c.keepsNormalisation = true;  // Apache keeps names as bytes
        return c;
    }

private:
    bool tls_;
    std::unique_ptr<vttest::ApachePeer> peer_;
};

// FTP on proftpd (user and password; MLSD and MLST, or LIST with them switched off; plain,
// explicit or implicit TLS) and on vsftpd (anonymous, LIST only, implicit TLS, below /pub).
class FtpBackend : public BackendUnderTest {
public:
    // kExplicit starts on the normal port and then switches to TLS; kImplicit speaks TLS from the
    // first byte.
    enum Tls { kPlain, kExplicit, kImplicit };
    FtpBackend(vttest::FtpPeer::Kind kind, Tls tls, bool machineListings)
        : kind_(kind), tls_(tls), machine_(machineListings) {}
    // Resets the class-wide setting made in start(), so this peer's file does not reach later
    // tests.
    ~FtpBackend() override { VTInetFTP::setTrustedAuthoritiesFileForTesting(""); }

    void start(const vttest::TestHome&) override {
        peer_ = std::make_unique<vttest::FtpPeer>(kind_);
        // Set for the plain variant too, where no certificate is checked.
        VTInetFTP::setTrustedAuthoritiesFileForTesting(peer_->caFile());
    }
    std::shared_ptr<VTSiteParams> makeProfile() override {
        auto p = std::make_shared<VTSiteParams>();
        p->strSiteName = "FTP";
        p->strSiteGUID = VTSiteParams::CreateGUID();
        // Type and mode together tell the variants apart: "0" with 0 is plain, "2" with 0 explicit
        // and "2" with 4 implicit TLS.
        p->strSiteServerType = tls_ == kPlain ? "0" : "2";
        p->iSiteFtpSslMode = tls_ == kImplicit ? 4 : 0;
        p->strSiteHostNameOrIP = "127.0.0.1";
        // The proftpd peer has a separate port for implicit TLS, while vsftpd is reached on its
        // one port in each case.
        p->strSitePort = std::to_string(tls_ == kImplicit && kind_ == vttest::FtpPeer::kProFtpd ? peer_->implicitPort()
                                                                                                : peer_->port());
        p->setStrSiteUsername(peer_->user());
        p->SetSitePassword(peer_->password());
        // Both flags follow one switch; with them off the engine has to work from LIST.
        p->bSiteFtpMLSDEnabled = machine_;
        p->bSiteFtpMLSTEnabled = machine_;
        // The anonymous site is used below "pub", so the paths of the tests start there and not at
        // the server's root.
        if (kind_ == vttest::FtpPeer::kVsftpd) {
            p->setStrInitialRemoteDir("pub");
            p->setStrSiteRemoteDir("pub");
        }
        p->iInetCmdRetryCnt = 1;
        return p;
    }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        // MFMT on proftpd; vsftpd sets times with MDTM but lists them to the minute.
        c.keepsModificationDate = kind_ == vttest::FtpPeer::kProFtpd && machine_;
        c.keepsNormalisation = kind_ == vttest::FtpPeer::kProFtpd;
        // On vsftpd this is false, which leads the NFC and NFD test into its refusal branch and
        // leaves some names out of the names test.
        c.writesAnyUnicodeName = kind_ == vttest::FtpPeer::kProFtpd;
        return c;
    }

private:
    vttest::FtpPeer::Kind kind_;
    Tls tls_;
    bool machine_;
    std::unique_ptr<vttest::FtpPeer> peer_;
};

// SFTP on OpenSSH's sshd, signing in with a password or (the server offering nothing
// else) keyboard-interactive; the server's key is in the test HOME's known hosts.
class SshdSftpBackend : public BackendUnderTest {
public:
    // The flag changes only what the server offers. The profile is the same either way, so the
    // engine has to find the right way to sign in by itself.
    explicit SshdSftpBackend(bool keyboardInteractive) : keyboardInteractive_(keyboardInteractive) {}

    void start(const vttest::TestHome& home) override {
        vttest::SshdPeer::Options options;
        options.keyboardInteractiveOnly = keyboardInteractive_;
        peer_ = std::make_unique<vttest::SshdPeer>(options);
        // SetUp calls start() before it makes the engine, so the host key is already known at the
        // first connect.
        peer_->writeKnownHosts(home.file(".ssh/known_hosts"));
    }
    std::shared_ptr<VTSiteParams> makeProfile() override {
        auto p = std::make_shared<VTSiteParams>();
        p->strSiteName = "SFTP";
        p->strSiteGUID = VTSiteParams::CreateGUID();
        p->strSiteServerType = "4";
        p->strSiteHostNameOrIP = "127.0.0.1";
        p->strSitePort = std::to_string(peer_->port());
        p->setStrSiteUsername(vttest::SshdPeer::user());
        p->SetSitePassword(vttest::SshdPeer::password());
        p->iInetCmdRetryCnt = 1;
        return p;
    }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        c.keepsModificationDate = true;
        c.keepsNormalisation = true;  // OpenSSH keeps names as bytes
        return c;
    }

private:
    bool keyboardInteractive_;
    std::unique_ptr<vttest::SshdPeer> peer_;
};

// Each entry holds a factory and not an object, so a server is started only in the SetUp of the
// test that needs it. The names become part of the test names, so they must be unique and made of
// letters, digits and underscores.
const BackendParam kBackends[] = {
    {"LBFS", [] { return std::make_unique<LocalFolderBackend>(); }},
    {"WebDAV_Apache", [] { return std::make_unique<ApacheWebDavBackend>(false); }},
    {"WebDAV_Apache_TLS", [] { return std::make_unique<ApacheWebDavBackend>(true); }},
    {"FTP_ProFtpd", [] { return std::make_unique<FtpBackend>(vttest::FtpPeer::kProFtpd, FtpBackend::kPlain, true); }},
    {"FTP_ProFtpd_LIST",
     [] { return std::make_unique<FtpBackend>(vttest::FtpPeer::kProFtpd, FtpBackend::kPlain, false); }},
    {"FTPS_ProFtpd_Explicit",
     [] { return std::make_unique<FtpBackend>(vttest::FtpPeer::kProFtpd, FtpBackend::kExplicit, true); }},
    {"FTPS_ProFtpd_Implicit",
     [] { return std::make_unique<FtpBackend>(vttest::FtpPeer::kProFtpd, FtpBackend::kImplicit, true); }},
    {"FTPS_ProFtpd_Implicit_LIST",
     [] { return std::make_unique<FtpBackend>(vttest::FtpPeer::kProFtpd, FtpBackend::kImplicit, false); }},
    {"FTPS_Vsftpd_Implicit",
     [] { return std::make_unique<FtpBackend>(vttest::FtpPeer::kVsftpd, FtpBackend::kImplicit, false); }},
    {"SFTP_OpenSSH", [] { return std::make_unique<SshdSftpBackend>(false); }},
    {"SFTP_OpenSSH_KeyboardInteractive", [] { return std::make_unique<SshdSftpBackend>(true); }},
    {"S3_s3rver", [] { return std::make_unique<vttest::S3PeerBackend>(false); }},
    {"S3_s3rver_TLS", [] { return std::make_unique<vttest::S3PeerBackend>(true); }},
    {"Dropbox_fake", [] { return std::make_unique<vttest::DropboxFakeBackend>(); }},
    {"GoogleDrive_Fake", [] { return std::make_unique<vttest::GDriveFakeBackend>(); }},
    {"Box_Fake", [] { return std::make_unique<vttest::BoxFakeBackend>(); }},
    {"OneDrive_Fake", [] { return std::make_unique<vttest::OneDriveFakeBackend>(); }},
    {"OneDriveBusiness_Fake", [] { return std::make_unique<vttest::OneDriveBusinessFakeBackend>(); }},
};

// Puts the entry's name at the end of the test name, as in
// "Backends/BackendBehaviourTest.DeletesFiles/LBFS", so a filter can pick one backend; without the
// function the tests would carry only an index.
INSTANTIATE_TEST_SUITE_P(Backends, BackendBehaviourTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<BackendParam>& info) { return info.param.name; });

}  // namespace

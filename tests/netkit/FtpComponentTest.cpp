// The FTP component against proftpd, vsftpd and the scripted fake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "platform/netkit/FtpComponent.h"
#include "support/FtpFake.h"
#include "support/FtpPeer.h"
#include "support/TempDir.h"

namespace {

using platform::netkit::FtpComponent;
using platform::netkit::NetkitError;
using vttest::FtpFake;
using vttest::FtpPeer;

namespace nk = platform::netkit;

// A file that cannot be opened reads as an empty string, so a transfer that left no file fails the
// comparison with non-empty contents instead of throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream closes on return, so the data is flushed before the
// caller hands the path to an upload.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The same size and seed give the same bytes, and another seed gives other contents. The cast
// keeps the low eight bits of a 32-bit draw, so NUL, CR, LF and bytes above 127 can all occur, and
// a transfer that translated line ends would show up as a difference.
std::string randomText(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A component that keeps its trail and listing.
class RecordingFtp : public FtpComponent {
public:
    void onPITrail(int direction, const std::string& line) override {
        std::lock_guard<std::mutex> g(lock);
        // Direction 0 is what the component sent. Tests match whole entries such as "> OPTS UTF8
        // ON", so these prefixes are part of what they compare.
        trail.push_back((direction == 0 ? "> " : "< ") + line);
    }
    // Entries pile up over successive listings: two listings of one directory give a name twice,
    // and a test that wants a fresh count clears names first.
    void onDirList(const std::string&, const std::string& fileName, bool, int64_t, const std::string&) override {
        names.push_back(fileName);
    }
    void onTransfer(int direction, int64_t bytesTransferred, int) override {
        // Download events are passed over, so a download after an upload leaves the value alone.
        // Each upload event overwrites the one before.
        if (direction == 0) lastSent = bytesTransferred;
    }
    std::mutex lock;
    int64_t lastSent = 0;  // the byte count of the last upload progress event
    std::vector<std::string> trail;
    std::vector<std::string> names;
};

// Turns a failure into a comparable number, with 0 for a call that returned. Only NetkitError is
// caught; another exception passes through and fails the test.
int codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NetkitError& e) {
        return e.code();
    }
    return 0;
}

// rfind with position 0 matches only at the start of a line, so "MKD" finds "MKD x" but not "SIZE
// MKD".
bool journalHas(const FtpFake& fake, const std::string& prefix) {
    for (const std::string& line : fake.journal())
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// ---- Code page and listing lines ----

TEST(FtpCodePageTest, Windows1252RoundTripsEveryByteAndRefusesWhatItLacks) {
    struct Case {
        std::string utf8;
        const char* bytes;  // nullptr: refused
    };
    // The last row splits its literals because a \x escape takes in all hex digits that follow:
    // written as one, "\xFFb" would be a single escape too large for a char.
    const Case cases[] = {
        {"\xC3\xA9", "\xE9"},            // é
        {"\xE2\x82\xAC", "\x80"},        // €
        {"\xC2\x81", "\x81"},            // an undefined byte stands for itself
        {"\xC5\x91", nullptr},           // ő is not in the code page
        {"a\xC3\xBF" "b", "a\xFF" "b"},  // ÿ is one byte, sent once
    };
    for (const Case& c : cases) {
        std::string bytes;
        bool ok = nk::toWindows1252(c.utf8, &bytes);
        if (!c.bytes) {
            EXPECT_FALSE(ok) << c.utf8;
            // After a refusal there are no converted bytes worth comparing or turning back.
            continue;
        }
        ASSERT_TRUE(ok) << c.utf8;
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(nk::fromWindows1252(bytes), c.utf8);
    }
    // A UTF-8 name on a server read as code page 1252 comes back to the same bytes.
    std::string all;
    // 255 bytes, from 1 to 255. They include those the code page leaves undefined, such as 0x81,
    // so the round trip holds only if these stand for themselves in both directions.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::string back;
    // The raw bytes are first read as code page 1252, which gives valid UTF-8, and then encoded
    // again.
    ASSERT_TRUE(nk::toWindows1252(nk::fromWindows1252(all), &back));
    EXPECT_EQ(back, all);
}

TEST(FtpListLineTest, ReadsUnixAndDosLines) {
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        bool isDir;
        int64_t size;
        const char* time;
    };
    // The rows pin the rules for splitting a line: runs of spaces inside the date shrink to one
    // ("Jan 02  2015" gives "Jan 02 2015"), the group column may be absent, and after a Unix date
    // just one space is a separator, so a second one belongs to the name. A link keeps its arrow
    // and target in the name and is no directory. A DOS directory has size 0.
    const Case cases[] = {
        {"-rw-r--r--    1 0        0               3 Dec 18 04:15 hello.txt", true, "hello.txt", false, 3,
         "Dec 18 04:15"},
        {"drwxr-xr-x 2 ftp ftp 4096 Jan 02  2015 a dir", true, "a dir", true, 4096, "Jan 02 2015"},
        {"lrwxrwxrwx 1 0 0 9 Jan 02 2015 docs -> /srv/docs", true, "docs -> /srv/docs", false, 9, "Jan 02 2015"},
        {"-rw-r--r-- 1 owner 12 Mar 3 2020  lead space", true, " lead space", false, 12, "Mar 3 2020"},
        {"01-02-15  03:04AM       <DIR>          Folder", true, "Folder", true, 0, "01-02-15 03:04AM"},
        {"12-31-19  11:59PM                 1234 report.txt", true, "report.txt", false, 1234, "12-31-19 11:59PM"},
        {"total 12", false, "", false, 0, ""},
    };
    for (const Case& c : cases) {
        nk::FtpListEntry e;
        // Stops the test on a mismatch, since the fields of an entry mean nothing if the line was
        // not parsed as expected.
        ASSERT_EQ(nk::parseListLine(c.line, &e), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(e.name, c.name) << c.line;
        EXPECT_EQ(e.isDir, c.isDir) << c.line;
        EXPECT_EQ(e.size, c.size) << c.line;
        EXPECT_EQ(e.time, c.time) << c.line;
    }
}

// ---- Real servers ----

struct TlsCase {
    const char* name;
    FtpComponent::SslStartMode mode;
    // Selects the port in SetUp, while mode selects how the component starts TLS. The two have to
    // agree in a row, or the component speaks TLS to a port that expects plain text, or the
    // reverse.
    bool implicit;
    // Must not be null: SetUp reads its first character to see whether there is a setting to
    // apply.
    const char* extra;  // a further setting, or ""
};
// Found by GoogleTest through argument-dependent lookup; without it a failure message would show
// the parameter as raw bytes.
void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

// Starts a proftpd for each test and parameter and prepares the component without signing in, so a
// test can still change settings before its logon().
class FtpComponentProFtpdTest : public ::testing::TestWithParam<TlsCase> {
protected:
    void SetUp() override {
        peer = std::make_unique<FtpPeer>(FtpPeer::kProFtpd);
        ftp.setRemoteHost("127.0.0.1");
        ftp.setRemotePort(GetParam().implicit ? peer->implicitPort() : peer->port());
        ftp.setUser(FtpPeer::kUser);
        ftp.setPassword(FtpPeer::kPassword);
        ftp.setSslStartMode(GetParam().mode);
        ftp.setTimeout(60);
        // Needed for the TLS modes because the test authority is not in the system store; the
        // plain case never uses it.
        ftp.config("SSLCAFile=" + peer->caFile());
        if (*GetParam().extra) ftp.config(GetParam().extra);
    }
    // Members are destroyed in reverse order: the component goes first, then the server it may
    // still be connected to, then the directory. Keep ftp declared after peer.
    vttest::TempDir tmp;
    std::unique_ptr<FtpPeer> peer;
    RecordingFtp ftp;
};

// Many transfers on one sign-in: proftpd wants every protected data connection to resume
// the control connection's TLS session, and takes each TLS 1.3 session once.
TEST_P(FtpComponentProFtpdTest, TransfersManyFilesByteExactOnOneSignIn) {
    ftp.logon();
    // The server reports its real path on disk, which is why the test can read uploaded files
    // straight from that directory.
    EXPECT_EQ(ftp.homeDirectory(), peer->homeOnDisk());
    ftp.command("OPTS UTF8 ON");
    std::vector<std::string> contents;
    for (int i = 0; i < 5; ++i) {
        // The sizes are 100, 101, 3145735, 103 and 104 bytes. The large one needs many reads and
        // writes and does not end on a round block size; the seed i makes the contents differ.
        contents.push_back(randomText(i == 2 ? 3 * 1024 * 1024 + 7 : 100 + i, i));
        writeFile(tmp.file("up"), contents.back());
        ftp.upload(tmp.file("up"), "f" + std::to_string(i));
    }
    for (int i = 0; i < 5; ++i) {
        // The same local file is reused, so the 103 bytes of f3 have to replace the 3 MB of f2
        // completely: bytes left over from the longer file would fail the comparison.
        ftp.download("f" + std::to_string(i), tmp.file("down"));
        EXPECT_EQ(readFile(tmp.file("down")), contents[i]) << i;
        // Reading the server's copy catches a change that upload and download make in opposite
        // directions and that the round trip alone would hide.
        EXPECT_EQ(readFile(peer->homeOnDisk() + "/f" + std::to_string(i)), contents[i]) << i;
    }
    ftp.config("UseMLSD=true");
    ftp.listDirectoryLong("");
    ftp.listDirectoryLong("");
    // Two listings with one f4 in each, because names collects across calls.
    EXPECT_EQ(std::count(ftp.names.begin(), ftp.names.end(), "f4"), 2);
    // Every sign-in, also one the component made for new TLS sessions, said OPTS.
    EXPECT_EQ(std::count(ftp.trail.begin(), ftp.trail.end(), "> OPTS UTF8 ON"),
              std::count_if(ftp.trail.begin(), ftp.trail.end(),
                            [](const std::string& l) { return l.rfind("> USER ", 0) == 0; }));
    ftp.logoff();
    EXPECT_FALSE(ftp.connected());
}

// An upload that resumes at a byte sends the local file from that byte on, and the
// server keeps what it already held before it; the progress events count what was sent.
TEST_P(FtpComponentProFtpdTest, AnUploadFromAByteSendsTheRestOfTheFile) {
    ftp.logon();
    // Equal length but different seeds, so the result shows exactly where the old bytes end and
    // the new ones begin.
    const std::string first = randomText(600 * 1024 + 3, 1), second = randomText(first.size(), 2);
    writeFile(tmp.file("up"), first);
    ftp.upload(tmp.file("up"), "resumed");
    writeFile(tmp.file("up"), second);
    // 307201 of 614403 bytes, an odd offset that lies on no block boundary.
    const int64_t start = 300 * 1024 + 1;
    ftp.upload(tmp.file("up"), "resumed", start);
    // Fails if the server's file was truncated at the restart, if the upload began at byte 0 of
    // the local file, or if the offset was applied on one side only.
    EXPECT_EQ(readFile(peer->homeOnDisk() + "/resumed"), first.substr(0, start) + second.substr(start));
    // 614403 - 307201 = 307202: progress counts the bytes of this transfer, not the position in
    // the file.
    EXPECT_EQ(ftp.lastSent, static_cast<int64_t>(second.size()) - start);
}

const TlsCase kProFtpdCases[] = {
    {"Plain", FtpComponent::kSslNone, false, ""},
    {"Explicit", FtpComponent::kSslExplicit, false, ""},
    {"ExplicitAuthSsl", FtpComponent::kSslExplicit, false, "UseOldAUTHSSL=1"},
    {"ExplicitClearData", FtpComponent::kSslExplicit, false, "UseClearDataChannel=1"},
    {"ExplicitCcc", FtpComponent::kSslExplicit, false, "UseClearChannel=1"},
    {"Implicit", FtpComponent::kSslImplicit, true, ""},
    {"ImplicitWithoutProt", FtpComponent::kSslImplicit, true, "UseProtWhenImplicit=0"},
};
// The case's name becomes the suffix of the test name, as in
// Modes/FtpComponentProFtpdTest.…/Plain, so names in the table must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, FtpComponentProFtpdTest, ::testing::ValuesIn(kProFtpdCases),
                         [](const ::testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

TEST(FtpComponentTlsTest, RefusesACertificateFromAnUnknownAuthorityAndChecksTheName) {
    FtpPeer peer(FtpPeer::kProFtpd);
    FtpPeer::Options ipOnly;
    ipOnly.certificateForIpOnly = true;
    FtpPeer ipOnlyPeer(FtpPeer::kProFtpd, ipOnly);
    struct Case {
        const char* host;
        bool trustTestCa;
        int code;
        // Defaults to false, so only the row that talks to the second server has to give it.
        bool certificateForIpOnly = false;
    };
    const Case cases[] = {
        {"127.0.0.1", false, nk::kErrCertificate},  // the system store does not know the test CA
        {"127.0.0.1", true, 0},                     // the IP address in the certificate
        {"localhost", true, 0},                     // the name in the certificate
        {"localhost", true, nk::kErrCertificate, true},  // a trusted certificate for another name
    };
    for (const Case& c : cases) {
        RecordingFtp ftp;
        ftp.setRemoteHost(c.host);
        ftp.setRemotePort(c.certificateForIpOnly ? ipOnlyPeer.port() : peer.port());
        ftp.setUser(FtpPeer::kUser);
        ftp.setPassword(FtpPeer::kPassword);
        ftp.setSslStartMode(FtpComponent::kSslExplicit);
        // Takes the CA file from the very server being contacted, so in the last row the authority
        // is trusted and only the host name can cause the refusal.
        if (c.trustTestCa) ftp.config("SSLCAFile=" + (c.certificateForIpOnly ? ipOnlyPeer : peer).caFile());
        EXPECT_EQ(codeOf([&] { ftp.logon(); }), c.code) << c.host;
        EXPECT_EQ(ftp.connected(), c.code == 0) << c.host;
        // Nothing is said in clear text after a failed TLS start.
        if (c.code != 0) {
            for (const std::string& line : ftp.trail) EXPECT_EQ(line.find("USER"), std::string::npos) << line;
        }
    }
}

TEST(FtpComponentTlsTest, VsftpdImplicitTlsTransfersAndKeepsTlsWhenCccIsRefused) {
    FtpPeer peer(FtpPeer::kVsftpd);
    vttest::TempDir tmp;
    RecordingFtp ftp;
    ftp.setRemoteHost("127.0.0.1");
    ftp.setRemotePort(peer.port());
    ftp.setUser("anonymous");
    ftp.setPassword("guest@example.com");
    ftp.setSslStartMode(FtpComponent::kSslImplicit);
    ftp.config("SSLCAFile=" + peer.caFile());
    // Asks for a clear control channel after sign-in, which this server refuses. The refusal must
    // not fail logon(); it is kept in cccRefusal() instead.
    ftp.config("UseClearChannel=1");
    ftp.logon();
    EXPECT_EQ(ftp.cccRefusal().substr(0, 3), "500");
    // Runs after the refusal, so these transfers prove that the control connection is still usable
    // and still in step.
    for (int i = 0; i < 4; ++i) {
        writeFile(tmp.file("up"), "content " + std::to_string(i));
        ftp.upload(tmp.file("up"), "/pub/v" + std::to_string(i));
        ftp.download("/pub/v" + std::to_string(i), tmp.file("down"));
        EXPECT_EQ(readFile(tmp.file("down")), "content " + std::to_string(i));
    }
    ftp.listDirectoryLong("/pub");
    // Exact, so /pub must hold nothing but the four files uploaded above.
    EXPECT_EQ(ftp.names.size(), 4u);
    ftp.logoff();
}

// ---- The fake: failures ----

FtpComponent::SslStartMode plain = FtpComponent::kSslNone;

// Sets the address, account, TLS mode and a 60 s time-out, then signs in. Other settings, such as
// setPassive(false), survive if made before it; a shorter time-out must be set after it, or it is
// overwritten. It can be called again on the same component to reconnect.
void signIn(FtpComponent& ftp, const FtpFake& fake) {
    ftp.setRemoteHost("127.0.0.1");
    ftp.setRemotePort(fake.port());
    ftp.setUser("u");
    ftp.setPassword("secret");
    ftp.setSslStartMode(plain);
    ftp.setTimeout(60);
    ftp.logon();
}

TEST(FtpComponentFakeTest, RefusesCrLfAndNulBeforeSendingAnything) {
    FtpFake fake(R"({"files": {"/x.txt": "x"}})");
    RecordingFtp ftp;
    signIn(ftp, fake);
    // The third text gives its length, 5 + 1 + 12 = 18 bytes, because a plain literal would end at
    // the NUL and become the harmless name "x.txt".
    const std::string bad[] = {std::string("x.txt\r\nMKD injected"), std::string("x.txt\nMKD injected"),
                               std::string("x.txt\0MKD injected", 18)};
    for (const std::string& name : bad) {
        EXPECT_EQ(codeOf([&] { ftp.deleteFile(name); }), nk::kErrFtpBadText);
        EXPECT_EQ(codeOf([&] { ftp.listDirectoryLong(name); }), nk::kErrFtpBadText);
        // Only the new name is bad. Both names have to be checked before the first command goes
        // out, or the server would be left with an RNFR that no RNTO follows.
        EXPECT_EQ(codeOf([&] { ftp.renameFile("x.txt", name); }), nk::kErrFtpBadText);
        EXPECT_EQ(codeOf([&] { ftp.command("SIZE " + name); }), nk::kErrFtpBadText);
    }
    // Shows that the refusals left the connection usable. As commands go out in order, its reply
    // also means that anything sent earlier has reached the fake before the journal is checked.
    ftp.command("NOOP");
    EXPECT_FALSE(journalHas(fake, "MKD"));
    EXPECT_FALSE(journalHas(fake, "DELE"));
    EXPECT_FALSE(journalHas(fake, "RNFR"));
    RecordingFtp other;
    // The setter takes the text as it is; the refusal comes from logon(), which is why only that
    // part sits inside codeOf.
    other.setUser("u\r\nDELE x.txt");
    EXPECT_EQ(codeOf([&] {
                  other.setRemoteHost("127.0.0.1");
                  other.setRemotePort(fake.port());
                  other.logon();
              }),
              nk::kErrFtpBadText);
}

TEST(FtpComponentFakeTest, SendsBytesOfTheCodePageOnceAndRefusesWhatItLacks) {
    FtpFake fake("{}");
    RecordingFtp ftp;
    signIn(ftp, fake);
    ftp.makeDirectory("\xC3\xBF\xC3\xA9");  // ÿé in code page 1252
    EXPECT_EQ(codeOf([&] { ftp.makeDirectory("\xC5\x91"); }), nk::kErrFtpBadText);
    // The two lists run in parallel: the index of a command in journal() finds its raw bytes in
    // journalHex().
    std::vector<std::string> lines = fake.journal(), hex = fake.journalHex();
    auto mkd = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("MKD", 0) == 0; });
    ASSERT_NE(mkd, lines.end());
    // "MKD " is 4d 4b 44 20, then ff for ÿ and e9 for é. Doubling 0xFF, as Telnet does with its
    // escape byte, would give ffffe9; sending UTF-8 would give c3bfc3a9.
    EXPECT_EQ(hex[static_cast<size_t>(mkd - lines.begin())], "4d4b4420ffe9");
    // The refused name must have sent no MKD of its own.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("MKD", 0) == 0; }), 1);
}

TEST(FtpComponentFakeTest, TheTrailNeverCarriesThePassword) {
    FtpFake fake("{}");
    RecordingFtp ftp;
    signIn(ftp, fake);
    // Lower case on purpose: a password sent through the raw command call has to be masked however
    // the verb is spelled.
    ftp.command("pass another-secret");
    for (const std::string& line : ftp.trail) {
        // "secret" is part of both passwords, so one search covers the sign-in and the raw
        // command.
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    // The sign-in's command must appear in masked form, not be dropped from the trail.
    EXPECT_NE(std::find(ftp.trail.begin(), ftp.trail.end(), "> PASS ****"), ftp.trail.end());
}

TEST(FtpComponentFakeTest, DataGoesOnlyToTheControlPeer) {
    // PASV names another host: the data connection still goes to 127.0.0.1.
    FtpFake pasv(R"({"epsv": false, "pasv_host": "10.255.255.1", "files": {"/a.txt": "hello"}})");
    vttest::TempDir tmp;
    RecordingFtp ftp;
    signIn(ftp, pasv);
    ftp.download("a.txt", tmp.file("a"));
    EXPECT_EQ(readFile(tmp.file("a")), "hello");

    // Active mode: a connection from another address is refused, the server's is taken.
    FtpFake active(R"({"intruder_from": "127.0.0.2", "files": {"/a.txt": "hello"}})");
    RecordingFtp act;
    // Set before signIn, which leaves this setting alone.
    act.setPassive(false);
    signIn(act, active);
    act.download("a.txt", tmp.file("b"));
    // The right contents show that the intruder's connection neither supplied the data nor used up
    // the wait for the server's.
    EXPECT_EQ(readFile(tmp.file("b")), "hello");
}

TEST(FtpComponentFakeTest, TransfersFailUnlessComplete) {
    vttest::TempDir tmp;
    writeFile(tmp.file("up"), randomText(2 * 1024 * 1024, 3));
    struct Case {
        const char* script;
        bool upload;
    };
    // Two kinds of failure: the data connection is cut midway, or the data goes through and the
    // final reply is an error. A component that looked only at the data connection would take the
    // second kind for success.
    const Case cases[] = {
        {R"({"cut_data": ["RETR"], "files": {"/a": "0123456789"}})", false},
        {R"({"after_data": {"RETR": "451 Local error"}, "files": {"/a": "0123456789"}})", false},
        {R"({"cut_data": ["STOR"]})", true},
        {R"({"after_data": {"STOR": "452 Insufficient storage"}})", true},
        {R"({"after_data": {"STOR": "552 Exceeded storage allocation"}})", true},
    };
    for (const Case& c : cases) {
        FtpFake fake(c.script);
        RecordingFtp ftp;
        signIn(ftp, fake);
        int code = codeOf([&] {
            if (c.upload) ftp.upload(tmp.file("up"), "a");
            else ftp.download("a", tmp.file("down"));
        });
        // Only "not 0" is required, as the error may differ with the way the transfer failed.
        EXPECT_NE(code, 0) << c.script;
        // The control connection is still in step: the next command gets its own reply.
        if (ftp.connected()) {
            ftp.command("NOOP");
            // The fake answers NOOP with 502. A transfer reply left unread, such as the 451, would
            // be taken for the answer to NOOP and show here.
            EXPECT_EQ(ftp.lastReplyCode(), 502) << c.script;
        }
    }
}

TEST(FtpComponentFakeTest, A421EndsTheSessionAndAnIdleCloseIsSeenBeforeTheNextCommand) {
    FtpFake midCommand(R"({"fail": {"DELE": "421 Service not available"}})");
    RecordingFtp ftp;
    signIn(ftp, midCommand);
    // A 421 is reported as a lost connection, not as an ordinary refusal of DELE, since the server
    // ends the session with it.
    EXPECT_EQ(codeOf([&] { ftp.deleteFile("a"); }), nk::kErrFtpNotConnected);
    EXPECT_FALSE(ftp.connected());

    FtpFake idle(R"({"close_after": "NOOP"})");
    RecordingFtp ftp2;
    signIn(ftp2, idle);
    ftp2.command("NOOP");
    // The server said 421 and closed while the connection was idle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // No command is sent while waiting, so connected() itself has to notice the close. The loop
    // ends as soon as it does; the deadline only bounds a failing run.
    while (ftp2.connected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(ftp2.connected());
    // The component that lost its session must be able to sign in again without being rebuilt.
    signIn(ftp2, idle);
    EXPECT_TRUE(ftp2.connected());
}

TEST(FtpComponentFakeTest, InterruptFromAnotherThreadEndsAStalledTransfer) {
    FtpFake fake(R"({"stall": ["RETR"], "files": {"/a": "0123456789"}})");
    vttest::TempDir tmp;
    RecordingFtp ftp;
    signIn(ftp, fake);
    // Starts at -1, which is neither success nor the expected code, so a thread that never stored
    // its result cannot pass.
    std::atomic<int> code{-1};
    std::thread t([&] { code = codeOf([&] { ftp.download("a", tmp.file("a")); }); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the server has seen RETR, so that the interrupt meets a running transfer. An
    // interrupt sent too early might find no call to end.
    while (!journalHas(fake, "RETR") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ftp.interrupt();
    // Joined before code is compared, so the value is the thread's final one.
    t.join();
    EXPECT_EQ(code, nk::kErrInterrupted);
    EXPECT_FALSE(ftp.connected());
}

// A server that answers one byte at a time never lets a single wait run out: each
// command's reply, and each stretch of a transfer, still ends after one time-out in all
// (the component's watchdog shuts the connection), and the session is over.
TEST(FtpComponentFakeTest, TricklingRepliesAndDataEndAfterOneTimeOut) {
    vttest::TempDir tmp;
    struct Case {
        const char* script;
        bool transfer;
    } cases[] = {
        {R"({"trickle": 0.3})", false},
        {R"({"trickle_data": 0.3, "files": {"/a": "0123456789012345678901234567890123456789"}})", true},
    };
    for (const Case& c : cases) {
        FtpFake fake(c.script);
        RecordingFtp ftp;
        signIn(ftp, fake);
        // Must follow signIn, which sets 60 s. Bytes arrive 0.3 s apart, well inside 2 s, so a
        // limit that started again with each byte would never expire.
        ftp.setTimeout(2);
        // The reply "502 Not implemented" (or the 40 bytes) takes about 6 s (12 s) to trickle in.
        EXPECT_EQ(codeOf([&] {
                      if (c.transfer) ftp.download("a", tmp.file("a"));
                      else ftp.command("NOOP");
                  }),
                  nk::kErrTimeout)
            << c.script;
        EXPECT_FALSE(ftp.connected()) << c.script;
    }
}

// A listing's data connection counts against the reply cap: a server that sends more
// fails the listing instead of filling the memory.
TEST(FtpComponentFakeTest, AListingLargerThanTheReplyCapFails) {
    std::string lines;
    // Builds a JSON array of 200 MLSD lines, with a comma before all but the first. A line has 44
    // characters plus the digits of its number, which makes 9290 bytes in all before line ends.
    for (int i = 0; i < 200; ++i)
        lines += std::string(i ? "," : "") + "\"type=file;size=1;modify=20150102030405; name" + std::to_string(i) + "\"";
    FtpFake fake("{\"mlsd\": [" + lines + "]}");
    RecordingFtp ftp;
    signIn(ftp, fake);
    ftp.config("UseMLSD=true");
    // A name without "=" reads the setting. The full listing below therefore runs under the
    // default cap and shows that the script itself is valid.
    EXPECT_EQ(ftp.config("MaxReplyBody"), std::to_string(nk::kFtpDefaultMaxReplyBody));
    ftp.listDirectoryLong("/");
    EXPECT_EQ(ftp.names.size(), 200u);
    // Without this the 200 names of the first listing would still be there and the last check
    // could not hold.
    ftp.names.clear();
    // Less than half of the listing's 9290 bytes, so the cap is reached partway through.
    ftp.config("MaxReplyBody=4096");
    EXPECT_EQ(codeOf([&] { ftp.listDirectoryLong("/"); }), nk::kErrBadReply);
    // Some entries may have been reported before the failure, but not the complete list.
    EXPECT_LT(ftp.names.size(), 200u);
}

}  // namespace

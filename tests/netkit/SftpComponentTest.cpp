// The SFTP component against OpenSSH's sshd on loopback.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>
#include <utility>

#include "platform/foundation/Process.h"
#include "platform/netkit/SftpComponent.h"
#include "support/ScriptedSftpServer.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace {

using platform::netkit::NetkitError;
using platform::netkit::SftpComponent;
using platform::netkit::SftpFileInfo;
using vttest::SshdPeer;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string randomText(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// A component that records its events and answers host-key and keyboard-interactive
// questions as a test tells it.
class Recording : public SftpComponent {
public:
    int codePage = platform::netkit::kSftpCodePageUtf8;
    bool acceptUnknownKey = false;
    std::vector<std::string> hostKeyQuestions;  // "known algorithm fingerprint"
    int prompts = 0;
    std::vector<SftpFileInfo> entries;

    int innerGetCodePage() const override { return codePage; }
    void onSSHServerAuthentication(const std::string&, const std::string& fingerprint, const std::string& algorithm,
                                   const std::string& known, bool& accept) override {
        hostKeyQuestions.push_back(known + " " + algorithm + " " + fingerprint);
        accept = acceptUnknownKey;
    }
    void onSSHKeyboardInteractive(const std::string&, const std::string&, const std::string&, std::string& response,
                                  bool) override {
        ++prompts;
        response = password;
    }
    void onDirList(const SftpFileInfo& entry) override { entries.push_back(entry); }
    // Runs once, at the first progress of a transfer.
    std::function<void()> onFirstProgress;
    bool onTransfer(int, int64_t, int) override {
        if (onFirstProgress) std::exchange(onFirstProgress, nullptr)();
        return true;
    }
};

class SftpComponentTest : public ::testing::Test {
protected:
    void prepare(Recording& c, const SshdPeer& peer) {
        c.host = "127.0.0.1";
        c.port = peer.port();
        c.user = SshdPeer::user();
        c.password = SshdPeer::password();
        c.knownHostsFile = dir.file("ssh/known_hosts");
        c.timeout = 30;
    }
    int errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const NetkitError& e) {
            return e.code();
        }
        return 0;
    }

    vttest::TempDir dir;
};

TEST_F(SftpComponentTest, SignsInWithPasswordAndAgreesOnTheDefaultAlgorithms) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    // The profile's default lists: what libssh does not speak is left out.
    c.setSSHEncryptionAlgorithms(
        "aes128-ctr,aes256-ctr,aes256-cbc,aes192-ctr,aes192-cbc,aes128-ctr,aes128-cbc,3des-ctr,3des-cbc,"
        "cast128-cbc,blowfish-cbc,arcfour,arcfour128,arcfour256");
    EXPECT_EQ(c.sshEncryptionAlgorithms(),
              "aes128-ctr,aes256-ctr,aes256-cbc,aes192-ctr,aes192-cbc,aes128-ctr,aes128-cbc,3des-cbc");
    c.config("SSHMacAlgorithms=hmac-sha1,hmac-md5,hmac-sha1-96,hmac-md5-96");
    EXPECT_EQ(c.config("SSHMacAlgorithms"), "hmac-sha1");

    c.sshLogon();
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.prompts, 0);
    EXPECT_TRUE(c.hostKeyQuestions.empty());
    EXPECT_EQ(c.config("NegotiatedProtocolVersion"), "3");
    EXPECT_EQ(c.config("NegotiatedCipher"), "aes128-ctr");
    EXPECT_EQ(c.config("NegotiatedMac"), "hmac-sha1");
    EXPECT_EQ(c.remotePath, peer.dataDir());
    c.sshLogoff();
    EXPECT_FALSE(c.connected());
}

TEST_F(SftpComponentTest, AListWithNothingSupportedFailsNamingTheList) {
    Recording c;
    try {
        c.setSSHEncryptionAlgorithms("arcfour,blowfish-cbc");
        FAIL() << "accepted";
    } catch (const NetkitError& e) {
        EXPECT_EQ(e.code(), platform::netkit::kSftpErrAlgorithms);
        EXPECT_NE(std::string(e.what()).find("arcfour,blowfish-cbc"), std::string::npos) << e.what();
    }
    EXPECT_EQ(errorOf([&] { c.config("SSHMacAlgorithms=hmac-md5,hmac-sha1-96"); }), platform::netkit::kSftpErrAlgorithms);
}

TEST_F(SftpComponentTest, SignsInWithKeyboardInteractiveAlone) {
    SshdPeer::Options o;
    o.keyboardInteractiveOnly = true;
    SshdPeer peer(o);
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.sshLogon();
    EXPECT_TRUE(c.connected());
    EXPECT_GE(c.prompts, 1);

    Recording wrong;
    prepare(wrong, peer);
    wrong.password = "not the password";
    EXPECT_EQ(errorOf([&] { wrong.sshLogon(); }), platform::netkit::kSftpErrAuth);
    EXPECT_FALSE(wrong.connected());
}

TEST_F(SftpComponentTest, CompressionOffersTheFormOpenSshSpeaks) {
    SshdPeer::Options o;
    o.logLevel = "DEBUG1";
    SshdPeer peer(o);
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.compression = "zlib";
    c.sshLogon();
    ASSERT_TRUE(c.connected());
    writeFile(dir.file("z.txt"), std::string(100000, 'z'));
    c.localFile = dir.file("z.txt");
    c.remoteFile = "z.txt";
    c.upload();
    EXPECT_EQ(readFile(peer.localPath("z.txt")), std::string(100000, 'z'));
    EXPECT_NE(peer.log().find("compression: zlib@openssh.com"), std::string::npos) << peer.log();
}

TEST_F(SftpComponentTest, HostKeys) {
    SshdPeer peer;
    const std::string known = dir.file("ssh/known_hosts");
    const std::string rootKnown = "/root/.ssh/known_hosts";
    const std::string rootBefore = readFile(rootKnown);

    struct Case {
        const char* name;
        std::function<void()> seed;
        bool acceptUnknown;
        int error;
        const char* question;
    } cases[] = {
        {"unknown, refused", [&] { std::filesystem::remove(known); }, false, platform::netkit::kSftpErrHostKey, "unknown"},
        {"unknown, accepted", [&] { std::filesystem::remove(known); }, true, 0, "unknown"},
        {"changed", [&] { peer.writeKnownHostsWithOtherKey(known, "ed25519"); }, true, platform::netkit::kSftpErrHostKey,
         "changed"},
        {"other type", [&] { peer.writeKnownHostsWithOtherKey(known, "ecdsa"); }, true,
         platform::netkit::kSftpErrHostKey, ""},
        {"known", [&] { peer.writeKnownHosts(known); }, false, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.seed();
        const std::string before = readFile(known);
        Recording c;
        prepare(c, peer);
        c.acceptUnknownKey = k.acceptUnknown;
        EXPECT_EQ(errorOf([&] { c.sshLogon(); }), k.error);
        EXPECT_EQ(c.connected(), k.error == 0);
        if (*k.question) {
            ASSERT_EQ(c.hostKeyQuestions.size(), 1u);
            EXPECT_EQ(c.hostKeyQuestions[0].rfind(k.question, 0), 0u) << c.hostKeyQuestions[0];
            EXPECT_NE(c.hostKeyQuestions[0].find("SHA256:"), std::string::npos);
        }
        if (k.error) {
            EXPECT_EQ(readFile(known), before) << "a refused key is not written";
        }
    }
    // The accepted key went to the file the component was given, and it is trusted now.
    EXPECT_NE(readFile(known).find("ssh-ed25519"), std::string::npos);
    EXPECT_EQ(readFile(rootKnown), rootBefore) << "root's own known hosts are not touched";
}

TEST_F(SftpComponentTest, FileCommandsAndExistence) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.sshLogon();
    const std::string root = c.remotePath;

    c.makeDirectory(root + "/d");
    writeFile(dir.file("a.txt"), "hello");
    c.localFile = dir.file("a.txt");
    c.remoteFile = root + "/d/a.txt";
    c.upload();
    SftpFileInfo info;
    ASSERT_TRUE(c.fileInfo(&info));
    EXPECT_EQ(info.size, 5u);
    EXPECT_FALSE(info.isDir);

    c.setFileTimes(1600000000000LL, 1614834367000LL);
    ASSERT_TRUE(c.fileInfo(&info));
    EXPECT_EQ(info.mtimeMs, 1614834367000LL);
    EXPECT_EQ(info.atimeMs, 1600000000000LL);
    EXPECT_EQ(errorOf([&] { c.setFileTimes(0, int64_t(5000000000) * 1000); }), platform::netkit::kErrBadSetting);

    c.remoteFile = root + "/missing";
    EXPECT_FALSE(c.fileExists());
    c.remoteFile = root + "/no-folder/missing";
    EXPECT_FALSE(c.fileExists());

    // A folder without permissions: the check fails, it does not answer "absent".
    peer.makeFolder("locked");
    peer.makeFile("locked/inside", "x");
    ::chmod(peer.localPath("locked").c_str(), 0);
    c.remoteFile = root + "/locked/inside";
    EXPECT_EQ(errorOf([&] { c.fileExists(); }), platform::netkit::kSftpErrStatus);
    EXPECT_EQ(c.sftpStatus(), platform::netkit::kSftpPermissionDenied);
    ::chmod(peer.localPath("locked").c_str(), 0755);

    c.remoteFile = root + "/d/a.txt";
    c.renameFile(root + "/d/b.txt");
    EXPECT_EQ(readFile(peer.localPath("d/b.txt")), "hello");
    c.remoteFile = root + "/d/missing";
    EXPECT_EQ(errorOf([&] { c.renameFile(root + "/d/c.txt"); }), platform::netkit::kSftpErrStatus);
    EXPECT_EQ(c.lastErrorText().rfind("No such file", 0), 0u) << c.lastErrorText();

    c.remotePath = root + "/d";
    c.remoteFile = "*";
    c.listDirectory();
    std::vector<std::string> names;
    for (const SftpFileInfo& e : c.entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b.txt"}));

    peer.makeLink("d/link", "b.txt");
    EXPECT_EQ(c.config("ReadLink=" + root + "/d/link"), "b.txt");
    EXPECT_TRUE(c.linkInfo(root + "/d/link", &info));
    EXPECT_TRUE(info.isLink);

    c.deleteFile(root + "/d/link");
    c.deleteFile(root + "/d/b.txt");
    c.removeDirectory(root + "/d");
    EXPECT_FALSE(std::filesystem::exists(peer.localPath("d")));
}

TEST_F(SftpComponentTest, LargeTransfersAreByteExact) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.sshLogon();
    for (size_t size : {size_t(0), size_t(1), size_t(SftpComponent::kReadChunk) * 16 + 1, size_t(100) << 20}) {
        SCOPED_TRACE(size);
        const std::string data = randomText(size, static_cast<unsigned>(size));
        writeFile(dir.file("up"), data);
        c.localFile = dir.file("up");
        c.remoteFile = "big.bin";
        c.upload();
        ASSERT_EQ(std::filesystem::file_size(peer.localPath("big.bin")), size);
        writeFile(dir.file("down"), "longer content that must go");
        c.localFile = dir.file("down");
        c.download();
        EXPECT_TRUE(readFile(dir.file("down")) == data);
    }
}

// What a folder or file holds, to compare before and after a rename.
std::string contentOf(const std::string& path) {
    if (!std::filesystem::is_directory(path)) return readFile(path);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::string out = "folder:";
    for (const std::string& n : names) out += " " + n;
    return out;
}

// A rename onto an item that exists: through posix-rename@openssh.com as rename(2) has it,
// with version 3's own rename never.
TEST_F(SftpComponentTest, RenameOntoAnExistingItem) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.sshLogon();
    struct Case {
        const char* what;
        bool fromFolder;
        const char* fromInside;  // a file in the source folder
        bool toFolder;
        const char* toInside;    // a file in the target folder
        bool replacedByPosixRename;
    };
    const Case cases[] = {
        {"a file onto a file", false, "", false, "", true},
        {"a folder onto an empty folder", true, "x", true, "", true},
        {"a folder onto a folder with content", true, "x", true, "y", false},
        {"a file onto an empty folder", false, "", true, "", false},
        {"a folder onto a file", true, "x", false, "", false},
    };
    int n = 0;
    for (bool posix : {true, false}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (posix ? ", posix-rename" : ", version 3 rename"));
            const std::string from = "from-" + std::to_string(n), to = "to-" + std::to_string(n);
            ++n;
            auto make = [&](const std::string& name, bool folder, const std::string& inside) {
                if (!folder) return peer.makeFile(name, "content of " + name);
                peer.makeFolder(name);
                if (!inside.empty()) peer.makeFile(name + "/" + inside, inside);
            };
            make(from, k.fromFolder, k.fromInside);
            make(to, k.toFolder, k.toInside);
            const std::string source = contentOf(peer.localPath(from)), target = contentOf(peer.localPath(to));
            c.posixRename = posix;
            c.remoteFile = from;
            const int error = errorOf([&] { c.renameFile(to); });
            if (posix && k.replacedByPosixRename) {
                EXPECT_EQ(error, 0);
                EXPECT_FALSE(std::filesystem::exists(peer.localPath(from)));
                EXPECT_EQ(contentOf(peer.localPath(to)), source);
            } else {
                EXPECT_EQ(error, platform::netkit::kSftpErrStatus);
                EXPECT_EQ(contentOf(peer.localPath(from)), source);
                EXPECT_EQ(contentOf(peer.localPath(to)), target);
            }
            EXPECT_TRUE(c.connected());
        }
    }
    c.remoteFile = "to-0";
    EXPECT_TRUE(c.fileExists());
}

// Writes the server refuses (its disk is full) fail the upload with the server's status
// while many are in flight; every one is answered before the call ends, so the session
// goes on in step.
TEST_F(SftpComponentTest, RefusedWritesFailTheUploadAndTheSessionGoesOn) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.sshLogon();
    const std::string data = randomText(size_t(SftpComponent::kWritePacket) * SftpComponent::kWritesInFlight * 3, 5);
    writeFile(dir.file("up"), data);
    c.localFile = dir.file("up");
    c.remoteFile = "/dev/full";
    EXPECT_EQ(errorOf([&] { c.upload(); }), platform::netkit::kSftpErrStatus);
    EXPECT_EQ(c.sftpStatus(), platform::netkit::kSftpFailure);
    EXPECT_TRUE(c.connected());
    c.remoteFile = "after.bin";
    c.upload();
    EXPECT_TRUE(readFile(peer.localPath("after.bin")) == data);
    c.remoteFile = "after.bin";
    EXPECT_TRUE(c.fileExists());
}

TEST_F(SftpComponentTest, NamesOutsideAsciiAreNotSentUnderTheAsciiCodePage) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.codePage = platform::netkit::kSftpCodePageAscii;
    c.sshLogon();
    EXPECT_EQ(errorOf([&] { c.makeDirectory("caf\xc3\xa9"); }), platform::netkit::kSftpErrNotAscii);
    EXPECT_FALSE(std::filesystem::exists(peer.localPath("caf\xc3\xa9")));
    EXPECT_TRUE(c.connected());
    c.makeDirectory("cafe");
    EXPECT_TRUE(std::filesystem::exists(peer.localPath("cafe")));
}

// A server that stops answering: the call fails once the time-out passed, and the
// component is no longer connected. (The test waits for the failure, and asserts no
// duration.)
TEST_F(SftpComponentTest, AStoppedServerFailsTheCallAfterTheTimeout) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.sshLogon();
    c.timeout = 1;  // set after the sign-in, which it does not measure
    ASSERT_GT(peer.stopSessions(), 0u);
    c.remoteFile = "anything";
    EXPECT_EQ(errorOf([&] { c.fileExists(); }), platform::netkit::kErrTimeout);
    EXPECT_NE(c.lastErrorText().find("Timeout"), std::string::npos);
    EXPECT_FALSE(c.connected());
    peer.continueSessions();
    c.timeout = 30;
    c.sshLogon();
    EXPECT_FALSE(c.fileExists());
}

// The same while an upload has its writes in flight.
TEST_F(SftpComponentTest, AServerThatStopsDuringAnUploadFailsItAfterTheTimeout) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.sshLogon();
    c.timeout = 1;  // set after the sign-in, which it does not measure
    const std::string data = randomText(size_t(SftpComponent::kWritePacket) * SftpComponent::kWritesInFlight * 4, 9);
    writeFile(dir.file("up"), data);
    c.localFile = dir.file("up");
    c.remoteFile = "big.bin";
    c.onFirstProgress = [&] { ASSERT_GT(peer.stopSessions(), 0u); };
    EXPECT_EQ(errorOf([&] { c.upload(); }), platform::netkit::kErrTimeout);
    EXPECT_FALSE(c.connected());
    peer.continueSessions();
    c.timeout = 30;
    c.sshLogon();
    c.upload();
    EXPECT_TRUE(readFile(peer.localPath("big.bin")) == data);
}

TEST_F(SftpComponentTest, InterruptEndsABlockedCallFromAnotherThread) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.timeout = 0;  // no deadline: only the interrupt can end the call
    c.sshLogon();
    ASSERT_GT(peer.stopSessions(), 0u);
    std::atomic<bool> done{false};
    int error = 0;
    std::thread call([&] {
        c.remoteFile = "anything";
        error = errorOf([&] { c.fileExists(); });
        done = true;
    });
    // An interrupt before the call began changes nothing; keep asking until it ends.
    for (int i = 0; i < 60000 && !done; ++i) {
        c.interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    call.join();
    EXPECT_EQ(error, platform::netkit::kErrInterrupted);
    EXPECT_FALSE(c.connected());
    peer.continueSessions();
    // An interrupt without a call in progress does not touch the next one.
    c.interrupt();
    c.sshLogon();
    EXPECT_TRUE(c.connected());
}

TEST_F(SftpComponentTest, ADroppedConnectionFailsTheCallAndAFreshLogonWorks) {
    SshdPeer peer;
    peer.writeKnownHosts(dir.file("ssh/known_hosts"));
    Recording c;
    prepare(c, peer);
    c.sshLogon();
    ASSERT_GT(peer.killSessions(), 0u);
    c.remoteFile = "anything";
    EXPECT_EQ(errorOf([&] { c.fileExists(); }), platform::netkit::kErrReceive);
    EXPECT_FALSE(c.connected());
    c.sshLogon();
    EXPECT_FALSE(c.fileExists());
}

// A server that keeps asking keyboard-interactive rounds without prompts (OpenSSH with
// PAM sends one such round; a broken or hostile server may never stop). It is a libssh
// server on a loopback port that counts the answers it got and gives up after kLimit.
class EndlessRoundsServer {
public:
    static constexpr int kLimit = 50;

    explicit EndlessRoundsServer(const std::string& keyFile) {
        bind_ = ssh_bind_new();
        const char* address = "127.0.0.1";
        unsigned int anyPort = 0;
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, address);
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &anyPort);
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, keyFile.c_str());
        if (ssh_bind_listen(bind_) != SSH_OK) throw std::runtime_error(ssh_get_error(bind_));
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(ssh_bind_get_fd(bind_), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessRoundsServer() {
        thread_.join();
        ssh_bind_free(bind_);
    }

    int port = 0;
    std::atomic<int> answers{0};

private:
    void serve() {
        ssh_session session = ssh_new();
        if (ssh_bind_accept(bind_, session) == SSH_OK && ssh_handle_key_exchange(session) == SSH_OK) {
            while (answers < kLimit) {
                ssh_message m = ssh_message_get(session);
                if (!m) break;
                if (ssh_message_type(m) == SSH_REQUEST_AUTH &&
                    ssh_message_subtype(m) == SSH_AUTH_METHOD_INTERACTIVE) {
                    if (ssh_message_auth_kbdint_is_response(m)) ++answers;
                    ssh_message_auth_interactive_request(m, "", "", 0, nullptr, nullptr);
                } else {
                    ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
                    ssh_message_reply_default(m);
                }
                ssh_message_free(m);
            }
        }
        ssh_disconnect(session);
        ssh_free(session);
    }

    ssh_bind bind_ = nullptr;
    std::thread thread_;
};

TEST_F(SftpComponentTest, KeyboardInteractiveRoundsAreCapped) {
    const std::string key = dir.file("server_key");
    ASSERT_EQ(platform::runProcess("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}).exitStatus, 0);
    EndlessRoundsServer server(key);
    Recording c;
    c.host = "127.0.0.1";
    c.port = server.port;
    c.user = "someone";
    c.password = "secret";
    c.knownHostsFile = dir.file("ssh/known_hosts");
    c.acceptUnknownKey = true;
    EXPECT_EQ(errorOf([&] { c.sshLogon(); }), platform::netkit::kSftpErrAuth);
    EXPECT_NE(c.lastErrorText().find("rounds"), std::string::npos) << c.lastErrorText();
    c.sshLogoff();
    EXPECT_LE(server.answers.load(), SftpComponent::kMaxKeyboardInteractiveRounds);
}

// ---- Replies a real server seldom gives, from a scripted server ----

class SftpScriptedTest : public SftpComponentTest {
protected:
    void prepare(Recording& c, const vttest::ScriptedSftpServer& server) {
        std::filesystem::create_directories(dir.file("ssh"));
        writeFile(dir.file("ssh/known_hosts"), server.knownHostsLine() + "\n");
        c.host = "127.0.0.1";
        c.port = server.port();
        c.user = vttest::ScriptedSftpServer::kUser;
        c.password = vttest::ScriptedSftpServer::kPassword;
        c.knownHostsFile = dir.file("ssh/known_hosts");
        c.timeout = 30;
    }
};

TEST_F(SftpScriptedTest, ReadsAnsweredWithFewerBytesStillDownloadByteExact) {
    const std::string data = randomText(size_t(SftpComponent::kReadChunk) * 5 + 123, 4);
    vttest::ScriptedSftpServer server({data, 1000, false});
    Recording c;
    prepare(c, server);
    c.sshLogon();
    c.remoteFile = "/file";
    c.localFile = dir.file("down");
    c.download();
    const std::string got = readFile(dir.file("down"));
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "differs from byte "
                             << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
}

TEST_F(SftpScriptedTest, AStatusWhoseMessageOverrunsItsPacketFailsTheUploadCleanly) {
    vttest::ScriptedSftpServer server({"", 0, true});
    Recording c;
    prepare(c, server);
    c.sshLogon();
    writeFile(dir.file("up"), randomText(SftpComponent::kWritePacket * 3, 5));
    c.localFile = dir.file("up");
    c.remoteFile = "/file";
    EXPECT_EQ(errorOf([&] { c.upload(); }), platform::netkit::kSftpErrStatus);
    EXPECT_EQ(c.sftpStatus(), platform::netkit::kSftpFailure);
    EXPECT_GE(server.writesAnswered(), 1);
}

TEST(SftpComponentPathTest, JoinsWithoutDoublingTheSlash) {
    struct {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {{"/", "a", "/a"}, {"/x", "a", "/x/a"}, {"/x/", "a", "/x/a"}, {"/x/", "/a", "/x/a"}, {"", "a", "a"}};
    for (const auto& k : cases) EXPECT_EQ(SftpComponent::joinPath(k.folder, k.name), k.joined);
}

}  // namespace


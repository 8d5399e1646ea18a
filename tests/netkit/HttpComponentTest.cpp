// The HTTP component against Apache on loopback and a tiny loopback server.
#include <gtest/gtest.h>

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "netkit/NetkitTestSupport.h"
#include "support/ApachePeer.h"
#include "support/TempDir.h"

using namespace platform::netkit;
using vttest::ApachePeer;
using vttest::errorCodeOf;
using vttest::LoopbackServer;
using vttest::RecordingComponent;

namespace {

class HttpComponentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() { peer_.reset(); }
    void SetUp() override {
        if (!peer_) {
            ASSERT_NO_THROW(peer_ = std::make_unique<ApachePeer>()) << "Apache WebDAV peer did not start";
        }
    }
    ApachePeer& peer() { return *peer_; }
    // Lines of the access log for the port of url that contain marker, once there are
    // atLeast of them (Apache logs a request after its reply) or the peer's wait ended.
    std::vector<std::string> logFor(const std::string& url, const std::string& marker, size_t atLeast = 1) {
        std::string port = url.substr(url.rfind(':') + 1);
        port = port.substr(0, port.find('/'));
        return peer().awaitLog(
            [&](const std::string& line) {
                return line.rfind(port + "|", 0) == 0 && line.find(marker) != std::string::npos;
            },
            atLeast);
    }

    static std::unique_ptr<ApachePeer> peer_;
    vttest::TempDir temp_;
};

std::unique_ptr<ApachePeer> HttpComponentTest::peer_;

TEST_F(HttpComponentTest, AuthenticationSchemesWithRightAndWrongPasswords) {
    struct Case {
        const char* path;
        int scheme;
        const char* password;
        int expectedError;
        int expectedStatus;
        const char* offeredScheme;  // the WWW-Authenticate value the server sent begins with this
    } cases[] = {
        {"/basic/", kAuthBasic, ApachePeer::kPassword, 0, 200, nullptr},
        {"/basic/", kAuthBasic, "wrong", kErrHttpStatus, 401, "Basic"},
        {"/digest/", kAuthDigest, ApachePeer::kPassword, 0, 200, "Digest"},
        {"/digest/", kAuthDigest, "wrong", kErrHttpStatus, 401, "Digest"},
        {"/digest/", kAuthBasic, ApachePeer::kPassword, kErrHttpStatus, 401, "Digest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " scheme " + std::to_string(c.scheme) + " password " + c.password);
        RecordingComponent k;
        k.setUser(ApachePeer::kUser);
        k.setPassword(c.password);
        k.setAuthScheme(c.scheme);
        EXPECT_EQ(c.expectedError, errorCodeOf([&] { k.request("OPTIONS", peer().url(c.path)); }));
        EXPECT_EQ(c.expectedStatus, k.statusCode());
        EXPECT_EQ(c.expectedError == 0, k.connected());
        if (c.offeredScheme) {
            // Looked up without regard to the case of the field name.
            EXPECT_EQ(0u, k.headerSeen("www-authenticate").rfind(c.offeredScheme, 0)) << k.headerSeen("WWW-Authenticate");
        }
        if (c.expectedError) {
            ASSERT_FALSE(k.errors.empty());
            EXPECT_EQ(kErrHttpStatus, k.errors.back().first);
            EXPECT_NE(std::string::npos, k.statusLine().find("401"));
        }
    }
}

TEST_F(HttpComponentTest, CredentialsNeverAppearInTheRequestTrace) {
    RecordingComponent k;
    k.config("TransferredRequest=on");
    EXPECT_EQ("true", k.config("TransferredRequest"));
    k.setUser(ApachePeer::kUser);
    k.setPassword(ApachePeer::kPassword);
    k.setOtherHeaders("Cookie: manual=s3cret-cookie\r\nX-Extra: visible\r\nDepth: 0\r\n");
    k.request("PROPFIND", peer().url("/basic/?trace-check"), "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><propname/></propfind>",
              "application/xml");
    const std::string basic = "dGVzdGVy";  // base64 of the user name starts so
    for (const std::string& text : {k.sentHeaders(), k.transferredRequest()}) {
        EXPECT_EQ(std::string::npos, text.find(basic)) << text;
        EXPECT_EQ(std::string::npos, text.find(ApachePeer::kPassword)) << text;
        EXPECT_EQ(std::string::npos, text.find("s3cret-cookie")) << text;
        EXPECT_NE(std::string::npos, text.find("Authorization: Basic *")) << text;
        EXPECT_NE(std::string::npos, text.find("X-Extra: visible")) << text;
    }
    EXPECT_NE(std::string::npos, k.transferredRequest().find("<propname/>"));
    // The server did get the real values.
    auto log = logFor(peer().url("/"), "trace-check");
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::string::npos, log.back().find("|Basic " + basic));
    EXPECT_NE(std::string::npos, log.back().find("manual=s3cret-cookie"));

    k.config("TransferredRequest=off");
    k.request("OPTIONS", peer().url("/basic/"));
    EXPECT_EQ("", k.transferredRequest());
    EXPECT_EQ(kErrBadSetting, errorCodeOf([&] { k.config("NoSuchSetting=1"); }));
    EXPECT_EQ(kErrBadSetting, errorCodeOf([&] { k.config("KeepAlive=maybe"); }));
}

TEST_F(HttpComponentTest, TlsTrustsOnlyTheConfiguredAuthorityForTheRightHost) {
    struct Case {
        const char* name;
        std::string url;
        bool useTestCa;
        bool refuse;
        bool tryAccept;
        int expectedError;
        bool presetAccept;
    } cases[] = {
        {"trusted", peer().tlsUrl("/dav/"), true, false, false, 0, true},
        {"system store only", peer().tlsUrl("/dav/"), false, false, false, kErrCertificate, false},
        {"handler cannot accept untrusted", peer().tlsUrl("/dav/"), false, false, true, kErrCertificate, false},
        {"wrong host name", peer().wrongNameTlsUrl("/dav/"), true, false, false, kErrCertificate, false},
        {"handler refuses trusted", peer().tlsUrl("/dav/"), true, true, false, kErrCertificate, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingComponent k;
        if (c.useTestCa) k.config("SSLCAFile=" + peer().caFile());
        k.refuseCertificates = c.refuse;
        k.tryToAcceptCertificates = c.tryAccept;
        EXPECT_EQ(c.expectedError, errorCodeOf([&] { k.request("OPTIONS", c.url); }));
        ASSERT_EQ(1u, k.tls.size());
        EXPECT_EQ(c.presetAccept, k.tls[0].acceptPreset) << k.tls[0].status;
        EXPECT_TRUE(k.tls[0].certificatePresent);
        EXPECT_NE(std::string::npos, k.tls[0].issuer.find("Vantora Test CA"));
        if (c.expectedError) {
            EXPECT_EQ(0, k.statusCode());
        }
    }
}

TEST_F(HttpComponentTest, TheTestTrustSeamReachesEveryComponent) {
    // A component that names no authorities trusts the seam's file; checking stays on.
    RecordingComponent k;
    EXPECT_EQ(kErrCertificate, errorCodeOf([&] { k.request("OPTIONS", peer().tlsUrl("/dav/")); }));
    HttpComponent::setTrustedAuthoritiesFileForTesting(peer().caFile());
    EXPECT_EQ(0, errorCodeOf([&] { k.request("OPTIONS", peer().tlsUrl("/dav/")); }));
    EXPECT_EQ(kErrCertificate, errorCodeOf([&] { k.request("OPTIONS", peer().wrongNameTlsUrl("/dav/")); }));
    HttpComponent::setTrustedAuthoritiesFileForTesting("");
    RecordingComponent later;
    EXPECT_EQ(kErrCertificate, errorCodeOf([&] { later.request("OPTIONS", peer().tlsUrl("/dav/")); }));
}

TEST_F(HttpComponentTest, AFileOfAuthoritiesIsReadAgainWhenItChanges) {
    // Connections share what was read from a file of authorities; once the file changes,
    // the next connection trusts what it holds now, in either direction.
    auto textOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string testCa = textOf(peer().caFile());
    const std::string systemBundle = textOf("/etc/ssl/certs/ca-certificates.crt");
    const std::string endLine = "-----END CERTIFICATE-----\n";
    const size_t firstEnd = systemBundle.find(endLine);
    ASSERT_NE(std::string::npos, firstEnd) << "the system bundle holds no certificate";
    const std::string otherCa = systemBundle.substr(0, firstEnd + endLine.size());
    const std::string file = temp_.file("authorities.pem");
    const std::pair<std::string, int> steps[] = {{otherCa, kErrCertificate}, {testCa, 0}, {otherCa, kErrCertificate}};
    for (const auto& [held, expected] : steps) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << held;
        RecordingComponent k;
        k.config("SSLCAFile=" + file);
        EXPECT_EQ(expected, errorCodeOf([&] { k.request("OPTIONS", peer().tlsUrl("/dav/")); }));
    }
}

TEST_F(HttpComponentTest, TlsStatusCodeAndSwitch) {
    // The TLS port speaks HTTP/2 when the client offers it; the status is the library's.
    RecordingComponent k;
    k.config("SSLCAFile=" + peer().caFile());
    k.config("SSLEnabledProtocols=4032");  // asks for TLS 1.0 to 1.2: still at least 1.2
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.request("GET", peer().tlsUrl("/dav/missing")); }));
    EXPECT_EQ(404, k.statusCode());
    EXPECT_EQ(0u, k.statusLine().rfind("HTTP/2 404", 0)) << k.statusLine();

    // With the switch on, an http address goes out over TLS to the same host and port.
    std::string plainToTlsPort = peer().tlsUrl("/dav/");
    plainToTlsPort.replace(0, 5, "http");
    k.setUseTls(true);
    EXPECT_NO_THROW(k.request("OPTIONS", plainToTlsPort));
    EXPECT_EQ(200, k.statusCode());
}

TEST_F(HttpComponentTest, RedirectsAreReportedAndFollowedOnlyWhenAccepted) {
    // Not accepted: the 302 is the answer.
    RecordingComponent k;
    EXPECT_EQ(kErrRedirect, errorCodeOf([&] { k.request("GET", peer().url("/away")); }));
    EXPECT_EQ(302, k.statusCode());
    ASSERT_EQ(1u, k.redirects.size());
    EXPECT_EQ(peer().otherOriginUrl("/landing.txt"), k.redirects[0]);

    // A chain of same-origin hops: followed up to the limit, not beyond.
    k.acceptRedirects = true;
    EXPECT_NO_THROW(k.request("GET", peer().url("/hop/" + std::to_string(kMaxRedirects))));
    EXPECT_EQ("hop end\n", k.transferredData());
    EXPECT_EQ(kErrRedirect, errorCodeOf([&] { k.request("GET", peer().url("/hop/" + std::to_string(kMaxRedirects + 1))); }));

    // Never from https to http, even when accepted.
    RecordingComponent t;
    t.config("SSLCAFile=" + peer().caFile());
    t.acceptRedirects = true;
    EXPECT_EQ(kErrRedirect, errorCodeOf([&] { t.request("GET", peer().tlsUrl("/to-plain?tls-down")); }));
    EXPECT_EQ(1u, t.redirects.size());
    EXPECT_EQ(1u, logFor(peer().tlsUrl("/"), "tls-down").size());
    EXPECT_TRUE(logFor(peer().url("/"), "tls-down", 0).empty()) << "the plain port was asked";
}

TEST_F(HttpComponentTest, CrossOriginRedirectCarriesNoCredentialsOrCookies) {
    RecordingComponent k;
    k.setUser(ApachePeer::kUser);
    k.setPassword(ApachePeer::kPassword);
    k.setOtherHeaders("Authorization: Bearer extra-token\r\n");
    k.request("OPTIONS", peer().url("/cookie/"));  // the server sets a cookie
    ASSERT_EQ(1u, k.cookiesSet.size());
    k.acceptRedirects = true;
    std::string file = temp_.file("landing");
    k.get(peer().url("/away?cross-origin"), file);
    EXPECT_EQ("landed\n", vttest::readFileBytes(file));

    auto home = logFor(peer().url("/"), "cross-origin");
    auto other = logFor(peer().otherOriginUrl("/"), "cross-origin");
    ASSERT_EQ(1u, other.size());
    EXPECT_EQ(std::string::npos, other[0].find("extra-token")) << other[0];
    EXPECT_NE(std::string::npos, other[0].find("|-|-")) << "credentials or cookies went along: " << other[0];
    // The first origin did get both, so there was something to leak.
    ASSERT_EQ(1u, home.size());
    EXPECT_NE(std::string::npos, home[0].find(std::string(ApachePeer::kCookieName) + "=")) << home[0];
    EXPECT_NE(std::string::npos, home[0].find("Bearer extra-token")) << home[0];
}

TEST_F(HttpComponentTest, CookieStoreIsSharedAndSafeAcrossThreads) {
    RecordingComponent first, second;
    first.request("OPTIONS", peer().url("/cookie/"));
    second.setCookieStore(first.cookieStore());
    ASSERT_EQ(1u, second.cookies().size());
    EXPECT_EQ(ApachePeer::kCookieName, second.cookies()[0].name);
    EXPECT_EQ("c00k1e-v4lue", second.cookies()[0].value);

    Cookie added;
    added.name = "added";
    added.value = "by-hand";
    added.domain = "127.0.0.1";
    second.addCookie(added);
    first.request("OPTIONS", peer().url("/dav/?added-cookie"));
    auto log = logFor(peer().url("/"), "added-cookie");
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::string::npos, log[0].find("added=by-hand")) << log[0];
    EXPECT_EQ(kErrBadSetting, errorCodeOf([&] { first.addCookie(Cookie{"nodomain", "v", "", "/", 0, false, false}); }));

    // Two components of one site busy at once while a third thread reads the store.
    std::atomic<bool> failed{false};
    auto work = [&](HttpComponent& k) {
        for (int i = 0; i < 20; ++i) {
            try {
                k.request("OPTIONS", peer().url("/cookie/"));
            } catch (...) {
                failed = true;
            }
        }
    };
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
            if (first.cookieStore()->cookies().size() < 2) failed = true;
    });
    std::thread a([&] { work(first); });
    std::thread b([&] { work(second); });
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_FALSE(failed);
}

TEST_F(HttpComponentTest, ConnectionIsKeptUntilDisconnect) {
    RecordingComponent k;
    k.request("OPTIONS", peer().url("/dav/"));
    k.request("OPTIONS", peer().url("/dav/"));
    EXPECT_EQ(1, k.count("connected"));
    EXPECT_EQ(0, k.count("disconnected"));
    EXPECT_TRUE(k.connected());
    k.disconnect();
    EXPECT_EQ(1, k.count("disconnected"));
    EXPECT_FALSE(k.connected());
    k.request("OPTIONS", peer().url("/dav/"));
    EXPECT_EQ(2, k.count("connected"));
    // reset() brings settings back but keeps the cookie store.
    auto store = k.cookieStore();
    k.setUser("someone");
    k.setTimeout(5);
    k.reset();
    EXPECT_EQ("", k.user());
    EXPECT_EQ(60, k.timeout());
    EXPECT_EQ(store, k.cookieStore());
}

TEST_F(HttpComponentTest, ProgressEventsAndAbort) {
    const std::string data = vttest::randomBytes(3 * 1024 * 1024 + 7, 1);
    std::string source = temp_.file("source"), target = temp_.file("target");
    vttest::writeFileBytes(source, data);

    RecordingComponent k;
    k.put(peer().url("/dav/progress.bin"), source);
    std::vector<RecordingComponent::Progress> up;
    for (const auto& p : k.progress)
        if (p.direction == kDirectionUpload) up.push_back(p);
    ASSERT_GT(up.size(), 2u);
    EXPECT_EQ(static_cast<int64_t>(data.size()), up.back().bytes);
    EXPECT_EQ(100, up.back().percent);
    EXPECT_EQ(1, k.count("start0"));
    EXPECT_EQ(1, k.count("end0"));

    k.progress.clear();
    k.get(peer().url("/dav/progress.bin"), target);
    EXPECT_EQ(data, vttest::readFileBytes(target));
    ASSERT_FALSE(k.progress.empty());
    for (size_t i = 1; i < k.progress.size(); ++i) EXPECT_GE(k.progress[i].percent, k.progress[i - 1].percent);
    EXPECT_EQ(100, k.progress.back().percent);

    // A handler that answers false stops the download; the partial file goes away.
    k.onChunk = [](int direction, int64_t bytes) { return !(direction == kDirectionDownload && bytes > 1024 * 1024); };
    std::filesystem::remove(target);
    EXPECT_EQ(kErrAborted, errorCodeOf([&] { k.get(peer().url("/dav/progress.bin"), target); }));
    EXPECT_FALSE(std::filesystem::exists(target));
    // The same for an upload; the component stays usable.
    k.onChunk = [](int direction, int64_t bytes) { return !(direction == kDirectionUpload && bytes > 1024 * 1024); };
    EXPECT_EQ(kErrAborted, errorCodeOf([&] { k.put(peer().url("/dav/aborted.bin"), source); }));
    k.onChunk = nullptr;
    EXPECT_NO_THROW(k.get(peer().url("/dav/progress.bin"), target));
    EXPECT_EQ(data, vttest::readFileBytes(target));
}

// A file that becomes shorter while it is sent (a truncate during an upload) ends the
// request at once as a local failure: the server would wait for the bytes announced.
TEST_F(HttpComponentTest, AFileThatShrinksWhileItIsSentEndsTheRequestAtOnce) {
    const std::string data = vttest::randomBytes(3 * 1024 * 1024, 2);
    const std::string source = temp_.file("shrinking");
    vttest::writeFileBytes(source, data);
    RecordingComponent k;
    // Far longer than the failure takes: without the check the request sat idle until it.
    k.setTimeout(60);
    bool truncated = false;
    k.onChunk = [&](int direction, int64_t bytes) {
        if (direction == kDirectionUpload && bytes > 1024 * 1024 && !truncated) {
            truncated = true;
            std::filesystem::resize_file(source, 512 * 1024);
        }
        return true;
    };
    EXPECT_EQ(kErrLocalFile, errorCodeOf([&] { k.put(peer().url("/dav/shrinking.bin"), source); }));
    EXPECT_TRUE(truncated);
    // The component stays usable.
    k.onChunk = nullptr;
    EXPECT_NO_THROW(k.put(peer().url("/dav/shrinking.bin"), source));
}

TEST_F(HttpComponentTest, FailedDownloadLeavesNoFileAndKeepsTheErrorBody) {
    RecordingComponent k;
    std::string target = temp_.file("missing");
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.get(peer().url("/dav/no-such-file"), target); }));
    EXPECT_EQ(404, k.statusCode());
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_NE(std::string::npos, k.transferredData().find("Not Found"));
    EXPECT_TRUE(k.connected());  // a 404 is an answer, not a lost connection
    EXPECT_EQ(kErrLocalFile, errorCodeOf([&] { k.put(peer().url("/dav/x"), temp_.file("does-not-exist")); }));
}

TEST_F(HttpComponentTest, InterruptFromAnotherThreadAndFromAHandler) {
    LoopbackServer stall([](const std::string&) {
        LoopbackServer::Answer a;
        a.kind = LoopbackServer::Answer::Stall;
        return a;
    });
    RecordingComponent k;
    k.setTimeout(30);
    auto started = std::chrono::steady_clock::now();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        k.interrupt();
    });
    EXPECT_EQ(kErrInterrupted, errorCodeOf([&] { k.request("GET", stall.url("/")); }));
    other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(k.connected());

    // interrupt() with no call running has no effect on the next call.
    k.interrupt();
    EXPECT_NO_THROW(k.request("OPTIONS", peer().url("/dav/")));
    // From inside an event of the same call.
    k.onHeaderHook = [&](const std::string&) { k.interrupt(); };
    EXPECT_EQ(kErrInterrupted, errorCodeOf([&] { k.request("OPTIONS", peer().url("/dav/")); }));
    // A nested call from a handler is refused, and the refusal reaches the caller.
    k.onHeaderHook = [&](const std::string&) { k.request("OPTIONS", peer().url("/dav/")); };
    EXPECT_EQ(kErrBusy, errorCodeOf([&] { k.request("OPTIONS", peer().url("/dav/")); }));
    k.onHeaderHook = nullptr;
    EXPECT_NO_THROW(k.request("OPTIONS", peer().url("/dav/")));
}

TEST_F(HttpComponentTest, TimeoutIsAnInactivityLimit) {
    using Answer = LoopbackServer::Answer;
    // (libcurl measures the rate once a second, so a limit of one second is too coarse.)
    // A server that stalls after the request fails the call after the limit.
    LoopbackServer stall([](const std::string&) {
        Answer a;
        a.kind = Answer::Stall;
        return a;
    });
    RecordingComponent k;
    k.setTimeout(2);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(kErrTimeout, errorCodeOf([&] { k.request("GET", stall.url("/")); }));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(8));

    // A slow transfer that keeps moving outlasts the limit and succeeds.
    const std::string body = "0123456789abcd";
    LoopbackServer trickle([&](const std::string&) {
        Answer a;
        a.kind = Answer::Trickle;
        a.text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        a.trickleBody = body;
        a.interval = std::chrono::milliseconds(250);
        return a;
    });
    started = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(k.request("GET", trickle.url("/")));
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(body, k.transferredData());
}

// A request as a whole has a time limit besides the inactivity limit: a reply that
// trickles in (announced or not) or a server that holds the request ends with a time-out
// at the limit, while a slow body that keeps above the floor rate is given its time.
TEST_F(HttpComponentTest, ARequestEndsAtItsTimeLimitHoweverItsBytesTrickle) {
    using Answer = LoopbackServer::Answer;
    const std::string longBody(3000, 'x');  // 60 s at the trickle's pace
    struct Case {
        const char* name;
        std::string head;  // empty: the server holds the request without answering
        std::string body;
        const char* method;
        std::string requestBody;
        int expected;
    } cases[] = {
        {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n", longBody, "GET", "", kErrTimeout},
        {"until close", "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n\r\n", longBody, "PROPFIND", "",
         kErrTimeout},
        {"held upload", "", "", "PUT", std::string(100, 'u'), kErrTimeout},
        // 20 bytes in about a second, given 1 s plus 10 s at 2 bytes/s.
        {"above the floor", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", std::string(20, 'y'), "GET", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const std::string&) {
            Answer a;
            a.kind = c.head.empty() ? Answer::Stall : Answer::Trickle;
            a.text = c.head;
            a.trickleBody = c.body;
            a.interval = std::chrono::milliseconds(c.expected == 0 ? 50 : 20);
            return a;
        });
        RecordingComponent k;
        k.setTimeout(60);
        k.setTimeLimit(1);
        if (c.expected == 0) k.config("FloorRate=2");
        int code = 0;
        std::string text;
        try {
            k.request(c.method, server.url("/"), c.requestBody);
        } catch (const NetkitError& e) {
            code = e.code();
            text = e.what();
        }
        EXPECT_EQ(c.expected, code) << text;
        // Cut by the limit, not by the (longer) inactivity limit.
        if (c.expected != 0) {
            EXPECT_NE(std::string::npos, text.find("time limit")) << text;
        }
        EXPECT_EQ(1u, server.requests().size());
        if (c.expected == 0) {
            EXPECT_EQ(c.body, k.transferredData());
        }
    }
    RecordingComponent k;
    EXPECT_EQ(0, k.timeLimit());
    EXPECT_EQ(std::to_string(kDefaultFloorRate), k.config("FloorRate"));
    EXPECT_EQ(kErrBadSetting, errorCodeOf([&] { k.config("FloorRate=0"); }));
    EXPECT_EQ(kErrBadSetting, errorCodeOf([&] { k.setTimeLimit(-1); }));
}

TEST_F(HttpComponentTest, BodiesFromMemoryGoOutAsGiven) {
    std::vector<std::string> seen;
    LoopbackServer server([&](const std::string& request) {
        seen.push_back(request);
        LoopbackServer::Answer a;
        a.text = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nreply";
        return a;
    });
    RecordingComponent k;
    k.setUserAgent("Vantora/3.5");
    k.post(server.url("/form"), "a=b&c=d");
    k.request("PUT", server.url("/empty"));
    k.request("REPORT", server.url("/r"), "<x/>", "text/xml");
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(0u, seen[0].rfind("POST /form HTTP/1.1\r\n", 0)) << seen[0];
    EXPECT_NE(std::string::npos, seen[0].find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
    EXPECT_NE(std::string::npos, seen[0].find("\r\nUser-Agent: Vantora/3.5\r\n"));
    EXPECT_EQ("a=b&c=d", seen[0].substr(seen[0].find("\r\n\r\n") + 4));
    EXPECT_EQ(0u, seen[1].rfind("PUT /empty HTTP/1.1\r\n", 0)) << seen[1];
    EXPECT_NE(std::string::npos, seen[1].find("\r\nContent-Length: 0\r\n")) << seen[1];
    EXPECT_EQ(0u, seen[2].rfind("REPORT /r HTTP/1.1\r\n", 0)) << seen[2];
    EXPECT_EQ("<x/>", seen[2].substr(seen[2].find("\r\n\r\n") + 4));
    EXPECT_EQ("reply", k.transferredData());
    EXPECT_EQ("HTTP/1.1 200 OK", k.statusLine());
    EXPECT_EQ(1, k.count("connected"));  // all three on one kept connection
}

TEST_F(HttpComponentTest, HeaderNamesAreMatchedWithoutRegardToCase) {
    LoopbackServer server([](const std::string&) {
        LoopbackServer::Answer a;
        a.text = "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n";
        return a;
    });
    RecordingComponent k;
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.request("GET", server.url("/")); }));
    EXPECT_EQ(401, k.statusCode());
    EXPECT_EQ("Basic realm=\"x\"", k.replyHeader("WWW-Authenticate"));
    EXPECT_EQ("Basic realm=\"x\"", k.replyHeader("Www-Authenticate"));
    ASSERT_FALSE(k.headers.empty());
    EXPECT_EQ("www-authenticate", k.headers[0].field);  // events keep the server's spelling
}

TEST_F(HttpComponentTest, RepliesReadIntoMemoryHaveALimit) {
    // A listing of 100,000 entries fits; a reply of any size does not.
    RecordingComponent fresh;
    EXPECT_EQ(std::to_string(kDefaultMaxReplyBody), fresh.config("MaxReplyBody"));
    EXPECT_GE(kDefaultMaxReplyBody, 64u * 1024 * 1024);

    std::string status, body;
    LoopbackServer server([&](const std::string&) {
        LoopbackServer::Answer a;
        a.text = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return a;
    });
    struct Case {
        const char* status;
        size_t size;
        int error;
        size_t kept;  // bytes of the body kept in transferredData()
    } cases[] = {
        {"207 Multi-Status", 1000, 0, 1000},
        {"200 OK", 1001, kErrBadReply, 0},
        {"207 Multi-Status", 50000, kErrBadReply, 0},
        // The body of a failure is kept up to the limit; the failure stays what it is.
        {"404 Not Found", 50000, kErrHttpStatus, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " with " + std::to_string(c.size) + " bytes");
        status = c.status;
        body = vttest::randomBytes(c.size, 7);
        RecordingComponent k;
        k.config("MaxReplyBody=1000");
        EXPECT_EQ(c.error, errorCodeOf([&] { k.request("PROPFIND", server.url("/big/")); }));
        EXPECT_EQ(c.kept, k.transferredData().size());
        if (c.kept) {
            EXPECT_EQ(body.substr(0, c.kept), k.transferredData());
        }
    }
    // A body that goes to a file is not held in memory: no limit applies.
    status = "200 OK";
    body = vttest::randomBytes(50000, 8);
    RecordingComponent k;
    k.config("MaxReplyBody=1000");
    const std::string file = temp_.file("big");
    EXPECT_NO_THROW(k.get(server.url("/file"), file));
    EXPECT_EQ(body, vttest::readFileBytes(file));
}

// A request that changes the server is never carried to another origin by a redirect: it
// would land where the user did not put it, without credentials, and count as done.
TEST_F(HttpComponentTest, ChangingRequestsNeverFollowARedirectToAnotherOrigin) {
    LoopbackServer other([](const std::string&) {
        LoopbackServer::Answer a;
        a.text = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
        return a;
    });
    LoopbackServer home([&](const std::string& request) {
        LoopbackServer::Answer a;
        const bool same = request.find(" /same") != std::string::npos;
        if (request.find(" /landed") != std::string::npos)
            a.text = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
        else
            a.text = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                     (same ? std::string("/landed") : other.url("/elsewhere")) + "\r\nContent-Length: 0\r\n\r\n";
        return a;
    });
    const std::string upload = temp_.file("upload");
    vttest::writeFileBytes(upload, "the user's bytes");
    struct Case {
        const char* method;
        std::function<void(RecordingComponent&, const std::string&)> call;
        bool changes;
    } cases[] = {
        {"PUT", [&](RecordingComponent& k, const std::string& u) { k.putResource(u, upload); }, true},
        {"MOVE", [&](RecordingComponent& k, const std::string& u) { k.moveResource(u, u + "2", true); }, true},
        {"COPY", [&](RecordingComponent& k, const std::string& u) { k.request("COPY", u); }, true},
        {"DELETE", [&](RecordingComponent& k, const std::string& u) { k.deleteResource(u); }, true},
        {"MKCOL", [&](RecordingComponent& k, const std::string& u) { k.mkcol(u); }, true},
        {"PROPPATCH", [&](RecordingComponent& k, const std::string& u) { k.request("PROPPATCH", u, "<x/>"); }, true},
        {"GET", [&](RecordingComponent& k, const std::string& u) { k.request("GET", u); }, false},
        {"OPTIONS", [&](RecordingComponent& k, const std::string& u) { k.options(u); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        RecordingComponent k;
        k.acceptRedirects = true;
        const size_t before = other.requests().size();
        EXPECT_EQ(c.changes ? kErrRedirect : 0, errorCodeOf([&] { c.call(k, home.url("/there")); }));
        EXPECT_EQ(c.changes ? before : before + 1, other.requests().size());
        // Within the origin the redirect is followed as before.
        EXPECT_EQ(0, errorCodeOf([&] { c.call(k, home.url("/same")); }));
        EXPECT_EQ(201, k.statusCode());
    }
    for (const std::string& r : other.requests()) EXPECT_EQ(std::string::npos, r.find("the user's bytes"));
}

// Every request of a reused handle sets the cookie options again; nothing of that may stay
// behind. Counted in the allocator's main arena, where this thread allocates.
TEST_F(HttpComponentTest, RepeatedRequestsKeepNoMemory) {
    LoopbackServer server([](const std::string&) {
        LoopbackServer::Answer a;
        a.text = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        return a;
    }, false);
    HttpComponent k;
    const std::string url = server.url("/");
    for (int i = 0; i < 50; ++i) k.request("GET", url);  // caches and buffers reach their size
    const size_t before = mallinfo2().uordblks;
    constexpr int kRequests = 2000;
    for (int i = 0; i < kRequests; ++i) k.request("GET", url);
    const size_t after = mallinfo2().uordblks;
    // A leak of even 8 bytes a request would show as 16 KB.
    EXPECT_LT(after, before + kRequests * 8) << "grew by " << (after - before) << " bytes";
}

}  // namespace

// S3 servers on 127.0.0.1 for tests, each in a temporary folder of its own, started by
// pid on a free port and stopped by pid; standard input is a pipe the fixture holds, so
// the server also ends when the test process dies.
//
//   S3Peer  the pinned s3rver (tests/peers/s3rver-start.js under Node 20 or newer,
//           installed by scripts/setup). It checks V4 signatures.
//   S3Fake  tests/fakes/s3fake.py: exact listing semantics, payload hashes checked, a
//           failure plan and a journal of every request (see the script).
//
// Both serve the bucket kBucket to the key pairs (kAccessKey, kSecretKey) and, on the
// peer, (S3RVER, S3RVER). With tls, they serve https with a certificate of caFile() for
// 127.0.0.1, localhost and *.s3.localhost. A server that cannot start throws
// std::runtime_error with what it said: a test that needs it fails, it never skips.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vttest {

class S3Server {
public:
    static constexpr const char* kBucket = "vantora-test";
    static constexpr const char* kAccessKey = "VANTORA-TEST-KEY";
    static constexpr const char* kSecretKey = "vantora/Test+Secret/0123456789abcdefghijklm";
    static constexpr std::chrono::seconds kStartLimit{60};

    virtual ~S3Server();
    S3Server(const S3Server&) = delete;
    S3Server& operator=(const S3Server&) = delete;

    int port() const { return port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:PORT" (https with TLS).
    std::string url(const std::string& path = "/") const;
    std::string caFile() const { return dir_ + "/ca.pem"; }
    const std::string& dir() const { return dir_; }

protected:
    explicit S3Server(bool tls);
    // Starts program with args (the fixture's pipe as standard input) and waits for the
    // line "... listening on 127.0.0.1:PORT" on its standard output.
    void start(const std::string& program, const std::vector<std::string>& args);
    void stop();
    void makeCertificates();

    std::string dir_;
    bool tls_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
    int lifeline_ = -1;
};

class S3Peer : public S3Server {
public:
    explicit S3Peer(bool tls = false);
    ~S3Peer() override;
    // The folder where the peer keeps its objects.
    std::string dataDir() const { return dir_ + "/data"; }
};

class S3Fake : public S3Server {
public:
    explicit S3Fake(bool tls = false);
    ~S3Fake() override;

    // One rule of the failure plan, as JSON (see tests/fakes/s3fake.py), e.g.
    //   {"method": "PUT", "query": "partNumber=2", "status": 500}
    // Replaces the plan with these rules.
    void setPlan(const std::vector<std::string>& rules);
    // Every request so far: "METHOD HOST PATH?QUERY STATUS", oldest first.
    std::vector<std::string> journal() const;
    void clearJournal();
    // Puts an object straight into the store (no request, nothing journalled).
    void putObject(const std::string& bucket, const std::string& key, const std::string& content);
    // The objects of a bucket in the store: key and content, in key order.
    std::vector<std::pair<std::string, std::string>> objects(const std::string& bucket) const;
    // Uploads begun and neither completed nor aborted.
    int openUploads() const;
    // Every request so far in the order it arrived, before its body was read:
    // "METHOD PATH?QUERY" (clearJournal empties it too).
    std::vector<std::string> arrivals() const;
    // Holds the requests whose query contains queryText, their bodies read, until count of
    // them wait, then answers let of them (-1: all) the last arrived first, the others
    // after releaseHeld(); count 0 holds them until releaseHeld(). A request held for a
    // minute lets them all go (gathered() false when the count was not reached).
    void holdRequests(const std::string& queryText, int count, int let = -1);
    void releaseHeld();
    // Requests held and not yet answered.
    int heldRequests() const;
    // True when the last hold with a count filled up.
    bool gathered() const;

private:
    // Runs one command of the fake's control file protocol and answers its reply.
    std::string control(const std::string& command) const;
};

}  // namespace vttest

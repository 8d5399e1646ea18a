// A fake cloud service on 127.0.0.1 for tests: tests/fakes/cloudfake/services.py run as a
// child process (see tests/fakes/README).
//
// The fixture makes its own temporary folder with a test certificate authority and a
// server certificate for IP:127.0.0.1, starts the fake with standard input a pipe from
// the fixture (its lifeline), and reads the ports it prints. The fake listens on three
// free ports: "api" (TLS) for the API, upload and token endpoints, "content" (TLS,
// another origin) for downloads, and "control" (plain) for the test. The destructor
// stops the fake by its process id and removes the folder. A fake that does not start
// throws std::runtime_error with what it wrote.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vttest {

class CloudFake {
public:
    static constexpr std::chrono::seconds kStartLimit{60};

    // service: a module of tests/fakes/cloudfake ("generic", ...); extraArgs such as "--deny".
    explicit CloudFake(const std::string& service = "generic", const std::vector<std::string>& extraArgs = {});
    ~CloudFake();
    CloudFake(const CloudFake&) = delete;
    CloudFake& operator=(const CloudFake&) = delete;

    std::string apiUrl(const std::string& path) const;
    std::string contentUrl(const std::string& path) const;
    std::string controlUrl(const std::string& path) const;
    // PEM file of the test certificate authority that issued the fake's certificate.
    std::string caFile() const { return dir_ + "/ca.pem"; }
    // A folder for the test's own files, removed with the fixture.
    std::string dir() const { return dir_; }

    // A control request; the reply's JSON (null for none). Throws when it fails.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;
    // Replaces the store with the tree: {"folder": {...}, "file": "text"}; a folder may
    // name its id with "@id". Answers the tree with the ids given.
    nlohmann::json seed(const nlohmann::json& tree) const;
    nlohmann::json tree() const { return control("GET", "/tree"); }
    // Adds a fault: {"method", "path" (regex), "status", "headers", "body", "count", "skip",
    // "kind": "status"|"cut_body"|"delay"|"drop_before_body", "delay", "origin"}.
    void fault(const nlohmann::json& spec) const { control("POST", "/fault", spec); }
    // Makes the tokens valid.
    void addTokens(const std::vector<std::string>& access, const std::vector<std::string>& refresh) const;
    // Whether a refresh rotates the refresh token, and whether its reply leaves it out.
    void setRefreshBehaviour(bool rotate, bool omitRefreshToken) const;
    // Whether the authorization endpoint refuses (error=access_denied) or consents.
    void setDenySignIn(bool deny) const { control("POST", "/oauth", nlohmann::json{{"deny", deny}}); }
    // Every access token stops being valid.
    void expireAccessTokens() const { control("POST", "/tokens/expire"); }
    // Deletes (or trashes) the item at the path, as another client would.
    void removeElsewhere(const std::string& path, bool trash = false) const;
    // Every request the fake answered on api and content (oldest first).
    nlohmann::json journal() const { return control("GET", "/journal"); }
    void clearJournal() const { control("POST", "/journal/clear"); }
    // The journal's requests with this method whose path (with query) contains the text.
    std::vector<nlohmann::json> requests(const std::string& method, const std::string& pathPart) const;

private:
    void makeCertificates();
    void start(const std::string& service, const std::vector<std::string>& extraArgs);
    void stop();

    std::string dir_;
    int apiPort_ = 0, contentPort_ = 0, controlPort_ = 0;
    pid_t pid_ = -1;
    int lifeline_ = -1;
};

}  // namespace vttest

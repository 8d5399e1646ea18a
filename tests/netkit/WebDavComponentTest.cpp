// The WebDAV component against Apache's mod_dav on loopback, and multistatus parsing
// against canned replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "netkit/NetkitTestSupport.h"
#include "support/ApachePeer.h"
#include "support/TempDir.h"

using namespace platform::netkit;
using vttest::ApachePeer;
using vttest::decodePath;
using vttest::encodePath;
using vttest::errorCodeOf;
using vttest::LoopbackServer;
using vttest::RecordingComponent;

namespace {

class WebDavComponentTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { peer_.reset(); }
    void SetUp() override {
        if (!peer_) {
            ASSERT_NO_THROW(peer_ = std::make_unique<ApachePeer>()) << "Apache WebDAV peer did not start";
        }
    }
    ApachePeer& peer() { return *peer_; }
    // A fresh folder for one test under /dav/ (or another DAV root), made with MKCOL.
    std::string makeFolder(RecordingComponent& k, const std::string& root, const std::string& name) {
        std::string path = root + name + "/";
        k.mkcol(peer().url(path));
        return path;
    }
    // The last path component of a decoded href.
    static std::string nameOf(const std::string& href) {
        std::string path = decodePath(href);
        if (!path.empty() && path.back() == '/') path.pop_back();
        return path.substr(path.rfind('/') + 1);
    }

    static std::unique_ptr<ApachePeer> peer_;
    vttest::TempDir temp_;
};

std::unique_ptr<ApachePeer> WebDavComponentTest::peer_;

TEST_F(WebDavComponentTest, ListingKeepsEveryNameExactly) {
    const std::vector<std::string> names = {
        "with blank",     "hash#mark",      "per%cent",         "plus+sign",       "semi;colon",
        "caf\xC3\xA9",    // precomposed e-acute (NFC)
        "cafe\xCC\x81",   // e + combining acute (NFD)
        "\xE6\x97\xA5\xE6\x9C\xAC",  // CJK
        "amp&amp;lt;",    // looks like an entity: must arrive as written, decoded once
        "quote\"apos'",   "less<greater>",  "question?mark",    "a&b",
    };
    RecordingComponent k;
    std::string folder = makeFolder(k, "/dav/", "names");
    std::string source = temp_.file("one");
    vttest::writeFileBytes(source, "1");
    for (const auto& name : names) ASSERT_NO_THROW(k.putResource(peer().url(encodePath(folder + name)), source)) << name;
    k.mkcol(peer().url(encodePath(folder + "sub folder #1")));

    k.propfind(peer().url(folder), 1, PropfindKind::NamedProperties,
               {{"DAV:", "resourcetype"}, {"DAV:", "getcontentlength"}});
    EXPECT_EQ(207, k.statusCode());
    ASSERT_EQ(names.size() + 2, k.entries.size());
    std::set<std::string> listed;
    for (const auto& e : k.entries) {
        if (decodePath(e.href) == folder) {
            EXPECT_TRUE(e.collection);
            continue;
        }
        listed.insert(nameOf(e.href));
        bool isFolder = nameOf(e.href) == "sub folder #1";
        EXPECT_EQ(isFolder, e.isCollection()) << e.href;
        if (!isFolder) {
            const DavProperty* length = e.find("getcontentlength");
            ASSERT_NE(nullptr, length) << e.href;
            EXPECT_EQ("1", length->value);
        }
    }
    std::set<std::string> expected(names.begin(), names.end());
    expected.insert("sub folder #1");
    EXPECT_EQ(expected, listed);
}

TEST_F(WebDavComponentTest, PropfindKindsAndPropertyStatuses) {
    RecordingComponent k;
    std::string folder = makeFolder(k, "/dav/", "props");
    std::string source = temp_.file("data");
    vttest::writeFileBytes(source, "twelve bytes");
    k.putResource(peer().url(folder + "file.txt"), source);

    // Named properties: a missing one comes with its own 404 status and does not count.
    k.propfind(peer().url(folder + "file.txt"), 0, PropfindKind::NamedProperties,
               {{"DAV:", "getcontentlength"}, {"DAV:", "getlastmodified"}, {"DAV:", "qlt_creationtime"},
                {"urn:x-vantora:test", "nothing"}});
    ASSERT_EQ(1u, k.entries.size());
    const DavEntry& e = k.entries[0];
    EXPECT_EQ(folder + "file.txt", decodePath(e.href));
    ASSERT_NE(nullptr, e.find("getcontentlength"));
    EXPECT_EQ("12", e.find("getcontentlength")->value);
    ASSERT_NE(nullptr, e.find("getlastmodified"));
    EXPECT_NE(std::string::npos, e.find("getlastmodified")->value.find("GMT"));
    EXPECT_EQ(nullptr, e.find("qlt_creationtime"));
    EXPECT_EQ(nullptr, e.find("nothing", "urn:x-vantora:test"));
    int missing = 0;
    for (const auto& p : e.properties)
        if (p.name == "qlt_creationtime" || p.name == "nothing") {
            EXPECT_EQ(404, p.status) << p.name;
            EXPECT_FALSE(p.ok());
            ++missing;
        }
    EXPECT_EQ(2, missing);

    // Property names: names only.
    k.entries.clear();
    k.propfind(peer().url(folder + "file.txt"), 0, PropfindKind::PropertyNames);
    ASSERT_EQ(1u, k.entries.size());
    ASSERT_NE(nullptr, k.entries[0].find("getcontentlength"));
    EXPECT_EQ("", k.entries[0].find("getcontentlength")->value);

    // All properties, on the folder with depth 1 through the Depth property.
    k.entries.clear();
    k.setDepth(1);
    k.propfind(peer().url(folder), PropfindKind::AllProperties);
    ASSERT_EQ(2u, k.entries.size());
    for (const auto& entry : k.entries) {
        EXPECT_NE(nullptr, entry.find("getlastmodified")) << entry.href;
        EXPECT_NE(nullptr, entry.find("resourcetype")) << entry.href;
    }
    EXPECT_EQ(kErrBadSetting, errorCodeOf([&] { k.setDepth(2); }));
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.propfind(peer().url(folder + "none"), 0, PropfindKind::AllProperties); }));
    EXPECT_EQ(404, k.statusCode());
}

TEST_F(WebDavComponentTest, ProppatchSetsAndRemovesDeadProperties) {
    RecordingComponent k;
    std::string folder = makeFolder(k, "/dav/", "patch");
    std::string source = temp_.file("data");
    vttest::writeFileBytes(source, "x");
    std::string url = peer().url(folder + "item");
    k.putResource(url, source);

    const std::string ns = "urn:x-vantora:test";
    const std::string tricky = "a & b <c> \"d\" 'e' &amp; caf\xC3\xA9";
    k.proppatch(url, {{DavPropertyChange::Op::Set, {ns, "note"}, tricky},
                      {DavPropertyChange::Op::Set, {"DAV:", "qlt_creationtime"}, "2015-06-02 14:23:11 +0000"},
                      {DavPropertyChange::Op::Set, {"", "plain"}, "no namespace"}});
    k.entries.clear();
    k.propfind(url, 0, PropfindKind::NamedProperties, {{ns, "note"}, {"DAV:", "qlt_creationtime"}, {"", "plain"}});
    ASSERT_EQ(1u, k.entries.size());
    ASSERT_NE(nullptr, k.entries[0].find("note", ns));
    EXPECT_EQ(tricky, k.entries[0].find("note", ns)->value);
    ASSERT_NE(nullptr, k.entries[0].find("qlt_creationtime"));
    EXPECT_EQ("2015-06-02 14:23:11 +0000", k.entries[0].find("qlt_creationtime")->value);
    ASSERT_NE(nullptr, k.entries[0].find("plain", ""));
    EXPECT_EQ("no namespace", k.entries[0].find("plain", "")->value);

    k.proppatch(url, {{DavPropertyChange::Op::Remove, {ns, "note"}, ""}});
    k.entries.clear();
    k.propfind(url, 0, PropfindKind::NamedProperties, {{ns, "note"}});
    ASSERT_EQ(1u, k.entries.size());
    EXPECT_EQ(nullptr, k.entries[0].find("note", ns));

    // A live property cannot be set: the multistatus failure is an error.
    EXPECT_EQ(kErrDavStatus, errorCodeOf([&] {
                  k.proppatch(url, {{DavPropertyChange::Op::Set, {"DAV:", "getcontentlength"}, "5"}});
              }));
    EXPECT_EQ(kErrBadSetting, errorCodeOf([&] {
                  k.proppatch(url, {{DavPropertyChange::Op::Set, {"DAV:", "bad name"}, "5"}});
              }));
}

TEST_F(WebDavComponentTest, PutAndGetAreByteExact) {
    struct Case {
        const char* root;
        int scheme;
        size_t size;
    } cases[] = {
        {"/dav/", kAuthBasic, 0},
        {"/dav/", kAuthBasic, 1},
        {"/dav/", kAuthBasic, 3 * 1024 * 1024 + 11},
        // Digest answers the first try with 401: the body must be sent again from the start.
        {"/digest/", kAuthDigest, 1024 * 1024 + 3},
        {"/basic/", kAuthBasic, 70000},
    };
    unsigned seed = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " size " + std::to_string(c.size));
        RecordingComponent k;
        k.setUser(ApachePeer::kUser);
        k.setPassword(ApachePeer::kPassword);
        k.setAuthScheme(c.scheme);
        const std::string data = vttest::randomBytes(c.size, ++seed);
        std::string source = temp_.file("up"), target = temp_.file("down");
        vttest::writeFileBytes(source, data);
        std::string path = std::string(c.root) + "exact-" + std::to_string(c.size);
        k.putResource(peer().url(path), source);
        EXPECT_EQ(201, k.statusCode());
        EXPECT_EQ(data, vttest::readFileBytes(peer().localPath(path)));
        k.getResource(peer().url(path), target);
        EXPECT_EQ(data, vttest::readFileBytes(target));
        // Overwriting answers 204.
        k.putResource(peer().url(path), source);
        EXPECT_EQ(204, k.statusCode());
        k.deleteResource(peer().url(path));
    }
}

TEST_F(WebDavComponentTest, MkcolMoveAndDelete) {
    RecordingComponent k;
    std::string folder = makeFolder(k, "/dav/", "tree");
    EXPECT_EQ(201, k.statusCode());
    EXPECT_TRUE(std::filesystem::is_directory(peer().localPath(folder)));
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.mkcol(peer().url(folder)); }));
    EXPECT_EQ(405, k.statusCode());
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.mkcol(peer().url(folder + "no/such/parent")); }));
    EXPECT_EQ(409, k.statusCode());

    std::string a = temp_.file("a"), b = temp_.file("b");
    vttest::writeFileBytes(a, "content A");
    vttest::writeFileBytes(b, "content B");
    k.putResource(peer().url(folder + "a"), a);
    k.putResource(peer().url(folder + "b"), b);

    // Without Overwrite an existing target stays, and so does the source.
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.moveResource(peer().url(folder + "a"), peer().url(folder + "b"), false); }));
    EXPECT_EQ(412, k.statusCode());
    EXPECT_EQ("content B", vttest::readFileBytes(peer().localPath(folder + "b")));
    EXPECT_TRUE(std::filesystem::exists(peer().localPath(folder + "a")));
    // With Overwrite it is replaced.
    k.moveResource(peer().url(folder + "a"), peer().url(folder + "b"), true);
    EXPECT_EQ(204, k.statusCode());
    EXPECT_EQ("content A", vttest::readFileBytes(peer().localPath(folder + "b")));
    EXPECT_FALSE(std::filesystem::exists(peer().localPath(folder + "a")));
    // To a new name with characters that need escaping.
    std::string odd = folder + "new name #%+;";
    k.moveResource(peer().url(folder + "b"), peer().url(encodePath(odd)), false);
    EXPECT_EQ(201, k.statusCode());
    EXPECT_EQ("content A", vttest::readFileBytes(peer().localPath(odd)));

    // A folder with content is deleted with it; a missing item is a 404.
    k.mkcol(peer().url(folder + "sub/"));
    k.putResource(peer().url(folder + "sub/inner"), a);
    k.deleteResource(peer().url(folder + "sub/"));
    EXPECT_EQ(204, k.statusCode());
    EXPECT_FALSE(std::filesystem::exists(peer().localPath(folder + "sub")));
    k.deleteResource(peer().url(encodePath(odd)));
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.deleteResource(peer().url(encodePath(odd))); }));
    EXPECT_EQ(404, k.statusCode());
}

TEST_F(WebDavComponentTest, OptionsAndTlsAndAuthenticatedListing) {
    RecordingComponent k;
    k.config("SSLCAFile=" + peer().caFile());
    k.setUser(ApachePeer::kUser);
    k.setPassword(ApachePeer::kPassword);
    k.setAuthScheme(kAuthDigest);
    k.options(peer().tlsUrl("/digest/"));
    EXPECT_NE(std::string::npos, k.replyHeader("dav").find('1')) << k.replyHeader("DAV");
    EXPECT_NE(std::string::npos, k.replyHeader("Allow").find("PROPFIND")) << k.replyHeader("Allow");
    // The PROPFIND body is sent again after the Digest challenge.
    k.propfind(peer().tlsUrl("/digest/"), 0, PropfindKind::PropertyNames);
    EXPECT_EQ(207, k.statusCode());
    ASSERT_EQ(1u, k.entries.size());
    EXPECT_EQ("/digest/", k.entries[0].href);

    // Basic over TLS may run on HTTP/2: request bodies and multistatus replies the same.
    RecordingComponent b;
    b.config("SSLCAFile=" + peer().caFile());
    b.setUser(ApachePeer::kUser);
    b.setPassword(ApachePeer::kPassword);
    b.mkcol(peer().tlsUrl("/basic/over-tls/"));
    b.proppatch(peer().tlsUrl("/basic/over-tls/"), {{DavPropertyChange::Op::Set, {"urn:x-vantora:test", "n"}, "v"}});
    ASSERT_EQ(1u, b.entries.size());  // the PROPPATCH reply's entry
    b.entries.clear();
    b.propfind(peer().tlsUrl("/basic/over-tls/"), 1, PropfindKind::AllProperties);
    EXPECT_EQ(207, b.statusCode());
    ASSERT_EQ(1u, b.entries.size());
    ASSERT_NE(nullptr, b.entries[0].find("n", "urn:x-vantora:test"));
    EXPECT_EQ("v", b.entries[0].find("n", "urn:x-vantora:test")->value);
}

// Multistatus parsing against canned replies: prefixes, default namespaces, entities.
TEST_F(WebDavComponentTest, MultistatusNamespacesAndEntitiesAreResolvedOnce) {
    const std::string reply =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<multistatus xmlns=\"DAV:\" xmlns:x=\"urn:other\">\n"
        " <response>\n"
        "  <href>\n   /a%20b/x&amp;amp;y&#x20;z\n  </href>\n"
        "  <propstat><prop>\n"
        "    <x:getcontentlength>999</x:getcontentlength>\n"
        "    <getcontentlength>42</getcontentlength>\n"
        "    <lp1:displayname xmlns:lp1=\"DAV:\">&lt;name&gt; &amp;amp; <![CDATA[<raw>]]></lp1:displayname>\n"
        "    <resourcetype/>\n"
        "    <Z:note xmlns:Z=\"urn:z\"> </Z:note>\n"
        "  </prop><status>HTTP/1.1 200 OK</status></propstat>\n"
        "  <propstat><prop><creationdate/></prop><status>HTTP/1.1 404 Not Found</status></propstat>\n"
        " </response>\n"
        " <D:response xmlns:D=\"DAV:\">\n"
        "  <D:href>/folder/</D:href>\n"
        "  <D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>\n"
        "   <D:getcontentlength xmlns:D=\"urn:shadow\">7</D:getcontentlength></D:prop>\n"
        "   <D:status>HTTP/1.1 200 OK</D:status></D:propstat>\n"
        " </D:response>\n"
        " <response><href>/gone</href><status>HTTP/1.1 404 Not Found</status></response>\n"
        " <x:response><href>/not-dav</href></x:response>\n"
        "</multistatus>\n";
    LoopbackServer server([&](const std::string&) {
        LoopbackServer::Answer a;
        a.text = "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
                 std::to_string(reply.size()) + "\r\n\r\n" + reply;
        return a;
    });
    RecordingComponent k;
    k.propfind(server.url("/"), 1, PropfindKind::AllProperties);
    ASSERT_EQ(3u, k.entries.size());

    const DavEntry& file = k.entries[0];
    EXPECT_EQ("/a%20b/x&amp;y z", file.href);  // entities decoded once, blanks around trimmed
    ASSERT_NE(nullptr, file.find("getcontentlength"));
    EXPECT_EQ("42", file.find("getcontentlength")->value);
    ASSERT_NE(nullptr, file.find("getcontentlength", "urn:other"));
    EXPECT_EQ("999", file.find("getcontentlength", "urn:other")->value);
    ASSERT_NE(nullptr, file.find("displayname"));
    EXPECT_EQ("<name> &amp; <raw>", file.find("displayname")->value);
    ASSERT_NE(nullptr, file.find("note", "urn:z"));
    EXPECT_EQ(" ", file.find("note", "urn:z")->value);
    EXPECT_FALSE(file.isCollection());
    EXPECT_EQ(nullptr, file.find("creationdate"));
    ASSERT_EQ(6u, file.properties.size());
    EXPECT_EQ(404, file.properties.back().status);
    EXPECT_EQ("HTTP/1.1 404 Not Found", file.properties.back().statusLine);

    const DavEntry& folder = k.entries[1];
    EXPECT_EQ("/folder/", folder.href);
    EXPECT_TRUE(folder.isCollection());
    ASSERT_NE(nullptr, folder.find("resourcetype"));
    EXPECT_TRUE(folder.find("resourcetype")->hasChildElements);
    EXPECT_NE(std::string::npos, folder.find("resourcetype")->value.find("collection"));
    // The inner redeclaration of the prefix puts that property in another namespace.
    EXPECT_EQ(nullptr, folder.find("getcontentlength"));
    EXPECT_NE(nullptr, folder.find("getcontentlength", "urn:shadow"));

    EXPECT_EQ("/gone", k.entries[2].href);
    EXPECT_EQ(404, k.entries[2].status);
    EXPECT_TRUE(k.entries[2].properties.empty());
}

// Each element's namespace comes from the nearest declaration of its prefix, on itself or
// an ancestor, wherever in the reply that declaration sits.
TEST_F(WebDavComponentTest, NamespaceScopesInsideAResponse) {
    struct Case {
        const char* name;
        std::string response;  // one response inside <D:multistatus xmlns:D="DAV:" xmlns:p="urn:outer">
        std::string ns;        // namespace and local name of the one property expected
        std::string local;
        std::string value;
        bool collection;
    } cases[] = {
        {"default namespace set on the response",
         "<D:response xmlns=\"urn:inner\"><D:href>/a</D:href><D:propstat><D:prop><size>5</size></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
         "urn:inner", "size", "5", false},
        {"default namespace changed again on the property",
         "<D:response xmlns=\"urn:inner\"><D:href>/a</D:href><D:propstat><D:prop>"
         "<getcontentlength xmlns=\"DAV:\">6</getcontentlength></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
         "DAV:", "getcontentlength", "6", false},
        {"default namespace undeclared",
         "<response xmlns=\"DAV:\"><href>/a</href><propstat><prop><n xmlns=\"\">7</n></prop>"
         "<status>HTTP/1.1 200 OK</status></propstat></response>",
         "", "n", "7", false},
        {"prefix redeclared on the propstat",
         "<D:response><D:href>/a</D:href><D:propstat xmlns:p=\"urn:inner\"><D:prop><p:n>8</p:n></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
         "urn:inner", "n", "8", false},
        {"prefix of the multistatus",
         "<D:response><D:href>/a</D:href><D:propstat><D:prop><p:n>9</p:n></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
         "urn:outer", "n", "9", false},
        {"DAV: prefix redeclared on the prop, DAV: under another prefix",
         "<D:response><D:href>/a</D:href><D:propstat><D:prop xmlns:p=\"DAV:\"><p:resourcetype>"
         "<p:collection/></p:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
         "DAV:", "resourcetype", "<p:collection/>", true},
        {"collection element outside DAV:",
         "<D:response><D:href>/a</D:href><D:propstat><D:prop><D:resourcetype><p:collection/>"
         "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
         "DAV:", "resourcetype", "<p:collection/>", false},
        {"undeclared prefix",
         "<D:response><D:href>/a</D:href><D:propstat><D:prop><q:n>10</q:n></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
         "", "n", "10", false},
        {"xml prefix",
         "<D:response><D:href>/a</D:href><D:propstat><D:prop><xml:lang>en</xml:lang></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
         "http://www.w3.org/XML/1998/namespace", "lang", "en", false},
    };
    std::string body;
    LoopbackServer server([&](const std::string&) {
        LoopbackServer::Answer a;
        a.text = "HTTP/1.1 207 Multi-Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return a;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        body = "<D:multistatus xmlns:D=\"DAV:\" xmlns:p=\"urn:outer\">" + c.response + "</D:multistatus>";
        RecordingComponent k;
        k.propfind(server.url("/"), 1, PropfindKind::AllProperties);
        ASSERT_EQ(1u, k.entries.size());
        const DavEntry& e = k.entries[0];
        EXPECT_EQ("/a", e.href);
        ASSERT_EQ(1u, e.properties.size());
        EXPECT_EQ(c.ns, e.properties[0].ns);
        EXPECT_EQ(c.local, e.properties[0].name);
        EXPECT_EQ(c.value, e.properties[0].value);
        EXPECT_EQ(c.collection, e.isCollection());
    }
    // Structure elements under a prefix that a response binds elsewhere are not DAV's.
    body = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a</D:href><D:propstat xmlns:D=\"urn:x\"><D:prop>"
           "<n>1</n></D:prop></D:propstat></D:response></D:multistatus>";
    RecordingComponent k;
    k.propfind(server.url("/"), 1, PropfindKind::AllProperties);
    ASSERT_EQ(1u, k.entries.size());
    EXPECT_TRUE(k.entries[0].properties.empty());
}

TEST_F(WebDavComponentTest, BrokenMultistatusAndPartialFailures) {
    struct Case {
        const char* name;
        std::string status;
        std::string body;
        std::function<void(WebDavComponent&, const std::string&)> call;
        int expectedError;
        size_t expectedEntries;
    } cases[] = {
        {"not XML", "207 Multi-Status", "<multistatus xmlns=\"DAV:\"><response>",
         [](WebDavComponent& k, const std::string& u) { k.propfind(u, 1, PropfindKind::AllProperties); }, kErrBadReply, 0},
        {"wrong root", "207 Multi-Status", "<multistatus xmlns=\"urn:not-dav\"/>",
         [](WebDavComponent& k, const std::string& u) { k.propfind(u, 1, PropfindKind::AllProperties); }, kErrBadReply, 0},
        {"empty 200 to PROPFIND", "200 OK", "",
         [](WebDavComponent& k, const std::string& u) { k.propfind(u, 1, PropfindKind::AllProperties); }, kErrBadReply, 0},
        {"member locked on DELETE", "207 Multi-Status",
         "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/f/locked</d:href>"
         "<d:status>HTTP/1.1 423 Locked</d:status></d:response></d:multistatus>",
         [](WebDavComponent& k, const std::string& u) { k.deleteResource(u); }, kErrDavStatus, 1},
        {"member failed on MOVE", "207 Multi-Status",
         "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/f/x</d:href>"
         "<d:status>HTTP/1.1 403 Forbidden</d:status></d:response></d:multistatus>",
         [](WebDavComponent& k, const std::string& u) { k.moveResource(u, u + "2", true); }, kErrDavStatus, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const std::string&) {
            LoopbackServer::Answer a;
            a.text = "HTTP/1.1 " + c.status + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                     c.body;
            return a;
        });
        RecordingComponent k;
        EXPECT_EQ(c.expectedError, errorCodeOf([&] { c.call(k, server.url("/f/")); }));
        EXPECT_EQ(c.expectedEntries, k.entries.size());
    }
}

TEST_F(WebDavComponentTest, RequestBodiesDeclareOnlyTheDavNamespaceByDefault) {
    std::string request;
    LoopbackServer server([&](const std::string& r) {
        request = r;
        LoopbackServer::Answer a;
        std::string body = "<multistatus xmlns=\"DAV:\"/>";
        a.text = "HTTP/1.1 207 Multi-Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return a;
    });
    RecordingComponent k;
    k.propfind(server.url("/x/"), 1, PropfindKind::NamedProperties, {{"DAV:", "getcontentlength"}, {"DAV:", "qlt_proptimestamp"}});
    EXPECT_NE(std::string::npos, request.find("PROPFIND /x/ HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, request.find("\r\nDepth: 1\r\n"));
    EXPECT_NE(std::string::npos, request.find("<propfind xmlns=\"DAV:\"><prop><getcontentlength/><qlt_proptimestamp/></prop></propfind>"))
        << request;
    k.propfind(server.url("/x/"), kDepthInfinity, PropfindKind::AllProperties);
    EXPECT_NE(std::string::npos, request.find("\r\nDepth: infinity\r\n"));
    EXPECT_NE(std::string::npos, request.find("<allprop/>"));

    // MOVE carries Destination and Overwrite; the request's Overwrite wins over an extra
    // header of the same name, and neither sticks to the next request.
    k.setOtherHeaders("Overwrite: F\r\n");
    EXPECT_EQ(0, errorCodeOf([&] { k.moveResource(server.url("/a"), server.url("/b%20c"), true); }));
    EXPECT_NE(std::string::npos, request.find("\r\nOverwrite: T\r\n")) << request;
    EXPECT_EQ(std::string::npos, request.find("Overwrite: F"));
    EXPECT_NE(std::string::npos, request.find("\r\nDestination: " + server.url("/b%20c") + "\r\n"));
    k.setOtherHeaders("");
    k.mkcol(server.url("/m"));
    EXPECT_EQ(std::string::npos, request.find("Overwrite"));
    EXPECT_EQ(std::string::npos, request.find("Destination"));
}

// The reader is a function of the body: any bytes in, entries or kErrBadReply out.
TEST_F(WebDavComponentTest, MultistatusReaderKeepsValuesWholeAndRefusesBadBodies) {
    const std::string head = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>";
    const std::string tail =
        "</D:href><D:propstat><D:prop><D:displayname>x&#0;y</D:displayname></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
    struct Case {
        const char* name;
        std::string body;
        int error;
        std::string href;  // of the one entry
    } cases[] = {
        // A decoded NUL never ends a value: "ent" would name another resource.
        {"NUL reference", head + "/d/ent&#0;ity" + tail, 0, std::string("/d/ent\0ity", 10)},
        {"NUL reference in hex", head + "/d/ent&#x00;ity" + tail, 0, std::string("/d/ent\0ity", 10)},
        {"references decoded once", head + "/d/a&amp;amp;b&#x41;&#66;&lt;" + tail, 0, "/d/a&amp;bAB<"},
        {"not references", head + "/d/&bogus;&#xD800;&#99999999999;&#;&" + tail, 0,
         "/d/&bogus;&#xD800;&#99999999999;&#;&"},
        {"CDATA as written", head + "<![CDATA[/d/&#0;]]>" + tail, 0, "/d/&#0;"},
        {"namespace written with a reference",
         "<D:multistatus xmlns:D=\"DA&#86;:\"><D:response><D:href>/n</D:href></D:response></D:multistatus>", 0, "/n"},
        {"a raw NUL byte", head + std::string("/d/ent\0ity", 10) + tail, kErrBadReply, ""},
        {"not XML", head, kErrBadReply, ""},
        {"empty", "", kErrBadReply, ""},
        {"not multistatus", "<D:prop xmlns:D=\"DAV:\"/>", kErrBadReply, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DavEntry> entries;
        EXPECT_EQ(c.error, errorCodeOf([&] { entries = parseMultistatus(c.body); }));
        if (c.error) continue;
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(c.href, entries[0].href);
    }
    std::vector<DavEntry> entries = parseMultistatus(head + "/d/x" + tail);
    ASSERT_EQ(1u, entries.size());
    ASSERT_NE(nullptr, entries[0].find("displayname"));
    EXPECT_EQ(std::string("x\0y", 3), entries[0].find("displayname")->value);

    // Deep nesting inside a property is read, not recursed into until the stack ends.
    std::string deep = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/x</D:href><D:propstat><D:prop>"
                       "<D:resourcetype>";
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    deep += "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
            "</D:multistatus>";
    entries = parseMultistatus(deep);
    ASSERT_EQ(1u, entries.size());
    EXPECT_FALSE(entries[0].isCollection());
}

}  // namespace

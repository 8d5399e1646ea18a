// The WebDAV back end and the engine's HTTP event handlers, without a server: reply
// entries, addresses, the rules the handlers apply and the protocol trace.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "VTSiteParams.h"
#include "VTUtil.h"
#include "backends/VTInetDAV.h"
#include "netkit/NetkitTestSupport.h"
#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Text.h"
#include "support/LogCapture.h"
#include "support/TestHome.h"

namespace {

using vttest::LogCapture;

namespace nk = platform::netkit;

// The back end with its protected parts reachable.
class OpenDAV : public VTInetDAV {
public:
    using VTInetDAV::VTInetDAV;
    using VTInetDAV::HttpExchange;
    using VTInetDAV::inetDumpHttpExchange;
    using VTInetDAV::inetDirectoryEx;
    using VTInetDAV::inetUploadEx;
};

std::shared_ptr<VTSiteParams> davProfile(const std::string& host = "127.0.0.1", const std::string& remoteDir = "") {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "Dav";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = "1";
    p->strSiteHostNameOrIP = host;
    p->strSitePort = "80";
    p->setStrSiteRemoteDir(remoteDir);
    return p;
}

nk::DavProperty prop(const std::string& name, const std::string& value, int status = 200) {
    nk::DavProperty p;
    p.ns = "DAV:";
    p.name = name;
    p.value = value;
    p.status = status;
    p.statusLine = "HTTP/1.1 " + std::to_string(status);
    return p;
}

nk::DavEntry fileEntry(const std::string& href, const std::string& size = "5") {
    nk::DavEntry e;
    e.href = href;
    e.properties = {prop("resourcetype", ""), prop("getcontentlength", size),
                    prop("getlastmodified", "Tue, 02 Jun 2015 14:23:11 GMT")};
    return e;
}

nk::DavEntry folderEntry(const std::string& href) {
    nk::DavEntry e;
    e.href = href;
    e.properties = {prop("resourcetype", "<D:collection/>")};
    return e;
}

class VTInetDAVTest : public ::testing::Test {
protected:
    // Lists the folder's server path from the given reply entries.
    void list(OpenDAV& dav, const std::string& folder, const std::vector<nk::DavEntry>& entries) {
        dav.filesysNamesCache.clear();
        dav.filesysObjectsCache.clear();
        dav.strInetCurrentRemotePath = folder;
        dav.getEngine().setDepth(1);
        for (const nk::DavEntry& e : entries) dav.onResourceProperties(e);
    }

    vttest::TestHome home;
};

TEST_F(VTInetDAVTest, UrlDecodingDecodesPercentEscapesOnly) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"/a/b%20c", "/a/b c"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/caf%c3%a9", "/caf\xC3\xA9"},
        {"/caf%E9", "/caf%E9"},            // not UTF-8, and not ASCII either: unchanged
        {"/100%", "/100%"},                // a "%" that starts no escape: unchanged
        {"/a%2", "/a%2"},
        {"/x%zz", "/x%zz"},
        {"/a+b;c#d", "/a+b;c#d"},
        {"/%25%2B%3B%23", "/%+;#"},
        // The XML reader decoded the entities: an "&amp;" left in the text is part of the name.
        {"/a&amp;b", "/a&amp;b"},
        {"&amp;amp;lt;", "&amp;amp;lt;"},
        {"/%26lt%3B", "/&lt;"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(VTInet::urlDECODE(c.in), c.out) << c.in;
}

TEST_F(VTInetDAVTest, ListingEntriesNamesAndUnicodeForms) {
    OpenDAV dav(davProfile());
    const std::string nfcName = platform::text::nfc("caf\xC3\xA9");
    const std::string nfdName = platform::text::nfd(nfcName);
    ASSERT_NE(nfcName, nfdName);

    list(dav, "/a",
         {folderEntry("/a/"), fileEntry("/a/b%20c"), fileEntry("http://127.0.0.1/a/caf%C3%A9"),
          fileEntry("/a/" + VTUTIL_URLEncode("n" + nfdName)), fileEntry("/a/caf%E9"), folderEntry("/a/sub/")});

    // Each name in the bytes the server sent, whatever its Unicode form.
    EXPECT_EQ(dav.filesysNamesCache, (std::vector<std::string>{"b c", nfcName, "n" + nfdName, "caf%E9", "sub"}));
    ASSERT_EQ(dav.filesysObjectsCache.size(), 5u);
    EXPECT_EQ(dav.filesysObjectsCache[0]->strVolumePathAndName, "/a/b c");
    EXPECT_EQ(dav.filesysObjectsCache[0]->fileSize(), 5u);
    EXPECT_FALSE(dav.filesysObjectsCache[0]->isFolder());
    EXPECT_EQ(dav.filesysObjectsCache[1]->strVolumePathAndName, "/a/" + nfcName);
    EXPECT_EQ(dav.filesysObjectsCache[2]->strVolumePathAndName, "/a/n" + nfdName);
    EXPECT_TRUE(dav.filesysObjectsCache[4]->isFolder());
    EXPECT_EQ(dav.filesysObjectsCache[4]->strVolumePathAndName, "/a/sub");
    EXPECT_EQ(dav.filesysObjectsCache[4]->strRemotePathAndName, "/a/sub");

    // Nothing is remembered to respell later requests: each one sends the bytes it is given.
    EXPECT_TRUE(dav.siteParams->precomposeObjects().empty());
    EXPECT_EQ(dav.siteParams->GetResourceURI("/a/" + nfcName, true), "http://127.0.0.1/a/caf%C3%A9");
    EXPECT_EQ(dav.siteParams->GetResourceURI("/a/" + nfdName, true), "http://127.0.0.1/a/cafe%CC%81");
}

TEST_F(VTInetDAVTest, TheListedFolderItselfIsSkippedInEitherUnicodeForm) {
    OpenDAV dav(davProfile());
    const std::string folderNfc = "/" + platform::text::nfc("d\xC3\xA9j\xC3\xA0");
    list(dav, folderNfc + "/",
         {folderEntry(VTUTIL_URLEncode(folderNfc) + "/"), fileEntry(VTUTIL_URLEncode(folderNfc) + "/x.txt")});
    EXPECT_EQ(dav.filesysNamesCache, (std::vector<std::string>{"x.txt"}));
}

TEST_F(VTInetDAVTest, EntriesWhoseNamesCannotBeFileNamesAreSkipped) {
    OpenDAV dav(davProfile());
    list(dav, "/a/",
         {fileEntry("/a/."), fileEntry("/a/.."), fileEntry("/a/%2E%2E"), fileEntry("/a/x%2Fy"), fileEntry("/a/x%00y"),
          fileEntry("/a/%2E"), fileEntry("/a/ok.txt")});
    EXPECT_EQ(dav.filesysNamesCache, (std::vector<std::string>{"ok.txt"}));
    ASSERT_EQ(dav.filesysObjectsCache.size(), 1u);
    EXPECT_EQ(dav.filesysObjectsCache[0]->strVolumePathAndName, "/a/ok.txt");
}

TEST_F(VTInetDAVTest, OnlySuccessfulPropertiesCount) {
    OpenDAV dav(davProfile());
    nk::DavEntry e;
    e.href = "/a/f.txt";
    e.properties = {prop("resourcetype", ""), prop("getcontentlength", "12"),
                    prop("getlastmodified", "Tue, 02 Jun 2015 14:23:11 GMT"),
                    // Properties the server does not have come back with 404 and no value.
                    prop("qlt_creationtime", "", 404), prop("creationdate", "", 404),
                    prop("getcontentlength", "999", 404), prop("resourcetype", "<D:collection/>", 404)};
    list(dav, "/a/", {e});
    ASSERT_EQ(dav.filesysObjectsCache.size(), 1u);
    VTFileSystemObjectPtr r = dav.filesysObjectsCache[0];
    EXPECT_FALSE(r->isFolder());
    EXPECT_EQ(r->fileSize(), 12u);
    const platform::Date modified{std::chrono::seconds(1433254991)};  // 2015-06-02 14:23:11 UTC
    EXPECT_EQ(r->GetModificationDate(), modified);
    EXPECT_EQ(r->GetCreationDate(), modified) << "the only date stands for both";
}

TEST_F(VTInetDAVTest, EntriesWhileConnectingMakeNoRecords) {
    OpenDAV dav(davProfile());
    dav.bIsConnecting = true;
    list(dav, "/", {fileEntry("/x.txt")});
    EXPECT_TRUE(dav.filesysNamesCache.empty());
    EXPECT_TRUE(dav.filesysObjectsCache.empty());
}

TEST_F(VTInetDAVTest, DepthZeroTakesTheFirstEntryForTheItemOnly) {
    OpenDAV dav(davProfile());
    dav.getEngine().setDepth(0);
    dav.strInetCurrentRemotePath = "/a/dir";
    dav.strInetLocalCachePathAndName = "/cache/a/dir";
    dav.onResourceProperties(fileEntry("/a/other"));
    EXPECT_FALSE(dav.bFoundResource);
    dav.onResourceProperties(folderEntry("/a/dir/"));
    ASSERT_TRUE(dav.bFoundResource);
    ASSERT_TRUE(dav.pFileSystemObject);
    EXPECT_TRUE(dav.pFileSystemObject->isFolder());
    EXPECT_EQ(dav.pFileSystemObject->strVolumePathAndName, "/a/dir");
    EXPECT_EQ(dav.pFileSystemObject->strRemotePathAndName, "/a/dir");
    EXPECT_EQ(dav.pFileSystemObject->strCachePathAndName, "/cache/a/dir");
    VTFileSystemObjectPtr first = dav.pFileSystemObject;
    dav.onResourceProperties(fileEntry("/a/dir/"));
    EXPECT_EQ(dav.pFileSystemObject, first) << "only the first accepted entry counts";
    EXPECT_TRUE(dav.filesysNamesCache.empty());
    EXPECT_TRUE(dav.filesysObjectsCache.empty());
}

TEST_F(VTInetDAVTest, VolumePathsLoseTheSiteRootOnceAsALeadingPrefix) {
    struct Case {
        const char* host;
        const char* remoteDir;
        const char* serverPath;
        const char* volumePath;
    } cases[] = {
        {"127.0.0.1", "", "/a/b", "/a/b"},
        {"127.0.0.1", "", "/", "/"},
        {"127.0.0.1/dav", "", "/dav/a", "/a"},
        {"127.0.0.1/dav", "", "/dav/", "/"},
        {"127.0.0.1/dav", "", "/dav", "/"},
        {"127.0.0.1/dav", "docs", "/dav/docs/x", "/x"},
        // A deeper folder named like the remote folder, or like the host's path, stays.
        {"127.0.0.1/dav", "docs", "/dav/docs/x/docs/y", "/x/docs/y"},
        {"127.0.0.1/dav", "docs", "/dav/docs/dav/docs/z", "/dav/docs/z"},
        {"127.0.0.1", "docs", "/docs/a/docs/b", "/a/docs/b"},
        // A host field written with its scheme.
        {"http://127.0.0.1/dav", "docs", "/dav/docs/a", "/a"},
        {"https://127.0.0.1/dav/", "/docs/", "/dav/docs/a/", "/a/"},
    };
    for (const Case& c : cases) {
        OpenDAV dav(davProfile(c.host, c.remoteDir));
        EXPECT_EQ(dav.volumePathForServerPath(c.serverPath), c.volumePath)
            << c.host << " + " << c.remoteDir << ": " << c.serverPath;
    }
}

// Each listing takes the site's root from the profile as it is when the listing starts.
TEST_F(VTInetDAVTest, ListingsFollowTheRemoteFolderOfTheProfile) {
    auto entry = [](const std::string& href, const std::string& size) {
        return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:getcontentlength>" + size +
               "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    };
    vttest::LoopbackServer server([&](const std::string& request) {
        const bool r1 = request.find(" /r1/ ") != std::string::npos;
        const std::string body = "<D:multistatus xmlns:D=\"DAV:\">" +
                                 (r1 ? entry("/r1/f.txt", "1") : entry("/r2/g.txt", "2")) + "</D:multistatus>";
        vttest::LoopbackServer::Answer a;
        a.text = "HTTP/1.1 207 Multi-Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return a;
    });
    const std::string url = server.url("/");
    auto profile = davProfile("127.0.0.1", "r1");
    profile->strSitePort = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
    OpenDAV dav(profile);
    struct Listing {
        const char* remoteDir;
        const char* folder;
        std::vector<std::string> volumePaths;
    } listings[] = {
        {"r1", "/r1", {"/f.txt"}},
        {"r2", "/r2", {"/g.txt"}},
        {"", "/r1", {"/r1/f.txt"}},
        {"", "/r2", {"/r2/g.txt"}},
    };
    for (const Listing& l : listings) {
        SCOPED_TRACE(std::string(l.remoteDir) + " " + l.folder);
        profile->setStrSiteRemoteDir(l.remoteDir);
        dav.filesysObjectsCache.clear();
        dav.strInetRemotePathAndNameENC = dav.strInetRemotePathAndNameRAW = l.folder;
        ASSERT_EQ(0u, dav.inetDirectoryEx());
        std::vector<std::string> paths;
        for (const auto& r : dav.filesysObjectsCache) paths.push_back(r->strVolumePathAndName);
        EXPECT_EQ(l.volumePaths, paths);
    }
}

// The profile's command time-out bounds a whole request, not only a silence: a listing
// whose reply trickles in fails instead of keeping the caller waiting.
TEST_F(VTInetDAVTest, ATricklingListingFailsAtTheProfilesTimeLimit) {
    vttest::LoopbackServer server([&](const std::string&) {
        vttest::LoopbackServer::Answer a;
        a.kind = vttest::LoopbackServer::Answer::Trickle;
        a.text = "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n\r\n";
        a.trickleBody = "<D:multistatus xmlns:D=\"DAV:\">" + std::string(3000, ' ') + "</D:multistatus>";
        a.interval = std::chrono::milliseconds(20);  // a minute for the whole body
        return a;
    });
    const std::string url = server.url("/");
    auto profile = davProfile("127.0.0.1");
    profile->strSitePort = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
    profile->iInetCmdTimeout = 1;
    OpenDAV dav(profile);
    dav.inetConfigHttp(dav.getEngine());
    EXPECT_GT(dav.getEngine().timeLimit(), 0);
    dav.strInetRemotePathAndNameENC = dav.strInetRemotePathAndNameRAW = "/a";
    EXPECT_EQ(dav.inetDirectoryEx(), VT_E_INET_DIRECTORY);
    EXPECT_EQ(dav.getEngine().statusCode(), 207);
}

// A listing shows the children of the folder asked about, under their whole names, and
// nothing else a reply may hold.
TEST_F(VTInetDAVTest, AListingShowsOnlyChildrenOfTheListedFolder) {
    std::string body;
    vttest::LoopbackServer server([&](const std::string&) {
        vttest::LoopbackServer::Answer a;
        a.text = "HTTP/1.1 207 Multi-Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return a;
    });
    const std::string url = server.url("/");
    const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
    struct Href {
        std::string href;
        bool listed;
    } hrefs[] = {
        {"/a/", false},                                  // the folder itself
        {"/a/ok.txt", true},
        {"http://127.0.0.1:" + port + "/a/full.txt", true},  // an absolute address on the site
        {"HTTP://127.0.0.1/a/sub/", true},
        {"/a//twice.txt", true},
        {"/b/other-folder.txt", false},
        {"/a/../../etc/passwd", false},
        {"/a/sub/grandchild.txt", false},
        {"/ab/prefix.txt", false},
        {"http://elsewhere.example/a/other-host.txt", false},
        {"http://user@elsewhere.example:" + port + "/a/other-host2.txt", false},
        {"relative.txt", false},
        {"/a/ent&#0;ity", false},  // "ent" would be another file
        {"/a/ent", true},
    };
    body = "<D:multistatus xmlns:D=\"DAV:\">";
    for (const Href& h : hrefs)
        body += "<D:response><D:href>" + h.href +
                "</D:href><D:propstat><D:prop><D:getcontentlength>3</D:getcontentlength></D:prop>"
                "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    body += "</D:multistatus>";
    auto profile = davProfile("127.0.0.1");
    profile->strSitePort = port;
    OpenDAV dav(profile);
    dav.strInetRemotePathAndNameENC = dav.strInetRemotePathAndNameRAW = "/a";
    ASSERT_EQ(0u, dav.inetDirectoryEx());
    EXPECT_EQ(dav.filesysNamesCache,
              (std::vector<std::string>{"ok.txt", "full.txt", "sub", "twice.txt", "ent"}));
    ASSERT_EQ(dav.filesysObjectsCache.size(), 5u);
    EXPECT_EQ(dav.filesysObjectsCache[4]->strVolumePathAndName, "/a/ent");
}

// The server changes only where it was asked to: an upload that is sent to another
// origin fails, so that the copy stays to be sent again.
TEST_F(VTInetDAVTest, AnUploadRedirectedToAnotherOriginFails) {
    vttest::LoopbackServer other([](const std::string&) {
        vttest::LoopbackServer::Answer a;
        a.text = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
        return a;
    });
    vttest::LoopbackServer site([&](const std::string&) {
        vttest::LoopbackServer::Answer a;
        a.text = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + other.url("/stolen.txt") +
                 "\r\nContent-Length: 0\r\n\r\n";
        return a;
    });
    const std::string url = site.url("/");
    auto profile = davProfile("127.0.0.1");
    profile->strSitePort = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
    OpenDAV dav(profile);
    const std::string local = home.file("upload.txt");
    {
        std::ofstream out(local);
        out << "the user's bytes";
    }
    dav.strInetRemotePathAndNameENC = dav.strInetRemotePathAndNameRAW = "/f.txt";
    dav.strInetLocalCachePathAndName = local;
    EXPECT_EQ(dav.inetUploadEx(), VT_E_INET_UPLOAD);
    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(VTInetDAVTest, ResourceAddressesAndHrefs) {
    OpenDAV dav(davProfile("127.0.0.1/dav"));
    EXPECT_EQ(dav.inetMakeResourceURI("/dav/a%20b"), "http://127.0.0.1/dav/a%20b");
    EXPECT_EQ(dav.inetMakeResourceURI("/dav//x/"), "http://127.0.0.1/dav/x/");
    EXPECT_EQ(dav.inetMakeResourceURI("/dav/a:/b"), "http://127.0.0.1/dav/a:/b");
    dav.siteParams->strSitePort = "8080";
    EXPECT_EQ(dav.inetMakeResourceURI("/"), "http://127.0.0.1:8080/");

    EXPECT_EQ(VTInetDAV::serverPathOfHref("http://h:8080/dav/x"), "/dav/x");
    EXPECT_EQ(VTInetDAV::serverPathOfHref("https://h"), "/");
    EXPECT_EQ(VTInetDAV::serverPathOfHref("/dav/x"), "/dav/x");
}

TEST_F(VTInetDAVTest, RecordsFromProperties) {
    OpenDAV dav(davProfile());
    const platform::Date modified{std::chrono::seconds(1433254991)};
    const platform::Date created{std::chrono::seconds(1420070400)};  // 2015-01-01 00:00:00 UTC

    // qlt_creationtime wins over creationdate in either order.
    for (bool qltFirst : {true, false}) {
        std::vector<std::pair<std::string, std::string>> props = {{"creationdate", "2014-05-05T10:00:00Z"},
                                                                  {"getlastmodified", "Tue, 02 Jun 2015 14:23:11 GMT"}};
        auto qlt = std::make_pair(std::string("QLT_CreationTime"), std::string("2015-01-01T00:00:00Z"));
        if (qltFirst) props.insert(props.begin(), qlt);
        else props.push_back(qlt);
        VTFileSystemObjectPtr r = dav.objectFromProperties(props, "/f", true);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->GetCreationDate(), created) << qltFirst;
        EXPECT_EQ(r->GetModificationDate(), modified);
    }

    // A folder without server dates: marked, and today's midnight as both dates.
    VTFileSystemObjectPtr folder = dav.objectFromProperties({{"resourcetype", "<D:collection/>"}}, "/d", true);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isFolder());
    EXPECT_EQ(folder->dictAttributes.count(QLT_NSNoServerFolderDates), 1u);
    std::time_t midnight = std::chrono::system_clock::to_time_t(folder->GetModificationDate());
    std::tm local{};
    localtime_r(&midnight, &local);
    EXPECT_EQ(local.tm_hour + local.tm_min + local.tm_sec, 0);
    EXPECT_EQ(folder->GetCreationDate(), folder->GetModificationDate());

    // A file without dates gets neither.
    VTFileSystemObjectPtr file = dav.objectFromProperties({{"resourcetype", ""}, {"getcontentlength", "3"}}, "", true);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->strVolumePathAndName, "/");
    EXPECT_EQ(file->dictAttributes.count(platform::NSFileModificationDate), 0u);
    EXPECT_EQ(file->dictAttributes.count(QLT_NSNoServerFolderDates), 0u);

    // The display name only when the profile asks for it.
    EXPECT_EQ(dav.objectFromProperties({{"displayname", "Shown"}}, "/x", true)->dictAttributes.count(QLT_NSFileDisplayName),
              0u);
    dav.siteParams->bSiteDavUseDISPLAYNAME = true;
    EXPECT_EQ(dav.objectFromProperties({{"displayname", "Shown"}}, "/x", true)
                  ->dictAttributes[QLT_NSFileDisplayName]
                  .stringValue(),
              "Shown");

    EXPECT_FALSE(dav.objectFromProperties({}, "/x", true));
}

TEST_F(VTInetDAVTest, ProppatchInstructions) {
    const platform::Date when{std::chrono::seconds(1433254991)};
    platform::Dict onlyModified{{platform::NSFileModificationDate, when}};
    auto changes = VTInetDAV::proppatchChanges(onlyModified, false);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].property.name, "qlt_modifiedtime");
    EXPECT_EQ(changes[0].property.ns, "DAV:");
    EXPECT_EQ(changes[0].value, "2015-06-02 14:23:11 +0000");

    platform::Dict both{{platform::NSFileModificationDate, when}, {platform::NSFileCreationDate, when}};
    std::vector<std::string> names;
    for (const auto& c : VTInetDAV::proppatchChanges(both, true)) names.push_back(c.property.name);
    EXPECT_EQ(names, (std::vector<std::string>{"creationdate", "qlt_creationtime", "getlastmodified", "qlt_modifiedtime"}));
    EXPECT_TRUE(VTInetDAV::proppatchChanges({{platform::NSFileSize, 4}}, true).empty());
}

TEST_F(VTInetDAVTest, AuthenticationSchemeRule) {
    struct Case {
        int scheme;
        const char* field;
        const char* value;
        bool supported;
    } cases[] = {
        {1, "WWW-Authenticate", "Digest realm=\"x\", nonce=\"n\"", true},
        {0, "WWW-Authenticate", "Digest realm=\"x\"", false},
        {0, "WWW-Authenticate", "Basic realm=\"x\"", true},
        {7, "WWW-Authenticate", "Basic realm=\"x\"", true},
        {0, "WWW-Authenticate", "basic realm=\"x\"", false},
        {0, "Www-Authenticate", "Basic realm=\"x\"", true},
        {0, "www-authenticate", "Basic realm=\"x\"", true},
        {1, "WWW-Authenticate", "Basic realm=\"x\", Digest realm=\"y\"", false},
        {2, "WWW-Authenticate", "NTLM", true},
        {3, "WWW-Authenticate", "Negotiate", true},
        {0, "Proxy-Authenticate", "Basic realm=\"x\"", false},
    };
    for (const Case& c : cases) {
        OpenDAV dav(davProfile());
        dav.siteParams->iHttpAuthScheme = c.scheme;
        dav.onHeader(c.field, c.value);
        EXPECT_EQ(dav.bAuthSchemeSupported, c.supported) << c.scheme << " " << c.field << ": " << c.value;
    }

    LogCapture log;
    OpenDAV dav(davProfile());
    dav.strInetLogPrefix = "inetConnect";
    dav.onHeader("WWW-Authenticate", "Basic realm=\"a\"");
    dav.onHeader("WWW-Authenticate", "Basic realm=\"b\"");
    EXPECT_EQ(log.count("inetConnect Supports BASIC authentication"), 1);
}

TEST_F(VTInetDAVTest, ProgressRule) {
    OpenDAV dav(davProfile());
    dav.onStartTransfer(1);
    dav.llTotalBytes = 1000;
    dav.onTransfer(1, 250, 0, nullptr, 0, nullptr);
    EXPECT_EQ(dav.llCurrentBytes, 250);
    EXPECT_EQ(dav.iPercentComplete, 25);
    dav.onTransfer(1, 300, 40, nullptr, 0, nullptr);
    EXPECT_EQ(dav.iPercentComplete, 40) << "the component's percentage wins";
    dav.llTotalBytes = 0;
    dav.onTransfer(1, 900, 0, nullptr, 0, nullptr);
    EXPECT_EQ(dav.llCurrentBytes, 900);
    EXPECT_EQ(dav.iPercentComplete, 40) << "without a total the percentage stays";

    dav.bIsConnecting = true;
    dav.onTransfer(1, 5, 5, nullptr, 0, nullptr);
    EXPECT_EQ(dav.llCurrentBytes, 900) << "connecting leaves the counters alone";
    dav.bIsConnecting = false;

    int cancel = 7;
    dav.onTransfer(1, 1, 0, nullptr, 0, &cancel);
    EXPECT_EQ(cancel, 0);
    dav.bCancelOperation = true;
    dav.onTransfer(1, 1, 0, nullptr, 0, &cancel);
    EXPECT_NE(cancel, 0);
    dav.bCancelOperation = false;

    dav.onStartTransfer(0);
    EXPECT_EQ(dav.llCurrentBytes, 0);
    EXPECT_EQ(dav.iPercentComplete, 0);
}

TEST_F(VTInetDAVTest, ErrorsWhileConnectingBecomeTheSubError) {
    OpenDAV dav(davProfile());
    dav.onError(112, "refused");
    EXPECT_EQ(dav.m_iQLLastSubError(), 0);
    dav.bIsConnecting = true;
    dav.onError(112, "refused");
    EXPECT_EQ(dav.m_iQLLastSubError(), 112);
    EXPECT_EQ(dav.m_strQLLastSubErrorStr(), "refused");
}

TEST_F(VTInetDAVTest, RedirectsAreRefusedByTheEngineAndFollowedByTheWebDavComponent) {
    OpenDAV dav(davProfile());
    bool accept = true;
    dav.onRedirect("http://elsewhere/", &accept);
    EXPECT_FALSE(accept);
    accept = false;
    dav.getEngine().onRedirect("http://127.0.0.1/moved/", accept);
    EXPECT_TRUE(accept);
}

TEST_F(VTInetDAVTest, TraceMasksCredentialsAndFollowsItsSwitches) {
    OpenDAV::HttpExchange exchange;
    exchange.sentHeaders =
        "PROPFIND /dav/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic c2VjcmV0VXNlcjpzM2NyM3RQYXNz\r\n"
        "Cookie: session=c00kieValue\r\n";
    exchange.transferredRequest = "PROPFIND /dav/ HTTP/1.1\r\nproxy-authorization: Digest username=\"u\", "
                                  "response=\"d1g3stResp0nse\"\r\n\r\n<propfind/>";
    exchange.statusLine = "HTTP/1.1 207 Multi-Status";
    exchange.responseHeaders = {{"Set-Cookie", "session=n3wC00kie; Path=/"}, {"Content-Type", "text/xml"}};
    exchange.transferredData = "<multistatus/>";
    const char* secrets[] = {"c2VjcmV0VXNlcjpzM2NyM3RQYXNz", "c00kieValue", "d1g3stResp0nse", "n3wC00kie"};

    auto profile = davProfile();
    profile->bInetTraceProtocol = true;
    OpenDAV dav(profile);
    dav.strInetLogPrefix = "inetDirectory:";
    {
        LogCapture log(2);
        dav.inetDumpHttpExchange(exchange);
        const std::string text = log.all();
        EXPECT_EQ(log.count("****** HTTP REQUEST ******"), 2);
        EXPECT_EQ(log.count("****** HTTP RESPONSE ******"), 2);
        EXPECT_NE(text.find("inetDirectory: HTTP/1.1 207 Multi-Status"), std::string::npos);
        EXPECT_NE(text.find("inetDirectory: Content-Type: text/xml"), std::string::npos);
        EXPECT_NE(text.find("<propfind/>"), std::string::npos);
        EXPECT_NE(text.find("Authorization: "), std::string::npos);
        for (const char* secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    {
        // A request of 20 pieces or more is left out; headers and reply are still written.
        OpenDAV::HttpExchange big = exchange;
        big.transferredRequest.clear();
        for (int i = 0; i < 20; ++i) big.transferredRequest += "line" + std::to_string(i) + "\r\n";
        big.transferredRequest.pop_back();
        big.transferredRequest.pop_back();
        LogCapture log(2);
        dav.inetDumpHttpExchange(big);
        EXPECT_EQ(log.count("line0"), 0);
        EXPECT_EQ(log.count("Host: 127.0.0.1"), 1);
        EXPECT_EQ(log.count("<multistatus/>"), 1);
    }
    {
        LogCapture log(1);
        dav.inetDumpHttpExchange(exchange);
        EXPECT_EQ(log.count("HTTP REQUEST"), 0) << "level 1 writes no trace";
    }
    {
        LogCapture log(2);
        profile->bInetTraceProtocol = false;
        dav.inetDumpHttpExchange(exchange);
        profile->bInetTraceProtocol = true;
        profile->strSiteServerType = "0";
        dav.inetDumpHttpExchange(exchange);
        profile->strSiteServerType = "1";
        EXPECT_EQ(log.count("HTTP REQUEST"), 0) << "no trace without the switch, none for an FTP site";
    }
    {
        LogCapture log(2);
        dav.onSetCookie("session", "c00kieValue", "", "127.0.0.1", "/", false);
        dav.onHeader("Set-Cookie", "session=c00kieValue");
        EXPECT_EQ(log.count("onSetCookie(name=session"), 1);
        EXPECT_EQ(log.all().find("c00kieValue"), std::string::npos);
    }
}

// A reply of many megabytes is answered once; the trace shows its head and its size.
TEST_F(VTInetDAVTest, TheTraceWritesOnlyTheHeadOfAReplyBody) {
    const std::string filler(1 << 20, 'q');
    const std::string body = "<D:multistatus xmlns:D=\"DAV:\"><!--" + filler + "--></D:multistatus>";
    vttest::LoopbackServer server([&](const std::string&) {
        vttest::LoopbackServer::Answer a;
        a.text = "HTTP/1.1 207 Multi-Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return a;
    });
    const std::string url = server.url("/");
    auto profile = davProfile("127.0.0.1");
    profile->strSitePort = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
    profile->bInetTraceProtocol = true;
    OpenDAV dav(profile);
    dav.strInetRemotePathAndNameENC = dav.strInetRemotePathAndNameRAW = "/a";
    LogCapture log(2);
    ASSERT_EQ(0u, dav.inetDirectoryEx());
    const std::string text = log.all();
    EXPECT_EQ(log.count("****** HTTP RESPONSE ******"), 2);
    EXPECT_EQ(log.count("<D:multistatus xmlns:D=\"DAV:\"><!--qqqq"), 1);
    EXPECT_EQ(log.count(std::to_string(body.size()) + " bytes in all"), 1);
    EXPECT_LT(text.size(), 64u * 1024) << "the body went to the log whole";

    // An exchange handed over whole is cut the same way; a short body stays as it is.
    OpenDAV::HttpExchange exchange;
    exchange.statusLine = "HTTP/1.1 207 Multi-Status";
    for (const std::string& data : {body, std::string("<multistatus/>")}) {
        exchange.transferredData = data;
        LogCapture again(2);
        dav.inetDumpHttpExchange(exchange);
        EXPECT_LT(again.all().size(), 64u * 1024);
        EXPECT_EQ(again.count(data.substr(0, 100)), 1);
        EXPECT_EQ(again.count("bytes in all"), data.size() > 4096 ? 1 : 0);
    }
}

TEST_F(VTInetDAVTest, UserAgentAndFactory) {
    auto profile = davProfile();
    OpenDAV dav(profile);
    const std::string agent = dav.inetGetUserAgentString();
    EXPECT_EQ(agent.rfind(VTSystemParams::GetProductNameShort() + "/", 0), 0u) << agent;
    profile->strHttpUserAgent = "Custom/1";
    EXPECT_EQ(dav.inetGetUserAgentString(), "Custom/1");

    for (const char* type : {"1", "6", "13"}) {
        auto p = davProfile();
        p->strSiteServerType = type;
        std::shared_ptr<VTInet> engine = p->createInetEngine();
        ASSERT_TRUE(dynamic_cast<VTInetDAV*>(engine.get())) << type;
        EXPECT_EQ(dynamic_cast<VTInetOrvalen*>(engine.get()) != nullptr, std::string(type) == "13");
    }
    // TLS by the profile's HTTP TLS mode.
    auto plain = davProfile();
    plain->strSiteServerType = "6";
    plain->iHttpSslMode = 0;
    EXPECT_FALSE(dynamic_cast<VTInetEngineDAVS*>(&OpenDAV(plain).getEngine()));
    auto tls = davProfile();
    tls->iHttpSslMode = 2;
    EXPECT_TRUE(dynamic_cast<VTInetEngineDAVS*>(&OpenDAV(tls).getEngine()));
}

}  // namespace

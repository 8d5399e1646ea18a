/*
 * Runs the remote-file engine on scripted hooks and checks what it makes of them: how often each
 * hook is called, which paths it sees, which code comes back and what state is left behind. A test
 * queues results per hook name, or installs a callback that runs while a hook is active, then
 * starts one public operation and reads the counters. A hook whose queue is used up succeeds. The
 * engine and the test share one VTSiteParams object, so a parameter changed between two calls
 * counts for the next one. Small VTInet subclasses further down cover default hooks, the hook
 * frame, event forwarding and time-outs.
 */
#include <gtest/gtest.h>

#include "VTClock.h"
#include "VTInetEngine.h"
#include "VTSiteParams.h"
#include "platform/netkit/NetkitError.h"
#include "support/LogCapture.h"
#include "support/ScriptedInet.h"
#include "support/TestHome.h"

namespace {

using vttest::ScriptedInet;

// Gives each test its own home folder, parameters and engine. The retry count of 3 means up to
// four attempts, which is why many tests below expect or queue four results.
class VTInetTest : public ::testing::Test {
protected:
    // RetryRuleAndCount also calls this by hand for each of its cases, so it has to replace both
    // the parameters and the engine. The engine is built last because it takes the finished params
    // pointer.
    void SetUp() override {
        params = std::make_shared<VTSiteParams>();
        params->strSiteName = "Site";
        params->strSiteGUID = "6F1C2B1E-0D5A-4C55-9B43-2E0C2A7D9F10";
        // With this type and no remote folder, a volume path such as /x/y is also the remote path,
        // without escaping, so tests can compare the two directly.
        params->strSiteServerType = "99";
        params->iInetCmdRetryCnt = 3;
        engine = std::make_unique<ScriptedInet>(params);
    }
    // ConnectRetriesAndTheIdleRule installs a clock that refers to a local variable of the test
    // body. It has to be removed here, or later tests would read a variable that no longer exists.
    void TearDown() override { VTClock::setForTesting(nullptr); }
    // The root of the site's local copies, named by the site's GUID. Expected local paths are
    // built by appending the volume path to it.
    std::string cache() const { return home.appSupport() + "/Cache/" + params->strSiteGUID; }

    // Declared before the engine and so destroyed after it: the home folder is still there while
    // the engine shuts down.
    vttest::TestHome home;
    std::shared_ptr<VTSiteParams> params;
    std::unique_ptr<ScriptedInet> engine;
};

// An operation that keeps failing makes the retry count plus one calls, here 3 + 1 = 4, unless the
// failure code or the server's last reply rules out another attempt. A negative count behaves like
// 0 and still gives one call.
TEST_F(VTInetTest, RetryRuleAndCount) {
    struct Case {
        int retryCount;
        // The code decides first: 1399 ends after one call while 1400 is tried again, and neither
        // a cancel nor the warning code is repeated.
        uint64_t failure;
        // The reply can stop a retry that the code would allow. A time-out is recognised in upper
        // or lower case and a broken pipe stops as well, but a 404 is still repeated.
        std::string lastReply;
        int calls;
    } cases[] = {
        {3, VT_E_INET_UPLOAD, "", 4},
        {0, VT_E_INET_UPLOAD, "", 1},
        {-2, VT_E_INET_UPLOAD, "", 1},
        {3, VT_E_CANCELLED, "", 1},
        {3, VT_W_INET_UPLOAD_FAILED, "", 1},
        {3, 1399, "", 1},
        {3, 1400, "", 4},
        {3, VT_E_INET_UPLOAD, "HTTP/1.1 408 Connection Timeout", 1},
        {3, VT_E_INET_UPLOAD, "connection TIMEOUT", 1},
        {3, VT_E_INET_UPLOAD, "Broken pipe", 1},
        {3, VT_E_INET_UPLOAD, "HTTP/1.1 404 Not Found", 4},
    };
    for (const Case& c : cases) {
        // A fresh engine per case keeps call counts and unused queued results from leaking into
        // the next row.
        SetUp();
        params->iInetCmdRetryCnt = c.retryCount;
        engine->lastReply = c.lastReply;
        // Ten failures are more than the four attempts a row can make, so the queue can't run out
        // and let a late attempt succeed.
        engine->results["upload"] = std::vector<uint64_t>(10, c.failure);
        EXPECT_EQ(engine->inetUpload("/f", "/tmp/f"), c.failure == VT_E_CANCELLED ? VT_E_CANCELLED : c.failure);
        EXPECT_EQ(engine->calls["upload"], c.calls) << c.failure << " " << c.lastReply;
        // Four calls give three disconnects and a single call gives none: no disconnect follows
        // the last failure.
        EXPECT_EQ(engine->calls["disconnect"], c.calls - 1);  // a disconnect between attempts
        EXPECT_EQ(engine->m_qlQLLastError(), c.failure);
        EXPECT_FALSE(engine->bIAmBusy);
    }
}

TEST_F(VTInetTest, ASecondAttemptThatSucceedsEndsTheLoop) {
    // One queued failure: the first attempt takes it, the second finds the queue empty and
    // succeeds, which makes two calls with two retries left over.
    engine->results["download"] = {VT_E_INET_DOWNLOAD};
    EXPECT_EQ(engine->inetDownload("/f", home.file("dl/sub/f")), 0u);
    EXPECT_EQ(engine->calls["download"], 2);
    EXPECT_EQ(engine->calls["connect"], 2);  // every attempt asks the connect hook
    EXPECT_EQ(engine->seen["download"].local, home.file("dl/sub/f"));
    struct stat st {};
    EXPECT_EQ(::stat(home.file("dl/sub").c_str(), &st), 0);  // the download's folder was made
}

TEST_F(VTInetTest, AFailedConnectEndsTheOperationButDeleteRetriesIt) {
    // Two failures shared by two operations. The upload takes the first and gives up; the delete
    // takes the second, tries again and then connects.
    engine->results["connect"] = {VT_E_INET_CONNECT, VT_E_INET_CONNECT};
    EXPECT_EQ(engine->inetUpload("/f", "/tmp/f"), VT_E_INET_CONNECT);
    EXPECT_EQ(engine->calls["connect"], 1);
    EXPECT_EQ(engine->calls["upload"], 0);

    // Clears the counters but not the queued results, so one connect failure is still waiting for
    // the delete.
    engine->calls.clear();
    EXPECT_EQ(engine->inetDeleteFile("/f"), 0u);
    EXPECT_EQ(engine->calls["connect"], 2);
    EXPECT_EQ(engine->calls["delete"], 1);
}

TEST_F(VTInetTest, CancelEndsTheCurrentOperationOnly) {
    engine->during = [&](const std::string& hook) {
        // The request arrives while the hook is running. The hook still returns 0, so the
        // cancelled result has to come from a check made after the hook.
        if (hook == "setprops") engine->inetInterrupt();
    };
    EXPECT_EQ(engine->inetSetProperties("/f", {}), VT_E_CANCELLED);  // even though the hook succeeded
    EXPECT_EQ(engine->m_qlQLLastError(), VT_E_CANCELLED);
    // The flag is reset when the operation ends. If it stayed set, the next call with the same
    // arguments would be cancelled too.
    EXPECT_FALSE(engine->bCancelOperation);
    engine->during = nullptr;
    EXPECT_EQ(engine->inetSetProperties("/f", {}), 0u);

    // A failure while cancelled is not retried.
    engine->results["rmdir"] = {VT_E_INET_RMDIR, VT_E_INET_RMDIR};
    engine->during = [&](const std::string& hook) {
        if (hook == "rmdir") engine->bCancelOperation = true;
    };
    EXPECT_EQ(engine->inetRemoveDirectory("/d"), VT_E_CANCELLED);
    EXPECT_EQ(engine->calls["rmdir"], 1);
}

// The callback runs inside the upload hook, while the engine is busy. A refused call has to return
// before it touches the cancel flag, the log prefix or the hooks, since all of these belong to the
// running upload.
TEST_F(VTInetTest, NestedCallsAreRefusedAndLeaveTheRunningOperationAlone) {
    uint64_t nested = 0, nestedConnect = 0;
    std::string prefixInside;
    engine->during = [&](const std::string& hook) {
        if (hook != "upload") return;
        // Requested before the nested calls on purpose: if one of them reset the flag on its way
        // out, the upload would end with 0 instead of VT_E_CANCELLED.
        engine->inetInterrupt();  // a cancel request is pending for the running upload
        nested = engine->inetDownload("/other", "/tmp/other");
        nestedConnect = engine->inetConnect();
        // Read after both nested calls, so it would show a prefix that one of them had
        // overwritten.
        prefixInside = engine->strInetLogPrefix;
    };
    platform::Date before = engine->dtLastActivity;
    EXPECT_EQ(engine->inetUpload("/f", "/tmp/f"), VT_E_CANCELLED);  // the cancel was not consumed
    EXPECT_EQ(nested, VT_E_INET_BUSY);
    EXPECT_EQ(nestedConnect, VT_E_INET_BUSY);
    EXPECT_EQ(prefixInside, "inetUpload:localFile:");
    EXPECT_EQ(engine->calls["download"], 0);
    EXPECT_GE(engine->dtLastActivity, before);
    EXPECT_FALSE(engine->bIAmBusy);
}

// An exception that leaves a hook is caught by the operation, turned into a code and not retried,
// although three retries are allowed. The busy flag has to be released on this path too, or the
// second inetCreateDirectory would be refused.
TEST_F(VTInetTest, ExceptionsBecomeResult1000) {
    engine->during = [](const std::string& hook) {
        if (hook == "mkdir") throw std::runtime_error("component exploded");
    };
    EXPECT_EQ(engine->inetCreateDirectory("/d/"), VT_E_EXCEPTION);
    EXPECT_EQ(engine->calls["mkdir"], 1);
    EXPECT_FALSE(engine->bIAmBusy);
    engine->during = nullptr;
    EXPECT_EQ(engine->inetCreateDirectory("/d/"), 0u);

    engine->during = [](const std::string& hook) {
        if (hook == "connect") throw std::runtime_error("no socket");
    };
    // inetConnect has its own route to the connect hook and must catch there as well. The
    // exception's text is kept as the sub-error.
    EXPECT_EQ(engine->inetConnect(), VT_E_EXCEPTION);
    EXPECT_EQ(engine->m_strQLLastSubErrorStr(), "no socket");
}

TEST_F(VTInetTest, ConnectRetriesAndTheIdleRule) {
    platform::Date now = std::chrono::system_clock::now();
    // Holds time still, so the idle limits can be tested to the second and dtLastActivity can be
    // compared for equality afterwards.
    VTClock::setForTesting([&] { return now; });
    params->iInetCmdTimeout = 30;

    // The limit itself doesn't count as idle: with a time-out of 30, an age of 30 seconds keeps
    // the connection and 31 closes it.
    engine->dtLastActivity = now - std::chrono::seconds(30);
    EXPECT_EQ(engine->inetConnect(), 0u);
    EXPECT_EQ(engine->calls["disconnect"], 0);  // exactly the time-out: still fresh

    engine->dtLastActivity = now - std::chrono::seconds(31);
    uint64_t nested = 0;
    engine->during = [&](const std::string& hook) {
        // Tried from the connect hook, which runs after the idle disconnect. If that disconnect
        // had cleared the busy flag, this upload would get through.
        if (hook == "connect") nested = engine->inetUpload("/f", "/tmp/f");
    };
    EXPECT_EQ(engine->inetConnect(), 0u);
    EXPECT_EQ(engine->calls["disconnect"], 1);   // the idle connection was closed first
    EXPECT_EQ(nested, VT_E_INET_BUSY);           // and the guard held after that disconnect
    EXPECT_EQ(engine->dtLastActivity, now);
    engine->during = nullptr;

    engine->calls.clear();
    engine->results["connect"] = std::vector<uint64_t>(10, VT_E_INET_CONNECT);
    params->iInetCmdRetryCnt = 2;
    EXPECT_EQ(engine->inetConnect(), VT_E_INET_CONNECT);
    EXPECT_EQ(engine->calls["connect"], 3);
    // Two retries make three connects, each followed by a disconnect, the last one included. This
    // differs from the upload loop, where the final failure has no disconnect after it.
    EXPECT_EQ(engine->calls["disconnect"], 3);  // the disconnect hook after each failure
}

TEST_F(VTInetTest, ListingResolvesLinksInsideTheSite) {
    // Relative targets start from the listed folder /x/y, so ../b/c becomes /x/b/c. Steps above
    // the root are dropped: l4 climbs four levels from a depth of two and ends at /etc/passwd. In
    // l5 the three steps up cancel a, y and x, which leaves the root.
    engine->entries = {{"l1", "../b/c"}, {"l2", "./d"}, {"l3", "/abs/t"},
                       {"l4", "../../../../etc/passwd"}, {"l5", "a/../../.."}, {"plain", std::nullopt}};
    // Only the target of l1 has attributes here. The size 42 can therefore reach the first record
    // only by looking up the resolved path, not from the listing entry.
    engine->items["/x/b/c"] = {{platform::NSFileType, platform::NSFileTypeRegular}, {platform::NSFileSize, 42}};
    std::vector<std::string> names;
    std::vector<VTFileSystemObjectPtr> records;
    ASSERT_EQ(engine->inetDirectory("/x/y", &names, &records), 0u);
    EXPECT_EQ(engine->seen["directory"].raw, "/x/y");
    EXPECT_EQ(engine->strInetCurrentRemotePath, "/x/y/");
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(names, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "plain"}));

    const char* expected[] = {"/x/b/c", "/x/y/d", "/abs/t", "/etc/passwd", "/"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(records[i]->strRemotePathAndName, expected[i]);
        // The map is keyed by the link's volume path and holds the resolved remote path. Later
        // operations use it to reach the target.
        EXPECT_EQ(params->symlinkMapValueForKey(records[i]->strVolumePathAndName), expected[i]);
    }
    EXPECT_EQ(records[0]->fileSize(), 42u);  // the link shows its target's attributes
    EXPECT_FALSE(params->symlinkMapValueForKey("/x/y/plain"));
    // The engine's working lists are empty again once the caller has the result, so nothing
    // carries over into the next listing.
    EXPECT_TRUE(engine->filesysNamesCache.empty());
    EXPECT_TRUE(engine->filesysObjectsCache.empty());

    // Listed again without a target, the item is no longer a link.
    engine->entries = {{"l1", std::nullopt}};
    // Either output pointer may be null; here the caller wants no names.
    ASSERT_EQ(engine->inetDirectory("/x/y", nullptr, &records), 0u);
    EXPECT_FALSE(params->symlinkMapValueForKey("/x/y/l1"));

    // An empty folder hands back empty lists, and so does a failed listing.
    engine->entries.clear();
    names = {"stale"};
    // Both lists hold old content at this point, names the word set above and records the entry
    // from the previous listing, so empty lists prove that the call cleared them.
    EXPECT_EQ(engine->inetDirectory("/x", &names, &records), 0u);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(records.empty());
    // One failure for each of the four attempts, so the listing fails for good rather than
    // recovering on a retry.
    engine->results["directory"] = std::vector<uint64_t>(4, VT_E_INET_DIRECTORY);
    names = {"stale"};
    EXPECT_EQ(engine->inetDirectory("/x", &names, nullptr), VT_E_INET_DIRECTORY);
    EXPECT_TRUE(names.empty());
}

TEST_F(VTInetTest, LinkTargetsAboveTheRemoteFolderAreNotFollowed) {
    params->setStrSiteRemoteDir("/site");
    // Seen from /site/x, ../b gives /site/b and stays inside the remote folder. The targets of up
    // and abs end outside /site and get no map entry. The remote folder itself still counts as
    // inside.
    engine->entries = {{"in", "../b"}, {"up", "../../../etc"}, {"abs", "/etc/passwd"}, {"root", "/site"}};
    std::vector<VTFileSystemObjectPtr> records;
    ASSERT_EQ(engine->inetDirectory("/x", nullptr, &records), 0u);
    EXPECT_EQ(engine->seen["directory"].raw, "/site/x");
    // The key is relative to the site's folder while the value is a full remote path, so /x/in
    // maps to /site/b and not to /b.
    EXPECT_EQ(params->symlinkMapValueForKey("/x/in"), "/site/b");
    EXPECT_FALSE(params->symlinkMapValueForKey("/x/up"));
    EXPECT_FALSE(params->symlinkMapValueForKey("/x/abs"));
    EXPECT_EQ(params->symlinkMapValueForKey("/x/root"), "/site");

    // An upload through such a link goes to the link's own name.
    EXPECT_EQ(engine->inetUpload("/x/abs", "/tmp/f"), 0u);
    EXPECT_EQ(engine->seen["upload"].raw, "/site/x/abs");
}

TEST_F(VTInetTest, LinkTargetsNeverLeaveTheCacheFolder) {
    // Written straight into the map, past the checks that a listing makes, so that the local path
    // rule is tested by itself.
    params->setSymlinkMapValue("/up", "/../../../etc/shadow");
    params->setSymlinkMapValue("/rel", "../outside");
    VTFileSystemObjectPtr record;
    EXPECT_EQ(engine->inetGetProperties("/up", &record), 0u);
    // The remote path keeps the target exactly as stored. Only the local path is reduced: each
    // step that would climb above the cache root is dropped, which leaves /etc/shadow below it.
    EXPECT_EQ(engine->seen["properties"].raw, "/../../../etc/shadow");
    EXPECT_EQ(engine->seen["properties"].local, cache() + "/etc/shadow");
    EXPECT_EQ(engine->inetGetProperties("/rel", &record), 0u);
    EXPECT_EQ(engine->seen["properties"].local, cache() + "/outside");
}

// A rename acts on the link's own name unless the new extension is longer than 14 characters; then
// the source is replaced by the link's target. The destination is used as given, even when it is a
// link in the map.
TEST_F(VTInetTest, RenameFollowsALinkOnlyForLongNewExtensions) {
    struct Case {
        std::string to;
        std::string sourceRaw;
    } cases[] = {
        {"/a.docx.sb-2f4e1a7c-Qx19Kw", "/target/a.docx"},  // 18 characters: a save in progress
        {"/b.docx", "/a.docx"},
        {"/a.abcdefghijklmn", "/a.docx"},                  // exactly 14: not followed
    };
    for (const Case& c : cases) {
        // Both entries are set again for every row because the rename before it removed them.
        params->setSymlinkMapValue("/a.docx", "/target/a.docx");
        params->setSymlinkMapValue(c.to, "/somewhere/else");
        ASSERT_EQ(engine->inetRename("/a.docx", c.to), 0u);
        EXPECT_EQ(engine->seen["rename"].raw, c.sourceRaw) << c.to;
        EXPECT_EQ(engine->seen["rename"].destRaw, c.to);
        // Both names stand for other items now.
        EXPECT_FALSE(params->symlinkMapValueForKey("/a.docx"));
        EXPECT_FALSE(params->symlinkMapValueForKey(c.to));
    }
}

TEST_F(VTInetTest, DeletingOrRemovingForgetsTheLink) {
    params->setSymlinkMapValue("/f", "/t");
    params->setSymlinkMapValue("/d", "/t2");
    // Four failures use up all attempts, so the delete really fails and the item counts as still
    // present.
    engine->results["delete"] = std::vector<uint64_t>(4, VT_E_INET_DELETEFILE);
    EXPECT_EQ(engine->inetDeleteFile("/f"), VT_E_INET_DELETEFILE);
    EXPECT_TRUE(params->symlinkMapValueForKey("/f"));  // kept while the item is still there
    engine->results["delete"].clear();
    EXPECT_EQ(engine->inetDeleteFile("/f"), 0u);
    EXPECT_FALSE(params->symlinkMapValueForKey("/f"));
    // The trailing slash must not become part of the key, otherwise the entry for /d would stay
    // behind.
    EXPECT_EQ(engine->inetRemoveDirectory("/d/"), 0u);
    EXPECT_FALSE(params->symlinkMapValueForKey("/d"));
}

TEST_F(VTInetTest, PropertiesOfAMissingItemAnswerNoRecord) {
    // Starts from a record that isn't null, so the null afterwards shows that the call reset it. A
    // missing item is reported this way, with result 0 and not with an error code.
    VTFileSystemObjectPtr record = VTFileSystemObject::create({}, "/stale", "", "/stale");
    EXPECT_EQ(engine->inetGetProperties("/missing", &record), 0u);
    EXPECT_EQ(record, nullptr);
    engine->items["/there"] = {{platform::NSFileSize, 7}};
    EXPECT_EQ(engine->inetGetProperties("/there", &record), 0u);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->fileSize(), 7u);
    EXPECT_EQ(record->strVolumePathAndName, "/there");
    EXPECT_EQ(record->strCachePathAndName, cache() + "/there");
}

// Each row turns one volume path into a raw remote path, an encoded one and a normalised volume
// path. For types 1 and 6, blanks and # are escaped when UTF-8 is available: /a b on a host with
// the path /dav gives /dav/a b raw and /dav/a%20b encoded. The type 0 row keeps its blank in both
// forms.
TEST_F(VTInetTest, PathRulesByServerType) {
    struct Case {
        std::string type, host, port, remoteDir, volume;
        bool utf8;
        // An empty volume path stays empty for type 0 but becomes a slash for types 4 and 13, and
        // callers get that changed value back.
        std::string raw, enc, volumeAfter;
    } cases[] = {
        {"0", "ftp.example.com", "21", "/home/u", "/a b/c", true, "/home/u/a b/c", "/home/u/a b/c", "/a b/c"},
        {"0", "ftp.example.com", "21", "/home/u", "", true, "/home/u/", "/home/u/", ""},
        {"4", "ssh.example.com", "22", "", "", true, "/", "/", "/"},
        {"1", "dav.example.com/dav", "80", "", "/a b", true, "/dav/a b", "/dav/a%20b", "/a b"},
        {"6", "dav.example.com", "443", "", "/x#y", false, "/x#y", "/x#y", "/x#y"},
        {"6", "dav.example.com", "8443", "", "/x#y", true, "/x#y", "/x%23y", "/x#y"},
        {"13", "o.example.com", "80", "", "", true, "/", "/", "/"},
        {"99", "localhost", "0", "", "/d/f", true, "/d/f", "/d/f", "/d/f"},
    };
    for (const Case& c : cases) {
        params->strSiteServerType = c.type;
        params->strSiteHostNameOrIP = c.host;
        params->strSitePort = c.port;
        params->iHttpSslMode = c.type == "6" ? 1 : 0;
        params->setStrSiteRemoteDir(c.remoteDir);
        engine->bFeatCanUTF8 = c.utf8;
        EXPECT_EQ(engine->inetPreprocessVolumePathAndNameEx(c.volume), c.volumeAfter) << c.type << c.volume;
        EXPECT_EQ(engine->strInetRemotePathAndNameRAW, c.raw) << c.type << " " << c.volume;
        EXPECT_EQ(engine->strInetRemotePathAndNameENC, c.enc) << c.type << " " << c.volume;
        // rfind with position 0 matches at the start or not at all, so this checks that the local
        // path begins with the site's cache folder.
        EXPECT_EQ(engine->strInetLocalCachePathAndName.rfind(cache(), 0), 0u);
    }
    // A type-6 site with TLS switched off is still served by the WebDAV rule.
    params->strSiteServerType = "6";
    params->strSiteHostNameOrIP = "dav.example.com";
    params->strSitePort = "80";
    params->iHttpSslMode = 0;
    engine->inetPreprocessVolumePathAndNameEx("/f");
    EXPECT_EQ(engine->strInetRemotePathAndNameRAW, "/f");
}

// Overrides nothing but the connect hook, so the other operations get past the connection and
// arrive at the hooks VTInet itself supplies.
class NoHooks : public VTInet {
public:
    using VTInet::VTInet;
    // Called here while the object is still a NoHooks. Once the base destructor runs, virtual
    // calls no longer reach the overrides of this class. The other subclasses below do the same.
    ~NoHooks() override { shutdown(); }

protected:
    uint64_t inetConnectEx() override { return 0; }
};

TEST_F(VTInetTest, HooksABackEndLacksAnswerNotImplemented) {
    NoHooks bare(params);
    // Set after the engine was built, which works because both hold the same parameters object.
    params->iInetCmdRetryCnt = 0;
    EXPECT_EQ(bare.inetUpload("/f", "/tmp/f"), VT_E_NOTIMPL);
    EXPECT_EQ(bare.inetSetExtendedAttribute("user.x", "/f", {1}, 0, 0), VT_E_NOTIMPL);
    EXPECT_EQ(bare.inetLinkItem("/a", "/b"), VT_E_NOTIMPL);
    // The interrupt answers with the cancel code itself, even though no operation is running.
    EXPECT_EQ(bare.inetInterrupt(), VT_E_CANCELLED);
    std::string text = "x";
    bare.setM_strQLLastSubErrorStr("detail");
    EXPECT_EQ(bare.inetGetLastErrorMsg(&text), 0u);
    EXPECT_EQ(text, "detail");
}

// Hooks that run their bodies in the shared frame; a body throws when told to.
class FramedHooks : public VTInet {
public:
    using VTInet::VTInet;
    ~FramedHooks() override { shutdown(); }

    bool throwInBody = false;
    std::vector<std::string> failures;  // what inetHookFailed saw

protected:
    uint64_t inetConnectEx() override { return 0; }
    uint64_t inetDisconnectEx() override { return 0; }
    uint64_t inetUploadEx() override {
        // hookLines supplies the begin, success and failure lines, with the path in brackets, as
        // in inetUploadEx(/f). The download hook passes an empty set to get the frame's behaviour
        // without them.
        return runHook("inetUploadEx", VT_E_INET_UPLOAD, hookLines("inetUploadEx", strInetRemotePathAndNameENC),
                       [&] { return body(); });
    }
    uint64_t inetDownloadEx() override {
        return runHook("inetDownloadEx", VT_E_INET_DOWNLOAD, {}, [&] { return body(); });
    }
    void inetHookFailed(const std::exception& e) override { failures.push_back(e.what()); }

private:
    uint64_t body() {
        if (throwInBody) throw std::runtime_error("component exploded");
        return 0;
    }
};

TEST_F(VTInetTest, TheHookFrameTurnsAnExceptionIntoTheHooksCode) {
    // No retries, so each row runs its hook body once and inetHookFailed is expected once or not
    // at all.
    params->iInetCmdRetryCnt = 0;
    struct Case {
        bool download, throws;
        uint64_t result;
        // Text that the captured log must contain and text that it must not. The second list tells
        // the two failure forms apart: a hook with lines writes its own failure line, one without
        // them gets the general exception line.
        std::vector<std::string> present, absent;
    } cases[] = {
        {false, false, 0, {"inetUploadEx(/f) begin...", "inetUploadEx(/f) success."}, {"failed"}},
        {false,
         true,
         VT_E_INET_UPLOAD,
         {"inetUploadEx(/f) begin...", "inetUploadEx(/f) failed: component exploded"},
         {"success.", "Exception: caught"}},
        // A hook without lines writes none, and an exception as the fatal exception line.
        {true, false, 0, {}, {"inetDownloadEx"}},
        {true, true, VT_E_INET_DOWNLOAD, {"inetDownloadEx:", "component exploded"}, {"begin...", "failed:"}},
    };
    for (const Case& c : cases) {
        // Hides the fixture's engine within the loop; the fresh object starts with an empty
        // failure list.
        FramedHooks engine(params);
        engine.throwInBody = c.throws;
        vttest::LogCapture log(2);
        const uint64_t result =
            c.download ? engine.inetDownload("/f", home.file("f")) : engine.inetUpload("/f", "/tmp/f");
        const std::string lines = log.all();
        EXPECT_EQ(result, c.result) << lines;
        EXPECT_EQ(engine.m_qlQLLastError(), c.result);
        EXPECT_EQ(engine.failures.size(), c.throws ? 1u : 0u);
        if (c.throws) {
            EXPECT_EQ(engine.m_strQLLastSubErrorStr(), "component exploded");
        }
        for (const std::string& text : c.present)
            EXPECT_NE(lines.find(text), std::string::npos) << text << "\n" << lines;
        for (const std::string& text : c.absent)
            EXPECT_EQ(lines.find(text), std::string::npos) << text << "\n" << lines;
    }
}

// An owner that records the events its component passes on.
class EventOwner : public VTInet {
public:
    using VTInet::VTInet;
    ~EventOwner() override { shutdown(); }
    std::vector<std::string> events;
    void onTransfer(int, int64_t bytesTransferred, int, const char*, size_t, int* cancel) override {
        // Notes whether a cancel pointer was handed over. Events sent through the engine class
        // arrive without one.
        events.push_back("transfer " + std::to_string(bytesTransferred) + (cancel ? " with" : " without") + " cancel");
    }
    void onError(int errorCode, const std::string& description) override {
        events.push_back("error " + std::to_string(errorCode) + " " + description);
    }

protected:
    uint64_t inetConnectEx() override { return 0; }
    uint64_t inetDisconnectEx() override { return 0; }
};

TEST_F(VTInetTest, TheEngineClassPassesEventsToItsOwner) {
    EventOwner owner(params);
    // Declared after its owner and so destroyed first, which keeps its raw pParent pointer valid
    // for as long as it exists.
    VTInetEngine<platform::netkit::HttpComponent, EventOwner> component(&owner);
    EXPECT_TRUE(component.onTransfer(1, 42, 0, "x", 1));
    component.onError(7, "refused");
    EXPECT_EQ(owner.events, (std::vector<std::string>{"transfer 42 without cancel", "error 7 refused"}));
    // Without an owner the events go nowhere, and a transfer goes on.
    component.pParent = nullptr;
    EXPECT_TRUE(component.onTransfer(1, 43, 0, "x", 1));
    component.onError(8, "gone");
    EXPECT_EQ(owner.events.size(), 2u);
}

// A back end whose component fails as a silent server makes it fail: each hook call of
// the script's kind throws the kit's error.
class FailingInet : public ScriptedInet {
public:
    using ScriptedInet::ScriptedInet;
    ~FailingInet() override { shutdown(); }
    int connectCode = 0;   // a kit error of the connect hook (0: it connects)
    int downloadCode = 0;  // a kit error of the download hook

protected:
    uint64_t inetConnectEx() override {
        // The return type is spelled out because the body's only return is a plain 0, which would
        // make the lambda return int.
        return runHook("inetConnectEx", VT_E_INET_CONNECT, hookLines("inetConnectEx", ""), [&]() -> uint64_t {
            // These overrides don't call the scripted hooks, so step() has to do the counting. It
            // comes before the throw so that failed attempts are counted as well.
            step("connect");
            if (connectCode) throw platform::netkit::NetkitError(connectCode, "no answer");
            return 0;
        });
    }
    uint64_t inetDownloadEx() override {
        return runHook("inetDownloadEx", VT_E_INET_DOWNLOAD, hookLines("inetDownloadEx", ""), [&]() -> uint64_t {
            step("download");
            if (downloadCode) throw platform::netkit::NetkitError(downloadCode, "no answer");
            return 0;
        });
    }
};

// A call that got no answer ends after one time-out: it is not tried again within the
// operation (other failures are), whether the command or the connect timed out.
TEST_F(VTInetTest, ATimeOutIsNotTriedAgainWithinTheOperation) {
    namespace nk = platform::netkit;
    struct Case {
        int connectCode, downloadCode;
        // A time-out and a receive error end in the same result code, because the frame replaces
        // the kit's code with the hook's own. Only the number of attempts and inetTimedOut() tell
        // them apart.
        uint64_t result;
        int connects, downloads;
        bool timedOut;
    } cases[] = {
        {0, nk::kErrTimeout, VT_E_INET_DOWNLOAD, 1, 1, true},
        {0, nk::kErrReceive, VT_E_INET_DOWNLOAD, 4, 4, false},
        {nk::kErrTimeout, 0, VT_E_INET_CONNECT, 1, 0, true},
    };
    for (const Case& c : cases) {
        FailingInet failing(params);
        failing.connectCode = c.connectCode;
        failing.downloadCode = c.downloadCode;
        EXPECT_EQ(failing.inetDownload("/f", home.file("f")), c.result) << c.downloadCode;
        EXPECT_EQ(failing.calls["connect"], c.connects) << c.downloadCode;
        EXPECT_EQ(failing.calls["download"], c.downloads) << c.downloadCode;
        EXPECT_EQ(failing.inetTimedOut(), c.timedOut) << c.downloadCode;
    }
    // The connect of its own: once too, and the next operation that gets an answer
    // no longer counts as unanswered.
    FailingInet failing(params);
    failing.connectCode = nk::kErrTimeout;
    EXPECT_EQ(failing.inetConnect(), VT_E_INET_CONNECT);
    EXPECT_EQ(failing.calls["connect"], 1);
    EXPECT_TRUE(failing.inetTimedOut());
    // The same engine goes on, so the time-out noted by the failed connect has to be cleared by
    // the next operation.
    failing.connectCode = 0;
    EXPECT_EQ(failing.inetDownload("/f", home.file("f")), 0u);
    EXPECT_FALSE(failing.inetTimedOut());
}

}  // namespace

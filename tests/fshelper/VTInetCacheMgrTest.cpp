/*
 * Drives a VTInetCacheMgr against an in-memory server and checks both what its lookups return and
 * exactly which requests they cost. The fixture installs an engine factory and a hand-moved clock,
 * so each engine the cache asks for reads one shared FakeServer and time passes only when a test
 * says so. A typical case puts items on the server, looks them up once, drains the request
 * journal, changes the server, advances past the time-out, looks up again and compares records,
 * local copies and journal. A lookup returns a locked record, so tests release one before asking
 * for the next, or take the namespace lock first when they need two. Table-driven cases call SetUp
 * and TearDown around each row, to start from an empty cache every time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <sys/xattr.h>
#include <thread>

#include "VTClock.h"
#include "VTInetCacheMgr.h"
#include "VTInetFactory.h"
#include "VTUtil.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"
#include "support/ScriptedInet.h"
#include "support/TestHome.h"

namespace {

using namespace std::chrono_literals;
using platform::Date;
using platform::Dict;

const std::string kNfcCafe = "Caf\xc3\xa9";   // "Café", precomposed
const std::string kNfdCafe = "Cafe\xcc\x81";  // the same name, decomposed

Date at(int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// Turns a path as an engine is asked for it into a key of FakeServer::items: "/a/" becomes "/a"
// and an empty path the root. The size check keeps "/" from being stripped to nothing.
std::string normalised(std::string path) {
    if (path.empty()) return "/";
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "/a/b" gives "/a", and "/a" gives "/" because its only slash is at position 0. "/" gives itself,
// so code that looks for children has to leave the root out.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The fixed default date matters: putting a folder again with default attributes leaves it looking
// unchanged, so a test must pass another date to make the cache see a change.
Dict folderAttrs(int64_t modified = 1600000000) {
    return {{platform::NSFileType, platform::NSFileTypeDirectory}, {platform::NSFileModificationDate, at(modified)}};
}

Dict fileAttrs(int64_t size, int64_t modified = 1600000000) {
    return {{platform::NSFileType, platform::NSFileTypeRegular},
            {platform::NSFileSize, size},
            {platform::NSFileModificationDate, at(modified)},
            {platform::NSFilePosixPermissions, 0644}};
}

// The server side of the scripted engines: a tree of items by volume path, shared by
// every engine of the site, which journals each listing and property request.
struct FakeServer {
    // Held by put, erase, takeRequests and both engine hooks, since lookups may run on several
    // threads. The tests set oddNames, failing and namesOnly directly, in cases that start no
    // threads of their own.
    std::mutex lock;
    std::map<std::string, Dict> items;                           // "/" is the root
    std::map<std::string, std::vector<std::string>> oddNames;    // listed beyond the items, by folder
    std::map<std::string, uint64_t> failing;                     // hook ("directory", "properties") → code
    bool namesOnly = false;                                      // listings without records
    std::vector<std::string> requests;                           // "properties /a", "directory /a/"

    void put(const std::string& path, Dict attrs) {
        std::lock_guard<std::mutex> g(lock);
        items[path] = std::move(attrs);
    }
    // Removes this one key only. Items below an erased folder stay in the map and would still be
    // listed, so a test that drops "/d" erases "/d/g" as well.
    void erase(const std::string& path) {
        std::lock_guard<std::mutex> g(lock);
        items.erase(path);
    }
    // Hands over the journal and leaves it empty, so each comparison covers just the requests
    // since the previous call. Calling it and ignoring the result discards the requests of a
    // test's preparation.
    std::vector<std::string> takeRequests() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(requests, {});
    }
};

class TreeInet : public vttest::ScriptedInet {
public:
    TreeInet(std::shared_ptr<VTSiteParams> params, std::shared_ptr<FakeServer> server)
        : ScriptedInet(std::move(params)), server_(std::move(server)) {}

protected:
    // Answers from the tree as it is at this moment, filling the names and, unless namesOnly is
    // set, a record for each name. A folder that is not in the tree still answers 0, with whatever
    // children the map holds for it.
    uint64_t inetDirectoryEx() override {
        step("directory");
        const std::string folder = normalised(strInetVolumePathAndName);
        std::lock_guard<std::mutex> g(server_->lock);
        // Journalled before the failure check, so failed requests count too, and with the path as
        // asked. The trailing slash tells two kinds of listing apart: "directory /d" comes from a
        // lookup of the folder itself, "directory /d/" from a lookup of something inside it.
        server_->requests.push_back("directory " + strInetVolumePathAndName);
        if (auto f = server_->failing.find("directory"); f != server_->failing.end()) return f->second;
        // Empty for the root, so that a child's path becomes "/a" and not "//a".
        const std::string base = folder == "/" ? "" : folder;
        auto list = [&](const std::string& name, const Dict& attrs) {
            filesysNamesCache.push_back(name);
            if (!server_->namesOnly)
                filesysObjectsCache.push_back(
                VTFileSystemObject::create(attrs, base + "/" + name, strInetLocalCachePathAndName + "/" + name,
                                           base + "/" + name));
        };
        // Takes direct children only. The root has to be skipped by name because parentOf("/") is
        // "/" and it would otherwise list itself under an empty name.
        for (const auto& [path, attrs] : server_->items)
            if (path != "/" && parentOf(path) == folder) list(path.substr(path.rfind('/') + 1), attrs);
        // The odd names go through the same path as real items and get a one-byte file record, so
        // it is up to the cache to reject them.
        for (const std::string& name : server_->oddNames[folder]) list(name, fileAttrs(1));
        return 0;
    }
    // An item the server lacks answers 0 and leaves *out untouched, while a scripted failure
    // answers its code. The cache has to treat the two differently: the first means the item is
    // gone, the second says nothing about it.
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* out) override {
        step("properties");
        std::lock_guard<std::mutex> g(server_->lock);
        server_->requests.push_back("properties " + strInetVolumePathAndName);
        if (auto f = server_->failing.find("properties"); f != server_->failing.end()) return f->second;
        auto it = server_->items.find(normalised(strInetVolumePathAndName));
        if (it != server_->items.end())
            *out = VTFileSystemObject::create(it->second, strInetVolumePathAndName, strInetLocalCachePathAndName,
                                              strInetRemotePathAndNameRAW);
        return 0;
    }

private:
    std::shared_ptr<FakeServer> server_;
};

class VTInetCacheMgrTest : public ::testing::Test {
protected:
    // Runs once by the framework and again for each row of a table-driven test, so it rebuilds
    // parameters, server, clock and cache each time. It leaves enginesMade and nullEngine alone,
    // and no test that repeats it changes nullEngine.
    void SetUp() override {
        params = std::make_shared<VTSiteParams>();
        params->strSiteName = "Tree";
        params->strSiteGUID = "3D9A4C1E-7B2F-4E6A-8C5D-1F0E9B8A7C6D";
        params->strSiteServerType = "99";
        // The tests compare exact request lists, and a repeated attempt after a scripted failure
        // would enter the journal a second time.
        params->iInetCmdRetryCnt = 0;
        server = std::make_shared<FakeServer>();
        server->put("/", folderAttrs());
        // Captures the fixture and reads server when an engine is made, so engines always get the
        // tree of the current SetUp. enginesMade goes up even when null is returned: it counts
        // attempts, under enginesLock because lookups on other threads may get here.
        VTInetFactory::setFactoryForTesting([this](int, const std::shared_ptr<VTSiteParams>& p) {
            std::lock_guard<std::mutex> g(enginesLock);
            ++enginesMade;
            return nullEngine ? nullptr : std::make_shared<TreeInet>(p, server);
        });
        // Starts at the real time and then stands still until advance moves it, so the real
        // duration of a test cannot expire a record.
        clockNow = std::chrono::system_clock::now();
        VTClock::setForTesting([this] { return clockNow.load(); });
        // Cases of one test run one after the other in the same home: each starts empty.
        platform::FileManager::shared().removeItem(params->GetSiteCachePath());
        // The journal of unsent changes lies beside the cache folder, not in it, so removing the
        // folder does not remove it. A path left dirty by an earlier case would keep its item from
        // being dropped in this one.
        platform::FileManager::shared().removeItem(params->GetSiteCachePath() + ".dirty");
        cache = std::make_unique<VTInetCacheMgr>(params);
        VTUTIL_CreatePath(cache->localRootPath());
    }
    // The cache goes first, while the test clock is still installed, because it reads the clock on
    // its way out. The factory and the clock capture this fixture, so both are taken out before it
    // is destroyed. A second call finds an empty pointer and does no harm.
    void TearDown() override {
        cache.reset();
        VTInetFactory::setFactoryForTesting(nullptr);
        VTClock::setForTesting(nullptr);
    }

    // A load followed by a store, not one atomic step, so only one thread may move the clock. Here
    // that is the thread running the test body.
    void advance(std::chrono::seconds by) { clockNow = clockNow.load() + by; }
    // Writes straight to the disk where the cache keeps its copy, creating the folders above it.
    // The cache is not told: there is no record and no dirty mark, so the file counts as a clean
    // copy until a test marks it.
    void putLocal(const std::string& volumePath, const std::string& content = "local") {
        const std::string path = cache->localPathFor(volumePath);
        VTUTIL_CreatePath(path.substr(0, path.rfind('/')));
        std::ofstream(path) << content;
    }
    bool localExists(const std::string& volumePath) {
        return platform::FileManager::shared().fileExists(cache->localPathFor(volumePath));
    }
    std::set<std::string> entriesOf(const std::string& path) {
        VTLockedRecord record = cache->findObjectInCache(path);
        return record && record->setOfEntries ? *record->setOfEntries : std::set<std::string>{"<none>"};
    }
    using Requests = std::vector<std::string>;

    // Declared before the other members, so it exists before any cache path is worked out and is
    // destroyed after the cache.
    vttest::TestHome home;
    std::shared_ptr<VTSiteParams> params;
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::mutex enginesLock;
    int enginesMade = 0;
    bool nullEngine = false;
    std::atomic<Date> clockNow;
    std::unique_ptr<VTInetCacheMgr> cache;
};

// ---- Request counts ----

TEST_F(VTInetCacheMgrTest, FirstLookupOfTheRootAsksForItsPropertiesAndListsIt) {
    server->put("/docs", folderAttrs());
    server->put("/a.txt", fileAttrs(5));

    VTLockedRecord root = cache->findObjectInCache("/", true);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->strVolumePathAndName, "/");
    EXPECT_EQ(*root->setOfEntries, (std::set<std::string>{"a.txt", "docs"}));
    EXPECT_EQ(server->takeRequests(), (Requests{"properties /", "directory /"}));
    // Released before the next lookup, because a thread may hold more than one record only while
    // it has the namespace lock.
    root.unlock();

    // Within the time-outs nothing is asked again: neither the root nor the children that
    // its listing stored.
    advance(10s);
    EXPECT_TRUE(cache->findObjectInCache("/", true));
    EXPECT_TRUE(cache->findObjectInCache("/a.txt"));
    EXPECT_TRUE(cache->findObjectInCache("/docs", false));
    EXPECT_EQ(server->takeRequests(), Requests{});
    // Pins the file name that SetUp relies on when it removes the journal by path.
    EXPECT_EQ(cache->dirtyJournal().file(), home.appSupport() + "/Cache/" + params->strSiteGUID + ".dirty");
}

// The root is not asked at all: the chain starts at the parent. Its listing serves here for the
// names only, so a named item still costs its own request, while an unnamed one ends the search
// after two. A local file adds its name to the folder, which is why the third row asks for an item
// the server does not have.
TEST_F(VTInetCacheMgrTest, LookupBelowAnUnlistedFolderCostsAtMostThreeRequests) {
    struct Case {
        const char* name;
        bool onServer, localCopy;
        Requests requests;
        bool found;
    } cases[] = {
        {"listed", true, false, {"properties /a", "directory /a/", "properties /a/b"}, true},
        {"not listed", false, false, {"properties /a", "directory /a/"}, false},
        {"only a local item", false, true, {"properties /a", "directory /a/", "properties /a/b"}, false},
    };
    for (const Case& c : cases) {
        SetUp();
        server->put("/a", folderAttrs());
        if (c.onServer) server->put("/a/b", fileAttrs(3));
        if (c.localCopy) putLocal("/a/b");

        VTLockedRecord record = cache->findObjectInCache("/a/b");
        EXPECT_EQ(bool(record), c.found) << c.name;
        if (record) {
            EXPECT_EQ(record->strVolumePathAndName, "/a/b");
        }
        EXPECT_EQ(server->takeRequests(), c.requests) << c.name;
        record.unlock();

        // Asking again within the time-outs costs nothing when the item exists, and only
        // the item's properties when the folder names it without the server having it.
        cache->findObjectInCache("/a/b");
        // With a local copy the folder goes on naming "b" and no record was stored, so the server
        // is asked again. In the "not listed" row the name is absent from the set, which answers
        // the lookup by itself.
        EXPECT_EQ(server->takeRequests(), c.localCopy ? Requests{"properties /a/b"} : Requests{}) << c.name;
        TearDown();
    }
}

// The slash depends on two things together: the server type and a local folder already standing at
// that path. Row two has the right type but no local folder, and the last two have the folder but
// another type, so all three ask without it.
TEST_F(VTInetCacheMgrTest, WebDavAndS3AskForAFolderWithATrailingSlashWhenItsLocalFolderExists) {
    struct Case {
        const char* type;
        int tls;
        bool localFolder;
        const char* asked;
    } cases[] = {
        {"1", 0, true, "properties /a/"},  {"1", 0, false, "properties /a"}, {"5", 0, true, "properties /a/"},
        {"6", 1, true, "properties /a/"},  {"0", 0, true, "properties /a"},  {"99", 0, true, "properties /a"},
    };
    for (const Case& c : cases) {
        SetUp();
        // Set after SetUp has built the cache, which works because the cache shares this parameter
        // object and has not yet looked anything up.
        params->strSiteServerType = c.type;
        params->iHttpSslMode = c.tls;
        params->strSiteHostNameOrIP = "example.invalid";
        server->put("/a", folderAttrs());
        server->put("/a/b", fileAttrs(1));
        if (c.localFolder) VTUTIL_CreatePath(cache->localPathFor("/a"));
        EXPECT_TRUE(cache->findObjectInCache("/a/b"));
        Requests requests = server->takeRequests();
        ASSERT_FALSE(requests.empty());
        // Only the first request matters, the one for the parent. Later ones depend on the listing
        // and are covered by the request-count tests.
        EXPECT_EQ(requests.front(), c.asked) << c.type;
        TearDown();
    }
}

// ---- Refresh ----

TEST_F(VTInetCacheMgrTest, AnExpiredUnchangedRecordIsAskedForOnceAndKeepsItsDate) {
    // Through its folder's listing while the folder has one; else by its own request.
    struct Case {
        const char* name;
        bool parentListed;
        Requests asked;
    } cases[] = {
        {"parent listed", true, {"directory /"}},
        {"parent without names", false, {"properties /f"}},
    };
    for (const Case& c : cases) {
        SetUp();
        server->put("/f", fileAttrs(10));
        ASSERT_TRUE(cache->findObjectInCache("/", true));
        // The temporary record keeps its lock until the end of the statement, so the set is
        // changed under the lock and released at once. Without names the root counts as unlisted,
        // which sends the refresh of "/f" to the item's own request.
        if (!c.parentListed) cache->findObjectInCache("/")->setOfEntries.reset();
        server->takeRequests();

        advance(16s);  // past the 15 seconds of the profile
        VTLockedRecord f = cache->findObjectInCache("/f");
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(server->takeRequests(), c.asked) << c.name;
        // The refresh stamps the record with the current time even though nothing changed on the
        // server. Without that stamp each later lookup would ask again.
        EXPECT_EQ(*f->dtCacheDate, clockNow.load()) << c.name;
        EXPECT_EQ(f->fileSize(), 10u) << c.name;
        f.unlock();

        // Now 26 seconds after the first fetch but only 10 after the refresh, so the time-out is
        // counted from the refresh.
        advance(10s);
        EXPECT_TRUE(cache->findObjectInCache("/f"));
        EXPECT_EQ(server->takeRequests(), Requests{}) << c.name;
        TearDown();
    }
}

TEST_F(VTInetCacheMgrTest, AChangedRecordTakesTheServersAttributesAndAChangedFolderIsListedAgain) {
    server->put("/d", folderAttrs(1000));
    server->put("/d/x", fileAttrs(1));
    server->put("/f", fileAttrs(10, 2000));
    ASSERT_TRUE(cache->findObjectInCache("/d", true));
    ASSERT_TRUE(cache->findObjectInCache("/f"));
    EXPECT_EQ(entriesOf("/d"), std::set<std::string>{"x"});
    server->takeRequests();

    server->put("/f", fileAttrs(11, 2000));  // only the size differs
    server->put("/d", folderAttrs(1001));
    server->put("/d/y", fileAttrs(1));
    advance(16s);

    // The root has names, so this refresh lists "/" and brings in every child, "/d" included. The
    // new date of "/d" makes its known names worthless, and they are dropped at this point.
    VTLockedRecord f = cache->findObjectInCache("/f");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fileSize(), 11u);
    f.unlock();

    VTLockedRecord d = cache->findObjectInCache("/d");  // without listing
    ASSERT_TRUE(d);
    // Absent, not empty: an empty set would claim that the folder was listed and holds nothing,
    // and "/d/x" would then be denied without a request.
    EXPECT_FALSE(d->setOfEntries);
    d.unlock();
    EXPECT_EQ(entriesOf("/d"), std::set<std::string>{"<none>"});
    cache->findObjectInCache("/d", true);
    EXPECT_EQ(entriesOf("/d"), (std::set<std::string>{"x", "y"}));
    // The listing of "/" that refreshed /f refreshed /d as well.
    EXPECT_EQ(server->takeRequests(), (Requests{"directory /", "directory /d"}));
}

TEST_F(VTInetCacheMgrTest, AnItemGoneFromTheServerIsDroppedWithItsCleanCopy) {
    server->put("/f", fileAttrs(10));
    server->put("/d", folderAttrs());
    server->put("/d/g", fileAttrs(1));
    // The server spells the name precomposed while the cache keys it decomposed. The test shows
    // that dropping the item still reaches both the record and the local file, which use the
    // decomposed form.
    server->put("/" + kNfcCafe, fileAttrs(1));  // listed in the server's spelling
    ASSERT_TRUE(cache->findObjectInCache("/", true));
    ASSERT_TRUE(cache->findObjectInCache("/d", true));
    {
        VTLockedRecord root = cache->findObjectInCache("/");
        root->setOfEntries.reset();
    }
    ASSERT_TRUE(cache->findObjectInCache("/", true));  // listed again over cached children
    putLocal("/f");
    putLocal("/d/g");
    putLocal("/" + kNfdCafe);
    server->erase("/f");
    server->erase("/d/g");
    server->erase("/d");
    server->erase("/" + kNfcCafe);
    advance(16s);

    // The expired record sends a listing of "/", which no longer names "f". As it is neither open,
    // in use nor dirty, record, local file and the root's entry all go.
    EXPECT_FALSE(cache->findObjectInCache("/f"));
    EXPECT_FALSE(localExists("/f"));
    EXPECT_FALSE(cache->findObjectInCache("/d"));
    // The whole local folder goes, including the copy of "g" inside it.
    EXPECT_FALSE(localExists("/d"));
    EXPECT_FALSE(cache->findObjectInCache("/" + kNfdCafe));
    EXPECT_FALSE(localExists("/" + kNfdCafe));
    EXPECT_FALSE(cache->findObjectInCache("/" + kNfdCafe));
    EXPECT_EQ(entriesOf("/"), std::set<std::string>{});

    // The record is gone, not just hidden: the next lookup asks for nothing but the
    // refresh of the root and finds no entry.
    server->takeRequests();
    advance(16s);
    EXPECT_FALSE(cache->findObjectInCache("/f"));
    // The root has no parent whose listing could refresh it, so it asks for its own properties.
    // Its date is unchanged, so its empty name set stays valid and answers for "/f" without
    // another listing.
    EXPECT_EQ(server->takeRequests(), Requests{"properties /"});
}

// Each row gives one reason to keep an item the server has lost, and the last two put the reason
// on a file below the lost folder. Dropping the folder would delete that file with it.
TEST_F(VTInetCacheMgrTest, AnItemGoneFromTheServerStaysWhileItIsOpenOrHasUnsentChanges) {
    struct Case {
        const char* name;
        std::string path;   // the item that the server loses
        bool useCount, openHandle, dirty;
        std::string dirtyPath;
    } cases[] = {
        {"use count", "/f", true, false, false, ""},
        {"open handle", "/f", false, true, false, ""},
        {"dirty copy", "/f", false, false, true, "/f"},
        {"open below a folder", "/d", false, true, false, ""},
        {"dirty below a folder", "/d", false, false, true, "/d/g"},
    };
    for (const Case& c : cases) {
        SetUp();
        std::set<std::string> openLocal;
        cache->setOpenFileQuery([&](const std::string& local) {
            // A folder counts as open when a file below it is: for "…/d" the open "…/d/g" matches
            // by prefix. The added slash keeps a sibling such as "…/dx" from matching.
            for (const std::string& open : openLocal)
                if (open == local || open.rfind(local + "/", 0) == 0) return true;
            return false;
        });
        server->put("/f", fileAttrs(10));
        server->put("/d", folderAttrs());
        server->put("/d/g", fileAttrs(1));
        ASSERT_TRUE(cache->findObjectInCache("/", true));
        ASSERT_TRUE(cache->findObjectInCache("/d", true));
        putLocal("/f", "unsent");
        putLocal("/d/g", "unsent");
        if (c.useCount) {
            VTLockedRecord r = cache->findObjectInCache(c.path);
            r->iUseCount = 1;
        }
        // For the folder rows it is the file inside that is open, so only the prefix test above
        // can protect "/d".
        if (c.openHandle) openLocal.insert(cache->localPathFor(c.path == "/d" ? "/d/g" : c.path));
        if (c.dirty) cache->dirtyJournal().markDirty(c.dirtyPath);
        server->erase(c.path);
        if (c.path == "/d") server->erase("/d/g");
        advance(16s);

        VTLockedRecord kept = cache->findObjectInCache(c.path);
        EXPECT_TRUE(kept) << c.name;
        kept.unlock();
        EXPECT_TRUE(localExists(c.path == "/d" ? "/d/g" : c.path)) << c.name;
        // substr(1) turns "/f" into "f", the form in which the root stores it. A kept record whose
        // name had left the root's set would no longer show up in the folder.
        EXPECT_TRUE(entriesOf("/").count(c.path.substr(1))) << c.name;
        TearDown();
    }
}

// A failure says nothing about whether the item exists, so the record must survive as it was. Its
// date must stay old as well: a fresh stamp would hide the failure for another 15 seconds.
TEST_F(VTInetCacheMgrTest, AFailedOrCancelledRefreshKeepsTheRecordAndItsDate) {
    // The refresh through the folder's listing and by the item's own request.
    struct Case {
        const char* hook;
        uint64_t failure;
        bool parentListed;
        Requests asked;
    } cases[] = {
        {"directory", VT_E_INET_DIRECTORY, true, {"directory /"}},
        {"directory", VT_E_CANCELLED, true, {"directory /"}},
        {"properties", VT_E_INET_GETPROP, false, {"properties /f"}},
        {"properties", VT_E_CANCELLED, false, {"properties /f"}},
    };
    for (const Case& c : cases) {
        SetUp();
        server->put("/f", fileAttrs(10));
        server->put("/g", fileAttrs(20));
        ASSERT_TRUE(cache->findObjectInCache("/", true));
        if (!c.parentListed) cache->findObjectInCache("/")->setOfEntries.reset();
        putLocal("/f");
        putLocal("/g");
        // The namespace lock comes before the first record lock. Below, the test holds "f" while
        // cacheSyncObject works on it, and that refresh may concern the folder and the siblings
        // too.
        std::unique_lock<VTNamespaceLock> cacheGuard(cache->namespaceLock());  // before any record
        VTLockedRecord f = cache->findObjectInCache("/f");
        const Date stamped = *f->dtCacheDate;
        f.unlock();

        advance(16s);
        // What the server would answer does not matter: nothing reaches the cache.
        server->erase("/f");
        // Size 21 is a tracer: if any part of the failed listing were applied, "g" would show 21
        // in place of 20 further down.
        server->put("/g", fileAttrs(21));
        server->failing[c.hook] = c.failure;
        f = cache->findObjectInCache("/f");
        ASSERT_TRUE(f) << c.hook << " " << c.failure;
        EXPECT_EQ(*f->dtCacheDate, stamped);
        EXPECT_EQ(f->fileSize(), 10u);
        // A lookup hides the failure and returns the old record, whereas a direct refresh hands
        // back the code unchanged. The record stays set and locked, since a failed refresh must
        // not take it from the caller.
        EXPECT_EQ(cache->cacheSyncObject(f), c.failure);
        EXPECT_TRUE(f);
        f.unlock();
        if (c.parentListed) {
            // Neither the folder's names nor the sibling changed either.
            VTLockedRecord root = cache->findObjectInCache("/");
            EXPECT_EQ(*root->setOfEntries, (std::set<std::string>{"f", "g"})) << c.failure;
            root.unlock();
            VTLockedRecord g = cache->findObjectInCache("/g");
            ASSERT_TRUE(g);
            EXPECT_EQ(*g->dtCacheDate, stamped) << c.failure;
            EXPECT_EQ(g->fileSize(), 20u) << c.failure;
        }
        // Released once the records taken under it are gone, so the remaining checks run with no
        // lock held.
        cacheGuard.unlock();
        EXPECT_TRUE(localExists("/f"));
        EXPECT_TRUE(localExists("/g"));

        // The next lookup asks again.
        server->takeRequests();
        cache->findObjectInCache("/f");
        EXPECT_EQ(server->takeRequests(), c.asked) << c.hook << " " << c.failure;
        TearDown();
    }
}

// Three attributes compete: 10 from the first listing, 99 written here, 12 now on the server.
// While the path is dirty 99 must win, because the local file really has that size and has not
// been sent yet.
TEST_F(VTInetCacheMgrTest, ARecordWithUnsentChangesKeepsItsOwnAttributes) {
    server->put("/f", fileAttrs(10, 1000));
    ASSERT_TRUE(cache->findObjectInCache("/", true));
    {
        VTLockedRecord f = cache->findObjectInCache("/f");
        f->setFileSize(99);  // written locally
    }
    cache->dirtyJournal().markDirty("/f");
    server->put("/f", fileAttrs(12, 3000));
    advance(16s);

    EXPECT_EQ(cache->findObjectInCache("/f")->fileSize(), 99u);  // a refresh leaves it
    advance(16s);
    {
        VTLockedRecord root = cache->findObjectInCache("/");
        // Forces a real listing on the next line. With names still present the lookup would be
        // answered from the cache and the listing path would go untested.
        root->setOfEntries.reset();
    }
    cache->findObjectInCache("/", true);  // a listing leaves it too
    EXPECT_EQ(cache->findObjectInCache("/f")->fileSize(), 99u);

    // Once the path is clean the server's attributes count again, but only at the next refresh,
    // hence the advance before the check.
    cache->dirtyJournal().markClean("/f");
    advance(16s);
    EXPECT_EQ(cache->findObjectInCache("/f")->fileSize(), 12u);
}

TEST_F(VTInetCacheMgrTest, CacheModeZeroNeverExpiresExceptRecordsWithoutServerDates) {
    // Set after the cache exists, so the mode is read when a record's age is judged and not fixed
    // at construction.
    params->iInetCacheMode = 0;
    server->put("/f", fileAttrs(10));
    Dict noDates = folderAttrs();
    noDates[QLT_NSNoServerFolderDates] = true;
    server->put("/nd", noDates);
    ASSERT_TRUE(cache->findObjectInCache("/", true));
    ASSERT_TRUE(cache->findObjectInCache("/nd"));
    server->takeRequests();

    advance(24h * 365);
    EXPECT_TRUE(cache->findObjectInCache("/f"));
    EXPECT_EQ(server->takeRequests(), Requests{});

    // Two rounds at the same clock time show that the record never becomes fresh: the update
    // leaves its cache date empty, so each lookup asks again. The request is the folder's own,
    // although the root has a listing.
    for (int i = 0; i < 2; ++i) {
        VTLockedRecord nd = cache->findObjectInCache("/nd");
        ASSERT_TRUE(nd);
        EXPECT_FALSE(nd->dtCacheDate) << "no cache date after an update";
    }
    EXPECT_EQ(server->takeRequests(), (Requests{"properties /nd", "properties /nd"}));
}

// An empty handle is answered with a code and does not crash. The cast only matches the type of
// the returned value.
TEST_F(VTInetCacheMgrTest, RefreshOfNothingAnswersTheExceptionCode) {
    VTLockedRecord none;
    EXPECT_EQ(cache->cacheSyncObject(none), uint64_t(VT_E_EXCEPTION));
}

// ---- Refresh through the folder's listing ----

TEST_F(VTInetCacheMgrTest, AfterTheTimeOutOneListingRefreshesEveryItemOfAFolder) {
    // Large enough that one request per item would be unmistakable: the tables below allow two or
    // three requests for 2001 items.
    constexpr int kFiles = 2000;
    auto file = [](int i) { return "/big/f" + std::to_string(i); };
    // What `ls -l /big` asks: the folder, its names, then every item.
    auto listLong = [&] {
        std::map<std::string, VTFileSystemObjectPtr> items;
        std::set<std::string> names;
        EXPECT_TRUE(cache->findObjectInCache("/big"));
        {
            VTLockedRecord big = cache->findObjectInCache("/big", true);
            if (!big || !big->setOfEntries) return items;
            // The names are copied and the folder's record released at the end of this block,
            // because the loop locks each child in turn and must not hold the folder meanwhile.
            names = *big->setOfEntries;
        }
        // A name whose lookup finds nothing is left out, so the size of the result counts the
        // items that still exist. The stored pointers outlive their locks, which is enough here
        // since one thread does everything.
        for (const std::string& name : names)
            if (VTLockedRecord item = cache->findObjectInCache("/big/" + name)) items[name] = item.get();
        return items;
    };
    struct Case {
        const char* name;
        bool folderDateChanges;  // as on most servers, when items inside are removed
        Requests asked;
    } cases[] = {
        {"folder date kept", false, {"directory /", "directory /big/"}},
        // The folder is listed again for its names; the first item it no longer names
        // lists it once more, which settles every other such item.
        {"folder date changed", true, {"directory /", "directory /big", "directory /big/"}},
    };
    for (const Case& c : cases) {
        SetUp();
        std::set<std::string> openLocal;
        cache->setOpenFileQuery([&](const std::string& local) { return openLocal.count(local) > 0; });
        server->put("/big", folderAttrs());
        for (int i = 0; i < kFiles; ++i) server->put(file(i), fileAttrs(i));
        server->put("/big/d", folderAttrs());  // a folder among the files, listed as well
        server->put("/big/d/x", fileAttrs(1));
        // 2000 files and the folder "d" make 2001.
        ASSERT_EQ(listLong().size(), size_t(kFiles + 1));
        // The listing of "/big" stored a record for "d" but did not look inside it.
        ASSERT_EQ(entriesOf("/big/d"), std::set<std::string>{"<none>"});
        ASSERT_TRUE(cache->findObjectInCache("/big/d", true));
        for (int i : {1, 3, 4, 5, 6}) putLocal(file(i), "copy");
        // Together with the open and dirty marks below, f4, f5 and f6 each have a different reason
        // to stay, while f3 has a local copy and no reason.
        cache->findObjectInCache(file(6))->iUseCount = 1;

        server->put(file(1), fileAttrs(1001));                 // a new size
        server->put(file(2), fileAttrs(2, 1700000000));        // a new date
        for (int i : {3, 4, 5, 6}) server->erase(file(i));     // gone: clean, open, dirty, in use
        openLocal.insert(cache->localPathFor(file(4)));
        cache->dirtyJournal().markDirty(file(5));
        if (c.folderDateChanges) server->put("/big", folderAttrs(1700000000));
        server->takeRequests();
        advance(16s);

        auto items = listLong();
        EXPECT_EQ(server->takeRequests(), c.asked) << c.name;
        // 2001 items less f3 is 2000, which happens to equal kFiles because "d" is counted as
        // well.
        EXPECT_EQ(items.size(), size_t(kFiles)) << c.name;  // all but f3
        for (const auto& [name, item] : items) {
            // Holds for f4, f5 and f6 too, which the server no longer has. Had they kept their old
            // date, each would look expired at its next lookup and list the folder again.
            EXPECT_EQ(*item->dtCacheDate, clockNow.load()) << c.name << " " << name;
            if (name == "f1") {
                EXPECT_EQ(item->fileSize(), 1001u) << c.name;
            } else if (name == "f2") {
                EXPECT_EQ(item->GetModificationDate(), at(1700000000)) << c.name;
            } else if (name == "f7") {
                EXPECT_EQ(item->fileSize(), 7u) << c.name;
            }
        }
        EXPECT_FALSE(items.count("f3")) << c.name;
        EXPECT_FALSE(localExists(file(3))) << c.name;
        for (int i : {4, 5, 6}) {
            EXPECT_TRUE(items.count("f" + std::to_string(i))) << c.name << " f" << i;
            EXPECT_TRUE(localExists(file(i))) << c.name << " f" << i;
        }

        // Within the time-out nothing is asked; after it, again no more than the listings,
        // also for the items kept while the server no longer has them.
        listLong();
        EXPECT_EQ(server->takeRequests(), Requests{}) << c.name;
        advance(16s);
        EXPECT_EQ(listLong().size(), size_t(kFiles)) << c.name;
        // Both rows need the same two listings now: the folder's new date was taken in the first
        // round, so it no longer looks changed.
        EXPECT_EQ(server->takeRequests(), (Requests{"directory /", "directory /big/"})) << c.name;
        // The names of "d" survive several refreshes of its record, because its own attributes
        // stayed the same.
        EXPECT_EQ(entriesOf("/big/d"), std::set<std::string>{"x"}) << c.name;
        TearDown();
    }
}

TEST_F(VTInetCacheMgrTest, WhereListingsGiveNamesOnlyAnExpiredItemIsAskedForOnItsOwn) {
    // A listing without records refreshes nothing: listing the folder again for each
    // expired item would cost a whole listing per item.
    server->namesOnly = true;
    const int count = 50;
    for (int i = 0; i < count; ++i) server->put("/f" + std::to_string(i), fileAttrs(i));
    ASSERT_TRUE(cache->findObjectInCache("/", true));
    // Looks each item up once so that all have a record: the requests counted below are then
    // refreshes and not first fetches.
    for (int i = 0; i < count; ++i) ASSERT_TRUE(cache->findObjectInCache("/f" + std::to_string(i)));
    server->takeRequests();

    advance(16s);
    server->put("/f7", fileAttrs(700, 1600000100));
    for (int i = 0; i < count; ++i) ASSERT_TRUE(cache->findObjectInCache("/f" + std::to_string(i)));
    // Each comparison adds 0 or 1, and rfind with position 0 is a plain prefix test. The expected
    // outcome is 0 listings and 50 fetches, one for each expired item.
    size_t listings = 0, fetches = 0;
    for (const std::string& request : server->takeRequests()) {
        listings += request.rfind("directory ", 0) == 0;
        fetches += request.rfind("properties ", 0) == 0;
    }
    EXPECT_EQ(listings, 0u);
    EXPECT_EQ(fetches, static_cast<size_t>(count));
    EXPECT_EQ(cache->findObjectInCache("/f7")->fileSize(), 700u);
}

// Crosses three ways to refresh the folder's record with two kinds of change, date or size.
// Whichever way the new attributes arrive, the old names have to go, or "/sub/y" would stay
// invisible.
TEST_F(VTInetCacheMgrTest, AFolderThatChangedLosesItsNamesWhicheverListingRefreshesIt) {
    enum class Way { ItsOwnRefresh, ASiblingsRefresh, AListingOfItsParent };
    for (Way way : {Way::ItsOwnRefresh, Way::ASiblingsRefresh, Way::AListingOfItsParent}) {
        for (bool sizeChanges : {false, true}) {
            SetUp();
            const std::string name = "way " + std::to_string(int(way)) + (sizeChanges ? " size" : " date");
            Dict sub = folderAttrs(1000);
            // A folder with a size, so that a change of size alone, at an equal date, can also be
            // told.
            sub[platform::NSFileSize] = int64_t(4096);
            server->put("/a", fileAttrs(1));
            server->put("/sub", sub);
            server->put("/sub/x", fileAttrs(1));
            server->put("/same", folderAttrs(1000));
            server->put("/same/z", fileAttrs(1));
            ASSERT_TRUE(cache->findObjectInCache("/sub", true));
            ASSERT_TRUE(cache->findObjectInCache("/same", true));

            if (sizeChanges) sub[platform::NSFileSize] = int64_t(8192);
            else sub[platform::NSFileModificationDate] = at(1001);
            server->put("/sub", sub);
            server->put("/sub/y", fileAttrs(1));
            // The counter-check: the server has a new item in "/same" but reports equal attributes
            // for the folder, so the cache must keep the old names and not drop them on every
            // refresh.
            server->put("/same/w", fileAttrs(1));  // not seen while the folder looks unchanged
            advance(16s);
            switch (way) {
                case Way::ItsOwnRefresh: cache->findObjectInCache("/sub"); break;
                case Way::ASiblingsRefresh: cache->findObjectInCache("/a"); break;
                case Way::AListingOfItsParent:
                    cache->findObjectInCache("/")->setOfEntries.reset();
                    cache->findObjectInCache("/", true);
                    break;
            }
            // The record was refreshed just now, so this lookup costs nothing and shows the state
            // that the refresh left.
            EXPECT_EQ(entriesOf("/sub"), std::set<std::string>{"<none>"}) << name;
            EXPECT_EQ(entriesOf("/same"), std::set<std::string>{"z"}) << name;
            cache->findObjectInCache("/sub", true);
            EXPECT_EQ(entriesOf("/sub"), (std::set<std::string>{"x", "y"})) << name;
            TearDown();
        }
    }
}

// The times run as follows: "/a" and "/b" are stamped at 0, "/new" at 10, and the listing comes at
// 16. Then "/b" is 16 seconds old and judged by it, while "/new" is only 6 seconds old and left
// alone until 26.
TEST_F(VTInetCacheMgrTest, AnItemMissingFromTheListingIsDroppedOnlyOnceItsOwnTimeOutHasPassed) {
    server->put("/a", fileAttrs(1));
    server->put("/b", fileAttrs(2));
    ASSERT_TRUE(cache->findObjectInCache("/", true));
    putLocal("/b");
    advance(10s);
    // Made here a moment ago; the server does not list it (yet).
    putLocal("/new");
    cache->addObjectToCache(VTFileSystemObject::create(fileAttrs(5), "/new", cache->localPathFor("/new"), "/new"));
    // The folder's name set gets the new item here, since a listed folder that does not name an
    // item answers that it does not exist.
    cache->findObjectInCache("/")->setOfEntries->insert("new");
    server->erase("/b");
    server->takeRequests();

    advance(6s);
    EXPECT_TRUE(cache->findObjectInCache("/a"));
    EXPECT_EQ(server->takeRequests(), Requests{"directory /"});
    EXPECT_FALSE(cache->findObjectInCache("/b"));  // expired, so judged by that listing
    EXPECT_FALSE(localExists("/b"));
    EXPECT_TRUE(cache->findObjectInCache("/new"));  // still fresh: left alone
    EXPECT_TRUE(localExists("/new"));
    EXPECT_EQ(server->takeRequests(), Requests{"properties /"});  // the root's own refresh, for /b

    // At 26 seconds "/new" is 16 old and past its time-out. The root was refreshed at 16, so it is
    // still fresh and the listing is the only request.
    advance(10s);
    EXPECT_FALSE(cache->findObjectInCache("/new"));
    EXPECT_FALSE(localExists("/new"));
    EXPECT_EQ(server->takeRequests(), Requests{"directory /"});
    // Gone for good: asking again costs nothing.
    EXPECT_FALSE(cache->findObjectInCache("/new"));
    EXPECT_FALSE(cache->findObjectInCache("/b"));
    EXPECT_EQ(server->takeRequests(), Requests{});
}

// ---- Listings ----

TEST_F(VTInetCacheMgrTest, KnownAttributesComeOnlyFromFreshRecordsWithoutAskingOrWaiting) {
    // The peek answers from memory only and returns false whenever a proper lookup would be
    // needed, so a caller can go through a folder without causing a request or a wait for each
    // name.
    server->put("/a.txt", fileAttrs(5));
    server->put("/docs", folderAttrs());
    putLocal("/.DS_Store");
    ASSERT_TRUE(cache->findObjectInCache("/", true));
    server->takeRequests();

    Dict attributes;
    ASSERT_TRUE(cache->peekFreshAttributes("/a.txt", attributes));
    EXPECT_EQ(attributes[platform::NSFileSize].longLongValue(), 5);
    EXPECT_TRUE(cache->peekFreshAttributes("/docs", attributes));
    EXPECT_EQ(attributes[platform::NSFileType].stringValue(), platform::NSFileTypeDirectory);
    // Unknown names and local-only ones are the lookup's business.
    EXPECT_FALSE(cache->peekFreshAttributes("/missing", attributes));
    EXPECT_FALSE(cache->peekFreshAttributes("/.DS_Store", attributes));

    // A record another thread holds (a download, say) is not waited for.
    std::atomic<bool> held{false}, done{false};
    // The record is fresh, so the thread gets it without a request and keeps its lock until done
    // is set.
    std::thread holder([&] {
        VTLockedRecord record = cache->findObjectInCache("/a.txt");
        held = true;
        while (!done) std::this_thread::sleep_for(1ms);
    });
    while (!held) std::this_thread::sleep_for(1ms);
    // done is set only after this line, so a peek that waited for the lock would hang the test
    // instead of failing it.
    EXPECT_FALSE(cache->peekFreshAttributes("/a.txt", attributes));
    done = true;
    holder.join();

    // Past its time-out a record needs a refresh, which only a lookup makes.
    advance(16s);
    EXPECT_FALSE(cache->peekFreshAttributes("/a.txt", attributes));
    EXPECT_FALSE(cache->peekFreshAttributes("/docs", attributes));
    EXPECT_EQ(server->takeRequests(), Requests{});
}

TEST_F(VTInetCacheMgrTest, AFailedListingShowsTheLocalNamesAndIsTriedAgain) {
    server->put("/d", folderAttrs());
    server->put("/d/remote.txt", fileAttrs(1));
    putLocal("/d/local.txt");
    // Applies to every folder's listing, the root's included. Property requests still work, so the
    // record of "/d" itself can be fetched.
    server->failing["directory"] = VT_E_INET_DIRECTORY;

    VTLockedRecord d = cache->findObjectInCache("/d", true);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->setOfEntries, std::set<std::string>{"local.txt"});
    d.unlock();

    server->failing.clear();
    // The local names from the failed listing serve as a stopgap and stay in place for lookups
    // that do not ask for a listing.
    EXPECT_EQ(entriesOf("/d"), std::set<std::string>{"local.txt"});  // a lookup without listing
    // The set exists, but it came from a failed listing, so asking for one goes to the server
    // again. Server and local names are then merged.
    cache->findObjectInCache("/d", true);
    EXPECT_EQ(entriesOf("/d"), (std::set<std::string>{"local.txt", "remote.txt"}));
    server->takeRequests();
    cache->findObjectInCache("/d", true);
    EXPECT_EQ(server->takeRequests(), Requests{});  // a listing that worked is kept
}

TEST_F(VTInetCacheMgrTest, ServerNamesThatCannotBeFileNamesAreSkipped) {
    server->put("/ok", fileAttrs(1));
    // The first four are refused: an empty name, the two directory names and one containing a
    // slash. The last is kept, as a backslash is an ordinary character in a file name here.
    server->oddNames["/"] = {"", ".", "..", "a/b", "..\\x"};
    VTLockedRecord root = cache->findObjectInCache("/", true);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root->setOfEntries, (std::set<std::string>{"..\\x", "ok"}));
    root.unlock();
    server->takeRequests();
    // Nothing was stored under the odd names: their lookups reach the server or find nothing.
    EXPECT_FALSE(cache->findObjectInCache("/a/b"));
    EXPECT_FALSE(cache->findObjectInCache("/a"));
    // One request for two lookups: "/a/b" asks for its parent, which does not exist, and "/a" is
    // ruled out by the root's names.
    EXPECT_EQ(server->takeRequests(), Requests{"properties /a"});
}

TEST_F(VTInetCacheMgrTest, ListedNamesAreKeptDecomposed) {
    server->put("/" + kNfcCafe, fileAttrs(7));
    ASSERT_TRUE(cache->findObjectInCache("/", true));
    EXPECT_EQ(entriesOf("/"), std::set<std::string>{kNfdCafe});
    server->takeRequests();

    VTLockedRecord cafe = cache->findObjectInCache("/" + kNfdCafe);
    ASSERT_TRUE(cafe);
    EXPECT_EQ(cafe->fileSize(), 7u);
    cafe.unlock();
    EXPECT_EQ(server->takeRequests(), Requests{});  // found under its decomposed key
    // Keys are compared byte by byte, so the precomposed form of the same name finds nothing.
    EXPECT_FALSE(cache->findObjectInCache("/" + kNfcCafe));
}

TEST_F(VTInetCacheMgrTest, AnItemFetchedUnderTheServersSpellingIsFoundUnderTheVolumePath) {
    server->put("/d", folderAttrs());
    server->put("/d/" + kNfcCafe, fileAttrs(7));
    // Ties the decomposed volume path to the server's precomposed one, so the request below goes
    // out in the server's spelling.
    params->setPrecomposeMapValue("/d/" + kNfdCafe, "/d/" + kNfcCafe);
    VTLockedRecord cafe = cache->findObjectInCache("/d/" + kNfdCafe);
    ASSERT_TRUE(cafe);
    EXPECT_EQ(cafe->strVolumePathAndName, "/d/" + kNfcCafe);  // the server's spelling
    // Keeps the object itself, so that the checks below can tell the same record from an equal new
    // one.
    const VTFileSystemObjectPtr fetched = cafe.get();
    cafe.unlock();
    EXPECT_EQ(server->takeRequests(),
              (Requests{"properties /d", "directory /d/", "properties /d/" + kNfcCafe}));

    // Found again under the path looked up, without a request; its refresh lists the
    // folder, finds it there under the server's spelling and keeps it.
    EXPECT_EQ(cache->findObjectInCache("/d/" + kNfdCafe).get(), fetched);
    EXPECT_EQ(server->takeRequests(), Requests{});
    advance(16s);
    // The refresh updates the record in place: the pointer is the same as before, although the
    // listing names the item in another spelling than the key.
    EXPECT_EQ(cache->findObjectInCache("/d/" + kNfdCafe).get(), fetched);
    EXPECT_EQ(server->takeRequests(), Requests{"directory /d/"});
}

TEST_F(VTInetCacheMgrTest, RequestsAndListingsNameEachItemInTheServersBytes) {
    using platform::text::nfc;
    using platform::text::nfd;
    // The first name uses octal escapes because a hex escape would run on into the letters "be"
    // after it. The forms are mixed on purpose, two names precomposed and one decomposed, so
    // converting a whole path to one form cannot give the right answer: each name needs its own
    // remembered spelling.
    const std::string uber = nfc("\303\234ber"), ete = nfd("\xC3\xA9t\xC3\xA9"), x = nfc("x \xC3\xA9");
    server->put("/" + uber, folderAttrs());
    server->put("/" + uber + "/" + ete, folderAttrs());
    server->put("/" + uber + "/" + ete + "/" + x, fileAttrs(3));
    // Looked up level by level (as the kernel does) in the volume's form, asked for in
    // the server's bytes.
    const std::string folder = "/" + nfd(uber), sub = folder + "/" + nfd(ete), file = sub + "/" + nfd(x);
    // Parents come first, since a folder's listing is what teaches the cache how the server spells
    // the names inside it. The request for each level therefore already carries the right bytes
    // for the levels above.
    for (const std::string& path : {folder, sub, file}) ASSERT_TRUE(cache->findObjectInCache(path)) << path;
    EXPECT_EQ(server->takeRequests(),
              (Requests{"properties /", "directory /", "properties /" + uber, "directory /" + uber + "/",
                        "properties /" + uber + "/" + ete, "directory /" + uber + "/" + ete + "/",
                        "properties /" + uber + "/" + ete + "/" + x}));

    struct Case {
        std::string path, remote;
    } cases[] = {
        {file, "/" + uber + "/" + ete + "/" + x},
        {nfc(file), "/" + uber + "/" + ete + "/" + x},  // typed in the other form
        {sub + "/", "/" + uber + "/" + ete + "/"},
        {folder + "/new " + nfd(x), "/" + uber + "/new " + nfd(x)},  // unknown: as it is
        {"/plain/a b", "/plain/a b"},
        {"/", "/"},
    };
    // Each part of the path is translated on its own: known names take the server's bytes, an
    // unknown last name stays decomposed under a translated folder, and a trailing slash is kept.
    for (const Case& c : cases) EXPECT_EQ(cache->remotePathFor(c.path), c.remote) << c.path;
    EXPECT_EQ(cache->listedName("/", nfd(uber)), uber);
    EXPECT_EQ(cache->listedName(folder, nfd(ete)), ete);
    EXPECT_EQ(cache->listedName(sub, nfd(x)), x);

    // A name made as given, and put back.
    const std::string made = folder + "/" + nfd("neu " + x);
    // Remembers the precomposed spelling of the last name and returns what was remembered before,
    // so that the caller can undo it if creating the item fails.
    const std::optional<std::string> before = cache->spellAsGiven(nfc(made));
    EXPECT_EQ(cache->remotePathFor(made), "/" + uber + "/" + nfc("neu " + x));
    EXPECT_EQ(cache->listedName(folder, nfd("neu " + x)), nfc("neu " + x));
    cache->restoreSpelling(made, before);
    // After the undo the new name goes out decomposed again, while the folder above it keeps its
    // learnt spelling.
    EXPECT_EQ(cache->remotePathFor(made), "/" + uber + "/" + nfd("neu " + x));

    // A move takes the names below along; forgetting drops them.
    cache->spellAsGiven("/moved " + x);
    cache->moveSpellingsBelow(folder, "/moved " + nfd(x));
    EXPECT_EQ(cache->remotePathFor("/moved " + nfd(x) + "/" + nfd(ete) + "/" + nfd(x)),
              "/moved " + x + "/" + ete + "/" + x);
    // The old place has lost the spellings below it but not the folder's own, so "x" comes out
    // decomposed there.
    EXPECT_EQ(cache->remotePathFor(file), "/" + uber + "/" + nfd(ete) + "/" + nfd(x));
    cache->forgetSpellings("/moved " + x);
    // Asked for in mixed forms and answered fully decomposed: with nothing remembered, the path
    // falls back to the volume's form.
    EXPECT_EQ(cache->remotePathFor("/moved " + x + "/" + ete + "/" + x), nfd("/moved " + x + "/" + ete + "/" + x));
}

// ---- Local-only names ----

TEST_F(VTInetCacheMgrTest, LocalOnlyNames) {
    // The near misses carry the rules. Case is ignored for .DS_Store and the backup folder but not
    // for the .fuse_hidden prefix; .TemporaryItems counts only at the top level, then with all
    // below it; "~$book.xlsx" is local but "~$book.xlsx.bak" is not; a trailing slash changes
    // nothing.
    struct Case {
        const char* path;
        bool localOnly;
    } cases[] = {
        {"/.DS_Store", true},          {"/dir/.ds_store", true},         {"/a/.apdisk", true},
        {"/.hidden", false},           {"/mach_kernel", true},           {"/x/BACKUPS.backupdb", true},
        {"/.Trashes", true},           {"/d/.fuse_hidden0001", true},    {"/d/Word Work File L_1.tmp", true},
        {"/d/._doc", true},            {"/.TemporaryItems/x", true},     {"/.TemporaryItems", true},
        {"/dir/~$book.xlsx", true},    {"/dir/book.xlsx", false},        {"/dir/~$book.xlsx.bak", false},
        {"/d/._", true},               {"/d/.FUSE_HIDDEN1", false},      {"/d/WordWork File x", false},
        {"/d/x/.TemporaryItems", false}, {"/d/DS_Store", false},         {"/d/.DS_Store/", true},
        {"/d/notes.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(cache->isFileLocalOnly(c.path), c.localOnly) << c.path;
}

TEST_F(VTInetCacheMgrTest, LocalOnlyItemsNeverReachTheServer) {
    server->put("/d", folderAttrs());
    server->put("/d/.DS_Store", fileAttrs(100));
    server->put("/d/._doc", fileAttrs(100));
    putLocal("/d/._doc", "abc");
    // Stores three bytes without a terminating zero, which the check below expects back unchanged.
    // The test needs a file system that supports user attributes.
    ASSERT_EQ(::lsetxattr(cache->localPathFor("/d/._doc").c_str(), "user.tag", "red", 3, 0), 0);
    ASSERT_TRUE(cache->findObjectInCache("/d", true));
    // Listed by the server, but kept only where the local folder has them.
    EXPECT_EQ(entriesOf("/d"), std::set<std::string>{"._doc"});
    server->takeRequests();

    EXPECT_FALSE(cache->findObjectInCache("/d/.DS_Store"));
    // Nothing exists locally at this path either, and the lookup ends there instead of falling
    // back to the server.
    EXPECT_FALSE(cache->findObjectInCache("/.TemporaryItems/folders.501"));
    VTLockedRecord doc = cache->findObjectInCache("/d/._doc");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->fileSize(), 3u);  // from the local file, not the server's 100
    EXPECT_EQ(doc->attrExtended["user.tag"], (platform::Data{'r', 'e', 'd'}));
    doc.unlock();
    // A day is far past the time-out, yet the record still costs no request: for a local-only item
    // the local file is the only source.
    advance(24h);
    EXPECT_TRUE(cache->findObjectInCache("/d/._doc"));
    EXPECT_EQ(server->takeRequests(), Requests{});
}

// ---- Adding, removing, null engines ----

TEST_F(VTInetCacheMgrTest, AddingAndRemovingKeepTheParentsEntrySet) {
    server->put("/d", folderAttrs());
    ASSERT_TRUE(cache->findObjectInCache("/d", true));
    auto created = VTFileSystemObject::create(fileAttrs(0), "/d/new", cache->localPathFor("/d/new"), "/d/new");
    // Moves the clock between creating the object and adding it, so the check shows that adding
    // sets the date.
    advance(5s);
    cache->addObjectToCache(created);
    EXPECT_EQ(*created->dtCacheDate, clockNow.load());
    {
        std::lock_guard<VTNamespaceLock> cacheGuard(cache->namespaceLock());  // two records at once
        VTLockedRecord found = cache->findObjectInCache("/d/new");
        EXPECT_EQ(found.get(), created);
        VTLockedRecord d = cache->findObjectInCache("/d");
        d->setOfEntries->insert("new");
    }
    cache->removeObjectFromCache("/d/new", true);
    // Removing something unknown below an unknown folder has to be a quiet no-op.
    cache->removeObjectFromCache("/nothing/here", true);
    // The removal also took the name out of the parent's set. A name left behind would send the
    // next lookup to the server for an item that was just removed.
    EXPECT_EQ(entriesOf("/d"), std::set<std::string>{});
    server->takeRequests();
    EXPECT_FALSE(cache->findObjectInCache("/d/new"));
    EXPECT_EQ(server->takeRequests(), Requests{});  // the parent names no such entry
}

// Without an engine and without a record there is nothing to return, so both lookups find nothing,
// and the null engine is not counted as one the cache owns.
TEST_F(VTInetCacheMgrTest, ANullEngineIsAFailureNotACrash) {
    server->put("/f", fileAttrs(1));
    putLocal("/here.txt");
    nullEngine = true;
    EXPECT_FALSE(cache->findObjectInCache("/f"));
    EXPECT_FALSE(cache->findObjectInCache("/", true));
    EXPECT_EQ(cache->engineCount(), 0u);

    // A record the cache already holds: its refresh fails and keeps it; its listing
    // shows the local names.
    cache->addObjectToCache(VTFileSystemObject::create(folderAttrs(), "/", cache->localRootPath(), "/"));
    advance(16s);
    {
        // The root's record stays held while it is listed and refreshed, so the namespace lock is
        // taken first.
        std::lock_guard<VTNamespaceLock> cacheGuard(cache->namespaceLock());
        VTLockedRecord root = cache->findObjectInCache("/", true);
        ASSERT_TRUE(root);
        EXPECT_EQ(*root->setOfEntries, std::set<std::string>{"here.txt"});
        EXPECT_EQ(cache->cacheSyncObject(root), uint64_t(VT_E_INET_CONNECT));
        EXPECT_TRUE(root);
    }
    EXPECT_EQ(server->takeRequests(), Requests{});
    // The factory was asked again on each occasion, so a null answer is not remembered. That is
    // what lets the lookup below succeed as soon as engines can be made.
    EXPECT_GE(enginesMade, 3);

    nullEngine = false;
    EXPECT_TRUE(cache->findObjectInCache("/f"));
    EXPECT_EQ(cache->engineCount(), 1u);
}

// ---- Threads ----

TEST_F(VTInetCacheMgrTest, ConcurrentLookupsRefreshesAndServerChanges) {
    // With time-outs of zero and a clock that moves one second on each reading, a record is
    // expired by the time it is looked at again, so nearly every lookup has to refresh under
    // contention.
    params->iInetCacheFolderTimeout = 0;
    params->iInetCacheFileTimeout = 0;
    // The clock outlives the test body (the cache reads it when it goes, in TearDown), so it
    // holds what it reads itself.
    auto tick = std::make_shared<std::atomic<int64_t>>(0);
    const Date base = clockNow.load();
    VTClock::setForTesting([tick, base] { return base + std::chrono::seconds(tick->fetch_add(1)); });
    for (int d = 0; d < 4; ++d) {
        server->put("/d" + std::to_string(d), folderAttrs());
        for (int f = 0; f < 8; ++f) server->put("/d" + std::to_string(d) + "/f" + std::to_string(f), fileAttrs(f));
    }

    // The threads only count mismatches, and the total is checked once after they have all been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread makes each thread's choices repeatable, though not the order
            // in which the threads interleave.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 150; ++i) {
                const std::string folder = "/d" + std::to_string(random() % 4);
                const std::string file = folder + "/f" + std::to_string(random() % 8);
                // One in four steps lists a folder, one in four changes a file's size on the
                // server and the rest look up a file. Nothing is ever erased, so a lookup that
                // finds nothing or returns another path is an error.
                switch (random() % 4) {
                    case 0: {
                        VTLockedRecord r = cache->findObjectInCache(folder, true);
                        if (!r || !r->isFolder() || r->strVolumePathAndName != folder) ++wrong;
                        break;
                    }
                    case 1: {
                        // A size change on the server: the next refresh takes it.
                        server->put(file, fileAttrs(100 + i));
                        break;
                    }
                    default: {
                        VTLockedRecord r = cache->findObjectInCache(file);
                        if (!r || r->strVolumePathAndName != file) ++wrong;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Eight threads end up with a single engine, so engines are reused and not made per thread or
    // per request.
    EXPECT_EQ(cache->engineCount(), 1u);
}

TEST_F(VTInetCacheMgrTest, ConcurrentRefreshesNeverDropAnOpenOrDirtyFile) {
    params->iInetCacheFolderTimeout = 0;
    params->iInetCacheFileTimeout = 0;
    // The clock outlives the test body (the cache reads it when it goes, in TearDown), so it
    // holds what it reads itself.
    auto tick = std::make_shared<std::atomic<int64_t>>(0);
    const Date base = clockNow.load();
    VTClock::setForTesting([tick, base] { return base + std::chrono::seconds(tick->fetch_add(1)); });
    // The query runs on whichever thread is refreshing, so the table needs a lock of its own.
    std::mutex tableLock;
    std::set<std::string> openTable;  // local files open through a handle
    cache->setOpenFileQuery([&](const std::string& local) {
        std::lock_guard<std::mutex> g(tableLock);
        return openTable.count(local) > 0;
    });
    server->put("/w", folderAttrs());
    for (int f = 0; f < 8; ++f) {
        server->put("/w/f" + std::to_string(f), fileAttrs(f));
        putLocal("/w/f" + std::to_string(f), "copy");
    }
    ASSERT_TRUE(cache->findObjectInCache("/w", true));
    // f0 and f1 are in use, f2 is open and f3 is dirty, while f4 to f7 have only a clean copy.
    // That is the line drawn by f < 4 in the final check.
    for (int f : {0, 1}) cache->findObjectInCache("/w/f" + std::to_string(f))->iUseCount = 1;
    {
        std::lock_guard<std::mutex> g(tableLock);
        openTable.insert(cache->localPathFor("/w/f2"));
    }
    cache->dirtyJournal().markDirty("/w/f3");
    // The files vanish but the folder keeps its date, so it does not look changed and the losses
    // have to be found through listings.
    for (int f = 0; f < 8; ++f) server->erase("/w/f" + std::to_string(f));

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 100));
            for (int i = 0; i < 100; ++i) {
                if (random() % 3 == 0) {
                    // The namespace lock is taken before the record, so that listing the folder
                    // and clearing its names happen in the same lock order as in the other
                    // threads.
                    std::lock_guard<VTNamespaceLock> cacheGuard(cache->namespaceLock());
                    VTLockedRecord w = cache->findObjectInCache("/w", true);
                    if (w) w->setOfEntries.reset();  // the next one lists again
                } else {
                    cache->findObjectInCache("/w/f" + std::to_string(random() % 8));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int f = 0; f < 8; ++f) {
        const std::string path = "/w/f" + std::to_string(f);
        const bool keep = f < 4;
        // The lookup comes before the check on disk: it gives the cache a last chance to drop a
        // file that no thread happened to touch after it vanished.
        EXPECT_EQ(bool(cache->findObjectInCache(path)), keep) << path;
        EXPECT_EQ(localExists(path), keep) << path;
    }
}

}  // namespace

// The S3 back end against the fake S3 service (exact listings, failure plan, journal) and,
// where the real peer shows it, against s3rver.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "VTUnicodeForms.h"
#include "backends/VTInetS3.h"
#include "platform/foundation/Text.h"
#include "support/LogCapture.h"
#include "support/S3BackendUnderTest.h"
#include "support/TestHome.h"

namespace {

using vttest::S3Server;

// Drives the S3 back end through its engine calls and checks three things: the result codes, the
// objects left on the server and the requests that reached it. The fixture owns the fake service;
// begin() builds a profile, connects an engine and clears the journal, so a test sees only its own
// requests. JSON rules given to setPlan() make chosen requests fail, and are mostly set after
// begin() so that connecting still works. Two tests use a peer server instead, and the last one
// checks how composed and decomposed names are recorded.
const std::string kBucket = S3Server::kBucket;

// Reads in binary so that contents compare byte for byte. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // before an engine opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool containsLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

int countLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class S3FakeTest : public ::testing::Test {
protected:
    // remoteFolder: the profile's; "" shows the buckets at the volume's root.
    void begin(const std::string& remoteFolder = kBucket, std::vector<std::string> settings = {}) {
        settings_ = std::make_unique<vttest::S3TestSettings>(fake, std::move(settings));
        profile = vttest::makeS3Profile(fake, remoteFolder);
        // Without retries a planned failure reaches the caller instead of being hidden by a second
        // try, and request counts stay exact.
        profile->iInetCmdRetryCnt = 0;
        engine = std::dynamic_pointer_cast<VTInetS3>(profile->createInetEngine());
        ASSERT_TRUE(engine);
        ASSERT_EQ(engine->inetConnect(), 0u) << engine->m_strQLLastSubErrorStr();
        // Drops whatever connecting sent; tests that expect an empty journal or count its lines
        // rely on this.
        fake.clearJournal();
    }
    void TearDown() override {
        // The engine goes first, while the settings it was made under are still in place.
        engine.reset();
        settings_.reset();
    }
    // Checks the result code itself, so a test of a failing listing passes the code it expects and
    // still gets the entries to look at. Sorting makes the comparison independent of the order the
    // engine delivers.
    std::vector<std::string> names(const std::string& folder, uint64_t expected = 0,
                                   std::vector<VTFileSystemObjectPtr>* records = nullptr) {
        std::vector<std::string> entries;
        EXPECT_EQ(engine->inetDirectory(folder, &entries, records), expected) << folder;
        std::sort(entries.begin(), entries.end());
        return entries;
    }
    VTFileSystemObjectPtr properties(const std::string& path) {
        VTFileSystemObjectPtr record;
        // A missing item is no error: the call still returns 0 and the record stays null, so
        // callers test the pointer.
        EXPECT_EQ(engine->inetGetProperties(path, &record), 0u) << path;
        return record;
    }
    std::vector<std::string> keys(const std::string& bucket = kBucket) {
        std::vector<std::string> out;
        for (const auto& [key, content] : fake.objects(bucket)) out.push_back(key);
        return out;
    }
    std::string content(const std::string& key, const std::string& bucket = kBucket) {
        for (const auto& [k, c] : fake.objects(bucket))
            if (k == key) return c;
        // Tells an object that does not exist from one that is empty.
        return "<missing>";
    }

    vttest::TestHome home;
    vttest::S3Fake fake;
    std::shared_ptr<VTSiteParams> profile;
    std::shared_ptr<VTInetS3> engine;

private:
    std::unique_ptr<vttest::S3TestSettings> settings_;
};

// ---- Paths ----

TEST(VTInetS3, SplitsPathsAndChecksKeys) {
    vttest::TestHome home;
    auto profile = std::make_shared<VTSiteParams>();
    profile->strSiteServerType = "5";
    VTInetS3 s3(profile);
    struct Case {
        const char* path;
        const char* bucket;
        const char* key;
    } cases[] = {{"/photos/2015/a.jpg", "photos", "2015/a.jpg"},
                 {"/photos/2015/", "photos", "2015/"},
                 {"/photos", "photos", ""},
                 {"/photos/", "photos", ""},
                 {"/", "", "/"},
                 {"", "", ""}};
    for (const auto& c : cases) {
        // The call returns the key and leaves the bucket in the engine as a side effect, so it has
        // to come before the bucket is read. "/" follows "/photos/" in the table and must give an
        // empty bucket, which shows that the earlier one is not kept.
        EXPECT_EQ(s3.inetPreProcessS3URL(c.path), c.key) << c.path;
        EXPECT_EQ(s3.getEngine().bucket(), c.bucket) << c.path;
    }
    struct KeyCase {
        const char* key;
        bool ok;
    } keys[] = {{"a", true},      {"a/b", true},   {"a/", true},     {"", false},      {"a//b", false},
                {"a/../b", false}, {"./a", false},  {"a/.", false},   {"..", false},    {"a/b//", false}};
    // One slash at the end marks a folder and is allowed, so "a/" passes. An empty segment, "." or
    // ".." is refused wherever it stands, as in "a/b//" or "a/.".
    for (const auto& k : keys) EXPECT_EQ(VTInetS3::isRequestableKey(k.key), k.ok) << k.key;
    EXPECT_EQ(VTInetS3::endpointHost("https://s3.eu-west-1.amazonaws.com:443/path"), "s3.eu-west-1.amazonaws.com");
    EXPECT_EQ(VTInetS3::endpointHost("127.0.0.1"), "127.0.0.1");
}

// ---- Listings ----

TEST_F(S3FakeTest, PagesListEachEntryOnceAndFailuresListNothing) {
    for (const char* key : {"a.txt", "b/", "b/x", "c.txt", "d/y", "d/z", "e.txt", "f/", "g.txt", "h/1", "h/2", "h/3",
                            "h/4", "h/5"})
        fake.putObject(kBucket, key, "x");
    begin(kBucket, {"MaxKeys=2"});
    // Keys below a common prefix fold into one entry: d/y and d/z give "d", and the marker b/
    // together with b/x gives a single "b".
    const std::vector<std::string> all = {"a.txt", "b", "c.txt", "d", "e.txt", "f", "g.txt", "h"};
    // In "h" every page holds files only, so a page without a marker goes on after its last key.
    const std::vector<std::string> filesOnly = {"1", "2", "3", "4", "5"};
    EXPECT_EQ(names("/"), all);
    EXPECT_EQ(names("/h"), filesOnly);
    // Eight entries at two a page take four requests for the root alone, so a lower count would
    // mean that the page limit had no effect.
    EXPECT_GE(countLines(fake.journal(), "GET"), 4);

    struct Case {
        const char* name;
        const char* rule;
        uint64_t result;
    } cases[] = {
        {"page 2 fails", R"({"method": "GET", "path": "/vantora-test/", "skip": 1, "status": 500})", VT_E_INET_DIRECTORY},
        {"pages without a marker", R"({"method": "GET", "path": "/vantora-test/", "kind": "nomarker", "times": -1})", 0},
        {"prefixes again on later pages",
         R"({"method": "GET", "path": "/vantora-test/", "kind": "repeatprefixes", "times": -1})", 0},
        {"a page that does not advance", R"({"method": "GET", "path": "/vantora-test/", "kind": "stuck", "times": -1})",
         VT_E_INET_DIRECTORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.setPlan({c.rule});
        fake.clearJournal();
        std::vector<VTFileSystemObjectPtr> records;
        const std::vector<std::string> listed = names("/", c.result, &records);
        // A failed listing must not hand out part of a folder. In the first case page 1 is read in
        // full before page 2 fails, and even so both the names and the records have to be empty.
        if (c.result == 0) {
            EXPECT_EQ(listed, all);
            EXPECT_EQ(names("/h"), filesOnly);
        } else {
            EXPECT_TRUE(listed.empty());
            EXPECT_TRUE(records.empty());
            EXPECT_LE(countLines(fake.journal(), "GET"), 3) << "the paging must end";
        }
    }
}

TEST_F(S3FakeTest, AFailedBucketListListsNothing) {
    // An empty remote folder puts the buckets at the root, so listing "/" asks for the list of
    // buckets.
    begin("");
    fake.setPlan({R"({"method": "GET", "path": "/", "status": 503})"});
    EXPECT_TRUE(names("/", VT_E_INET_DIRECTORY).empty());
    // The rule gives no "times" and is used up by the first listing, so the second shows that a
    // failure leaves the engine usable.
    EXPECT_EQ(names("/"), std::vector<std::string>{kBucket});
}

TEST_F(S3FakeTest, RecordsCarryTheirVolumeAndServerPaths) {
    fake.putObject(kBucket, "d/x.txt", "12345");
    fake.putObject(kBucket, "d/sub/y", "y");
    fake.putObject(kBucket, "d/obj/", "");
    begin("");
    std::vector<VTFileSystemObjectPtr> records;
    names("/" + kBucket, 0, &records);
    // No key is named d or d/; the folder exists only as the common prefix of three keys and must
    // still give exactly one record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->strVolumePathAndName, "/" + kBucket + "/d");
    EXPECT_EQ(records[0]->strRemotePathAndName, "/" + kBucket + "/d");

    records.clear();
    names("/" + kBucket + "/d", 0, &records);
    // Keyed by path, the records can be checked whatever their order. Three distinct paths also
    // mean that no record was given another one's path.
    std::map<std::string, VTFileSystemObjectPtr> byPath;
    for (const auto& r : records) byPath[r->strVolumePathAndName] = r;
    ASSERT_EQ(byPath.size(), 3u);
    const std::string d = "/" + kBucket + "/d";
    EXPECT_EQ(byPath[d + "/x.txt"]->strRemotePathAndName, d + "/x.txt");
    EXPECT_EQ(byPath[d + "/x.txt"]->fileSize(), 5u);
    EXPECT_TRUE(byPath[d + "/sub"]->isFolder());
    // sub is a folder only because a key lies below it, while obj is one through its own key
    // ending in a slash. Both have to look alike to the caller.
    EXPECT_TRUE(byPath[d + "/obj"]->isFolder());
    EXPECT_EQ(byPath[d + "/obj"]->fileSize(), 0u);

    // A listed date and the same object's HEAD date are one moment, read as UTC.
    VTFileSystemObjectPtr head = properties(d + "/x.txt");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->strVolumePathAndName, d + "/x.txt");
    // Two dates that were never set would be equal, so the comparison below proves something only
    // once this holds.
    EXPECT_NE(head->GetModificationDate(), platform::Date{});
    // An HTTP date has whole seconds only, while a date in a listing can carry fractions, so both
    // are cut to seconds.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(head->GetModificationDate()),
              std::chrono::floor<std::chrono::seconds>(byPath[d + "/x.txt"]->GetModificationDate()));
}

// A folder whose name is also the listed folder's, in any case, is listed.
TEST_F(S3FakeTest, FoldersNamedLikeTheirParentAreListed) {
    // The bucket is named b too, so the last key has the path /b/b/b/b and repeats its parent's
    // name at each level.
    for (const char* key : {"b/x", "B/y", "b/b/b"}) fake.putObject("b", key, "x");
    begin("");
    EXPECT_EQ(names("/b"), (std::vector<std::string>{"B", "b"}));
    EXPECT_EQ(names("/b/b"), (std::vector<std::string>{"b", "x"}));
}

// ---- Properties ----

TEST_F(S3FakeTest, PropertiesFindExactlyTheItemAsked) {
    // The names are close neighbours on purpose. In byte order "-" and "." come before "/", so a
    // listing by the prefix d gives d-x/ and d.txt first and d/ only third. With two entries a
    // page, a lookup of /d that stopped at the first page would miss it.
    for (const char* key : {"d/x", "d.txt", "d-x/w", "e-x/", "f/"}) fake.putObject(kBucket, key, "abc");
    for (int i = 0; i < 3; ++i) fake.putObject(kBucket, "c" + std::to_string(i), "x");
    begin(kBucket, {"MaxKeys=2"});
    struct Case {
        const char* path;
        bool found;
        bool folder;
    } cases[] = {{"/d", true, true},     {"/dx", false, false}, {"/d.txt", true, false}, {"/e", false, false},
                 {"/f", true, true},     {"/d-x", true, true},  {"/d/x", true, false},  {"/c2", true, false},
                 {"/missing", false, false}};
    for (const auto& c : cases) {
        VTFileSystemObjectPtr record = properties(c.path);
        EXPECT_EQ(static_cast<bool>(record), c.found) << c.path;
        // Nothing more to check for an item that should be missing: /e must not be answered with
        // its longer neighbour e-x/.
        if (!record) continue;
        EXPECT_EQ(record->isFolder(), c.folder) << c.path;
        EXPECT_EQ(record->strVolumePathAndName, c.path);
        if (c.folder) {
            EXPECT_EQ(record->fileSize(), 0u) << c.path;
        }
    }
}

TEST_F(S3FakeTest, BucketsExistOnlyWhenTheyAnswer) {
    begin("");
    VTFileSystemObjectPtr root = properties("/");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isFolder());
    VTFileSystemObjectPtr bucket = properties("/" + kBucket);
    ASSERT_TRUE(bucket);
    EXPECT_TRUE(bucket->isFolder());
    EXPECT_FALSE(properties("/no-such-bucket"));
    // A refusal must not pass for absence. The unknown bucket above gives 0 with no record, but a
    // 403 has to come back as an error, or a caller could take an existing bucket for a missing
    // one.
    fake.setPlan({R"({"method": "HEAD", "path": "/vantora-test", "status": 403, "code": "AccessDenied"})"});
    VTFileSystemObjectPtr none;
    EXPECT_EQ(engine->inetGetProperties("/" + kBucket, &none), VT_E_INET_GETPROP);
}

// ---- Renames ----

TEST_F(S3FakeTest, AFolderRenameStopsAtTheFirstFailure) {
    for (const char* key : {"n/a", "n/b", "n/c"}) fake.putObject(kBucket, key, key);
    begin();
    fake.setPlan({R"({"method": "PUT", "path": "/vantora-test/m/b", "times": -1})"});
    EXPECT_EQ(engine->inetRename("/n", "/m"), VT_E_INET_RENAME);
    // A folder is renamed key by key, each source deleted after its own copy. n/a has therefore
    // moved already and is not brought back, n/b keeps its source because its copy failed, and n/c
    // is never reached.
    EXPECT_EQ(keys(), (std::vector<std::string>{"m/a", "n/b", "n/c"}));
    EXPECT_EQ(content("m/a"), "n/a");
}

TEST_F(S3FakeTest, RenamesTouchOnlyTheObjectsTheyName) {
    fake.putObject("b1", "x", "b1 x");
    fake.putObject("b2", "x", "b2 x");
    fake.putObject("b2", "y", "b2 y");
    fake.putObject("b1", "dir/z", "z");
    begin("");
    // The target exists already and is overwritten, and both buckets hold an x, so a copy or
    // delete sent to the wrong bucket would show in the contents checked below.
    ASSERT_EQ(engine->inetRename("/b1/x", "/b2/y"), 0u);
    EXPECT_EQ(keys("b1"), std::vector<std::string>{"dir/z"});
    EXPECT_EQ(content("x", "b2"), "b2 x");
    EXPECT_EQ(content("y", "b2"), "b1 x");
    for (const std::string& line : fake.journal())
        if (line.rfind("GET", 0) != 0 && line.rfind("HEAD", 0) != 0) {
            // Reads may go anywhere, but a request that changes something must name the source or
            // the target. The blank after the path keeps a longer key such as /b1/xy from
            // matching.
            EXPECT_TRUE(line.find("/b1/x ") != std::string::npos || line.find("/b2/y ") != std::string::npos) << line;
        }

    struct Case {
        const char* from;
        const char* to;
    } refused[] = {{"/b1", "/b2"}, {"/b1/dir", "/b2"}, {"/b1", "/b2/new"}, {"/b1/dir", "/b1/dir/inside"}};
    // A bucket can be neither source nor target, and a folder cannot move into itself. Each
    // refusal has to come before the first change, so the journal may hold reads only.
    for (const auto& c : refused) {
        fake.clearJournal();
        EXPECT_EQ(engine->inetRename(c.from, c.to), VT_E_INET_RENAME) << c.from << " -> " << c.to;
        for (const std::string& line : fake.journal())
            EXPECT_TRUE(line.rfind("GET", 0) == 0 || line.rfind("HEAD", 0) == 0) << line;
    }
    EXPECT_EQ(keys("b1"), std::vector<std::string>{"dir/z"});
    EXPECT_EQ(keys("b2"), (std::vector<std::string>{"x", "y"}));
    // A rename onto itself moves nothing and deletes nothing.
    EXPECT_EQ(engine->inetRename("/b2/x", "/b2/x"), 0u);
    // Source and target are one key here, so a copy followed by deleting the source would leave no
    // object at all.
    EXPECT_EQ(content("x", "b2"), "b2 x");
}

// ---- Object requests ----

TEST_F(S3FakeTest, ABucketIsNoObject) {
    fake.putObject(kBucket, "k", "keep");
    begin("");
    const std::string local = home.file("local.bin");
    writeFile(local, "local content");
    EXPECT_EQ(engine->inetDeleteFile("/" + kBucket), VT_E_INET_DELETEFILE);
    EXPECT_EQ(engine->inetUpload("/" + kBucket, local), VT_E_INET_UPLOAD);
    EXPECT_EQ(engine->inetDownload("/" + kBucket, home.file("down.bin")), VT_E_INET_DOWNLOAD);
    EXPECT_FALSE(std::filesystem::exists(home.file("down.bin")));
    // These paths have no key, and a request without one addresses the bucket itself: a DELETE
    // would then be aimed at the bucket. They have to be refused before anything is sent.
    EXPECT_TRUE(fake.journal().empty());
    EXPECT_EQ(keys(), std::vector<std::string>{"k"});
}

TEST_F(S3FakeTest, OnlyAnEmptyFolderIsRemoved) {
    // full/ has a marker and a child, empty/ a marker only, and bare exists just as the prefix of
    // bare/x.
    for (const char* key : {"full/", "full/a", "empty/", "bare/x"}) fake.putObject(kBucket, key, "");
    begin();
    EXPECT_EQ(engine->inetRemoveDirectory("/full"), VT_E_INET_RMDIR);
    EXPECT_EQ(engine->inetRemoveDirectory("/bare"), VT_E_INET_RMDIR);
    EXPECT_EQ(engine->inetRemoveDirectory("/missing"), VT_E_INET_RMDIR);
    EXPECT_EQ(keys(), (std::vector<std::string>{"bare/x", "empty/", "full/", "full/a"}));
    EXPECT_EQ(engine->inetRemoveDirectory("/empty"), 0u);
    // Only the marker of the empty folder is gone; the three refused removals changed nothing.
    EXPECT_EQ(keys(), (std::vector<std::string>{"bare/x", "full/", "full/a"}));
}

TEST_F(S3FakeTest, KeysThatCannotBePathsAreNeverRequested) {
    for (const char* key : {"k/a/../b", "k/a//b", "k/./c", "k/ok"}) fake.putObject(kBucket, key, "x");
    begin();
    // "a" is listed because k/a/ is a usable path, although neither key below it is. "." from
    // k/./c is left out.
    EXPECT_EQ(names("/k"), (std::vector<std::string>{"a", "ok"}));
    EXPECT_TRUE(names("/k/a").empty());
    // Keys that cannot be requested are passed over and do not make the rename fail: k/ok moves,
    // the other three stay where they were.
    EXPECT_EQ(engine->inetRename("/k", "/k2"), 0u);
    for (const std::string& line : fake.journal()) {
        // A dot segment can be resolved before the request arrives and would then name another
        // object, so such a path must not appear even in a read.
        EXPECT_EQ(line.find("/../"), std::string::npos) << line;
        EXPECT_EQ(line.find("/./"), std::string::npos) << line;
        EXPECT_EQ(line.find("a//"), std::string::npos) << line;
    }
    EXPECT_EQ(keys(), (std::vector<std::string>{"k/./c", "k/a/../b", "k/a//b", "k2/ok"}));
}

TEST_F(S3FakeTest, UploadsInPartsAreExactAndAFailedOneLeavesNothing) {
    begin(kBucket, {"SimpleUploadLimit=1024"});
    struct Case {
        const char* name;
        size_t size;
        bool multipart;
    } cases[] = {{"/zero", 0, false}, {"/below", 1023, false}, {"/limit", 1024, false}, {"/above", 1025, true}};
    // The limit itself still counts as simple: 1024 bytes go in one PUT, and 1025 start an upload
    // in parts, seen by "?uploads" in the journal.
    for (const auto& c : cases) {
        std::string data;
        // Since 7 is odd, the pattern runs through all 256 byte values, so zeros, line ends and
        // high bytes are all tried in the larger files.
        for (size_t i = 0; i < c.size; ++i) data += static_cast<char>(i * 7 + 3);
        const std::string local = home.file("up.bin");
        writeFile(local, data);
        fake.clearJournal();
        ASSERT_EQ(engine->inetUpload(c.name, local), 0u) << c.name;
        EXPECT_EQ(content(std::string(c.name).substr(1)), data) << c.name;
        EXPECT_EQ(containsLine(fake.journal(), "?uploads"), c.multipart) << c.name;
        ASSERT_EQ(engine->inetDownload(c.name, home.file("down.bin")), 0u);
        EXPECT_EQ(readFile(home.file("down.bin")), data) << c.name;
    }

    // Two parts, the second refused; then a completion that answers 200 with an error.
    std::string big(8 * 1024 * 1024 + 10, 'b');
    writeFile(home.file("big.bin"), big);
    struct Failure {
        const char* name;
        const char* rule;
    } failures[] = {{"a failed part", R"({"method": "PUT", "query": "partNumber=2"})"},
                    {"an error in a 200 reply", R"({"method": "POST", "query": "uploadId=", "kind": "error200"})"}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        fake.setPlan({f.rule});
        fake.clearJournal();
        EXPECT_EQ(engine->inetUpload("/big", home.file("big.bin")), VT_E_INET_UPLOAD);
        // Parts already sent stay on the server until the upload is completed or aborted, so each
        // failure has to be followed by a DELETE for that upload.
        EXPECT_TRUE(containsLine(fake.journal(), "DELETE")) << "the upload must be aborted";
        EXPECT_EQ(fake.openUploads(), 0);
        EXPECT_EQ(content("big"), "<missing>");
    }
}

// A file of one part more than go at once, each part's bytes its own.
std::string partsOfTheirOwn(size_t extraParts) {
    using platform::netkit::S3Component;
    // The 100 bytes at the end make a last, short part: with one extra part the file has
    // kPartsInParallel + 2 parts in all.
    std::string data((S3Component::kPartsInParallel + extraParts) * S3Component::kMinPartSize + 100, '\0');
    // The part's index shifts the pattern, so two parts put together in the wrong order give
    // different content at the same length.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('A' + i / S3Component::kMinPartSize + (i % 251));
    return data;
}

TEST_F(S3FakeTest, ManyPartsGoAtOnceAndAreCompletedInOrder) {
    begin(kBucket, {"SimpleUploadLimit=1024"});
    const int inParallel = static_cast<int>(platform::netkit::S3Component::kPartsInParallel);
    const std::string data = partsOfTheirOwn(1);
    writeFile(home.file("many.bin"), data);
    // The first parts are answered only once all of them are in flight, the last arrived
    // first; the fake refuses a completion whose parts are not in ascending order.
    fake.holdRequests("partNumber=", inParallel);
    ASSERT_EQ(engine->inetUpload("/many", home.file("many.bin")), 0u) << engine->m_strQLLastSubErrorStr();
    EXPECT_TRUE(fake.gathered()) << "the first parts were not sent at once";
    EXPECT_EQ(countLines(fake.journal(), "partNumber="), inParallel + 2);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both contents, which are many
    // megabytes long.
    EXPECT_TRUE(content("many") == data) << "the object differs from the file";
}

// The first parts are held until all are in flight; then one of them is answered and
// refused while the others wait, or the engine is cancelled from another thread. No part
// of the upload starts after that, and the abort goes out once every part request ended.
TEST_F(S3FakeTest, ManyPartsStopAtAFailureBeforeTheUploadIsAborted) {
    const int inParallel = static_cast<int>(platform::netkit::S3Component::kPartsInParallel);
    struct Case {
        const char* name;
        bool cancel;
        uint64_t expected;
    } cases[] = {{"a refused part", false, VT_E_INET_UPLOAD}, {"a cancel from another thread", true, VT_E_CANCELLED}};
    begin(kBucket, {"SimpleUploadLimit=1024"});
    // No inactivity limit: held parts end early only when they are stopped.
    profile->iInetCmdTimeout = 0;
    // begin() connected under the earlier limit; that connection is dropped so the uploads below
    // start again with the new one.
    engine->inetDisconnect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearJournal();
        // Two extra parts and the short one make three more than go at once, so parts are still
        // waiting to start when the failure or the cancel comes.
        writeFile(home.file("many.bin"), partsOfTheirOwn(2));
        if (c.cancel) {
            // No part is answered in this case, so nothing but the cancel can end the upload.
            fake.holdRequests("partNumber=", 0);
        } else {
            fake.holdRequests("partNumber=", inParallel, 1);
            fake.setPlan({R"({"method": "PUT", "query": "partNumber=", "status": 500})"});
        }
        uint64_t result = 0;
        // The upload blocks while its parts are held, so it needs a thread of its own. result is
        // read only after join(), which makes the write in the thread visible here.
        std::thread upload([&] { result = engine->inetUpload("/many", home.file("many.bin")); });
        if (c.cancel) {
            // Cancelling before all parts are in flight would test less, so the loop waits for
            // them, up to 6000 times 10 ms, about a minute, before the check below fails.
            for (int i = 0; i < 6000 && fake.heldRequests() < inParallel; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(fake.heldRequests(), inParallel);
            engine->inetCancel();
        }
        upload.join();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(fake.openUploads(), 0) << "the upload must be aborted";
        // Released only after the upload has returned, so a late answer to a held part cannot be
        // what ended it.
        fake.releaseHeld();
        const std::vector<std::string> arrived = fake.arrivals();
        const auto isPart = [](const std::string& line) { return line.find("partNumber=") != std::string::npos; };
        const auto abort = std::find_if(arrived.begin(), arrived.end(), [](const std::string& line) {
            return line.rfind("DELETE ", 0) == 0 && line.find("uploadId=") != std::string::npos;
        });
        ASSERT_NE(abort, arrived.end());
        // Exactly the first group of parts may stand before the abort: one more would mean that a
        // part started after the stop. A part behind the abort, checked next, could leave data on
        // the server again.
        EXPECT_EQ(std::count_if(arrived.begin(), abort, isPart), inParallel) << ::testing::PrintToString(arrived);
        EXPECT_FALSE(std::any_of(abort, arrived.end(), isPart)) << ::testing::PrintToString(arrived);
        EXPECT_EQ(content("many"), "<missing>");
        // Clears the rule so that it cannot reach the next case.
        fake.setPlan({});
    }
}

TEST_F(S3FakeTest, ACopyAnsweredWithAnErrorIsAFailedRename) {
    fake.putObject(kBucket, "from", "data");
    begin();
    fake.setPlan({R"({"method": "PUT", "path": "/vantora-test/to", "kind": "error200"})"});
    EXPECT_EQ(engine->inetRename("/from", "/to"), VT_E_INET_RENAME);
    // The reply has status 200 with an error in its body. Going by the status alone, the rename
    // would delete the source although no copy exists.
    EXPECT_EQ(keys(), std::vector<std::string>{"from"});
}

// ---- Connecting ----

TEST_F(S3FakeTest, AKeyLimitedToOneBucketConnects) {
    // Set before any engine connects, and begin() is not used, because connecting is what is
    // tested here.
    fake.setPlan({R"({"method": "GET", "path": "/", "status": 403, "code": "AccessDenied", "times": -1})"});
    vttest::S3TestSettings settings(fake);
    auto limited = vttest::makeS3Profile(fake);
    limited->iInetCmdRetryCnt = 0;
    // A profile with a bucket can do without the list of all buckets, so its refusal is no
    // obstacle. The second profile shows the buckets at its root, needs that list, and therefore
    // fails.
    EXPECT_EQ(limited->createInetEngine()->inetConnect(), 0u);
    auto everything = vttest::makeS3Profile(fake, "");
    everything->iInetCmdRetryCnt = 0;
    EXPECT_EQ(everything->createInetEngine()->inetConnect(), VT_E_INET_CONNECT);
}

TEST_F(S3FakeTest, VirtualHostsAreSignedAndTheSecretIsNeverLogged) {
    vttest::LogCapture log(2);
    vttest::S3TestSettings settings(fake);
    auto p = vttest::makeS3Profile(fake);
    // Virtual hosting puts the bucket in front of the host, giving vantora-test.s3.localhost, so a
    // name is needed here and a plain IP address would not do.
    p->strSiteHostNameOrIP = "s3.localhost";
    p->bSiteS3UseVirtualHosting = true;
    p->bInetTraceProtocol = true;
    auto s3 = p->createInetEngine();
    writeFile(home.file("v.txt"), "virtual");
    ASSERT_EQ(s3->inetUpload("/v.txt", home.file("v.txt")), 0u) << s3->m_strQLLastSubErrorStr();
    EXPECT_EQ(content("v.txt"), "virtual");
    EXPECT_TRUE(containsLine(fake.journal(), "PUT vantora-test.s3.localhost:"));
    EXPECT_FALSE(log.contains(S3Server::kSecretKey));
    // The missing secret means something only if the protocol trace was really written, which this
    // line confirms.
    EXPECT_TRUE(log.contains("HTTP REQUEST"));
}

// ---- On the peer ----

TEST(VTInetS3Peer, AWrongSecretIsRefusedWithTheServersReason) {
    vttest::TestHome home;
    vttest::S3Peer peer;
    auto p = vttest::makeS3Profile(peer);
    p->SetSitePassword("not the secret");
    p->iInetCmdRetryCnt = 0;
    auto s3 = p->createInetEngine();
    EXPECT_EQ(s3->inetConnect(), VT_E_INET_CONNECT);
    // The code alone would also fit an unreachable server; the server's own reason shows that the
    // signature was checked and refused.
    EXPECT_NE(s3->m_strQLLastSubErrorStr().find("SignatureDoesNotMatch"), std::string::npos)
        << s3->m_strQLLastSubErrorStr();
}

// The peer lists keys in another order than S3: paging is tried on names it orders alike.
TEST(VTInetS3Peer, PagesFollowTheMarker) {
    vttest::TestHome home;
    vttest::S3Peer peer;
    vttest::S3TestSettings settings(peer, {"MaxKeys=3"});
    auto p = vttest::makeS3Profile(peer);
    auto s3 = p->createInetEngine();
    std::vector<std::string> expected;
    writeFile(home.file("f"), "f");
    for (int i = 0; i < 10; ++i) {
        char name[16];
        // Four digits with leading zeros keep text order and number order the same, from f0000 to
        // f0009. Ten names at three a page take four pages.
        std::snprintf(name, sizeof name, "f%04d", i);
        expected.push_back(name);
        ASSERT_EQ(s3->inetUpload(std::string("/") + name, home.file("f")), 0u);
    }
    std::vector<std::string> listed;
    ASSERT_EQ(s3->inetDirectory("/", &listed, nullptr), 0u);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
}

TEST(VTUnicodeForms, PrecomposedNamesAreRecorded) {
    vttest::TestHome home;
    // The literal is split before the e because e is a hex digit and would be read as part of
    // \x9F. Only the \xC3\xBC character has a decomposed form, and that is enough to make the two
    // strings differ.
    const std::string nfc = platform::text::nfc("Gr\xC3\xBC\xC3\x9F" "e"), nfd = platform::text::nfd(nfc);
    struct Case {
        std::string name;
        bool precomposed;
    } cases[] = {{"plain.txt", false}, {nfc, true}, {nfd, false}};
    for (const auto& c : cases) {
        // A new site for each case: the composed and the decomposed name lead to the same map key,
        // so the last case would otherwise find the entry of the one before.
        VTSiteParams site;
        auto record = VTFileSystemObject::create({}, "/dir/" + c.name, "", "");
        VTRecordUnicodeForms(site, *record, c.name);
        EXPECT_EQ(record->bPrecomposed, c.precomposed) << c.name;
        // The map is asked by the decomposed path and has an entry only where the composed form
        // differs. plain.txt is the same in both forms, and a name that is already decomposed
        // needs no way back.
        EXPECT_EQ(site.precomposeMapValueForKey(platform::text::nfd("/dir/" + c.name)).has_value(), c.precomposed)
            << c.name;
        if (c.precomposed) {
            EXPECT_EQ(site.precomposeMapValueForKey("/dir/" + nfd), "/dir/" + nfc);
        }
    }
}

}  // namespace

/*
 * Checks property lists in their XML and binary forms: values written and parsed back, lists from
 * other writers, damaged or hostile input, and files read and replaced on disk. everyType supplies
 * the value for the round trip and for several file tests. The binary builders lay out a header,
 * the objects, an offset table and a 32-byte trailer, so each test can bend exactly one property
 * of a list. The file tests work in a TempDir and list the folder afterwards, which exposes
 * temporary files left behind.
 */
#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "support/TempDir.h"

namespace platform {
namespace {

using std::chrono::seconds;
using std::chrono::milliseconds;

// Counts whole seconds from 1970 in UTC; 978307200 is 2001-01-01T00:00:00Z.
Date unixTime(int64_t s) { return Date(seconds(s)); }

// A file that cannot be opened reads as empty text, so callers compare against content they know
// to exist.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream closes on return, so the text is in the file before the next call reads it.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
std::vector<std::string> folderEntries(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One dictionary with the edge values of each kind, empty containers and nesting, so that a single
// comparison covers them together.
Value everyType() {
    Dict nested;
    nested["inner"] = Value("value");
    nested["number"] = Value(7);
    Array list;
    list.emplace_back(1);
    list.emplace_back("two");
    list.emplace_back(Array{});
    list.emplace_back(Dict{{"k", Value(false)}});

    Dict d;
    d["true"] = Value(true);
    d["false"] = Value(false);
    d["zero"] = Value(0);
    d["negative"] = Value(-1);
    // Beyond the 32-bit range, as is 2^40 below; a reader that narrows integers would change both.
    d["negativeLarge"] = Value(int64_t{-5000000000});
    d["min"] = Value(INT64_MIN);
    d["large"] = Value(int64_t{1} << 40);
    d["max"] = Value(INT64_MAX);
    d["real"] = Value(3.25);
    // 0.1 has no exact binary form, so the writer must print enough digits for the parser to reach
    // the same double again.
    d["tenth"] = Value(0.1);
    d["negativeReal"] = Value(-1e-300);
    // Mixes multi-byte characters with the markup characters that have to be escaped in XML.
    d["text"] = Value("Grüße aus Köln <&> \"quoted\" 'single'");
    d["empty"] = Value("");
    d["date"] = Value(unixTime(1700000000));
    d["before2001"] = Value(unixTime(631152000));  // 1990-01-01
    // Zero and bytes above 127 would show up a conversion that stops at NUL or treats bytes as
    // signed.
    d["data"] = Value(Data{0, 1, 127, 128, 200, 255});
    d["emptyData"] = Value(Data{});
    d["list"] = Value(std::move(list));
    d["nested"] = Value(std::move(nested));
    d["Schlüssel <&>"] = Value("key with umlauts and markup");
    return Value(std::move(d));
}

TEST(PropertyListTest, RoundTripKeepsEveryType) {
    Value original = everyType();
    std::string xml = plist::toXml(original);
    auto parsed = plist::parse(xml);
    // The generated XML is attached to the failure message, since the two values alone would not
    // show which side went wrong.
    ASSERT_TRUE(parsed.has_value()) << xml;
    EXPECT_EQ(*parsed, original) << xml;

    // Spot checks of the exact types, beyond equality.
    const Value* negative = parsed->find("negative");
    ASSERT_NE(negative, nullptr);
    EXPECT_TRUE(negative->isInteger());
    // Read as unsigned 64-bit, -1 would come back as 18446744073709551615.
    EXPECT_EQ(negative->longLongValue(), -1);
    EXPECT_EQ(parsed->find("min")->longLongValue(), INT64_MIN);
    EXPECT_EQ(parsed->find("max")->longLongValue(), INT64_MAX);
    EXPECT_TRUE(parsed->find("true")->isBool());
    EXPECT_TRUE(parsed->find("real")->isReal());
    EXPECT_EQ(*parsed->find("date")->date(), unixTime(1700000000));
    EXPECT_EQ(*parsed->find("data")->data(), (Data{0, 1, 127, 128, 200, 255}));
    EXPECT_EQ(*parsed->find("text")->string(), "Grüße aus Köln <&> \"quoted\" 'single'");
}

TEST(PropertyListTest, WritesTheStandardXmlForm) {
    Dict d;
    d["a<&>"] = Value("x<&>y");
    d["n"] = Value(-1);
    d["when"] = Value(unixTime(978307200));
    std::string xml = plist::toXml(Value(d));
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << xml;
    EXPECT_NE(xml.find("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""),
              std::string::npos);
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
    // Keys need the same escaping as string values.
    EXPECT_NE(xml.find("<key>a&lt;&amp;&gt;</key>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<string>x&lt;&amp;&gt;y</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<integer>-1</integer>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<date>2001-01-01T00:00:00Z</date>"), std::string::npos) << xml;
}

TEST(PropertyListTest, NullsHaveNoXmlForm) {
    Dict d;
    d["kept"] = Value(1);
    d["dropped"] = Value();
    // The list closes up when its null is left out: 2 moves from index 2 to index 1. In a
    // dictionary the key goes together with its null value.
    d["list"] = Value(Array{Value(1), Value(), Value(2)});
    auto parsed = plist::parse(plist::toXml(Value(d)));
    ASSERT_TRUE(parsed.has_value());
    Dict expected;
    expected["kept"] = Value(1);
    expected["list"] = Value(Array{Value(1), Value(2)});
    EXPECT_EQ(*parsed, Value(expected));

    // A null at the top cannot just be left out, as the list needs a root; it reads back as an
    // empty dictionary.
    auto empty = plist::parse(plist::toXml(Value()));
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(empty->isDict());
    EXPECT_TRUE(empty->dict()->empty());
}

TEST(PropertyListTest, ParsesXmlWrittenByAnotherProgram) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- written by hand -->
<dict>
    <key>Enabled</key>
    <true/>
    <key>Disabled</key>
    <false/>
    <key>Count</key>
    <integer>0</integer>
    <key>Negative</key>
    <integer>-17</integer>
    <key>Answer</key>
    <string>YES</string>
    <key>Ratio</key>
    <real>1.5</real>
    <key>Created</key>
    <date>2001-01-01T00:00:00Z</date>
    <key>Later</key>
    <date>2023-11-14T22:13:20Z</date>
    <key>Blob</key>
    <data>
    AIDl/w==
    </data>
    <key>Caf&#233; &amp; Bar</key>
    <string>Straße</string>
    <key>Items</key>
    <array>
        <string>one</string>
        <dict/>
        <array/>
    </array>
</dict>
</plist>
)";
    auto v = plist::parse(xml);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->isDict());
    EXPECT_EQ(*v->find("Enabled"), Value(true));
    EXPECT_EQ(*v->find("Disabled"), Value(false));
    EXPECT_EQ(*v->find("Count"), Value(0));
    EXPECT_EQ(*v->find("Negative"), Value(-17));
    EXPECT_EQ(*v->find("Answer"), Value("YES"));
    // The text stays a string, yet boolValue() reads YES as true.
    EXPECT_TRUE(v->find("Answer")->boolValue());
    EXPECT_EQ(*v->find("Ratio"), Value(1.5));
    // Dates are UTC, whatever the local zone (the tests run in Europe/Berlin).
    EXPECT_EQ(*v->find("Created"), Value(unixTime(978307200)));
    EXPECT_EQ(*v->find("Later"), Value(unixTime(1700000000)));
    // The base64 text AIDl/w== stands for these four bytes; the line breaks and indentation around
    // it are ignored.
    EXPECT_EQ(*v->find("Blob"), Value(Data{0x00, 0x80, 0xE5, 0xFF}));
    // The key matches only after the numeric reference and &amp; have been resolved, and it is
    // then looked up as UTF-8.
    EXPECT_EQ(*v->find("Café & Bar"), Value("Straße"));
    EXPECT_EQ(*v->find("Items"), Value(Array{Value("one"), Value(Dict{}), Value(Array{})}));
}

TEST(PropertyListTest, ParsesAScalarAtTheTop) {
    auto v = plist::parse("<plist version=\"1.0\"><string>only</string></plist>");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, Value("only"));
}

TEST(PropertyListTest, ParsesWithByteOrderMarkAndLeadingBlanks) {
    // Three mark bytes, a newline and two blanks precede the root element, so the format cannot be
    // told from the first byte alone.
    auto v = plist::parse("\xEF\xBB\xBF\n  <plist version=\"1.0\"><true/></plist>");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, Value(true));
}

TEST(PropertyListTest, ClampsUnsignedIntegersAboveInt64) {
    // 2^64-1 and 2^63 exceed the signed range and become 2^63-1 instead of wrapping to negative
    // numbers. The last two inputs are the exact limits and pass unchanged.
    auto v = plist::parse(
        "<plist version=\"1.0\"><array><integer>18446744073709551615</integer>"
        "<integer>9223372036854775808</integer><integer>-9223372036854775808</integer>"
        "<integer>9223372036854775807</integer></array></plist>");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, Value(Array{Value(INT64_MAX), Value(INT64_MAX), Value(INT64_MIN),
                              Value(INT64_MAX)}));
}

// Made by libplist's plist_to_bin from a dictionary of every kind of value.
const std::string kBinaryList(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd8\x01\x03\x05\x07\x09\x0b\x0d"
    "\x0f\x02\x04\x06\x08\x0a\x0c\x0e\x10\x58\x6e\x65\x67\x61\x74\x69"
    "\x76\x65\x13\xff\xff\xff\xff\xff\xff\xff\xd6\x53\x6d\x61\x78\x13"
    "\x7f\xff\xff\xff\xff\xff\xff\xff\x5a\x62\x65\x66\x6f\x72\x65\x32"
    "\x30\x30\x31\x33\xbf\xe0\x00\x00\x00\x00\x00\x00\x59\x61\x66\x74"
    "\x65\x72\x32\x30\x30\x31\x33\x3f\xf4\x00\x00\x00\x00\x00\x00\x53"
    "\x75\x69\x64\x80\x07\x54\x74\x65\x78\x74\x65\x00\x47\x00\x72\x00"
    "\xfc\x00\xdf\x00\x65\x54\x64\x61\x74\x61\x43\x00\x80\xff\x54\x6c"
    "\x69\x73\x74\xa2\x11\x12\x09\x22\x3f\x00\x00\x00\x08\x19\x22\x2b"
    "\x2f\x38\x43\x4c\x56\x5f\x63\x65\x6a\x75\x7a\x7e\x83\x86\x87\x00"
    "\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x13\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x8c",
    191);

TEST(PropertyListTest, ParsesBinaryLists) {
    // The constant is built with an explicit length of 191 because it holds zero bytes, at which a
    // plain C string would end.
    auto v = plist::parse(kBinaryList);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->isDict());
    EXPECT_EQ(*v->find("negative"), Value(-42));
    EXPECT_EQ(*v->find("max"), Value(INT64_MAX));
    // Binary dates keep fractions of a second, also before 2001.
    EXPECT_EQ(*v->find("before2001"), Value(unixTime(978307200) - milliseconds(500)));
    // This date lies 1.25 seconds after the start of 2001, hence the whole second plus 250 ms.
    EXPECT_EQ(*v->find("after2001"), Value(unixTime(978307201) + milliseconds(250)));
    // A uid has no kind of its own here and arrives as an ordinary integer.
    EXPECT_EQ(*v->find("uid"), Value(7));
    EXPECT_EQ(*v->find("text"), Value("Grüße"));
    EXPECT_EQ(*v->find("data"), Value(Data{0x00, 0x80, 0xFF}));
    EXPECT_EQ(*v->find("list"), Value(Array{Value(true), Value(0.5)}));
}

// A binary list of `depth` arrays, each holding the next, the last holding true.
std::string deepBinaryList(uint32_t depth) {
    // The offset of each object is noted while the objects are appended, because the table that
    // lists them comes after the last one.
    std::string s = "bplist00";
    std::vector<uint32_t> offsets;
    // Appends four bytes, highest first, as binary lists store numbers: 258 becomes 00 00 01 02.
    auto put32 = [&](uint32_t v) {
        for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    for (uint32_t i = 0; i < depth; ++i) {
        offsets.push_back(static_cast<uint32_t>(s.size()));
        // 0xA1 marks an array with one element, and the four-byte reference after it names the
        // next object. Each level takes five bytes, so object i starts at 8 + 5 * i.
        s += '\xA1';
        put32(i + 1);
    }
    offsets.push_back(static_cast<uint32_t>(s.size()));
    // The innermost object, true, has index depth, which is what the last array refers to.
    s += '\x09';
    // With a depth of 5 the table starts at 8 + 25 + 1 = 34.
    auto table = static_cast<uint32_t>(s.size());
    for (uint32_t o : offsets) put32(o);
    // The trailer starts here and must be exactly 32 bytes: six zeros, two sizes, then three
    // eight-byte numbers.
    s += std::string(6, '\0');
    // 300000 levels take about 1.5 million bytes, more than two-byte offsets could address.
    s += '\x04';  // offset size
    s += '\x04';  // reference size
    // The trailer's numbers are eight bytes wide, so each is written as a zero upper half and then
    // its lower half.
    put32(0);
    put32(depth + 1);  // objects
    put32(0);
    put32(0);  // top object
    put32(0);
    put32(table);
    return s;
}

TEST(PropertyListTest, RefusesListsNestedTooDeeply) {
    // The small list proves that the builder makes readable input, so the refusal of the large one
    // comes from its depth.
    auto shallow = plist::parse(deepBinaryList(5));
    ASSERT_TRUE(shallow.has_value());
    EXPECT_TRUE(shallow->isArray());
    // libplist itself would run out of stack on these.
    EXPECT_FALSE(plist::parse(deepBinaryList(300000)).has_value());
    // Every array is closed again, which leaves the nesting as the only reason to refuse this
    // text.
    std::string xml = "<plist version=\"1.0\">";
    for (int i = 0; i < 300000; ++i) xml += "<array>";
    for (int i = 0; i < 300000; ++i) xml += "</array>";
    xml += "</plist>";
    EXPECT_FALSE(plist::parse(xml).has_value());
}

TEST(PropertyListTest, RefusesCyclicBinaryLists) {
    // One array holding itself.
    std::string s("bplist00\xA1\x00\x08", 11);
    // The array at offset 8 has the single reference 0, its own index. The one-byte offset table
    // follows at 10, the value put into the last trailer byte.
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    // One object in all; the top object's index, bytes 16 to 23, stays 0 and so names the array.
    trailer[15] = 1;
    trailer[31] = 10;
    EXPECT_FALSE(plist::parse(s + trailer).has_value());
}

// A binary list of the given objects in that order, the first one at the top, with
// one-byte offsets and references.
std::string binaryList(const std::vector<std::string>& objects) {
    // Offsets, references and the object count are single bytes here, so header and objects
    // together must stay below 256 bytes. The largest list built in these tests has 8 + 30 * 3 + 1
    // = 99.
    std::string s = "bplist00";
    std::string table;
    for (const std::string& object : objects) {
        // The offset is taken before the object is appended, while the size still equals its
        // start.
        table += static_cast<char>(s.size());
        s += object;
    }
    const auto tableOffset = static_cast<char>(s.size());
    s += table;
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    // The count and the table offset are eight-byte fields with the highest byte first, so small
    // values go into their last bytes, 15 and 31.
    trailer[15] = static_cast<char>(objects.size());
    trailer[31] = tableOffset;
    return s + trailer;
}

// `levels` arrays, each holding the next one twice, the last holding true: a few hundred
// bytes that name 2^levels objects once every reference is followed.
std::string doublingBinaryList(int levels) {
    std::vector<std::string> objects;
    for (int i = 0; i < levels; ++i) {
        // Object i refers to object i + 1, so the references run forward to the final true without
        // a cycle.
        const char next = static_cast<char>(i + 1);
        // 0xA2 marks an array with two elements, and both references name the same object, which
        // doubles the expanded size at each level.
        objects.push_back(std::string("\xA2") + next + next);
    }
    objects.push_back("\x09");
    return binaryList(objects);
}

TEST(PropertyListTest, RefusesHostileBinaryLists) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        // In the keyed cases 0xD1 starts a dictionary with one entry, whose key is object 1 and
        // whose value is object 2. The s suffix keeps the zero bytes inside the literals, which
        // would otherwise cut them short.
        std::string bytes;
    } cases[] = {
        // libplist aborts on these keys.
        {"UTF-16 key holding a NUL", binaryList({"\xD1\x01\x02", "\x62\x00k\x00\x00"s, "\x09"})},
        {"ASCII key holding a NUL", binaryList({"\xD1\x01\x02", "\x53k\x00y"s, "\x09"})},
        // libplist would build 2^30 objects.
        {"shared references growing to gigabytes", doublingBinaryList(30)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(plist::parse(c.bytes).has_value()) << c.what;
    }
    // What such a list stands for is read when it is small.
    auto small = plist::parse(doublingBinaryList(3));
    ASSERT_TRUE(small.has_value());
    // Three levels expand to 2^3 = 8 true values: four pairs in two arrays under the top one.
    const Value leaf(Array{Value(true), Value(true)});
    const Value level2(Array{leaf, leaf});
    EXPECT_EQ(*small, Value(Array{level2, level2}));
    // The same layout as the refused UTF-16 case, with y in place of the NUL, so the NUL alone
    // makes the difference.
    auto keyed = plist::parse(binaryList({"\xD1\x01\x02", "\x62\x00k\x00y"s, "\x09"}));
    ASSERT_TRUE(keyed.has_value());
    EXPECT_EQ(*keyed, Value(Dict{{"ky", Value(true)}}));
}

// The inputs the property-list fuzzer crashed on (tests/fuzz/plist/crashes) are refused.
TEST(PropertyListTest, RefusesWhatTheFuzzerFound) {
    const char* env = std::getenv("VT_TEST_SOURCE_DIR");
    // An unset or empty variable falls back to this source file's path: three steps up from
    // tests/platform/PropertyListTest.cpp is the source root.
    const std::filesystem::path source =
        env && *env ? std::filesystem::path(env)
                    : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(source / "tests/fuzz/plist/crashes")) {
        ++count;
        EXPECT_FALSE(plist::parse(readText(e.path().string())).has_value()) << e.path();
    }
    // An empty folder would let the loop pass without checking anything.
    EXPECT_GT(count, 0u);
}

TEST(PropertyListTest, GarbageIsNoList) {
    // Covers empty text, foreign formats, XML cut off inside a tag or an element, and a binary
    // header with no usable trailer behind it.
    const std::vector<std::string> garbage = {
        "",
        "garbage",
        "{ a = b; }",
        "<",
        "<plist",
        "<plist version=\"1.0\"><dict><key>a</key>",
        "<plist version=\"1.0\"><integer>",
        "<html><body>no</body></html>",
        "bplist00",
        "bplist00 and then some bytes that are no binary list at all, long enough",
        std::string("\0\0\0\0", 4),
        std::string("<plist>\0</plist>", 16),
        "\xFF\xFE<\0p\0",
    };
    for (const auto& g : garbage) {
        EXPECT_FALSE(plist::parse(g).has_value()) << g;
    }
    // Every truncation of a valid list is refused or read without crashing.
    std::string xml = plist::toXml(everyType());
    // The results are ignored here and in the two loops below, because only surviving the call
    // matters. Steps of seven keep the number of XML parses down, while the short binary list is
    // cut at every length.
    for (size_t n = 0; n < xml.size(); n += 7) plist::parse(xml.substr(0, n));
    for (size_t n = 0; n < kBinaryList.size(); ++n) plist::parse(kBinaryList.substr(0, n));
    // Starting at 8 leaves the bplist00 header whole, so the bytes still look like a binary list
    // and the damage reaches the objects, table and trailer. XOR with a nonzero constant changes
    // the byte in every case.
    for (size_t i = 8; i < kBinaryList.size(); ++i) {
        std::string mutated = kBinaryList;
        mutated[i] = static_cast<char>(mutated[i] ^ 0x5A);
        plist::parse(mutated);
    }
}

TEST(PropertyListTest, ReadFileAnswersNothingForMissingOrForeignFiles) {
    vttest::TempDir dir;
    EXPECT_FALSE(plist::readFile(dir.file("missing.plist")).has_value());
    writeText(dir.file("text.plist"), "just some text");
    EXPECT_FALSE(plist::readFile(dir.file("text.plist")).has_value());
    writeText(dir.file("empty.plist"), "");
    EXPECT_FALSE(plist::readFile(dir.file("empty.plist")).has_value());
    EXPECT_FALSE(plist::readFile(dir.path()).has_value());  // a folder

    // Reading a proper file from the same folder shows that the refusals above came from the
    // content or the path, not from the folder.
    writeText(dir.file("good.plist"), plist::toXml(everyType()));
    auto v = plist::readFile(dir.file("good.plist"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, everyType());
}

TEST(PropertyListTest, WritesAtomicallyWithPrivateMode) {
    vttest::TempDir dir;
    const std::string path = dir.file("Settings.plist");
    ASSERT_TRUE(plist::writeFileAtomically(path, everyType()));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permissions; with no mode given, only the
    // owner may read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto v = plist::readFile(path);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, everyType());
    // A single name in the folder means the temporary file was renamed and not copied and left.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"Settings.plist"});

    // Replacing gives the new content and the mode asked for, whatever the old mode was.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(plist::writeFileAtomically(path, Value(Dict{{"new", Value(1)}})));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(*plist::readFile(path), Value(Dict{{"new", Value(1)}}));

    const std::string shared = dir.file("Shared.plist");
    // An explicit mode takes the place of the private default.
    ASSERT_TRUE(plist::writeFileAtomically(shared, Value(Dict{}), 0644));
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(folderEntries(dir.path()),
              (std::vector<std::string>{"Settings.plist", "Shared.plist"}));
}

TEST(PropertyListTest, FailedWriteIntoMissingFolderLeavesNothing) {
    vttest::TempDir dir;
    // Cleared first, so the ENOENT checked below must come from this call.
    errno = 0;
    EXPECT_FALSE(plist::writeFileAtomically(dir.file("missing/Settings.plist"), everyType()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(folderEntries(dir.path()).empty());
}

TEST(PropertyListTest, FailedRenameKeepsTheOldAndRemovesTheTemporaryFile) {
    vttest::TempDir dir;
    // The path names a folder that is not empty: the rename over it must fail.
    const std::string path = dir.file("Settings.plist");
    // A folder in the target's place lets the temporary file be written in full, so the failure
    // comes only at the last step.
    std::filesystem::create_directory(path);
    writeText(path + "/old", "old content");
    errno = 0;
    EXPECT_FALSE(plist::writeFileAtomically(path, everyType()));
    // Systems may report different codes for this rename, so the test asks just for some error to
    // be left in errno after the cleanup.
    EXPECT_NE(errno, 0);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"Settings.plist"});
    EXPECT_EQ(readText(path + "/old"), "old content");
}

TEST(PropertyListTest, FailedWriteKeepsTheOldFileWhole) {
    vttest::TempDir dir;
    const std::string path = dir.file("Settings.plist");
    ASSERT_TRUE(plist::writeFileAtomically(path, Value(Dict{{"old", Value(true)}})));
    // Kept as raw bytes, because equal values could hide a file that had been written anew.
    const std::string before = readText(path);

    // A file-size limit makes the write of the temporary file fail half-way, even for
    // root; the limit is lifted again before checking.
    Dict big;
    // The values alone hold 200 * 100 = 20000 bytes, well over the 4096 allowed below.
    for (int i = 0; i < 200; ++i) big["key" + std::to_string(i)] = Value(std::string(100, 'x'));
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; an unprivileged process could not raise the hard limit again
    // afterwards.
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    errno = 0;
    bool ok = plist::writeFileAtomically(path, Value(big));
    // Saved at once, since restoring the limit and the signal handler may overwrite errno.
    int error = errno;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(readText(path), before);
    // The half-written temporary file must be gone too, although its write failed midway.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"Settings.plist"});
}

}  // namespace
}  // namespace platform

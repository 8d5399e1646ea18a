#include "platform/foundation/PropertyList.h"

#include "platform/foundation/FileManager.h"

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::plist {

namespace {

// libplist dates count from 2001-01-01 00:00:00 UTC.
constexpr int64_t kAppleEpochOffset = 978307200;

// Deeper lists are refused: libplist parses and frees them recursively and would run out
// of stack on a hostile file long before any real property list gets this deep.
constexpr size_t kMaxDepth = 512;

// libplist copies an object of a binary list for every reference to it, so a few hundred
// bytes of shared references can ask for gigabytes. The tree it builds may hold at most
// kExpansion times the list's size or kMinExpandedLimit bytes, whichever is more, each
// object counted as kObjectWeight plus its text or data.
constexpr uint64_t kExpansion = 32;
constexpr uint64_t kMinExpandedLimit = uint64_t{16} << 20;
constexpr uint64_t kObjectWeight = 64;

struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// ---- Guards run before libplist sees the bytes ----

uint64_t readBigEndian(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Checks that a binary list is well-formed enough for libplist: the trailer and offset
// table lie inside the bytes, every object reached lies before the table, no chain of
// containers is cyclic or deeper than kMaxDepth, every dictionary key is a string without
// NUL, and the tree libplist builds stays within the expansion limit. Anything it cannot
// follow is refused.
bool binaryIsSafe(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size < 8 + 32) return false;
    const unsigned char* trailer = b + size - 32;
    const size_t offsetSize = trailer[6];
    const size_t refSize = trailer[7];
    const uint64_t numObjects = readBigEndian(trailer + 8, 8);
    const uint64_t topObject = readBigEndian(trailer + 16, 8);
    const uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
    if (numObjects == 0 || topObject >= numObjects) return false;
    if (tableOffset < 8 || tableOffset > size - 32) return false;
    if (numObjects > (size - 32 - tableOffset) / offsetSize) return false;
    const uint64_t expandedLimit = std::max<uint64_t>(kMinExpandedLimit, kExpansion * size);

    // What the walk needs of one object: where its references begin and how many there
    // are (none for objects other than arrays, sets and dictionaries), whether it is a
    // dictionary, and what it adds to the tree besides its members.
    struct Object {
        uint64_t first = 0, count = 0, weight = kObjectWeight;
        bool dict = false;
    };
    // The length field of the object at off: the low nibble of its marker, or the integer
    // after it when the nibble is 0xF. pos is where the object's content begins. False when
    // the field does not lie inside the bytes.
    auto lengthOf = [&](uint64_t off, uint64_t* n, uint64_t* pos) {
        *n = b[off] & 0x0F;
        *pos = off + 1;
        if (*n == 0x0F) {
            if (*pos >= tableOffset || (b[*pos] >> 4) != 0x1) return false;
            size_t width = size_t{1} << (b[*pos] & 0x0F);
            if (width > 8 || *pos + 1 + width > tableOffset) return false;
            *n = readBigEndian(b + *pos + 1, width);
            *pos += 1 + width;
        }
        return true;
    };
    // False when the object, or the part of it that libplist reads, is not inside the bytes.
    auto describe = [&](uint64_t obj, Object* o) {
        const uint64_t off = readBigEndian(b + tableOffset + obj * offsetSize, offsetSize);
        if (off < 8 || off >= tableOffset) return false;
        const unsigned marker = b[off] >> 4;
        *o = Object{};
        uint64_t n = 0;
        uint64_t pos = 0;
        switch (marker) {
            case 0x4:  // data
            case 0x5:  // ASCII string
            case 0x6:  // UTF-16 string
                if (!lengthOf(off, &n, &pos)) return false;
                if (marker == 0x6 && n > UINT64_MAX / 2) return false;
                if (marker == 0x6) n *= 2;
                if (n > tableOffset - pos) return false;
                o->weight += n;
                return true;
            case 0xA:  // array
            case 0xC:  // set
            case 0xD:  // dictionary: the keys, then the values
                if (!lengthOf(off, &n, &pos)) return false;
                if (marker == 0xD && n > UINT64_MAX / 2) return false;
                if (marker == 0xD) n *= 2;
                if (n > (tableOffset - pos) / refSize) return false;
                o->first = pos;
                o->count = n;
                o->dict = marker == 0xD;
                return true;
            default: return true;
        }
    };
    // libplist asserts on a UTF-16 key holding a NUL, and an ASCII key would be cut short
    // at it.
    auto keyIsSafe = [&](uint64_t obj) {
        const uint64_t off = readBigEndian(b + tableOffset + obj * offsetSize, offsetSize);
        const unsigned marker = b[off] >> 4;
        if (marker != 0x5 && marker != 0x6) return false;
        uint64_t n = 0;
        uint64_t pos = 0;
        lengthOf(off, &n, &pos);  // describe() has checked the length already
        const size_t width = marker == 0x6 ? 2 : 1;
        for (uint64_t i = 0; i < n; ++i) {
            if (readBigEndian(b + pos + i * width, width) == 0) return false;
        }
        return true;
    };

    // An iterative depth-first walk that remembers each object's height and the size of
    // the tree below it, so an object reached again is not walked again.
    enum : uint8_t { kUnseen, kOnPath, kDone };
    std::vector<uint8_t> state(numObjects, kUnseen);
    std::vector<uint8_t> keyChecked(numObjects, 0);
    std::vector<uint32_t> height(numObjects, 0);
    std::vector<uint64_t> expanded(numObjects, 0);
    struct Frame {
        uint64_t obj, next;
        Object o;
    };
    std::vector<Frame> path;
    auto enter = [&](uint64_t obj) {
        Frame f{obj, 0, {}};
        if (!describe(obj, &f.o)) return false;
        state[obj] = kOnPath;
        expanded[obj] = f.o.weight;
        path.push_back(f);
        return path.size() <= kMaxDepth;
    };
    // Adds a member's tree to its container's; false when the container grows too large.
    auto grow = [&](uint64_t obj, uint64_t member) {
        expanded[obj] += expanded[member];
        return expanded[obj] <= expandedLimit;
    };
    if (!enter(topObject)) return false;
    while (!path.empty()) {
        Frame& f = path.back();
        if (f.next == f.o.count) {
            state[f.obj] = kDone;
            const uint64_t obj = f.obj;
            const uint32_t h = height[obj] + 1;
            path.pop_back();
            if (path.empty()) break;
            if (height[path.back().obj] < h) height[path.back().obj] = h;
            if (!grow(path.back().obj, obj)) return false;
            continue;
        }
        const uint64_t child = readBigEndian(b + f.o.first + f.next * refSize, refSize);
        const bool key = f.o.dict && f.next < f.o.count / 2;
        ++f.next;
        if (child >= numObjects) return false;
        if (state[child] == kOnPath) return false;  // a cycle
        if (state[child] == kDone) {
            if (path.size() + 1 + height[child] > kMaxDepth) return false;
            if (height[f.obj] < height[child] + 1) height[f.obj] = height[child] + 1;
            if (!grow(f.obj, child)) return false;
        } else if (!enter(child)) {
            return false;
        }
        if (key && !keyChecked[child]) {
            if (!keyIsSafe(child)) return false;
            keyChecked[child] = 1;
        }
    }
    return true;
}

// Checks that the elements of an XML text do not nest deeper than kMaxDepth (plus the
// plist element and a leaf), skipping comments, CDATA, declarations and instructions.
bool xmlDepthIsSafe(std::string_view s) {
    size_t depth = 0;
    size_t i = 0;
    auto skipPast = [&](std::string_view end) {
        size_t e = s.find(end, i);
        i = e == std::string_view::npos ? s.size() : e + end.size();
    };
    while ((i = s.find('<', i)) != std::string_view::npos) {
        std::string_view rest = s.substr(i);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else if (rest.starts_with("</")) {
            if (depth > 0) --depth;
            skipPast(">");
        } else {
            size_t e = s.find('>', i);
            if (e == std::string_view::npos) return true;  // unterminated: libplist refuses it
            if (s[e - 1] != '/' && ++depth > kMaxDepth + 2) return false;
            i = e + 1;
        }
    }
    return true;
}

// ---- libplist nodes to values ----

int64_t integerOf(plist_t node) {
    uint64_t u = 0;
    plist_get_uint_val(node, &u);
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    // libplist 2.2 keeps negative integers as their 64-bit two's complement and marks
    // unsigned values above INT64_MAX by an internal length of 16, which it shows only
    // in its XML form: such a value is written without a sign, a negative one with "-".
    PlistPtr copy(plist_copy(node));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    bool negative = false;
    if (xml) {
        const char* open = std::strstr(xml, "<integer>");
        negative = open && open[9] == '-';
        plist_to_xml_free(xml);
    }
    // Unsigned values beyond the range of a Value are clamped.
    return negative ? static_cast<int64_t>(u) : INT64_MAX;
}

Date dateOf(plist_t node) {
    int32_t sec = 0;
    int32_t usec = 0;
    plist_get_date_val(node, &sec, &usec);
    // libplist 2.2 answers the seconds truncated toward zero and the microseconds without
    // a sign; a date before 2001 with a fraction of a second lies below the seconds.
    bool negative = sec < 0;
    if (sec == 0 && usec != 0) {
        // Between one second before 2001 and 2001 itself the sign is lost; only a
        // comparison of the values themselves tells.
        PlistPtr below(plist_new_date(-1, 1000000 - usec));
        negative = plist_compare_node_value(node, below.get()) != 0;
    }
    int64_t micros = int64_t{sec} * 1000000 + (negative ? -int64_t{usec} : int64_t{usec});
    return Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::microseconds(micros) + std::chrono::seconds(kAppleEpochOffset)));
}

std::optional<Value> toValue(plist_t node, size_t depth) {
    if (depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: return Value(integerOf(node));
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            if (u > static_cast<uint64_t>(INT64_MAX)) return Value(INT64_MAX);
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t length = 0;
            const char* p = plist_get_string_ptr(node, &length);
            return Value(std::string(p ? p : "", p ? length : 0));
        }
        case PLIST_DATE: return Value(dateOf(node));
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            const auto* u = reinterpret_cast<const uint8_t*>(p);
            return Value(p ? Data(u, u + length) : Data());
        }
        case PLIST_ARRAY: {
            Array array;
            uint32_t n = plist_array_get_size(node);
            array.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = toValue(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            Dict dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (!it) return Value(std::move(dict));
            bool ok = true;
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (!item) {
                    std::free(key);
                    break;
                }
                auto v = toValue(item, depth + 1);
                if (v && key) dict.insert_or_assign(key, std::move(*v));
                std::free(key);
                if (!v) {
                    ok = false;
                    break;
                }
            }
            std::free(it);
            if (!ok) return std::nullopt;
            return Value(std::move(dict));
        }
        default: return std::nullopt;
    }
}

// ---- Values to libplist nodes ----

plist_t toNode(const Value& value) {
    switch (value.type()) {
        case Value::Type::Null: return nullptr;
        case Value::Type::Bool: return plist_new_bool(value.boolValue() ? 1 : 0);
        case Value::Type::Integer:
            // A negative integer is kept as its two's complement, which libplist writes
            // back with its sign.
            return plist_new_uint(static_cast<uint64_t>(value.longLongValue()));
        case Value::Type::Real: return plist_new_real(value.doubleValue());
        case Value::Type::String: return plist_new_string(value.string()->c_str());
        case Value::Type::Date: {
            auto micros = std::chrono::floor<std::chrono::microseconds>(
                              value.date()->time_since_epoch())
                              .count() -
                          kAppleEpochOffset * 1000000;
            int64_t sec = micros / 1000000;
            int64_t usec = micros % 1000000;
            if (usec < 0) {
                usec += 1000000;
                sec -= 1;
            }
            // libplist keeps seconds in 32 bits: 1933 to 2069.
            if (sec > INT32_MAX) {
                sec = INT32_MAX;
                usec = 0;
            } else if (sec < INT32_MIN) {
                sec = INT32_MIN;
                usec = 0;
            }
            return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
        }
        case Value::Type::Data: {
            const Data& d = *value.data();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case Value::Type::Array: {
            plist_t array = plist_new_array();
            for (const Value& item : *value.array()) {
                if (plist_t n = toNode(item)) plist_array_append_item(array, n);
            }
            return array;
        }
        case Value::Type::Dict: {
            plist_t dict = plist_new_dict();
            for (const auto& [key, item] : *value.dict()) {
                if (plist_t n = toNode(item)) plist_dict_set_item(dict, key.c_str(), n);
            }
            return dict;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<Value> parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
    PlistPtr root;
    if (bytes.starts_with("bplist00")) {
        if (!binaryIsSafe(bytes)) return std::nullopt;
        plist_t p = nullptr;
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &p);
        root.reset(p);
    } else {
        // An XML list begins with its first tag; anything else is not one. The parser gets
        // a copy ending in a zero byte, as it reads C strings.
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
        size_t first = bytes.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos || bytes[first] != '<') return std::nullopt;
        if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
        if (!xmlDepthIsSafe(bytes)) return std::nullopt;
        std::string text(bytes.substr(first));
        plist_t p = nullptr;
        plist_from_xml(text.c_str(), static_cast<uint32_t>(text.size()), &p);
        root.reset(p);
    }
    if (!root) return std::nullopt;
    return toValue(root.get(), 0);
}

std::string toXml(const Value& value) {
    PlistPtr root(value.isNull() ? plist_new_dict() : toNode(value));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) return {};
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

std::optional<Value> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            errno = saved;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return parse(bytes);
}

bool writeFileAtomically(const std::string& path, const Value& value, mode_t mode) {
    std::string xml = toXml(value);
    if (xml.empty()) {
        errno = EINVAL;
        return false;
    }
    return platform::writeFileAtomically(path, xml, mode);
}

}  // namespace platform::plist

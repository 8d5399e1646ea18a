/*
 * Gives access to a variant value, converts it to other types, prints it and compares it. Arrays
 * and dictionaries sit behind shared pointers: the const accessors read the shared storage, while
 * the mutable ones first clone it when another owner exists, so changes must go through them. The
 * conversions switch on the stored type and answer zero, false or a clamped number where no exact
 * answer exists. Lookup, insertion, erasure and comparison are built on the accessors.
 */
#include "platform/foundation/Value.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <ostream>

namespace platform {

const Array* Value::array() const {
    auto p = std::get_if<std::shared_ptr<Array>>(&v_);
    return p ? p->get() : nullptr;
}

const Dict* Value::dict() const {
    auto p = std::get_if<std::shared_ptr<Dict>>(&v_);
    return p ? p->get() : nullptr;
}

Array* Value::array() {
    auto p = std::get_if<std::shared_ptr<Array>>(&v_);
    if (!p) return nullptr;
    // Another owner must not see the coming change, so this value gets its own array first. A sole
    // owner keeps its storage and pays for no copy.
    if (p->use_count() > 1) *p = std::make_shared<Array>(**p);
    return p->get();
}

Dict* Value::dict() {
    auto p = std::get_if<std::shared_ptr<Dict>>(&v_);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<Dict>(**p);
    return p->get();
}

namespace {

// Reads a decimal integer the way the platform's text readings do.
int64_t readDecimal(const std::string& s, bool* any) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    __int128 v = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        digits = true;
        // Once v reaches 2^64 it stops growing, which keeps the 128-bit arithmetic from
        // overflowing however many digits follow; they are still consumed. The result is already
        // beyond the 64-bit range, so the clamps below give the right limit.
        if (v < (static_cast<__int128>(1) << 64)) v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (any) *any = digits;
    if (neg) v = -v;
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(v);
}

}  // namespace

bool Value::boolValue() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_);
        case Type::Integer: return std::get<int64_t>(v_) != 0;
        case Type::Real: return std::get<double>(v_) != 0.0;
        // The first character after spaces, one sign and leading zeros decides: "007" is true
        // through its 7 and "yes" through its y, while "0.5" stops at the point and is false.
        case Type::String: {
            const std::string& s = std::get<std::string>(v_);
            size_t i = 0;
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            while (i < s.size() && s[i] == '0') ++i;
            if (i >= s.size()) return false;
            char c = s[i];
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
        default: return false;
    }
}

int64_t Value::longLongValue() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer: return std::get<int64_t>(v_);
        case Type::Real: {
            double d = std::get<double>(v_);
            if (std::isnan(d)) return 0;
            // The literal is 2^63 as a double, one above INT64_MAX, which a double cannot hold
            // exactly. Casting a value outside the range, or a NaN, would be undefined, so these
            // are answered before the cast.
            if (d >= 9.2233720368547758e18) return INT64_MAX;
            if (d <= -9.2233720368547758e18) return INT64_MIN;
            return static_cast<int64_t>(d);
        }
        case Type::String: return readDecimal(std::get<std::string>(v_), nullptr);
        default: return 0;
    }
}

int Value::intValue() const {
    // Goes through the 64-bit reading first, so text and reals are clamped once there and again to
    // int here.
    int64_t v = longLongValue();
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double Value::doubleValue() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
        case Type::Integer: return static_cast<double>(std::get<int64_t>(v_));
        case Type::Real: return std::get<double>(v_);
        case Type::String: {
            const std::string& s = std::get<std::string>(v_);
            char* end = nullptr;
            double d = std::strtod(s.c_str(), &end);
            // strtod leaves end at the start when it read no number; otherwise trailing text is
            // ignored, so "1.5abc" gives 1.5.
            return end == s.c_str() ? 0.0 : d;
        }
        default: return 0.0;
    }
}

std::string Value::stringValue() const {
    if (auto s = string()) return *s;
    return description();
}

std::string Value::description() const {
    switch (type()) {
        case Type::Null: return "(null)";
        case Type::Bool: return std::get<bool>(v_) ? "1" : "0";
        case Type::Integer: return std::to_string(std::get<int64_t>(v_));
        case Type::Real: {
            char buf[64];
            // Seventeen significant digits let a double be read back exactly, at the price of
            // output such as 0.10000000000000001 for 0.1.
            std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v_));
            return buf;
        }
        case Type::String: return std::get<std::string>(v_);
        case Type::Date: {
            // floor rounds down before 1970 too: half a second before the epoch prints as
            // 23:59:59, not 00:00:00.
            auto secs = std::chrono::floor<std::chrono::seconds>(std::get<Date>(v_));
            std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
            std::tm tm{};
            gmtime_r(&t, &tm);
            char buf[64];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
            return buf;
        }
        case Type::Data: {
            static const char* hex = "0123456789abcdef";
            std::string out = "<";
            const Data& d = std::get<Data>(v_);
            for (size_t i = 0; i < d.size(); ++i) {
                // A space separates groups of four bytes, so the bytes 1 to 5 print as <01020304
                // 05>.
                if (i && i % 4 == 0) out += ' ';
                out += hex[d[i] >> 4];
                out += hex[d[i] & 15];
            }
            return out + ">";
        }
        case Type::Array: {
            std::string out = "(";
            bool first = true;
            for (const Value& v : *array()) {
                // The separator goes before each item, so none trails the last one; first is still
                // true after the loop when the array is empty, which then prints as ().
                out += first ? "\n    " : ",\n    ";
                out += v.description();
                first = false;
            }
            return out + (first ? ")" : "\n)");
        }
        case Type::Dict: {
            std::string out = "{";
            for (const auto& [k, v] : *dict()) out += "\n    " + k + " = " + v.description() + ";";
            return out + (dict()->empty() ? "}" : "\n}");
        }
    }
    return {};
}

const Value* Value::find(const std::string& key) const {
    const Dict* d = dict();
    if (!d) return nullptr;
    auto it = d->find(key);
    // The pointer leads into the dictionary itself, so it must not be used after that entry is
    // gone.
    return it == d->end() ? nullptr : &it->second;
}

Value& Value::operator[](const std::string& key) {
    // A value of another type, null included, is discarded and becomes an empty dictionary. A key
    // not yet present is then inserted with a default Value.
    if (!isDict()) v_ = std::make_shared<Dict>();
    return (*dict())[key];
}

bool Value::erase(const std::string& key) {
    // The mutable accessor unshares the dictionary even when the key turns out to be absent.
    Dict* d = dict();
    return d && d->erase(key) > 0;
}

bool Value::operator==(const Value& other) const {
    if (type() != other.type()) return false;
    // Comparing the variants directly would compare the shared pointers, so containers are
    // compared by content. The type check comes first, which makes the integer 1 differ from the
    // real 1.0.
    if (const Array* a = array()) return *a == *other.array();
    if (const Dict* d = dict()) return *d == *other.dict();
    return v_ == other.v_;
}

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << value.description(); }

}  // namespace platform

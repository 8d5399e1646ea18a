// A dynamically typed value: the one dictionary type of the core (file attributes,
// property lists, settings). It mirrors what a property list can hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform {

class Value;
using Date = std::chrono::system_clock::time_point;
using Data = std::vector<uint8_t>;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value>;

class Value {
public:
    enum class Type { Null, Bool, Integer, Real, String, Date, Data, Array, Dict };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Date d) : v_(d) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Array a) : v_(std::make_shared<platform::Array>(std::move(a))) {}
    Value(Dict d) : v_(std::make_shared<platform::Dict>(std::move(d))) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isBool() || isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isDate() const { return type() == Type::Date; }
    bool isData() const { return type() == Type::Data; }
    bool isArray() const { return type() == Type::Array; }
    bool isDict() const { return type() == Type::Dict; }

    // Exact access: null when the value holds another type.
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    const Date* date() const { return std::get_if<Date>(&v_); }
    const Data* data() const { return std::get_if<Data>(&v_); }
    const platform::Array* array() const;
    const platform::Dict* dict() const;
    platform::Array* array();
    platform::Dict* dict();

    // The platform's readings of a number or a text.
    // boolValue: a number is true when non-zero; a text is true when, after leading
    // blanks, an optional sign and leading zeros, it begins with Y, y, T, t or 1-9.
    bool boolValue() const;
    // intValue: a number truncated and clamped to int; a text read as a decimal integer
    // after leading blanks (0 when none can be read, clamped on overflow).
    int intValue() const;
    int64_t longLongValue() const;
    double doubleValue() const;
    // stringValue: the text itself, or the description of any other value.
    std::string stringValue() const;

    // The description used by "%@": texts as they are, numbers in decimal, YES/NO
    // never (booleans print 1 or 0 as numbers do), dates as "yyyy-MM-dd HH:mm:ss +0000".
    std::string description() const;

    // Dictionary helpers. find answers null when the value is not a dictionary or the
    // key is absent; operator[] turns a null value into an empty dictionary first.
    const Value* find(const std::string& key) const;
    Value& operator[](const std::string& key);
    bool erase(const std::string& key);

    bool operator==(const Value& other) const;

private:
    // Array and Dict are shared and copied on write, so copying a large settings
    // dictionary stays cheap.
    std::variant<std::monostate, bool, int64_t, double, std::string, Date, Data,
                 std::shared_ptr<platform::Array>, std::shared_ptr<platform::Dict>>
        v_;
};

// Prints the description (for test failure messages and diagnostics).
std::ostream& operator<<(std::ostream& out, const Value& value);

}  // namespace platform

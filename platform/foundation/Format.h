// A small type-safe formatter for the system's texts with printf-style placeholders.
//
// Supports %@ %d %i %ld %lld %u %lu %llu %s %f %x %X %c %% with the usual flags, width
// and precision ("%02d", "%.3f", "%-10s"). Every argument is converted by its C++ type,
// so a mismatch between placeholder and argument never reads the wrong memory:
// %@ prints any argument's description, %d of a text prints the text as it stands,
// %s of a number prints its decimal form. A placeholder without an argument prints
// "(null)"; arguments without a placeholder are ignored.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/foundation/Value.h"

namespace platform {

class FormatArg {
public:
    using Storage = std::variant<int64_t, uint64_t, double, std::string>;

    FormatArg(bool b) : v_(int64_t(b ? 1 : 0)) {}
    template <typename I>
        requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool>)
    FormatArg(I i) : v_(static_cast<int64_t>(i)) {}
    template <typename U>
        requires(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
    FormatArg(U u) : v_(static_cast<uint64_t>(u)) {}
    template <typename E>
        requires std::is_enum_v<E>
    FormatArg(E e) : FormatArg(static_cast<std::underlying_type_t<E>>(e)) {}
    FormatArg(double d) : v_(d) {}
    FormatArg(float d) : v_(double(d)) {}
    FormatArg(const char* s) : v_(std::string(s ? s : "(null)")) {}
    FormatArg(std::string_view s) : v_(std::string(s)) {}
    FormatArg(const std::string& s) : v_(s) {}
    FormatArg(const Value& v);
    FormatArg(const Date& d) : FormatArg(Value(d)) {}
    // Any object with a description() member prints that description.
    template <typename T>
        requires requires(const T& t) {
            { t.description() } -> std::convertible_to<std::string>;
        } && (!std::is_same_v<T, Value>)
    FormatArg(const T& t) : v_(std::string(t.description())) {}
    // Pointers to such objects print the object's description, or "(null)".
    template <typename T>
        requires requires(const T& t) {
            { t.description() } -> std::convertible_to<std::string>;
        }
    FormatArg(const T* t) : v_(t ? std::string(t->description()) : std::string("(null)")) {}

    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
    return formatArgs(fmt, {FormatArg(args)...});
}

}  // namespace platform

/*
 * Expands printf-style formats, with "%@" added, over arguments that carry their own type. Each
 * argument is held as a signed or unsigned integer, a double or a text. The formatter walks the
 * format once, rebuilds each placeholder to suit the type held and lets snprintf do the layout.
 * Arguments are taken strictly in order: missing ones print as "(null)" and surplus ones are
 * ignored.
 */
#include "platform/foundation/Format.h"

#include <cstdio>
#include <vector>

namespace platform {

// Bools and integers share the integer storage, so they take part in numeric conversions. Types
// other than these and reals are stored as their description and print as text even under "%d".
FormatArg::FormatArg(const Value& v) {
    switch (v.type()) {
        case Value::Type::Bool:
        case Value::Type::Integer: v_ = v.longLongValue(); break;
        case Value::Type::Real: v_ = v.doubleValue(); break;
        default: v_ = v.description(); break;
    }
}

namespace {

// Plain text for "%@" and its relatives. Doubles use "%g", which keeps six significant digits:
// 1234567.0 becomes "1.23457e+06".
std::string describe(const FormatArg::Storage& s) {
    if (auto i = std::get_if<int64_t>(&s)) return std::to_string(*i);
    if (auto u = std::get_if<uint64_t>(&s)) return std::to_string(*u);
    if (auto d = std::get_if<double>(&s)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", *d);
        return buf;
    }
    return std::get<std::string>(s);
}

std::string printfOne(const std::string& spec, auto value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0) return {};
    // snprintf returns the full length without the closing zero. A result of 127 characters fits
    // the small buffer; 128 needs a second pass into 129 bytes.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    return std::string(big.data(), n);
}

}  // namespace

// A literal percent sign must be written "%%". In "50% done" the space reads as a flag and the "d"
// as a conversion, which uses up an argument.
std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    auto next = args.begin();
    size_t i = 0;
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        size_t j = i + 1;
        std::string flags;
        while (j < fmt.size() && std::string_view("-+ #0'").find(fmt[j]) != std::string_view::npos)
            flags += fmt[j++];
        std::string width;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width += fmt[j++];
        std::string precision;
        if (j < fmt.size() && fmt[j] == '.') {
            // The point is kept even without digits, because "%.f" means a precision of zero while
            // "%f" means six.
            precision = ".";
            ++j;
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') precision += fmt[j++];
        }
        while (j < fmt.size() && std::string_view("hlqjztL").find(fmt[j]) != std::string_view::npos) ++j;
        if (j >= fmt.size()) {  // a lone "%" at the end stays as it is
            out.append(fmt.substr(i));
            break;
        }
        char conv = fmt[j];
        // "*" is not supported as a width: "%*d" copies "%*" as it stands, then "d" as ordinary
        // text, and takes no argument.
        if (std::string_view("@dioOuUxXcsSfFeEgGp").find(conv) == std::string_view::npos) {
            out.append(fmt.substr(i, j + 1 - i));  // unknown placeholder: copied verbatim
            i = j + 1;
            continue;
        }
        i = j + 1;
        if (next == args.end()) {
            out += "(null)";
            continue;
        }
        const FormatArg::Storage& s = (next++)->storage();
        // The length letters are dropped because the stored type decides the length. "%05.1f"
        // gives the head "%05.1", and 3.14159 then prints as "003.1".
        const std::string head = "%" + flags + width + precision;
        switch (conv) {
            case 'd': case 'i': case 'c':
                if (auto v = std::get_if<int64_t>(&s)) out += printfOne(head + (conv == 'c' ? "c" : "lld"), conv == 'c' ? int(*v) : (long long)*v);
                else if (auto u = std::get_if<uint64_t>(&s)) out += printfOne(head + "lld", (long long)*u);
                else if (auto d = std::get_if<double>(&s)) out += printfOne(head + "lld", (long long)*d);
                else out += printfOne(head + "s", std::get<std::string>(s).c_str());
                break;
            case 'u': case 'U': case 'x': case 'X': case 'o': case 'O': {
                // "U" and "O" are mapped to the standard "u" and "o". A negative integer shows its
                // 64-bit pattern, so -1 under "%x" gives sixteen f. Reals go through a signed
                // integer first, since converting a negative double straight to unsigned is
                // undefined.
                char uc = (conv == 'U') ? 'u' : (conv == 'O' ? 'o' : conv);
                std::string spec = head + "ll" + uc;
                if (auto v = std::get_if<int64_t>(&s)) out += printfOne(spec, (unsigned long long)*v);
                else if (auto u = std::get_if<uint64_t>(&s)) out += printfOne(spec, (unsigned long long)*u);
                else if (auto d = std::get_if<double>(&s)) out += printfOne(spec, (unsigned long long)(long long)*d);
                else out += printfOne(head + "s", std::get<std::string>(s).c_str());
                break;
            }
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
                std::string spec = head + conv;
                // Integers are widened to double, so 3 under "%.2f" prints as "3.00".
                if (auto v = std::get_if<int64_t>(&s)) out += printfOne(spec, double(*v));
                else if (auto u = std::get_if<uint64_t>(&s)) out += printfOne(spec, double(*u));
                else if (auto d = std::get_if<double>(&s)) out += printfOne(spec, *d);
                else out += printfOne(head + "s", std::get<std::string>(s).c_str());
                break;
            }
            default:  // @ s S p: the argument's description
                // Width and precision apply to the finished text, even for numbers: "%.3@" cuts
                // "abcdef" to "abc".
                out += printfOne(head + "s", describe(s).c_str());
                break;
        }
    }
    return out;
}

}  // namespace platform

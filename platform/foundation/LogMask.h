// Masks credentials before a text is logged or traced.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// What a credential is replaced with.
inline constexpr std::string_view kSecretMask = "********";

// True for the header fields whose values are credentials: Authorization,
// Proxy-Authorization, Cookie and Set-Cookie, in any case.
bool isSecretHeader(std::string_view field);

// The text with every credential it holds masked: authorization and cookie header values,
// bearer texts, tokens and passwords in addresses, forms and JSON, and the value of the
// helper's "-epass" argument in any list form.
std::string maskSecrets(std::string_view text);

}  // namespace platform

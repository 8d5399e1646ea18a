/*
 * Builds the card from the account entry of the real user id and from the environment; a failed
 * lookup leaves the name empty but the address is still read.
 */
#include "platform/foundation/UserCard.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace platform {

UserCard userCard() {
    UserCard card;
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings of the entry lie in this buffer, so it must outlive their use.
    std::vector<char> buffer(16384);
    if (getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_gecos) {
        std::string gecos = found->pw_gecos;
        gecos = gecos.substr(0, gecos.find(','));
        std::string login = found->pw_name ? found->pw_name : "";
        if (!login.empty()) login[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(login[0])));
        for (char c : gecos) {
            // With the login "ann", "& Smith" becomes "Ann Smith".
            if (c == '&') card.fullName += login;
            else card.fullName += c;
        }
    }
    if (const char* email = std::getenv("EMAIL")) card.email = email;
    return card;
}

}  // namespace platform

// The user's own card: the name and e-mail address a form may offer as the sender's.
//
// The name is the full name of the user's account entry (the first comma-separated
// field of its GECOS text, with "&" standing for the login name capitalised); the e-mail
// address is $EMAIL, the variable that mail programs read for the user's own address.
// Either is empty when there is none.
#pragma once

#include <string>

namespace platform {

struct UserCard {
    std::string fullName;
    std::string email;
};

UserCard userCard();

}  // namespace platform

// The written form of a bcrypt password hash, checked where the hash is
// configured and where it is used, without the crypt library: both must
// refuse the same texts.
#pragma once

#include <optional>
#include <string_view>

namespace utils {

// The cost of text when it has the form crypt(3) and `htpasswd -B` write:
// "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", then 53
// characters of bcrypt's base64 alphabet (22 of salt, 31 of hash); nothing
// otherwise. Only the form: whether a password matches is for crypt(3).
std::optional<int> BcryptCost(std::string_view text);

}  // namespace utils

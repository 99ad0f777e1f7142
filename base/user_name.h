#ifndef CORVA_BASE_USER_NAME_H_
#define CORVA_BASE_USER_NAME_H_

// The name of the user the process runs as (its effective user id), from
// the password database. Thread-safe; asks the system on every call.

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

// The user name, or an empty string when it cannot be had (no entry for
// the user, a lookup error, a name of 256 bytes or more); every failure
// writes the raw WARNING line "UserName(), name too long".
std::string UserName();

namespace user_name_internal {
// The password lookup (getpwuid_r's signature); tests replace it. Null
// restores the system's.
using PasswordLookup = int (*)(uid_t uid, struct passwd* pwd, char* buffer, size_t size,
                               struct passwd** result);
void SetPasswordLookupForTesting(PasswordLookup lookup);
}  // namespace user_name_internal

#endif  // CORVA_BASE_USER_NAME_H_

#ifndef CORVA_BASE_MLOCK_FLAGS_H_
#define CORVA_BASE_MLOCK_FLAGS_H_

// --mlock_style: how memory is to be locked (base/mlock_flags). Registered
// only; nothing on this platform locks memory.

#include <string>
#include <string_view>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, mlock_style);

// Whether `style` is one of "", "all", "none", "startup", "executable",
// "executable-hot" and "executable-all". Not attached to the flag.
bool IsValidMlockStyle(std::string_view style);

#endif  // CORVA_BASE_MLOCK_FLAGS_H_

#ifndef CORVA_BASE_RESOURCE_H_
#define CORVA_BASE_RESOURCE_H_

// --virtual_memory_limit_mb (base/resource): registered only; nothing on
// this platform limits the address space.

#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(int32_t, virtual_memory_limit_mb);

#endif  // CORVA_BASE_RESOURCE_H_

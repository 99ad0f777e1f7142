/*
 * Registers one 32-bit integer flag under "base/resource", with a default of 0 that its help text
 * describes as unlimited; no code here reads the value.
 */
#include "base/resource.h"

#include <cstdint>

#include "absl/flags/flag.h"
#include "base/flag_registration.h"

BASE_FLAG(int32_t, virtual_memory_limit_mb, 0, "base/resource",
          "The maximum size of process's virtual memory (address space) in MB. Unlimited if a "
          "non-positive value is specified. This limits the virtual memory size.  In the "
          "presence of swap, or an allocator that can madvise physical memory back to the "
          "system without reducing the virtual memory footprint, this is unlikely to be a "
          "useful way to limit real memory usage.");

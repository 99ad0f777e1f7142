#ifndef CORVA_BASE_INIT_ZENTOR_FLAGS_H_
#define CORVA_BASE_INIT_ZENTOR_FLAGS_H_

// The legacy flags of process start-up (defined in init_zentor_flags.cc,
// registered at load). Read them as plain variables; set them through
// base/commandlineflags.h.

#include <cstdint>
#include <string>

#include "base/commandlineflags.h"

DECLARE_string(uid);
DECLARE_string(gid);
DECLARE_int32(nice_priority_level);
DECLARE_bool(syslog_on_start);
DECLARE_string(data_version);
DECLARE_int32(temp_bad_calls_before_init_zentor_returns_action);
DECLARE_int32(temp_grandfathered_bad_calls_before_init_zentor_returns_action);

#endif  // CORVA_BASE_INIT_ZENTOR_FLAGS_H_

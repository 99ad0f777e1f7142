#ifndef CORVA_BASE_LOGGING_FLAGS_H_
#define CORVA_BASE_LOGGING_FLAGS_H_

// The flags of the base library's log, registered with Abseil's flag
// registry when the library loads (see base/flag_registration.h). Read them
// with absl::GetFlag (a lock-free load); nothing in this library sets them.
//
// Three defaults come from the environment, read when the value is first
// needed (for the first two and stderrthreshold: at load):
//   logtostderr      ZENTOR_LOGTOSTDERR as a boolean, else true
//   alsologtostderr  ZENTOR_ALSOLOGTOSTDERR as a boolean, else false
//   stderrthreshold  3 when MARL_TASK_HANDLE is set (any value), else 2
// A value that is not a boolean ("1", "t", "true", "y", "yes", "0", "f",
// "false", "n", "no", any case, blanks around ignored) is reported on
// standard error as a line beginning "ERROR: " and the default is used.

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"

// "base/logging"
ABSL_DECLARE_FLAG(bool, logtostderr);
ABSL_DECLARE_FLAG(bool, alsologtostderr);
ABSL_DECLARE_FLAG(int32_t, stderrthreshold);
ABSL_DECLARE_FLAG(int32_t, minloglevel);
ABSL_DECLARE_FLAG(std::string, log_link);
ABSL_DECLARE_FLAG(int32_t, logbuflevel);
ABSL_DECLARE_FLAG(bool, threaded_logging);
ABSL_DECLARE_FLAG(std::string, log_backtrace_at);
ABSL_DECLARE_FLAG(bool, log_prefix);
ABSL_DECLARE_FLAG(bool, silent_init);
// "base/examine_stack"
ABSL_DECLARE_FLAG(bool, dump_all_maps_on_failure);
ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);
ABSL_DECLARE_FLAG(bool, skip_address_map);
ABSL_DECLARE_FLAG(int32_t, dump_stack_frames_limit);
// "base/proc_maps"
ABSL_DECLARE_FLAG(std::string, procfs_prefix);
// "base/vlog_is_on"
ABSL_DECLARE_FLAG(int32_t, v);
ABSL_DECLARE_FLAG(std::string, vmodule);

#endif  // CORVA_BASE_LOGGING_FLAGS_H_

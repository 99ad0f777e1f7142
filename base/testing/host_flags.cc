// A stand-in for a host application's own shared object that uses Abseil's
// flags: it defines flags named `v` and `vmodule`, as a host might, before
// the module is imported. Loaded by tests/test_base_library.py.

#include <cstdint>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"

ABSL_FLAG(int32_t, v, 7, "the host's own verbosity");
ABSL_FLAG(std::string, vmodule, "host", "the host's own module list");

extern "C" {

// The host's value of its flag `v`.
__attribute__((visibility("default"))) int host_flag_v() { return absl::GetFlag(FLAGS_v); }

// The file that the process's flag registry names for flag `name`, or ""
// when there is no such flag.
__attribute__((visibility("default"))) const char* host_flag_file(const char* name) {
  static std::string file;
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  file = flag == nullptr ? "" : flag->Filename();
  return file.c_str();
}

}  // extern "C"

// A small program for the tests of the base library's log that need a
// process of their own: its flags take their defaults from the environment
// it was started with.
//
//   logging_probe flags   prints the environment-dependent flag values
//   logging_probe lines   writes one line of each non-fatal severity

#include <cstdio>
#include <cstring>

#include "absl/flags/flag.h"
#include "base/logging.h"
#include "base/logging_flags.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "flags") == 0) {
    std::printf("logtostderr=%d alsologtostderr=%d stderrthreshold=%d\n",
                absl::GetFlag(FLAGS_logtostderr), absl::GetFlag(FLAGS_alsologtostderr),
                absl::GetFlag(FLAGS_stderrthreshold));
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "lines") == 0) {
    LOG(INFO) << "info line";
    LOG(WARNING) << "warning line";
    LOG(ERROR) << "error line";
    return 0;
  }
  std::fprintf(stderr, "usage: %s flags|lines\n", argv[0]);
  return 2;
}

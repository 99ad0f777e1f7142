// A small program for the tests of the base library's log that need a
// process of their own: its flags take their defaults from the environment
// it was started with.
//
//   logging_probe flags   prints the environment-dependent flag values
//   logging_probe lines   writes one line of each non-fatal severity
//   logging_probe early-vlog
//                         how a verbose-log site answered before the
//                         library's own initializers ran

#include <cstdio>
#include <cstring>

#include "absl/flags/flag.h"
#include "base/logging.h"
#include "base/logging_flags.h"
#include "base/vlog_is_on.h"

namespace {

// This file's initializers run before those of the library linked after
// it, so these tests happen before the verbose-log registry exists.
base_logging::VLogSite g_early_site("early.cc");
const bool g_early_on0 = g_early_site.IsEnabled(0);
const bool g_early_on1 = g_early_site.IsEnabled(1);

bool Linked(const base_logging::VLogSite* site) {
  for (const base_logging::VLogSite* s : base_logging::internal::LinkedVLogSites()) {
    if (s == site) return true;
  }
  return false;
}

}  // namespace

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
  if (argc == 2 && std::strcmp(argv[1], "early-vlog") == 0) {
    const bool linked_early = Linked(&g_early_site);
    const bool on1_now = g_early_site.IsEnabled(1);
    std::printf("on0=%d on1=%d linked=%d on1_now=%d linked_now=%d\n", g_early_on0, g_early_on1,
                linked_early, on1_now, Linked(&g_early_site));
    return 0;
  }
  std::fprintf(stderr, "usage: %s flags|lines|early-vlog\n", argv[0]);
  return 2;
}

// A small program for the tests of the base library's log that need a
// process of their own: its flags take their defaults from the environment
// it was started with.
//
//   logging_probe flags   prints the environment-dependent flag values
//   logging_probe lines   writes one line of each non-fatal severity
//   logging_probe early-vlog
//                         how a verbose-log site answered before the
//                         library's own initializers ran
//   logging_probe first-plog-fork
//                         forks children, one after another, while another
//                         thread makes the process's first PLOG (at most
//                         PROBE_MAX_FORKS of them, 64 without it); each
//                         child PLOGs at once and has 5 s to do it. Prints
//                         "forks=<n> blocked=<children ended by the time
//                         limit> other=<children that ended otherwise>"
//   logging_probe first-every-n-sec-fork
//                         the same, while another thread writes the
//                         process's first LOG_EVERY_N_SEC; each child
//                         writes one at a site of its own
//
// The children of the two fork modes allocate while the parent's other
// thread runs: the tests use those modes in the plain build only
// (base/testing/forked_child.h).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

// Forks children, one after another, while another thread runs `first`
// (at most PROBE_MAX_FORKS of them, 64 without it); each child runs
// `child` at once and has 5 s to do it. Prints what became of them.
int ForkDuringFirst(void (*first)(), void (*child)()) {
  const char* const max_text = std::getenv("PROBE_MAX_FORKS");
  const size_t max_forks = max_text != nullptr ? std::strtoul(max_text, nullptr, 10) : 64;
  std::atomic<int> state{0};
  std::thread first_thread([&state, first] {
    state.store(1);
    first();
    state.store(2);
  });
  while (state.load() == 0) {
  }
  std::vector<pid_t> children;
  while (state.load() != 2 && children.size() < max_forks) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(5);
      child();
      std::_Exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  first_thread.join();
  int blocked = 0, other = 0;
  for (const pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ++blocked;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++other;
    }
  }
  std::printf("forks=%zu blocked=%d other=%d\n", children.size(), blocked, other);
  return 0;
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
  if (argc == 2 && std::strcmp(argv[1], "first-plog-fork") == 0) {
    return ForkDuringFirst(
        [] {
          errno = EACCES;
          PLOG(INFO) << "the process's first";
        },
        [] {
          errno = ENOENT;
          PLOG(INFO) << "the child's";
        });
  }
  if (argc == 2 && std::strcmp(argv[1], "first-every-n-sec-fork") == 0) {
    return ForkDuringFirst([] { LOG_EVERY_N_SEC(INFO, 1) << "the process's first"; },
                           [] { LOG_EVERY_N_SEC(INFO, 1) << "the child's"; });
  }
  std::fprintf(stderr,
               "usage: %s flags|lines|early-vlog|first-plog-fork|first-every-n-sec-fork\n",
               argv[0]);
  return 2;
}

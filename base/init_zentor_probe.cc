// A program that runs the process start-up routine, for the tests in
// init_zentor_test.cc, which start it as a child process. The environment
// variable INIT_ZENTOR_PROBE_MODE picks what it does around InitZentor;
// its command line is InitZentor's. It reports on standard output, one
// "key=value" line each.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "absl/flags/flag.h"
#include "absl/flags/usage.h"
#include "base/init_zentor.h"
#include "base/init_zentor_flags.h"
#include "base/logging_flags.h"
#include "base/zentorinit.h"

DECLARE_MODULE_INITIALIZER(command_line_flags_parsing);
DECLARE_MODULE_INITIALIZER(command_line_flags_parsed);

namespace {

std::string Mode() {
  const char* mode = std::getenv("INIT_ZENTOR_PROBE_MODE");
  return mode == nullptr ? "plain" : mode;
}

void Report(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
  std::fflush(stdout);
}

void PhantomHook() {
  Report("phantom_state", std::to_string(init_zentor_internal::InitZentorState()));
}

}  // namespace

// Stands in for the image-information initializer of the text utilities,
// which the allowlist names: in the watchdog modes it makes guarded calls
// while start-up runs it.
REGISTER_MODULE_INITIALIZER(util_os_core_image_info_initializer, {
  if (Mode() == "watchdog") {
    for (int i = 0; i < 2; ++i) {
      ReportCallBeforeInitZentorReturns("File");
      std::fprintf(stderr, "--- File call %d done ---\n", i + 1);
    }
    ReportCallBeforeInitZentorReturns("RPC");
    std::fprintf(stderr, "--- RPC call done ---\n");
  }
});

// An initializer that no allowlist names.
REGISTER_MODULE_INITIALIZER(probe_unlisted_initializer, {
  if (Mode() == "watchdog_unlisted") {
    ReportCallBeforeInitZentorReturns("File");
    std::fprintf(stderr, "--- unlisted call done ---\n");
  }
});

int main(int argc, char** argv) {
  const std::string mode = Mode();
  if (mode == "require_parsing") REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing);
  if (mode == "require_parsed") REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed);
  if (mode == "phantom" || mode == "phantom_twice") {
    MarlletLibPhantomDetectionInit::Set(&PhantomHook);
    if (mode == "phantom_twice") MarlletLibPhantomDetectionInit::Set(&PhantomHook);
  }
  if (mode == "cwd_gone") {
    char dir[] = "/tmp/init_zentor_probe_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || rmdir(dir) != 0) return 3;
  }
  std::thread waiter;
  if (mode == "wait") {
    waiter = std::thread([] {
      WaitForInitZentor();
      Report("waited_state", std::to_string(init_zentor_internal::InitZentorState()));
    });
  }

  Report("state_before", std::to_string(init_zentor_internal::InitZentorState()));
  const char* usage = std::getenv("INIT_ZENTOR_PROBE_USAGE");
  if (mode == "except") {
    InitZentorExceptChangeRootAndUser(usage, &argc, &argv, true);
  } else {
    InitZentor(usage, &argc, &argv, true);
  }
  if (waiter.joinable()) waiter.join();
  Report("state_after", std::to_string(init_zentor_internal::InitZentorState()));
  Report("argc", std::to_string(argc));
  for (int i = 0; i < argc; ++i) Report("arg", argv[i]);
  Report("uid", FLAGS_uid);
  Report("gid", FLAGS_gid);
  Report("silent_init", absl::GetFlag(FLAGS_silent_init) ? "true" : "false");
  Report("start_time", GetStartTimeText());
  Report("usage", std::string(absl::ProgramUsageMessage()));

  if (mode == "watchdog_after") {
    ReportCallBeforeInitZentorReturns("File");
    Report("after_call", "done");
  }
  if (mode == "twice") InitZentor(usage, &argc, &argv, true);
  return 0;
}

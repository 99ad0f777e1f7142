// Fuzzes the base library's flag parsing: flag-file text read by
// ReadFlagsFromText, and command lines parsed by ParseFlags /
// ParseNonHelpFlags.
//
// Input: byte 0 picks the mode; the rest is the text.
// - Even byte 0: the text is read as flag-file text, not fatally. Required:
//   no crash; a failed reading leaves every flag as it was; after the
//   reading all flags are restored, so every input starts from the same
//   registry.
// - Odd byte 0: the text, split at '\n', is the argument list after the
//   program path. Bits of byte 0: 2 removes the flags from the list, 4
//   allows reparsing (unknown flags ignored), 8 parses with help handling.
//   The parse may end the process (bad values, unknown flags, help), so it
//   runs in a child process on a copy of the registry. Required: the child
//   either ends through exit() or returns with an argument vector that is
//   a rearrangement (or, with removal, a tail) of the one it was given.
// Inputs that mention "flagfile" are skipped: they would read files the
// input names.
//
// The environment holds a few FLAGS_ variables so that --fromenv and
// --tryfromenv find something, one of them a loop. Run with
// -close_fd_mask=3 (fuzz/flag_text_fuzzer.flags): every reading writes its
// errors; set CORVA_FUZZ_VERBOSE=1 to see them when replaying an input.
//
// The child allocates, so the process must have no other thread when it
// forks: AddressSanitizer's allocator keeps the locks another thread held
// at the fork. The flags file therefore sets -rss_limit_mb=0, which keeps
// libFuzzer from starting its memory-watching thread, and -malloc_limit_mb
// in its place.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "absl/flags/reflection.h"
#include "base/commandlineflags.h"
#include "base/commandlineflags_reporting.h"
#include "base/init_zentor_flags.h"
#include "fuzz/fuzz_check.h"

namespace {

using corva::fuzz::Escape;

// The exit status of a child whose parse ended the process through exit().
constexpr int kExitedThroughExit = 100;

bool Setup() {
  setenv("FLAGS_uid", "fuzz-user", 1);
  setenv("FLAGS_gid", "tryfromenv", 1);
  setenv("FLAGS_nice_priority_level", "x", 1);
  setenv("FLAGS_tryfromenv", "tryfromenv,uid", 1);
  setenv("FLAGS_fromenv", "data_version", 1);
  setenv("FLAGS_data_version", "from-environment", 1);
  unsetenv("FLAGS_flagfile");
  return true;
}

void ReadText(std::string_view text) {
  const std::string before = FlagsIntoString();
  {
    absl::FlagSaver saver;
    const bool ok = ReadFlagsFromText(text, nullptr, false);
    if (!ok) {
      CORVA_FUZZ_CHECK(FlagsIntoString() == before,
                       "a failed reading changed flags: " + Escape(text));
    }
  }
  CORVA_FUZZ_CHECK(FlagsIntoString() == before,
                   "flags not restored after reading: " + Escape(text));
}

[[noreturn]] void ParseInChild(uint8_t mode, std::string_view text) {
  std::atexit([] { _exit(kExitedThroughExit); });
  if (std::getenv("CORVA_FUZZ_VERBOSE") == nullptr) {
    // The parse writes usage errors and help; the parent has the input.
    FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
      dup2(fileno(null), 1);
      dup2(fileno(null), 2);
    }
  }
  std::vector<std::string> args = {"fuzzprog"};
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> given;
  for (std::string& arg : args) given.push_back(arg.data());
  std::vector<char*> argv_storage = given;
  argv_storage.push_back(nullptr);
  int argc = static_cast<int>(given.size());
  char** argv = argv_storage.data();
  const bool remove_flags = (mode & 2) != 0;
  if ((mode & 4) != 0) AllowReparsing();
  const int first = (mode & 8) != 0 ? ParseFlags(&argc, &argv, remove_flags)
                                    : ParseNonHelpFlags(&argc, &argv, remove_flags);

  CORVA_FUZZ_CHECK(argc >= 1, "no program path left");
  CORVA_FUZZ_CHECK(argv[0] == given[0], "program path moved");
  std::vector<char*> now(argv, argv + argc);
  std::vector<char*> original = given;
  if (remove_flags) {
    CORVA_FUZZ_CHECK(first == 1, "removal returns 1");
    CORVA_FUZZ_CHECK(argv + argc == argv_storage.data() + given.size(),
                     "kept arguments are not the tail of the array");
    std::sort(original.begin(), original.end());
    for (char* arg : now) {
      CORVA_FUZZ_CHECK(std::binary_search(original.begin(), original.end(), arg),
                       "an argument that was not given");
    }
  } else {
    CORVA_FUZZ_CHECK(argv == argv_storage.data(), "the array moved");
    CORVA_FUZZ_CHECK(first >= 1 && first <= argc, "first positional out of range");
    std::sort(now.begin(), now.end());
    std::sort(original.begin(), original.end());
    CORVA_FUZZ_CHECK(now == original, "not a rearrangement of the arguments");
  }
  _exit(0);
}

void ParseCommandLine(uint8_t mode, std::string_view text) {
  std::fflush(nullptr);
  const pid_t child = fork();
  CORVA_FUZZ_CHECK(child >= 0, "fork failed");
  if (child == 0) ParseInChild(mode, text);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);  // libFuzzer's timer signals interrupt it
  } while (waited < 0 && errno == EINTR);
  CORVA_FUZZ_CHECK(waited == child, "waitpid failed: " + std::to_string(errno));
  CORVA_FUZZ_CHECK(WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                         WEXITSTATUS(status) == kExitedThroughExit),
                   "the parse failed (status " + std::to_string(status) +
                       ") on: " + Escape(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.find("flagfile") != std::string_view::npos) return 0;
  if ((data[0] & 1) == 0) {
    ReadText(text);
  } else {
    ParseCommandLine(data[0], text);
  }
  return 0;
}

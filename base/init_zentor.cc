/*
 * Brings the process up in one fixed sequence and reports guarded calls made before that sequence
 * is over. RunInitZentor, behind both public entry points, moves init_zentor_state forward under
 * state_lock while it parses flags, configures logging and runs module initializers, then wakes
 * the threads blocked in WaitForInitZentor. Until the state reaches AFTER_INIT_ZENTOR,
 * ReportCallBeforeInitZentorReturns matches the running initializers, and for some kinds the stack
 * text, against allowlists to choose between silence, a log line and a fatal error. The helpers at
 * the end find the working directory and parse 32-bit numbers without disturbing errno on success.
 */
#include "base/init_zentor.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/usage.h"
#include "absl/time/time.h"
#include "base/build_info.h"
#include "base/commandlineflags.h"
#include "base/examine_stack.h"
#include "base/flag_registration.h"
#include "base/init_zentor_flags.h"
#include "base/logging.h"
#include "base/logging_flags.h"
#include "base/logging_internal.h"
#include "base/program_identity.h"
#include "base/zentorinit.h"

BASE_FLAG(std::string, chroot, "", "base/init_zentor",
          "If root, chroot to this directory.  If \"env\", use (and erase) env var $CHROOT "
          "instead.");

namespace {

constexpr char kPlatform[] = "Linux";

// ---- Start-up state ----

enum InitZentorState {
  BEFORE_INIT_ZENTOR = 0,
  DURING_INIT_ZENTOR = 1,
  // Set before the phantom_init hook runs and before waiters are woken, so the watchdog is already
  // silent during the hook.
  AFTER_INIT_ZENTOR = 2,
};

// Guards `init_zentor_state` and `phantom_init`.
ABSL_CONST_INIT absl::base_internal::SpinLock state_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
InitZentorState init_zentor_state = BEFORE_INIT_ZENTOR;
// Stored by MarlletLibPhantomDetectionInit::Set and read once, at step 19; a hook has to be set
// before then to be run.
void (*phantom_init)() = nullptr;

// Empty until step 4 of RunInitZentor fills it.
char start_time_text[64];

// True only while InitZentor requires the flag-parsing initializers.
bool doing_command_line_flags_parsing = false;
// The counterpart for step 11: true only while InitZentor requires command_line_flags_parsed.
bool after_command_line_flags_parsing = false;

// Notified at the end of InitZentor; created on first use, never freed.
struct ReturnedNotification {
  std::mutex mutex;
  std::condition_variable returned;
  bool notified = false;
};
// The object is deliberately left on the heap, so its mutex and condition variable stay valid for
// threads still waiting while static destructors run.
ReturnedNotification& InitZentorReturned() {
  static ReturnedNotification* const notification = new ReturnedNotification;
  return *notification;
}

std::terminate_handler previous_terminate_handler = nullptr;

// Keeps whatever terminate handler was installed before step 15 in effect. The abort covers both a
// missing handler and one that returns, since a terminate handler must not return.
void CallPreviousTerminateHandler() {
  if (previous_terminate_handler != nullptr) previous_terminate_handler();
  std::abort();
}

// Registered with atexit at step 18. The holder's scope is the whole body, so the call waits until
// no other thread holds state_lock and then leaves it free.
void TakeAndReleaseStateLock() { absl::base_internal::SpinLockHolder lock(&state_lock); }

}  // namespace

// The two initializers that mark the flag-parsing steps of InitZentor; a
// module may depend on them, but only InitZentor may require them.
REGISTER_MODULE_INITIALIZER(command_line_flags_parsing, {
  CHECK(doing_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): "
         "InitZentor does it for you.";
});
REGISTER_MODULE_INITIALIZER(command_line_flags_parsed, {
  CHECK(after_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): "
         "InitZentor does it for you.";
});

namespace {

// Logs what the change-root-and-user step would do; nothing changes on
// this platform.
void ChangeRootAndUser() {
  const bool verbose = !absl::GetFlag(FLAGS_silent_init) && VLOG_IS_ON(1);
  const std::string chroot_dir = absl::GetFlag(FLAGS_chroot);
  if (!chroot_dir.empty() && verbose) {
    LOG(INFO) << "Running on " << kPlatform << ".  No attempt to chroot to " << chroot_dir;
  }
  // "=uid" makes the group follow the user. The flag itself is rewritten, even when nothing is
  // logged; with an empty uid the group becomes empty too, and the next message is skipped.
  if (FLAGS_gid == "=uid") FLAGS_gid = FLAGS_uid;
  if (!FLAGS_gid.empty() && verbose) {
    LOG(INFO) << "Running on " << kPlatform << ".  No attempt to change to group " << FLAGS_gid;
  }
  if (!FLAGS_uid.empty() && verbose) {
    LOG(INFO) << "Running on " << kPlatform << ".  No attempt to setuid to user " << FLAGS_uid;
  }
}

void WriteStartUpLines() {
  LOG(INFO) << "Process id " << getpid();
  std::string dir;
  // On failure the directory has been cleared, so the line below shows an empty name and start-up
  // goes on.
  if (!GetCurrentWorkingDirectory(&dir)) PLOG(WARNING) << "getcwd() failed";
  LOG(INFO) << "Current working directory " << dir;
  LOG(INFO) << "Current timezone is "
            << absl::FormatTime("%Z (currently UTC %Ez)", base_logging::internal::WallTimeNow(),
                                absl::LocalTimeZone());
  LOG(INFO) << BuildTimeText();
  LOG(INFO) << " at " << BuildLocation();
  LOG(INFO) << " as " << BuildTarget();
  LOG(INFO) << " for " << BuildConfiguration();
  if (!BuildChangelistDescription().empty()) LOG(INFO) << " from " << BuildChangelistDescription();
  if (!BuildLabel().empty()) LOG(INFO) << "Build label: " << BuildLabel();
  LOG(INFO) << "Build tool: " << BuildTool();
  LOG(INFO) << "Build target: " << BuildTargetPath();
  LOG(INFO) << "Command line arguments:";
  const std::vector<std::string>& arguments = RecordedArguments();
  for (size_t i = 0; i < arguments.size(); ++i) {
    LOG(INFO) << "argv[" << i << "]: '" << arguments[i] << "'";
  }
}

// The order of the steps matters: argv[0] is read before parsing may change the arguments, flags
// are parsed before logging is set up, and waiters are released last. argc and argv must be valid
// pointers with at least argv[0] present.
void RunInitZentor(const char* usage, int* argc, char*** argv, bool remove_flags,
                   bool change_root_and_user) {
  // 1. Symbols for stack traces.
  absl::InitializeSymbolizer((*argv)[0]);

  // 2. Once per process.
  InitZentorState previous_init_zentor_state;
  {
    absl::base_internal::SpinLockHolder lock(&state_lock);
    previous_init_zentor_state = init_zentor_state;
    init_zentor_state = DURING_INIT_ZENTOR;
  }
  // Checked after the lock is released, so the fatal path does not run with the spin lock held. A
  // second call finds DURING or AFTER here and ends the process.
  CHECK_EQ(previous_init_zentor_state, BEFORE_INIT_ZENTOR);

  // 3. The usage text, unless there is none.
  if (usage != nullptr && usage[0] != '\0') absl::SetProgramUsageMessage(usage);

  // 4. The start time text, without ctime's line break.
  {
    char buffer[64];
    const time_t now = std::time(nullptr);
    PCHECK(ctime_r(&now, buffer) != nullptr);
    std::snprintf(start_time_text, sizeof(start_time_text), "%s", buffer);
    // ctime_r writes text such as "Thu Jan  1 00:00:00 1970" plus a line break, 25 characters; the
    // terminator then goes to index 24, over the line break. The length check keeps len - 1 from
    // wrapping below zero.
    const size_t len = std::strlen(start_time_text);
    CHECK_GT(len, 0U);
    start_time_text[len - 1] = '\0';
  }

  // 5. (Sockets need no start-up here.)

  // 6. Tests keep their data under TEST_TMPDIR.
  const char* test_tmpdir = std::getenv("TEST_TMPDIR");
  // Done before parsing, so a datadir given on the command line is applied after this value.
  if (test_tmpdir != nullptr && test_tmpdir[0] != '\0') SetFlagValue("datadir", test_tmpdir);

  // 7, 8. Flags.
  doing_command_line_flags_parsing = true;
  // The initializer's body checks the variable set just above, which is why the requirement is
  // bracketed by the two assignments; requiring it from anywhere else fails the check.
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing);
  doing_command_line_flags_parsing = false;
  ParseNonHelpFlags(argc, argv, remove_flags);

  // 9. Logging is configured from here on.
  base_logging::SetLoggingConfigured(true);
  base_logging::InitRawLogTimeZone();
  base_logging::InitializeLogging();

  // 10. --help, --version and friends.
  const int exit_code =
      absl::flags_internal::HandleUsageFlags(std::cout, absl::ProgramUsageMessage());
  // -1 means that no usage flag asked for output and start-up continues. Any other value is the
  // exit status, and the later steps, module initializers included, do not run.
  if (exit_code != -1) std::exit(exit_code);

  // 11.
  after_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed);
  after_command_line_flags_parsing = false;

  // 12.
  if (FLAGS_nice_priority_level != 0 && !absl::GetFlag(FLAGS_silent_init) && VLOG_IS_ON(1)) {
    LOG(INFO) << "Running on " << kPlatform << ".  No attempt to set nice to "
              << FLAGS_nice_priority_level;
  }

  // 13.
  if (change_root_and_user) ChangeRootAndUser();

  // 14.
  if (!absl::GetFlag(FLAGS_silent_init)) WriteStartUpLines();

  // 15. Memory locking does nothing on this platform.
  previous_terminate_handler = std::set_terminate(&CallPreviousTerminateHandler);
  base_logging::InitFailureHooks(0);

  // 16.
  ZentorInitializer::RunInitializers("module");

  // 17.
  absl::SetFlag(&FLAGS_silent_init, false);

  // 18.
  std::atexit(&TakeAndReleaseStateLock);

  // 19.
  void (*hook)();
  {
    // The new state and the hook are taken under one lock, but the hook is called after its
    // release: the spin lock is not recursive, and a hook that asks for the state would otherwise
    // hang. The hook must not call WaitForInitZentor, because the notification comes only after it
    // returns.
    absl::base_internal::SpinLockHolder lock(&state_lock);
    init_zentor_state = AFTER_INIT_ZENTOR;
    hook = phantom_init;
  }
  if (hook != nullptr) hook();

  // 20.
  ReturnedNotification& notification = InitZentorReturned();
  {
    std::lock_guard<std::mutex> lock(notification.mutex);
    notification.notified = true;
  }
  // Notifying without the mutex is enough: the flag was set under it, and the object is never
  // destroyed.
  notification.returned.notify_all();
}

}  // namespace

void InitZentor(const char* usage, int* argc, char*** argv, bool remove_flags) {
  RunInitZentor(usage, argc, argv, remove_flags, true);
}

// Same sequence as InitZentor without step 13, so a gid flag of "=uid" also stays as it is.
void InitZentorExceptChangeRootAndUser(const char* usage, int* argc, char*** argv,
                                       bool remove_flags) {
  RunInitZentor(usage, argc, argv, remove_flags, false);
}

// Returns at once when start-up is already over, because the predicate is tested before waiting;
// it also absorbs spurious wake-ups. Calling it on the thread that runs InitZentor, for example
// from a module initializer, blocks forever, since that thread is the one that would notify.
void WaitForInitZentor() {
  ReturnedNotification& notification = InitZentorReturned();
  std::unique_lock<std::mutex> lock(notification.mutex);
  notification.returned.wait(lock, [&notification] { return notification.notified; });
}

// Points into a static buffer, so the caller must not free it; before step 4 the text is empty.
const char* GetStartTimeText() { return start_time_text; }

// The first hook wins. A second call leaves it in place and then fails the check, which again is
// made outside the lock.
void MarlletLibPhantomDetectionInit::Set(void (*initializer)()) {
  CHECK(initializer != nullptr);
  void (*previous_phantom_init)();
  {
    absl::base_internal::SpinLockHolder lock(&state_lock);
    previous_phantom_init = phantom_init;
    if (previous_phantom_init == nullptr) phantom_init = initializer;
  }
  CHECK(previous_phantom_init == nullptr) << "MarlletLibPhantomDetectionInit::Set() called twice.";
}

namespace init_zentor_internal {
int InitZentorState() {
  absl::base_internal::SpinLockHolder lock(&state_lock);
  return init_zentor_state;
}
}  // namespace init_zentor_internal

// ---- The watchdog ----

namespace {

// One permitted name. default_action applies when the grandfathered flag is -1: 0 stays silent, 2
// logs an error. The name is a view, so it must refer to text that outlives the table, as the
// literals below do.
struct AllowlistEntry {
  std::string_view name;
  unsigned char default_action;  // 0 or 2
  unsigned char reported;        // guarded by watchdog_mutex
};

bool EntryNameLess(const AllowlistEntry& a, const AllowlistEntry& b) { return a.name < b.name; }

// Module initializers of this program that may make remote calls before
// InitZentor returns (kinds "RPC" and "Brisel"), in name order.
AllowlistEntry rpc_allowlist[] = {
    {"command_line_flags_parsed", 0, 0},
    {"util_os_core_image_info_initializer", 2, 0},
};

// Module initializers that may use other guarded facilities (files, ...)
// before InitZentor returns; sorted once before the first lookup.
AllowlistEntry module_allowlist[] = {
    {"util_os_core_image_info_initializer", 0, 0},
    {"command_line_flags_parsed", 0, 0},
};

// Stack-frame texts of callers that may use guarded facilities before
// InitZentor returns: the module's import, the message runtime's and the
// regular-expression engine's load-time registrations.
AllowlistEntry stack_allowlist[] = {
    {"PyInit_corva", 0, 0},
    {"google::protobuf::internal::AddDescriptors", 0, 0},
    {"re2::RE2::Init", 0, 0},
};

constexpr char kBadCallsLink[] = "http://corva.example/base/init_zentor#bad-calls";

ABSL_CONST_INIT std::mutex watchdog_mutex;
absl::once_flag module_allowlist_sorted;

// The table must be sorted by name. lower_bound yields the first entry not less than the name, so
// equality still has to be tested: "foo" in rpc_allowlist lands on
// "util_os_core_image_info_initializer" and gives null. The table is taken by reference, so the
// result points at the real entry and its reported mark can be set.
template <size_t N>
AllowlistEntry* FindByName(AllowlistEntry (&table)[N], std::string_view name) {
  const AllowlistEntry key{name, 0, 0};
  AllowlistEntry* const it = std::lower_bound(table, table + N, key, &EntryNameLess);
  return it != table + N && it->name == name ? it : nullptr;
}

bool IsRemoteCallKind(std::string_view kind) { return kind == "Brisel" || kind == "RPC"; }

// The entry for `kind` and the running initializers (the last match in
// name order wins).
AllowlistEntry* FindEntry(std::string_view kind, const std::set<std::string>& running) {
  const bool remote = IsRemoteCallKind(kind);
  if (!remote) {
    // module_allowlist is not written in name order, and a binary search needs it to be. Sorting
    // once before the first lookup also means entries no longer move when pointers to them are
    // handed out.
    absl::call_once(module_allowlist_sorted, [] {
      std::sort(std::begin(module_allowlist), std::end(module_allowlist), &EntryNameLess);
    });
  }
  AllowlistEntry* found = nullptr;
  for (const std::string& name : running) {
    AllowlistEntry* const entry =
        remote ? FindByName(rpc_allowlist, name) : FindByName(module_allowlist, name);
    // The loop goes on after a match. A set iterates in name order, so with both listed
    // initializers running, "util_os_core_image_info_initializer" is the one returned.
    if (entry != nullptr) found = entry;
  }
  return found;
}

}  // namespace

// Answers from the tables alone, without marking an entry as reported. For
// "util_os_core_image_info_initializer" the kind "RPC" gives 2 and any kind that is not a remote
// call gives 0; an unlisted name gives -1.
int GetBadCallAction(std::string_view kind, std::string_view initializer_name) {
  const AllowlistEntry* const entry =
      FindEntry(kind, std::set<std::string>{std::string(initializer_name)});
  return entry == nullptr ? -1 : entry->default_action;
}

void ReportCallBeforeInitZentorReturns(const char* kind) {
  {
    absl::base_internal::SpinLockHolder lock(&state_lock);
    if (init_zentor_state == AFTER_INIT_ZENTOR) return;
  }
  const int bad_action = FLAGS_temp_bad_calls_before_init_zentor_returns_action;
  const int grandfathered_action =
      FLAGS_temp_grandfathered_bad_calls_before_init_zentor_returns_action;
  // With both flags at 0 no outcome could be anything but silence, so the costly name and stack
  // collection is skipped.
  if (bad_action == 0 && grandfathered_action == 0) return;

  std::set<std::string> running;
  GetRunningModuleInitializers(&running);
  AllowlistEntry* entry = FindEntry(kind, running);
  std::string stack_trace;
  // The stack is consulted only for kinds other than remote calls, and only when no running
  // initializer was listed. The match is a plain substring search in the trace text, so it depends
  // on frames being symbolized; the first table entry found wins.
  if (entry == nullptr && !IsRemoteCallKind(kind)) {
    stack_trace = base_logging::CurrentStackTrace();
    for (AllowlistEntry& candidate : stack_allowlist) {
      if (stack_trace.find(candidate.name) != std::string::npos) {
        entry = &candidate;
        break;
      }
    }
  }

  int action;
  if (entry != nullptr) {
    std::lock_guard<std::mutex> lock(watchdog_mutex);
    // Each entry is reported at most once per process: the first call takes the flag's action,
    // later ones get 0 and return below. The mark is set even if that first action turns out to be
    // 0. Reading and setting it under one lock keeps two threads from both reporting.
    action = entry->reported ? 0 : grandfathered_action;
    entry->reported = 1;
    // Tested after the mark has been applied, so a repeated call keeps its 0 and does not fall
    // back to the default.
    if (action == -1) action = entry->default_action;
  } else {
    // Callers without an entry have no such mark, so each of their calls is reported.
    action = bad_action;
  }
  if (action == 0) return;

  std::string message = std::string(kind) + ": InitZentor() has not finished yet.  See " +
                        kBadCallsLink + "    Initializers running: { ";
  bool first = true;
  for (const std::string& name : running) {
    if (!first) message += ' ';
    message += name;
    first = false;
  }
  message += " }   ";
  if (entry != nullptr) message += "grandfathered: " + std::string(entry->name) + "  ";
  // Reuses the trace if the stack search above already took one; remote calls and matches by
  // initializer name take theirs here.
  message += stack_trace.empty() ? base_logging::CurrentStackTrace() : stack_trace;
  if (action == 1) {
    LOG(INFO) << message;
  } else if (action == 2) {
    LOG(ERROR) << message;
  } else {
    // Any action other than 0, 1 or 2 ends the process.
    LOG(FATAL) << message;
  }
}

// ---- Small utilities ----

bool GetCurrentWorkingDirectory(std::string* dir) {
  std::string buffer(256, '\0');
  for (;;) {
    // The buffer starts at 256 bytes and doubles while getcwd says ERANGE, up to a last try at 1
    // MiB; any other error stops at once.
    if (getcwd(&buffer[0], buffer.size()) != nullptr) {
      // Drops the unused zero bytes after the path.
      buffer.resize(std::strlen(buffer.c_str()));
      *dir = buffer;
      return true;
    }
    if (errno != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  dir->clear();
  return false;
}

// Parses at 64 bits and clamps to 32. "3000000000" fits a long long but exceeds INT32_MAX, so the
// result is 2147483647 with errno ERANGE. On success the caller's errno is put back.
int32_t ParseInt32PreservingErrno(const char* text, char** end, int base) {
  const int saved_errno = errno;
  errno = 0;
  const long long value = std::strtoll(text, end, base);
  int32_t result;
  if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
    // Also right when strtoll itself overflowed, because its result then has the sign of the
    // input.
    result = value < 0 ? INT32_MIN : INT32_MAX;
    errno = ERANGE;
    return result;
  }
  result = static_cast<int32_t>(value);
  // An error that strtoll set without overflowing, such as EINVAL for a bad base, is left for the
  // caller.
  if (errno == 0) errno = saved_errno;
  return result;
}

uint32_t ParseUint32PreservingErrno(const char* text, char** end, int base) {
  const int saved_errno = errno;
  errno = 0;
  // strtoul's rules at 32 bits: an optional sign, then a magnitude that
  // must fit in 32 bits; a minus sign negates modulo 2^32.
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  char* magnitude_end = const_cast<char*>(p);
  unsigned long long magnitude = 0;
  // strtoull would skip blanks and accept a sign of its own, so "- 5" or "+-5" would pass as
  // numbers; such text leaves magnitude_end at p and counts as no number.
  if (!std::isspace(static_cast<unsigned char>(*p)) && *p != '-' && *p != '+') {
    magnitude = std::strtoull(p, &magnitude_end, base);
  }
  if (magnitude_end == p) {
    // No number: strtoul leaves the end at the start of the text.
    if (end != nullptr) *end = const_cast<char*>(text);
    if (errno == 0) errno = saved_errno;
    return 0;
  }
  if (end != nullptr) *end = magnitude_end;
  // The limit applies to the magnitude before negation, so "-4294967296" is out of range just like
  // "4294967296", and both give UINT32_MAX.
  if (errno == ERANGE || magnitude > UINT32_MAX) {
    errno = ERANGE;
    return UINT32_MAX;
  }
  const uint32_t value = static_cast<uint32_t>(magnitude);
  if (errno == 0) errno = saved_errno;
  // "-1" has magnitude 1 and becomes 4294967295, without an error.
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

/*
 * Tests process start-up, its watchdog, two errno-preserving number parsers, a working-directory
 * helper and the cycle timers. Start-up can run once per process and several cases end in an
 * abort, so RunProbe starts a separate program for each such case and returns its exit status, its
 * two output streams and the "key=value" lines parsed from standard output. The tests then check
 * those values, and the log text through HasLine and CountOf. The parsers, the allowlist lookup
 * and the timers are called directly in the test process, where the timer test depends on the
 * order of its steps.
 */
#include "base/init_zentor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/text_counts.h"
#include "base/timer.h"
#include "gtest/gtest.h"

namespace {

// ---- InitZentor, in child processes ----

struct ProbeResult {
  int exit_code = -1;  // -1: ended by a signal
  // Stays 0 when the child exited by itself; a failed check in the child shows up here as SIGABRT.
  int signal = 0;
  std::string out;
  std::string err;
  // A multimap because the probe prints one "arg" line for each argument left after parsing, and a
  // plain map would keep just one of them.
  std::multimap<std::string, std::string> values;  // from "key=value" lines

  // Meant for keys printed once, since find may return any of several equal keys. The "<missing>"
  // text keeps an absent key apart from one reported with an empty value, such as "gid=".
  std::string Value(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? "<missing>" : it->second;
  }
};

// Whether `text` has the shape of `pattern`, character by character: 'A'
// stands for an upper-case ASCII letter, 'a' for a lower-case one, '9' for a
// digit, '_' for a digit or a space; any other character for itself. (A
// hand check rather than <regex>, whose inlined code makes GCC 12 warn
// falsely under AddressSanitizer.)
bool HasShape(const std::string& text, const std::string& pattern) {
  // Equal lengths are what make pattern[i] valid for each index in the loop below.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    bool fits = false;
    switch (pattern[i]) {
      case 'A': fits = c >= 'A' && c <= 'Z'; break;
      case 'a': fits = c >= 'a' && c <= 'z'; break;
      case '9': fits = digit; break;
      // ctime pads a one-digit day with a space, so "_9" has to accept both " 5" and "15".
      case '_': fits = digit || c == ' '; break;
      default: fits = c == pattern[i]; break;
    }
    if (!fits) return false;
  }
  return true;
}

// Whether `out` holds "] <name>: <number> ms (elapsed)" and a line break,
// the number being one or more digits, '.', 'e' or '+'.
bool HasElapsedLine(const std::string& out, const std::string& name) {
  const std::string head = "] " + name + ": ";
  const std::string tail = " ms (elapsed)\n";
  // Tries each occurrence of the head, because an earlier one may be followed by something other
  // than a number and the tail.
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const size_t number = at + head.size();
    size_t end = number;
    // In "] slow step: 5.06 ms (elapsed)" this steps over "5.06" and leaves end at the space
    // before "ms". The 'e' and '+' admit large values in exponent form, such as "1e+03".
    while (end < out.size() && ((out[end] >= '0' && out[end] <= '9') || out[end] == '.' ||
                                out[end] == 'e' || out[end] == '+')) {
      ++end;
    }
    // The first condition rejects an empty number. The comparison cannot run past the text: end is
    // at most out.size(), where compare sees an empty remainder and reports a difference.
    if (end > number && out.compare(end, tail.size(), tail) == 0) return true;
  }
  return false;
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the probe with `args` (after the program name) in `mode`.
ProbeResult RunProbe(const std::string& mode, const std::vector<std::string>& args,
                     const char* usage = "usage: init_zentor_probe [flags]") {
  // mkstemp overwrites the X characters in place, so the paths must be writable arrays. Files,
  // unlike pipes, let the child write any amount while the parent merely waits, with no full
  // buffer to block on.
  char out_path[] = "/tmp/init_zentor_out_XXXXXX";
  char err_path[] = "/tmp/init_zentor_err_XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  std::vector<std::string> argv_strings = {INIT_ZENTOR_PROBE};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    // Set after fork, so the environment of the test process stays unchanged for the next run.
    setenv("INIT_ZENTOR_PROBE_MODE", mode.c_str(), 1);
    if (usage != nullptr) {
      setenv("INIT_ZENTOR_PROBE_USAGE", usage, 1);
    } else {
      // Removes a value inherited from the caller; otherwise the probe would see a usage text
      // where the test asks for a null one.
      unsetenv("INIT_ZENTOR_PROBE_USAGE");
    }
    std::vector<char*> argv;
    // The pointers refer into argv_strings, which must stay alive and unmodified until execv has
    // replaced the process image.
    for (std::string& s : argv_strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream flushing of the
    // copied test process, and 127 then fails the exit code checks in the tests.
    _exit(127);
  }
  int status = 0;
  // The output files are read only after the child has ended, so they hold everything it wrote.
  waitpid(pid, &status, 0);
  close(out_fd);
  close(err_fd);
  ProbeResult result;
  // At most one of these two conditions holds, so the other field keeps its initial value.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  unlink(out_path);
  unlink(err_path);
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=', so a value may itself contain one: "gid==uid" becomes key "gid"
    // with value "=uid". Lines without '=' are skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) result.values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return result;
}

using base_testing::CountOf;

// The text of log lines (after the prefix "... file:line] ").
std::vector<std::string> LogTexts(const std::string& err) {
  std::vector<std::string> texts;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    // Cuts at the first "] ", so a later one stays part of the text. Some messages begin with a
    // space of their own, which is kept: "...]  as //base:x" gives " as //base:x". Lines without
    // the mark, such as the probe's "--- RPC call done ---", are dropped.
    const size_t end = line.find("] ");
    if (end != std::string::npos) texts.push_back(line.substr(end + 2));
  }
  return texts;
}

// Compares the whole message, so text before or after the expected words makes it fail.
bool HasLine(const ProbeResult& r, const std::string& text) {
  for (const std::string& t : LogTexts(r.err)) {
    if (t == text) return true;
  }
  return false;
}

// The one plain argument sits between flags to show that parsing also handles flags after it. Of
// the six entries, the program name and "input" remain, which is the argc of 2; the log still
// lists argv[5], so it shows the command line as it was before removal.
TEST(InitZentorTest, StartUpLinesFlagsAndState) {
  const ProbeResult r = RunProbe(
      "plain", {"--v=1", "--nice_priority_level=5", "--chroot=/jail", "input", "--uid="});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.Value("state_before"), "0");
  EXPECT_EQ(r.Value("state_after"), "2");
  EXPECT_EQ(r.Value("argc"), "2") << "the flags are removed";
  EXPECT_EQ(r.values.count("arg"), 2u);

  EXPECT_TRUE(HasLine(r, "Running on Linux.  No attempt to set nice to 5")) << r.err;
  EXPECT_TRUE(HasLine(r, "Running on Linux.  No attempt to chroot to /jail")) << r.err;
  // gid "=uid" with an empty uid: gid becomes empty, no group line.
  EXPECT_EQ(r.Value("gid"), "");
  EXPECT_EQ(CountOf(r.err, "No attempt to change to group"), 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "No attempt to setuid"), 0) << r.err;

  // The child inherits the working directory of this process, so both must report the same path.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(CountOf(r.err, "] Process id "), 1) << r.err;
  EXPECT_TRUE(HasLine(r, std::string("Current working directory ") + cwd)) << r.err;
  EXPECT_EQ(CountOf(r.err, "] Current timezone is "), 1) << r.err;
  EXPECT_EQ(CountOf(r.err, "(currently UTC "), 1) << r.err;
  EXPECT_EQ(CountOf(r.err, "]  at "), 1) << r.err;
  // The probe's own stamp, not that of this test program.
  EXPECT_TRUE(HasLine(r, " as //base:init_zentor_probe")) << r.err;
  EXPECT_EQ(CountOf(r.err, "]  for "), 1) << r.err;
  EXPECT_EQ(CountOf(r.err, "] Build tool: "), 1) << r.err;
  EXPECT_TRUE(HasLine(r, std::string("Build target: ") + INIT_ZENTOR_PROBE)) << r.err;
  EXPECT_TRUE(HasLine(r, "Command line arguments:")) << r.err;
  EXPECT_TRUE(HasLine(r, std::string("argv[0]: '") + INIT_ZENTOR_PROBE + "'")) << r.err;
  EXPECT_TRUE(HasLine(r, "argv[3]: '--chroot=/jail'")) << r.err;
  EXPECT_TRUE(HasLine(r, "argv[5]: '--uid='")) << r.err;
  // The lines come in the order of the routine.
  EXPECT_LT(r.err.find("No attempt to set nice"), r.err.find("No attempt to chroot"));
  // The checks above have already established that these texts are present, so the positions
  // compared here are those of real matches.
  EXPECT_LT(r.err.find("No attempt to chroot"), r.err.find("] Process id "));
  EXPECT_LT(r.err.find("] Process id "), r.err.find("Command line arguments:"));

  // The start time as ctime writes it, without the line break.
  EXPECT_TRUE(HasShape(r.Value("start_time"), "Aaa Aaa _9 99:99:99 9999"))
      << r.Value("start_time");
  EXPECT_EQ(r.Value("usage"), "usage: init_zentor_probe [flags]");
}

// Three runs separate the effects: verbose logging with gid taken from uid, the same step without
// --v, and the entry point that leaves the step out.
TEST(InitZentorTest, UserAndGroupLinesNeedVerboseLevelOne) {
  const ProbeResult verbose = RunProbe("plain", {"--v=1", "--uid=alice"});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_EQ(verbose.Value("gid"), "alice") << "gid follows uid";
  EXPECT_TRUE(HasLine(verbose, "Running on Linux.  No attempt to change to group alice"))
      << verbose.err;
  EXPECT_TRUE(HasLine(verbose, "Running on Linux.  No attempt to setuid to user alice"))
      << verbose.err;
  // Group comes before user, the order a real switch needs, because a process that has given up
  // root can no longer change its group.
  EXPECT_LT(verbose.err.find("change to group"), verbose.err.find("setuid to user"));

  const ProbeResult quiet = RunProbe("plain", {"--uid=alice", "--gid=staff", "--chroot=/j"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  // An explicit gid is not the "=uid" marker, so it is kept even though uid is set.
  EXPECT_EQ(quiet.Value("gid"), "staff");
  EXPECT_EQ(CountOf(quiet.err, "Running on Linux"), 0) << quiet.err;

  // Verbose level 1 is on here, so the missing lines come from the skipped step and not from the
  // log level.
  const ProbeResult except = RunProbe("except", {"--v=1", "--uid=alice", "--chroot=/j"});
  ASSERT_EQ(except.exit_code, 0) << except.err;
  EXPECT_EQ(CountOf(except.err, "Running on Linux"), 0) << except.err;
  EXPECT_EQ(except.Value("gid"), "=uid") << "the step that resolves it did not run";
}

// The same --v=1 and nice flags produce a line in the first test, so their absence here is due to
// --silent_init. The flag was passed as true and reads false afterwards, so start-up itself resets
// it.
TEST(InitZentorTest, SilentInitWritesNoStartUpLineAndIsFalseAfterwards) {
  const ProbeResult r = RunProbe("plain", {"--silent_init", "--v=1", "--nice_priority_level=3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "Process id"), 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "Running on Linux"), 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "Command line arguments"), 0) << r.err;
  EXPECT_EQ(r.Value("silent_init"), "false");
}

TEST(InitZentorTest, EmptyOrMissingUsageIsNotInstalled) {
  // The empty string reaches the probe as a variable that is set but empty, the null as an unset
  // one, so InitZentor receives an empty text in one run and a null pointer in the other.
  for (const char* usage : {"", static_cast<const char*>(nullptr)}) {
    const ProbeResult r = RunProbe("plain", {"--silent_init"}, usage);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.Value("usage"), "") << "Abseil's placeholder, not the empty text";
    EXPECT_EQ(CountOf(r.Value("usage"), "never called"), 1) << r.Value("usage");
  }
}

// The first call left the state at 2 while the check requires 0, which is where "(2 vs. 0)" comes
// from.
TEST(InitZentorTest, SecondCallEndsTheProcess) {
  const ProbeResult r = RunProbe("twice", {"--silent_init"});
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_EQ(CountOf(r.err,
                    "Check failed: previous_init_zentor_state == BEFORE_INIT_ZENTOR (2 vs. 0)"),
            1)
      << r.err;
}

// The probe requires these two initializers from main, ahead of InitZentor. Each has its own
// condition, so the two messages differ, and each run must end in an abort.
TEST(InitZentorTest, FlagParsingInitializersBelongToInitZentor) {
  const ProbeResult parsing = RunProbe("require_parsing", {});
  EXPECT_EQ(parsing.signal, SIGABRT);
  EXPECT_EQ(CountOf(parsing.err,
                    "Check failed: doing_command_line_flags_parsing Can't call "
                    "REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitZentor does it "
                    "for you."),
            1)
      << parsing.err;
  const ProbeResult parsed = RunProbe("require_parsed", {});
  EXPECT_EQ(parsed.signal, SIGABRT);
  EXPECT_EQ(CountOf(parsed.err,
                    "Check failed: after_command_line_flags_parsing Can't call "
                    "REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitZentor does it "
                    "for you."),
            1)
      << parsed.err;
}

TEST(InitZentorTest, PhantomHookRunsOnceStartUpIsCompleteAndOnlyOnce) {
  const ProbeResult r = RunProbe("phantom", {"--silent_init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The hook reads the state itself: 2 means the state had already advanced when it ran. Its line
  // precedes "state_after", which the probe prints after InitZentor returns, so the hook ran
  // inside the call.
  EXPECT_EQ(r.Value("phantom_state"), "2");
  EXPECT_LT(r.out.find("phantom_state="), r.out.find("state_after="));

  // Both Set calls happen before InitZentor, so the abort comes from the second registration and
  // not from start-up.
  const ProbeResult twice = RunProbe("phantom_twice", {"--silent_init"});
  EXPECT_EQ(twice.signal, SIGABRT);
  EXPECT_EQ(CountOf(twice.err,
                    "Check failed: previous_phantom_init == nullptr "
                    "MarlletLibPhantomDetectionInit::Set() called twice."),
            1)
      << twice.err;
}

// The waiting thread is created before InitZentor is called; had it been let through early, it
// would have reported 0 or 1.
TEST(InitZentorTest, WaitForInitZentorReturnsAfterStartUp) {
  const ProbeResult r = RunProbe("wait", {"--silent_init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.Value("waited_state"), "2");
}

// The probe moves into a fresh directory and removes it, which makes getcwd fail. The path is then
// empty, so the expected line ends right after "directory ", and start-up still completes.
TEST(InitZentorTest, MissingWorkingDirectoryIsAWarning) {
  const ProbeResult r = RunProbe("cwd_gone", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "] getcwd() failed: "), 1) << r.err;
  EXPECT_TRUE(HasLine(r, "Current working directory ")) << r.err;
}

TEST(InitZentorTest, UsageFlagsEndTheProcessWithTheirCode) {
  const ProbeResult version = RunProbe("plain", {"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(CountOf(version.out, "\ninit_zentor_probe\nBuilt on "), 1) << version.out;
  // The probe's own stamp.
  EXPECT_EQ(CountOf(version.out, "\nBuilt as //base:init_zentor_probe\n"), 1) << version.out;
  EXPECT_EQ(CountOf(version.out, std::string("\nBuild target ") + INIT_ZENTOR_PROBE + "\n"), 1)
      << version.out;
  // The probe prints "state_after" once InitZentor has returned, so its absence shows where the
  // process ended.
  EXPECT_EQ(version.values.count("state_after"), 0u) << "ended inside InitZentor";

  const ProbeResult help = RunProbe("plain", {"--helpfull"});
  // --helpfull ends with code 1 although nothing failed, while --version ends with 0.
  EXPECT_EQ(help.exit_code, 1) << help.err;
  EXPECT_EQ(CountOf(help.out, "usage: init_zentor_probe [flags]"), 1) << help.out;
  EXPECT_EQ(CountOf(help.out, "rpc_add_ktrace_clear_once"), 1) << help.out;
}

// ---- The watchdog ----

TEST(InitZentorWatchdogTest, AllowlistedInitializerIsGrandfatheredOnce) {
  // The probe's listed initializer makes two "File" calls and then one "RPC" call. The value 1
  // replaces the entries' own defaults, so a report is an INFO line and the process carries on.
  const ProbeResult r =
      RunProbe("watchdog", {"--silent_init",
                            "--temp_grandfathered_bad_calls_before_init_zentor_returns_action=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string expected =
      "File: InitZentor() has not finished yet.  See "
      "http://corva.example/base/init_zentor#bad-calls    Initializers running: { "
      "util_os_core_image_info_initializer }   grandfathered: "
      "util_os_core_image_info_initializer  Stack trace:";
  // Two calls but one report: the second "File" call matches an entry that has already been
  // reported. The next check shows that it was the first call that produced the text.
  EXPECT_EQ(CountOf(r.err, expected), 1) << r.err;
  EXPECT_LT(r.err.find(expected), r.err.find("--- File call 1 done ---"));
  const size_t at = r.err.find(expected);
  ASSERT_NE(at, std::string::npos);
  // The character after the preceding line break is the severity letter of the log line. If the
  // report is on the first line, rfind returns npos and adding 1 wraps to index 0, which is still
  // the right place.
  EXPECT_EQ(r.err[r.err.rfind('\n', at) + 1], 'I') << "an INFO line: " << r.err;
  // The remote call matches the entry of the other table, first time too.
  EXPECT_EQ(CountOf(r.err, "RPC: InitZentor() has not finished yet."), 1) << r.err;
  // One report for "File" and one for "RPC", so the total also rules out a repeat under some other
  // kind.
  EXPECT_EQ(CountOf(r.err, "has not finished yet"), 2) << r.err;
}

TEST(InitZentorWatchdogTest, AllowlistEntriesDefaultActions) {
  // The grandfathered flag at -1 takes each entry's default: 0 for files,
  // 2 (ERROR) for remote calls.
  const ProbeResult r = RunProbe("watchdog", {"--silent_init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "File: InitZentor() has not finished yet."), 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "RPC: InitZentor() has not finished yet."), 1) << r.err;
  const size_t rpc = r.err.find("RPC: InitZentor()");
  ASSERT_NE(rpc, std::string::npos);
  EXPECT_EQ(r.err[r.err.rfind('\n', rpc) + 1], 'E') << r.err;

  // Looks up the same defaults directly: 0 explains the silent "File" calls above and 2 the ERROR
  // line for "RPC". Here -1 means that no entry matches, unlike the flag's -1, which selects the
  // entry's default.
  EXPECT_EQ(GetBadCallAction("File", "util_os_core_image_info_initializer"), 0);
  EXPECT_EQ(GetBadCallAction("RPC", "util_os_core_image_info_initializer"), 2);
  EXPECT_EQ(GetBadCallAction("Brisel", "util_os_core_image_info_initializer"), 2);
  EXPECT_EQ(GetBadCallAction("File", "no_such_initializer"), -1);
}

TEST(InitZentorWatchdogTest, UnlistedCallsFollowTheBadCallsFlag) {
  const ProbeResult error = RunProbe(
      "watchdog_unlisted",
      {"--silent_init", "--temp_bad_calls_before_init_zentor_returns_action=2"});
  ASSERT_EQ(error.exit_code, 0) << error.err;
  // No "grandfathered:" part appears between the running initializers and the stack trace, since
  // this initializer matches no entry.
  const std::string text =
      "File: InitZentor() has not finished yet.  See "
      "http://corva.example/base/init_zentor#bad-calls    Initializers running: { "
      "probe_unlisted_initializer }   Stack trace:";
  EXPECT_EQ(CountOf(error.err, text), 1) << error.err;

  // The default, 3, is fatal.
  const ProbeResult fatal = RunProbe("watchdog_unlisted", {"--silent_init"});
  // The report is still written before the abort, but control does not come back to the
  // initializer, so its "done" line is missing.
  EXPECT_EQ(fatal.signal, SIGABRT) << fatal.err;
  EXPECT_EQ(CountOf(fatal.err, text), 1) << fatal.err;
  EXPECT_EQ(CountOf(fatal.err, "--- unlisted call done ---"), 0);

  // Both flags 0: silent.
  const ProbeResult off = RunProbe(
      "watchdog_unlisted",
      {"--silent_init", "--temp_bad_calls_before_init_zentor_returns_action=0",
       "--temp_grandfathered_bad_calls_before_init_zentor_returns_action=0"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(CountOf(off.err, "has not finished yet"), 0) << off.err;
}

// The default action for such a call is fatal, so reaching "after_call" shows that the watchdog
// ignores the flag once the state is 2.
TEST(InitZentorWatchdogTest, SilentOnceStartUpHasReturned) {
  const ProbeResult r = RunProbe("watchdog_after", {"--silent_init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.Value("after_call"), "done");
  EXPECT_EQ(CountOf(r.err, "has not finished yet"), 0) << r.err;
}

// ---- Small utilities ----

TEST(InitZentorUtilityTest, CurrentWorkingDirectory) {
  // Starts non-empty to show that the result replaces the old content and is not appended to it.
  std::string dir = "stale";
  ASSERT_TRUE(GetCurrentWorkingDirectory(&dir));
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(dir, cwd);
}

TEST(InitZentorUtilityTest, ParseInt32PreservingErrno) {
  // consumed is the distance from text to end. "  -42xyz" stops after two spaces, the sign and two
  // digits, so 5. Digits beyond the range are still consumed: 2147483648 is one above INT32_MAX
  // and gives the maximum with 10 characters read. It fits a 64-bit long, so the 32-bit limit
  // needs its own check there. Text without a number gives 0, consumes nothing and is not an
  // overflow.
  const struct {
    const char* text;
    int base;
    int32_t value;
    bool overflow;
    size_t consumed;
  } kCases[] = {
      {"123", 10, 123, false, 3},
      {"  -42xyz", 10, -42, false, 5},
      {"2147483647", 10, INT32_MAX, false, 10},
      {"2147483648", 10, INT32_MAX, true, 10},
      {"-2147483648", 10, INT32_MIN, false, 11},
      {"-2147483649", 10, INT32_MIN, true, 11},
      {"99999999999999999999999", 10, INT32_MAX, true, 23},
      {"0x7f", 0, 127, false, 4},
      {"", 10, 0, false, 0},
      {"abc", 10, 0, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // A nonzero value unrelated to parsing: if it is still there afterwards, the call left errno
    // alone, which a start value of 0 could not tell from a call that clears it.
    errno = EAGAIN;
    char* end = nullptr;
    EXPECT_EQ(ParseInt32PreservingErrno(c.text, &end, c.base), c.value);
    EXPECT_EQ(errno, c.overflow ? ERANGE : EAGAIN);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
  }
  // Covers a null end pointer and an errno that was 0 to begin with.
  errno = 0;
  EXPECT_EQ(ParseInt32PreservingErrno("7", nullptr, 10), 7);
  EXPECT_EQ(errno, 0);
}

TEST(InitZentorUtilityTest, ParseUint32PreservingErrno) {
  // A minus sign negates modulo 2^32 as long as the digits fit: 2^32 - 4294967295 = 1. The digits
  // of "-4294967296" do not fit, so that case overflows to the maximum. " +17 " consumes 4
  // characters and leaves the trailing space. A sign must be followed directly by a digit, so "-
  // 5" and "--5" convert nothing.
  const struct {
    const char* text;
    int base;
    uint32_t value;
    bool overflow;
    size_t consumed;
  } kCases[] = {
      {"4294967295", 10, UINT32_MAX, false, 10},
      {"4294967296", 10, UINT32_MAX, true, 10},
      {"-1", 10, UINT32_MAX, false, 2},  // negated modulo 2^32, as strtoul
      {"-4294967295", 10, 1, false, 11},
      {"-4294967296", 10, UINT32_MAX, true, 11},
      {" +17 ", 10, 17, false, 4},
      {"ff", 16, 255, false, 2},
      {"- 5", 10, 0, false, 0},
      {"--5", 10, 0, false, 0},
      {"", 10, 0, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    errno = EAGAIN;
    char* end = nullptr;
    EXPECT_EQ(ParseUint32PreservingErrno(c.text, &end, c.base), c.value);
    EXPECT_EQ(errno, c.overflow ? ERANGE : EAGAIN);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
  }
}

// ---- Cycle timers ----

TEST(TimerTest, SafeReciprocal) {
  // The plain quotient can round to just below 1/x, and truncating its product with x could then
  // give 0. The result must therefore not be below 1/x, yet stay within 1e-12 of it.
  const double c = SafeReciprocal(3);
  EXPECT_EQ(static_cast<int>(c * 3), 1);
  EXPECT_GE(c, 1.0 / 3);
  for (int64_t x : std::vector<int64_t>{1, 2, 3, 7, 10, 49, 1000, 2999999, 3000000000LL}) {
    const double r = SafeReciprocal(x);
    EXPECT_EQ(static_cast<int64_t>(r * static_cast<double>(x)), 1) << x;
    EXPECT_LT(r - 1.0 / static_cast<double>(x), 1e-12) << x;
  }
}

TEST(TimerDeathTest, SafeReciprocalBelowOne) {
  // EXPECT_DEATH takes a regular expression, so the parentheses and the dot of the message are
  // escaped.
  EXPECT_DEATH(SafeReciprocal(0), "Check failed: x >= 1 \\(0 vs\\. 1\\)");
}

TEST(TimerTest, CalibrationAndScopedTimers) {
  {
    // Before calibration nothing is logged, however long the scope.
    ::testing::internal::CaptureStderr();
    {
      // With a limit of 0.0 any measured time would be too long, so silence can only come from the
      // missing calibration. This block must stay ahead of the CalibrateCycleTimer calls below.
      ScopedSlowLogTimer timer("uncalibrated", 0.0);
      usleep(2000);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  CalibrateCycleTimer();
  // The repeated call checks that calibrating again does no harm; the rates are examined after it.
  CalibrateCycleTimer();
  EXPECT_GT(CycleTimerCyclesPerSecond(), 1e6);
  EXPECT_NEAR(CycleTimerSecondsPerCycle() * CycleTimerCyclesPerSecond(), 1.0, 1e-9);
  // The cast truncates, so a product even slightly below 1 would give 0 and fail.
  EXPECT_EQ(static_cast<int64_t>(CycleTimerMillisecondsPerCycle() *
                                 static_cast<double>(CycleTimerCyclesPerMillisecond())),
            1);
  EXPECT_GT(CycleTimerCyclesPerMicrosecond(), 0);

  ::testing::internal::CaptureStderr();
  {
    // The timer reports when its scope ends, so each one has its own braces and the captured text
    // is fetched after both have closed.
    ScopedSlowLogTimer slow("slow step", 0.001);
    usleep(5000);
  }
  {
    ScopedSlowLogTimer fast("fast step", 10.0);
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(HasElapsedLine(out, "slow step")) << out;
  EXPECT_EQ(CountOf(out, "fast step"), 0) << out;

  // Starts at 0.5 so that overwriting the total would be told apart from adding to it.
  double total = 0.5;
  {
    // The time is added when this object is destroyed, so total may be read only after the inner
    // scope.
    ScopedElapsedSeconds elapsed(&total);
    usleep(3000);
  }
  // The sleep lasts at least 3 ms, which should bring the total to 0.503 or more; the limit of
  // 0.502 leaves room for calibration error.
  EXPECT_GT(total, 0.5 + 0.002);
  // Seconds are added: the sleep counted in milliseconds would add 3 or
  // more. (Anything under that passes, however long the thread waited.)
  EXPECT_LT(total, 0.5 + 2.9);
}

}  // namespace

#ifndef CORVA_BASE_VLOG_IS_ON_H_
#define CORVA_BASE_VLOG_IS_ON_H_

// Verbose-log sites. VLOG_IS_ON(level) (and VLOG(level) in base/logging.h)
// is true when the verbose level of its source file is at least `level`:
// the flag `v` (the global level), unless a pattern of the flag `vmodule`
// matches the file. Patterns are globs ('?' one character, '*' any run,
// slashes included), matched against the file's base name without
// extension and "-inl" suffix, or against the whole path so shortened when
// the pattern contains a slash; the first matching pattern wins. An
// override's level -32768 (a `vmodule` entry's or SetVLOGLevel's) is no
// level of its own: the files its pattern matches follow `v`.
//
// Each site keeps its level in a static VLogSite. Once it holds a level
// (any int, INT_MAX included), a test takes no lock: off, it costs one
// relaxed load and one comparison; on, a function call more. The first
// test of a site links it into the process's list of sites (lock-free)
// and stores the level it reads after the link; every later change of `v`
// or `vmodule` (or SetVLOGLevel) updates the levels of all linked sites.
// When first tests of one site overlap, one thread links it and stores its
// level; the others answer with the levels they read and store nothing.
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/optimization.h"

namespace base_logging {

// The static state of one verbose-log site. Constant-initialized and never
// destroyed, so sites work in static initializers and exit handlers too.
class VLogSite {
 public:
  // `file` is the site's source file name (a literal; not copied).
  constexpr explicit VLogSite(const char* file)
      : file_(file), v_(kUninitialized), next_(nullptr) {}
  VLogSite(const VLogSite&) = delete;
  VLogSite& operator=(const VLogSite&) = delete;

  // Whether verbose lines of `level` are on at this site.
  bool IsEnabled(int level) {
    const int64_t cached = v_.load(std::memory_order_relaxed);
    if (ABSL_PREDICT_TRUE(level > cached)) return false;
    return SlowIsEnabled(cached, level);
  }

  const char* file() const { return file_; }

 private:
  friend class VLogRegistry;

  // The level of a site that has not found its level yet: above every int,
  // so that no level a caller sets can be taken for it, and every test of
  // such a site reaches SlowIsEnabled. Only the mark lies outside int's
  // range.
  static constexpr int64_t kUninitialized = INT64_MAX;

  // The site holds `stale` (a level, or kUninitialized) and it is not below
  // `level`: answers for `level`, linking the site into the registry on its
  // first test.
  bool SlowIsEnabled(int64_t stale, int level);

  const char* const file_;
  // An int level, or kUninitialized. Lock-free, so a signal handler may
  // test a site that holds a level.
  std::atomic<int64_t> v_;
  static_assert(std::atomic<int64_t>::is_always_lock_free);
  // The next site in the registry's list; null until linked.
  std::atomic<VLogSite*> next_;
};

// The process's verbose-log state: the global level (the flag `v`), the
// overrides of `vmodule` in order, the list of linked sites and the update
// callbacks. One per process, made on first use (GetVLogRegistry: at load,
// by the flags' update callbacks) and never freed. Thread-safe: the level
// and the overrides are guarded by a spin lock, the callback list by one of
// its own; the sites are walked one walk at a time under the walk lock,
// which is held for nothing else; the callbacks run one change's run at a
// time under the run lock. Neither spin lock is held while anything is
// waited for or any callback runs. When a setter returns (the free
// functions and the flags `v` and `vmodule` included), every linked site
// shows the levels it set or later ones. The free functions below act on
// it.
//
// What a setter waits for:
// - A setter that changes nothing (SetGlobalVLogLevel with the global
//   level in force) waits for walks of the sites when the change that set
//   that level has not reached every site yet (as many walks as other
//   threads' changes make before it gets the walk lock), never for a
//   callback.
// - A change (SetGlobalVLogLevel with another level, SetVLOGLevel, a write
//   of the flag `v` or `vmodule` that changes a level) walks the sites and
//   then waits for the callbacks of the changes in front of it before it
//   runs its own.
// - A write of the flag `v` or `vmodule` (absl::SetFlag) runs its
//   on-update action under the flag library's callback lock of that flag,
//   one write's action at a time (the lock of the flag's value is not held
//   meanwhile): it waits for the action of another thread's write of the
//   same flag, that change's callbacks included, also when it changes
//   nothing itself.
//
// Who must not call a setter: no caller can know a level to be in force
// (another thread may change the global level between its read and the
// call, which then is a change), so code that runs inside a callback's run
// must not call any setter (SetGlobalVLogLevel, SetVLOGLevel, a write of
// `v` or `vmodule`), nor wait for a thread that does. That code is: the
// callbacks; a log sink's Send, which a message that a callback logs
// reaches (base/log_sink.h); a module initializer's function, which a
// callback may run (base/zentorinit.h). A signal handler must not call
// anything here but the test of a site that holds a level (its linking
// first test has returned): the test of a site that does not yet, every
// read and every setter take the spin lock, which the interrupted thread
// may hold.
//
// fork(): the registry installs no fork handler (one would hold the
// registry's lock while the process's other fork handlers run). In the
// child, the test of a site that held a level at the fork (any level,
// INT_MAX included; stored by the first test that linked it, before that
// test returned, or by a change) never waits, nor do FNMatch,
// internal::LinkedVLogSites (the registry's Sites) and
// internal::SetVLogSiteFirstTestHookForTesting, which take no lock. The
// rest may block for ever when another thread of the parent held one of
// these locks at the fork:
// - the spin lock, held briefly by the test of a site that holds no level
//   yet, by every read of a level or of the overrides (VLogLevel, the
//   registry's VLogLevel, GlobalLevel and Overrides,
//   internal::VModuleOverrides), by every setter and by each walk of the
//   sites: the child's calls of all of these;
// - the walk lock (a walk under way): a setter that changes nothing, when
//   the sites did not show the level in force yet, and every change;
// - the callback lock, the only lock OnVLogVerbosityUpdate takes (held
//   while a callback is added, and by a change while it reaches its
//   callbacks): every change, and OnVLogVerbosityUpdate;
// - the run lock (callbacks running): every change;
// - Abseil's callback lock of the flag `v` or `vmodule`, held while a
//   write of that flag runs its on-update action: every write of that
//   flag, also one that changes nothing.
// A child forked during a walk keeps the linked sites at the levels the
// walk had reached: a test of such a site never waits, but may show a
// level behind the child's registry for good (every setter in the child
// waits for the walk lock). A child forked while another thread held a
// site claimed by its first test and not yet linked never links that
// site: each of its tests reads the levels in force, under the spin lock
// as a first test does, and answers with them.
class VLogRegistry {
 public:
  VLogRegistry(const VLogRegistry&) = delete;
  VLogRegistry& operator=(const VLogRegistry&) = delete;

  // The level a site in `file` gets now.
  int VLogLevel(std::string_view file);
  // The global level.
  int GlobalLevel();
  // As the free functions SetGlobalVLogLevel and SetVLOGLevel below.
  void SetGlobalLevel(int log_level);
  int SetVLOGLevel(std::string_view module_pattern, int log_level);
  // Replaces the overrides by the valid entries of a `vmodule` text
  // ("<pattern>=<level>,..."); see internal::UpdateVModule.
  void UpdateVModule(std::string_view vmodule);
  // As OnVLogVerbosityUpdate below.
  void AddUpdateCallback(std::function<void()> callback);
  // The overrides in force, as "<pattern>=<level>" (level -32768: the
  // global level), in order.
  std::vector<std::string> Overrides();
  // The sites linked so far, newest first.
  std::vector<const VLogSite*> Sites();

 private:
  friend class VLogSite;
  friend VLogRegistry* GetVLogRegistry();
  class Impl;

  explicit VLogRegistry(Impl* impl) : impl_(impl) {}
  // The registry when it exists already, else null.
  static VLogRegistry* IfExists();
  // Links `site` (once) and returns the level it settles on.
  int RegisterAndInitialize(VLogSite* site);

  Impl* const impl_;
};

// The registry, created on first use.
VLogRegistry* GetVLogRegistry();

// Puts an override of `module_pattern` in front of all others and drops
// the later ones whose patterns match the text of `module_pattern` (after
// "foo=1", SetVLOGLevel("foo", 3) replaces it, SetVLOGLevel("foo*", 3)
// keeps it behind the new one). Returns the level the pattern had before:
// that of the first override whose pattern matches its text, else the
// global level. Every call is a change: it updates the sites and runs the
// update callbacks (see VLogRegistry for what it waits for); when it
// returns, every linked site shows this change or a later one.
int SetVLOGLevel(std::string_view module_pattern, int log_level);

// Sets the global level (as the flag `v` does); when it changed, updates
// the sites and runs the update callbacks. When it returns, every linked
// site shows this level or a later change, also when the level was in
// force already: when another thread's change has not reached every site
// yet, this call waits for the walk lock (walks under way, never a
// callback) and then, unless a walk has set the sites meanwhile, walks
// them itself without running callbacks. See VLogRegistry for who must
// not call it.
void SetGlobalVLogLevel(int log_level);

// The level a site in `file` gets now.
int VLogLevel(std::string_view file);

// Runs `callback` after every later change of the sites' levels, in the
// order added, under the registry's run lock, on the thread that made the
// change, once that change's walk has set the sites. A change running on
// another thread meanwhile either calls it or has set every site's level
// before this returns, so a caller that subscribes and then reads its
// sites misses no update. While a callback runs, another change's walk
// may be under way (its own run follows this one): sites that one pattern
// covers may then show two levels.
//
// A callback may read levels and overrides (VLogLevel, the registry's
// GlobalLevel and Overrides, internal::VModuleOverrides), log (VLOG
// included, from sites tested for the first time too) and add callbacks
// (they run from the next change on). What it throws is reported on
// standard error ("ERROR: a verbose-level update callback threw an
// exception") and the other callbacks still run. It must not call any
// verbose-level setter (SetGlobalVLogLevel, SetVLOGLevel, a write of the
// flag `v` or `vmodule`), also not with a level it read as in force, nor
// wait for a thread that does: a change waits for the run lock its caller
// holds (see VLogRegistry).
void OnVLogVerbosityUpdate(std::function<void()> callback);

// Whole-string glob match: '?' matches one character, '*' any run of
// characters (none included, slashes included), every other character
// itself; case-sensitive. Linear in memory, at most
// O(pattern size * subject size) time.
bool FNMatch(std::string_view pattern, std::string_view subject);

namespace internal {

// Applies a `vmodule` text ("<pattern>=<level>,..."): the overrides are
// replaced by its valid entries in order; an entry without '=' or with a
// level that is not a decimal int is skipped, and an entry whose pattern an
// earlier entry's pattern matches is dropped.
void UpdateVModule(std::string_view vmodule);

// The overrides in force, as "<pattern>=<level>" (level -32768: the global
// level), in order.
std::vector<std::string> VModuleOverrides();

// The sites linked into the registry, newest first.
std::vector<const VLogSite*> LinkedVLogSites();

// For tests: where a site's first test that claims the site runs the hook.
enum class FirstTestStep {
  kClaimed,    // after the claim, before the link
  kLevelRead,  // after the link and the read of the level, before its store
};
// For tests: `hook` (null: none) runs on the thread of every site's first
// test that claims the site, at each step above, with no lock held.
void SetVLogSiteFirstTestHookForTesting(void (*hook)(const VLogSite* site, FirstTestStep step));

}  // namespace internal
}  // namespace base_logging

#define VLOG_IS_ON(verboselevel)                                                  \
  ([]() -> ::base_logging::VLogSite& {                                            \
    static ::base_logging::VLogSite base_logging_vlog_site(__FILE__);             \
    return base_logging_vlog_site;                                                \
  }()                                                                             \
               .IsEnabled(verboselevel))

#endif  // CORVA_BASE_VLOG_IS_ON_H_

#include "base/vlog_is_on.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/flag_registration.h"
#include "base/logging_flags.h"
#include "base/logging_internal.h"

namespace base_logging {
namespace internal {
namespace {
void OnVUpdate();
void OnVModuleUpdate();
}  // namespace
}  // namespace internal
}  // namespace base_logging

BASE_FLAG(int32_t, v, 0, "base/vlog_is_on",
          "Show all VLOG(m) messages for m <= this. Overridable by --vmodule.")
    .OnUpdate(base_logging::internal::OnVUpdate);
BASE_FLAG(std::string, vmodule, "", "base/vlog_is_on",
          "per-module verbose level. Argument is a comma-separated list of <module "
          "name>=<log level>. <module name> is a glob pattern, matched against the filename "
          "base (that is, name ignoring .cc/.h/-inl.h). A pattern without slashes matches "
          "just the file name portion, otherwise the whole file path below zentor3 (still "
          "without .cc/.h/-inl.h) is matched. ? and * in the glob pattern match any single or "
          "sequence of characters respectively including slashes. <log level> overrides any "
          "value given by --v.")
    .OnUpdate(base_logging::internal::OnVModuleUpdate);

namespace base_logging {
namespace {

// Level of an override that stands for the global level.
constexpr int kUseGlobalLevel = -32768;

struct VModuleInfo {
  std::string pattern;
  bool module_is_path;  // the pattern contains '/' or '\'
  int level;
};

// The file name parts that patterns are matched against.
struct FileStems {
  std::string_view path;  // the whole name without extension and "-inl"
  std::string_view base;  // the base name without extension and "-inl"
};

FileStems StemsOf(std::string_view file) {
  size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) slash = file.rfind('\\');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  std::string_view path = file;
  const size_t dot = base.find('.');
  if (dot != std::string_view::npos) {
    const size_t cut = base.size() - dot;
    base = base.substr(0, dot);
    path = path.substr(0, path.size() - cut);
  }
  constexpr std::string_view kInl = "-inl";
  if (base.size() >= kInl.size() && base.substr(base.size() - kInl.size()) == kInl) {
    base.remove_suffix(kInl.size());
    path.remove_suffix(kInl.size());
  }
  return {path, base};
}

int LevelOf(std::string_view file, const std::vector<VModuleInfo>& overrides, int global) {
  const FileStems stems = StemsOf(file);
  for (const VModuleInfo& info : overrides) {
    if (FNMatch(info.pattern, info.module_is_path ? stems.path : stems.base)) {
      return info.level == kUseGlobalLevel ? global : info.level;
    }
  }
  return global;
}

bool IsPathPattern(std::string_view pattern) {
  return pattern.find_first_of("/\\") != std::string_view::npos;
}

// The end of the list of linked sites. A site's next pointer is null only
// while it is not linked, so that a thread can claim a site by setting it.
VLogSite* const kListEnd = reinterpret_cast<VLogSite*>(alignof(VLogSite));
// A claimed site whose link is being made.
VLogSite* const kClaimed = reinterpret_cast<VLogSite*>(2 * alignof(VLogSite));

}  // namespace

namespace {
std::atomic<VLogRegistry*> g_registry{nullptr};
// Run by the claiming first test of a site at each of its steps; tests only.
std::atomic<void (*)(const VLogSite*, internal::FirstTestStep)> first_test_hook{nullptr};
}  // namespace

// The registry's state.
class VLogRegistry::Impl {
 public:
  Impl() = default;

  // Links `site` (once) and finds its level. Only the thread that claims
  // and links the site stores a level into it: it reads the level after
  // the link, so a change that returned before that read set the level it
  // reads, and one whose walk missed the site copied its levels before the
  // read (the walk loads the list's head after that copy). It stores that
  // level only while the site holds no level: a walk that reached the site
  // since the link (any level, INT_MAX included, differs from the mark)
  // has stored levels of its own, and a walk of every change made since
  // the read follows it. Any other thread that finds the site not
  // initialized answers with the level it reads and stores nothing: the
  // site may be claimed and not linked yet, and a level it stored there
  // would stay until some later change. In a child forked while another
  // thread held the site claimed, the site is never linked, and every test
  // of it reads the levels in force.
  int RegisterAndInitialize(VLogSite* site) {
    VLogSite* expected = nullptr;
    if (!site->next_.compare_exchange_strong(expected, kClaimed, std::memory_order_relaxed)) {
      return LevelFor(site->file_);
    }
    void (*const hook)(const VLogSite*, internal::FirstTestStep) =
        first_test_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(site, internal::FirstTestStep::kClaimed);
    VLogSite* head = head_.load(std::memory_order_relaxed);
    do {
      site->next_.store(head == nullptr ? kListEnd : head, std::memory_order_relaxed);
    } while (!head_.compare_exchange_weak(head, site, std::memory_order_release,
                                          std::memory_order_relaxed));
    const int level = LevelFor(site->file_);
    if (hook != nullptr) hook(site, internal::FirstTestStep::kLevelRead);
    int64_t stale = VLogSite::kUninitialized;
    if (site->v_.compare_exchange_strong(stale, level, std::memory_order_relaxed)) return level;
    return static_cast<int>(stale);  // a level a walk has stored since the link
  }

  // A level in force already changes nothing, but the sites may not show
  // it yet: the change that set it may still wait for the walk lock, or
  // its walk be under way. The caller then returns only when they do (see
  // ApplyPendingChanges), without waiting for any callback.
  void SetGlobalLevel(int level) {
    spin_.Lock();
    if (level != global_level_) {
      global_level_ = level;
      UpdateSitesAndUnlock();
      return;
    }
    const uint64_t in_force = changes_;
    const bool applied = applied_ == in_force;
    spin_.Unlock();
    if (!applied) ApplyPendingChanges(in_force);
  }

  void UpdateVModule(std::string_view text) {
    std::vector<std::pair<std::string, int>> entries;
    for (absl::string_view piece : absl::StrSplit(absl::string_view(text.data(), text.size()), ',')) {
      const size_t eq = piece.rfind('=');
      if (eq == absl::string_view::npos) continue;
      int level = 0;
      if (!absl::SimpleAtoi(absl::string_view(piece.data() + eq + 1, piece.size() - eq - 1),
                            &level)) {
        continue;
      }
      entries.emplace_back(std::string(piece.substr(0, eq)), level);
    }
    spin_.Lock();
    overrides_.clear();
    for (auto& entry : entries) AppendLocked(std::move(entry.first), entry.second);
    UpdateSitesAndUnlock();
  }

  int SetVLOGLevel(std::string_view pattern, int level) {
    spin_.Lock();
    int old = global_level_;
    for (const VModuleInfo& info : overrides_) {
      if (FNMatch(info.pattern, pattern)) {
        old = info.level == kUseGlobalLevel ? global_level_ : info.level;
        break;
      }
    }
    std::vector<VModuleInfo> updated;
    updated.reserve(overrides_.size() + 1);
    updated.push_back({std::string(pattern), IsPathPattern(pattern), level});
    for (VModuleInfo& info : overrides_) {
      if (!FNMatch(info.pattern, pattern)) updated.push_back(std::move(info));
    }
    overrides_ = std::move(updated);
    UpdateSitesAndUnlock();
    return old;
  }

  int LevelFor(std::string_view file) {
    spin_.Lock();
    const int level = LevelOf(file, overrides_, global_level_);
    spin_.Unlock();
    return level;
  }

  int GlobalLevel() {
    spin_.Lock();
    const int level = global_level_;
    spin_.Unlock();
    return level;
  }

  // Takes only the callback lock, so a callback may add callbacks.
  void AddCallback(std::function<void()> callback) {
    callbacks_lock_.Lock();
    callbacks_.push_back(std::move(callback));
    callbacks_lock_.Unlock();
  }

  std::vector<std::string> Overrides() {
    std::vector<std::string> out;
    spin_.Lock();
    for (const VModuleInfo& info : overrides_) {
      out.push_back(absl::StrCat(info.pattern, "=", info.level));
    }
    spin_.Unlock();
    return out;
  }

  std::vector<const VLogSite*> Sites() {
    std::vector<const VLogSite*> out;
    for (VLogSite* s = head_.load(std::memory_order_acquire); s != nullptr && s != kListEnd;
         s = s->next_.load(std::memory_order_relaxed)) {
      out.push_back(s);
    }
    return out;
  }

 private:
  // Drops the new override when an existing pattern matches its text.
  void AppendLocked(std::string pattern, int level) {
    for (const VModuleInfo& info : overrides_) {
      if (FNMatch(info.pattern, pattern)) return;
    }
    const bool is_path = IsPathPattern(pattern);
    overrides_.push_back({std::move(pattern), is_path, level});
  }

  // Entered with the spin lock held, right after a change. The spin lock
  // is never held while waiting for anything: it is released first, then
  // the walk lock is taken, and the levels in force are copied under the
  // spin lock again. So every walk applies the newest levels and the last
  // change wins at every site. When it returns, every site shows this
  // change or a later one.
  //
  // The walk lock is held only while the sites are walked: no caller's
  // code runs under it, so a setter that changes nothing and waits for a
  // walk (ApplyPendingChanges) never waits for a callback. The callbacks
  // run after the walk, one change's run at a time, under the run lock:
  // those that were there when this change's run began, in order. The
  // count is taken under the callback lock after the walk, so a subscriber
  // that adds its callback and then reads its site either reads the new
  // level (it was added after the walk) or is called. Each callback is
  // reached under the callback lock and called outside it; one added by a
  // callback runs from the next run on. What a callback throws is reported
  // on standard error and goes no further: the other callbacks still run.
  void UpdateSitesAndUnlock() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    ++changes_;
    spin_.Unlock();
    {
      std::lock_guard<std::mutex> walk(walk_mu_);
      WalkSites();
    }
    std::lock_guard<std::mutex> run(run_mu_);
    callbacks_lock_.Lock();
    const size_t callback_count = callbacks_.size();
    callbacks_lock_.Unlock();
    for (size_t i = 0; i < callback_count; ++i) {
      callbacks_lock_.Lock();
      const std::function<void()>& callback = callbacks_[i];
      callbacks_lock_.Unlock();
      try {
        callback();
      } catch (...) {
        internal::ReportCallbackException("a verbose-level update callback");
      }
    }
  }

  // Called, under no lock, by a setter that changed nothing while the
  // first `in_force` changes are not all on the sites: the change that made
  // one of them waits for the walk lock or walks. Taking the walk lock
  // waits for a walk under way, never for a callback. When the changes are
  // still not applied then, their walk has not had its turn, and this
  // caller walks for it rather than wait for it (which would need a
  // condition variable beside the lock). Its walk runs no callbacks: they
  // run once for every change, on the thread that made it.
  void ApplyPendingChanges(uint64_t in_force) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    std::lock_guard<std::mutex> walk(walk_mu_);
    spin_.Lock();
    const bool applied = applied_ >= in_force;
    spin_.Unlock();
    if (!applied) WalkSites();
  }

  // Called with the walk lock held. Sets every linked site's level from
  // the levels in force, then records the changes so applied. A site
  // linked later finds its level under the spin lock after this copy, so
  // it shows these changes too.
  void WalkSites() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    spin_.Lock();
    const std::vector<VModuleInfo> overrides = overrides_;
    const int global = global_level_;
    const uint64_t copied = changes_;
    spin_.Unlock();
    for (VLogSite* s = head_.load(std::memory_order_acquire); s != nullptr && s != kListEnd;
         s = s->next_.load(std::memory_order_relaxed)) {
      s->v_.exchange(LevelOf(s->file_, overrides, global), std::memory_order_relaxed);
    }
    spin_.Lock();
    applied_ = copied;
    spin_.Unlock();
  }

  // Guards overrides_, global_level_, changes_ and applied_.
  absl::base_internal::SpinLock spin_;
  // Serializes the walks of the sites; held for nothing else. A standard
  // mutex, whose locking the thread sanitizer sees (the system's Abseil
  // library is not instrumented).
  std::mutex walk_mu_;
  // Serializes the callbacks' runs, one change's run at a time, so that
  // callbacks of different threads' changes may share plain data.
  std::mutex run_mu_;
  // Guards callbacks_; nothing else is taken while it is held.
  absl::base_internal::SpinLock callbacks_lock_;
  int global_level_ = 0;
  // The number of changes of overrides_ and global_level_ made so far, and
  // of those every linked site shows (set by the last walk, which copied
  // that many; walks run one at a time, so it only grows). A setter that
  // finds its level in force returns at once only when the two are equal.
  uint64_t changes_ = 0;
  uint64_t applied_ = 0;
  std::atomic<VLogSite*> head_{nullptr};
  std::vector<VModuleInfo> overrides_;
  // A deque: adding a callback leaves the others where they are, while an
  // update calls them.
  std::deque<std::function<void()>> callbacks_;
};

// Made by the first caller (at load, by the update callbacks of the flags
// `v` and `vmodule`) and published with a compare-and-swap: no one-time
// guard, so a child forked while another thread made it never waits for
// that thread. Two threads that race make one each; the loser's goes.
// No fork handler: a handler would hold the registry's locks while every
// other fork handler of the process runs (see vlog_is_on.h for what a
// child may wait for).
VLogRegistry* GetVLogRegistry() {
  VLogRegistry* registry = g_registry.load(std::memory_order_acquire);
  if (ABSL_PREDICT_TRUE(registry != nullptr)) return registry;
  auto* made = new VLogRegistry(new VLogRegistry::Impl);
  if (g_registry.compare_exchange_strong(registry, made, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    return made;
  }
  delete made->impl_;
  delete made;
  return registry;
}

VLogRegistry* VLogRegistry::IfExists() { return g_registry.load(std::memory_order_acquire); }

int VLogRegistry::RegisterAndInitialize(VLogSite* site) {
  return impl_->RegisterAndInitialize(site);
}

int VLogRegistry::VLogLevel(std::string_view file) { return impl_->LevelFor(file); }
int VLogRegistry::GlobalLevel() { return impl_->GlobalLevel(); }
void VLogRegistry::SetGlobalLevel(int log_level) { impl_->SetGlobalLevel(log_level); }
int VLogRegistry::SetVLOGLevel(std::string_view module_pattern, int log_level) {
  return impl_->SetVLOGLevel(module_pattern, log_level);
}
void VLogRegistry::UpdateVModule(std::string_view vmodule) { impl_->UpdateVModule(vmodule); }
void VLogRegistry::AddUpdateCallback(std::function<void()> callback) {
  impl_->AddCallback(std::move(callback));
}
std::vector<std::string> VLogRegistry::Overrides() { return impl_->Overrides(); }
std::vector<const VLogSite*> VLogRegistry::Sites() { return impl_->Sites(); }

bool VLogSite::SlowIsEnabled(int64_t stale, int level) {
  // Any value in int's range is a level (a compare with a 32-bit immediate,
  // where the mark itself would take a 64-bit one).
  if (ABSL_PREDICT_TRUE(stale <= std::numeric_limits<int>::max())) return true;
  VLogRegistry* registry = VLogRegistry::IfExists();
  if (registry == nullptr) return level <= 0;
  return registry->RegisterAndInitialize(this) >= level;
}

bool FNMatch(std::string_view pattern, std::string_view subject) {
  size_t p = 0;
  size_t s = 0;
  size_t star = std::string_view::npos;  // position of the last '*' seen
  size_t star_subject = 0;               // where that '*' started matching
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_subject = s;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      // Let the last '*' take one more character and retry from there.
      p = star + 1;
      s = ++star_subject;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int SetVLOGLevel(std::string_view module_pattern, int log_level) {
  return GetVLogRegistry()->SetVLOGLevel(module_pattern, log_level);
}

void SetGlobalVLogLevel(int log_level) { GetVLogRegistry()->SetGlobalLevel(log_level); }

int VLogLevel(std::string_view file) { return GetVLogRegistry()->VLogLevel(file); }

void OnVLogVerbosityUpdate(std::function<void()> callback) {
  GetVLogRegistry()->AddUpdateCallback(std::move(callback));
}

namespace internal {

void EnsureVLogRegistry() { GetVLogRegistry(); }

void UpdateVModule(std::string_view vmodule) { GetVLogRegistry()->UpdateVModule(vmodule); }

std::vector<std::string> VModuleOverrides() { return GetVLogRegistry()->Overrides(); }

std::vector<const VLogSite*> LinkedVLogSites() { return GetVLogRegistry()->Sites(); }

void SetVLogSiteFirstTestHookForTesting(void (*hook)(const VLogSite* site, FirstTestStep step)) {
  first_test_hook.store(hook, std::memory_order_release);
}

namespace {

void OnVUpdate() { GetVLogRegistry()->SetGlobalLevel(absl::GetFlag(FLAGS_v)); }

void OnVModuleUpdate() { GetVLogRegistry()->UpdateVModule(absl::GetFlag(FLAGS_vmodule)); }

}  // namespace
}  // namespace internal
}  // namespace base_logging

#include "base/zentorinit.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/logging_internal.h"
#include "port/port.h"

namespace {

// Guards every registry, the map of registries and the set of running
// module initializers. Constant-initialized: usable by static constructors
// of any file, whatever their order. A standard mutex, whose locking the
// thread sanitizer sees (the system's Abseil library is not instrumented).
ABSL_CONST_INIT std::mutex initializer_mutex;

// Signalled whenever a run pass ends; created on first use, never freed.
std::condition_variable& PassEnded() {
  static std::condition_variable* const pass_ended = new std::condition_variable;
  return *pass_ended;
}

// The registry's record of one name.
struct InitializerData {
  // The object that carries the name; null while the name is known only
  // as a dependency of another initializer.
  ZentorInitializer* initializer_obj = nullptr;
  // Names that must run first, ascending.
  std::set<std::string_view> dependencies;
  bool initializer_obj_constructed = false;
};

// Names of the "module" initializers whose functions run now. Created on
// first use, never freed.
std::set<std::string_view>* running_module_initializers = nullptr;

bool IsModuleType(const char* type) { return std::string_view(type) == "module"; }

// The registry logs with `initializer_mutex` released: a log sink may call
// into the registry (the start-up watchdog asks for the running
// initializers), and a sink that waits for the mutex its own thread holds
// would hang the process.

// A std::string_view as Abseil's string view, for absl::StrCat.
absl::string_view Sv(std::string_view text) { return absl::string_view(text.data(), text.size()); }

// Writes `text` at verbose level `level` from `line` of this file; the
// caller holds the mutex, which is released meanwhile and held again
// however the write ends. The caller sets its state before the line (the
// line's sinks see it) and reads again, afterwards, whatever a sink may
// have changed.
void VlogUnlocked(int line, int level, const std::string& text) {
  initializer_mutex.unlock();
  struct Relock {
    ~Relock() { initializer_mutex.lock(); }
  } relock;
  LogMessage(BASE_LOGGING_SOURCE_FILE, line, base_logging::INFO).WithVerbosity(level).stream()
      << text;
}

// A FATAL line of the registry (a failed check), made while the caller holds
// the mutex: the mutex is released first. The process ends either way.
class RegistryFatal : public LogMessageFatal {
 public:
  RegistryFatal(const char* file, int line) : LogMessageFatal(file, line) {
    initializer_mutex.unlock();
  }
  RegistryFatal(const char* file, int line, std::string_view failure)
      : LogMessageFatal(file, line, failure) {
    initializer_mutex.unlock();
  }
};

}  // namespace

// CHECK and CHECK_EQ for code that holds `initializer_mutex`.
#define REGISTRY_CHECK(condition)          \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  RegistryFatal(__FILE__, __LINE__, #condition).stream()
#define REGISTRY_CHECK_EQ(val1, val2)                                                      \
  while (std::string* registry_check_result =                                              \
             ::base_logging::internal::Check_EQImpl((val1), (val2), #val1 " == " #val2))   \
  RegistryFatal(__FILE__, __LINE__, *registry_check_result).stream()

// All initializers of one type. Every member is used with
// `initializer_mutex` held.
class InitializerRegistry {
 public:
  explicit InitializerRegistry(const char* type) : type_(type) {}

  // Adds to `errors` the ERROR lines that the caller writes once it has
  // released the mutex.
  InitializerData* GetOrCreateData(const char* type, const char* name, ZentorInitializer* init,
                                   std::vector<std::string>* errors);
  void RunAll();
  void Require(const char* name, ZentorInitializer* init);
  // The name of the record whose object is `init`, or null.
  const char* NameOf(const ZentorInitializer* init) const;

 private:
  // A run pass of the calling thread, open for one scope (however it is
  // left): the constructor waits until no other thread is inside a pass of
  // this type.
  class Pass {
   public:
    explicit Pass(InitializerRegistry* registry) : registry_(registry) { registry_->EnterPass(); }
    ~Pass() { registry_->LeavePass(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    InitializerRegistry* const registry_;
  };

  void EnterPass();
  void LeavePass() {
    if (--depth_ == 0) PassEnded().notify_all();
  }
  // `name` is the record's name: an object whose constructor has not run
  // yet has no name of its own.
  void Run(std::string_view name, ZentorInitializer* init);


  const char* type_;
  std::map<std::string_view, InitializerData> initializer_by_name_;
  ZentorInitializer* current_ = nullptr;
  bool any_executed_ = false;
  int depth_ = 0;
  uint32_t owner_thread_ = 0;
};

namespace {

// Registries by type; created on first use, never freed.
std::map<std::string_view, InitializerRegistry*>* registries_by_type = nullptr;

InitializerRegistry* RegistryForType(const char* type) {
  if (registries_by_type == nullptr) {
    registries_by_type = new std::map<std::string_view, InitializerRegistry*>;
  }
  InitializerRegistry*& registry = (*registries_by_type)[type];
  if (registry == nullptr) registry = new InitializerRegistry(type);
  return registry;
}

}  // namespace

InitializerData* InitializerRegistry::GetOrCreateData(const char* type, const char* name,
                                                      ZentorInitializer* init,
                                                      std::vector<std::string>* errors) {
  if (any_executed_) {
    errors->push_back(absl::StrCat("Registering initializer '", name,
                                   "' too late: some initializers of type '", type,
                                   "' have executed"));
  }
  InitializerData* idata = &initializer_by_name_[name];
  if (idata->initializer_obj == nullptr) {
    idata->initializer_obj = init;
  } else {
    REGISTRY_CHECK_EQ(idata->initializer_obj, init)
        << "There is more than one initializer with name '" << name << "'";
  }
  return idata;
}

void InitializerRegistry::EnterPass() {
  const uint32_t self = corva::port::CurrentOsThreadId();
  // The caller holds the mutex; the wait releases it meanwhile.
  std::unique_lock<std::mutex> lock(initializer_mutex, std::adopt_lock);
  PassEnded().wait(lock, [this, self] { return depth_ == 0 || owner_thread_ == self; });
  lock.release();
  if (depth_ == 0) owner_thread_ = self;
  ++depth_;
}

void InitializerRegistry::Run(std::string_view name, ZentorInitializer* init) {
  REGISTRY_CHECK(!init->is_active_)
      << ": Cycle involving initializer '" << name << "' of type " << type_;
  const auto it = initializer_by_name_.find(name);
  REGISTRY_CHECK(it != initializer_by_name_.end() && it->second.initializer_obj_constructed)
      << ": Wow! We've managed to attempt to run initializer '" << name << "' of type " << type_
      << " before it has been registered via "
      << "its global ZentorInitializer object constructor execution.";
  if (init->done_) return;

  // Active from here on, before the first line about it: a sink that
  // requires it while one of its lines is written meets the cycle check
  // above instead of running it a second time.
  init->is_active_ = true;
  ZentorInitializer* const saved_current = current_;
  any_executed_ = true;
  current_ = init;
  const bool is_module = IsModuleType(type_);

  // Undone however the lines, the dependencies and the function end. An
  // exception from the function, or from a dependency's, leaves through the
  // Require or RunInitializers call that ran it: the initializer is then not
  // done (a later pass runs it again) and the registry is as it was before
  // it started, the mutex held.
  const auto leave = [&] {
    if (is_module && running_module_initializers != nullptr) {
      running_module_initializers->erase(init->name_);
    }
    current_ = saved_current;
    init->is_active_ = false;
  };
  absl::Time start;
  bool unlocked = false;
  try {
    // While `init` is active no other run of it begins: on this thread one
    // meets the cycle check, another thread waits for this thread's pass.
    // So its own state is still as set above after each line; what a sink
    // may have run or registered meanwhile is read from the live records.
    if (VLOG_IS_ON(4)) {
      VlogUnlocked(__LINE__, 4, absl::StrCat("Initializing  ", type_, ":", Sv(name)));
    }
    start = base_logging::internal::WallTimeNow();
    for (const std::string_view dependency : it->second.dependencies) {
      if (VLOG_IS_ON(4)) {
        VlogUnlocked(__LINE__, 4,
                     absl::StrCat("Dependency on ", type_, ":", Sv(dependency), " from ", type_,
                                  ":", Sv(name)));
      }
      // Looked up, and run unless done, after the line: its sinks may have
      // run it meanwhile.
      const auto dep_init = initializer_by_name_.find(dependency);
      REGISTRY_CHECK(dep_init != initializer_by_name_.end());
      Run(dep_init->first, dep_init->second.initializer_obj);
    }

    if (is_module) {
      if (running_module_initializers == nullptr) {
        running_module_initializers = new std::set<std::string_view>;
      }
      running_module_initializers->insert(init->name_);
    }
    initializer_mutex.unlock();
    unlocked = true;
    init->function_();
    initializer_mutex.lock();
    unlocked = false;
  } catch (...) {
    if (unlocked) initializer_mutex.lock();
    leave();
    throw;
  }
  leave();
  init->done_ = true;

  // Done before the line: a sink that requires it finds nothing to run.
  const int64_t elapsed_ms =
      absl::ToInt64Milliseconds(base_logging::internal::WallTimeNow() - start);
  const int level = elapsed_ms >= 101 && base_logging::IsLoggingConfigured() ? 0 : 4;
  if (VLOG_IS_ON(level)) {
    VlogUnlocked(__LINE__, level,
                 absl::StrCat("Finished      ", type_, ":", Sv(name), " in ", elapsed_ms, " ms"));
  }
}

void InitializerRegistry::RunAll() {
  Pass pass(this);
  // The map is walked live: an initializer registered by a function while
  // the mutex is released is run in this pass when its name sorts after
  // the one being run.
  for (auto it = initializer_by_name_.begin(); it != initializer_by_name_.end(); ++it) {
    Run(it->first, it->second.initializer_obj);
  }
}

void InitializerRegistry::Require(const char* name, ZentorInitializer* init) {
  Pass pass(this);
  if (VLOG_IS_ON(4)) {
    VlogUnlocked(__LINE__, 4,
                 current_ != nullptr
                     ? absl::StrCat("Requiring     ", type_, ":", name, " from ", type_, ":",
                                    current_->name_)
                     : absl::StrCat("Requiring     ", type_, ":", name));
  }
  // Run reads the state again: a sink of the line may have run `init`
  // meanwhile (it is then done).
  Run(name, init);
}

const char* InitializerRegistry::NameOf(const ZentorInitializer* init) const {
  for (const auto& [name, data] : initializer_by_name_) {
    if (data.initializer_obj == init) return name.data();
  }
  return nullptr;
}

ZentorInitializer::ZentorInitializer(const char* type, const char* name, VoidFunction function)
    : type_(type), name_(name), function_(function), done_(false), is_active_(false) {
  std::vector<std::string> errors;
  {
    std::lock_guard<std::mutex> lock(initializer_mutex);
    InitializerData* idata = RegistryForType(type)->GetOrCreateData(type, name, this, &errors);
    REGISTRY_CHECK(!idata->initializer_obj_constructed)
        << ": Multiple occurrences of initializer '" << name << "'";
    idata->initializer_obj_constructed = true;
  }
  for (const std::string& error : errors) LOG(ERROR) << error;
}

ZentorInitializer::DependencyRegisterer::DependencyRegisterer(const char* type, const char* name,
                                                              ZentorInitializer* initializer,
                                                              const Dependency& dependency) {
  std::vector<std::string> errors;
  {
    std::lock_guard<std::mutex> lock(initializer_mutex);
    InitializerRegistry* registry = RegistryForType(type);
    InitializerData* idata = registry->GetOrCreateData(type, name, initializer, &errors);
    if (!idata->dependencies.insert(dependency.name).second) {
      errors.push_back(absl::StrCat("Repeated dependency declaration to run '", dependency.name,
                                    "' before '", name, "'"));
    }
    // The dependency gets its record now, before its own constructor runs.
    registry->GetOrCreateData(type, dependency.name, dependency.initializer, &errors);
  }
  for (const std::string& error : errors) LOG(ERROR) << error;
}

void ZentorInitializer::Require() {
  std::lock_guard<std::mutex> lock(initializer_mutex);
  if (type_ == nullptr) {
    // Required (from another file's static constructor) before this
    // object's own constructor ran: find its record by address, so that
    // the failure names it.
    if (registries_by_type != nullptr) {
      for (const auto& [type, registry] : *registries_by_type) {
        if (const char* name = registry->NameOf(this)) {
          registry->Require(name, this);
          return;
        }
      }
    }
    RegistryFatal(__FILE__, __LINE__).stream()
        << "Require() of an initializer that was never registered";
  }
  RegistryForType(type_)->Require(name_, this);
}

bool ZentorInitializer::done() const {
  std::lock_guard<std::mutex> lock(initializer_mutex);
  return done_;
}

void ZentorInitializer::RunInitializers(const char* type) {
  std::lock_guard<std::mutex> lock(initializer_mutex);
  if (registries_by_type == nullptr) return;
  const auto it = registries_by_type->find(type);
  if (it == registries_by_type->end()) return;
  it->second->RunAll();
}

void GetRunningModuleInitializers(std::set<std::string>* names) {
  names->clear();
  std::lock_guard<std::mutex> lock(initializer_mutex);
  if (running_module_initializers == nullptr) return;
  for (const std::string_view name : *running_module_initializers) names->emplace(name);
}

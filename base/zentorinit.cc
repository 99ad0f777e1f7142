#include "base/zentorinit.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "absl/base/attributes.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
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

}  // namespace

// All initializers of one type. Every member is used with
// `initializer_mutex` held.
class InitializerRegistry {
 public:
  explicit InitializerRegistry(const char* type) : type_(type) {}

  InitializerData* GetOrCreateData(const char* type, const char* name,
                                   ZentorInitializer* init);
  void RunAll();
  void Require(const char* name, ZentorInitializer* init);
  // The name of the record whose object is `init`, or null.
  const char* NameOf(const ZentorInitializer* init) const;

 private:
  // Waits until no other thread is inside a pass of this type, then opens
  // a pass for the calling thread.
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
                                                      ZentorInitializer* init) {
  if (any_executed_) {
    LOG(ERROR) << "Registering initializer '" << name << "' too late: some initializers of type '"
               << type << "' have executed";
  }
  InitializerData* idata = &initializer_by_name_[name];
  if (idata->initializer_obj == nullptr) {
    idata->initializer_obj = init;
  } else {
    CHECK_EQ(idata->initializer_obj, init)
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
  CHECK(!init->is_active_) << ": Cycle involving initializer '" << name << "'of type " << type_;
  const auto it = initializer_by_name_.find(name);
  CHECK(it != initializer_by_name_.end() && it->second.initializer_obj_constructed)
      << ": Wow! We've managed to attempt to run initializer '" << name << "' of type " << type_
      << " before it has been registered via "
      << "its global ZentorInitializer object constructor execution.";
  if (init->done_) return;
  VLOG(4) << "Initializing  " << type_ << ":" << name;

  init->is_active_ = true;
  const absl::Time start = absl::Now();
  ZentorInitializer* const saved_current = current_;
  any_executed_ = true;
  current_ = init;

  for (const std::string_view dependency : it->second.dependencies) {
    VLOG(4) << "Dependency on " << type_ << ":" << dependency << " from " << type_
            << ":" << name;
    const auto dep_init = initializer_by_name_.find(dependency);
    CHECK(dep_init != initializer_by_name_.end());
    Run(dep_init->first, dep_init->second.initializer_obj);
  }

  const bool is_module = IsModuleType(type_);
  if (is_module) {
    if (running_module_initializers == nullptr) {
      running_module_initializers = new std::set<std::string_view>;
    }
    running_module_initializers->insert(init->name_);
  }
  initializer_mutex.unlock();
  init->function_();
  initializer_mutex.lock();
  if (is_module) running_module_initializers->erase(init->name_);

  current_ = saved_current;
  init->done_ = true;
  init->is_active_ = false;

  const int64_t elapsed_ms = absl::ToInt64Milliseconds(absl::Now() - start);
  const int level = elapsed_ms >= 101 && base_logging::IsLoggingConfigured() ? 0 : 4;
  VLOG(level) << "Finished      " << type_ << ":" << name << " in " << elapsed_ms
              << " ms";
}

void InitializerRegistry::RunAll() {
  EnterPass();
  // The map is walked live: an initializer registered by a function while
  // the mutex is released is run in this pass when its name sorts after
  // the one being run.
  for (auto it = initializer_by_name_.begin(); it != initializer_by_name_.end(); ++it) {
    Run(it->first, it->second.initializer_obj);
  }
  LeavePass();
}

void InitializerRegistry::Require(const char* name, ZentorInitializer* init) {
  EnterPass();
  if (current_ != nullptr) {
    VLOG(4) << "Requiring     " << type_ << ":" << name << " from " << type_ << ":"
            << current_->name_;
  } else {
    VLOG(4) << "Requiring     " << type_ << ":" << name;
  }
  Run(name, init);
  LeavePass();
}

const char* InitializerRegistry::NameOf(const ZentorInitializer* init) const {
  for (const auto& [name, data] : initializer_by_name_) {
    if (data.initializer_obj == init) return name.data();
  }
  return nullptr;
}

ZentorInitializer::ZentorInitializer(const char* type, const char* name, VoidFunction function)
    : type_(type), name_(name), function_(function), done_(false), is_active_(false) {
  std::lock_guard<std::mutex> lock(initializer_mutex);
  InitializerData* idata = RegistryForType(type)->GetOrCreateData(type, name, this);
  CHECK(!idata->initializer_obj_constructed)
      << ": Multiple occurrences of initializer '" << name << "'";
  idata->initializer_obj_constructed = true;
}

ZentorInitializer::DependencyRegisterer::DependencyRegisterer(const char* type, const char* name,
                                                              ZentorInitializer* initializer,
                                                              const Dependency& dependency) {
  std::lock_guard<std::mutex> lock(initializer_mutex);
  InitializerRegistry* registry = RegistryForType(type);
  InitializerData* idata = registry->GetOrCreateData(type, name, initializer);
  if (!idata->dependencies.insert(dependency.name).second) {
    LOG(ERROR) << "Repeated dependency declaration to run '" << dependency.name << "' before '"
               << name << "'";
  }
  // The dependency gets its record now, before its own constructor runs.
  registry->GetOrCreateData(type, dependency.name, dependency.initializer);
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
    LOG(FATAL) << "Require() of an initializer that was never registered";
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

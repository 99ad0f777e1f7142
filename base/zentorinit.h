#ifndef CORVA_BASE_ZENTORINIT_H_
#define CORVA_BASE_ZENTORINIT_H_

// Named initializers that run once, each after the initializers it depends
// on, when the process start-up routine (InitZentor, base/init_zentor.h)
// asks for them, instead of in the unspecified order of static
// constructors.
//
//   REGISTER_MODULE_INITIALIZER(my_module, {
//     ... set-up that needs parsed flags ...
//   });
//   REGISTER_MODULE_INITIALIZER_SEQUENCE(first_module, my_module);
//   REQUIRE_MODULE_INITIALIZED(other_module);  // runs it now, once
//
// An initializer is a static ZentorInitializer object; its constructor
// registers it while static constructors run. Every initializer of one
// type ("module" is the only type in use) is run by
// ZentorInitializer::RunInitializers(type); a run initializer never runs
// again. Running is started only by InitZentor and by explicit Require
// calls: merely loading the library runs nothing.
//
// Failures that end the process (CHECK): two objects with one name, a
// dependency cycle ("Cycle involving initializer ..."), running a name whose
// object was never constructed, a dependency on an unknown name.
// Registering after an initializer of the same type ran, and declaring one
// dependency twice, only log an ERROR line.
//
// Thread-safety: one process-wide mutex guards every registry; it is
// released while an initializer's function runs and while the registry
// logs, so a function may register, require or declare further
// initializers, read GetRunningModuleInitializers and log. Run passes of
// one type belong to one thread at a time: another thread asking to run or
// require initializers of that type waits until the first thread's
// outermost pass has ended, while nested requests of the owning thread go
// on at once. So a function must not wait for another thread that runs or
// requires initializers of its own type, and must not call RunInitializers
// for its own type (that pass reaches the initializer that is running,
// which is the cycle failure).
//
// Verbose levels: a function must not call any verbose-level setter
// (SetGlobalVLogLevel, SetVLOGLevel, a write of the flag `v` or `vmodule`),
// also not with a level it read as in force: a verbose-level update
// callback may run initializers, and a setter may have to wait for that
// callback's run (base/vlog_is_on.h).
//
// Log sinks: a sink may read GetRunningModuleInitializers. A sink that
// requires an initializer takes part in the run on its thread: an
// initializer is active from before its "Initializing" line until its
// function has returned (it is done before its "Finished" line), so a sink
// that requires, on that thread, what is running there (or what depends on
// it) meets the cycle failure. On a thread that does not own the pass the
// sink would wait for the owner's pass to end, inside the sinks, and the
// owner's initializers log: with a lock of the sink's own held meanwhile
// (one guarding its Send, say), or a sink being added or removed on a third
// thread (it holds new messages back), the two threads wait for each other
// for ever. So a sink requires only what its own thread may run.
//
// An exception thrown by a function leaves through the Require or
// RunInitializers call that ran it (through every enclosing one): that
// initializer, and those that were waiting for it as a dependency, are not
// done, and a later run tries them again; the pass is closed, so other
// threads go on.

#include <set>
#include <string>

class ZentorInitializer {
 public:
  typedef void (*VoidFunction)();

  // Registers the initializer. `type` and `name` are not copied: they must
  // be literals (or otherwise live as long as the process). A second
  // object with the same type and name ends the process.
  ZentorInitializer(const char* type, const char* name, VoidFunction function);
  ZentorInitializer(const ZentorInitializer&) = delete;
  ZentorInitializer& operator=(const ZentorInitializer&) = delete;

  // A dependency as seen by its dependents: its name and its object (the
  // object may not have been constructed yet; only its address is kept).
  struct Dependency {
    Dependency(const char* n, ZentorInitializer* i) : name(n), initializer(i) {}
    const char* name;
    ZentorInitializer* initializer;
  };

  // Declares that `initializer` (named `name`, of `type`) runs after
  // `dependency`, which must be of the same type. Declaring the same pair
  // twice logs an ERROR line and keeps one entry.
  class DependencyRegisterer {
   public:
    DependencyRegisterer(const char* type, const char* name, ZentorInitializer* initializer,
                         const Dependency& dependency);
  };

  // Runs this initializer now, after its dependencies, unless it ran
  // before. From inside another initializer of the same type on the same
  // thread it runs at once; from another thread it first waits for the
  // running pass of that type to end.
  void Require();

  // Runs every registered initializer of `type` that has not run yet, in
  // ascending name order, each after its dependencies. An unknown type does
  // nothing.
  static void RunInitializers(const char* type);

  const char* type() const { return type_; }
  const char* name() const { return name_; }
  bool done() const;

 private:
  friend class InitializerRegistry;

  const char* type_;
  const char* name_;
  VoidFunction function_;
  bool done_;       // the function has run
  bool is_active_;  // being run now: from before its first line until its function returns
};

// Replaces `*names` with the names of the "module" initializers whose
// functions are running at this moment (on any thread). Empty when nothing
// of type "module" ever ran.
void GetRunningModuleInitializers(std::set<std::string>* names);

// ---- Macros ----

#define ZENTOR_INITIALIZER_OBJECT(type, name) zentor_initializer_##type##_##name

// Defines and registers the initializer `name` of `type` whose function
// runs `body`. Use at global namespace scope, once per name in the program.
#define REGISTER_INITIALIZER(type, name, body)                                          \
  namespace {                                                                           \
  void zentor_initializer_function_##type##_##name() { body; }                          \
  }                                                                                     \
  ZentorInitializer ZENTOR_INITIALIZER_OBJECT(type, name)(                              \
      #type, #name, &zentor_initializer_function_##type##_##name)

// Makes the object of initializer `name` of `type` known in this file. Use
// at global namespace scope.
#define DECLARE_INITIALIZER(type, name) \
  extern ZentorInitializer ZENTOR_INITIALIZER_OBJECT(type, name)

// Declares that initializer `name2` of `type` runs after `name1`. Use at
// global namespace scope; both objects may be defined in other files.
#define REGISTER_INITIALIZER_SEQUENCE(type, name1, name2)                         \
  DECLARE_INITIALIZER(type, name1);                                               \
  DECLARE_INITIALIZER(type, name2);                                               \
  namespace {                                                                     \
  ZentorInitializer::DependencyRegisterer zentor_initializer_dependency_##type##_##name1##_##name2( \
      #type, #name2, &ZENTOR_INITIALIZER_OBJECT(type, name2),                     \
      ZentorInitializer::Dependency(#name1, &ZENTOR_INITIALIZER_OBJECT(type, name1))); \
  }

// Runs initializer `name` of `type` now unless it ran before. A statement.
// The object must be visible here: registered above in this file, or
// declared with DECLARE_INITIALIZER; both at global namespace scope.
#define REQUIRE_INITIALIZED(type, name) ::ZENTOR_INITIALIZER_OBJECT(type, name).Require()

#define REGISTER_MODULE_INITIALIZER(name, body) REGISTER_INITIALIZER(module, name, body)
#define DECLARE_MODULE_INITIALIZER(name) DECLARE_INITIALIZER(module, name)
#define REGISTER_MODULE_INITIALIZER_SEQUENCE(name1, name2) \
  REGISTER_INITIALIZER_SEQUENCE(module, name1, name2)
#define REQUIRE_MODULE_INITIALIZED(name) REQUIRE_INITIALIZED(module, name)

#endif  // CORVA_BASE_ZENTORINIT_H_

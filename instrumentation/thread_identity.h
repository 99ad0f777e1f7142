#ifndef CORVA_INSTRUMENTATION_THREAD_IDENTITY_H_
#define CORVA_INSTRUMENTATION_THREAD_IDENTITY_H_

#include <cstdint>
#include <string>

// Who is running: the OS thread id, the thread's name and the name of the
// execution context (coroutine) currently running on the thread. Log-line
// prefixes, trace events and thread checks read it.
//
// Everything here is per thread: the registered objects are kept in two
// thread-local pointers that start null on every thread and need no lock.
// The per-thread record never owns what it points to.
namespace corva {

// The name a thread reports when no ThreadIdentity is registered on it.
inline constexpr char kDefaultThreadName[] = "NonCorvaThread";

// An object describing a thread, registered with SetCurrentThread. Its
// owner keeps it alive while it is registered; `name` is only called on the
// thread it describes.
class ThreadIdentity {
 public:
  virtual ~ThreadIdentity() = default;
  virtual const std::string& name() const = 0;
};

// What per-thread identity needs of an execution context: its name, which
// log lines show while the context runs. The execution context implements
// it and registers itself with SetCurrentExecutionContext while it is
// switched in on a thread; both operations run on that thread.
class ExecutionContextIdentity {
 public:
  virtual ~ExecutionContextIdentity() = default;
  virtual const std::string& name() const = 0;
  virtual void set_name(const std::string& name) = 0;
};

// The kernel's id of the calling thread, widened to 64 bits. Cached per
// thread; costs a thread-local read after the first call.
uint64_t CurrentThreadId();

// A copy of the registered thread object's name, or kDefaultThreadName.
std::string GetCurrentThreadName();

// The thread object registered on the calling thread, or null.
ThreadIdentity* GetCurrentThread();

// Registers `thread` (may be null) on the calling thread and names the
// thread for debuggers. `thread` must stay alive while registered.
void SetCurrentThread(ThreadIdentity* thread, const std::string& name);

// The execution context running on the calling thread, or null.
ExecutionContextIdentity* GetCurrentExecutionContext();

// Makes `context` (may be null) the calling thread's current execution
// context; returns `context`.
ExecutionContextIdentity* SetCurrentExecutionContext(ExecutionContextIdentity* context);

// The current execution context's name, or "" when none runs here.
std::string GetCurrentExecutionContextName();

// Renames the current execution context; false (and nothing changes) when
// none runs on this thread.
bool SetCurrentExecutionContextName(const std::string& name);

// Names the calling thread for debuggers and /proc. The kernel keeps the
// first 15 bytes; failures are ignored. A null name is ignored.
void SetThreadNameForDebugger(const char* name);

}  // namespace corva

#endif  // CORVA_INSTRUMENTATION_THREAD_IDENTITY_H_

/*
 * Keeps two thread-local pointers, one to the registered thread object and one to the running
 * execution context, and answers name queries through them. Setters only replace the calling
 * thread's pointer, so a caller must clear it before the object dies.
 */
#include "instrumentation/thread_identity.h"

#include "port/port.h"

namespace corva {
namespace {

thread_local ThreadIdentity* current_thread = nullptr;
thread_local ExecutionContextIdentity* current_execution_context = nullptr;

}  // namespace

uint64_t CurrentThreadId() { return port::CurrentOsThreadId(); }

std::string GetCurrentThreadName() {
  const ThreadIdentity* thread = current_thread;
  return thread != nullptr ? thread->name() : std::string(kDefaultThreadName);
}

ThreadIdentity* GetCurrentThread() { return current_thread; }

void SetCurrentThread(ThreadIdentity* thread, const std::string& name) {
  // The two arguments are independent: GetCurrentThreadName asks the object, while `name` goes
  // only to the OS.
  current_thread = thread;
  SetThreadNameForDebugger(name.c_str());
}

ExecutionContextIdentity* GetCurrentExecutionContext() { return current_execution_context; }

ExecutionContextIdentity* SetCurrentExecutionContext(ExecutionContextIdentity* context) {
  current_execution_context = context;
  return context;
}

std::string GetCurrentExecutionContextName() {
  const ExecutionContextIdentity* context = current_execution_context;
  return context != nullptr ? context->name() : std::string();
}

bool SetCurrentExecutionContextName(const std::string& name) {
  ExecutionContextIdentity* context = current_execution_context;
  if (context == nullptr) return false;
  // Compares addresses, not text: an equal string stored elsewhere still reaches set_name.
  if (&context->name() != &name) context->set_name(name);
  return true;
}

void SetThreadNameForDebugger(const char* name) { port::SetOsThreadName(name); }

}  // namespace corva

#ifndef CORVA_THREADING_THREAD_CHECKER_H_
#define CORVA_THREADING_THREAD_CHECKER_H_

#include <cstdint>
#include <string>

#include "instrumentation/location.h"

namespace corva {

// Checks that a single-threaded object is used only on the thread that
// created it. Embedded by value in the object it guards; its fields never
// change after construction, so any thread may call the check.
//
// A call from another thread is not an error of the operation: it logs one
// line at kError (when the checker's log level admits it), traps when
// break-on-failure is enabled, and the operation proceeds.
class ThreadChecker {
 public:
  // Records the calling thread. `disabled` makes every check pass.
  explicit ThreadChecker(bool disabled = false);

  // Call first in every guarded operation, with that operation's location.
  void AssertCalledOnConstructionThread(const Location& location) const;

  uint64_t thread_id() const { return thread_id_; }
  const std::string& thread_name() const { return thread_name_; }

  // The process-wide switches. Both start false and only ever become true;
  // the setters return the previous value. Checkers whose owner asks for it
  // take IsDisabled() as their `disabled` at construction.
  static bool IsDisabled();
  static bool DisableAll();
  static bool EnableBreakOnFailure();
  // Traps into the debugger (SIGTRAP) when break-on-failure is enabled.
  static void MaybeBreak();

 private:
  uint64_t thread_id_;
  std::string thread_name_;
  bool disabled_;
};

}  // namespace corva

#endif  // CORVA_THREADING_THREAD_CHECKER_H_

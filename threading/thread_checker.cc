#include "threading/thread_checker.h"

#include <atomic>

#include "instrumentation/logger.h"
#include "instrumentation/thread_identity.h"
#include "port/port.h"

namespace corva {
namespace {

std::atomic<bool> checks_disabled{false};
std::atomic<bool> break_on_failure{false};

}  // namespace

ThreadChecker::ThreadChecker(bool disabled)
    : thread_id_(CurrentThreadId()), thread_name_(GetCurrentThreadName()), disabled_(disabled) {}

bool ThreadChecker::IsDisabled() { return checks_disabled.load(); }

bool ThreadChecker::DisableAll() { return checks_disabled.exchange(true); }

bool ThreadChecker::EnableBreakOnFailure() { return break_on_failure.exchange(true); }

void ThreadChecker::MaybeBreak() {
  if (break_on_failure.load()) port::DebugBreak();
}

// The mismatch line names both threads, by name and id:
//   Location: <file>:<line> - Current thread: <name> (ID: <id>) vs specified
//   thread: <name> (ID: <id>)
// The name is copied only on a mismatch; on the right thread the check is
// one flag test and one thread-id read. MaybeBreak runs whether or not the
// level admitted the line.
void ThreadChecker::AssertCalledOnConstructionThread(const Location& location) const {
  if (disabled_) return;
  const uint64_t current = CurrentThreadId();
  if (current == thread_id_) return;
  const char* file = location.file_name_ != nullptr ? location.file_name_ : "";
  CORVA_LOG(kError) << "Location: " << file << ":" << location.line_number_
                    << " - Current thread: " << GetCurrentThreadName() << " (ID: " << current
                    << ") vs specified thread: " << thread_name_ << " (ID: " << thread_id_ << ")";
  MaybeBreak();
}

}  // namespace corva

/*
 * Gives the assertion hooks their empty defaults and implements the steps CORVA_ASSERT runs around
 * its log line.
 */
#include "instrumentation/metrics_delegate.h"

#include "port/port.h"

namespace corva {

void MetricsDelegate::RecordAssertion(const Location&) {}

void MetricsDelegate::RecordAssertionId(uint32_t) {}

namespace internal {

std::string AssertionIdText(uint32_t id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buffer[8];
  int n = 0;
  // Runs at least once so that 0 gives "0x0". Digits come out lowest first, so 0x1A is stored as
  // "A1" and read backwards.
  do {
    buffer[n++] = kDigits[id & 0xF];
    id >>= 4;
  } while (id != 0);
  std::string text = "0x";
  while (n > 0) text += buffer[--n];
  return text;
}

void ReportAssertionId(MetricsDelegate* delegate, uint32_t id) {
  if (delegate != nullptr) delegate->RecordAssertionId(id);
}

void MaybeBreakOnAssertion(const MetricsDelegate* delegate) {
  if (delegate != nullptr && delegate->break_on_assertion()) port::DebugBreak();
}

}  // namespace internal
}  // namespace corva

#ifndef CORVA_INSTRUMENTATION_METRICS_DELEGATE_H_
#define CORVA_INSTRUMENTATION_METRICS_DELEGATE_H_

#include <cstdint>
#include <string>

#include "absl/base/optimization.h"
#include "absl/time/time.h"
#include "instrumentation/location.h"
#include "instrumentation/logger.h"

namespace corva {

// Receives the metrics the core reports. The host implements it (from
// Python through a trampoline) and owns it; the core keeps plain pointers,
// never deletes it, and needs it to outlive every object built with it.
// Every operation has an empty default body and may be called from any
// thread.
//
// The core itself calls only RecordAssertionId, once per failed assertion
// (see CORVA_ASSERT). The numbered MetricNN operations are reserved slots of
// the interface that hosts build against; nothing in the core calls them
// and Python cannot reach them.
class MetricsDelegate {
 public:
  MetricsDelegate() = default;
  MetricsDelegate(const MetricsDelegate&) = delete;
  MetricsDelegate& operator=(const MetricsDelegate&) = delete;
  virtual ~MetricsDelegate() = default;

  virtual void Metric01(int32_t) {}
  virtual void Metric02(int32_t) {}
  virtual void Metric03(int32_t) {}
  virtual void Metric04(absl::Duration) {}
  virtual void Metric05(absl::Duration) {}
  virtual void Metric06(absl::Duration) {}
  virtual void Metric07(absl::Duration) {}
  virtual void Metric08(absl::Duration) {}
  virtual void Metric09(int32_t) {}
  virtual void Metric10(int32_t) {}
  virtual void Metric11(int32_t) {}
  virtual void Metric12(int32_t) {}
  virtual void Metric13(int32_t) {}
  virtual void Metric14(int32_t) {}
  // Every time an assertion occurs, with its location. Only the host calls it.
  virtual void RecordAssertion(const Location& location);
  // A failed assertion's site identifier; the core calls it first thing.
  virtual void RecordAssertionId(uint32_t id);
  virtual void Metric17(int32_t) {}
  virtual void Metric18(int64_t) {}
  virtual void Metric19(int64_t) {}
  virtual void Metric20(int64_t) {}
  virtual void Metric21(int64_t) {}
  virtual void Metric22(int64_t) {}
  virtual void Metric23(int32_t) {}
  virtual void Metric24(int32_t) {}
  virtual void Metric25(absl::Duration) {}
  virtual void Metric26(int32_t) {}
  virtual void Metric27(int32_t) {}
  virtual void Metric28(int32_t) {}
  virtual void Metric29(int32_t) {}
  virtual void Metric30(int32_t) {}
  virtual void Metric31(int32_t) {}
  virtual void Metric32(int64_t) {}
  virtual void Metric33(absl::Duration, int32_t) {}
  virtual void Metric34(int32_t) {}
  virtual void Metric35(int32_t) {}
  virtual void Metric36(int32_t) {}
  virtual void Metric37(int32_t) {}
  virtual void Metric38() {}
  virtual void Metric39(int32_t) {}
  virtual void Metric40(int32_t) {}
  virtual void Metric41(int32_t) {}
  virtual void Metric42(int32_t) {}
  virtual void Metric43(absl::Duration) {}
  virtual void Metric44(absl::Duration) {}
  virtual void Metric45(int32_t) {}
  virtual void Metric46(int32_t) {}
  virtual void Metric47(int32_t) {}
  virtual void Metric48(int32_t) {}
  virtual void Metric49(int32_t) {}
  virtual void Metric50() {}
  virtual void Metric51() {}
  virtual void Metric52() {}
  virtual void Metric53() {}
  virtual void Metric54() {}
  virtual void Metric55() {}
  virtual void Metric56(int32_t) {}
  virtual void Metric57() {}
  virtual void Metric58() {}
  virtual void Metric59(int32_t) {}
  virtual void Metric60(int32_t) {}
  virtual void Metric61(int64_t, int32_t) {}
  virtual void Metric62(int64_t, int32_t) {}
  virtual void Metric63() {}
  virtual void Metric64() {}
  virtual void Metric65() {}
  virtual void Metric66() {}
  virtual void Metric67() {}
  virtual void Metric68(int32_t) {}
  virtual void Metric69(int32_t) {}
  virtual void Metric70(int32_t) {}
  virtual void Metric71(int32_t) {}
  virtual void Metric72() {}
  virtual void Metric73(int32_t) {}
  virtual void Metric74(absl::Duration) {}
  virtual void Metric75(int32_t) {}
  virtual void Metric76(int32_t) {}
  virtual void Metric77(int64_t) {}
  virtual void Metric78(int64_t) {}
  virtual void Metric79(int64_t) {}
  virtual void Metric80(absl::Duration) {}
  virtual void Metric81(absl::Duration) {}
  virtual void Metric82(int64_t) {}
  virtual void Metric83(int64_t) {}
  virtual void Metric84(int32_t) {}
  virtual void Metric85(int32_t) {}
  virtual void Metric86() {}
  virtual void Metric87(int64_t) {}
  virtual void Metric88(int32_t) {}
  virtual void Metric89(int32_t) {}
  virtual void Metric90(int32_t) {}
  virtual void Metric91(int32_t) {}

  // When set, a failed assertion stops in the debugger (SIGTRAP) after it
  // was reported and logged. A developer aid; off by default.
  bool break_on_assertion() const { return break_on_assertion_; }
  void set_break_on_assertion(bool value) { break_on_assertion_ = value; }

 private:
  bool break_on_assertion_ = false;
};

namespace internal {

// "0x" and `id` in upper-case hexadecimal without leading zeros.
std::string AssertionIdText(uint32_t id);

// The steps of a failed assertion around its log line. A null delegate
// receives nothing.
void ReportAssertionId(MetricsDelegate* delegate, uint32_t id);
void MaybeBreakOnAssertion(const MetricsDelegate* delegate);

}  // namespace internal
}  // namespace corva

// Checks `condition`. When it does not hold: reports `id` (a constant
// 32-bit identifier, distinct for every site) to `metrics_delegate`'s
// RecordAssertionId, logs "Assertion failed (0x<ID>): <condition>" at
// kError from this site, traps when the delegate's break_on_assertion() is
// set, and goes on as if the condition held.
#define CORVA_ASSERT(metrics_delegate, id, condition)                                  \
  do {                                                                                 \
    if (ABSL_PREDICT_FALSE(!(condition))) {                                            \
      ::corva::MetricsDelegate* const corva_assert_delegate = (metrics_delegate);      \
      const uint32_t corva_assert_id = (id);                                           \
      ::corva::internal::ReportAssertionId(corva_assert_delegate, corva_assert_id);    \
      CORVA_LOG(kError) << "Assertion failed ("                                        \
                        << ::corva::internal::AssertionIdText(corva_assert_id) << "): " \
                        << #condition;                                                 \
      ::corva::internal::MaybeBreakOnAssertion(corva_assert_delegate);                 \
    }                                                                                  \
  } while (false)

#endif  // CORVA_INSTRUMENTATION_METRICS_DELEGATE_H_

/*
 * Runs CORVA_ASSERT against a delegate that notes each reported id and a provider that keeps each
 * log line. Together they show the sequence on a failed condition: the id goes to the delegate,
 * one line is logged, and the caller carries on. Further cases cover the id's text form, a
 * filtered log level, a null delegate and the plain MetricsDelegate.
 */
#include "instrumentation/metrics_delegate.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/testing/capturing_provider.h"

namespace corva {
namespace {

using ::corva::testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Records each assertion id together with the number of log lines the
// provider had at that moment, to show the id comes before the line.
class OrderRecordingDelegate : public MetricsDelegate {
 public:
  explicit OrderRecordingDelegate(ScopedCapture* capture) : capture_(capture) {}
  void RecordAssertionId(uint32_t id) override {
    calls.push_back({id, capture_->texts().size()});
  }
  struct Call {
    uint32_t id;
    size_t lines_before;
  };
  std::vector<Call> calls;

 private:
  // Not owned. Tests declare the capture before the delegate, so it is destroyed after it.
  ScopedCapture* capture_;
};

int CheckPositive(MetricsDelegate* delegate, int http_code) {
  CORVA_ASSERT(delegate, 0xF6F03174, http_code > 0);
  return http_code + 1;  // execution goes on either way
}

TEST(AssertionTest, ReportsTheIdBeforeLoggingAndGoesOn) {
  ScopedCapture capture;
  OrderRecordingDelegate delegate(&capture);
  EXPECT_EQ(CheckPositive(&delegate, 200), 201);
  EXPECT_TRUE(delegate.calls.empty());
  EXPECT_THAT(capture.texts(), IsEmpty());

  // -1 fails the condition, yet the function still reaches its return and gives -1 + 1 = 0.
  EXPECT_EQ(CheckPositive(&delegate, -1), 0);
  ASSERT_EQ(delegate.calls.size(), 1u);
  EXPECT_EQ(delegate.calls[0].id, 0xF6F03174u);
  // No lines at the time of the report and one line afterwards together prove the order.
  EXPECT_EQ(delegate.calls[0].lines_before, 0u);
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_THAT(capture.texts()[0],
              EndsWith(":CheckPositive Assertion failed (0xF6F03174): http_code > 0"));
  EXPECT_EQ(capture.provider().lines()[0].level, kError);
}

TEST(AssertionTest, IdIsUpperCaseHexWithoutPadding) {
  struct Case {
    uint32_t id;
    const char* text;
  } cases[] = {
      {0, "0x0"}, {0xA, "0xA"}, {0x00ABCDEF, "0xABCDEF"}, {0x80000000, "0x80000000"},
      {0xFFFFFFFF, "0xFFFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::AssertionIdText(c.id), c.text);
}

TEST(AssertionTest, ReportsEvenWhenTheLineIsFilteredAndToleratesANullDelegate) {
  ScopedCapture capture;
  OrderRecordingDelegate delegate(&capture);
  Logger::SetGlobalLogLevel(kNone);
  CORVA_ASSERT(&delegate, 0x1234, 1 + 1 == 3);
  // The level is global, so it has to go back up before the null-delegate case, which expects its
  // line to be captured, and before later tests.
  Logger::SetGlobalLogLevel(kInfo);
  ASSERT_EQ(delegate.calls.size(), 1u);
  EXPECT_EQ(delegate.calls[0].id, 0x1234u);
  EXPECT_THAT(capture.texts(), IsEmpty());

  CORVA_ASSERT(nullptr, 0x77, false);
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_THAT(capture.texts()[0], EndsWith("Assertion failed (0x77): false"));
}

TEST(MetricsDelegateTest, DefaultDelegateIgnoresReportsAndDoesNotBreak) {
  ScopedCapture capture;
  MetricsDelegate delegate;
  EXPECT_FALSE(delegate.break_on_assertion());
  delegate.RecordAssertion(Location{"F", "f.cc", 1});
  CORVA_ASSERT(&delegate, 0x5, false);  // would trap if break_on_assertion() were set
  EXPECT_EQ(capture.texts().size(), 1u);
}

}  // namespace
}  // namespace corva

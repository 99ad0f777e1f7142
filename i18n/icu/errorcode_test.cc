/*
 * Checks, through captured stderr and a death test, what the wrapper reports for success, reset
 * and held failures.
 */
#include "i18n/icu/errorcode.h"

#include <string>

#include "gtest/gtest.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(ErrorCodeTest, LogsAFailureItStillHolds) {
  CaptureStderr();
  { z3icu::ErrorCode ok; }
  {
    z3icu::ErrorCode handled;
    handled.set(U_BUFFER_OVERFLOW_ERROR);
    // Without the reset, the destructor would log and the empty-stderr check below would fail.
    handled.reset();
  }
  EXPECT_EQ(GetCapturedStderr(), "");
  CaptureStderr();
  {
    // The inner scope ends before the capture is read, since the destructor writes the line.
    z3icu::ErrorCode failed;
    failed.set(U_ILLEGAL_ARGUMENT_ERROR);
  }
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("errorcode.cc"), std::string::npos) << log;
  EXPECT_NE(log.find("] U_ILLEGAL_ARGUMENT_ERROR"), std::string::npos) << log;
  EXPECT_EQ(log[0], 'E') << log;
}

TEST(ErrorCodeDeathTest, AssertSuccessOnAFailureIsFatal) {
  z3icu::ErrorCode ok;
  ok.assertSuccess();
  EXPECT_DEATH(
      {
        z3icu::ErrorCode failed;
        failed.set(U_MEMORY_ALLOCATION_ERROR);
        failed.assertSuccess();
      },
      "U_MEMORY_ALLOCATION_ERROR");
}

}  // namespace

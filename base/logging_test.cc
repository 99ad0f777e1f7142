#include "base/logging.h"

#include <string>

#include "base/stringprintf.h"
#include "gtest/gtest.h"

namespace {

TEST(CheckDeathTest, ComparisonText) {
  const int depth = -1;
  EXPECT_DEATH(CHECK_GE(depth, 0) << "more", "Check failed: depth >= 0 \\(-1 vs\\. 0\\) more");
}

TEST(CheckDeathTest, NotNull) {
  int* p = nullptr;
  EXPECT_DEATH(CHECK_NOTNULL(p), "Check failed: 'p' Must be non-null");
}

TEST(StringPrintfTest, ShortAndLong) {
  EXPECT_EQ(StringPrintf("%d-%s", 7, "x"), "7-x");
  const std::string long_text(5000, 'a');
  EXPECT_EQ(StringPrintf("%s", long_text.c_str()), long_text);
}

}  // namespace

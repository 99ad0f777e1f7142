/*
 * Pins down the text form of Location, the names CORVA_LOCATION captures in functions, lambdas and
 * constructors, and the edge cases of BaseName.
 */
#include "instrumentation/location.h"

#include <string>

#include "gtest/gtest.h"

namespace corva {
namespace {

TEST(LocationTest, ToStringForms) {
  struct Case {
    Location location;
    std::string expected;
  } cases[] = {
      {{"Schedule", "timer.cc", 110}, "timer.cc:110:Schedule"},
      {{"Schedule", nullptr, 110}, ""},
      {{nullptr, nullptr, 0}, ""},
      {{"Run", "a.cc", 0}, "a.cc:0:Run"},
      {{"Run", "a.cc", -7}, "a.cc:-7:Run"},
      {{nullptr, "a.cc", 3}, "a.cc:3:"},
      {{"Run", "", 3}, ":3:Run"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.location.ToString(), c.expected) << c.expected;
  }
}

TEST(LocationTest, MacroNamesTheEnclosingFunctionAndFileBaseName) {
  const Location here = CORVA_LOCATION;
  const int line = __LINE__ - 1;
  EXPECT_STREQ(here.file_name_, "location_test.cc");
  EXPECT_EQ(here.line_number_, line);
  // gtest puts the body of a TEST into a method called TestBody, which __func__ then reports.
  EXPECT_STREQ(here.function_name_, "TestBody");

  const Location in_lambda = [] { return CORVA_LOCATION; }();
  EXPECT_STREQ(in_lambda.function_name_, "operator()");
  // The lambda stands three lines above the `__LINE__` token, hence the subtraction.
  EXPECT_EQ(in_lambda.ToString(),
            "location_test.cc:" + std::to_string(__LINE__ - 3) + ":operator()");
}

struct Constructed {
  Constructed() : where(CORVA_LOCATION) {}
  Location where;
};

TEST(LocationTest, ConstructorSiteIsNamedAfterItsClass) {
  EXPECT_STREQ(Constructed().where.function_name_, "Constructed");
}

TEST(LocationTest, BaseNameTakesThePartAfterTheLastSlash) {
  // Evaluated by the compiler, so this also proves BaseName usable in constant expressions.
  static_assert(internal::BaseName("a/b/c.cc")[0] == 'c');
  EXPECT_STREQ(internal::BaseName("/x/y/timer.cc"), "timer.cc");
  EXPECT_STREQ(internal::BaseName("plain.cc"), "plain.cc");
  // A trailing slash leaves `base` at the terminating NUL, hence the empty name.
  EXPECT_STREQ(internal::BaseName("dir/"), "");
}

}  // namespace
}  // namespace corva

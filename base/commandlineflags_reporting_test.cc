/*
 * Checks flag descriptions, the sorted listing and the help printers against a few flags defined
 * here, whose file names, flag names and help texts are chosen so that sorting and filtering give
 * known answers. Tests in the main fixture change flags freely, by direct write or through Abseil,
 * because a FlagSaver in the fixture puts them back. Printed help is captured from standard output
 * and searched both for flags that must appear and for flags that must not. Unknown names end the
 * process and are tried in a separate fixture.
 */
#include "base/commandlineflags_reporting.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/commandlineflags.h"
#include "base/init_zentor_flags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// rf_z is defined before rf_y and both share a file, so neither definition order nor file name
// alone can produce the expected listing.
BASE_LEGACY_FLAG(int32, rf_z, 1, "base/a", "z of a");
BASE_LEGACY_FLAG(int32, rf_y, 2, "base/a", "y of a");
BASE_LEGACY_FLAG(int32, rf_a, 3, "base/ab", "a of ab");
BASE_LEGACY_FLAG(double, rf_double, 1.5, "base/reporting_test", "a double to describe");
ABSL_FLAG(int32_t, rf_native, 4, "one of Abseil's own");
// A retired flag has no variable to read or set, so the tests reach it by name only.
ABSL_RETIRED_FLAG(int32_t, rf_retired, 0, "gone");

namespace {

using ::testing::HasSubstr;

bool Positive(const char*, int32_t value) { return value > 0; }

class FlagReportingTest : public ::testing::Test {
 private:
  absl::FlagSaver saver_;
};

TEST_F(FlagReportingTest, InfoOfALegacyFlag) {
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_rf_z, &Positive));
  CommandLineFlagInfo info;
  ASSERT_TRUE(GetFlagInfo("rf_z", &info));
  EXPECT_EQ(info.name, "rf_z");
  EXPECT_EQ(info.type, "int32");
  EXPECT_EQ(info.description, "z of a");
  EXPECT_EQ(info.current_value, "1");
  EXPECT_EQ(info.default_value, "1");
  EXPECT_EQ(info.filename, "base/a");
  EXPECT_TRUE(info.has_validator);
  EXPECT_TRUE(info.is_default);
  EXPECT_EQ(info.storage, &FLAGS_rf_z);
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_rf_z, nullptr));

  // A direct write is noticed as a modification.
  FLAGS_rf_z = 9;
  ASSERT_TRUE(GetFlagInfo("rf_z", &info));
  EXPECT_FALSE(info.is_default);
  EXPECT_EQ(info.current_value, "9");
}

TEST_F(FlagReportingTest, InfoOfAnAbseilFlag) {
  CommandLineFlagInfo info;
  ASSERT_TRUE(GetFlagInfo("rf_native", &info));
  EXPECT_EQ(info.type, "");
  EXPECT_FALSE(info.has_validator);
  EXPECT_EQ(info.storage, nullptr);
  EXPECT_TRUE(info.is_default);
  EXPECT_EQ(info.current_value, "4");
  // The default stays "4" while the current text becomes "5", and this difference is what makes
  // is_default false for a flag that is not a legacy one.
  absl::SetFlag(&FLAGS_rf_native, 5);
  info = GetFlagInfoOrDie("rf_native");
  EXPECT_FALSE(info.is_default);

  CommandLineFlagInfo untouched;
  untouched.name = "kept";
  EXPECT_FALSE(GetFlagInfo("", &untouched));
  EXPECT_FALSE(GetFlagInfo("rf_no_such_flag", &untouched));
  EXPECT_EQ(untouched.name, "kept");
}

TEST_F(FlagReportingTest, AllFlagsSortedByFileThenName) {
  // One record is present beforehand, to show that the call appends and then sorts old and new
  // records together; its empty name gives the key "base/aa:".
  std::vector<CommandLineFlagInfo> flags(1);
  flags[0].filename = "base/aa";  // kept and sorted in
  GetAllFlags(&flags);
  std::vector<std::string> order;
  for (const CommandLineFlagInfo& info : flags) {
    // Other flags linked into the test also appear in the list, so only these three files are
    // compared.
    if (info.filename == "base/a" || info.filename == "base/aa" || info.filename == "base/ab") {
      order.push_back(info.filename + ":" + info.name);
    }
  }
  EXPECT_THAT(order, testing::ElementsAre("base/a:rf_y", "base/a:rf_z", "base/aa:",
                                          "base/ab:rf_a"));
  EXPECT_TRUE(std::is_sorted(flags.begin(), flags.end(),
                             [](const CommandLineFlagInfo& a, const CommandLineFlagInfo& b) {
                               return std::tie(a.filename, a.name) < std::tie(b.filename, b.name);
                             }));
  const auto legacy = std::count_if(flags.begin(), flags.end(),
                                    [](const CommandLineFlagInfo& i) { return !i.type.empty(); });
  // Only a lower bound is checked, as the exact count depends on which legacy flags are linked in.
  EXPECT_GE(legacy, 14);
}

TEST_F(FlagReportingTest, FlagsIntoString) {
  FLAGS_uid = "someone";
  const std::string text = FlagsIntoString();
  EXPECT_THAT(text, HasSubstr("--rf_y=2\n--rf_z=1\n"));
  EXPECT_THAT(text, HasSubstr("--uid=someone\n"));
  EXPECT_THAT(text, HasSubstr("--rf_native=4\n"));
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(FlagReportingTest, DescribeFlag) {
  const std::string text = DescribeFlag("rf_double");
  EXPECT_THAT(text, HasSubstr("rf_double"));
  EXPECT_THAT(text, HasSubstr("a double to describe"));
  EXPECT_THAT(text, HasSubstr("default: 1.5"));
}

TEST_F(FlagReportingTest, UsagePrinters) {
  testing::internal::CaptureStdout();
  // The text occurs in the help of rf_double, not in its name, so this match comes from the help
  // text.
  PrintUsageMatching("a double to", "my usage");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("my usage"));
  EXPECT_THAT(out, HasSubstr("rf_double"));
  EXPECT_THAT(out, testing::Not(HasSubstr("rf_native")));

  testing::internal::CaptureStdout();
  PrintUsage("", "all of them");
  out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("rf_native"));
  EXPECT_THAT(out, HasSubstr("nice_priority_level"));

  testing::internal::CaptureStdout();
  // The first argument has no effect; the filter keeps rf_a of base/ab and drops rf_double of
  // base/reporting_test.
  PrintFlagsHelp("ignored", "base/ab");
  out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("rf_a"));
  EXPECT_THAT(out, testing::Not(HasSubstr("rf_double")));

  // The help mode is back to none: a flag reading does not print or exit.
  EXPECT_TRUE(ReadFlagsFromText("", nullptr, true));
}

TEST_F(FlagReportingTest, RetiredFlags) {
  CommandLineFlagInfo info;
  EXPECT_FALSE(GetFlagInfo("rf_retired", &info));
  std::string value;
  EXPECT_FALSE(GetFlagValueText("rf_retired", &value));
  EXPECT_EQ(SetFlagValue("rf_retired", "1"), "");
  EXPECT_TRUE(IsValidFlagValue("rf_retired", "anything"));
  EXPECT_THAT(DescribeFlag("rf_retired"), HasSubstr("rf_retired"));
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  for (const CommandLineFlagInfo& flag : flags) EXPECT_NE(flag.name, "rf_retired");
  // Setting a retired flag is no error of a reading (Abseil itself notes
  // the access).
  testing::internal::CaptureStderr();
  // Both forms are tried, with a value and without one.
  EXPECT_TRUE(ReadFlagsFromText("--rf_retired=x\n--rf_retired\n", nullptr, false));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::Not(HasSubstr("Illegal value")));
}

class FlagReportingDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FlagReportingDeathTest, UnknownFlagsAreFatal) {
  // The pattern is a regular expression, hence the escaped full stop.
  EXPECT_DEATH(GetFlagInfoOrDie("rf_no_such_flag"), "Flag 'rf_no_such_flag' does not exist\\.");
  EXPECT_DEATH(DescribeFlag("rf_no_such_flag"), "Flag 'rf_no_such_flag' does not exist\\.");
}

}  // namespace

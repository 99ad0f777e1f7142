/*
 * Tests the legacy flag layer from registration through setting, validation, save and restore to
 * flag texts, command lines and environment readers. The flags defined at the top are shared by
 * the whole process, so tests that change them use fixtures holding an absl::FlagSaver, and
 * validators are taken off again with a null function. Flags made by RegisterOfType stay
 * registered, which is why each call needs a new name. Messages are compared through captured
 * standard error, while paths that end the process run in child processes. AllowReparsing cannot
 * be undone, so the test calling it has to follow the other text tests.
 */
#include "base/commandlineflags.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "base/init_zentor_flags.h"
#include "base/legacy_flags.h"
#include "base/logging.h"
#include "base/program_identity.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Flags of this test file.
BASE_LEGACY_FLAG(int32, lf_test_int32, 7, "base/commandlineflags_test", "an int32");
BASE_LEGACY_FLAG(int64, lf_test_int64, -5, "base/commandlineflags_test", "an int64");
BASE_LEGACY_FLAG(uint64, lf_test_uint64, 5, "base/commandlineflags_test", "a uint64");
BASE_LEGACY_FLAG(double, lf_test_double, 0.5, "base/commandlineflags_test", "a double");
BASE_LEGACY_FLAG(bool, lf_test_bool, false, "base/commandlineflags_test", "a bool");
BASE_LEGACY_FLAG(string, lf_test_string, "abc", "base/commandlineflags_test", "a string");
// The mode tests move the default as well as the value, so they use flags of their own that start
// at 7 and "abc".
BASE_LEGACY_FLAG(int32, lf_modes_int32, 7, "base/commandlineflags_test", "modes");
BASE_LEGACY_FLAG(string, lf_modes_string, "abc", "base/commandlineflags_test", "modes");
BASE_LEGACY_FLAG(int32, lf_defaults_int32, 7, "base/commandlineflags_test", "defaults");
DEFINE_int32(lf_test_defined, 1, "through DEFINE_int32");
ABSL_FLAG(int32_t, lf_test_native, 3, "one of Abseil's own");
// Its on-update callback throws for the value 13.
ABSL_FLAG(int32_t, lf_test_throwing_callback, 0, "an on-update callback that throws")
    .OnUpdate([] {
      // Abseil runs the callback after storing the new value, so GetFlag sees 13 here and the
      // exception leaves with 13 already in the flag.
      if (absl::GetFlag(FLAGS_lf_test_throwing_callback) == 13) {
        throw std::runtime_error("unlucky");
      }
    });

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using FlagSettingMode = absl::flags_internal::FlagSettingMode;
using absl::flags_internal::kCommandLine;
using absl::flags_internal::kProgrammaticChange;

// EXPECT is used because a gtest ASSERT needs a function returning void. A failed lookup therefore
// still returns null, and a caller that must not go on then has to assert on the result itself.
CommandLineV1Flag* Legacy(const char* name) {
  CommandLineV1Flag* flag = AsLegacyFlag(absl::FindCommandLineFlag(name));
  EXPECT_NE(flag, nullptr) << name;
  return flag;
}

// Every test leaves the flags as it found them.
class LegacyFlagTest : public ::testing::Test {
 private:
  // Constructed before SetUp and destroyed after the test body, so the snapshot also covers
  // changes made in a derived fixture's SetUp.
  absl::FlagSaver saver_;
};

// ---- Registration ----

struct TypeCase {
  const char* type_name;
  const char* expected;  // TypeName(); empty for the placeholder
  bool logs_unknown;
};

// Registers a fresh flag of `type_name` whose variables are 16 zero bytes
// (valid zero values of every value type but std::string, which gets a
// real object).
CommandLineV1Flag* RegisterOfType(const std::string& name, const char* type_name) {
  // Matching the word anywhere covers "string", "std::string" and "::string" alike. Giving such a
  // flag plain zero bytes would be undefined behaviour, as they are no std::string object.
  const bool is_string = std::string(type_name).find("string") != std::string::npos;
  void* current = is_string ? static_cast<void*>(new std::string("x"))
                            : static_cast<void*>(new uint64_t[2]{0, 0});
  // The default gets an object of its own, so changing the current value cannot alter it. Neither
  // is freed, because the flag stays registered until the process ends.
  void* defaults = is_string ? static_cast<void*>(new std::string("x"))
                             : static_cast<void*>(new uint64_t[2]{0, 0});
  // The constructor does the registering, so the temporary may go at once. strdup gives the flag a
  // name that outlives `name`, which callers build as a temporary.
  FlagRegisterer(strdup(name.c_str()), type_name, nullptr, "base/commandlineflags_test", current,
                 defaults);
  return AsLegacyFlag(absl::FindCommandLineFlag(name));
}

TEST(FlagRegistererTest, TypeNamesSelectTheValueType) {
  // Qualifiers up to the last colon do not matter: "std::int32" gives int32, just as "::string"
  // gives string. float, int and the empty name are no known types and end up as the placeholder.
  const TypeCase cases[] = {
      {"bool", "bool", false},       {"int32", "int32", false},
      {"int64", "int64", false},     {"uint64", "uint64", false},
      {"double", "double", false},   {"string", "string", false},
      {"std::string", "string", false}, {"::string", "string", false},
      {"float", "", true},           {"int", "", true},
      {"std::int32", "int32", false}, {"", "", true},
  };
  int index = 0;
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.type_name);
    testing::internal::CaptureStderr();
    // The index makes the names differ, lf_type_case_0 to lf_type_case_11, since a second
    // registration under a taken name would be refused.
    CommandLineV1Flag* flag = RegisterOfType("lf_type_case_" + std::to_string(index++), c.type_name);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(flag, nullptr);
    EXPECT_STREQ(flag->TypeName(), c.expected);
    if (c.logs_unknown) {
      std::string kept = c.type_name;
      // Takes what follows the last colon. The unknown names in this table have none, so rfind
      // returns npos and the text is kept whole.
      kept = kept.substr(kept.rfind(':') == std::string::npos ? 0 : kept.rfind(':') + 1);
      EXPECT_THAT(err, HasSubstr("Unknown flag type '" + kept + "'"));
      EXPECT_EQ(flag->CurrentValue(), "");
      EXPECT_EQ(flag->DefaultValue(), "");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(FlagRegistererTest, PlaceholderTypeRefusesEveryValue) {
  testing::internal::CaptureStderr();
  CommandLineV1Flag* flag = RegisterOfType("lf_float_flag", "float");
  testing::internal::GetCapturedStderr();
  ASSERT_NE(flag, nullptr);
  std::string error;
  EXPECT_FALSE(flag->ParseFrom("1.5", absl::flags_internal::SET_FLAGS_VALUE, kProgrammaticChange,
                               error));
  // This text has no type word before "flag", in contrast to "for int32 flag", as the
  // placeholder's type name is empty.
  EXPECT_EQ(error, "Illegal value '1.5' specified for flag 'lf_float_flag'");
  EXPECT_EQ(flag->ChangeCounter(), 0u);
  EXPECT_FALSE(flag->IsModified());
}

TEST(FlagRegistererTest, ATakenNameLeavesTheFirstFlag) {
  static int32_t second = 99, second_default = 99;
  testing::internal::CaptureStderr();
  FlagRegisterer("lf_test_int32", "int32", "again", "base/other", &second, &second_default);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("ERROR: "));
  EXPECT_THAT(err, HasSubstr("lf_test_int32"));
  EXPECT_EQ(Legacy("lf_test_int32")->storage(), &FLAGS_lf_test_int32);
  // The refused flag is not reachable by address either.
  EXPECT_FALSE(AddFlagValidator(&second, nullptr));
}

TEST(FlagRegistererTest, TheLegacyFlagsOfTheBaseLibrary) {
  struct Row {
    const char* name;
    const char* type;
    const char* default_value;
    const char* file;
  };
  const Row rows[] = {
      {"uid", "string", "", "base/init_zentor_flags"},
      {"gid", "string", "=uid", "base/init_zentor_flags"},
      {"nice_priority_level", "int32", "0", "base/init_zentor_flags"},
      {"syslog_on_start", "bool", "true", "base/init_zentor_flags"},
      {"data_version", "string", "", "base/init_zentor_flags"},
      {"temp_bad_calls_before_init_zentor_returns_action", "int32", "3", "base/init_zentor_flags"},
      {"temp_grandfathered_bad_calls_before_init_zentor_returns_action", "int32", "-1",
       "base/init_zentor_flags"},
      {"eagerly_parse_message_sets", "bool", "true", "base/legacy_flags"},
      {"format_for_double", "string", "%g", "base/legacy_flags"},
      {"format_for_float", "string", "%f", "base/legacy_flags"},
      {"protocol_printer_format_large_ints_as_decimal", "bool", "false", "base/legacy_flags"},
      {"protobuf_enable_debug_format_marker", "bool", "false", "base/legacy_flags"},
      {"re2_reduced_footprint", "bool", "false", "base/legacy_flags"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandLineV1Flag* flag = Legacy(row.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_STREQ(flag->TypeName(), row.type);
    EXPECT_EQ(flag->DefaultValue(), row.default_value);
    // No FlagSaver is needed for reading, but the check counts on every earlier test having
    // restored these flags.
    EXPECT_EQ(flag->CurrentValue(), row.default_value);
    EXPECT_EQ(flag->Filename(), row.file);
    EXPECT_FALSE(flag->Help().empty());
    EXPECT_FALSE(IsRegistryNative(*flag));
  }
  EXPECT_EQ(Legacy("nice_priority_level")->Help(), "Nice priority level of the program");
  EXPECT_EQ(Legacy("format_for_double")->Help(), "format string to use when printing double");
  EXPECT_EQ(Legacy("syslog_on_start")->Help(),
            "syslog() on program start-up.  We collect these logs to identify used (vs "
            "obsolete) binaries");
}

TEST(FlagRegistererTest, RegistryNativeAndValidatorQueries) {
  absl::CommandLineFlag* native = absl::FindCommandLineFlag("lf_test_native");
  ASSERT_NE(native, nullptr);
  EXPECT_TRUE(IsRegistryNative(*native));
  EXPECT_FALSE(HasValidator(*native));
  EXPECT_EQ(AsLegacyFlag(native), nullptr);
  EXPECT_FALSE(IsRegistryNative(*Legacy("lf_test_defined")));
  EXPECT_EQ(FLAGS_lf_test_defined, 1);
  // A legacy bool flag is a bool to Abseil too.
  EXPECT_TRUE(absl::FindCommandLineFlag("lf_test_bool")->IsOfType<bool>());
  EXPECT_EQ(absl::FindCommandLineFlag("lf_test_int32")->TryGet<int32_t>(), 7);
}

// ---- The address table ----

TEST(FlagAddressTableTest, BucketsGrowByAQuarterThenByHalf) {
  // Variables 163 int32 apart share a bucket.
  static int32_t storage[163 * 9];
  base_flags_internal::FlagAddressTable table;
  // With four-byte elements the stride is 163 * 4 = 652 bytes, and the loop confirms that each
  // variable really lands in this bucket before relying on it.
  const uint32_t bucket = base_flags_internal::FlagAddressTable::BucketOf(&storage[0]);
  // One entry per added flag. The seventh takes the capacity from 6 to 8, the eighth fits without
  // growth, and the ninth takes it from 8 to 10.
  const size_t expected_capacity[] = {1, 2, 3, 4, 5, 6, 8, 8, 10};
  std::vector<CommandLineV1Flag*> flags;
  for (int i = 0; i < 9; ++i) {
    int32_t* variable = &storage[163 * i];
    ASSERT_EQ(base_flags_internal::FlagAddressTable::BucketOf(variable), bucket);
    // Built directly instead of through FlagRegisterer, so these flags never enter the registry;
    // they can share one name, and the test has to delete them itself.
    flags.push_back(new CommandLineV1Flag("lf_table", "int32", "", "f", variable, variable));
    table.Add(flags.back());
    EXPECT_EQ(table.BucketSize(variable), static_cast<size_t>(i + 1));
    EXPECT_EQ(table.BucketCapacity(variable), expected_capacity[i]) << "after " << i + 1;
  }
  // Looked up only after the last growth, so an entry lost while a bucket was enlarged would show
  // up here.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(table.Find(&storage[163 * i]), flags[i]);
  // Four bytes past the first variable lies in another bucket, which was never filled and so has
  // capacity 0.
  EXPECT_EQ(table.Find(&storage[1]), nullptr);
  EXPECT_EQ(table.BucketCapacity(&storage[1]), 0u);
  for (CommandLineV1Flag* flag : flags) delete flag;
}

// ---- Setting values ----

TEST_F(LegacyFlagTest, SettingModes) {
  CommandLineV1Flag* flag = Legacy("lf_modes_int32");
  std::string error;

  // Mode 1 on a flag whose owner wrote the variable directly: unchanged.
  FLAGS_lf_modes_int32 = 5;
  // The call reports success although 9 is dropped: the variable holds 5 against a default of 7,
  // so the flag counts as modified and this mode leaves it alone.
  EXPECT_TRUE(flag->ParseFrom("9", absl::flags_internal::SET_FLAG_IF_DEFAULT,
                              kProgrammaticChange, error));
  EXPECT_EQ(FLAGS_lf_modes_int32, 5);
  EXPECT_TRUE(flag->IsModified());
  EXPECT_EQ(flag->DefaultValue(), "7");

  // Mode 2 on a modified flag changes the default only.
  EXPECT_TRUE(flag->ParseFrom("11", absl::flags_internal::SET_FLAGS_DEFAULT, kProgrammaticChange,
                              error));
  EXPECT_EQ(flag->DefaultValue(), "11");
  EXPECT_EQ(FLAGS_lf_modes_int32, 5);
}

TEST_F(LegacyFlagTest, SettingModesOnAnUnmodifiedFlag) {
  CommandLineV1Flag* flag = Legacy("lf_modes_string");
  std::string error;
  ASSERT_FALSE(flag->IsModified());
  // Mode 2 on an unmodified flag changes the default and the value.
  EXPECT_TRUE(flag->ParseFrom("def", absl::flags_internal::SET_FLAGS_DEFAULT,
                              kProgrammaticChange, error));
  // Value and default move together from "abc" to "def", so the flag still counts as unmodified,
  // which the next step needs for its starting point.
  EXPECT_EQ(flag->DefaultValue(), "def");
  EXPECT_EQ(FLAGS_lf_modes_string, "def");
  EXPECT_FALSE(flag->IsModified());
  // Mode 1 on an unmodified flag sets it and marks it modified.
  EXPECT_TRUE(flag->ParseFrom("one", absl::flags_internal::SET_FLAG_IF_DEFAULT,
                              kProgrammaticChange, error));
  EXPECT_EQ(FLAGS_lf_modes_string, "one");
  EXPECT_TRUE(flag->IsModified());
  EXPECT_FALSE(flag->IsSpecifiedOnCommandLine());
  // Only mode 0 from the command line marks the flag as given there.
  EXPECT_TRUE(flag->ParseFrom("two", absl::flags_internal::SET_FLAGS_VALUE, kProgrammaticChange,
                              error));
  EXPECT_FALSE(flag->IsSpecifiedOnCommandLine());
  EXPECT_TRUE(
      flag->ParseFrom("three", absl::flags_internal::SET_FLAGS_VALUE, kCommandLine, error));
  EXPECT_TRUE(flag->IsSpecifiedOnCommandLine());
  EXPECT_EQ(FLAGS_lf_modes_string, "three");
}

struct ParseCase {
  const char* flag;
  const char* text;
  const char* value_after;  // CurrentValue after a successful set
  const char* error;        // the error text of a failed set
};

TEST_F(LegacyFlagTest, ValuesAndParseErrors) {
  // The rows probe the edges: 2147483648 is one more than an int32 holds, while the smallest int64
  // and the largest uint64 still fit. "-1" is refused for uint64 and not wrapped round. Accepted
  // texts come back in a standard form, so 0x10 reads 16, 1e3 reads 1000 and yes reads true.
  const ParseCase cases[] = {
      {"lf_test_int32", "12", "12", nullptr},
      {"lf_test_int32", " -3 ", "-3", nullptr},
      {"lf_test_int32", "0x10", "16", nullptr},
      {"lf_test_int32", "2147483648", nullptr,
       "Illegal value '2147483648' specified for int32 flag 'lf_test_int32'"},
      {"lf_test_int32", "x", nullptr, "Illegal value 'x' specified for int32 flag 'lf_test_int32'"},
      {"lf_test_int64", "-9223372036854775808", "-9223372036854775808", nullptr},
      {"lf_test_uint64", "18446744073709551615", "18446744073709551615", nullptr},
      {"lf_test_uint64", "-1", nullptr,
       "Illegal value '-1' specified for uint64 flag 'lf_test_uint64'"},
      {"lf_test_double", "1e3", "1000", nullptr},
      {"lf_test_double", "one", nullptr,
       "Illegal value 'one' specified for double flag 'lf_test_double'"},
      {"lf_test_bool", "yes", "true", nullptr},
      {"lf_test_bool", "maybe", nullptr,
       "Illegal value 'maybe' specified for bool flag 'lf_test_bool'"},
      {"lf_test_string", "", "", nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.text);
    CommandLineV1Flag* flag = Legacy(c.flag);
    // Rows build on one another, since several use the same flag, so the value to be kept on
    // failure is read afresh each time.
    const std::string before = flag->CurrentValue();
    std::string error;
    const bool ok =
        flag->ParseFrom(c.text, absl::flags_internal::SET_FLAGS_VALUE, kProgrammaticChange, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(flag->CurrentValue(), c.value_after);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(flag->CurrentValue(), before);
    }
  }
}

bool RejectThree(const char*, int32_t value) { return value != 3; }
// The limit of 10 lets through the 7, 2 and 1 used below and refuses 20 and 30.
bool RejectAbove(const char*, int32_t value) { return value <= 10; }
bool AcceptAny(const char*, int32_t) { return true; }
bool NonEmpty(const char*, const std::string& value) { return !value.empty(); }

TEST_F(LegacyFlagTest, ChangeCounter) {
  CommandLineV1Flag* flag = Legacy("lf_test_int32");
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, &RejectThree));
  // Read after the validator is registered, because that registration itself counts as a change.
  const uint64_t start = flag->ChangeCounter();
  std::string error;
  EXPECT_FALSE(
      flag->ParseFrom("3", absl::flags_internal::SET_FLAGS_VALUE, kProgrammaticChange, error));
  EXPECT_EQ(error, "Failed validation of new value '3' for flag 'lf_test_int32'");
  EXPECT_EQ(flag->ChangeCounter(), start);
  EXPECT_FALSE(
      flag->ParseFrom("y", absl::flags_internal::SET_FLAGS_VALUE, kProgrammaticChange, error));
  // A text that fails to parse and one that fails validation both leave the counter where it was.
  EXPECT_EQ(flag->ChangeCounter(), start);
  EXPECT_TRUE(
      flag->ParseFrom("7", absl::flags_internal::SET_FLAGS_VALUE, kProgrammaticChange, error));
  EXPECT_EQ(flag->ChangeCounter(), start + 1) << "the same value still counts";
  // The flag counts as modified although 7 is also its default: setting it is what matters, not a
  // difference in value.
  EXPECT_TRUE(flag->IsModified());
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, nullptr));
  EXPECT_EQ(flag->ChangeCounter(), start + 2) << "so does a validator change";
}

TEST_F(LegacyFlagTest, ValidatorsByAddress) {
  CommandLineV1Flag* flag = Legacy("lf_test_int32");
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, &RejectThree));
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, &RejectThree)) << "same one again";
  EXPECT_TRUE(HasValidator(*flag));
  testing::internal::CaptureStderr();
  // A different function does not replace the first one; that one has to be removed with nullptr
  // before another can be set.
  EXPECT_FALSE(RegisterFlagValidator(&FLAGS_lf_test_int32, &AcceptAny));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Ignoring SetValidator() for flag 'lf_test_int32': validate-fn already "
                        "registered"));
  // "3" parses but is rejected by the validator, "4" passes both stages, and "four" already fails
  // to parse.
  EXPECT_FALSE(flag->ValidateInputValue("3"));
  EXPECT_TRUE(flag->ValidateInputValue("4"));
  EXPECT_FALSE(flag->ValidateInputValue("four"));
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, nullptr));
  EXPECT_FALSE(flag->HasValidator());
  EXPECT_TRUE(flag->ValidateInputValue("3"));

  static int32_t not_a_flag = 0;
  testing::internal::CaptureStderr();
  // The lookup goes by the variable's address, and this one belongs to no flag, so the message can
  // show only the address.
  EXPECT_FALSE(RegisterFlagValidator(&not_a_flag, &AcceptAny));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Ignoring RegisterValidateFunction() for flag address 0x"));

  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_string, &NonEmpty));
  EXPECT_FALSE(IsValidFlagValue("lf_test_string", ""));
  EXPECT_TRUE(IsValidFlagValue("lf_test_string", "x"));
  EXPECT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_string, nullptr));
}

TEST_F(LegacyFlagTest, ValidateDefaultValue) {
  CommandLineV1Flag* flag = Legacy("lf_defaults_int32");
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_defaults_int32, &RejectAbove));
  EXPECT_TRUE(flag->ValidateDefaultValue());
  std::string error;
  // A new default is validated too, and 20 is above 10. To plant a bad default the test has to
  // take the validator off, set 20 and put the validator back.
  ASSERT_TRUE(flag->ParseFrom("20", absl::flags_internal::SET_FLAGS_DEFAULT, kProgrammaticChange,
                              error) == false);
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_defaults_int32, nullptr));
  ASSERT_TRUE(flag->ParseFrom("20", absl::flags_internal::SET_FLAGS_DEFAULT, kProgrammaticChange,
                              error));
  // Registration succeeds although the default no longer passes: existing values are not checked
  // at that moment, only when ValidateDefaultValue is called.
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_defaults_int32, &RejectAbove));
  EXPECT_FALSE(flag->ValidateDefaultValue());
  ASSERT_TRUE(flag->ParseFrom("1", absl::flags_internal::SET_FLAGS_VALUE, kProgrammaticChange,
                              error));
  EXPECT_TRUE(flag->ValidateDefaultValue()) << "a modified flag's default is not checked";
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_defaults_int32, nullptr));
}

// ---- Save and restore ----

TEST_F(LegacyFlagTest, RestorePutsTheOldValueBackAndSaysSo) {
  CommandLineV1Flag* flag = Legacy("lf_test_int32");
  std::unique_ptr<absl::flags_internal::FlagStateInterface> state = flag->SaveState();
  std::string error;
  ASSERT_TRUE(flag->ParseFrom("42", absl::flags_internal::SET_FLAGS_VALUE, kCommandLine, error));
  ASSERT_TRUE(flag->IsSpecifiedOnCommandLine());
  testing::internal::CaptureStderr();
  // Goes back from 42 to 7 and also clears the modified and command-line marks that the set left,
  // since they belong to the saved state.
  state->Restore();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Restore saved value of lf_test_int32 to: 7"));
  EXPECT_EQ(FLAGS_lf_test_int32, 7);
  EXPECT_FALSE(flag->IsModified());
  EXPECT_FALSE(flag->IsSpecifiedOnCommandLine());

  // Nothing changed since the save: nothing to say.
  state = flag->SaveState();
  testing::internal::CaptureStderr();
  state->Restore();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LegacyFlagTest, RestoreOfAValueTheCurrentValidatorRejects) {
  CommandLineV1Flag* flag = Legacy("lf_test_int32");
  FLAGS_lf_test_int32 = 30;
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, &AcceptAny));
  std::unique_ptr<absl::flags_internal::FlagStateInterface> state = flag->SaveState();
  // The validator has to be cleared first, or the next registration would be refused.
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, nullptr));
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, &RejectAbove));
  std::string error;
  // The flag has to change after the save, or Restore would have nothing to do; 2 is a value
  // RejectAbove accepts.
  ASSERT_TRUE(flag->ParseFrom("2", absl::flags_internal::SET_FLAGS_VALUE, kProgrammaticChange,
                              error));
  // The saved value comes back; the saved validator cannot replace the
  // current one, which rejects the value.
  testing::internal::CaptureStderr();
  state->Restore();
  const std::string err = testing::internal::GetCapturedStderr();
  // Rejection is only reported: 30 is above the limit of 10 and is put back all the same.
  EXPECT_EQ(FLAGS_lf_test_int32, 30);
  EXPECT_THAT(err, HasSubstr("validate-fn already registered"));
  EXPECT_THAT(err, HasSubstr("Saved value 30 did not pass validation for flag lf_test_int32"));
  EXPECT_THAT(err, HasSubstr("Restore saved value of lf_test_int32 to: 30"));
  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, nullptr));
}

TEST_F(LegacyFlagTest, AbseilsFlagSaverRestoresLegacyFlags) {
  {
    absl::FlagSaver saver;
    FLAGS_lf_test_string = "direct";
    EXPECT_EQ(SetFlagValue("lf_test_double", "2.5"), "lf_test_double set to 2.5\n");
  }
  EXPECT_EQ(FLAGS_lf_test_string, "abc");
  EXPECT_EQ(FLAGS_lf_test_double, 0.5);
}

// ---- Flags by name ----

TEST_F(LegacyFlagTest, SetFlagValueByName) {
  EXPECT_EQ(SetFlagValue("nice_priority_level", "12"), "nice_priority_level set to 12\n");
  EXPECT_EQ(FLAGS_nice_priority_level, 12);
  testing::internal::CaptureStderr();
  // A failed set returns an empty string and sends its reason to standard error; the earlier 12
  // stays.
  EXPECT_EQ(SetFlagValue("nice_priority_level", "x"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Illegal value 'x' specified for int32 flag 'nice_priority_level'\n");
  EXPECT_EQ(FLAGS_nice_priority_level, 12);

  EXPECT_EQ(SetFlagValue("lf_no_such_flag", "1"), "");
  EXPECT_EQ(SetFlagValue("lf_test_native", "8"), "lf_test_native set to 8\n");
  EXPECT_EQ(absl::GetFlag(FLAGS_lf_test_native), 8);
  EXPECT_EQ(SetFlagValueWithMode("lf_test_int32", "4", SET_FLAGS_DEFAULT),
            "lf_test_int32 set to 4\n");

  std::string value;
  EXPECT_TRUE(GetFlagValueText("nice_priority_level", &value));
  EXPECT_EQ(value, "12");
  EXPECT_FALSE(GetFlagValueText("", &value));
  EXPECT_FALSE(GetFlagValueText("lf_no_such_flag", &value));
  EXPECT_EQ(value, "12");

  EXPECT_TRUE(IsValidFlagValue("nice_priority_level", "-4"));
  EXPECT_FALSE(IsValidFlagValue("nice_priority_level", "x"));
  EXPECT_FALSE(IsValidFlagValue("lf_no_such_flag", "x"));
}

TEST_F(LegacyFlagTest, ConcurrentOperationsOnOneFlag) {
  // Every operation of the layer on one flag takes that flag's lock; only
  // direct reads of the variable are left to the definer.
  CommandLineV1Flag* flag = Legacy("lf_test_string");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([flag, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread 3, for instance, sets v3000 to v3199; each value starts with v, so the checks
        // hold whichever thread wrote last.
        const std::string value = "v" + std::to_string(t * 1000 + i);
        EXPECT_EQ(SetFlagValue("lf_test_string", value).rfind("lf_test_string set to v", 0), 0u);
        std::string text;
        EXPECT_TRUE(GetFlagValueText("lf_test_string", &text));
        EXPECT_EQ(text.front(), 'v');
        EXPECT_TRUE(flag->ValidateInputValue(value));
        std::unique_ptr<absl::flags_internal::FlagStateInterface> state = flag->SaveState();
        flag->UpdateModifiedBit();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads make 200 sets each, 800 in all. The comparison is not an equality, since earlier
  // tests may have raised the counter.
  EXPECT_GE(flag->ChangeCounter(), 800u);
}

// ---- Flag texts ----

class FlagTextTest : public LegacyFlagTest {
 protected:
  // Reads `text` non-fatally and returns what went to standard error.
  std::string Read(const std::string& text, bool expect_ok) {
    testing::internal::CaptureStderr();
    // With false as the last argument a bad setting gives a false result instead of ending the
    // process; a flag file that cannot be opened still ends it, as ExitsWithCodeOne shows.
    EXPECT_EQ(ReadFlagsFromText(text, nullptr, false), expect_ok) << text;
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(FlagTextTest, BoolNegationAndUnknownNames) {
  // The prefix "no" is understood only for bool flags. gid is a string flag, so "nogid" is looked
  // up as a whole name, and an unknown name is reported without failing the reading.
  const std::string err = Read("--nosyslog_on_start\n  --nogid=x\n", true);
  EXPECT_FALSE(FLAGS_syslog_on_start);
  EXPECT_EQ(err, "ERROR: flag 'nogid' specified in user-provided string does not exist\n");
  EXPECT_EQ(FLAGS_gid, "=uid");

  Read("# comment\n\n--syslog_on_start\n", true);
  EXPECT_TRUE(FLAGS_syslog_on_start);
  Read("--nosyslog_on_start=true", true);
  EXPECT_FALSE(FLAGS_syslog_on_start) << "the negated form ignores the value";
  Read("\t-syslog_on_start=yes\r\n", true);  // Abseil strips the blanks around a value
  EXPECT_TRUE(FLAGS_syslog_on_start);
}

TEST_F(FlagTextTest, NonBoolFlagWithoutValueIsIgnored) {
  EXPECT_EQ(Read("-format_for_double\n", true), "");
  EXPECT_EQ(FLAGS_format_for_double, "%g");
  Read("-format_for_double=%e\n", true);
  EXPECT_EQ(FLAGS_format_for_double, "%e");
  Read("---format_for_float=%a", true);  // two dashes dropped, the name is "-format_for_float"
  EXPECT_EQ(FLAGS_format_for_float, "%f");
}

TEST_F(FlagTextTest, ProgramNameLines) {
  const char* argv[] = {"/opt/bin/flagtool", "x"};
  RecordArguments(2, argv);
  // Settings after a name line count only if it names this program. "other" does not, so
  // data_version stays empty; "flagtool" is the last part of the recorded path, so uid becomes b.
  Read("other\n--data_version=a\nflagtool\n--uid=b\n", true);
  EXPECT_EQ(FLAGS_data_version, "");
  EXPECT_EQ(FLAGS_uid, "b");
  // A name line right after another adds to the list.
  Read("other\n/opt/bin/flagtool\n--uid=c\n", true);
  EXPECT_EQ(FLAGS_uid, "c");
  // A setting line ends the list: the next list replaces it.
  Read("flagtool\n--uid=d\nother\n--uid=e\n", true);
  EXPECT_EQ(FLAGS_uid, "d");
  // Several names on one line, and glob patterns.
  Read("a b  flag*\n--uid=f\n", true);
  EXPECT_EQ(FLAGS_uid, "f");
  Read("/opt/*/flagtool\n--uid=g\n", true);
  EXPECT_EQ(FLAGS_uid, "g");
  Read("/opt/*\n--uid=h\n", true);  // '*' does not match '/'
  EXPECT_EQ(FLAGS_uid, "g");
}

TEST_F(FlagTextTest, FailedReadingRestoresEverything) {
  // Both bad lines are reported, so the reading does not stop at one error, and the later line's
  // message comes first. The valid uid=z does not survive either, and uid is empty again.
  const std::string err = Read("--uid=z\n--nice_priority_level=x\n--lf_test_int64=y", false);
  EXPECT_EQ(FLAGS_uid, "");
  EXPECT_THAT(err, HasSubstr("ERROR: Illegal value 'y' specified for int64 flag 'lf_test_int64'\n"
                             "ERROR: Illegal value 'x' specified for int32 flag "
                             "'nice_priority_level'\n"));
}

// What a flag's code throws while a text is read (an on-update callback, a
// validator) abandons the reading: every flag gets its state back, then the
// exception leaves through the call.
bool ThrowingValidator(const char*, int32_t value) {
  if (value == 99) throw std::invalid_argument("ninety-nine");
  return true;
}

TEST_F(FlagTextTest, WhatAFlagsCodeThrowsAbandonsTheReading) {
  EXPECT_THROW(ReadFlagsFromText("--uid=z\n--lf_test_throwing_callback=13\n", nullptr, false),
               std::runtime_error);
  EXPECT_EQ(FLAGS_uid, "");
  EXPECT_EQ(absl::GetFlag(FLAGS_lf_test_throwing_callback), 0);

  ASSERT_TRUE(RegisterFlagValidator(&FLAGS_lf_test_int32, &ThrowingValidator));
  EXPECT_THROW(ReadFlagsFromText("--uid=y\n--lf_test_int32=99\n", nullptr, false),
               std::invalid_argument);
  EXPECT_EQ(FLAGS_uid, "");
  EXPECT_EQ(FLAGS_lf_test_int32, 7);
  // The flag is not left locked, and refuses nothing else.
  EXPECT_THROW(SetFlagValue("lf_test_int32", "99"), std::invalid_argument);
  // This call would wait forever if the exception had left the flag's lock held; 8 is also a value
  // the validator accepts.
  EXPECT_EQ(SetFlagValue("lf_test_int32", "8"), "lf_test_int32 set to 8\n");
  EXPECT_TRUE(ReadFlagsFromText("--lf_test_int32=9\n", nullptr, false));
  EXPECT_EQ(FLAGS_lf_test_int32, 9);
  RegisterFlagValidator(&FLAGS_lf_test_int32, nullptr);
}

TEST_F(FlagTextTest, EnvironmentFlags) {
  // The test's own environment might hold the variable, which would make the first reading
  // succeed.
  unsetenv("FLAGS_gid");
  EXPECT_THAT(Read("--fromenv=gid\n", false),
              HasSubstr("ERROR: FLAGS_gid not found in environment\n"));
  EXPECT_THAT(Read("--tryfromenv=gid\n", true), Not(HasSubstr("ERROR: ")));

  setenv("FLAGS_gid", "from-environment", 1);
  Read("--fromenv=gid\n", true);
  EXPECT_EQ(FLAGS_gid, "from-environment");
  FLAGS_gid = "=uid";

  // The check looks at the text taken from the environment: FLAGS_gid now holds the word
  // tryfromenv, so the reading fails even though gid could hold it as a string.
  setenv("FLAGS_gid", "tryfromenv", 1);
  EXPECT_THAT(Read("--tryfromenv=gid\n", false),
              HasSubstr("ERROR: infinite recursion on environment flag 'tryfromenv'\n"));
  unsetenv("FLAGS_gid");

  EXPECT_THAT(
      Read("--fromenv=lf_unknown_env\n", false),
      HasSubstr(
          "ERROR: Unknown command line flag 'lf_unknown_env' (via --fromenv or --tryfromenv)\n"));
  EXPECT_THAT(Read("--undefok=lf_unknown_env\n--fromenv=lf_unknown_env\n", true),
              Not(HasSubstr("ERROR: ")));
}

TEST_F(FlagTextTest, EnvironmentLoopsEndWithAnError) {
  // The variable of tryfromenv names tryfromenv again, among others.
  setenv("FLAGS_tryfromenv", "tryfromenv,gid", 1);
  setenv("FLAGS_gid", "looped", 1);
  // Reading tryfromenv fetches "tryfromenv,gid", which names the flag being read and is refused as
  // a whole. The gid part is therefore not applied and FLAGS_gid keeps its default.
  const std::string err = Read("--tryfromenv=tryfromenv\n", false);
  EXPECT_THAT(err, HasSubstr("ERROR: infinite recursion on environment flag 'tryfromenv,gid'\n"));
  // The first and last occurrence being at the same place means that there is exactly one, given
  // that the check above found one.
  EXPECT_EQ(err.find("ERROR: "), err.rfind("ERROR: ")) << "one error: " << err;
  EXPECT_EQ(FLAGS_gid, "=uid");
  unsetenv("FLAGS_tryfromenv");
  unsetenv("FLAGS_gid");
}

// Uses TMPDIR, or /tmp when it is unset. The process id in the name keeps test processes running
// side by side from sharing a file; the caller removes it.
std::string WriteTempFile(const std::string& name, const std::string& content) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "." +
                     std::to_string(getpid());
  FILE* file = std::fopen(path.c_str(), "w");
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  return path;
}

TEST_F(FlagTextTest, FlagFiles) {
  const std::string inner = WriteTempFile("lf_inner", "--data_version=from-file\n");
  // The outer setting follows the nested file and has no closing newline, so this also shows that
  // reading resumes after the inner file and takes an unfinished last line.
  const std::string outer = WriteTempFile("lf_outer", "--flagfile=" + inner + "\n--uid=outer");
  Read("--flagfile=" + outer, true);
  EXPECT_EQ(FLAGS_data_version, "from-file");
  EXPECT_EQ(FLAGS_uid, "outer");

  const std::string unknown = WriteTempFile("lf_unknown", "--lf_nothing=1\n");
  EXPECT_THAT(Read("--flagfile=" + unknown, true),
              HasSubstr("ERROR: flag 'lf_nothing' specified in " + unknown + " does not exist\n"));

  // A file that includes itself stops at the nesting limit.
  const std::string self = WriteTempFile("lf_self", "");
  // The file is written a second time because its content has to contain its own path, known only
  // after the first write.
  FILE* file = std::fopen(self.c_str(), "w");
  std::fprintf(file, "--uid=self\n--flagfile=%s\n", self.c_str());
  std::fclose(file);
  // uid still holds "outer" from the earlier reading; with it cleared, an empty uid after the
  // failure proves that uid=self was undone.
  FLAGS_uid = "";
  EXPECT_THAT(Read("--flagfile=" + self, false),
              HasSubstr("ERROR: --flagfile nested more than 32 levels deep\n"));
  EXPECT_EQ(FLAGS_uid, "");
  for (const std::string& path : {inner, outer, unknown, self}) std::remove(path.c_str());
}

TEST_F(FlagTextTest, ReparsingIgnoresUnknownEnvironmentNames) {
  // Last in this file: reparsing cannot be turned off again.
  AllowReparsing();
  EXPECT_THAT(Read("--fromenv=lf_unknown_env\n", true), Not(HasSubstr("ERROR: ")));
}

// ---- Command lines ----

class ParseFlagsTest : public LegacyFlagTest {
 protected:
  std::vector<std::string> args_ = {"program", "--gid=0", "input", "--syslog_on_start",
                                    "output"};
  std::vector<char*> argv_;
  void SetUp() override {
    // The pointers lead into the strings of args_, so that vector must not grow or change while
    // argv_ is in use.
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
  }
};

TEST_F(ParseFlagsTest, ReordersArguments) {
  int argc = 5;
  char** argv = argv_.data();
  // The default is true, so without this write the later check would pass even if the argument
  // were ignored.
  FLAGS_syslog_on_start = false;
  // The result is the index of the first argument that is no flag. The program name and two flags
  // fill 0 to 2, so "input" is at 3.
  EXPECT_EQ(ParseFlags(&argc, &argv, false), 3);
  EXPECT_EQ(argc, 5);
  ASSERT_EQ(argv, argv_.data());
  const std::vector<std::string> got(argv, argv + argc);
  EXPECT_THAT(got, testing::ElementsAre("program", "--gid=0", "--syslog_on_start", "input",
                                        "output"));
  EXPECT_EQ(FLAGS_gid, "0");
  EXPECT_TRUE(FLAGS_syslog_on_start);
  EXPECT_TRUE(Legacy("gid")->IsSpecifiedOnCommandLine());
  EXPECT_TRUE(FlagWasPresent("gid"));
  EXPECT_FALSE(FlagWasPresent("uid"));
}

TEST_F(ParseFlagsTest, RemovesFlags) {
  int argc = 5;
  char** argv = argv_.data();
  // Two flags go, so argc drops from 5 to 3. argv itself moves on by two places and the program
  // name is put at its new front, which makes the first remaining argument index 1.
  EXPECT_EQ(ParseNonHelpFlags(&argc, &argv, true), 1);
  EXPECT_EQ(argc, 3);
  EXPECT_EQ(argv, argv_.data() + 2);
  const std::vector<std::string> got(argv, argv + argc);
  EXPECT_THAT(got, testing::ElementsAre("program", "input", "output"));
}

TEST_F(ParseFlagsTest, LegacyBoolNegationAndTerminator) {
  std::vector<std::string> args = {"program", "--nosyslog_on_start", "--", "--uid=x"};
  std::vector<char*> argv_storage;
  for (std::string& arg : args) argv_storage.push_back(arg.data());
  int argc = 4;
  char** argv = argv_storage.data();
  // Parsing stops at "--", so --uid=x is an ordinary argument and uid stays empty. The terminator
  // counts as part of the flags, which makes the result 3.
  EXPECT_EQ(ParseNonHelpFlags(&argc, &argv, false), 3);
  EXPECT_FALSE(FLAGS_syslog_on_start);
  EXPECT_EQ(FLAGS_uid, "");
  const std::vector<std::string> got(argv, argv + argc);
  EXPECT_THAT(got, testing::ElementsAre("program", "--nosyslog_on_start", "--", "--uid=x"));
}

TEST_F(ParseFlagsTest, RemovingArguments) {
  int argc = 5;
  char** argv = argv_.data();
  ParseFlagsRemovingArguments(&argc, &argv);
  EXPECT_EQ(argc, 3);
  EXPECT_STREQ(argv[0], "program");
  EXPECT_STREQ(argv[2], "output");
}

// ---- Environment readers ----

TEST(EnvironmentReaderTest, TypedValues) {
  // The number readers accept blanks around the text, while the string reader hands it back
  // unchanged.
  setenv("LF_ENV_VALUE", " 42 ", 1);
  EXPECT_EQ(Int32FromEnvironment("LF_ENV_VALUE", 1), 42);
  EXPECT_EQ(Int64FromEnvironment("LF_ENV_VALUE", 1), 42);
  EXPECT_EQ(Uint64FromEnvironment("LF_ENV_VALUE", 1), 42u);
  EXPECT_EQ(DoubleFromEnvironment("LF_ENV_VALUE", 1), 42.0);
  EXPECT_STREQ(StringFromEnvironment("LF_ENV_VALUE", "d"), " 42 ");
  setenv("LF_ENV_VALUE", "No", 1);
  EXPECT_FALSE(BoolFromEnvironment("LF_ENV_VALUE", true));
  unsetenv("LF_ENV_VALUE");
  EXPECT_TRUE(BoolFromEnvironment("LF_ENV_VALUE", true));
  EXPECT_EQ(Int32FromEnvironment("LF_ENV_VALUE", -7), -7);
  EXPECT_STREQ(StringFromEnvironment("LF_ENV_VALUE", "d"), "d");
}

TEST(ReportFlagErrorTest, CutsAt254Characters) {
  const std::string long_name(400, 'n');
  testing::internal::CaptureStderr();
  ReportFlagError(1, "ERROR: %s\n", long_name.c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  // The cut counts the whole message: the 7 characters of "ERROR: " and 247 of the name make 254,
  // and the closing newline is lost.
  EXPECT_EQ(err, "ERROR: " + long_name.substr(0, 247));
  testing::internal::CaptureStderr();
  // The length of 3 is given explicitly, as a plain literal would stop at the null character; all
  // three characters have to come out.
  WriteFlagError(0, std::string("a\0b", 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("a\0b", 3));
}

// ---- Fatal paths ----

class FlagDeathTest : public ::testing::Test {
 protected:
  // In this style the child starts the test program afresh and runs just the one test, so threads
  // and flag changes of other tests do not reach it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FlagDeathTest, ExitsWithCodeOne) {
  setenv("LF_ENV_BAD", "maybe", 1);
  EXPECT_EXIT(BoolFromEnvironment("LF_ENV_BAD", true), ::testing::ExitedWithCode(1),
              "ERROR: error parsing env variable 'LF_ENV_BAD' with value 'maybe'\n");
  unsetenv("LF_ENV_BAD");

  EXPECT_EXIT(ReadFlagsFromText("--nice_priority_level=x", nullptr, true),
              ::testing::ExitedWithCode(1),
              "ERROR: Illegal value 'x' specified for int32 flag 'nice_priority_level'");
  EXPECT_EXIT(ReadFlagsFromText("--flagfile=/nonexistent/lf_flags", nullptr, false),
              ::testing::ExitedWithCode(1), "/nonexistent/lf_flags: No such file or directory");

  std::vector<std::string> args = {"program", "--lf_no_such_flag=1"};
  std::vector<char*> argv_storage = {args[0].data(), args[1].data(), nullptr};
  int argc = 2;
  char** argv = argv_storage.data();
  EXPECT_EXIT(ParseFlags(&argc, &argv, false), ::testing::ExitedWithCode(1),
              "Unknown command line flag 'lf_no_such_flag'");
  std::vector<std::string> bad = {"program", "--nice_priority_level=x"};
  std::vector<char*> bad_storage = {bad[0].data(), bad[1].data(), nullptr};
  // argc is still 2, as the parse above ran in a child and could not change it here.
  argv = bad_storage.data();
  EXPECT_EXIT(ParseNonHelpFlags(&argc, &argv, false), ::testing::ExitedWithCode(1),
              "Illegal value 'x' specified for int32 flag 'nice_priority_level'");
  std::vector<std::string> help = {"program", "--helpmatch=nice_priority"};
  std::vector<char*> help_storage = {help[0].data(), help[1].data(), nullptr};
  argv = help_storage.data();
  // An empty pattern matches whatever goes to standard error, so only the exit code is checked
  // here.
  EXPECT_EXIT(ParseFlags(&argc, &argv, false), ::testing::ExitedWithCode(1), "");
}

// The flag layer logs with the flag's lock released, so a log sink may read
// the flag. In a child with a time limit: a sink that waited for the lock
// its own thread holds would never return.
TEST_F(FlagDeathTest, ASinkMayReadTheFlagThatALineIsAbout) {
  // The second registration is refused and logs a line, and the sink then reads the same flag from
  // inside Send. Were the lock still held, the alarm would kill the child after 20 seconds, and
  // death by a signal is not exit code 0.
  EXPECT_EXIT(
      {
        alarm(20);
        struct ReadingSink : LogSink {
          void Send(const LogMessageData& data) override {
            std::string value;
            GetFlagValueText("lf_test_int32", &value);
            std::fprintf(stderr, "sink read %s: %.*s\n", value.c_str(),
                         static_cast<int>(data.text.size()), data.text.data());
          }
        };
        static ReadingSink sink;
        base_logging::AddLogSink(&sink);
        RegisterFlagValidator(&FLAGS_lf_test_int32, &RejectThree);
        RegisterFlagValidator(&FLAGS_lf_test_int32, &AcceptAny);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "sink read 7: Ignoring SetValidator\\(\\) for flag 'lf_test_int32'");
}

TEST_F(FlagDeathTest, FlagWasPresentBeforeAnyParse) {
  // Works although other tests parse command lines, because the child runs this test alone and has
  // therefore not parsed anything.
  EXPECT_DEATH(FlagWasPresent("uid"), "ParseCommandLine is not invoked yet");
}

TEST_F(FlagDeathTest, ValidatorOnThePlaceholderType) {
  // The cast gives the function the generic type SetValidator takes; the flag itself is registered
  // only in the child, so its name stays free in the parent process.
  EXPECT_DEATH(
      {
        CommandLineV1Flag* flag = RegisterOfType("lf_placeholder_validated", "float");
        flag->SetValidator(reinterpret_cast<ValidateFnProto>(&AcceptAny));
        flag->ValidateDefaultValue();
      },
      "Flag 'lf_placeholder_validated' of encapsulated type should not have a validator");
}

}  // namespace

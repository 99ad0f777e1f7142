/*
 * Checks that a flag whose name is already in the process's registry leaves the first owner in
 * place. Static initializers in this file run in order of definition, so the host's flags register
 * first and the same-named flags in registration_test then meet taken names, before main starts.
 * The tests look names up in the registry and compare what they find with the private objects,
 * which keep their own values.
 */
#include "base/flag_registration.h"

#include <cstdint>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "gtest/gtest.h"

// A flag some other part of the process defined first.
ABSL_FLAG(int32_t, registration_test_taken, 5, "defined by the host");
ABSL_RETIRED_FLAG(int32_t, registration_test_retired, 0, "retired by the host");

namespace registration_test {

// Zero before any dynamic initializer runs, so the call that OnUpdate makes while installing the
// callback at load time is counted.
int g_updates = 0;
void CountUpdate() { ++g_updates; }

// Same names again, as another shared object would define them; loading
// this file must not end the process.
BASE_FLAG(int32_t, registration_test_taken, 9, "base/registration_test", "second definition");
BASE_FLAG(bool, registration_test_retired, true, "base/registration_test", "over a retired name");
BASE_FLAG(int32_t, registration_test_fresh, 11, "base/registration_test", "a free name")
    .OnUpdate(CountUpdate);

}  // namespace registration_test

namespace {

// InvokeReflect yields a const reference, while RegisterFlagUnlessTaken takes a mutable one.
absl::CommandLineFlag& Reflect(absl::Flag<int32_t>& flag) {
  return const_cast<absl::CommandLineFlag&>(
      absl::flags_internal::FlagImplPeer::InvokeReflect(flag));
}

TEST(RegisterFlagUnlessTakenTest, FreeNameIsRegisteredUnderTheGivenFile) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag("registration_test_fresh");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->Filename(), "base/registration_test");
  EXPECT_EQ(flag->Help(), "a free name");
  EXPECT_EQ(flag->CurrentValue(), "11");
  // Registering the same object again is harmless and silent.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(RegisterFlagUnlessTaken(*flag, "base/registration_test"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RegisterFlagUnlessTakenTest, TakenNameKeepsTheFirstOwnerAndSaysSoOnce) {
  testing::internal::CaptureStderr();
  // The load-time attempt wrote its error before any capture began, so the same object is
  // registered again here to see the line.
  EXPECT_FALSE(RegisterFlagUnlessTaken(Reflect(registration_test::FLAGS_registration_test_taken),
                                       "base/registration_test"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("ERROR: ", 0), 0u) << err;
  EXPECT_NE(err.find("'registration_test_taken'"), std::string::npos) << err;
  // The first line break being the last character proves there is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;

  absl::CommandLineFlag* owner = absl::FindCommandLineFlag("registration_test_taken");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->Help(), "defined by the host");
  EXPECT_EQ(absl::GetFlag(FLAGS_registration_test_taken), 5);
  // The second object still works on its own.
  EXPECT_EQ(absl::GetFlag(registration_test::FLAGS_registration_test_taken), 9);
}

TEST(RegisterFlagUnlessTakenTest, RetiredNameIsLeftAlone) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag("registration_test_retired");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsRetired());
  // The private object still yields its default, true, although the registry's entry is a retired
  // int32_t flag.
  EXPECT_TRUE(absl::GetFlag(registration_test::FLAGS_registration_test_retired));
}

TEST(RegisterFlagUnlessTakenTest, OnUpdateRunsAtInstallAndOnEveryChange) {
  EXPECT_EQ(registration_test::g_updates, 1);
  absl::SetFlag(&registration_test::FLAGS_registration_test_fresh, 12);
  EXPECT_EQ(registration_test::g_updates, 2);
  // Puts the default back, because another test expects the value "11" from this same object.
  absl::SetFlag(&registration_test::FLAGS_registration_test_fresh, 11);
}

}  // namespace

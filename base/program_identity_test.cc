/*
 * Runs the file-name, package and version helpers on tables of explicit inputs, and checks the
 * process-wide record by recording small argument lists and reading them back. That record is
 * shared by the tests, so each one that depends on it records its own arguments first. The
 * candidate package directories are computed only once per process and cannot be reset between
 * tests. The last test installs the usage configuration and does not undo it.
 */
#include "base/program_identity.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "absl/flags/internal/program_name.h"
#include "absl/flags/reflection.h"
#include "base/build_info.h"
#include "base/commandlineflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Registered with an unnormalised path, so that the last test can see the installed normaliser
// change it.
BASE_LEGACY_FLAG(int32, pi_windows_path, 0, "C:\\src\\zentor3\\base\\x.src", "a Windows path");

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(NormalizeFilenameTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Of two markers the last one counts. "zentor3/x" stays whole because the marker needs a slash
  // in front, and doubled slashes are dropped only at the start.
  const Case cases[] = {
      {"C:\\src\\zentor3\\base\\x.src", "base/x.src"},
      {"/a/zentor3/b/zentor3/c.src", "c.src"},
      {"///", ""},
      {"", ""},
      {"base/x.src", "base/x.src"},
      {"//base//x.src", "base//x.src"},
      {"zentor3/x", "zentor3/x"},
      {"a\\b/c", "a/b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeFilename(c.in), c.out) << c.in;
}

TEST(RecordArgumentsTest, JoinedLineListAndChecksum) {
  // "b c" stays one element of the list, but its inner blank cannot be told from a separator in
  // the joined line, so only the list preserves argument boundaries.
  const char* argv[] = {"a", "b c", "d"};
  RecordArguments(3, argv);
  EXPECT_EQ(JoinedArguments(), "a b c d");
  EXPECT_THAT(RecordedArguments(), testing::ElementsAre("a", "b c", "d"));
  EXPECT_EQ(ArgumentsChecksum(), 'a' + ' ' + 'b' + ' ' + 'c' + ' ' + 'd');
  EXPECT_STREQ(ProgramPath(), "a");
  EXPECT_STREQ(ProgramInvocationName(), "a");
  EXPECT_EQ(absl::flags_internal::ProgramInvocationName(), "a");

  // Bytes count as 0..255.
  const char* high[] = {"\xff\xff"};
  // One argument of two 0xff bytes: 255 + 255 = 510, with no separator to add.
  RecordArguments(1, high);
  EXPECT_EQ(ArgumentsChecksum(), 510);

  // Recording nothing replaces the earlier record with the initial values instead of leaving it in
  // place.
  RecordArguments(0, nullptr);
  EXPECT_STREQ(ProgramPath(), "UNKNOWN");
  EXPECT_EQ(JoinedArguments(), "");
  EXPECT_EQ(ArgumentsChecksum(), 0);
  EXPECT_TRUE(RecordedArguments().empty());
}

TEST(RecordArgumentsTest, OnceOnly) {
  // Something earlier in this process may already have used up the single recording, so the marker
  // is cleared first.
  base_flags_internal::ResetArgumentsRecordedOnce();
  const char* first[] = {"first"};
  const char* second[] = {"second"};
  RecordArgumentsOnce(1, first);
  RecordArgumentsOnce(1, second);
  EXPECT_STREQ(ProgramPath(), "first");
}

TEST(ProgramShortNameTest, Separators) {
  struct Case {
    const char* path;
    const char* short_name;
  };
  // The third case has both separators and shows that '/' wins although '\' comes later. A path
  // ending in a slash has an empty short name.
  const Case cases[] = {
      {"C:\\tools\\bin\\tool.exe", "tool.exe"},
      {"/usr/bin/tool", "tool"},
      {"/opt/dir\\tool", "dir\\tool"},
      {"tool", "tool"},
      {"dir/", ""},
  };
  for (const Case& c : cases) {
    const char* argv[] = {c.path};
    RecordArguments(1, argv);
    EXPECT_STREQ(ProgramShortName(), c.short_name) << c.path;
  }
}

TEST(IsMainFileTest, Table) {
  struct Case {
    const char* file;
    bool main;
  };
  // "tool-main" lacks the final dot and "tool_mainx.src" has an x in its place. "dir/tool.x/other"
  // fails because only the base name "other" is compared, while "x/tool." passes since the dot
  // alone is enough.
  const Case cases[] = {
      {"tool.src", true},         {"dir/tool-main.src", true}, {"d\\tool_main.src", true},
      {"tool", false},            {"toolkit.src", false},      {"tool-main", false},
      {"tool_mainx.src", false},  {"dir/tool.x/other", false}, {"x/tool.", true},
      {"tool-mai", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base_flags_internal::IsMainFileOf(c.file, "tool"), c.main) << c.file;
  }
  // IsMainFile takes the program name from Abseil, so it has to be recorded first; "/bin/tool"
  // gives the short name "tool".
  const char* argv[] = {"/bin/tool"};
  RecordArguments(1, argv);
  EXPECT_TRUE(IsMainFile("apps/tool.cc"));
}

TEST(PackageDirsTest, CandidatesFromTheTargetLabel) {
  const std::unordered_set<std::string> candidates =
      base_flags_internal::CandidatePackageDirsFor("//apps/tool:tool");
  EXPECT_EQ(candidates.count("apps/tool/"), 1u);
  EXPECT_TRUE(base_flags_internal::ContainsHelppackageFlagsIn("apps/tool/util/x.src", candidates));
  EXPECT_TRUE(base_flags_internal::ContainsHelppackageFlagsIn("apps/tool/x.src", candidates));
  EXPECT_FALSE(base_flags_internal::ContainsHelppackageFlagsIn("apps/other.src", candidates));
  EXPECT_FALSE(base_flags_internal::ContainsHelppackageFlagsIn("apps/tool", candidates));

  // A label without the leading "//" or without a colon contributes no directory. The tests look
  // for one entry rather than an empty set, because main files among the registered flags may add
  // others.
  EXPECT_EQ(base_flags_internal::CandidatePackageDirsFor("apps:tool").count("apps/"), 0u);
  EXPECT_EQ(base_flags_internal::CandidatePackageDirsFor("//apps").count("apps/"), 0u);
  // An empty candidate stands for a main file without a directory and matches any file.
  EXPECT_TRUE(base_flags_internal::ContainsHelppackageFlagsIn("anything", {""}));
  // This program's label names its directory.
  EXPECT_EQ(GetCandidatePackageDirs().count("base/"), 1u);
  EXPECT_TRUE(ContainsHelppackageFlags("base/commandlineflags.cc"));
}

TEST(VersionStringTest, WithAndWithoutRevisionAndLabel) {
  // Starts from the linked record and overrides most fields. `verifiable` is not set until later,
  // so the first expected text relies on the linked value being 0.
  BuildInfo info = kLinkedBuildInfo;
  info.record.changelist = -1;
  info.label = "";
  info.time_text = "Built on Jan 02 2024 03:04:05 (1704164645)";
  info.location = "me@host:/src";
  info.target = "//apps/tool:tool";
  info.tool = "tool 1";
  info.target_path = "/out/tool";
  info.fdo_type = "none";
  info.lto_type = "thin";
  EXPECT_EQ(base_flags_internal::VersionStringFor(info, "tool"),
            "tool\nBuilt on Jan 02 2024 03:04:05 (1704164645)\nBuilt by me@host:/src\n"
            "Built as //apps/tool:tool\nBuild tool: tool 1\nBuild target /out/tool\n"
            "Built with --verifiable=false\nBuild FDO type: none\nBuild LTO type: thin\n"
            "No Vessa version info\n");
  // The number and its decimal text are separate fields, so both are set to describe the same
  // revision.
  info.record.changelist = 77;
  info.changelist_decimal = "77";
  info.label = "release-1";
  info.record.verifiable = 1;
  const std::string text = base_flags_internal::VersionStringFor(info, "tool");
  // The substring runs from the target to the tool line, which also pins the order of the two
  // optional lines between them.
  EXPECT_THAT(text, HasSubstr("\nBuilt as //apps/tool:tool\nBuilt from 77\nBuild label: "
                              "release-1\nBuild tool: "));
  EXPECT_THAT(text, HasSubstr("--verifiable=true\n"));
  EXPECT_THAT(VersionString(), HasSubstr("\nBuilt as //base:base_flags_test\n"));
}

TEST(UsageConfigTest, InstalledNormaliserAppliesToLegacyFlags) {
  // The flag is looked up before the configuration is installed, yet its name comes out normalised
  // afterwards, so the normaliser acts when the name is asked for and not at registration.
  CommandLineV1Flag* flag = AsLegacyFlag(absl::FindCommandLineFlag("pi_windows_path"));
  ASSERT_NE(flag, nullptr);
  InstallUsageConfig();
  EXPECT_EQ(flag->Filename(), "base/x.src");
  EXPECT_EQ(absl::FindCommandLineFlag("uid")->Filename(), "base/init_zentor_flags");
}

}  // namespace

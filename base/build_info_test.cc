/*
 * Checks the mapping functions on hand-made stamps and then the stamp linked into this test
 * program. WithRecord copies the linked stamp and replaces revision, snapshot and client state, so
 * the first two tests do not depend on how the build was made. The last test goes through the
 * public accessors and accepts a build inside or outside git.
 */
#include "base/build_info.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace {

using namespace base_flags_internal;

BuildInfo WithRecord(int64_t changelist, int32_t snapshot, int32_t client_status) {
  BuildInfo info = kLinkedBuildInfo;
  info.record.changelist = changelist;
  info.record.snapshot = snapshot;
  info.record.client_status = client_status;
  // The decimal texts are fixed and need not match the numbers, so a test can tell whether a text
  // was taken from here or made by the rules for 0 and -1.
  info.changelist_decimal = "1234";
  info.snapshot_decimal = "56";
  return info;
}

TEST(BuildInfoTest, RevisionMapping) {
  struct Case {
    int64_t changelist;
    int32_t number;
    const char* text;
  };
  const Case cases[] = {
      {-1, -1, ""},
      {0, -1, "<unknown>"},
      {1234, 1234, "1234"},
      {int64_t{1} << 40, -1, "1234"},  // too large for 32 bits
      {-7, -1, "1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changelist);
    const BuildInfo info = WithRecord(c.changelist, 0, 1);
    EXPECT_EQ(ChangelistOf(info), c.number);
    EXPECT_EQ(ChangelistTextOf(info), c.text);
  }
  BuildInfo info = WithRecord(0, 56, 1);
  info.record.baseline_changelist = 12;
  EXPECT_EQ(BaselineChangelistOf(info), 12);
  EXPECT_EQ(SnapshotOf(info), 56);
  EXPECT_EQ(SnapshotTextOf(info), "56");
  info.record.snapshot = 0;
  EXPECT_EQ(SnapshotOf(info), -1);
  EXPECT_EQ(SnapshotTextOf(info), "<unknown>");
  info.record.snapshot = -1;
  EXPECT_EQ(SnapshotTextOf(info), "");
}

TEST(BuildInfoTest, ClientStatusMapping) {
  struct Case {
    int32_t record;
    int code;
    const char* text;
  };
  const Case cases[] = {{1, 0, "mint"}, {0, 1, "modified"}, {5, 2, "unknown"}, {-1, 2, "unknown"}};
  for (const Case& c : cases) {
    const BuildInfo info = WithRecord(1, 1, c.record);
    EXPECT_EQ(ClientStatusOf(info), c.code) << c.record;
    EXPECT_EQ(ClientStatusTextOf(info), c.text) << c.record;
  }
}

// The stamp of this build, as configured from this checkout.
TEST(BuildInfoTest, LinkedStamp) {
  EXPECT_GT(BuildTimestamp(), 1600000000);
  EXPECT_EQ(BuildTimeText().substr(0, 9), "Built on ");
  // Ties the text to the number: both must carry the same build time.
  EXPECT_NE(BuildTimeText().find("(" + std::to_string(BuildTimestamp()) + ")"), std::string::npos);
  // This program's own label and file.
  EXPECT_EQ(BuildTarget(), "//base:base_flags_test");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self));
  ASSERT_GT(n, 0);
  // readlink writes no terminating null, so the view takes its length from n.
  EXPECT_EQ(BuildTargetPath(), std::string_view(self, static_cast<size_t>(n)));
  EXPECT_NE(BuildLocation().find('@'), std::string_view::npos);
  // 32 hex digits and 4 hyphens make the 36 characters of the UUID form.
  EXPECT_EQ(BuildId().size(), 36u);
  EXPECT_NE(BuildTool().find("CMake"), std::string_view::npos);
  EXPECT_FALSE(BuildVerifiable());
  EXPECT_EQ(BuildReservedValue1(), 0);
  EXPECT_EQ(BuildReservedValue2(), 0);
  // Either a git revision with a clean or modified working copy, or the
  // unknown values of a build outside git.
  if (BuildChangelist() > 0) {
    EXPECT_EQ(BuildChangelistText(), std::to_string(BuildChangelist()));
    EXPECT_LT(BuildClientStatus(), 2);
    EXPECT_FALSE(BuildChangelistDescription().empty());
    // The empty text is the mapping of -1, the record's value for having no snapshot.
    EXPECT_EQ(BuildSnapshotText(), "");
  } else {
    EXPECT_EQ(BuildChangelistText(), "<unknown>");
    EXPECT_EQ(BuildClientStatusText(), "unknown");
  }
}

}  // namespace

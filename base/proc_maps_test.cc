/*
 * Checks the maps-line formatter on literal inputs, then the iterator, first on the running
 * process's real mappings and then on maps files written below a temporary directory. The fixture
 * points the procfs_prefix flag at that directory, so a test writes its maps text first and
 * constructs the iterator afterwards. One test sends what the iterator parsed back through
 * FormatLine, so a single comparison covers parsing and formatting together.
 */
#include "base/proc_maps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/logging_flags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;

// `bufsize` is passed on unchecked, so it must not exceed the 200 bytes of the local array. A
// result of 0 becomes an empty string, which is how the tests recognise a line that did not fit.
std::string Format(const char* flags, const char* filename = "/lib/x.so", uint64_t dev = 0x0801,
                   int bufsize = 200) {
  char buffer[200];
  const int n = base_logging::ProcMapsIterator::FormatLine(buffer, bufsize, 0x1000, 0x2000, flags,
                                                           0x10, 1234, filename, dev);
  return std::string(buffer, static_cast<size_t>(n));
}

TEST(ProcMapsFormatLineTest, PermissionLetters) {
  struct Case {
    const char* flags;
    const char* letters;
  };
  // A letter counts only in its own position, so "xxxx" yields just the third one. "rw" still gets
  // its p because flags[2] is the terminating zero, while "rwxs" has its first three characters
  // set and a fourth that is not 'p', which gives '-'.
  const Case cases[] = {{"r-xp", "r-xp"}, {"rw", "rw-p"}, {nullptr, "---p"}, {"", "---p"},
                        {"rwxs", "rwx-"}, {"r", "r--p"}, {"-w-p", "-w-p"}, {"xxxx", "--x-"}};
  for (const Case& c : cases) {
    // Two eight-digit addresses, the dash and the blank take 8 + 1 + 8 + 1 = 18 characters, so the
    // four letters start at index 18.
    EXPECT_EQ(Format(c.flags).substr(18, 4), c.letters) << (c.flags ? c.flags : "null");
  }
}

TEST(ProcMapsFormatLineTest, WholeLineAndTooSmallBuffer) {
  EXPECT_EQ(Format("r-xp"), "00001000-00002000 r-xp 00000010 08:01 1234        /lib/x.so\n");
  // Eight digits are a minimum width: these addresses need twelve and must come out whole. The
  // null file name prints as nothing, but the blank before it stays.
  const uint64_t big = 0x7f0123456789;
  char buffer[200];
  const int n = base_logging::ProcMapsIterator::FormatLine(buffer, sizeof(buffer), big, big + 1,
                                                           "rw-p", big, -1, nullptr, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
            "7f0123456789-7f012345678a rw-p 7f0123456789 00:00 -1          \n");
  const std::string whole = Format("r-xp");
  // The terminating zero needs room too: size() + 1 bytes just suffice, and size() bytes are one
  // short, which gives 0 rather than a cut line.
  EXPECT_EQ(Format("r-xp", "/lib/x.so", 0x0801, static_cast<int>(whole.size()) + 1), whole);
  EXPECT_EQ(Format("r-xp", "/lib/x.so", 0x0801, static_cast<int>(whole.size())), "");
  // With a size of 0 nothing may be written, so a null buffer is acceptable here.
  EXPECT_EQ(base_logging::ProcMapsIterator::FormatLine(nullptr, 0, 0, 0, "", 0, 0, "", 0), 0);
}

TEST(ProcMapsIteratorTest, OwnMappingsIncludeThisProgram) {
  base_logging::ProcMapsIterator it(0);
  ASSERT_TRUE(it.Valid());
  uint64_t start = 0, end = 0, offset = 0, dev = 0;
  int64_t inode = 0;
  char* flags = nullptr;
  char* filename = nullptr;
  int lines = 0;
  bool found_code = false;
  char self[4096];
  // readlink does not terminate its result, so one byte of the array is held back for the zero
  // added below.
  const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  while (it.NextExt(&start, &end, &flags, &offset, &inode, &filename, &dev)) {
    ++lines;
    EXPECT_LT(start, end);
    EXPECT_EQ(std::strlen(flags), 4u);
    // Both texts point into the iterator's buffer, so they have to be compared before the next
    // step overwrites them.
    if (std::string(filename) == self && flags[2] == 'x') found_code = true;
  }
  EXPECT_GT(lines, 5);
  EXPECT_TRUE(found_code);
  // Stepping again after the end keeps returning false, and null out-parameters are accepted.
  EXPECT_FALSE(it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Builds <root>/proc/self, so that the prefix followed by "/proc/self/maps" names a file the test
// controls. The maps file itself is left to each test.
class ProcfsPrefixTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char dir[] = "/tmp/base_procfs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ASSERT_EQ(mkdir((root_ + "/proc").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/proc/self").c_str(), 0700), 0);
    absl::SetFlag(&FLAGS_procfs_prefix, root_);
  }
  // rmdir removes only empty directories, hence the order from the inside out. The unlink simply
  // fails when a test wrote no maps file.
  void TearDown() override {
    unlink((root_ + "/proc/self/maps").c_str());
    rmdir((root_ + "/proc/self").c_str());
    rmdir((root_ + "/proc").c_str());
    rmdir(root_.c_str());
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before an iterator opens it.
  void WriteMaps(const std::string& text) {
    std::ofstream(root_ + "/proc/self/maps", std::ios::binary) << text;
  }

  std::string root_;
  // Constructed before SetUp changes the prefix and destroyed after TearDown, so the old flag
  // values return for the tests that follow.
  absl::FlagSaver saver_;
};

TEST_F(ProcfsPrefixTest, ReadsTheFileUnderThePrefixAndSkipsBadLines) {
  WriteMaps(
      "00400000-00452000 r-xp 00001000 08:02 173521      /usr/bin/dbus-daemon\n"
      "this is not a mapping\n"
      "00651000-00652000 rw-s 00051000 fd:10 0\n"
      "7fff0000-7fff1000 rwxp 00000000 00:00 42 [stack]");  // no final newline
  base_logging::ProcMapsIterator it(0);
  ASSERT_TRUE(it.Valid());
  uint64_t start, end, offset, dev;
  int64_t inode;
  char* flags;
  char* filename;
  std::vector<std::string> seen;
  while (it.NextExt(&start, &end, &flags, &offset, &inode, &filename, &dev)) {
    char line[200];
    ASSERT_GT(base_logging::ProcMapsIterator::FormatLine(line, sizeof(line), start, end, flags,
                                                         offset, inode, filename, dev),
              0);
    // Stores a copy, because `line` is reused on every round.
    seen.push_back(line);
  }
  // The malformed line leaves no entry. "rw-s" comes back as "rw--" since FormatLine writes only p
  // or '-' in the fourth place, and the unterminated last line is still delivered.
  EXPECT_THAT(seen, ElementsAre(
                        "00400000-00452000 r-xp 00001000 08:02 173521      /usr/bin/dbus-daemon\n",
                        "00651000-00652000 rw-- 00051000 fd:10 0           \n",
                        "7fff0000-7fff1000 rwxp 00000000 00:00 42          [stack]\n"));
}

TEST_F(ProcfsPrefixTest, OverlongLinesAreCutAndTheNextLineIsWhole) {
  // The fields before the name take 40 characters, so of the 1284-byte buffer at most 1243 are
  // left for the name once the terminating zero is counted. The limit of 1000 below leaves some
  // slack.
  const std::string long_name = "/" + std::string(3000, 'n');
  WriteMaps("00001000-00002000 r--p 00000000 00:00 1 " + long_name + "\n" +
            "00003000-00004000 r--p 00000000 00:00 2 /short\n");
  base_logging::ProcMapsIterator::Buffer buffer;
  base_logging::ProcMapsIterator it(0, &buffer);
  char* filename = nullptr;
  int64_t inode = 0;
  ASSERT_TRUE(it.Next(nullptr, nullptr, nullptr, nullptr, &inode, &filename));
  EXPECT_EQ(inode, 1);
  const std::string cut = filename;
  EXPECT_GT(cut.size(), 1000u);
  EXPECT_EQ(cut, long_name.substr(0, cut.size()));
  EXPECT_GE(filename, buffer.buf);
  // `filename + cut.size()` is the address of the terminating zero, so the strict comparison
  // requires that byte to lie inside the caller's buffer as well.
  EXPECT_LT(filename + cut.size(), buffer.buf + sizeof(buffer.buf));
  ASSERT_TRUE(it.Next(nullptr, nullptr, nullptr, nullptr, &inode, &filename));
  EXPECT_EQ(inode, 2);
  EXPECT_STREQ(filename, "/short");
  EXPECT_FALSE(it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ProcfsPrefixTest, MissingFileIsNotValid) {
  absl::SetFlag(&FLAGS_procfs_prefix, root_ + "/nowhere");
  base_logging::ProcMapsIterator it(0);
  EXPECT_FALSE(it.Valid());
  EXPECT_FALSE(it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(base_logging::OpenProcFile("/proc/self/maps"), -1);
}

}  // namespace

/*
 * Checks the text of symbolization links, the published image table, and what the module
 * initializer does to the table and the stack-dump hook. Links are compared as whole strings,
 * built from made-up frame addresses and images. The table, the hook and the environment belong to
 * the process, so tests share them: a table published by one test stays in force for later ones
 * until another replaces it.
 */
#include "util/os/core/image_info.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "base/build_info.h"
#include "base/examine_stack.h"
#include "base/zentorinit.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DECLARE_MODULE_INITIALIZER(util_os_core_image_info_initializer);

namespace {

using ::testing::HasSubstr;

// Written out again because the constant in image_info.cc is local to it; the two must stay equal.
constexpr char kTrace[] = "https://symbolize.example/r/?trace=";

// Makes a frame out of a number. The link code only converts frames back to integers, so the
// address need not be mapped.
const void* Address(uintptr_t a) { return reinterpret_cast<const void*>(a); }

// Two rounds show that the message comes with each call and not just with the first.
TEST(GetImageInfo, FailsAndLogsEveryTime) {
  for (int i = 0; i < 2; ++i) {
    std::vector<ImageInfo> images;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(GetImageInfo(&images));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(images.empty());
    EXPECT_THAT(log, HasSubstr("GetImageInfo not implemented."));
  }
}

// Frames that no image of any test's table holds.
TEST(SymbolizationLink, FramesWithoutImages) {
  struct Case {
    std::vector<uintptr_t> frames;
    std::string want;  // after the trace address
  };
  const Case cases[] = {
      {{0x1000, 0x2000}, "1000,1fff&map="},
      {{}, "&map="},
      {{0x1000}, "1000&map="},
      {{0x1000, 0, 0x3001}, "1000,0,3000&map="},  // a null frame stays 0
      {{0xffffabcd12345678, 0x7fffffffffff0001},
       "ffffabcd12345678,7fffffffffff0000&map="},  // full 64-bit addresses
  };
  for (const Case& c : cases) {
    std::vector<const void*> stack;
    for (uintptr_t a : c.frames) stack.push_back(Address(a));
    // An empty vector may return null from data(), which would fail the stack check even at depth
    // 0, so a valid pointer stands in for it.
    const void* none = nullptr;
    EXPECT_EQ(SymbolizationLink(stack.empty() ? &none : stack.data(),
                                static_cast<int>(stack.size())),
              kTrace + c.want);
  }
}

void Collect(const char* piece, void* arg) {
  // Copies the text, since the writer's caller formats successive pieces into the same buffer.
  static_cast<std::vector<std::string>*>(arg)->push_back(piece);
}

TEST(WriteSymbolizationLink, SamePiecesEndingInBlankNewline) {
  void* stack[] = {reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0x2000)};
  std::vector<std::string> pieces;
  WriteSymbolizationLink(stack, 2, &Collect, &pieces);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.back(), " \n");
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  EXPECT_EQ(joined, SymbolizationLink(stack, 2) + " \n");
}

TEST(SymbolizationLinkDeathTest, NullStackOrNegativeDepthStopTheProcess) {
  // The check stops the process before any frame is read.
  EXPECT_DEATH(SymbolizationLink(nullptr, 1), "Check failed: stack != nullptr");
  const void* stack[] = {nullptr};
  EXPECT_DEATH(SymbolizationLink(stack, -1), "Check failed: depth >= 0");
}

TEST(SymbolizationLink, ImagesOfTheTableThatHoldAFrame) {
  // No other test publishes a table.
  const ImageTableEntry* const* before = ImageTable();
  // There may be no table yet, or an empty one if the initializer's test ran earlier.
  EXPECT_TRUE(before == nullptr || *before == nullptr);

  std::vector<ImageInfo> images(4);
  images[0] = {"C:\\a.dll", "a.dll", 0x400000, 0x1000, 0};
  images[1] = {"/lib/b.so", "b.so", 0x7f0000000000, 0x2000, 0xabc};
  images[2] = {"/lib/c.so", "c.so", 0x500000, 0x100, 0};  // holds no frame
  // The name alone is longer than one formatted piece.
  images[3] = {"/lib/long", std::string(150, 'n'), 0x600000, 0x10, 0};
  PublishImageTable(images);
  const ImageTableEntry* const* table = ImageTable();
  ASSERT_NE(table, nullptr);
  for (size_t i = 0; i < images.size(); ++i) {
    ASSERT_NE(table[i], nullptr);
    EXPECT_STREQ(table[i]->path, images[i].path.c_str());
    EXPECT_STREQ(table[i]->name, images[i].name.c_str());
    EXPECT_EQ(table[i]->start, images[i].start);
    EXPECT_EQ(table[i]->size, images[i].size);
    EXPECT_EQ(table[i]->tag, images[i].tag);
  }
  EXPECT_EQ(table[images.size()], nullptr);

  {
    const void* stack[] = {Address(0x400010)};
    // The first frame is printed unreduced. The end address is start plus size, 400000 + 1000 =
    // 401000, and a zero tag adds no "@" part.
    EXPECT_EQ(SymbolizationLink(stack, 1), std::string(kTrace) + "400010&map=a.dll:400000-401000");
  }
  {
    // Each image once, in table order, however many frames it holds.
    const void* stack[] = {Address(0x7f0000000010), Address(0x400020), Address(0x400fff),
                           Address(0x7f0000001fff)};
    // Frames after the first are printed minus 1, so 400020 becomes 40001f. The stack begins with
    // a frame of b.so, yet a.dll comes first because the table is walked in the outer loop.
    EXPECT_EQ(SymbolizationLink(stack, 4),
              std::string(kTrace) +
                  "7f0000000010,40001f,400ffe,7f0000001ffe"
                  "&map=a.dll:400000-401000,b.so:7f0000000000-7f0000002000@abc");
  }
  {
    // The end of a range is outside it.
    const void* stack[] = {Address(0x401000), Address(0x500100)};
    // Images are matched by the address before the 1 is taken off: 0x500100 is the end of c.so and
    // matches nothing, though the link prints 5000ff.
    EXPECT_EQ(SymbolizationLink(stack, 2), std::string(kTrace) + "401000,5000ff&map=");
  }
  {
    // One entry is at most 99 characters.
    const void* stack[] = {Address(0x600000)};
    // The piece buffer holds 100 characters with the terminator, so the cut falls inside the name
    // and the address range is dropped as well.
    EXPECT_EQ(SymbolizationLink(stack, 1),
              std::string(kTrace) + "600000&map=" + std::string(99, 'n'));
  }
}

TEST(ImageInfo, TheFlagIsRegisteredAtLoad) {
  const absl::CommandLineFlag* flag =
      absl::FindCommandLineFlag("util_os_core_image_info_use_realpath");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->Help(), "Call realpath on images loaded into the process");
  EXPECT_EQ(flag->DefaultValue(), "true");
  EXPECT_EQ(flag->CurrentValue(), "true");
  // This is the string given to the flag macro, without a file extension.
  EXPECT_EQ(flag->Filename(), "util/os/core/image_info");
}

TEST(ImageInfo, TheInitializerIsRegisteredAndNotRunAtLoad) {
  const ZentorInitializer& initializer =
      ZENTOR_INITIALIZER_OBJECT(module, util_os_core_image_info_initializer);
  EXPECT_STREQ(initializer.type(), "module");
  EXPECT_STREQ(initializer.name(), "util_os_core_image_info_initializer");
  // Holds only while nothing in the test program has run the module initializers; the test below
  // calls the body directly instead.
  EXPECT_FALSE(initializer.done());
}

void CollectLine(const char* line, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(line);
}

// The initializer publishes the (empty) image table and, outside tests and
// in builds that recorded their time, ends stack dumps with a link.
TEST(ImageInfo, InitializerPublishesTheTableAndInstallsTheDumpHook) {
  // Starts from no hook, so that a null hook after the first call shows that the initializer left
  // it alone.
  base_logging::SetStackTraceDumpHook(nullptr);
  setenv("TEST_TMPDIR", "/tmp", 1);
  ::testing::internal::CaptureStderr();
  image_info_internal::InitializeImageInfo();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("GetImageInfo not implemented."));
  EXPECT_EQ(base_logging::GetStackTraceDumpHook(), nullptr);
  const ImageTableEntry* const* table = ImageTable();
  ASSERT_NE(table, nullptr);
  // An empty image list still yields a table, holding just the terminator, and it replaces
  // whatever an earlier test published.
  EXPECT_EQ(table[0], nullptr);

  // Without the variable only the build time decides whether the hook is installed.
  unsetenv("TEST_TMPDIR");
  ::testing::internal::CaptureStderr();
  image_info_internal::InitializeImageInfo();
  ::testing::internal::GetCapturedStderr();
  if (BuildTimestamp() == 0) {
    EXPECT_EQ(base_logging::GetStackTraceDumpHook(), nullptr);
    return;
  }
  EXPECT_EQ(base_logging::GetStackTraceDumpHook(), &WriteSymbolizationLink);
  std::vector<std::string> lines;
  base_logging::DumpStackTrace(0, &CollectLine, &lines);
  // Removes the hook again before the assertions that can end the test.
  base_logging::SetStackTraceDumpHook(nullptr);
  ASSERT_FALSE(lines.empty());
  std::string link;
  for (const std::string& line : lines) {
    // rfind with position 0 tests for a prefix. Lines of the dump before the trace address are
    // skipped; from there on every piece belongs to the link.
    if (line.rfind(kTrace, 0) == 0 || !link.empty()) link += line;
  }
  EXPECT_THAT(link, HasSubstr("&map="));
  EXPECT_EQ(link.substr(link.size() - 2), " \n");
}

}  // namespace

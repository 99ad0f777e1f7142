#include "base/tracecontext-ktrace.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "base/testing/text_counts.h"
#include "gtest/gtest.h"

namespace {

using base_testing::CountOf;

// Lines of `text` that are exactly `line` (the direct writes) and lines
// that end with "] " + `line` (the log's lines).
std::pair<int, int> BareAndLogged(const std::string& text, const std::string& line) {
  std::pair<int, int> counts{0, 0};
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string current = text.substr(start, end - start);
    if (current == line) ++counts.first;
    const std::string logged = "] " + line;
    if (current.size() >= logged.size() &&
        current.compare(current.size() - logged.size(), logged.size(), logged) == 0) {
      ++counts.second;
    }
    start = end + 1;
  }
  return counts;
}

uint16_t Pack(const char* name) { return PackNameTo16(name, std::strlen(name)); }

TEST(KtraceTest, FlagsAndTheirDefaults) {
  EXPECT_FALSE(absl::GetFlag(FLAGS_rpc_add_ktrace_annotations));
  EXPECT_FALSE(KtraceAnnotationsEnabled());
  absl::SetFlag(&FLAGS_rpc_add_ktrace_annotations, true);
  EXPECT_TRUE(KtraceAnnotationsEnabled()) << "cached by the update callback";
  absl::SetFlag(&FLAGS_rpc_add_ktrace_annotations, false);
  EXPECT_FALSE(KtraceAnnotationsEnabled());
  EXPECT_FALSE(absl::GetFlag(FLAGS_rpc_add_ktrace_set_once));
}

TEST(KtraceTest, NamesAreAnnouncedOnceUntilCleared) {
  // The first call ever clears the (empty) bitmap and says so; the clear
  // flag is false from then on.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PackNameTo16("", 0), 0);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(BareAndLogged(out, "PackNameTo16=clear once"), std::make_pair(1, 1)) << out;
  EXPECT_EQ(BareAndLogged(out, "PackNameTo16 0;"), std::make_pair(1, 1)) << out;
  EXPECT_FALSE(absl::GetFlag(FLAGS_rpc_add_ktrace_clear_once));

  ::testing::internal::CaptureStderr();
  const uint16_t hash = Pack("Service.Method");
  EXPECT_EQ(Pack("Service.Method"), hash);
  out = ::testing::internal::GetCapturedStderr();
  const std::string announcement = "PackNameTo16 " + std::to_string(hash) + ";Service.Method";
  // Once on standard error, once more through the log.
  EXPECT_EQ(BareAndLogged(out, announcement), std::make_pair(1, 1)) << out;
  EXPECT_EQ(CountOf(out, "PackNameTo16 "), 2) << out;

  absl::SetFlag(&FLAGS_rpc_add_ktrace_clear_once, true);
  ::testing::internal::CaptureStderr();
  Pack("Service.Method");
  out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(BareAndLogged(out, announcement), std::make_pair(1, 1)) << out;

  absl::SetFlag(&FLAGS_rpc_add_ktrace_set_once, true);
  ::testing::internal::CaptureStderr();
  Pack("Never.Seen.Before");
  out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(BareAndLogged(out, "PackNameTo16=set once"), std::make_pair(1, 1)) << out;
  EXPECT_EQ(CountOf(out, "Never.Seen.Before"), 0) << "every hash counts as announced";
  EXPECT_FALSE(absl::GetFlag(FLAGS_rpc_add_ktrace_set_once));
}

TEST(KtraceTest, HashRotatesByFiveWithinSixteenBits) {
  EXPECT_EQ(Pack("a"), 'a');
  EXPECT_EQ(Pack("ab"), static_cast<uint16_t>(('a' << 5) ^ 'b'));
  // A name long enough to wrap: compare with a straight computation.
  const std::string name = "a.rather.long.operation.name.with.high.bytes\xff\x80";
  uint16_t expected = 0;
  for (unsigned char c : name) {
    expected = static_cast<uint16_t>(((expected << 5) | (expected >> 11)) ^ c);
  }
  EXPECT_EQ(PackNameTo16(name.data(), name.size()), expected);
  // Embedded zero bytes belong to the name.
  // 'a' rotated by 10 wraps its top bit round: 0x8401, then ^ 'b'.
  EXPECT_EQ(PackNameTo16("a\0b", 3), 0x8463);
}

TEST(KtraceTest, PackTo16Values) {
  const struct {
    uint32_t value;
    uint16_t packed;
  } kCases[] = {
      {0, 0},
      {0x5FFF, 0x5FFF},
      {0x6000, 0x7400},       // bit 14, next three bits 100, low byte 00
      {0x7FFF, 0x77FF},       // bit 14, 111, FF
      {0x8000, 0x7800},       // bit 15, 000
      {0x12345678, 0xE178},   // bit 28, 001, 78
      {0xFFFFFFFF, 0xFFFF},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PackTo16(c.value), c.packed) << std::hex << c.value;
  }
  EXPECT_EQ(TruncateTo16(0x12345678), 0x5678);
}

TEST(KtraceTest, RoundTripWithinItsPrecision) {
  // Below 0x6000 exact; above, the result never exceeds the value and
  // misses it by less than an eighth (the bits below the top four, except
  // the low byte, are dropped).
  for (uint32_t value = 0; value < 0x6000; value += 7) {
    ASSERT_EQ(UnpackFrom16(PackTo16(value)), value);
  }
  for (uint64_t wide = 0x6000; wide <= 0xFFFFFFFFu; wide += 1 + wide / 4096) {
    const uint32_t value = static_cast<uint32_t>(wide);
    const uint16_t packed = PackTo16(value);
    ASSERT_GE(packed, 0x7000) << value;
    const uint32_t back = UnpackFrom16(packed);
    ASSERT_LE(back, value) << value;
    ASSERT_LT(value - back, (value >> 3) + 1) << value;
    ASSERT_EQ(PackTo16(back), packed) << value;
  }
  EXPECT_EQ(UnpackFrom16(PackTo16(0xFFFFFFFF)), 0xF00000FFu);
}

TEST(KtraceTest, ConcurrentPackingIsFreeOfRaces) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "op" + std::to_string((i * 7 + t) % 50);
        PackNameTo16(name.data(), name.size());
      }
    });
  }
  ::testing::internal::CaptureStderr();
  for (std::thread& thread : threads) thread.join();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace

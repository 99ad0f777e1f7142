/*
 * Checks code lengths, code words and serialized tables against hand-worked vectors and, for
 * lengths, against the slow tree build in ReferenceLengths. WithLengths makes tables straight from
 * lengths, so that word assignment and serialization can be tested without a tree build. Random
 * inputs come from generators with fixed seeds, so a failing round repeats on the next run.
 * Refusals and CHECK failures are matched by their message text, which ties the tests to the
 * wording of the conditions.
 */
#include "util/coding/huffcoding.h"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/coding/bitcoding.h"
#include "util/hash/hasher.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<int32_t> Lengths(const HuffmanCode& code) {
  return std::vector<int32_t>(code.len.get(), code.len.get() + code.num_symbols);
}

std::vector<int32_t> LengthsOf(std::vector<int32_t> freq, int max_length) {
  return Lengths(*ComputeCodeLengths(freq.data(), static_cast<int>(freq.size()), max_length));
}

std::vector<uint32_t> Words(const HuffmanCode& code) {
  HuffmanCodeWords words;
  code.AssignCodes(&words);
  return std::vector<uint32_t>(words.code.get(), words.code.get() + words.num_symbols);
}

// Stores the lengths unchecked, which allows tables that a tree build does not give, such as {1,
// 0, 1} with a symbol that has no code.
std::unique_ptr<HuffmanCode> WithLengths(const std::vector<int32_t>& lengths) {
  auto code = std::make_unique<HuffmanCode>(static_cast<int32_t>(lengths.size()));
  for (size_t i = 0; i < lengths.size(); ++i) code->len[i] = lengths[i];
  return code;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The lengths as the tree build is described: a list of subtrees, the two
// lightest (ties to the smaller symbol) merged into the second with weight
// a + b + 1, every leaf of the merged list one deeper, failing when a leaf
// already at the limit would go deeper; shifted frequencies until a build
// succeeds. Quadratic, for checking only.
std::vector<int32_t> ReferenceLengths(const std::vector<int32_t>& freq, int max_length) {
  const int n = static_cast<int>(freq.size());
  // With one symbol there is no merge, and the loop below would leave its depth at 0.
  if (n == 1) return {1};
  // A retry starts from the original frequencies with one more bit dropped. At shift 31 no
  // frequency is above 0, so all weights are 1 and a further shift could change nothing.
  for (int shift = 0; shift < 32; ++shift) {
    struct Subtree {
      uint64_t weight;
      int32_t symbol;
      std::vector<int32_t> leaves;
    };
    std::vector<Subtree> live;
    for (int j = 0; j < n; ++j) {
      // The floor of 1 comes after the shift: {1, 2, 4, 8} at shift 1 becomes 0, 1, 2, 4 and
      // weighs 1, 1, 2, 4.
      live.push_back({static_cast<uint64_t>(std::max(1, freq[j] >> shift)), j, {j}});
    }
    std::vector<int32_t> depth(n, 0);
    bool ok = true;
    while (ok && live.size() > 1) {
      auto lighter = [&](size_t x, size_t y) {
        return live[x].weight < live[y].weight ||
               (live[x].weight == live[y].weight && live[x].symbol < live[y].symbol);
      };
      size_t a = 0;
      for (size_t i = 1; i < live.size(); ++i) {
        if (lighter(i, a)) a = i;
      }
      // `b` must start at an index other than `a`, because the scan below skips `a` and could
      // otherwise leave a subtree paired with itself.
      size_t b = a == 0 ? 1 : 0;
      for (size_t i = 0; i < live.size(); ++i) {
        if (i != a && lighter(i, b)) b = i;
      }
      // The merged subtree keeps the symbol of `b`, which settles later ties. For {1, 2, 4, 8}, 1
      // and 2 merge to weight 4 under symbol 1; that ties with symbol 2, counts as lighter and
      // goes into it for weight 9; 8 is then the lighter one, giving depths 3, 3, 2, 1.
      Subtree& into = live[b];
      into.weight += live[a].weight + 1;
      into.leaves.insert(into.leaves.end(), live[a].leaves.begin(), live[a].leaves.end());
      for (int32_t leaf : into.leaves) {
        // Tested before the increment, so a depth equal to the limit is still allowed. The depths
        // of a failed build are dropped, as the next shift starts a new vector.
        if (depth[leaf] == max_length) ok = false;
        ++depth[leaf];
      }
      // The erase comes last: it moves the elements behind `a` down, after which `into` may refer
      // to another subtree.
      live.erase(live.begin() + static_cast<ptrdiff_t>(a));
    }
    if (ok) return depth;
  }
  return {};
}

// ---- Lengths ----

TEST(ComputeCodeLengthsTest, PartVectors) {
  EXPECT_EQ(ComputeCodeLengths(nullptr, 0, 5)->num_symbols, 0);
  EXPECT_THAT(LengthsOf({42}, 0), ElementsAre(1));
  EXPECT_THAT(LengthsOf({1, 1}, 27), ElementsAre(1, 1));
  EXPECT_THAT(LengthsOf({1, 1, 1, 1}, 27), ElementsAre(2, 2, 2, 2));
  // Ties go to the lower symbol: symbols 0 and 1 end up deepest.
  EXPECT_THAT(LengthsOf({3, 3, 3, 3, 3}, 3), ElementsAre(3, 3, 2, 2, 2));
  EXPECT_THAT(LengthsOf({1, 2, 4, 8}, 27), ElementsAre(3, 3, 2, 1));
  // Too deep at shifts 0 and 1; at shift 2 the weights are 1, 1, 1, 2.
  EXPECT_THAT(LengthsOf({1, 2, 4, 8}, 2), ElementsAre(2, 2, 2, 2));
  // Zero and negative frequencies weigh 1.
  EXPECT_THAT(LengthsOf({0, -5, 1, 8}, 27), ElementsAre(3, 3, 2, 1));
}

TEST(ComputeCodeLengthsTest, FromPairs) {
  // Symbol 1 appears twice and its last pair wins, 2 rather than 100; symbol 0 has no pair and
  // counts as 1. The frequencies are thus 1, 2, 4, 8.
  const HuffmanSymbolFrequency pairs[] = {{3, 8}, {2, 4}, {1, 100}, {1, 2}};
  EXPECT_THAT(Lengths(*ComputeCodeLengthsFromPairs(pairs, 4, 4, 27)), ElementsAre(3, 3, 2, 1));
  // Symbols without a pair and frequencies below 1 count as 1.
  const HuffmanSymbolFrequency sparse[] = {{4, 0}, {0, 1000}};
  EXPECT_THAT(Lengths(*ComputeCodeLengthsFromPairs(sparse, 2, 5, 27)),
              ElementsAreArray(LengthsOf({1000, 1, 1, 1, 1}, 27)));
  EXPECT_EQ(ComputeCodeLengthsFromPairs(nullptr, 0, 0, 27)->num_symbols, 0);
}

TEST(ComputeCodeLengthsTest, MatchesTheDescribedBuild) {
  std::mt19937 rng(29);
  for (int round = 0; round < 300; ++round) {
    const int n = 2 + static_cast<int>(rng() % 120);
    std::vector<int32_t> freq(n);
    const int spread = static_cast<int>(rng() % 31);
    // The shift of 1 to 31 keeps the values non-negative in int32_t. Large shifts leave few
    // distinct values, down to just 0 and 1, and so exercise the tie rule.
    for (int32_t& f : freq) f = static_cast<int32_t>(rng() >> (1 + spread));
    // A limit between the smallest possible depth and no limit in effect.
    int min_depth = 0;
    while ((1 << min_depth) < n) ++min_depth;
    // For n = 5 the smallest depth is 3, since 2^2 < 5 <= 2^3, and the limit falls in 3..14. A
    // lower limit would break the precondition N <= 2^max_length.
    const int max_length = std::min(27, min_depth + static_cast<int>(rng() % 12));
    SCOPED_TRACE("n " + std::to_string(n) + " max_length " + std::to_string(max_length));
    const std::vector<int32_t> got = LengthsOf(freq, max_length);
    ASSERT_EQ(got, ReferenceLengths(freq, max_length));
    // A complete code: the Kraft sum is exactly 1.
    uint64_t kraft = 0;
    for (int32_t l : got) {
      ASSERT_GE(l, 1);
      ASSERT_LE(l, max_length);
      // A length l takes 2^(27-l) of the 2^27 code points: 3, 3, 2, 1 gives 2^24 + 2^24 + 2^25 +
      // 2^26 = 2^27.
      kraft += uint64_t{1} << (27 - l);
    }
    EXPECT_EQ(kraft, uint64_t{1} << 27);
  }
}

TEST(ComputeCodeLengthsTest, LargeWeightsDoNotWrap) {
  // Merged weights pass 2^32 early; the order of later merges depends on
  // the true sums.
  std::mt19937 rng(31);
  std::vector<int32_t> freq(64);
  for (int32_t& f : freq) f = 0x40000000 + static_cast<int32_t>(rng() % 0x3fffffff);
  freq[0] = 1;
  freq[1] = 2;
  EXPECT_EQ(LengthsOf(freq, 27), ReferenceLengths(freq, 27));
}

// ---- Code words ----

TEST(AssignCodesTest, PartVectors) {
  // An expected word is code | length << 27, with the first written bit in bit 0. The canonical
  // code 110 is therefore stored as 3, and 10 as 1.
  EXPECT_THAT(Words(*WithLengths({1})), ElementsAre(1u << 27));
  EXPECT_THAT(Words(*WithLengths({1, 1})), ElementsAre(1 | (1u << 27), 0 | (1u << 27)));
  // Canonical codes 11, 10, 01, 00, stored reversed.
  EXPECT_THAT(Words(*WithLengths({2, 2, 2, 2})),
              ElementsAre(3 | (2u << 27), 1 | (2u << 27), 2 | (2u << 27), 0 | (2u << 27)));
  // 111, 110, 10, 0.
  EXPECT_THAT(Words(*WithLengths({3, 3, 2, 1})),
              ElementsAre(7 | (3u << 27), 3 | (3u << 27), 1 | (2u << 27), 0 | (1u << 27)));
  // No symbols; and a length 0 from a saved table takes no code.
  EXPECT_TRUE(Words(*WithLengths({})).empty());
  EXPECT_THAT(Words(*WithLengths({1, 0, 1})), ElementsAre(1 | (1u << 27), 0, 0 | (1u << 27)));
}

TEST(AssignCodesTest, WordsDecodeUniquelyInStreamOrder) {
  std::mt19937 rng(37);
  std::vector<int32_t> freq(300);
  for (int32_t& f : freq) f = static_cast<int32_t>(rng() % 5000);
  const auto code = ComputeCodeLengths(freq.data(), 300, 12);
  HuffmanCodeWords words;
  code->AssignCodes(&words);
  // The length is part of the key because the bits alone are ambiguous: 0 and 00 have the same
  // value.
  std::map<std::pair<int, uint32_t>, int> by_code;  // (length, stream bits) -> symbol
  for (int s = 0; s < 300; ++s) {
    const int length = static_cast<int>(words.code[s] >> 27);
    ASSERT_EQ(length, code->len[s]);
    ASSERT_TRUE(by_code.emplace(std::make_pair(length, words.code[s] & 0x7ffffff), s).second);
  }
  std::vector<int> message(5000);
  for (int& s : message) s = static_cast<int>(rng() % 300);
  BitEncoder be;
  for (int s : message) be.PutBits(static_cast<int>(words.code[s] >> 27), words.code[s] & 0x7ffffff);
  be.Flush();
  const unsigned char* bytes = be.encoder().base();
  size_t bit = 0;
  for (int want : message) {
    uint32_t acc = 0;
    int length = 0;
    int got = -1;
    while (got < 0) {
      // The codes were computed with limit 12, so twelve bits without a match mean that the stream
      // cannot be decoded.
      ASSERT_LT(length, 12);
      // A new bit goes above those already read, which rebuilds the stored bit order. The first
      // match ends the symbol, so a code that is a prefix of another would yield a wrong symbol or
      // lose step with the message.
      acc |= static_cast<uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1) << length;
      ++bit;
      ++length;
      auto it = by_code.find({length, acc});
      if (it != by_code.end()) got = it->second;
    }
    ASSERT_EQ(got, want);
  }
}

// ---- Serialized tables ----

TEST(HuffmanSerializeTest, PartBytes) {
  std::vector<uint8_t> out = {0xaa};  // appended after what is there
  WithLengths({3, 3, 2, 1})->Serialize(&out);
  // After the old byte aa come the magic number, the count 4, the lengths 3, 3, 2, 1 and the
  // checksum, 16 bytes in all.
  EXPECT_EQ(Hex(out), "aa" "fb63f67a04000000030302" "01e747a12e");
  out.clear();
  WithLengths({1})->Serialize(&out);
  EXPECT_EQ(Hex(out), "fb63f67a0100000001e6300dd3");
  out.clear();
  WithLengths({})->Serialize(&out);
  EXPECT_EQ(out.size(), 12u);
}

TEST(HuffmanSerializeTest, RoundTrip) {
  std::vector<uint8_t> bytes;
  WithLengths({3, 3, 2, 1})->Serialize(&bytes);
  bytes.push_back(0x55);  // trailing data is not part of the table
  size_t consumed = 0;
  std::string error;
  const auto code = HuffmanCode::Deserialize(bytes.data(), bytes.size(), &consumed, &error);
  ASSERT_NE(code, nullptr) << error;
  EXPECT_EQ(consumed, 16u);
  EXPECT_THAT(Lengths(*code), ElementsAre(3, 3, 2, 1));

  std::vector<int32_t> freq(1000);
  std::mt19937 rng(41);
  for (int32_t& f : freq) f = static_cast<int32_t>(rng() % 100000);
  const auto big = ComputeCodeLengths(freq.data(), 1000, 20);
  bytes.clear();
  big->Serialize(&bytes);
  const auto back = HuffmanCode::Deserialize(bytes.data(), bytes.size(), &consumed);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(consumed, 1012u);
  EXPECT_EQ(Lengths(*back), Lengths(*big));
}

// Serialized bytes of the lengths with a correct checksum, whatever they hold.
std::vector<uint8_t> Sealed(uint32_t magic, uint32_t num, const std::vector<uint8_t>& lengths) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(magic >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(num >> (8 * i)));
  b.insert(b.end(), lengths.begin(), lengths.end());
  // Computed over whatever the fields hold, so a bad magic number or length is refused for its own
  // sake and not for a checksum mismatch.
  const uint32_t sum = HashTo32(b.data(), b.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  return b;
}

TEST(HuffmanDeserializeTest, Refusals) {
  std::vector<uint8_t> good;
  WithLengths({3, 3, 2, 1})->Serialize(&good);
  std::vector<uint8_t> short11(good.begin(), good.begin() + 11);
  std::vector<uint8_t> bad_magic = Sealed(0x7AF663FA, 4, {3, 3, 2, 1});
  std::vector<uint8_t> length28 = Sealed(HuffmanCode::kMagicNumber, 4, {3, 3, 28, 1});
  std::vector<uint8_t> cut = good;
  cut.pop_back();
  // num + 4 wraps to 0..3 in 32 bits.
  std::vector<uint8_t> huge = Sealed(HuffmanCode::kMagicNumber, 0xfffffffc, {});
  // 0xffffffff + 4 is 3 in 32 bits, and 7 bytes follow the count here, so a wrapped sum would pass
  // the size test.
  std::vector<uint8_t> huge2 = Sealed(HuffmanCode::kMagicNumber, 0xffffffff, {1, 1, 1});
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    const char* error;
  };
  const Case kCases[] = {
      {"11 bytes", &short11, "d.avail() >= 12"},
      {"wrong magic", &bad_magic, "d.get32() == kMagicNumber"},
      {"length 28", &length28, "len[i] <= 27"},
      {"cut short", &cut, "d.avail() >= num + 4"},
      {"num near 2^32", &huge, "d.avail() >= num + 4"},
      {"num 2^32 - 1", &huge2, "d.avail() >= num + 4"},
  };
  for (const Case& c : kCases) {
    // The start value of 99 shows that a refusal leaves `consumed` alone.
    size_t consumed = 99;
    std::string error;
    EXPECT_EQ(HuffmanCode::Deserialize(c.bytes->data(), c.bytes->size(), &consumed, &error),
              nullptr)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(consumed, 99u) << c.name;
  }
  size_t consumed = 0;
  EXPECT_EQ(HuffmanCode::Deserialize(nullptr, 0, &consumed), nullptr);
}

TEST(HuffmanDeserializeTest, EveryFlippedBitIsRefused) {
  std::vector<uint8_t> good;
  WithLengths({3, 3, 2, 1, 5, 5, 5, 5})->Serialize(&good);
  for (size_t bit = 0; bit < 8 * good.size(); ++bit) {
    std::vector<uint8_t> bytes = good;
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    size_t consumed = 0;
    EXPECT_EQ(HuffmanCode::Deserialize(bytes.data(), bytes.size(), &consumed), nullptr) << bit;
  }
}

TEST(HuffmanDumpTest, Lines) {
  ::testing::internal::CaptureStdout();
  WithLengths({1, 1})->Dump("t");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Table t:\n"
            "    0:  1 bits\n"
            "    1:  1 bits\n");
}

TEST(HashTo32Test, FlatAndCordAgree) {
  const std::string data = "serialized table bytes, more than one block long";
  const uint32_t want = HashBytes32(data.data(), data.size(), 314159265);
  EXPECT_EQ(HashTo32(data.data(), data.size()), want);
  EXPECT_EQ(HashTo32(absl::Cord(data)), want);
  // Chunk borders at bytes 5 and 19 check that the value depends on the bytes and not on how the
  // Cord stores them.
  EXPECT_EQ(HashTo32(absl::MakeFragmentedCord({data.substr(0, 5), data.substr(5, 14),
                                               data.substr(19)})),
            want);
  EXPECT_EQ(HashTo32("", 0), 314159265u);
}

using HuffmanDeathTest = ::testing::Test;

TEST(HuffmanDeathTest, Preconditions) {
  const int32_t freq[5] = {1, 1, 1, 1, 1};
  // Five symbols need a limit of at least 3, as 2^2 = 4 is too few. The patterns are regular
  // expressions, hence the escaped parentheses.
  EXPECT_DEATH(ComputeCodeLengths(freq, 5, 2),
               "Check failed: \\(unsigned int\\)N <= \\(1u<<max_length\\)");
  EXPECT_DEATH(ComputeCodeLengths(freq, 5, 28), "Check failed: max_length <= 27");
  EXPECT_DEATH(ComputeCodeLengths(freq, -1, 5), "Check failed: N >= 0");
  EXPECT_DEATH(ComputeCodeLengths(freq, 5, -1),
               "Check failed: \\(unsigned int\\)N <= \\(1u<<max_length\\)");
  const HuffmanSymbolFrequency low[] = {{-1, 5}};
  EXPECT_DEATH(ComputeCodeLengthsFromPairs(low, 1, 5, 27), "Check failed: symbol >= 0");
  const HuffmanSymbolFrequency high[] = {{5, 5}};
  // With five symbols the valid range ends at 4, so 5 tests the bound exactly.
  EXPECT_DEATH(ComputeCodeLengthsFromPairs(high, 1, 5, 27),
               "Check failed: symbol < num_symbols \\(5 vs\\. 5\\)");
}

}  // namespace

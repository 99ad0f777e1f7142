/*
 * Checks the sortable keys from three sides: exact bytes for chosen values, the right length when
 * a used string is written over, and agreement between key order and numeric order over thousands
 * of seeded random values. CheckOrder does the last job for each type, taking the encoder and
 * decoder as arguments. Death tests cover keys of the wrong width, and a table covers the
 * key:value list parser.
 */
#include "strings/serialize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Builds the string byte by byte because keys contain zero bytes, at which a string made from a
// plain literal would end. The int elements let 0xFF be written without a narrowing error.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(KeyEncodingTest, KnownKeys) {
  EXPECT_EQ(EncodeInt32Key(0), Bytes({0x80, 0, 0, 0}));
  EXPECT_EQ(EncodeInt32Key(-1), Bytes({0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(EncodeInt32Key(std::numeric_limits<int32_t>::min()), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(EncodeInt32KeyDescending(0), Bytes({0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(EncodeInt64Key(1), Bytes({0x80, 0, 0, 0, 0, 0, 0, 1}));
  // The complement of the minimum is the maximum, 0x7F followed by FF bytes, and flipping its sign
  // bit gives the highest key there is.
  EXPECT_EQ(EncodeInt64KeyDescending(std::numeric_limits<int64_t>::min()),
            Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // 1.0 has the bits 3F F0 00 .., so setting the top bit gives BF F0. On the next line -1.0 is BF
  // F0 00 .., whose negation is 40 10 00 ...
  EXPECT_EQ(EncodeDoubleKey(1.0), Bytes({0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeDoubleKey(-1.0), Bytes({0x40, 0x10, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeDoubleKey(0.0), Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeDoubleKey(-0.0), Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeFloatKey(-0.0f), Bytes({0x80, 0, 0, 0}));
  EXPECT_EQ(EncodeFloatKey(1.0f), Bytes({0xBF, 0x80, 0, 0}));

  const double zero = DecodeDoubleKey(EncodeDoubleKey(-0.0));
  EXPECT_EQ(zero, 0.0);
  // -0.0 == 0.0 holds, so the comparison above cannot tell the zeros apart; the sign bit can.
  EXPECT_FALSE(std::signbit(zero));
  EXPECT_FALSE(std::signbit(DecodeFloatKey(EncodeFloatKey(-0.0f))));
}

TEST(KeyEncodingTest, EncodingIntoAStringLeavesExactlyTheKey) {
  // At 11 characters this is longer than either key width, so bytes left over from the old content
  // would show in the size.
  std::string key = "hello world";
  EncodeInt32Key(7, &key);
  EXPECT_EQ(key.size(), 4u);
  EXPECT_EQ(DecodeInt32Key(key), 7);
  key = "hello world";
  EncodeInt64KeyDescending(-7, &key);
  EXPECT_EQ(key.size(), 8u);
  EXPECT_EQ(DecodeInt64KeyDescending(key), -7);
  key = "hello world";
  EncodeFloatKey(2.5f, &key);
  EXPECT_EQ(key.size(), 4u);
  EXPECT_EQ(DecodeFloatKey(key), 2.5f);
  key = "x";
  EncodeDoubleKey(-2.5, &key);  // grows a short string too
  EXPECT_EQ(key.size(), 8u);
  EXPECT_EQ(DecodeDoubleKey(key), -2.5);
}

// Sorting values and sorting their keys bytewise give the same order, and
// every key decodes to its value.
template <typename T, typename Encode, typename Decode>
void CheckOrder(std::vector<T> values, Encode encode, Decode decode, bool descending) {
  // The values must hold no NaN, since std::sort needs a consistent order.
  std::sort(values.begin(), values.end());
  if (descending) std::reverse(values.begin(), values.end());
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = encode(values[i]);
    // An ASSERT returns from this function at the first failure, so one fault does not report
    // thousands of rows.
    ASSERT_EQ(decode(key), values[i]);
    if (i == 0) continue;
    // Comparing neighbours is enough: if each key is below the next, the whole sequence is in
    // order.
    const std::string previous = encode(values[i - 1]);
    // std::string compares as unsigned bytes.
    if (values[i] == values[i - 1]) {
      ASSERT_EQ(previous, key);
    } else {
      ASSERT_LT(previous, key) << values[i - 1] << " vs " << values[i];
    }
  }
}

TEST(KeyEncodingTest, IntegerKeyOrderIsNumericOrder) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(5);
  std::vector<int32_t> v32 = {0, 1, -1, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max()};
  std::vector<int64_t> v64 = {0, 1, -1, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max()};
  for (int i = 0; i < 3000; ++i) {
    // The random shift varies the magnitude, so small numbers turn up as well as huge ones; a
    // shift of 31 leaves just 0 or -1. The repeats this creates also exercise the equal-keys
    // branch of CheckOrder.
    v32.push_back(static_cast<int32_t>(rng()) >> (rng() % 32));
    v64.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
  }
  // A lambda is needed because EncodeInt32Key is overloaded, and its bare name would not tell the
  // template which overload to take.
  CheckOrder(v32, [](int32_t v) { return EncodeInt32Key(v); },
             [](const std::string& k) { return DecodeInt32Key(k); }, false);
  CheckOrder(v32, [](int32_t v) { return EncodeInt32KeyDescending(v); },
             [](const std::string& k) { return DecodeInt32KeyDescending(k); }, true);
  CheckOrder(v64, [](int64_t v) { return EncodeInt64Key(v); },
             [](const std::string& k) { return DecodeInt64Key(k); }, false);
  CheckOrder(v64, [](int64_t v) { return EncodeInt64KeyDescending(v); },
             [](const std::string& k) { return DecodeInt64KeyDescending(k); }, true);
}

// Bits must be an unsigned type as wide as T, because sizeof(T) bytes are copied out of it.
template <typename T, typename Bits>
std::vector<T> RandomFloats(std::mt19937_64& rng) {
  std::vector<T> values = {0, -0.0, 1, -1, 2, -2,
                           std::numeric_limits<T>::infinity(),
                           -std::numeric_limits<T>::infinity(),
                           std::numeric_limits<T>::max(),
                           std::numeric_limits<T>::lowest(),
                           std::numeric_limits<T>::min(),
                           -std::numeric_limits<T>::min(),
                           std::numeric_limits<T>::denorm_min(),
                           -std::numeric_limits<T>::denorm_min()};
  // Random bit patterns reach the whole range of exponents, which evenly spread values would not.
  // The limit of 4000 includes the values listed above.
  while (values.size() < 4000) {
    const Bits bits = static_cast<Bits>(rng());
    T v;
    std::memcpy(&v, &bits, sizeof(v));
    // A NaN is unequal to itself, so it would fail the decode check and upset the sort.
    if (!std::isnan(v)) values.push_back(v);
  }
  return values;
}

TEST(KeyEncodingTest, FloatingKeyOrderIsNumericOrder) {
  std::mt19937_64 rng(9);
  // -0.0 == 0.0, so CheckOrder also asks for one key for both zeros.
  CheckOrder(RandomFloats<float, uint32_t>(rng), [](float v) { return EncodeFloatKey(v); },
             [](const std::string& k) { return DecodeFloatKey(k); }, false);
  CheckOrder(RandomFloats<double, uint64_t>(rng), [](double v) { return EncodeDoubleKey(v); },
             [](const std::string& k) { return DecodeDoubleKey(k); }, false);

  // NaNs sort outside the infinities, by their sign bit, and keep their bits.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // This NaN has a larger bit pattern than infinity, 7F F8 .. against 7F F0 .., and setting the
  // top bit keeps that order. For the negative pair negation gives 00 08 .. against 00 10 .., so
  // that NaN comes first.
  EXPECT_GT(EncodeDoubleKey(nan), EncodeDoubleKey(std::numeric_limits<double>::infinity()));
  EXPECT_LT(EncodeDoubleKey(-nan), EncodeDoubleKey(-std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(std::signbit(DecodeDoubleKey(EncodeDoubleKey(-nan))));
  EXPECT_TRUE(std::isnan(DecodeFloatKey(EncodeFloatKey(-std::nanf("")))));
  EXPECT_GT(EncodeFloatKey(std::nanf("")), EncodeFloatKey(std::numeric_limits<float>::infinity()));
}

TEST(KeyEncodingDeathTest, WrongWidthIsFatal) {
  // The pattern is a regular expression, hence the escaped brackets and dots. "hello" has 5 bytes
  // where 4 are needed.
  EXPECT_DEATH(DecodeInt32Key("hello"), "Check failed: key.size\\(\\) == sizeof\\(ui32\\) \\(5 vs\\. 4\\)");
  EXPECT_DEATH(DecodeInt64KeyDescending("1234"),
               "Check failed: key.size\\(\\) == sizeof\\(ui64\\) \\(4 vs\\. 8\\)");
  // The floating-point decoders check the width as well.
  EXPECT_DEATH(DecodeFloatKey("ab"), "Check failed: key.size\\(\\) == sizeof\\(ui32\\) \\(2 vs\\. 4\\)");
  EXPECT_DEATH(DecodeDoubleKey("hello world"),
               "Check failed: key.size\\(\\) == sizeof\\(ui64\\) \\(11 vs\\. 8\\)");
}

TEST(ParseKeyValueListTest, Table) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* text;
    bool ok;
    // What the call must append, in failing rows too: "a:1,b,c:3" stops at "b", so (a, 1) is there
    // and (c, 3) is not.
    Pairs pairs;
  } kCases[] = {
      {"a:1,,b:2,", true, {{"a", "1"}, {"b", "2"}}},
      {"a:", true, {{"a", ""}}},
      {":b", true, {{"", "b"}}},
      {" a : 1 ", true, {{" a ", " 1 "}}},
      {"", true, {}},
      {",,", true, {}},
      {"a", false, {}},
      {"a:1,b:2:3", false, {{"a", "1"}}},
      {"a:1,b,c:3", false, {{"a", "1"}}},
  };
  for (const auto& c : kCases) {
    // The entry put in beforehand shows that the parser appends to the vector and does not clear
    // it.
    Pairs pairs = {{"kept", "x"}};
    EXPECT_EQ(ParseKeyValueList(c.text, std::strlen(c.text), &pairs), c.ok) << c.text;
    Pairs expected = {{"kept", "x"}};
    expected.insert(expected.end(), c.pairs.begin(), c.pairs.end());
    EXPECT_EQ(pairs, expected) << c.text;
  }
}

}  // namespace

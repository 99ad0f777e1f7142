// Number text and escapes, each beside its reference in the same run:
//
//   - DoubleToString against protobuf's SimpleDtoa (the same text, checked
//     at start-up) and std::to_chars shortest;
//   - FloatToString against std::to_chars shortest;
//   - ReadInt32OrDefault and ParseUint32WithBase against std::from_chars
//     and absl::SimpleAtoi;
//   - UnescapeCLiteral against absl::CUnescape;
//   - Base64EscapeUnpadded against absl::Base64Escape.
//
// Each benchmark walks a fixed set of 4096 inputs, so that branch
// prediction sees realistic variety; times are per item.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/stubs/strutil.h"
#include "strings/escaping.h"
#include "strings/numbers.h"

namespace {

// Times number formatting, integer parsing, C unescaping and base64 encoding, with the competing
// routines fed the same inputs. The builder functions draw those inputs from fixed seeds, so every
// run sees the same data. The number and text sets are built on the first call and kept in
// function-local statics, which benchmarks calling the same builder share. Each benchmark fetches
// its inputs before its timing loop, so building them is not timed. The first use of the doubles
// also compares two formatters and ends the process if they disagree.
constexpr size_t kItems = 4096;

// Doubles as the message runtime meets them: a quarter each of arbitrary
// bit patterns, short decimals, integers and full-precision values of
// moderate size.
const std::vector<double>& Doubles() {
  // Allocated once and not freed, so the returned reference stays valid until the process ends and
  // no destructor runs at exit.
  static const std::vector<double>* values = [] {
    auto* v = new std::vector<double>;
    std::mt19937_64 rng(1);
    while (v->size() < kItems) {
      const uint64_t bits = rng();
      double d;
      // The count so far picks the kind, so the four kinds alternate. A rejected bit pattern hits
      // `continue` without growing the vector, and the same kind is drawn again, which keeps each
      // quarter at exactly 1024 values.
      switch (v->size() % 4) {
        case 0:
          std::memcpy(&d, &bits, 8);
          if (!std::isfinite(d)) continue;
          break;
        case 1:
          // Thousandths from -100 to 100: a remainder of 123456 gives 23456 / 1000 = 23.456. The
          // cast to signed must come before the subtraction, or small remainders would wrap around
          // to huge unsigned values.
          d = static_cast<double>(static_cast<int64_t>(bits % 200001) - 100000) / 1000;
          break;
        case 2:
          // The shift of 0 to 63 bits keeps the sign and spreads the magnitudes; at 63 only 0 or
          // -1 is left.
          d = static_cast<double>(static_cast<int64_t>(bits) >> (rng() % 64));
          break;
        default:
          // Dropping 11 bits leaves 53, which a double holds exactly. The exponent runs from -93
          // to -14, so results stay below 2^39.
          d = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(rng() % 80) - 93);
          break;
      }
      v->push_back(d);
    }
    for (const double d : *v) {
      // Checks every value before any timing that uses this set, since comparing speeds only means
      // something if both produce the same text. The %.17g in the message has enough digits to
      // identify the double exactly.
      if (DoubleToString(d) != google::protobuf::SimpleDtoa(d)) {
        std::fprintf(stderr, "DoubleToString differs from SimpleDtoa for %.17g\n", d);
        std::abort();
      }
    }
    return v;
  }();
  return *values;
}

// Half arbitrary finite bit patterns, half hundredths from -1000 to 1000, in alternation: a
// remainder of 123456 gives 234.56.
const std::vector<float>& Floats() {
  static const std::vector<float>* values = [] {
    auto* v = new std::vector<float>;
    std::mt19937 rng(2);
    while (v->size() < kItems) {
      float f;
      if (v->size() % 2 == 0) {
        const uint32_t bits = rng();
        std::memcpy(&f, &bits, 4);
        if (!std::isfinite(f)) continue;
      } else {
        f = static_cast<float>(static_cast<int>(rng() % 200001) - 100000) / 100;
      }
      v->push_back(f);
    }
    return v;
  }();
  return *values;
}

void BM_DoubleToString(benchmark::State& state) {
  const std::vector<double>& values = Doubles();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DoubleToString(values[i++ % kItems]));
  }
}
BENCHMARK(BM_DoubleToString);

void BM_SimpleDtoa(benchmark::State& state) {
  const std::vector<double>& values = Doubles();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(google::protobuf::SimpleDtoa(values[i++ % kItems]));
  }
}
BENCHMARK(BM_SimpleDtoa);

void BM_ToCharsShortestDouble(benchmark::State& state) {
  const std::vector<double>& values = Doubles();
  size_t i = 0;
  for (auto _ : state) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof(buffer), values[i++ % kItems]);
    // to_chars writes no terminating zero, so r.ptr marks the end of the text. Building a string
    // makes this reference pay for a string result, as SimpleDtoa does.
    benchmark::DoNotOptimize(std::string(buffer, r.ptr));
  }
}
BENCHMARK(BM_ToCharsShortestDouble);

void BM_FloatToString(benchmark::State& state) {
  const std::vector<float>& values = Floats();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FloatToString(values[i++ % kItems]));
  }
}
BENCHMARK(BM_FloatToString);

void BM_ToCharsShortestFloat(benchmark::State& state) {
  const std::vector<float>& values = Floats();
  size_t i = 0;
  for (auto _ : state) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof(buffer), values[i++ % kItems]);
    benchmark::DoNotOptimize(std::string(buffer, r.ptr));
  }
}
BENCHMARK(BM_ToCharsShortestFloat);

// Decimal integers of 1 to 10 digits, some negative, that fit 32 bits.
const std::vector<std::string>& IntegerTexts() {
  static const std::vector<std::string>* texts = [] {
    auto* v = new std::vector<std::string>;
    std::mt19937 rng(3);
    while (v->size() < kItems) {
      const int digits = 1 + static_cast<int>(rng() % 10);
      // Picking the digit count first keeps short numbers common; a plain 32-bit draw would nearly
      // always have 9 or 10 digits. The count is an upper bound: with 3 digits a draw can still be
      // 7.
      uint64_t value = rng() % static_cast<uint64_t>(std::pow(10.0, digits));
      // The generator yields at most 4294967295, so one halving is enough: that largest draw
      // becomes 2147483647, the int32_t maximum.
      if (value > 2147483647) value /= 2;
      v->push_back(std::to_string(value));
    }
    return v;
  }();
  return *texts;
}

void BM_ReadInt32OrDefault(benchmark::State& state) {
  const std::vector<std::string>& texts = IntegerTexts();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % kItems];
    benchmark::DoNotOptimize(ReadInt32OrDefault(t.data(), t.size(), -1));
  }
}
BENCHMARK(BM_ReadInt32OrDefault);

void BM_ParseUint32WithBase(benchmark::State& state) {
  const std::vector<std::string>& texts = IntegerTexts();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % kItems];
    uint32_t v;
    benchmark::DoNotOptimize(ParseUint32WithBase(t.data(), static_cast<int>(t.size()), &v, 10));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseUint32WithBase);

void BM_FromCharsInt32(benchmark::State& state) {
  const std::vector<std::string>& texts = IntegerTexts();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % kItems];
    // from_chars leaves v unchanged when it fails, so the preset keeps the value read below
    // defined.
    int32_t v = -1;
    std::from_chars(t.data(), t.data() + t.size(), v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FromCharsInt32);

void BM_SimpleAtoi(benchmark::State& state) {
  const std::vector<std::string>& texts = IntegerTexts();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % kItems];
    int32_t v = -1;
    // Both the success flag and the parsed number are kept alive, so the compiler can't drop
    // either part of the work.
    benchmark::DoNotOptimize(absl::SimpleAtoi(t, &v));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SimpleAtoi);

// C-escaped texts as bytes-field defaults look: mostly plain with some
// escapes (state.range(0) == 0), or escapes only (1).
const std::vector<std::string>& EscapedTexts(bool dense) {
  static const auto make = [](bool all_escapes) {
    auto* v = new std::vector<std::string>;
    std::mt19937 rng(all_escapes ? 5 : 4);
    // Each hexadecimal escape ends before a byte that is no hex digit.
    const char* const kEscapes[] = {"\\n", "\\t", "\\\\", "\\\"", "\\001", "\\377", "\\x7f-",
                                    "\\u00e9"};
    while (v->size() < 256) {
      std::string s;
      const int pieces = 4 + static_cast<int>(rng() % 24);
      for (int p = 0; p < pieces; ++p) {
        if (all_escapes || rng() % 8 == 0) {
          // The modulus must match the number of entries in kEscapes.
          s += kEscapes[rng() % 8];
        } else {
          for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) {
            s += static_cast<char>('a' + rng() % 26);
          }
        }
      }
      v->push_back(s);
    }
    return v;
  };
  // Both sets are built on the first call, whichever one is asked for.
  static const std::vector<std::string>* sparse = make(false);
  static const std::vector<std::string>* all = make(true);
  return dense ? *all : *sparse;
}

void BM_UnescapedCLiteral(benchmark::State& state) {
  const std::vector<std::string>& texts = EscapedTexts(state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) {
    // These sets hold 256 texts, not kItems, so the index wraps at the vector's own size.
    benchmark::DoNotOptimize(UnescapedCLiteral(texts[i++ % texts.size()]));
  }
}
BENCHMARK(BM_UnescapedCLiteral)->Arg(0)->Arg(1);

void BM_CUnescape(benchmark::State& state) {
  const std::vector<std::string>& texts = EscapedTexts(state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) {
    // A new string for each item, so no capacity carries over from the previous one.
    std::string out;
    benchmark::DoNotOptimize(absl::CUnescape(texts[i++ % texts.size()], &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CUnescape)->Arg(0)->Arg(1);

// The fixed seed gives both base64 benchmarks identical bytes for the same size.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(6);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_Base64EscapeUnpadded(benchmark::State& state) {
  const std::string bytes = RandomBytes(static_cast<size_t>(state.range(0)));
  // Declared outside the loop so that storage from one pass can serve the next.
  std::string out;
  for (auto _ : state) {
    Base64EscapeUnpadded(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &out);
    benchmark::DoNotOptimize(out);
  }
  // Counts input bytes, so the rates compare although the output lengths differ: 16 bytes encode
  // to 22 characters without padding and 24 with it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64EscapeUnpadded)->Arg(16)->Arg(1024);

void BM_Base64Escape(benchmark::State& state) {
  const std::string bytes = RandomBytes(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    absl::Base64Escape(bytes, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Escape)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();

#ifndef CORVA_UTIL_UTF8_INTERNAL_UTF8STATETABLE_TESTING_H_
#define CORVA_UTIL_UTF8_INTERNAL_UTF8STATETABLE_TESTING_H_

// A small replacing table built by hand for the engine's tests and fuzz
// target: it takes every exit of the 8-bit replacing walk at least once.
//
//   a            -> A            251 (set last, decided in the start block)
//   x            -> xyz          249 (grows by 2)
//   &            -> &amp; / &    249 with a markup variant (plain: &)
//   D            stop            242
//   #            do again        253 after a digit (the digit is consumed)
//   !            do again        253 at once: a faulty entry that consumes
//                                    nothing, for the engine's fatal check
//   U+00C9 É     -> é            243 (set last 1)
//   U+00DF ß     -> ss           249 (same length)
//   U+00C0 À     -> A            246 (shrink 2 to 1)
//   U+00C1 Á     -> B            250 (long index; the remap sets the next
//                                      state: the start row)
//   U+00C2 Â     -> ab           244 (set last 2)
//   U+20AC €     -> EUR          245 (set last 3)
//   U+20AD       -> $            247 (shrink 3 to 1)
//   U+20AE       -> ct           248 (shrink 3 to 2)
//   U+FF76, U+FF73, U+FF80, U+FF8A  -> U+30AB, U+30A6, U+30BF, U+30CF
//                                   252, merging a following U+FF9E/U+FF9F
// Every other well-formed character of two bytes (C2-DF), of three with the
// leads E2 or EF, and ASCII passes unchanged; other leads stop with 240.
// The start block is three rows (start, its data, after a digit);
// 256-entry rows.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/utf8/internal/utf8statetable.h"

namespace utf8_testing {

struct SyntheticTable {
  std::vector<uint8_t> states;
  std::vector<RemapEntry> remaps;
  std::string text;
  uint8_t flags[256] = {};
  Utf8StateTable table{};

  uint8_t* Row(int r) { return states.data() + 256 * r; }

  // Adds a replacement and returns its index. A `next_state` of 0 or more
  // follows the text (and take_back should carry the top bit).
  int Remap(uint8_t take_back, uint8_t add_flags, const std::string& bytes,
            int next_state = -1) {
    RemapEntry entry;
    entry.delete_bytes = take_back;
    entry.add_bytes = static_cast<uint8_t>(add_flags | (bytes.size() & 0x7F));
    entry.bytes_offset = static_cast<uint16_t>(text.size());
    remaps.push_back(entry);
    text += bytes;
    if (next_state >= 0) text += static_cast<char>(next_state);
    return static_cast<int>(remaps.size() - 1);
  }
};

inline const Utf8StateTable& SyntheticReplaceTable() {
  static SyntheticTable* const built = [] {
    auto* t = new SyntheticTable;
    // Rows: 0 start, 1 start's data, 2 after C2-DF, 3-5 its data (one, two
    // and three rows below), 6 after E2/EF's second byte... see below.
    enum { kStart, kStartData, kAfterDigit, kAfterDigitData, kTwo, kTwoBelow1, kTwoBelow2, kTwoBelow3, kE2, kE2Last,
           kE2Below1, kE2Below2, kE2Below3, kEF, kEFLast, kEFBelow1, kRows };
    t->states.assign(256 * kRows, kExitBadUtf8);
    uint8_t* start = t->Row(kStart);
    for (int b = 0; b < 0x80; ++b) start[b] = kStart;
    for (int b = 0xC2; b <= 0xDF; ++b) start[b] = kTwo;
    start[0xE2] = kE2;
    start[0xEF] = kEF;
    start['a'] = kExitSetLast1Start;
    t->Row(kStartData)['a'] = 'A';
    start['x'] = kExitRemapShort;
    t->Row(kStartData)['x'] = static_cast<uint8_t>(t->Remap(1, 0, "xyz"));
    start['&'] = kExitRemapShort;
    t->Row(kStartData)['&'] = static_cast<uint8_t>(t->Remap(1, 0x80, "&"));
    t->Remap(1, 0, "&amp;");
    start['D'] = kExitStop;
    start['!'] = kExitDoAgain;
    for (int b = '0'; b <= '9'; ++b) start[b] = kAfterDigit;
    uint8_t* digit = t->Row(kAfterDigit);
    for (int b = 0; b < 0x80; ++b) digit[b] = kStart;
    for (int b = 0xC2; b <= 0xDF; ++b) digit[b] = kTwo;
    for (int b = '0'; b <= '9'; ++b) digit[b] = kAfterDigit;
    digit['#'] = kExitDoAgain;

    uint8_t* two = t->Row(kTwo);
    for (int b = 0x80; b <= 0xBF; ++b) two[b] = kStart;
    two[0x89] = kExitSetLast1;  // C3 89 -> C3 A9
    t->Row(kTwoBelow1)[0x89] = 0xA9;
    two[0x9F] = kExitRemapShort;  // C3 9F -> ss
    t->Row(kTwoBelow1)[0x9F] = static_cast<uint8_t>(t->Remap(2, 0, "ss"));
    two[0x80] = kExitShrink2To1;  // C3 80 -> A
    t->Row(kTwoBelow1)[0x80] = 'A';
    two[0x81] = kExitRemapLong;  // C3 81 -> B, next state: start
    {
      const int index = t->Remap(0x80 | 2, 0, "B", kStart);
      t->Row(kTwoBelow1)[0x81] = static_cast<uint8_t>(index & 0xFF);
      t->Row(kTwoBelow2)[0x81] = static_cast<uint8_t>(index >> 8);
    }
    two[0x82] = kExitSetLast2;  // C3 82 -> ab
    t->Row(kTwoBelow2)[0x82] = 'a';
    t->Row(kTwoBelow1)[0x82] = 'b';

    uint8_t* e2 = t->Row(kE2);
    for (int b = 0x80; b <= 0xBF; ++b) e2[b] = kE2Last;
    uint8_t* e2_last = t->Row(kE2Last);
    for (int b = 0x80; b <= 0xBF; ++b) e2_last[b] = kStart;
    e2_last[0xAC] = kExitSetLast3;  // E2 82 AC -> EUR
    t->Row(kE2Below3)[0xAC] = 'E';
    t->Row(kE2Below2)[0xAC] = 'U';
    t->Row(kE2Below1)[0xAC] = 'R';
    e2_last[0xAD] = kExitShrink3To1;  // -> $
    t->Row(kE2Below1)[0xAD] = '$';
    e2_last[0xAE] = kExitShrink3To2;  // -> ct
    t->Row(kE2Below2)[0xAE] = 'c';
    t->Row(kE2Below1)[0xAE] = 't';

    uint8_t* ef = t->Row(kEF);
    for (int b = 0x80; b <= 0xBF; ++b) ef[b] = kEFLast;
    uint8_t* ef_last = t->Row(kEFLast);
    for (int b = 0x80; b <= 0xBF; ++b) ef_last[b] = kStart;
    // The kana letters end on distinct bytes (B6, B3, 80, 8A), whatever
    // their second byte.
    const struct {
      uint8_t last;
      const char* to;
    } kana[] = {{0xB6, "\xE3\x82\xAB"}, {0xB3, "\xE3\x82\xA6"}, {0x80, "\xE3\x82\xBF"},
                {0x8A, "\xE3\x83\x8F"}};
    for (const auto& k : kana) {
      ef_last[k.last] = kExitRemapKana;
      t->Row(kEFBelow1)[k.last] = static_cast<uint8_t>(t->Remap(3, 0, k.to));
    }

    for (int b = 0; b < 256; ++b) {
      t->flags[b] = (b < 0x20 || b >= 0x7F || b == 'a' || b == 'x' || b == '&' || b == 'D' ||
                     b == '!' || (b >= '0' && b <= '9'))
                        ? 1
                        : 0;
    }
    t->table = Utf8StateTable{0,       3 * 256,
                              static_cast<uint32_t>(t->states.size()), 12,
                              8,       1,
                              0x20202020, 0x01010101,
                              t->states.data(), t->remaps.data(),
                              reinterpret_cast<const uint8_t*>(t->text.data()), t->flags};
    return t;
  }();
  return built->table;
}

}  // namespace utf8_testing

#endif  // CORVA_UTIL_UTF8_INTERNAL_UTF8STATETABLE_TESTING_H_

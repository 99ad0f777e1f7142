/*
 * Runs precompiled UTF-8 tables over text in three ways: scanning, rewriting and looking up a
 * value per character. Scanning alternates an 8-byte skip with a byte-by-byte table walk, while
 * rewriting copies each byte out first and then lets the table's exit code patch, shorten or
 * replace what was just written. One template, ReplaceOnce, serves both entry widths through the
 * Narrow and Wide traits, and the outer replace calls loop over it for as long as a table asks for
 * another round. The lookups skip exit codes altogether: the lead byte gives the length, and the
 * entry reached at the last byte is the value. Scans and rewrites report counts that callers add
 * to their pointers to resume.
 */
#include "util/utf8/internal/utf8statetable.h"

#include <cstddef>
#include <cstring>

#include "base/logging.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/utf8charlength.h"

namespace {

// Builds the value from single bytes, so neither the alignment of p nor the host's byte order
// matters. Four readable bytes are required.
inline uint32_t LoadLittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What the two entry widths differ in.
struct Narrow {
  using Entry = uint8_t;
  static bool IsExit(Entry e) { return e >= kExitBadUtf8; }
  static int ExitCode(Entry e) { return e; }
  static uint8_t Low(Entry e) { return e; }
  static uint8_t High(Entry) { return 0; }
};
// A 16-bit entry packs two output bytes, with the earlier one in the high half: 0xC3A9 writes C3
// and then A9. The smallest exit, 0x8000, becomes 32768 - 32528 = 240, so one switch handles both
// widths.
struct Wide {
  using Entry = uint16_t;
  static bool IsExit(Entry e) { return (e & 0x8000) != 0; }
  static int ExitCode(Entry e) { return e - kExit16Offset; }
  static uint8_t Low(Entry e) { return static_cast<uint8_t>(e); }
  static uint8_t High(Entry e) { return static_cast<uint8_t>(e >> 8); }
};

// One replacing pass (the body of GenericReplace and of one round of
// GenericReplace2). The output copies every input byte before the byte's
// entry is looked up; the free output never drops below the unread input,
// which is what makes that copy safe.
template <typename W>
int ReplaceOnce(const Utf8StateTableOf<typename W::Entry>& table, const char* src,
                int src_length, char* dst, int dst_capacity, bool is_plain_text,
                int* bytes_consumed, int* bytes_filled, int* chars_changed,
                OffsetMap* offsetmap) {
  using Entry = typename W::Entry;
  *bytes_consumed = 0;
  *bytes_filled = 0;
  *chars_changed = 0;
  if (src_length < 0) src_length = 0;
  // This establishes the invariant that free output is at least as large as unread input. A plain
  // copy uses one byte of each and shrinking only adds slack, so only the growing remap exits need
  // a further capacity test.
  if (dst_capacity < src_length) {
    if (offsetmap != nullptr) offsetmap->Invalidate();
    return kExitOutputFull;
  }
  const auto* const isrc = reinterpret_cast<const uint8_t*>(src);
  const uint8_t* s = isrc;
  const uint8_t* const slimit = isrc + src_length;
  auto* const idst = reinterpret_cast<uint8_t*>(dst);
  uint8_t* d = idst;
  uint8_t* const dlimit = idst + dst_capacity;
  const Entry* const tbl0 = table.states + table.start_state;
  const Entry* tbl = tbl0;
  const int shift = table.row_shift;
  const ptrdiff_t width = ptrdiff_t{1} << shift;
  const uint8_t* edit_point = isrc;  // source offset up to which edits are recorded
  int changes = 0;
  int e = kExitDone;
  uint8_t c = 0;
  // The cast to an unsigned type makes one comparison cover both bounds. Being in the start block
  // means that the walk stands between characters, which the end-of-input and stop handling rely
  // on.
  auto in_start = [&](const Entry* row) {
    return static_cast<size_t>(row - tbl0) < table.start_state_size;
  };
  // Unchanged stretches are recorded lazily: edit_point lags behind s until a length change or the
  // end of the pass flushes the gap as one run. Same-length rewrites count as unchanged here,
  // since only offsets matter to the map.
  auto unchanged_to = [&](const uint8_t* p) {
    if (offsetmap != nullptr && p > edit_point) offsetmap->AddUnchanged(p - edit_point);
    if (p > edit_point) edit_point = p;
  };
  // Records that the `dropped` source bytes just before `s` gave no output
  // of their own.
  auto dropped_before_s = [&](int dropped) {
    unchanged_to(s - dropped);
    if (offsetmap != nullptr) offsetmap->AddReplace(dropped, 0);
    edit_point = s;
  };

  for (;;) {
    if (s >= slimit) {
      if (in_start(tbl)) {
        e = kExitDone;
      } else {
        // Ends inside a character: back to its lead byte.
        const uint8_t* p = s - 1;
        while (p > isrc && IsUtf8ContinuationByte(*p)) --p;
        // The bytes of the unfinished character were copied one for one, so the output steps back
        // by the same number as the input.
        d -= s - p;
        s = p;
        e = kExitBadUtf8;
      }
      break;
    }
    c = *s++;
    *d++ = c;
    const Entry entry = tbl[c];
    if (!W::IsExit(entry)) {
      // Widening before the shift keeps large row numbers intact. With a row_shift of 6, entry 5
      // selects the row 320 entries after the start block.
      tbl = tbl0 + (static_cast<size_t>(entry) << shift);
      continue;
    }
    e = W::ExitCode(entry);
    switch (e) {
      // The set-last exits overwrite bytes already copied to the output. Input and output lengths
      // stay equal, so neither d nor the offset map needs an update.
      case kExitSetLast1:
        d[-1] = W::Low(tbl[c + width]);
        break;
      case kExitSetLast2:
        if (sizeof(Entry) == 1) {
          d[-2] = W::Low(tbl[c + 2 * width]);
          d[-1] = W::Low(tbl[c + width]);
        } else {
          d[-2] = W::High(tbl[c + width]);
          d[-1] = W::Low(tbl[c + width]);
        }
        break;
      case kExitSetLast3:
        // Narrow tables keep one output byte per row, with the last byte in the nearest row and
        // earlier bytes further on. Wide tables fit the last two bytes into the nearest row.
        if (sizeof(Entry) == 1) {
          d[-3] = W::Low(tbl[c + 3 * width]);
          d[-2] = W::Low(tbl[c + 2 * width]);
          d[-1] = W::Low(tbl[c + width]);
        } else {
          d[-3] = W::Low(tbl[c + 2 * width]);
          d[-2] = W::High(tbl[c + width]);
          d[-1] = W::Low(tbl[c + width]);
        }
        break;
      // The shrink exits write the shorter form at the start of the character's output and then
      // pull d back over the leftover. For 3 to 1, d[-3] is written, two source bytes are recorded
      // as dropped and d moves back by 2.
      case kExitShrink2To1:
        d[-2] = W::Low(tbl[c + width]);
        dropped_before_s(1);
        d -= 1;
        break;
      case kExitShrink3To1:
        d[-3] = W::Low(tbl[c + width]);
        dropped_before_s(2);
        d -= 2;
        break;
      case kExitShrink3To2:
        if (sizeof(Entry) == 1) {
          d[-3] = W::Low(tbl[c + 2 * width]);
          d[-2] = W::Low(tbl[c + width]);
        } else {
          d[-3] = W::High(tbl[c + width]);
          d[-2] = W::Low(tbl[c + width]);
        }
        dropped_before_s(1);
        d -= 1;
        break;
      case kExitSetLast1Start:
        d[-1] = W::Low(tbl[c + 256]);
        break;
      case kExitRemapShort:
      case kExitRemapLong:
      case kExitRemapKana: {
        if (sizeof(Entry) != 1 && e == kExitRemapKana) goto stop;
        // The start block's rows are 256 wide whatever the table's rows.
        const ptrdiff_t below = in_start(tbl) ? 256 : width;
        int index;
        if (sizeof(Entry) == 1) {
          index = W::Low(tbl[c + below]);
          if (e == kExitRemapLong) index += W::Low(tbl[c + 2 * below]) << 8;
        } else {
          // A wide table holds a long index in a single entry, whereas a narrow one splits it, low
          // byte first, over two rows.
          index = e == kExitRemapLong ? static_cast<int>(tbl[c + below]) : W::Low(tbl[c + below]);
        }
        const RemapEntry* remap = &table.remaps[index];
        // The markup variant must directly follow its plain entry in the remap array, because it
        // is reached by stepping one entry on.
        if ((remap->add_bytes & 0x80) != 0 && !is_plain_text) ++remap;
        const int take_back = remap->delete_bytes & 0x7F;
        const int add = remap->add_bytes & 0x7F;
        uint8_t* const at = d - take_back;
        // Keeps the invariant after the replacement. With 10 bytes free from `at`, 5 to add and 6
        // unread, 5 < 6 stops the pass. The test comes before the copy, so the whole character can
        // still be given back.
        if ((dlimit - at) - add < slimit - s) {
          e = kExitOutputFull;
          goto stop;
        }
        const uint8_t* const text = table.remap_text + remap->bytes_offset;
        std::memcpy(at, text, add);
        d = at + add;
        ++changes;
        // Only the net length difference reaches the map. Taking back 2 bytes and adding 3 records
        // one inserted byte after s; taking back 3 and adding 2 records one dropped source byte.
        if (add > take_back) {
          unchanged_to(s);
          if (offsetmap != nullptr) offsetmap->AddReplace(0, add - take_back);
        } else if (add < take_back) {
          dropped_before_s(take_back - add);
        }
        if ((remap->delete_bytes & 0x80) != 0) {
          // The next state is stored right after the replacement text, high byte first in wide
          // tables. The walk goes on from that row instead of the start block, so a replacement
          // can depend on what follows it.
          size_t next = text[add];
          if (sizeof(Entry) != 1) next = next << 8 | text[add + 1];
          tbl = tbl0 + (next << shift);
          continue;
        }
        // The mark is itself a three-byte character, EF BE 9E (voiced) or EF BE 9F (semi-voiced),
        // hence the test for three unread bytes. Here c is still the last source byte of the
        // letter, which tells which letter was written.
        if (e == kExitRemapKana && slimit - s >= 3 && s[0] == 0xEF && s[1] == 0xBE) {
          // A half-width sound mark merges into the letter just written.
          bool merged = false;
          // These last bytes belong to the half-width ha, hi, fu, he and ho. Full-width forms are
          // ordered plain, voiced, semi-voiced, so adding 2 turns E3 83 8F into E3 83 91.
          if (s[2] == 0x9F && c >= 0x8A && c <= 0x8E) {
            d[-1] = static_cast<uint8_t>(d[-1] + 2);
            merged = true;
          } else if (s[2] == 0x9E) {
            // Voicing is normally the next code point, but for ta the last byte is already BF: E3
            // 82 BF must become E3 83 80, so the carry into the middle byte is written out.
            if (c == 0x80) {
              d[-2] = 0x83;
              // No further change is counted for a merge: the letter and its mark together make
              // one replacement.
              d[-1] = 0x80;
            } else if (c == 0xB3) {
              // Voiced u is not next to plain u in the katakana block: E3 82 A6 becomes E3 83 B4,
              // so both trailing bytes are set.
              d[-2] = 0x83;
              d[-1] = 0xB4;
            } else {
              d[-1] = static_cast<uint8_t>(d[-1] + 1);
            }
            merged = true;
          }
          if (merged) {
            // The mark is consumed without ever being copied, so d stays put and the map records
            // three source bytes with no output.
            s += 3;
            dropped_before_s(3);
          }
        }
        tbl = tbl0;
        continue;
      }
      default:
        goto stop;
    }
    // The set-last and shrink exits.
    ++changes;
    tbl = tbl0;
  }
  goto done;

stop:
  // Give back the character that stopped the walk.
  if (in_start(tbl)) {
    --s;
    --d;
  } else {
    // s is one past the stopping byte, so s - 2 is the byte before it, either the lead or a
    // continuation byte. For E3 81 41 stopped at 41, this lands on 81 and the loop then moves back
    // to E3.
    s -= 2;
    d -= 2;
    while (s > isrc && IsUtf8ContinuationByte(*s)) {
      --s;
      --d;
    }
  }

done:
  // Flushes the unchanged tail after the last length change. Each round starts its own edit_point,
  // so the next round's records follow on from here.
  unchanged_to(s);
  *bytes_consumed = static_cast<int>(s - isrc);
  *bytes_filled = static_cast<int>(d - idst);
  *chars_changed = changes;
  return e;
}

// `bytes_consumed`: how far one round of GenericScan moved before it
// stopped with `e`.
void CheckScanProgress(int e, const int* bytes_consumed) {
  CHECK((e != kExitDoAgain) || (*bytes_consumed > 0))
      << "Internal error: GenericScan source pointer did not advance.";
}

}  // namespace

int GenericScan(const Utf8StateTable& table, const char* str, int str_length,
                int* bytes_consumed) {
  *bytes_consumed = 0;
  if (str_length <= 0) return kExitDone;
  const auto* const isrc = reinterpret_cast<const uint8_t*>(str);
  const uint8_t* s = isrc;
  const uint8_t* const slimit = isrc + str_length;
  const uint8_t* const tbl0 = table.states + table.start_state;
  const int shift = table.row_shift;
  const uint32_t fast_low = table.fast_low;
  const uint32_t fast_high_add = table.fast_high_add;
  const uint8_t* const flags = table.fast_flags;
  int e;
  for (;;) {
    const uint8_t* const round_start = s;
    // Skip 8 plain bytes at a time.
    while (slimit - s >= 8) {
      const uint32_t lo = LoadLittleEndian32(s);
      const uint32_t hi = LoadLittleEndian32(s + 4);
      const uint32_t test =
          (lo - fast_low) | (lo + fast_high_add) | (hi - fast_low) | (hi + fast_high_add);
      // A byte below fast_low sets its top bit in the subtraction, and one too high sets it in the
      // addition: with 0x20 and 0x01, both 0x1F and 0x7F trip it. Borrows between neighbouring
      // bytes can raise false alarms, so the flags decide whether the skip really ends.
      if ((test & 0x80808080u) != 0) {
        if ((flags[s[0]] | flags[s[1]] | flags[s[2]] | flags[s[3]]) != 0) break;
        if ((flags[s[4]] | flags[s[5]] | flags[s[6]] | flags[s[7]]) != 0) {
          s += 4;
          break;
        }
      }
      s += 8;
    }
    // Then byte by byte.
    const uint8_t* tbl = tbl0;
    e = kExitDone;
    // Once this walk begins, the 8-byte skip is not tried again until a table entry yields
    // kExitDoAgain and a new round starts.
    while (s < slimit) {
      const uint8_t entry = tbl[*s];
      if (entry >= kExitBadUtf8) {
        e = entry;
        break;
      }
      tbl = tbl0 + (static_cast<size_t>(entry) << shift);
      ++s;
    }
    const bool in_start = static_cast<size_t>(tbl - tbl0) < table.start_state_size;
    if (!in_start) {
      // Stopped inside a character: back to its lead byte.
      const uint8_t* p = s - 1;
      while (p > isrc && IsUtf8ContinuationByte(*p)) --p;
      s = p;
      // Input that runs out inside a character counts as malformed, while an exit raised there
      // keeps its own code.
      if (e == kExitDone) e = kExitBadUtf8;
    }
    // A faulty table that asks for another round where this one began
    // would scan forever.
    const int advanced = static_cast<int>(s - round_start);
    CheckScanProgress(e, &advanced);
    if (e != kExitDoAgain) break;
  }
  *bytes_consumed = static_cast<int>(s - isrc);
  return e;
}

int GenericReplace(const Utf8StateTable& table, const char* src, int src_length, char* dst,
                   int dst_capacity, bool is_plain_text, int* bytes_consumed, int* bytes_filled,
                   int* chars_changed, OffsetMap* offsetmap) {
  const int e = ReplaceOnce<Narrow>(table, src, src_length, dst, dst_capacity, is_plain_text,
                                    bytes_consumed, bytes_filled, chars_changed, offsetmap);
  // Without progress, GenericReplaceAll would repeat the same call with the same arguments
  // forever.
  CHECK((e != kExitDoAgain) || (*bytes_consumed > 0))
      << "Internal error: GenericReplace source pointer did not advance.";
  return e;
}

int GenericReplaceAll(const Utf8StateTable& table, const char* src, int src_length, char* dst,
                      int dst_capacity, bool is_plain_text, int* bytes_consumed,
                      int* bytes_filled, int* chars_changed, OffsetMap* offsetmap) {
  int consumed = 0, filled = 0, changed = 0;
  int e;
  for (;;) {
    int c, f, n;
    // Each round leaves at least as much free output as unread input, so once the first round
    // passes the capacity test on entry, later rounds pass it too.
    e = GenericReplace(table, src + consumed, src_length - consumed, dst + filled,
                       dst_capacity - filled, is_plain_text, &c, &f, &n, offsetmap);
    consumed += c;
    filled += f;
    changed += n;
    if (e != kExitDoAgain) break;
  }
  *bytes_consumed = consumed;
  *bytes_filled = filled;
  *chars_changed = changed;
  return e;
}

namespace {

// `e` is the 16-bit form of the exit.
void CheckReplace2Progress(int e, const int* bytes_consumed) {
  CHECK((e != kExitDoAgain_2) || (*bytes_consumed > 0))
      << "Internal error: GenericReplace2 source pointer did not advance.";
}

}  // namespace

int GenericReplace2(const Utf8StateTable2& table, const char* src, int src_length, char* dst,
                    int dst_capacity, bool is_plain_text, int* bytes_consumed, int* bytes_filled,
                    int* chars_changed, OffsetMap* offsetmap) {
  int consumed = 0, filled = 0, changed = 0;
  int e;
  for (;;) {
    int c, f, n;
    e = ReplaceOnce<Wide>(table, src + consumed, src_length - consumed, dst + filled,
                          dst_capacity - filled, is_plain_text, &c, &f, &n, offsetmap);
    consumed += c;
    filled += f;
    changed += n;
    // The exit code arrives in its 8-bit form and is shifted back up, because the check compares
    // it with the 16-bit constant.
    CheckReplace2Progress(e + kExit16Offset, &c);
    if (e != kExitDoAgain) break;
  }
  *bytes_consumed = consumed;
  *bytes_filled = filled;
  *chars_changed = changed;
  return e;
}

namespace {

// The length of the character a lead byte starts, for the property walks:
// 0 for a byte that cannot start one (0x80-0xBF, 0xF8-0xFF).
inline int LeadLength(uint8_t b) {
  // Only the length is judged here. C0, C1 and F5 to F7 also get a length, although well-formed
  // UTF-8 never uses them.
  if (b < 0x80) return 1;
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  return 0;
}

// Every entry but the last names the next row, and the last is the character's value. For C3 A9
// with a row_shift of 6 and a first entry of 2, the value sits at 128 + 0xA9 = 297 from the start
// block. No entry is tested for being an exit, and `length` must be at least 1.
template <typename Entry>
Entry PropertyWalk(const Utf8StateTableOf<Entry>& table, const uint8_t* s, int length) {
  const Entry* const tbl0 = table.states + table.start_state;
  Entry e = tbl0[s[0]];
  for (int i = 1; i < length; ++i) {
    e = (tbl0 + (static_cast<size_t>(e) << table.row_shift))[s[i]];
  }
  return e;
}

template <typename Entry>
Entry Property(const Utf8StateTableOf<Entry>& table, const uint8_t** src, int* src_length) {
  if (*src_length <= 0) return 0;
  const uint8_t* s = *src;
  const int length = LeadLength(s[0]);
  // Stepping over one byte keeps a caller's loop moving through bad input. The 0 returned looks
  // the same as a character whose value is 0.
  if (length == 0 || length > *src_length) {
    *src += 1;
    *src_length -= 1;
    return 0;
  }
  const Entry e = PropertyWalk(table, s, length);
  *src += length;
  *src_length -= length;
  return e;
}

// HasGenericProperty's length: no limit, a lead byte that cannot start a
// character walks four bytes.
inline int UncheckedLength(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b < 0xE0) return 2;
  if (b >= 0xE0 && b < 0xF0) return 3;
  return 4;
}

}  // namespace

uint8_t GenericProperty(const Utf8StateTable& table, const uint8_t** src, int* src_length) {
  return Property(table, src, src_length);
}

bool HasGenericProperty(const Utf8StateTable& table, const char* src) {
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  return PropertyWalk(table, s, UncheckedLength(s[0])) != 0;
}

uint8_t GenericPropertyWide(const Utf8StateTable& table, const uint8_t** src, int* src_length) {
  if (*src_length <= 0) return 0;
  const uint8_t* s = *src;
  const int length = LeadLength(s[0]);
  if (length == 0 || length > *src_length) {
    *src += 1;
    *src_length -= 1;
    return 0;
  }
  const uint8_t* const tbl0 = table.states + table.start_state;
  const int shift = table.row_shift;
  uint8_t e;
  if (length < 3) {
    e = PropertyWalk(table, s, length);
  } else {
    int i = 0;
    e = tbl0[s[i++]];
    if (length == 4) e = (tbl0 + (static_cast<size_t>(e) << shift))[s[i++]];
    // Wide step to the row after the lead, then a signed step.
    const uint8_t* row = tbl0 + (static_cast<size_t>(e) << (shift + 4));
    const int step = static_cast<int8_t>(row[s[i++]]);
    // The second step is relative and may go backwards: 0xFE reads as -2, which moves 128 entries
    // back when rows are 64 wide. Multiplying avoids left-shifting a negative number.
    row += static_cast<ptrdiff_t>(step) * (ptrdiff_t{1} << shift);
    e = row[s[i]];
  }
  *src += length;
  *src_length -= length;
  return e;
}

uint16_t GenericProperty2(const Utf8StateTable2& table, const uint8_t** src, int* src_length) {
  return Property(table, src, src_length);
}

bool HasGenericProperty2(const Utf8StateTable2& table, const char* src) {
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  return PropertyWalk(table, s, UncheckedLength(s[0])) != 0;
}

int GenericSpan2(const Utf8StateTable2& table, const char* src, int src_length,
                 int* bytes_consumed) {
  const auto* const isrc = reinterpret_cast<const uint8_t*>(src);
  const uint8_t* s = isrc;
  int left = src_length < 0 ? 0 : src_length;
  int e = kExitDone;
  while (left > 0) {
    const int length = LeadLength(s[0]);
    // Checking the length first keeps the walk from reading past the input when the last character
    // is cut short.
    if (length == 0 || length > left) {
      e = kExitBadUtf8;
      break;
    }
    // Leaves e at kExitDone, so a caller tells a character with a value from the end of the text
    // by comparing *bytes_consumed with src_length.
    if (PropertyWalk(table, s, length) != 0) break;
    s += length;
    left -= length;
  }
  *bytes_consumed = static_cast<int>(s - isrc);
  return e;
}

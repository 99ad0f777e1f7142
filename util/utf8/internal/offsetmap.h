#ifndef CORVA_UTIL_UTF8_INTERNAL_OFFSETMAP_H_
#define CORVA_UTIL_UTF8_INTERNAL_OFFSETMAP_H_

// OffsetMap: the record of how a rewrite of a text changed byte lengths, as
// a list of steps (n bytes kept unchanged, or o source bytes replaced by m
// destination bytes), so that offsets in the rewritten text map back to the
// source and forward again. A thin layer over ICU's edit list (icu::Edits).
//
// The rewriting functions of util/utf8/internal append to a map while they
// work; a map also composes with another, prints itself, and saves and
// restores itself as a byte string:
//
//   "OffEdits1", then the number of steps as a varint, then per step:
//     0-190    an unchanged span of that many bytes
//     191      an unchanged span whose length follows as a varint
//     192-255  a change: bits 3-5 the old length o, bits 0-2 the new length
//              m (7: the length follows as a varint, o's before m's)
//
// Not thread-safe: queries rebuild a cached iterator, so even const use
// from two threads needs the caller's lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "unicode/edits.h"

class OffsetMap {
 public:
  OffsetMap();
  OffsetMap(const OffsetMap& other);
  OffsetMap& operator=(const OffsetMap& other);
  ~OffsetMap();

  // A map holding the steps of a saved form (SerializeEdits), or null when
  // `serialized_offset_map` is not one: it lacks the magic, is cut short,
  // holds an over-long varint, or a length above INT32_MAX.
  static std::unique_ptr<OffsetMap> FromSerialized(std::string_view serialized_offset_map);

  // ---- Building (the rewriting functions use these) ----

  // `length` unchanged bytes; 0 or less adds nothing.
  void AddUnchanged(int64_t length);
  // `old_length` source bytes became `new_length` destination bytes.
  void AddReplace(int64_t old_length, int64_t new_length);
  // Appends the steps of another map (or edit list), in order.
  void AppendEdits(const OffsetMap& other);
  void AppendEdits(const icu::Edits& edits);
  // Empties the map.
  void Reset();
  // Tells the map that its cached query position is stale.
  void Invalidate() { iterator_valid_ = false; }

  // ---- Queries ----

  // The source offset of destination offset `offset` (0 on an ICU failure,
  // which is logged).
  int MapBack(int offset) const;
  // The destination offset of source offset `offset`.
  int MapForward(int offset) const;
  // As MapBack (MapForward), then moved down to the start of the character
  // of the source (destination) text that holds it, unless a character
  // ends exactly there.
  int MapBackToCharBoundary(int offset, std::string_view source,
                            std::string_view destination) const;
  int MapForwardToCharBoundary(int offset, std::string_view source,
                               std::string_view destination) const;

  // "{Offsetmap icu::Edits:" then per step " =n", " o->m", " -o" or " +m",
  // then "}".
  std::string DebugString() const;
  // The saved form described above.
  std::string SerializeEdits() const;

  const icu::Edits& edits() const { return edits_; }

 private:
  friend bool ComposeOffsetMaps(const OffsetMap& g, const OffsetMap& f, OffsetMap* result);

  // The fine iterator over edits_, rebuilt when stale.
  icu::Edits::Iterator& Iterator() const;

  icu::Edits edits_;
  mutable icu::Edits::Iterator iterator_;
  mutable bool iterator_valid_ = false;
};

// Resets `result` and fills it with f followed by g (f's destination is g's
// source). Returns false when ICU fails: silently when the lengths do not
// chain (f's destination length differs from g's source length), with the
// ICU error logged otherwise.
bool ComposeOffsetMaps(const OffsetMap& g, const OffsetMap& f, OffsetMap* result);

#endif  // CORVA_UTIL_UTF8_INTERNAL_OFFSETMAP_H_

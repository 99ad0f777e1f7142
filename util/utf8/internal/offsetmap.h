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
// Both texts are at most INT32_MAX bytes long (ICU's offsets are int32_t).
// A step that would take either text past that, and ICU's own failures
// while the list grows (memory), put the map in a failed state instead of
// wrapping: the step is not recorded, later steps are ignored, ok() is
// false, every offset query answers 0 and logs ICU's name for the failure
// (U_INDEX_OUTOFBOUNDS_ERROR for a text too long) at ERROR severity,
// SerializeEdits refuses, and ComposeOffsetMaps with such a map fails.
// Reset() makes the map empty and sound again.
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
  // `old_length` source bytes became `new_length` destination bytes (a
  // negative length counts as 0).
  void AddReplace(int64_t old_length, int64_t new_length);
  // Appends the steps of another map (or edit list), in order; `other` may
  // be this map itself. A failed `other` fails this map, and so does an
  // edit list holding an unchanged span longer than INT32_MAX bytes (which
  // ICU's own iterator shows wrapped to 32 bits): the steps before it stay.
  void AppendEdits(const OffsetMap& other);
  void AppendEdits(const icu::Edits& edits);
  // Empties the map; it is sound again.
  void Reset();
  // Tells the map that its cached query position is stale.
  void Invalidate() { iterator_valid_ = false; }

  // ---- Queries ----

  // False once the map has failed (see above).
  bool ok() const;

  // The source offset of destination offset `offset` (0 on an ICU failure
  // or on a failed map, either logged).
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
  // then "}". A failed map shows the steps recorded before the failure and
  // then " failed:" and ICU's name for it, e.g.
  // "{Offsetmap icu::Edits: =5 failed:U_INDEX_OUTOFBOUNDS_ERROR}".
  std::string DebugString() const;
  // The saved form described above; an empty string (which FromSerialized
  // refuses) for a failed map.
  std::string SerializeEdits() const;

  // The edit list; of a failed map, the steps recorded before the failure.
  const icu::Edits& edits() const { return edits_; }

 private:
  friend bool ComposeOffsetMaps(const OffsetMap& g, const OffsetMap& f, OffsetMap* result);

  // The fine iterator over edits_, rebuilt when stale.
  icu::Edits::Iterator& Iterator() const;
  // U_ZERO_ERROR, or why the map failed.
  UErrorCode Status() const;
  // Records the map's first failure.
  void Fail(UErrorCode status);
  // Counts a step of `old_length` source and `new_length` destination
  // bytes into the texts' lengths; false (and the map failed, or already
  // so) when either would pass INT32_MAX.
  bool Grow(int64_t old_length, int64_t new_length);
  // Sets the lengths from the steps of edits_ (after ICU filled it).
  void Recount();

  icu::Edits edits_;
  mutable icu::Edits::Iterator iterator_;
  mutable bool iterator_valid_ = false;
  // The lengths of the source and destination texts so far.
  int64_t source_length_ = 0;
  int64_t destination_length_ = 0;
  // A failure of the map itself (a text too long); ICU's own failures stay
  // in edits_.
  UErrorCode status_ = U_ZERO_ERROR;
};

// Resets `result` and fills it with f followed by g (f's destination is g's
// source). Returns false when ICU fails: silently when the lengths do not
// chain (f's destination length differs from g's source length), with the
// ICU error logged otherwise. A failed f or g gives false, with its
// failure logged, and a failed result. `result` may be f or g.
bool ComposeOffsetMaps(const OffsetMap& g, const OffsetMap& f, OffsetMap* result);

#endif  // CORVA_UTIL_UTF8_INTERNAL_OFFSETMAP_H_

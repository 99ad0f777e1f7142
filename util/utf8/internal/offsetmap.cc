#include "util/utf8/internal/offsetmap.h"

#include <cstdint>
#include <string>

#include "base/stringprintf.h"
#include "i18n/icu/errorcode.h"
#include "unicode/utypes.h"
#include "util/coding/varint.h"
#include "util/utf8/internal/utf8charlength.h"

namespace {

constexpr char kMagic[] = "OffEdits1";
constexpr size_t kMagicLength = 9;
// The first byte of an unchanged span whose length follows as a varint;
// smaller first bytes are the length itself.
constexpr uint8_t kLongUnchanged = 191;
constexpr uint8_t kChangeBit = 0xC0;

// Reads one 32-bit varint at *p (below `limit`) that fits ICU's int32_t
// lengths.
bool ReadLength(const char** p, const char* limit, int32_t* out) {
  uint32_t v;
  const char* next = ParseVarint32WithLimit(*p, limit, &v);
  if (next == nullptr || v > static_cast<uint32_t>(INT32_MAX)) return false;
  *p = next;
  *out = static_cast<int32_t>(v);
  return true;
}

// ICU's iterator adds up the units of an unchanged span in an int32_t, so
// an edit list that a caller filled with 2^32 + 5 unchanged bytes shows
// them as 5. The span's own units tell its true length: those the
// iterator stepped over, each unchanged unit u standing for u + 1 bytes.
// ICU keeps the units and the iterator's position private; an explicit
// instantiation may name private members, and that is how they are read
// here (the names are checked by the compiler, the units against ICU's
// own sum).
template <typename Tag, typename Tag::Type kMember>
struct PrivateMember {
  friend typename Tag::Type Member(Tag) { return kMember; }
};
struct IteratorUnits {
  using Type = const uint16_t* icu::Edits::Iterator::*;
  friend Type Member(IteratorUnits);
};
struct IteratorPosition {
  using Type = int32_t icu::Edits::Iterator::*;
  friend Type Member(IteratorPosition);
};
template struct PrivateMember<IteratorUnits, &icu::Edits::Iterator::array>;
template struct PrivateMember<IteratorPosition, &icu::Edits::Iterator::index>;

// The largest unit of an unchanged span (4096 bytes).
constexpr uint16_t kLongestUnchangedUnit = 0x0FFF;

// The length of the unchanged span that `it` has just stepped over, from
// its units at [first, the iterator's position); -1 when they are not
// unchanged units adding up to what the iterator reports.
int64_t UnchangedSpanLength(const icu::Edits::Iterator& it, int32_t first) {
  const uint16_t* const units = it.*Member(IteratorUnits{});
  const int32_t end = it.*Member(IteratorPosition{});
  int64_t length = 0;
  for (int32_t k = first; k < end; ++k) {
    if (units[k] > kLongestUnchangedUnit) return -1;
    length += units[k] + 1;
  }
  if (length == 0 || static_cast<uint32_t>(length) != static_cast<uint32_t>(it.oldLength())) {
    return -1;
  }
  return length;
}

// The offset `k` of `text` moved down to a character start, unless a
// character ends exactly at k.
int SnapToCharStart(int k, std::string_view text) {
  if (k <= 0) return k;
  if (static_cast<size_t>(k) > text.size()) return k;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  int j = k - 1;
  while (j > 0 && IsUtf8ContinuationByte(s[j])) --j;
  if (IsUtf8ContinuationByte(s[j])) return 0;
  return j + Utf8LengthByLeadByte(s[j]) == k ? k : j;
}

}  // namespace

OffsetMap::OffsetMap() = default;

OffsetMap::OffsetMap(const OffsetMap& other)
    : edits_(other.edits_),
      source_length_(other.source_length_),
      destination_length_(other.destination_length_),
      status_(other.status_) {}

OffsetMap& OffsetMap::operator=(const OffsetMap& other) {
  if (this != &other) {
    edits_ = other.edits_;
    iterator_valid_ = false;
    source_length_ = other.source_length_;
    destination_length_ = other.destination_length_;
    status_ = other.status_;
  }
  return *this;
}

OffsetMap::~OffsetMap() = default;

std::unique_ptr<OffsetMap> OffsetMap::FromSerialized(std::string_view serialized_offset_map) {
  if (serialized_offset_map.compare(0, kMagicLength, kMagic, kMagicLength) != 0) return nullptr;
  const char* p = serialized_offset_map.data() + kMagicLength;
  const char* const limit = serialized_offset_map.data() + serialized_offset_map.size();
  int32_t count;
  if (!ReadLength(&p, limit, &count)) return nullptr;
  auto map = std::make_unique<OffsetMap>();
  for (int32_t i = 0; i < count; ++i) {
    if (p >= limit) return nullptr;
    const auto first = static_cast<uint8_t>(*p++);
    int32_t old_length;
    int32_t new_length;
    if (first <= kLongUnchanged) {
      old_length = first;
      if (first == kLongUnchanged && !ReadLength(&p, limit, &old_length)) return nullptr;
      map->AddUnchanged(old_length);
    } else {
      old_length = (first >> 3) & 7;
      new_length = first & 7;
      if (old_length == 7 && !ReadLength(&p, limit, &old_length)) return nullptr;
      if (new_length == 7 && !ReadLength(&p, limit, &new_length)) return nullptr;
      map->AddReplace(old_length, new_length);
    }
  }
  // Texts too long for ICU's offsets, or ICU's own failure, make the form
  // unusable too.
  if (!map->ok()) return nullptr;
  return map;
}

void OffsetMap::Fail(UErrorCode status) {
  if (U_SUCCESS(status_)) status_ = status;
}

bool OffsetMap::Grow(int64_t old_length, int64_t new_length) {
  if (U_FAILURE(status_)) return false;
  if (old_length > INT32_MAX - source_length_ || new_length > INT32_MAX - destination_length_) {
    Fail(U_INDEX_OUTOFBOUNDS_ERROR);
    return false;
  }
  source_length_ += old_length;
  destination_length_ += new_length;
  return true;
}

void OffsetMap::AddUnchanged(int64_t length) {
  iterator_valid_ = false;
  if (length <= 0 || !Grow(length, length)) return;
  edits_.addUnchanged(static_cast<int32_t>(length));
}

void OffsetMap::AddReplace(int64_t old_length, int64_t new_length) {
  iterator_valid_ = false;
  if (old_length < 0) old_length = 0;
  if (new_length < 0) new_length = 0;
  if (!Grow(old_length, new_length)) return;
  edits_.addReplace(static_cast<int32_t>(old_length), static_cast<int32_t>(new_length));
}

void OffsetMap::AppendEdits(const OffsetMap& other) {
  if (U_FAILURE(other.status_)) {
    iterator_valid_ = false;
    Fail(other.status_);
    return;
  }
  AppendEdits(other.edits_);
}

void OffsetMap::AppendEdits(const icu::Edits& edits) {
  iterator_valid_ = false;
  if (&edits == &edits_) {
    // Growing the list would move the storage that the iterator walks.
    const icu::Edits copy(edits);
    AppendEdits(copy);
    return;
  }
  UErrorCode failure = U_ZERO_ERROR;
  if (edits.copyErrorTo(failure)) {
    Fail(failure);
    return;
  }
  icu::Edits::Iterator it = edits.getFineIterator();
  z3icu::ErrorCode error;
  for (;;) {
    const int32_t first = it.*Member(IteratorPosition{});
    if (!it.next(error)) break;
    if (it.hasChange()) {
      // A change is one step, whose lengths ICU reads from its units.
      if (it.oldLength() < 0 || it.newLength() < 0) {
        Fail(U_INDEX_OUTOFBOUNDS_ERROR);
        return;
      }
      AddReplace(it.oldLength(), it.newLength());
      continue;
    }
    // An unchanged span too long for ICU's offsets, or one whose length
    // cannot be told, fails the map.
    const int64_t length = UnchangedSpanLength(it, first);
    if (length < 0 || length > INT32_MAX) {
      Fail(U_INDEX_OUTOFBOUNDS_ERROR);
      return;
    }
    AddUnchanged(length);
  }
}

void OffsetMap::Reset() {
  iterator_valid_ = false;
  edits_.reset();
  source_length_ = 0;
  destination_length_ = 0;
  status_ = U_ZERO_ERROR;
}

void OffsetMap::Recount() {
  source_length_ = 0;
  destination_length_ = 0;
  icu::Edits::Iterator it = edits_.getFineIterator();
  UErrorCode status = U_ZERO_ERROR;
  while (it.next(status)) {
    source_length_ += it.oldLength();
    destination_length_ += it.newLength();
  }
}

UErrorCode OffsetMap::Status() const {
  UErrorCode status = status_;
  edits_.copyErrorTo(status);
  return status;
}

bool OffsetMap::ok() const { return U_SUCCESS(Status()); }

icu::Edits::Iterator& OffsetMap::Iterator() const {
  if (!iterator_valid_) {
    iterator_ = edits_.getFineIterator();
    iterator_valid_ = true;
  }
  return iterator_;
}

int OffsetMap::MapBack(int offset) const {
  z3icu::ErrorCode error;
  error.set(Status());  // a failed map: logged when `error` goes
  if (error.isFailure()) return 0;
  const int result = Iterator().sourceIndexFromDestinationIndex(offset, error);
  return error.isFailure() ? 0 : result;
}

int OffsetMap::MapForward(int offset) const {
  z3icu::ErrorCode error;
  error.set(Status());
  if (error.isFailure()) return 0;
  const int result = Iterator().destinationIndexFromSourceIndex(offset, error);
  return error.isFailure() ? 0 : result;
}

int OffsetMap::MapBackToCharBoundary(int offset, std::string_view source,
                                     std::string_view /*destination*/) const {
  return SnapToCharStart(MapBack(offset), source);
}

int OffsetMap::MapForwardToCharBoundary(int offset, std::string_view /*source*/,
                                        std::string_view destination) const {
  return SnapToCharStart(MapForward(offset), destination);
}

std::string OffsetMap::DebugString() const {
  std::string out = "{Offsetmap icu::Edits:";
  icu::Edits::Iterator it = edits_.getFineIterator();
  z3icu::ErrorCode error;
  while (it.next(error)) {
    const int o = it.oldLength();
    const int m = it.newLength();
    if (!it.hasChange()) {
      StringAppendF(&out, " =%d", o);
    } else if (o != 0 && m != 0) {
      StringAppendF(&out, " %d->%d", o, m);
    } else if (m == 0) {
      StringAppendF(&out, " -%d", o);
    } else {
      StringAppendF(&out, " +%d", m);
    }
  }
  const UErrorCode status = Status();
  if (U_FAILURE(status)) StringAppendF(&out, " failed:%s", u_errorName(status));
  out += "}";
  return out;
}

std::string OffsetMap::SerializeEdits() const {
  if (!ok()) return std::string();
  std::string steps;
  uint32_t count = 0;
  icu::Edits::Iterator it = edits_.getFineIterator();
  z3icu::ErrorCode error;
  while (it.next(error)) {
    ++count;
    const uint32_t o = static_cast<uint32_t>(it.oldLength());
    const uint32_t m = static_cast<uint32_t>(it.newLength());
    if (!it.hasChange()) {
      if (o < kLongUnchanged) {
        steps.push_back(static_cast<char>(o));
      } else {
        steps.push_back(static_cast<char>(kLongUnchanged));
        AppendVarint32(&steps, o);
      }
      continue;
    }
    const uint32_t o_field = o < 7 ? o : 7;
    const uint32_t m_field = m < 7 ? m : 7;
    steps.push_back(static_cast<char>(kChangeBit | o_field << 3 | m_field));
    if (o_field == 7) AppendVarint32(&steps, o);
    if (m_field == 7) AppendVarint32(&steps, m);
  }
  std::string out(kMagic, kMagicLength);
  AppendVarint32(&out, count);
  out += steps;
  return out;
}

bool ComposeOffsetMaps(const OffsetMap& g, const OffsetMap& f, OffsetMap* result) {
  if (result == &f || result == &g) {
    // The reset below would clear an input before the merge reads it.
    OffsetMap composed;
    const bool ok = ComposeOffsetMaps(g, f, &composed);
    *result = composed;
    return ok;
  }
  z3icu::ErrorCode error;
  error.set(f.Status());
  if (error.isSuccess()) error.set(g.Status());
  result->Reset();
  if (error.isFailure()) {
    // A failed map: logged when `error` goes, and the result fails too.
    result->Fail(error.get());
    return false;
  }
  result->edits_.mergeAndAppend(f.edits_, g.edits_, error);
  result->iterator_valid_ = false;
  result->Recount();
  if (error.get() == U_ILLEGAL_ARGUMENT_ERROR) {
    error.reset();
    return false;
  }
  // Any other failure is logged when `error` goes, and stays with the
  // result.
  if (error.isFailure()) result->Fail(error.get());
  return error.isSuccess();
}

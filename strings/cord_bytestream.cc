/*
 * Connects Cords to the byte sink and source interfaces and shares storage instead of copying
 * where that pays. The reader holds a window, pos_ to end_, over the unread part of the current
 * chunk, while next_ and chunk_end_offset_ both mark where that chunk ends and must advance
 * together. A chunk is loaded only when a read finds the window empty. CopyTo picks between
 * copying, appending a shared Cord and handing over references, depending on the length and the
 * sink. The flat view borrows a Cord's memory when it is contiguous and otherwise gathers the
 * chunks in a buffer of its own.
 */
#include "strings/cord_bytestream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/flag_registration.h"

BASE_FLAG(int32_t, copy_sharing_threshold, 512, "strings/cord_bytestream",
          "DEPRECATED flag for diagnosing memory problems. When copying from a "
          "databuffer/cord to another databuffer/cord blindly copy if the size is less "
          "than this flag. Otherwise, try to share blocks between the source and "
          "destination.");

namespace {

// Bytes a Cord keeps inside its own object; shorter ranges are copied.
constexpr size_t kMaxInlineBytes = 15;

// The deleter of the chunk references that CopyTo hands to sinks.
void DeleteCordReference(void* cord) { delete static_cast<absl::Cord*>(cord); }

}  // namespace

int32_t CordCopySharingThreshold() { return absl::GetFlag(FLAGS_copy_sharing_threshold); }

// ---- CordByteSink ----

void CordByteSink::Append(const char* bytes, size_t n) {
  dest_->Append(absl::string_view(bytes, n));
}

void CordByteSink::AppendAndTakeOwnership(char* bytes, size_t n, void* deleter_arg,
                                          void (*deleter)(void*)) {
  // With no bytes there is nothing for the Cord to hold, so the deleter runs at once. Otherwise it
  // runs when the last Cord that refers to the external memory lets go of it, which may be long
  // after this sink is gone.
  if (n == 0) {
    deleter(deleter_arg);
    return;
  }
  dest_->Append(absl::MakeCordFromExternal(
      absl::string_view(bytes, n),
      [deleter, deleter_arg](absl::string_view) { deleter(deleter_arg); }));
}

size_t CordByteSink::OwnershipThreshold() { return 512; }

strings::SinkTypeToken CordByteSink::TypeToken() {
  // The address is the identity and the value is irrelevant. A function-local static has one
  // address for the whole process.
  static const char token = 0;
  return &token;
}

strings::SinkTypeToken CordByteSink::SinkTypeId() const { return TypeToken(); }

// ---- CordReader ----

CordReader::CordReader(const absl::Cord& cord)
    : cord_(&cord),
      size_(cord.size()),
      chunk_end_offset_(0),
      pos_(nullptr),
      end_(nullptr),
      next_(cord.char_begin()) {}

CordReader::~CordReader() = default;

size_t CordReader::Available() const { return size_ - Position(); }

bool CordReader::NextChunk() {
  // The last chunk has already been loaded, so next_ must not be read any more.
  if (chunk_end_offset_ >= size_) return false;
  // After a long Skip next_ may stand inside a chunk, and then this is just the rest of that
  // chunk.
  const absl::string_view chunk = absl::Cord::ChunkRemaining(next_);
  pos_ = chunk.data();
  end_ = pos_ + chunk.size();
  chunk_end_offset_ += chunk.size();
  absl::Cord::Advance(&next_, chunk.size());
  return true;
}

// A short Cord stores its bytes inside the object itself. Such bytes have no shared storage to
// refer to, so CopyTo copies them instead of handing over a reference.
bool CordReader::CurrentChunkIsInline() const {
  const char* const object = reinterpret_cast<const char*>(cord_);
  return pos_ >= object && pos_ < object + sizeof(absl::Cord);
}

std::string_view CordReader::Peek() {
  if (pos_ == end_ && !NextChunk()) return std::string_view();
  return std::string_view(pos_, static_cast<size_t>(end_ - pos_));
}

void CordReader::Skip(size_t n) {
  const size_t in_chunk = static_cast<size_t>(end_ - pos_);
  // n == in_chunk also ends here and leaves an empty window. The next read loads the following
  // chunk.
  if (n <= in_chunk) {
    pos_ += n;
    return;
  }
  ABSL_INTERNAL_CHECK(n <= Available(), absl::StrCat("Requested skip (", n,
                                                     ") is larger than available (",
                                                     Available(), ")"));
  // Whole chunks and subtrees are passed over by their lengths; the chunk
  // that holds the target is found on the next read.
  const size_t beyond = n - in_chunk;
  // next_ already stands at the end of the current chunk, so it moves only by the excess. With 10
  // unread bytes in the window, Skip(25) advances it by 15.
  absl::Cord::Advance(&next_, beyond);
  chunk_end_offset_ += beyond;
  pos_ = end_ = nullptr;
}

void CordReader::ReadBytes(size_t n, char* dest) {
  ABSL_INTERNAL_CHECK(n <= Available(), absl::StrCat("Requested read (", n,
                                                     ") is larger than available (",
                                                     Available(), ")"));
  while (n > 0) {
    // The result can be ignored: the check above guarantees that bytes remain while n > 0.
    if (pos_ == end_) NextChunk();
    const size_t k = std::min(static_cast<size_t>(end_ - pos_), n);
    std::memcpy(dest, pos_, k);
    dest += k;
    pos_ += k;
    n -= k;
  }
}

bool CordReader::ReadChunk(std::string_view* chunk) {
  if (pos_ == end_ && !NextChunk()) return false;
  *chunk = std::string_view(pos_, static_cast<size_t>(end_ - pos_));
  pos_ = end_;
  return true;
}

bool CordReader::ReadLittleEndian32(uint32_t* value) {
  // A short input is refused before anything is consumed, so the caller can still read the
  // remaining bytes another way.
  if (Available() < 4) return false;
  unsigned char bytes[4];
  ReadBytes(4, reinterpret_cast<char*>(bytes));
  uint32_t v = 0;
  // Starts with the last byte, the most significant one: 78 56 34 12 in hexadecimal becomes
  // 0x12345678. Going through ReadBytes lets the value straddle chunks.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[i];
  *value = v;
  return true;
}

bool CordReader::ReadLittleEndian64(uint64_t* value) {
  if (Available() < 8) return false;
  unsigned char bytes[8];
  ReadBytes(8, reinterpret_cast<char*>(bytes));
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  *value = v;
  return true;
}

absl::Cord CordReader::ReadCord(size_t n) {
  if (n == 0) return absl::Cord();
  const size_t available = Available();
  if (n > available) {
    ABSL_INTERNAL_LOG(ERROR, "CordReader::ReadCord() overran input.");
    // An overrun delivers what is left instead of stopping the process, unlike Skip and ReadBytes.
    n = available;
    if (n == 0) return absl::Cord();
  }
  if (n == size_) {
    // Only possible from the start: the whole Cord, all storage shared.
    pos_ = end_ = nullptr;
    // next_ is not moved, which is harmless because NextChunk returns false at this offset before
    // it looks at next_.
    chunk_end_offset_ = size_;
    return *cord_;
  }
  if (n <= kMaxInlineBytes) {
    char bytes[kMaxInlineBytes];
    ReadBytes(n, bytes);
    return absl::Cord(absl::string_view(bytes, n));
  }
  // The range must be taken before Skip, which changes Position().
  absl::Cord range = cord_->Subcord(Position(), n);
  Skip(n);
  return range;
}

void CordReader::CopyTo(strings::ByteSink* sink, size_t n) {
  const int32_t threshold = CordCopySharingThreshold();
  // With a threshold of 512, a request for 511 bytes is copied piece by piece. Zero or a negative
  // value turns this path off, and testing the sign first keeps a negative value from becoming a
  // huge size_t.
  if (threshold > 0 && n < static_cast<size_t>(threshold)) {
    ByteSource::CopyTo(sink, n);
    return;
  }
  // The matching token is what makes the static_cast below valid. The range then goes over as a
  // Cord, and an overrun is handled by ReadCord.
  if (sink->SinkTypeId() == CordByteSink::TypeToken()) {
    static_cast<CordByteSink*>(sink)->dest()->Append(ReadCord(n));
    return;
  }
  const size_t ownership_threshold = sink->OwnershipThreshold();
  while (n > 0) {
    if (pos_ == end_ && !NextChunk()) {
      ABSL_INTERNAL_LOG(ERROR, "CordReader::CopyTo() overran input.");
      return;
    }
    const size_t k = std::min(static_cast<size_t>(end_ - pos_), n);
    bool handed_over = false;
    if (k >= ownership_threshold && !CurrentChunkIsInline()) {
      // The sink keeps a reference to the piece's storage: a Cord of just
      // that range, released by the deleter.
      auto* reference = new absl::Cord(cord_->Subcord(Position(), k));
      const absl::optional<absl::string_view> flat = reference->TryFlat();
      // Handing over needs one contiguous block of exactly k bytes. Its address comes from the new
      // Cord, whose lifetime the deleter controls, and not from pos_.
      if (flat.has_value() && flat->size() == k) {
        sink->AppendAndTakeOwnership(const_cast<char*>(flat->data()), k, reference,
                                     &DeleteCordReference);
        handed_over = true;
      } else {
        // No sink has taken the reference, so it is released here and the piece is copied below.
        delete reference;
      }
    }
    if (!handed_over) sink->Append(pos_, k);
    pos_ += k;
    n -= k;
  }
}

// ---- CordFlatView ----

CordFlatView::~CordFlatView() {
  // A capacity above zero means that data_ is an owned buffer. At zero it points at memory that
  // belongs to a Cord, or at nothing owned.
  if (capacity_ > 0) delete[] const_cast<char*>(data_);
}

void CordFlatView::Set(const absl::Cord& cord) {
  const absl::optional<absl::string_view> flat = cord.TryFlat();
  if (flat.has_value()) {
    // The owned buffer has to go before data_ is overwritten with the borrowed address. From here
    // on the view depends on the Cord staying alive and unchanged.
    if (capacity_ > 0) delete[] const_cast<char*>(data_);
    capacity_ = 0;
    data_ = flat->data();
    size_ = flat->size();
    return;
  }
  const size_t size = cord.size();
  char* buffer = capacity_ > 0 ? const_cast<char*>(data_) : nullptr;
  // A large enough buffer is reused: one of 1000 bytes serves a Cord of 800, with capacity_
  // staying 1000 and size_ becoming 800. The old contents are not carried over, since all chunks
  // are copied afresh.
  if (capacity_ < size) {
    delete[] buffer;
    buffer = new char[size];
    capacity_ = size;
  }
  char* out = buffer;
  for (const absl::string_view chunk : cord.Chunks()) {
    std::memcpy(out, chunk.data(), chunk.size());
    out += chunk.size();
  }
  data_ = buffer;
  size_ = size;
}

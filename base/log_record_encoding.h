#ifndef CORVA_BASE_LOG_RECORD_ENCODING_H_
#define CORVA_BASE_LOG_RECORD_ENCODING_H_

// Writing and reading the fields of a log record in the protocol-buffer
// wire format, into and out of a caller's byte span, without allocating.
//
// A span (absl::Span<char>) is the free room left: each encoder writes at
// its front and moves its start past what it wrote. An encoder that cannot
// write its whole field writes nothing, empties the span and returns false,
// so every later encoder into the same span fails too and the record ends
// cleanly at the last whole field. Keys are field number * 8 + wire type as
// a varint. Stateless and thread-compatible.

#include <cstdint>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"

namespace base_logging {

// Wire types.
enum class WireType : int {
  kVarint = 0,
  k64Bit = 1,
  kLengthDelimited = 2,
  k32Bit = 5,
};

// Varint field.
bool EncodeVarint(uint64_t tag, uint64_t value, absl::Span<char>* buf);
// 8 bytes little-endian.
bool Encode64Bit(uint64_t tag, uint64_t value, absl::Span<char>* buf);
// 4 bytes little-endian.
bool Encode32Bit(uint64_t tag, uint32_t value, absl::Span<char>* buf);
// Length-delimited field: the length as a varint, then the bytes.
bool EncodeBytes(uint64_t tag, absl::string_view value, absl::Span<char>* buf);
// As EncodeBytes, but when the bytes do not all fit, as many as fit after
// the key and the length field are written, with the shortened length
// padded to the size the full length needed. Fails (as above) only when key
// and length field do not fit.
bool EncodeBytesTruncate(uint64_t tag, absl::string_view value, absl::Span<char>* buf);

// Starts a nested message field: writes the key and reserves a length
// field sized for min(max_size, free room), filled as a padded zero.
// Returns the reserved bytes, to be passed to EncodeMessageLength once the
// nested fields are written; an empty span when key and field do not fit
// (the free room is then emptied).
absl::Span<char> EncodeMessageStart(uint64_t tag, uint64_t max_size, absl::Span<char>* buf);
// Fills the reserved length field with the number of bytes written since
// it, padded to the reserved size, and returns true. Returns false for an
// empty `msg` (the start failed; nothing is done), and when the nested
// message outgrew the reserved field (its length needs more bytes than
// max_size did; a body longer than max_size that still fits is encoded):
// no length is written then; the write position goes back to the start of
// the length field and the free room is emptied, so every later encoder
// fails too and the record ends in the nested message's bare key, with no
// length and no body. A strict wire-format parser (protobuf's) refuses
// such a record as cut short; ProtoField::DecodeFrom, which reads a field
// cut by the end as far as it goes, reads that key as an empty field of
// the nested message's number. Neither reads the body as a shorter
// message.
bool EncodeMessageLength(absl::Span<char> msg, absl::Span<char>* buf);

// One decoded field.
struct ProtoField {
  uint64_t tag = 0;  // field number
  int type = 0;      // wire type
  // The value of varint, 64-bit and 32-bit fields; the length field of a
  // length-delimited one.
  uint64_t value = 0;
  // The bytes of a length-delimited field (cut to what the input holds).
  absl::string_view data;

  // Reads one field from the front of `*input` and moves it past the
  // field. Fields cut by the end of the input are read as far as they go.
  // Returns false only for an empty input. Never reads outside `*input`.
  bool DecodeFrom(absl::Span<const char>* input);
};

}  // namespace base_logging

#endif  // CORVA_BASE_LOG_RECORD_ENCODING_H_

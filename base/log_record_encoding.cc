/*
 * Writes and reads log records in protobuf's wire format without allocating memory. An encoder
 * checks that its field fits, writes at the front of the caller's span and moves the span past it;
 * if the field does not fit, the span is emptied, so that later encoders fail too and the record
 * ends at a field boundary. A nested message is opened by EncodeMessageStart, which reserves its
 * length bytes, and closed by EncodeMessageLength, which fills them in. ProtoField::DecodeFrom
 * takes one field at a time from the front of its input.
 */
#include "base/log_record_encoding.h"

#include <algorithm>
#include <cstring>

namespace base_logging {
namespace {

// Seven bits go in each byte: 127 takes one, 128 takes two, and the largest 64-bit value takes
// ten.
size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Writes `value` as a varint of exactly `size` bytes (continuation bits on
// all but the last), advancing the span. The span has room.
void WriteVarintPadded(uint64_t value, size_t size, absl::Span<char>* buf) {
  for (size_t i = 0; i + 1 < size; ++i) {
    (*buf)[i] = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  (*buf)[size - 1] = static_cast<char>(value & 0x7f);
  buf->remove_prefix(size);
}

void WriteVarint(uint64_t value, absl::Span<char>* buf) {
  WriteVarintPadded(value, VarintSize(value), buf);
}

void WriteLittleEndian(uint64_t value, size_t size, absl::Span<char>* buf) {
  for (size_t i = 0; i < size; ++i) {
    (*buf)[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  buf->remove_prefix(size);
}

uint64_t MakeKey(uint64_t tag, WireType type) {
  return (tag << 3) | static_cast<uint64_t>(type);
}

// Drops the free room from the back, so data() still marks the end of what was written. Any field
// needs at least two bytes, hence every later encoder fails on the empty span.
bool Fail(absl::Span<char>* buf) {
  buf->remove_suffix(buf->size());
  return false;
}

// Reads a varint from the front of `*input`, stopping at its end.
uint64_t ReadVarint(absl::Span<const char>* input) {
  uint64_t value = 0;
  int shift = 0;
  while (!input->empty()) {
    const auto byte = static_cast<unsigned char>(input->front());
    input->remove_prefix(1);
    // Shifting a 64-bit value by 64 or more is undefined, so the bytes past the tenth are consumed
    // but add nothing.
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

uint64_t ReadLittleEndian(size_t size, absl::Span<const char>* input) {
  const size_t n = std::min(size, input->size());
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>((*input)[i])) << (8 * i);
  }
  input->remove_prefix(n);
  return value;
}

}  // namespace

bool EncodeVarint(uint64_t tag, uint64_t value, absl::Span<char>* buf) {
  const uint64_t key = MakeKey(tag, WireType::kVarint);
  if (VarintSize(key) + VarintSize(value) > buf->size()) return Fail(buf);
  WriteVarint(key, buf);
  WriteVarint(value, buf);
  return true;
}

bool Encode64Bit(uint64_t tag, uint64_t value, absl::Span<char>* buf) {
  const uint64_t key = MakeKey(tag, WireType::k64Bit);
  if (VarintSize(key) + 8 > buf->size()) return Fail(buf);
  WriteVarint(key, buf);
  WriteLittleEndian(value, 8, buf);
  return true;
}

bool Encode32Bit(uint64_t tag, uint32_t value, absl::Span<char>* buf) {
  const uint64_t key = MakeKey(tag, WireType::k32Bit);
  if (VarintSize(key) + 4 > buf->size()) return Fail(buf);
  WriteVarint(key, buf);
  WriteLittleEndian(value, 4, buf);
  return true;
}

bool EncodeBytes(uint64_t tag, absl::string_view value, absl::Span<char>* buf) {
  const uint64_t key = MakeKey(tag, WireType::kLengthDelimited);
  const size_t header = VarintSize(key) + VarintSize(value.size());
  // The header is compared first so that the subtraction cannot wrap around.
  if (header > buf->size() || value.size() > buf->size() - header) return Fail(buf);
  WriteVarint(key, buf);
  WriteVarint(value.size(), buf);
  std::memcpy(buf->data(), value.data(), value.size());
  buf->remove_prefix(value.size());
  return true;
}

bool EncodeBytesTruncate(uint64_t tag, absl::string_view value, absl::Span<char>* buf) {
  const uint64_t key = MakeKey(tag, WireType::kLengthDelimited);
  // Sized for the full value, before the cut is known. A shorter length is padded to this size:
  // 200 bytes cut to 97 still use two length bytes.
  const size_t length_size = VarintSize(value.size());
  if (VarintSize(key) + length_size > buf->size()) return Fail(buf);
  WriteVarint(key, buf);
  const size_t n = std::min(value.size(), buf->size() - length_size);
  WriteVarintPadded(n, length_size, buf);
  std::memcpy(buf->data(), value.data(), n);
  buf->remove_prefix(n);
  return true;
}

absl::Span<char> EncodeMessageStart(uint64_t tag, uint64_t max_size, absl::Span<char>* buf) {
  const uint64_t key = MakeKey(tag, WireType::kLengthDelimited);
  const size_t length_size = VarintSize(std::min<uint64_t>(max_size, buf->size()));
  if (VarintSize(key) + length_size > buf->size()) {
    Fail(buf);
    return absl::Span<char>();
  }
  WriteVarint(key, buf);
  // Taken before the placeholder is written, because that write moves `buf` past these bytes.
  const absl::Span<char> length_field = buf->subspan(0, length_size);
  WriteVarintPadded(0, length_size, buf);
  return length_field;
}

// `msg` must be what EncodeMessageStart returned for this same buffer, and `buf` the span as the
// body's encoders left it: the length is the distance between the two.
bool EncodeMessageLength(absl::Span<char> msg, absl::Span<char>* buf) {
  if (msg.empty()) return false;
  const char* const end_of_length = msg.data() + msg.size();
  const uint64_t length = static_cast<uint64_t>(buf->data() - end_of_length);
  if (VarintSize(length) > msg.size()) {
    // Its low bits would make a shorter message of the first bytes and
    // stray fields of the rest: drop the length field and the body.
    *buf = absl::Span<char>(msg.data(), 0);
    return false;
  }
  // `msg` is a by-value copy of the span, so advancing it here does not move `buf`.
  WriteVarintPadded(length, msg.size(), &msg);
  return true;
}

bool ProtoField::DecodeFrom(absl::Span<const char>* input) {
  if (input->empty()) return false;
  const uint64_t key = ReadVarint(input);
  tag = key >> 3;
  type = static_cast<int>(key & 7);
  // Cleared because callers reuse one object for several fields, and not every type sets both.
  value = 0;
  data = absl::string_view();
  switch (static_cast<WireType>(type)) {
    case WireType::kVarint:
      value = ReadVarint(input);
      break;
    case WireType::k64Bit:
      value = ReadLittleEndian(8, input);
      break;
    case WireType::k32Bit:
      value = ReadLittleEndian(4, input);
      break;
    case WireType::kLengthDelimited: {
      value = ReadVarint(input);
      // A length beyond the input is cut to what is left. `data` points into the input's memory,
      // which has to outlive it.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(value, input->size()));
      data = absl::string_view(input->data(), n);
      input->remove_prefix(n);
      break;
    }
    // For other types only the key is consumed; whatever follows it is read as the next field.
    default:
      break;
  }
  return true;
}

}  // namespace base_logging

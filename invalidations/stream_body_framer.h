#ifndef CORVA_INVALIDATIONS_STREAM_BODY_FRAMER_H_
#define CORVA_INVALIDATIONS_STREAM_BODY_FRAMER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "zentor/rpc/stream_body.pb.h"

namespace corva {
namespace invalidations {
namespace internal {

// Cuts the endless response body of the streaming connection into
// StreamBody envelopes.
//
// The stream is taken the way a reader that appends one byte at a time and
// tries to parse everything it holds as a StreamBody would take it: an
// envelope is complete as soon as the bytes since the previous one form a
// valid message, which happens at the last byte of the first field. So every
// envelope is exactly one field: one `messages` element, a `status`, one
// `noop` element, or a field of another number (kept as unknown). Bytes that
// can never become a valid message (an invalid tag, a malformed sub-message,
// ...) poison the framer: nothing is taken any more and the pending count
// grows until the limit.
//
// Unlike that reader, the framer follows tags and lengths as the bytes
// arrive, takes payloads in bulk and parses each field once, when its last
// byte has arrived (a `messages` or `noop` element needs no parse: its
// payload is gathered straight into the envelope), so the cost is linear in
// the stream's length.
//
// The limit: a byte that leaves more than kMaxPendingBytes bytes pending
// without completing an envelope stops the framer (kLimitExceeded); that
// byte is taken and the caller drops the bytes after it. A field whose last
// byte is the 10001st is still taken.
//
// Not thread-safe; one framer per stream.
class StreamBodyFramer {
 public:
  static constexpr size_t kMaxPendingBytes = 10000;

  enum class TakeResult {
    kNeedMore,       // every byte was taken in; no envelope is complete
    kEnvelope,       // the last byte taken completed envelope()
    kLimitExceeded,  // the last byte taken is beyond the limit
  };

  StreamBodyFramer() = default;
  StreamBodyFramer(const StreamBodyFramer&) = delete;
  StreamBodyFramer& operator=(const StreamBodyFramer&) = delete;

  // Takes bytes from the `size` at `data` up to and including the first
  // byte that completes an envelope or goes beyond the limit, and stores
  // their number in `*consumed`. After kEnvelope, envelope() holds the
  // envelope until the next call and the framer is ready for the bytes after
  // it. After kLimitExceeded the caller drops the rest of its bytes; the
  // framer stays usable, and a later call goes on from the same state (a
  // poisoned or overlong field then stops each call after one byte).
  TakeResult Take(const char* data, size_t size, size_t* consumed);

  // The envelope completed by the last Take that returned kEnvelope.
  const zentor::rpc::StreamBody& envelope() const { return envelope_; }

  enum class FeedResult {
    kConsumedAll,    // every byte was taken in
    kLimitExceeded,  // stopped at a byte beyond the limit
  };
  // Called with each complete envelope, valid for the duration of the call.
  // The framer is ready for the next byte before the call, so the handler may
  // throw; the bytes after the envelope are then not looked at.
  using EnvelopeHandler = absl::FunctionRef<void(const zentor::rpc::StreamBody&)>;

  // Take until every byte is taken or the limit is exceeded, calling
  // `on_envelope` for every envelope as soon as its last byte has been taken.
  FeedResult Feed(const char* data, size_t size, EnvelopeHandler on_envelope);

  // Bytes taken since the last envelope.
  size_t pending_size() const { return pending_size_; }
  // True once the pending bytes can never form an envelope.
  bool poisoned() const { return phase_ == Phase::kPoisoned; }

 private:
  enum class Phase {
    kTag,       // reading a field's tag
    kVarint,    // reading a varint field's value
    kLength,    // reading a length-delimited field's length
    kSkip,      // skipping `remaining_` bytes of a fixed-size value or payload
    kPoisoned,  // the pending bytes can never parse
  };

  // Handles the byte `c`, taken in phase kTag, kVarint or kLength.
  void TakeHeaderByte(unsigned char c);
  // A field ended at the current byte: closes the envelope when it was a
  // top-level field, else goes on with the next field of the open group.
  void EndField();
  void Poison();
  void StartField();

  Phase phase_ = Phase::kTag;
  // Bytes taken since the last envelope, whether kept or not.
  size_t pending_size_ = 0;
  // The current envelope's bytes from earlier Feed calls; empty once
  // poisoned.
  std::string pending_;
  // Varint being read (tag, value or length) and how many bytes it has.
  uint64_t varint_ = 0;
  int varint_bytes_ = 0;
  // Bytes left in phase kSkip.
  uint64_t remaining_ = 0;
  // Field numbers of the groups open around the current field, innermost
  // last.
  std::vector<uint32_t> groups_;
  // Number of the length-delimited field whose length is being read.
  uint32_t field_number_ = 0;
  // While a top-level `messages` or `noop` element is being skipped: its
  // field number, and its payload so far (pending_ is then unused).
  uint32_t direct_field_ = 0;
  std::string payload_;
  // Set by EndField when the top-level field is complete.
  bool envelope_complete_ = false;
  zentor::rpc::StreamBody envelope_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_STREAM_BODY_FRAMER_H_

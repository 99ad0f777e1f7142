#include "invalidations/stream_body_framer.h"

#include <algorithm>
#include <climits>

namespace corva {
namespace invalidations {
namespace internal {
namespace {

// The limits of the message parser, which decide when bytes can no longer
// form a valid field: a tag has at most 5 bytes, a varint value at most 10, a
// length at most 5 (the fifth below 8) and a length stays clear of INT_MAX.
constexpr int kMaxTagBytes = 5;
constexpr int kMaxVarintBytes = 10;
constexpr int kMaxLengthBytes = 5;
constexpr uint64_t kMaxLength = INT_MAX - 16;

// The StreamBody fields that hold bytes elements.
constexpr uint32_t kMessagesField = zentor::rpc::StreamBody::kMessagesFieldNumber;
constexpr uint32_t kNoopField = zentor::rpc::StreamBody::kNoopFieldNumber;

enum WireType : uint32_t {
  kVarintType = 0,
  kFixed64Type = 1,
  kLengthDelimitedType = 2,
  kStartGroupType = 3,
  kEndGroupType = 4,
  kFixed32Type = 5,
};

}  // namespace

StreamBodyFramer::TakeResult StreamBodyFramer::Take(const char* data, size_t size,
                                                     size_t* consumed) {
  const char* p = data;
  const char* const end = data + size;
  // This call's bytes of the pending envelope start here; earlier calls' are
  // in pending_.
  const char* const envelope_start = data;
  auto finish = [&](TakeResult result) {
    if (result != TakeResult::kEnvelope && phase_ != Phase::kPoisoned && direct_field_ == 0) {
      pending_.append(envelope_start, p - envelope_start);
    }
    *consumed = static_cast<size_t>(p - data);
    return result;
  };

  while (p < end) {
    // The byte after the next `room` ones is the first beyond the limit.
    const size_t room =
        pending_size_ < kMaxPendingBytes ? kMaxPendingBytes - pending_size_ : 0;
    const size_t available = static_cast<size_t>(end - p);

    if (phase_ == Phase::kPoisoned) {
      if (available <= room) {
        pending_size_ += available;
        p = end;
        return finish(TakeResult::kNeedMore);
      }
      pending_size_ += room + 1;
      p += room + 1;
      return finish(TakeResult::kLimitExceeded);
    }

    if (phase_ == Phase::kSkip) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, available));
      if (n > room && room + 1 < remaining_) {
        // A byte before the field's last one crosses the limit.
        n = room + 1;
        if (direct_field_ != 0) payload_.append(p, n);
        p += n;
        pending_size_ += n;
        remaining_ -= n;
        return finish(TakeResult::kLimitExceeded);
      }
      if (direct_field_ != 0) payload_.append(p, n);
      p += n;
      pending_size_ += n;
      remaining_ -= n;
      if (remaining_ > 0) break;  // all of `data` taken
      EndField();
    } else {
      TakeHeaderByte(static_cast<unsigned char>(*p));
      ++p;
      ++pending_size_;
    }

    if (envelope_complete_) {
      envelope_complete_ = false;
      bool parsed;
      if (direct_field_ != 0) {
        // The payload was gathered in place: the envelope is that one
        // element, as a parse of the field's bytes would give it.
        envelope_.Clear();
        std::string* element =
            direct_field_ == kMessagesField ? envelope_.add_messages() : envelope_.add_noop();
        element->swap(payload_);
        payload_.clear();
        direct_field_ = 0;
        parsed = true;
      } else if (pending_.empty()) {
        parsed = envelope_.ParseFromArray(envelope_start, static_cast<int>(p - envelope_start));
      } else {
        pending_.append(envelope_start, p - envelope_start);
        parsed = envelope_.ParseFromArray(pending_.data(), static_cast<int>(pending_.size()));
      }
      if (parsed) {
        pending_.clear();
        pending_size_ = 0;
        StartField();
        return finish(TakeResult::kEnvelope);
      }
      Poison();
    }
    if (pending_size_ > kMaxPendingBytes) return finish(TakeResult::kLimitExceeded);
  }
  return finish(TakeResult::kNeedMore);
}

StreamBodyFramer::FeedResult StreamBodyFramer::Feed(const char* data, size_t size,
                                                     EnvelopeHandler on_envelope) {
  for (;;) {
    size_t consumed = 0;
    const TakeResult result = Take(data, size, &consumed);
    data += consumed;
    size -= consumed;
    switch (result) {
      case TakeResult::kEnvelope:
        on_envelope(envelope_);
        break;
      case TakeResult::kNeedMore:
        return FeedResult::kConsumedAll;
      case TakeResult::kLimitExceeded:
        return FeedResult::kLimitExceeded;
    }
  }
}

void StreamBodyFramer::TakeHeaderByte(unsigned char c) {
  varint_ |= static_cast<uint64_t>(c & 0x7F) << (7 * varint_bytes_);
  ++varint_bytes_;
  const bool more = (c & 0x80) != 0;

  switch (phase_) {
    case Phase::kTag: {
      if (more) {
        if (varint_bytes_ == kMaxTagBytes) Poison();
        return;
      }
      const uint32_t tag = static_cast<uint32_t>(varint_);
      const uint32_t number = tag >> 3;
      varint_ = 0;
      varint_bytes_ = 0;
      if (number == 0) {
        Poison();
        return;
      }
      switch (tag & 7) {
        case kVarintType:
          phase_ = Phase::kVarint;
          return;
        case kFixed64Type:
          phase_ = Phase::kSkip;
          remaining_ = 8;
          return;
        case kLengthDelimitedType:
          phase_ = Phase::kLength;
          field_number_ = number;
          return;
        case kStartGroupType:
          groups_.push_back(number);  // its fields follow
          return;
        case kEndGroupType:
          if (groups_.empty() || groups_.back() != number) {
            Poison();
            return;
          }
          groups_.pop_back();
          EndField();
          return;
        case kFixed32Type:
          phase_ = Phase::kSkip;
          remaining_ = 4;
          return;
        default:
          Poison();
          return;
      }
    }
    case Phase::kVarint:
      if (more) {
        if (varint_bytes_ == kMaxVarintBytes) Poison();
        return;
      }
      EndField();
      return;
    case Phase::kLength: {
      if (more) {
        if (varint_bytes_ == kMaxLengthBytes) Poison();
        return;
      }
      if ((varint_bytes_ == kMaxLengthBytes && c >= 8) || varint_ > kMaxLength) {
        Poison();
        return;
      }
      const uint64_t length = varint_;
      varint_ = 0;
      varint_bytes_ = 0;
      if (length == 0) {
        EndField();
        return;
      }
      phase_ = Phase::kSkip;
      remaining_ = length;
      if (groups_.empty() && (field_number_ == kMessagesField || field_number_ == kNoopField)) {
        // A top-level bytes element is valid whatever its payload: gather the
        // payload alone instead of the field's bytes.
        direct_field_ = field_number_;
        pending_.clear();
        payload_.clear();
        payload_.reserve(static_cast<size_t>(std::min<uint64_t>(length, kMaxPendingBytes)));
      }
      return;
    }
    case Phase::kSkip:
    case Phase::kPoisoned:
      return;  // not header phases
  }
}

void StreamBodyFramer::EndField() {
  StartField();
  if (groups_.empty()) envelope_complete_ = true;
}

void StreamBodyFramer::StartField() {
  phase_ = Phase::kTag;
  varint_ = 0;
  varint_bytes_ = 0;
  remaining_ = 0;
}

void StreamBodyFramer::Poison() {
  phase_ = Phase::kPoisoned;
  pending_.clear();
  payload_.clear();
  direct_field_ = 0;
  groups_.clear();
  varint_ = 0;
  varint_bytes_ = 0;
  remaining_ = 0;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace corva

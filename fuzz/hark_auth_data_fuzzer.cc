// Fuzzes the parsing of stored push authorization data: the host keeps the
// credentials and the token in their wire form between runs and hands the
// bytes back, so they may be anything (truncated, corrupted, written by
// another version).
//
// Input: two little-endian bytes giving the length of the credentials'
// bytes (cut to what is there), the credentials' bytes, then the token's.
//
// For each message: parsing never crashes, and when the bytes parse, the
// message serializes, parses back successfully to the same fields, and
// serializes again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/varno/corva/proto/invalidations.pb.h"
#include "fuzz/fuzz_check.h"

namespace {

using corva::fuzz::Escape;

std::string Describe(const corva::HarkCredentials& m) {
  return "credentials{" + (m.has_client_id() ? Escape(m.client_id()) : "-") + ", " +
         (m.has_security_token() ? Escape(m.security_token()) : "-") + ", " +
         (m.has_version_info() ? Escape(m.version_info()) : "-") + "}";
}

std::string Describe(const corva::HarkToken& m) {
  return "token{" + (m.has_value() ? Escape(m.value()) : "-") + ", " +
         (m.has_creation_time_ms() ? std::to_string(m.creation_time_ms()) : "-") + "}";
}

bool SameFields(const corva::HarkCredentials& a, const corva::HarkCredentials& b) {
  return a.has_client_id() == b.has_client_id() && a.client_id() == b.client_id() &&
         a.has_security_token() == b.has_security_token() &&
         a.security_token() == b.security_token() &&
         a.has_version_info() == b.has_version_info() && a.version_info() == b.version_info();
}

bool SameFields(const corva::HarkToken& a, const corva::HarkToken& b) {
  return a.has_value() == b.has_value() && a.value() == b.value() &&
         a.has_creation_time_ms() == b.has_creation_time_ms() &&
         a.creation_time_ms() == b.creation_time_ms();
}

template <typename Message>
void CheckRoundTrip(std::string_view bytes) {
  Message parsed;
  const bool complete = parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  const std::string written = parsed.SerializeAsString();
  // After a failed parse the message holds whatever the runtime had read,
  // unknown fields cut anywhere included; the caller was told, and only
  // memory safety is required of what it then does with the message.
  if (!complete) return;
  CORVA_FUZZ_CHECK(written.size() == parsed.ByteSizeLong(),
                   "size " + std::to_string(parsed.ByteSizeLong()) + " but wrote " +
                       std::to_string(written.size()) + " for " + Describe(parsed));
  Message reread;
  CORVA_FUZZ_CHECK(reread.ParseFromString(written),
                   "own bytes do not parse: " + Escape(written) + " from " + Escape(bytes));
  CORVA_FUZZ_CHECK(SameFields(parsed, reread),
                   "parse of " + Escape(bytes) + " gave " + Describe(parsed) +
                       ", its bytes " + Describe(reread));
  CORVA_FUZZ_CHECK(reread.SerializeAsString() == written,
                   "bytes change on the second round: " + Escape(written) + " then " +
                       Escape(reread.SerializeAsString()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t wanted = data[0] | (size_t{data[1]} << 8);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t split = wanted < rest.size() ? wanted : rest.size();
  CheckRoundTrip<corva::HarkCredentials>(rest.substr(0, split));
  CheckRoundTrip<corva::HarkToken>(rest.substr(split));
  return 0;
}

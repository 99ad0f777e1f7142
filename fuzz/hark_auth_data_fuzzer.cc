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
// serializes again to the same bytes. The authorization data made of the two
// messages equals itself, its copy and the data parsed back from its bytes;
// it equals empty data only when all five values are empty or zero; and it
// differs from the same data with any one value changed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/varno/corva/proto/invalidations.pb.h"
#include "fuzz/fuzz_check.h"
#include "invalidations/hark_auth_data.h"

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

// Parses `bytes` into `parsed`; when they parse, checks the round trip and
// stores the message read back in `reread`.
template <typename Message>
void CheckRoundTrip(std::string_view bytes, Message* parsed_out, Message* reread_out) {
  Message& parsed = *parsed_out;
  const bool complete = parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  const std::string written = parsed.SerializeAsString();
  // After a failed parse the message holds whatever the runtime had read,
  // unknown fields cut anywhere included; the caller was told, and only
  // memory safety is required of what it then does with the message.
  if (!complete) {
    reread_out->CopyFrom(parsed);
    return;
  }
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
  reread_out->Swap(&reread);
}

std::string Describe(const corva::invalidations::HarkAuthData& a) {
  return Describe(a.credentials) + " " + Describe(a.token);
}

void CheckEquality(const corva::invalidations::HarkAuthData& parsed,
                   const corva::invalidations::HarkAuthData& reread) {
  using corva::invalidations::HarkAuthData;
  const HarkAuthData copy = parsed;
  CORVA_FUZZ_CHECK(parsed == parsed && copy == parsed && !(copy != parsed), Describe(parsed));
  CORVA_FUZZ_CHECK(parsed == reread && reread == parsed,
                   Describe(parsed) + " != read back " + Describe(reread));
  const bool empty = parsed.credentials.client_id().empty() &&
                     parsed.credentials.security_token().empty() &&
                     parsed.credentials.version_info().empty() && parsed.token.value().empty() &&
                     parsed.token.creation_time_ms() == 0;
  CORVA_FUZZ_CHECK((parsed == HarkAuthData()) == empty, Describe(parsed) + " against empty");
  for (int field = 0; field < 5; ++field) {
    HarkAuthData changed = parsed;
    switch (field) {
      case 0: changed.credentials.mutable_client_id()->push_back('x'); break;
      case 1: changed.credentials.mutable_security_token()->push_back('\0'); break;
      case 2: changed.credentials.mutable_version_info()->push_back('\xff'); break;
      case 3: changed.token.mutable_value()->push_back('v'); break;
      default:
        changed.token.set_creation_time_ms(
            static_cast<int64_t>(static_cast<uint64_t>(parsed.token.creation_time_ms()) ^ 1));
    }
    CORVA_FUZZ_CHECK(parsed != changed && changed != parsed,
                     Describe(parsed) + " equals " + Describe(changed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t wanted = data[0] | (size_t{data[1]} << 8);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t split = wanted < rest.size() ? wanted : rest.size();
  corva::invalidations::HarkAuthData parsed;
  corva::invalidations::HarkAuthData reread;
  CheckRoundTrip(rest.substr(0, split), &parsed.credentials, &reread.credentials);
  CheckRoundTrip(rest.substr(split), &parsed.token, &reread.token);
  CheckEquality(parsed, reread);
  return 0;
}

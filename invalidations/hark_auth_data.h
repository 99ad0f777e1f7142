#ifndef CORVA_INVALIDATIONS_HARK_AUTH_DATA_H_
#define CORVA_INVALIDATIONS_HARK_AUTH_DATA_H_

#include "apps/varno/corva/proto/invalidations.pb.h"

namespace corva {
namespace invalidations {

// The device's authorization with the push service: the check-in
// credentials and the registration token. The host keeps it between runs
// (it receives a copy through the manager's connection callback). A default
// value, with two empty messages, stands for nothing stored.
//
// A plain value; copies are independent. Not thread-safe.
struct HarkAuthData {
  HarkCredentials credentials;
  HarkToken token;
};

// Equal when client_id, security_token, version_info, the token's value
// (byte for byte) and creation_time_ms are equal. Presence is not compared:
// an unset field equals an empty one.
bool operator==(const HarkAuthData& a, const HarkAuthData& b);
inline bool operator!=(const HarkAuthData& a, const HarkAuthData& b) { return !(a == b); }

}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_HARK_AUTH_DATA_H_

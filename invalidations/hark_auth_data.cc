/*
 * Compares two authorization records value by value through the protobuf getters, which return the
 * default for an unset field.
 */
#include "invalidations/hark_auth_data.h"

namespace corva {
namespace invalidations {

bool operator==(const HarkAuthData& a, const HarkAuthData& b) {
  // A field added to either message goes unnoticed until it is listed here.
  return a.credentials.client_id() == b.credentials.client_id() &&
         a.credentials.security_token() == b.credentials.security_token() &&
         a.credentials.version_info() == b.credentials.version_info() &&
         a.token.value() == b.token.value() &&
         a.token.creation_time_ms() == b.token.creation_time_ms();
}

}  // namespace invalidations
}  // namespace corva

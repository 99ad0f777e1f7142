#ifndef CORVA_INVALIDATIONS_TESTING_AUTH_DATA_H_
#define CORVA_INVALIDATIONS_TESTING_AUTH_DATA_H_

#include <cstdint>
#include <string>
#include <utility>

#include "invalidations/hark_auth_data.h"

namespace corva {
namespace invalidations {
namespace testing {

// Check-in credentials as the tests' push service issues them by default.
inline HarkCredentials TestCredentials(std::string client_id = "4567",
                                       std::string security_token = "89sec",
                                       std::string version_info = "v1") {
  HarkCredentials credentials;
  credentials.set_client_id(std::move(client_id));
  credentials.set_security_token(std::move(security_token));
  credentials.set_version_info(std::move(version_info));
  return credentials;
}

// Complete authorization data: TestCredentials() and a registration token
// `token` created at `creation_time_ms` (Unix milliseconds).
inline HarkAuthData TestAuthData(std::string token, int64_t creation_time_ms) {
  HarkAuthData auth_data;
  auth_data.credentials = TestCredentials();
  auth_data.token.set_value(std::move(token));
  auth_data.token.set_creation_time_ms(creation_time_ms);
  return auth_data;
}

}  // namespace testing
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_TESTING_AUTH_DATA_H_

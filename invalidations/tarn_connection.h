#ifndef CORVA_INVALIDATIONS_TARN_CONNECTION_H_
#define CORVA_INVALIDATIONS_TARN_CONNECTION_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "instrumentation/metrics_delegate.h"
#include "invalidations/hark_implementation.h"
#include "invalidations/network_delegate.h"
#include "transport/http_client.h"

namespace corva {
namespace invalidations {
namespace internal {

// The wall clock that decides token ages and stamps new tokens.
using WallClock = std::function<absl::Time()>;

// Makes the push-service connection: the HarkImplementation that turns its
// operations into HTTP requests to the push service through `http_client`.
//
//   request          method  URL                                       headers
//   check-in         POST    <checkin base>/checkin                    Content-Type
//   registration     POST    <registration base>/register              Authorization, Content-Type
//   purge            POST    <registration base>/register              as registration
//   stream           GET     <connection base>/v1alpha1:connectDownstream
//                                                                      X-Zent-Api-Key, Authorization,
//                                                                      Content-Type
//   acknowledgement  POST    <connection base>/v1alpha1:ack            as stream
//
// The registration form's values are percent-encoded (plain identifiers
// are sent as they are). A `web_api_key` holding a line break or NUL is
// refused (logged at kError): the requests then carry the header empty.
// Credentials count as complete only when their three values are non-empty
// and free of control characters and blanks, since they travel in headers.
//
// Ownership: the three delegates and the HTTP client are not owned and must
// outlive the connection and every request it started (the request
// delegates keep the two delegate pointers). `now` (absl::Now when empty)
// is called on the manager's thread. Single-threaded, like its caller.
std::unique_ptr<HarkImplementation> MakeTarnConnection(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity, const std::string& connection_base_uri,
    const std::string& device_checkin_base_uri, const std::string& device_registration_base_uri,
    absl::Duration token_ttl, absl::Duration connection_max_idle,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client, WallClock now = WallClock());

}  // namespace internal
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_TARN_CONNECTION_H_

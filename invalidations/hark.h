#ifndef CORVA_INVALIDATIONS_HARK_H_
#define CORVA_INVALIDATIONS_HARK_H_

#include <string>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "instrumentation/metrics_delegate.h"
#include "invalidations/network_delegate.h"

namespace corva {
namespace invalidations {

// Maps the HTTP code of a push-service reply to a Status, for the replies
// that must answer 200: 200 is SUCCESS; 400 INVALID_ARGUMENT; 429
// TEMPORARILY_UNAVAILABLE; 401 to 499 otherwise AUTH_ERROR; every other code
// TEMPORARILY_UNAVAILABLE, logged at kError as "Ashvale <operation> got
// unexpected response code <code>". Every code but 200 is first reported
// once to `network_delegate`->RecordAshvaleHttpError. A code of 0 or less
// also fails an assertion reported to `metrics_delegate`. Either delegate
// may be null; it then hears nothing. `operation` names the caller in the log line ("Ack", "Connect",
// ...). Called on the manager's thread.
varno::ds::Status GetAndRecordStatusFromAshvaleHttpCode(const std::string& operation,
                                                        int http_code,
                                                        NetworkDelegate* network_delegate,
                                                        MetricsDelegate* metrics_delegate);

}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_HARK_H_

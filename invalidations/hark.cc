#include "invalidations/hark.h"

#include "instrumentation/logger.h"

namespace corva {
namespace invalidations {

using varno::ds::Status;

Status GetAndRecordStatusFromAshvaleHttpCode(const std::string& operation, int http_code,
                                             NetworkDelegate* network_delegate,
                                             MetricsDelegate* metrics_delegate) {
  CORVA_ASSERT(metrics_delegate, 0xF6F03174, http_code > 0);
  if (http_code == 200) return varno::ds::SUCCESS;

  if (network_delegate != nullptr) network_delegate->RecordAshvaleHttpError(http_code);
  if (http_code == 400) return varno::ds::INVALID_ARGUMENT;
  if (http_code == 429) return varno::ds::TEMPORARILY_UNAVAILABLE;
  if (http_code >= 401 && http_code <= 499) return varno::ds::AUTH_ERROR;
  CORVA_LOG(kError) << "Ashvale " << operation << " got unexpected response code " << http_code;
  return varno::ds::TEMPORARILY_UNAVAILABLE;
}

}  // namespace invalidations
}  // namespace corva

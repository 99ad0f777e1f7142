/*
 * Prefixes the result of protobuf's generated name lookup, which is empty for unnamed numbers.
 */
#include "invalidations/status_text.h"

namespace corva {
namespace invalidations {

std::string StatusText(varno::ds::Status status) {
  return "Status::" + varno::ds::Status_Name(static_cast<int>(status));
}

}  // namespace invalidations
}  // namespace corva

#ifndef CORVA_INVALIDATIONS_STATUS_TEXT_H_
#define CORVA_INVALIDATIONS_STATUS_TEXT_H_

#include <string>

#include "apps/varno/dataservice/proto/status.pb.h"

namespace corva {
namespace invalidations {

// "Status::" and the name of `status` in the Status enumeration, as log
// lines print a status; a number without a name gives "Status::" alone.
// Thread-safe.
std::string StatusText(varno::ds::Status status);

}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_STATUS_TEXT_H_

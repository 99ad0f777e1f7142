/*
 * Both paths print errorName(); only handleFailure(), reached from ICU's assertSuccess(), ends the
 * process.
 */
#include "i18n/icu/errorcode.h"

#include "base/logging.h"

namespace z3icu {

ErrorCode::~ErrorCode() {
  if (isFailure()) LOG(ERROR) << errorName();
}

void ErrorCode::handleFailure() const { LogMessageFatal(__FILE__, __LINE__).stream() << errorName(); }

}  // namespace z3icu

#ifndef CORVA_I18N_ICU_ERRORCODE_H_
#define CORVA_I18N_ICU_ERRORCODE_H_

// z3icu::ErrorCode: the status holder handed to ICU calls. A failure it
// still holds when it is destroyed is logged at ERROR severity with ICU's
// name for it (reset() first to drop a failure that was handled);
// assertSuccess() on a failure logs the name as a fatal line and ends the
// process. One object belongs to one thread at a time.

#include "unicode/errorcode.h"

namespace z3icu {

class ErrorCode : public icu::ErrorCode {
 public:
  ErrorCode() = default;
  ~ErrorCode() override;

 protected:
  void handleFailure() const override;
};

}  // namespace z3icu

#endif  // CORVA_I18N_ICU_ERRORCODE_H_

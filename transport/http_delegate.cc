/*
 * Ensures that a delegate has a cancellation flag to read, and logs repeated runs for
 * CallAtMostOnceWrapper.
 */
#include "transport/http_delegate.h"

#include "instrumentation/logger.h"

namespace corva {

HttpDelegate::HttpDelegate() : should_cancel_request_(std::make_shared<CancelFlag>(false)) {}

// ShouldCancelRequest() dereferences the flag unchecked, so a null argument has to be replaced
// here.
HttpDelegate::HttpDelegate(std::shared_ptr<CancelFlag> should_cancel_request)
    : should_cancel_request_(should_cancel_request != nullptr
                                 ? std::move(should_cancel_request)
                                 : std::make_shared<CancelFlag>(false)) {}

HttpDelegate::~HttpDelegate() = default;

namespace internal {

void ReportRepeatedCompletion() {
  CORVA_LOG(kError) << "A completion that may run only once was run again; the call is ignored";
}

}  // namespace internal
}  // namespace corva

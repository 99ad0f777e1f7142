/*
 * Gives LogRaw an empty body, so overriding it is optional.
 */
#include "instrumentation/instrumentation_provider.h"

namespace corva {

void InstrumentationProvider::LogRaw(LogLevel, const Location&, const RawLogMessage&) {}

}  // namespace corva

#ifndef CORVA_INSTRUMENTATION_LOG_LEVEL_H_
#define CORVA_INSTRUMENTATION_LOG_LEVEL_H_

#include <cstdint>

namespace corva {

// The severity of a log message, and the level that decides which messages
// a log site emits: a site logs when its level is at most its severity.
// Sites log at kFine, kInfo and kError; kNone and kUnassigned are levels
// only (kNone silences every site, kUnassigned means "no override, use the
// global level"). Values outside the enumerators may be stored as levels;
// anything above kError silences every site.
enum LogLevel : int32_t {
  kFine = 0,
  kInfo = 1,
  kError = 2,
  kNone = 3,
  kUnassigned = 4,
};

}  // namespace corva

#endif  // CORVA_INSTRUMENTATION_LOG_LEVEL_H_

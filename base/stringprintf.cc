#include "base/stringprintf.h"

#include <cstdio>

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  // One pass into a stack buffer covers most texts.
  char space[1024];
  va_list backup;
  va_copy(backup, ap);
  const int result = std::vsnprintf(space, sizeof(space), format, backup);
  va_end(backup);
  if (result < 0) return;
  if (static_cast<size_t>(result) < sizeof(space)) {
    dst->append(space, static_cast<size_t>(result));
    return;
  }
  // Longer texts: format again straight into the string.
  const size_t old_size = dst->size();
  dst->resize(old_size + static_cast<size_t>(result) + 1);
  va_copy(backup, ap);
  std::vsnprintf(&(*dst)[old_size], static_cast<size_t>(result) + 1, format, backup);
  va_end(backup);
  dst->resize(old_size + static_cast<size_t>(result));
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

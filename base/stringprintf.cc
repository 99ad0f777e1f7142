#include "base/stringprintf.h"

#include <cstdio>

namespace {

// Texts up to this many bytes (terminator included) are formatted once,
// into a stack buffer; longer ones are measured by that pass and formatted
// a second time straight into the destination string.
constexpr size_t kOnePassBufferSize = 1024;

}  // namespace

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  char space[kOnePassBufferSize];
  va_list backup;
  va_copy(backup, ap);
  int result = std::vsnprintf(space, sizeof(space), format, backup);
  va_end(backup);
  if (result >= 0 && static_cast<size_t>(result) < sizeof(space)) {
    dst->append(space, static_cast<size_t>(result));
    return;
  }
  if (result < 0) {
    // Some C libraries answer -1 for a buffer that is too small instead of
    // the needed length; ask for the length alone.
    va_copy(backup, ap);
    result = std::vsnprintf(nullptr, 0, format, backup);
    va_end(backup);
    if (result < 0) return;
  }
  const size_t needed = static_cast<size_t>(result);
  const size_t old_size = dst->size();
  dst->resize(old_size + needed + 1);
  va_copy(backup, ap);
  const int written = std::vsnprintf(&(*dst)[old_size], needed + 1, format, backup);
  va_end(backup);
  if (written < 0 || static_cast<size_t>(written) > needed) {
    // The arguments formatted differently the second time: keep nothing
    // rather than a cut text.
    dst->resize(old_size);
    return;
  }
  dst->resize(old_size + static_cast<size_t>(written));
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

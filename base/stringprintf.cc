#include "base/stringprintf.h"

#include <cstdio>
#include <utility>

namespace {

// Texts up to this many bytes (terminator included) are formatted once,
// into a stack buffer; longer ones are measured by that pass and formatted
// a second time into a string of exactly the measured size.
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
  // The arguments may point into *dst (StringAppendF(&s, "%s", s.c_str())):
  // *dst is left alone until the second pass has read them.
  const size_t needed = static_cast<size_t>(result);
  std::string text(needed + 1, '\0');
  va_copy(backup, ap);
  const int written = std::vsnprintf(&text[0], text.size(), format, backup);
  va_end(backup);
  if (written < 0 || static_cast<size_t>(written) > needed) {
    // The arguments formatted differently the second time: keep nothing
    // rather than a cut text.
    return;
  }
  text.resize(static_cast<size_t>(written));
  if (dst->empty()) {
    *dst = std::move(text);
  } else {
    dst->append(text);
  }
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

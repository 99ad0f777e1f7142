#ifndef CORVA_BASE_STRINGPRINTF_H_
#define CORVA_BASE_STRINGPRINTF_H_

// printf-style formatting into standard strings, with the C library's
// rules. Thread-safe; nothing is kept between calls.

#include <cstdarg>
#include <string>

#include "absl/base/attributes.h"

// A new string holding the formatted text.
std::string StringPrintf(const char* format, ...) ABSL_PRINTF_ATTRIBUTE(1, 2);

// Appends the formatted text to `*dst`.
void StringAppendF(std::string* dst, const char* format, ...) ABSL_PRINTF_ATTRIBUTE(2, 3);

// Appends the formatted text to `*dst`; `ap` is left untouched (copied).
void StringAppendV(std::string* dst, const char* format, va_list ap);

#endif  // CORVA_BASE_STRINGPRINTF_H_

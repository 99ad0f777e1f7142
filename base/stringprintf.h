#ifndef CORVA_BASE_STRINGPRINTF_H_
#define CORVA_BASE_STRINGPRINTF_H_

// printf-style formatting into standard strings, with the C library's
// rules (C99 vsnprintf). Thread-safe, and callable from a printf conversion
// of one's own (register_printf_specifier) and from thread_local
// destructors. Between calls each thread that has formatted keeps a stdio
// stream with a 1024-byte buffer, closed when the thread ends; a pass
// holds that stream's lock. So a printf conversion of one's own must not
// open, close or flush all streams (fopen, fclose, fflush(NULL)) where
// another thread may flush all streams at the same time: the C library
// takes its list of streams and each stream's lock in the other order.
// At exit the passes in flight end before the C library's clean-up, and
// later calls format with vsnprintf.
//
// A text of up to 1023 bytes is formatted once, through that stream (or,
// where it is busy, into a stack buffer with vsnprintf); a longer one is
// measured by that pass and formatted a second time, into a string of its
// own that is then appended, so an argument may point into the
// destination. When formatting fails (an encoding error, a text longer
// than INT_MAX) or the second pass writes more than the first measured,
// nothing is appended; when it writes less, the shorter text is.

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

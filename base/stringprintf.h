#ifndef CORVA_BASE_STRINGPRINTF_H_
#define CORVA_BASE_STRINGPRINTF_H_

// printf-style formatting into standard strings, with the C library's
// rules (C99 vsnprintf). Thread-safe. Callable from a printf conversion
// of one's own (register_printf_specifier), from thread_local and
// pthread-key destructors and in a child after fork(); not from a signal
// handler (it allocates). A call takes no lock of its own and no stdio
// stream of the process's: nothing that another thread, fflush(NULL),
// fork() or exit() does waits for it or disturbs it.
//
// A text of up to 1023 bytes is formatted once on any thread, into a
// buffer on the stack until the thread keeps one of its own. A longer one
// is measured by that pass and formatted a second time into a string of
// its own, which is then appended, so an argument may point into the
// destination. The thread then keeps a heap buffer that holds the text
// (the smallest power of two from 2 KiB, at most 1 MiB) for its later
// calls: texts that fit it are formatted once, into it, and copied out.
// Only a text longer than the thread's buffer is formatted twice again
// (every text over 1 MiB - 1 byte is), and its first pass costs the C
// library's slow path for the bytes past the buffer (about 2 ns a byte).
// The buffer is freed when the thread ends, through a pthread key; a call
// made after that, from a later destructor of the same thread, keeps
// nothing. (The C library runs pthread-key destructors in at most four
// rounds: a buffer first kept by a destructor in the last round, after
// this library's own key, is not freed.)
//
// When formatting fails (an encoding error, a text longer than INT_MAX) or
// the second pass writes more than the first measured, nothing is
// appended; when it writes less, the shorter text is.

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

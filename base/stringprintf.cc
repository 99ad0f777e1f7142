#include "base/stringprintf.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Texts up to this many bytes (terminator included) are formatted once,
// into a stack buffer; longer ones are measured by that pass and formatted
// a second time into a string of exactly the measured size.
constexpr size_t kOnePassBufferSize = 1024;

// The stack buffer has this much room past kOnePassBufferSize, so that a
// text just over the limit is measured without vsnprintf's slow path (below).
constexpr size_t kFirstPassSlack = 64;
constexpr size_t kFirstPassBufferSize = kOnePassBufferSize + kFirstPassSlack;

// ---- Measuring long texts ----
//
// glibc's vsnprintf spends about 2 ns on every byte that does not fit its
// buffer, 35 times the cost of the bytes that do. A format that has
// produced a text too long for the first pass's buffer is therefore
// measured through a stdio stream of the calling thread from then on: the
// stream's sink keeps the text while it fits the caller's buffer and counts
// the rest, and the C library hands it long pieces (a %s argument, padding)
// in large blocks, so measuring costs about a copy. vsnprintf stays the
// first choice for every other format: on short texts it is cheaper than a
// stream, which takes its lock and a flush on every call. A format that
// has once been long keeps the stream also for its short texts (they cost
// up to a third more than through vsnprintf) rather than paying the slow
// path again on its next long one.

// The formats that have been long, by address (a format string's address
// is the same on every call from one place). A slot holds one address; a
// second long format that lands on it takes its place. Relaxed atomics: a
// lost or stale entry only costs speed.
constexpr size_t kLongFormatSlots = 256;
std::atomic<const char*> long_formats[kLongFormatSlots];

std::atomic<const char*>& LongFormatSlot(const char* format) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(format);
  return long_formats[(address ^ (address >> 8) ^ (address >> 16)) % kLongFormatSlots];
}

// Where the stream's bytes go during one call: into `buffer` while the
// text so far fits its `capacity`, nowhere once it has not (the caller then
// formats again); `total` counts them all. `buffer` is null between calls.
struct Sink {
  char* buffer = nullptr;
  size_t capacity = 0;
  size_t total = 0;
};

ssize_t SinkWrite(void* cookie, const char* data, size_t size) {
  Sink* sink = static_cast<Sink*>(cookie);
  if (size <= sink->capacity && sink->total <= sink->capacity - size) {
    std::memcpy(sink->buffer + sink->total, data, size);
  }
  sink->total += size;
  return static_cast<ssize_t>(size);  // never fails: nothing is left unwritten
}

// One thread's measuring stream, opened on first use and closed when the
// thread ends. Only its own thread formats through it; other threads reach
// it only through fflush(NULL), which takes the stream's lock and so waits
// for a call in progress and finds the buffer empty between calls.
struct ThreadStream {
  ~ThreadStream();
  FILE* file = nullptr;
  Sink sink;
  bool in_use = false;  // a printf hook formatting with StringPrintf
  // The stream's buffer. Small, so that a piece longer than it (a long %s
  // argument) goes to the sink straight from the argument, uncopied.
  char buffer[512];
};

// Set once the thread's stream is closed; a trivial thread_local stays
// readable while the thread's destructors run.
thread_local bool thread_stream_closed = false;
thread_local ThreadStream thread_stream;

ThreadStream::~ThreadStream() {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
  thread_stream_closed = true;
}

// Formats through this thread's stream and returns what vsnprintf(buffer,
// capacity + 1, format, ap) would return. When that is below capacity + 1,
// `buffer` holds the text (unterminated); otherwise its contents are
// unspecified. `ap` is left untouched. Returns false, having done nothing,
// when the stream cannot be used (it is busy further up this thread's
// stack, the thread is ending, or it could not be opened).
bool FormatThroughStream(char* buffer, size_t capacity, const char* format, va_list ap, int* result) {
  if (thread_stream_closed) return false;
  ThreadStream& stream = thread_stream;
  if (stream.in_use) return false;
  if (stream.file == nullptr) {
    const cookie_io_functions_t functions = {nullptr, &SinkWrite, nullptr, nullptr};
    stream.file = fopencookie(&stream.sink, "w", functions);
    if (stream.file == nullptr) return false;
    setvbuf(stream.file, stream.buffer, _IOFBF, sizeof(stream.buffer));
  }
  stream.in_use = true;
  stream.sink = Sink{buffer, capacity, 0};
  va_list copy;
  va_copy(copy, ap);
  flockfile(stream.file);
  int written = std::vfprintf(stream.file, format, copy);
  // The flush empties the buffer, also after a failed conversion, so that
  // nothing is carried into the next call.
  if (fflush_unlocked(stream.file) != 0) written = -1;
  if (written < 0) clearerr_unlocked(stream.file);
  funlockfile(stream.file);
  va_end(copy);
  if (written >= 0 && static_cast<size_t>(written) != stream.sink.total) written = -1;
  stream.sink = Sink{};
  stream.in_use = false;
  *result = written;
  return true;
}

// The first pass, by whichever method is cheaper for this format: returns
// what vsnprintf(buffer, kFirstPassBufferSize, format, ap) returns, and when
// that is below kOnePassBufferSize, `buffer` holds the text. `ap` is left
// untouched.
int FormatStart(char* buffer, const char* format, va_list ap) {
  std::atomic<const char*>& seen_long = LongFormatSlot(format);
  int result;
  if (seen_long.load(std::memory_order_relaxed) == format &&
      FormatThroughStream(buffer, kOnePassBufferSize - 1, format, ap, &result)) {
    return result;
  }
  va_list copy;
  va_copy(copy, ap);
  result = std::vsnprintf(buffer, kFirstPassBufferSize, format, copy);
  va_end(copy);
  if (result >= 0 && static_cast<size_t>(result) >= kFirstPassBufferSize) {
    seen_long.store(format, std::memory_order_relaxed);
  }
  return result;
}

// The length alone, as vsnprintf(nullptr, 0, format, ap) tells it.
int Measure(const char* format, va_list ap) {
  int result;
  if (FormatThroughStream(nullptr, 0, format, ap, &result)) return result;
  va_list copy;
  va_copy(copy, ap);
  result = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  return result;
}

}  // namespace

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  char space[kFirstPassBufferSize];
  int result = FormatStart(space, format, ap);
  if (result >= 0 && static_cast<size_t>(result) < kOnePassBufferSize) {
    dst->append(space, static_cast<size_t>(result));
    return;
  }
  if (result < 0) {
    // Some C libraries answer -1 for a buffer that is too small instead of
    // the needed length; ask for the length alone.
    result = Measure(format, ap);
    if (result < 0) return;
  }
  // The arguments may point into *dst (StringAppendF(&s, "%s", s.c_str())):
  // *dst is left alone until the second pass has read them.
  const size_t needed = static_cast<size_t>(result);
  std::string text(needed + 1, '\0');
  va_list backup;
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

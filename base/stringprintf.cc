#include "base/stringprintf.h"

#include <stdio_ext.h>
#include <sys/types.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Texts up to this many bytes (terminator included) are formatted once;
// longer ones are measured by that pass and formatted a second time into a
// string of exactly the measured size.
constexpr size_t kOnePassBufferSize = 1024;

// ---- The first pass ----
//
// glibc's vsnprintf spends about 2 ns on every byte that does not fit its
// buffer, 35 times the cost of the bytes that do, and sets up a stream of
// its own on every call. The first pass therefore formats through a stdio
// stream that each thread keeps: its buffer is the one-pass buffer, and
// what does not fit is handed by the C library, in large blocks, to a sink
// that only counts it. Short texts cost less than through vsnprintf, long
// ones about a copy.

// One thread's first-pass stream, opened on first use and closed when the
// thread ends. Only its own thread formats through it; other threads reach
// it only through fflush(NULL), which takes the stream's lock, held for the
// whole of a pass, and so finds the buffer empty.
struct FirstPassStream {
  ~FirstPassStream();
  FILE* file = nullptr;
  // Bytes the C library handed to the sink in this pass: they did not fit.
  size_t spilled = 0;
  // A pass is running further up this thread's stack (a printf conversion
  // of one's own that formats with StringPrintf).
  bool in_use = false;
  char buffer[kOnePassBufferSize];
};

// Set once the thread's stream is closed; a trivial thread_local stays
// readable while the thread's destructors run.
thread_local bool first_pass_stream_closed = false;
thread_local FirstPassStream first_pass_stream;

// ---- Process exit ----
//
// After the exit handlers, exit() makes every stream of the process
// unbuffered without waiting long for a thread that is using it, which
// would pull the buffer from under a pass running on another thread. So an
// exit handler sends every later pass to vsnprintf (a pass checks once it
// holds its stream's lock), then takes and drops the lock of each thread's
// stream: the passes in flight end first (it waits a second at most).

std::atomic<bool> exiting{false};

// The open streams, for the exit handler. Never freed: the handler runs
// while static objects are being destroyed.
std::mutex& OpenStreamsMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
std::vector<FILE*>& OpenStreams() {
  static std::vector<FILE*>* const streams = new std::vector<FILE*>;
  return *streams;
}

void HoldStreamsForExit() {
  exiting.store(true);
  std::lock_guard<std::mutex> lock(OpenStreamsMutex());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (FILE* file : OpenStreams()) {
    bool locked;
    while (!(locked = ftrylockfile(file) == 0) && std::chrono::steady_clock::now() < deadline) {
      sched_yield();
    }
    if (locked) funlockfile(file);
  }
}

FirstPassStream::~FirstPassStream() {
  if (file != nullptr) {
    {
      std::lock_guard<std::mutex> lock(OpenStreamsMutex());
      std::vector<FILE*>& streams = OpenStreams();
      for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i] == file) {
          streams[i] = streams.back();
          streams.pop_back();
          break;
        }
      }
    }
    std::fclose(file);
  }
  file = nullptr;
  first_pass_stream_closed = true;
}

ssize_t CountSpill(void* cookie, const char*, size_t size) {
  static_cast<FirstPassStream*>(cookie)->spilled += size;
  return static_cast<ssize_t>(size);  // never fails: nothing is left unwritten
}

// The thread's stream, or null when it cannot be used: it is busy further
// up the stack, the thread or the process is ending, or it could not be
// opened.
FirstPassStream* AcquireFirstPassStream() {
  if (first_pass_stream_closed || exiting.load(std::memory_order_relaxed)) return nullptr;
  FirstPassStream& stream = first_pass_stream;
  if (stream.in_use) return nullptr;
  if (stream.file == nullptr) {
    const cookie_io_functions_t functions = {nullptr, &CountSpill, nullptr, nullptr};
    FILE* const file = fopencookie(&stream, "w", functions);
    if (file == nullptr) return nullptr;
    if (setvbuf(file, stream.buffer, _IOFBF, sizeof(stream.buffer)) != 0) {
      std::fclose(file);
      return nullptr;
    }
    static const bool exit_handler_set = std::atexit(&HoldStreamsForExit) == 0;
    if (!exit_handler_set) {
      std::fclose(file);
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(OpenStreamsMutex());
    if (exiting.load()) {  // the handler has taken the streams it knew
      std::fclose(file);
      return nullptr;
    }
    OpenStreams().push_back(file);
    stream.file = file;
  }
  stream.in_use = true;
  return &stream;
}

// The second pass: formats `needed` bytes into a string of their own, which
// is then appended (or moved into an empty destination). The arguments may
// point into *dst (StringAppendF(&s, "%s", s.c_str())): *dst is left alone
// until they have been read.
void FormatMeasured(std::string* dst, size_t needed, const char* format, va_list ap) {
  std::string text(needed + 1, '\0');
  va_list copy;
  va_copy(copy, ap);
  const int written = std::vsnprintf(&text[0], text.size(), format, copy);
  va_end(copy);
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

// The first and second pass with vsnprintf alone, where the thread's stream
// cannot serve.
void StringAppendVOnTheStack(std::string* dst, const char* format, va_list ap) {
  char space[kOnePassBufferSize];
  va_list copy;
  va_copy(copy, ap);
  int result = std::vsnprintf(space, sizeof(space), format, copy);
  va_end(copy);
  if (result >= 0 && static_cast<size_t>(result) < sizeof(space)) {
    dst->append(space, static_cast<size_t>(result));
    return;
  }
  if (result < 0) {
    // Some C libraries answer -1 for a buffer that is too small instead of
    // the needed length; ask for the length alone.
    va_copy(copy, ap);
    result = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (result < 0) return;
  }
  FormatMeasured(dst, static_cast<size_t>(result), format, ap);
}

}  // namespace

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  FirstPassStream* const stream = AcquireFirstPassStream();
  if (stream == nullptr) {
    StringAppendVOnTheStack(dst, format, ap);
    return;
  }
  struct Release {
    FirstPassStream* stream;
    ~Release() { stream->in_use = false; }
  } release{stream};
  flockfile(stream->file);
  if (exiting.load(std::memory_order_relaxed)) {
    funlockfile(stream->file);
    StringAppendVOnTheStack(dst, format, ap);
    return;
  }
  stream->spilled = 0;
  va_list copy;
  va_copy(copy, ap);
  const int result = std::vfprintf(stream->file, format, copy);
  va_end(copy);
  const bool one_pass = result >= 0 && stream->spilled == 0 &&
                        static_cast<size_t>(result) < kOnePassBufferSize;
  // Nothing is carried into the next pass, also after a failed conversion.
  // The buffer keeps the text: only this thread writes to the stream.
  __fpurge(stream->file);
  clearerr_unlocked(stream->file);
  funlockfile(stream->file);
  if (one_pass) {
    dst->append(stream->buffer, static_cast<size_t>(result));
    return;
  }
  // A failure here is the text's own (an encoding error, more than INT_MAX
  // bytes): the stream never runs out of room, so measuring again could
  // only fail again.
  if (result < 0) return;
  FormatMeasured(dst, static_cast<size_t>(result), format, ap);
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

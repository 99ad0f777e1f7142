#include "base/stringprintf.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// Texts up to this many bytes (terminator included) are formatted once on
// any thread, into a buffer on the stack.
constexpr size_t kOnePassBufferSize = 1024;

// The largest first-pass buffer a thread keeps.
constexpr size_t kMaxKeptBufferSize = size_t{1} << 20;

// ---- The thread's first-pass buffer ----
//
// glibc's vsnprintf spends about 2 ns on every byte that does not fit its
// buffer, some 35 times the cost of a byte that does. So a thread that has
// formatted a longer text keeps a heap buffer that holds it (a power of
// two from 2 KiB, at most kMaxKeptBufferSize) for its later first passes,
// and texts that fit it are formatted once. Only a text longer than the
// thread's buffer pays the per-byte cost, in a first pass that measures it.
//
// The buffer is the thread's alone and is reached through plain thread
// data: no lock, no stdio stream, nothing that another thread, fflush,
// fork or exit could meet. A pthread key frees it when the thread ends;
// after that the thread keeps nothing.

struct ThreadBuffer {
  char* data;   // null: none kept; the first pass uses the stack
  size_t size;  // bytes at `data`
  // A pass is using `data` further up this thread's stack (a printf
  // conversion of one's own that formats with StringPrintf).
  bool in_use;
  // The key's destructor has run: the thread is ending.
  bool released;
};

// Plain data, so it stays readable while the thread's pthread-key
// destructors run.
thread_local ThreadBuffer thread_buffer = {nullptr, 0, false, false};

// Runs when a thread that keeps a buffer ends (its value is the thread's
// ThreadBuffer).
void ReleaseThreadBuffer(void* value) {
  ThreadBuffer* const buffer = static_cast<ThreadBuffer*>(value);
  char* const data = buffer->data;
  buffer->data = nullptr;
  buffer->size = 0;
  buffer->released = true;
  std::free(data);
}

// The key, made while the library loads (before any thread of the process
// can fork in the middle of making it); -1 until then or when the process
// has no key left, and a thread then keeps no buffer.
std::atomic<long> buffer_key{-1};

const bool buffer_key_made = [] {
  pthread_key_t key;
  if (pthread_key_create(&key, &ReleaseThreadBuffer) != 0) return false;
  buffer_key.store(static_cast<long>(key), std::memory_order_release);
  return true;
}();

// Lets the thread keep a buffer of at least `needed` bytes (at most the
// cap) for its next first passes, unless the thread is ending.
void KeepBufferFor(ThreadBuffer* buffer, size_t needed) {
  if (needed > kMaxKeptBufferSize) needed = kMaxKeptBufferSize;
  if (needed <= buffer->size || buffer->released) return;
  const long key = buffer_key.load(std::memory_order_acquire);
  if (key < 0) return;
  size_t size = kOnePassBufferSize * 2;
  while (size < needed) size *= 2;
  char* const data = static_cast<char*>(std::malloc(size));
  if (data == nullptr) return;
  if (buffer->data == nullptr &&
      pthread_setspecific(static_cast<pthread_key_t>(key), buffer) != 0) {
    std::free(data);
    return;
  }
  std::free(buffer->data);
  buffer->data = data;
  buffer->size = size;
}

// One call's first pass: into the thread's buffer when it keeps one and
// no call further up the stack is using it, else into a buffer of its own
// on the stack. The thread's buffer stays taken while the object lives.
class FirstPass {
 public:
  FirstPass() : buffer_(&thread_buffer), owner_(!buffer_->in_use) {
    if (!owner_) return;
    buffer_->in_use = true;
    if (buffer_->data != nullptr) {
      space_ = buffer_->data;
      size_ = buffer_->size;
    }
  }
  ~FirstPass() {
    if (owner_) buffer_->in_use = false;
  }
  FirstPass(const FirstPass&) = delete;
  FirstPass& operator=(const FirstPass&) = delete;

  // Formats with `ap`, which it uses up, and returns the text's length.
  // When that is below size(), the text is at data(). A failure (an
  // encoding error, more than INT_MAX bytes) gives an empty text: C99's
  // vsnprintf gives the needed length for a buffer that is too small, so
  // formatting again could only fail again. A longer text is left to the
  // second pass, and the thread may keep a buffer for it.
  size_t Format(const char* format, va_list ap) {
    const int result = std::vsnprintf(space_, size_, format, ap);
    if (result < 0) return 0;
    const size_t length = static_cast<size_t>(result);
    if (length >= size_ && owner_) KeepBufferFor(buffer_, length + 1);
    return length;
  }
  const char* data() const { return space_; }
  size_t size() const { return size_; }

 private:
  ThreadBuffer* const buffer_;
  // A nested call leaves the thread's buffer to the call that holds it.
  const bool owner_;
  char* space_ = stack_space_;
  size_t size_ = sizeof(stack_space_);
  char stack_space_[kOnePassBufferSize];
};

// The second pass, with `ap`, which it uses up: formats `needed` bytes into
// a string of their own, which is then appended (or moved into an empty
// destination). The arguments may point into *dst (StringAppendF(&s, "%s",
// s.c_str())): *dst is left alone until they have been read.
void FormatMeasured(std::string* dst, size_t needed, const char* format, va_list ap) {
  std::string text(needed + 1, '\0');
  const int written = std::vsnprintf(&text[0], text.size(), format, ap);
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

}  // namespace

// Each entry point starts its argument list afresh for each pass, rather
// than copying one: a copy reads back the list its caller has just
// written, which costs the short texts a few nanoseconds.

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  FirstPass pass;
  va_list copy;
  va_copy(copy, ap);
  const size_t length = pass.Format(format, copy);
  va_end(copy);
  if (length < pass.size()) {
    dst->append(pass.data(), length);
    return;
  }
  va_copy(copy, ap);
  FormatMeasured(dst, length, format, copy);
  va_end(copy);
}

std::string StringPrintf(const char* format, ...) {
  FirstPass pass;
  va_list ap;
  va_start(ap, format);
  const size_t length = pass.Format(format, ap);
  va_end(ap);
  if (length < pass.size()) return std::string(pass.data(), length);
  std::string result;
  va_start(ap, format);
  FormatMeasured(&result, length, format, ap);
  va_end(ap);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  FirstPass pass;
  va_list ap;
  va_start(ap, format);
  const size_t length = pass.Format(format, ap);
  va_end(ap);
  if (length < pass.size()) {
    dst->append(pass.data(), length);
    return;
  }
  va_start(ap, format);
  FormatMeasured(dst, length, format, ap);
  va_end(ap);
}

#include "base/stringprintf.h"

#include <locale.h>
#include <printf.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/per_thread.h"
#include "base/testing/forked_child.h"
#include "gtest/gtest.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Bytes of heap in use.
int64_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

// A conversion of our own ("%Y", no argument, prints nothing) that counts
// how often the C library formats a text: one pass or two. It also notes
// whether the first pass wrote into the 1024-byte buffer on the stack or
// into a larger one (the thread's heap buffer): vsnprintf's stream writes
// straight into the buffer it is given, one byte kept for the terminator.
thread_local int format_passes = 0;
thread_local bool first_pass_on_stack = false;

int CountPass(FILE* stream, const struct printf_info*, const void* const*) {
  if (format_passes++ == 0) first_pass_on_stack = stream->_IO_buf_end - stream->_IO_buf_base < 1024;
  return 0;
}
int NoArguments(const struct printf_info*, size_t, int*, int*) { return 0; }

// "%V" (no argument) formats `nested_text` with StringPrintf while its own
// caller is formatting, and writes the result out.
std::string nested_text;

int NestedPrintf(FILE* stream, const struct printf_info*, const void* const*) {
  const std::string inner = StringPrintf("<%s>", nested_text.c_str());
  return static_cast<int>(std::fwrite(inner.data(), 1, inner.size(), stream));
}

// "%W" (no argument, prints nothing) runs `inside_conversion`: code that
// formats while a StringPrintf further up the stack is formatting.
std::function<void()> inside_conversion;

int RunInside(FILE*, const struct printf_info*, const void* const*) {
  inside_conversion();
  return 0;
}

class StringPrintfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(register_printf_specifier('Y', &CountPass, &NoArguments), 0);
    ASSERT_EQ(register_printf_specifier('V', &NestedPrintf, &NoArguments), 0);
    ASSERT_EQ(register_printf_specifier('W', &RunInside, &NoArguments), 0);
  }
  // Runs `body` directly (sweep 0) or inside a printf conversion of an
  // outer StringPrintf (sweep 1), where the thread's buffer is taken and
  // the first pass goes to the stack.
  void RunInSweep(int sweep, std::function<void()> body) {
    if (sweep == 0) {
      body();
      return;
    }
    inside_conversion = std::move(body);
    EXPECT_EQ(StringPrintf(running_format_), "");
    inside_conversion = nullptr;
  }
  // The formats go through variables: the compiler does not know %Y or %V.
  const char* counting_format_ = "%Y%s";
  const char* nesting_format_ = "%s%V|";
  const char* running_format_ = "%W";
};

// Runs `body` on a thread of its own, which has formatted nothing yet.
void OnAFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

std::string Reference(const char* format, const std::string& arg) {
  const int n = std::snprintf(nullptr, 0, format, arg.c_str());
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&out[0], out.size(), format, arg.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

// Equal texts; a mismatch is told by the sizes and the first differing
// byte rather than by printing texts of many KiB.
::testing::AssertionResult SameText(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << "size " << actual.size() << ", expected "
                                       << expected.size() << "; first difference at byte " << i;
}

// StringAppendV twice with one argument list, which it leaves untouched.
void AppendTwiceThroughV(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

// StringPrintf, StringAppendF and StringAppendV give what snprintf gives.
template <typename... Args>
void ExpectSameAsSnprintf(const char* format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  ASSERT_GE(n, 0) << format;
  std::string expected(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&expected[0], expected.size(), format, args...);
  expected.resize(static_cast<size_t>(n));
  EXPECT_TRUE(SameText(StringPrintf(format, args...), expected)) << format;
  std::string appended = "abc";
  StringAppendF(&appended, format, args...);
  EXPECT_TRUE(SameText(appended, "abc" + expected)) << format;
  std::string twice = "abc";
  AppendTwiceThroughV(&twice, format, args...);
  EXPECT_TRUE(SameText(twice, "abc" + expected + expected)) << format;
}

// `length` bytes that differ from one position to the next.
std::string Text(size_t length) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(StringPrintfTest, OnePassUpTo1023BytesThenUpToTheThreadsLongestText) {
  // A fresh thread formats up to 1023 bytes once and 1024 twice; then it
  // keeps a buffer of the next power of two above its longest text (up to
  // 1 MiB) and formats what fits that once.
  const struct {
    size_t length;
    int passes;
  } kSequence[] = {
      {0, 1},
      {1, 1},
      {1022, 1},
      {1023, 1},
      {1024, 2},
      {1024, 1},
      {2047, 1},
      {2048, 2},
      {2048, 1},
      {100, 1},
      {70000, 2},
      {70000, 1},
      {4000, 1},
      {(1u << 20) - 1, 2},
      {(1u << 20) - 1, 1},
      {1u << 20, 2},
      {1u << 20, 2},  // past the cap: always two
      {(1u << 20) - 1, 1},
      {5, 1},
  };
  OnAFreshThread([&] {
    const char* const format = counting_format_;
    for (const auto& c : kSequence) {
      SCOPED_TRACE(c.length);
      const std::string text(c.length, 'x');
      std::string out = "prefix:";
      format_passes = 0;
      StringAppendF(&out, format, text.c_str());
      EXPECT_EQ(format_passes, c.passes);
      EXPECT_TRUE(SameText(out, "prefix:" + text));
    }
  });
}

TEST_F(StringPrintfTest, MatchesSnprintfAcrossTheBoundary) {
  const char* const kFormats[] = {"%s", "[%s]", "%-1030s|", "%.1023s", "%5s"};
  for (size_t length : {0u, 7u, 1016u, 1022u, 1023u, 1024u, 2047u, 5000u}) {
    const std::string arg(length, 'q');
    for (const char* format : kFormats) {
      SCOPED_TRACE(std::string(format) + " " + std::to_string(length));
      EXPECT_EQ(StringPrintf(format, arg.c_str()), Reference(format, arg));
      std::string appended = "abc";
      StringAppendF(&appended, format, arg.c_str());
      EXPECT_EQ(appended, "abc" + Reference(format, arg));
    }
  }
  EXPECT_EQ(StringPrintf("%d %s %.2f %c %x %%", -12, "z", 2.5, 'k', 255u), "-12 z 2.50 k ff %");
  EXPECT_EQ(StringPrintf("%s", ""), "");
}

TEST_F(StringPrintfTest, EmbeddedZeroAndExactFit) {
  // %c of 0 writes a zero byte; it belongs to the text.
  const std::string out = StringPrintf("a%cb", 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], '\0');
}

TEST_F(StringPrintfTest, FailedFormattingAppendsNothing) {
  // A wide character that the "C" locale cannot encode: the C library
  // answers -1 (EILSEQ) for the buffer and for the measuring pass.
  const wchar_t kUnencodable[] = {0x263A, 0};
  std::string out = "keep";
  StringAppendF(&out, "%ls", kUnencodable);
  const std::string long_text(2000, 'w');
  StringAppendF(&out, "%s%ls", long_text.c_str(), kUnencodable);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(StringPrintf("%ls", kUnencodable), "");
}

TEST_F(StringPrintfTest, ArgumentsInsideTheDestination) {
  // Growing the destination must not free or overwrite an argument before
  // the formatting has read it, with or without room reserved in advance:
  // on a fresh thread (long texts formatted twice) and again once it keeps
  // a buffer for them (once).
  OnAFreshThread([] {
    for (int round = 0; round < 2; ++round) {
      for (size_t length : {500u, 1023u, 1024u, 2000u, 70000u}) {
        for (bool reserved : {false, true}) {
          SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(length) +
                       (reserved ? " reserved" : ""));
          const std::string original = Text(length);
          std::string s = original;
          if (reserved) s.reserve(3 * length);
          StringAppendF(&s, "%s", s.c_str());
          EXPECT_TRUE(SameText(s, original + original));

          s = original;
          if (reserved) s.reserve(3 * length);
          StringAppendF(&s, "<%s|%.3s>", s.c_str() + length / 2, s.c_str());
          EXPECT_TRUE(SameText(
              s, original + "<" + original.substr(length / 2) + "|" + original.substr(0, 3) + ">"));
        }
      }
    }
  });
}

TEST_F(StringPrintfTest, SameTextThroughEitherFirstPass) {
  const size_t kLengths[] = {0, 1, 7, 1000, 1022, 1023, 1024, 1025, 1087, 1088, 2047, 5000, 70000};
  for (int sweep = 0; sweep < 2; ++sweep) {
    RunInSweep(sweep, [&] {
      for (size_t length : kLengths) {
        SCOPED_TRACE("sweep " + std::to_string(sweep) + " length " + std::to_string(length));
        const std::string text = Text(length);
        const std::wstring wide(length, L'w');
        const int half = static_cast<int>(length / 2);
        ExpectSameAsSnprintf("%s", text.c_str());
        ExpectSameAsSnprintf("[%s]", text.c_str());
        ExpectSameAsSnprintf("%-1030s|", text.c_str());
        ExpectSameAsSnprintf("%.1023s", text.c_str());
        ExpectSameAsSnprintf("%.*s|%d", half, text.c_str(), -5);
        ExpectSameAsSnprintf("%*s", static_cast<int>(length), "pad");
        ExpectSameAsSnprintf("%s%s", text.c_str(), text.c_str());
        ExpectSameAsSnprintf("%c%s%c%%", 'x', text.c_str(), 0);
        ExpectSameAsSnprintf("%ls", wide.c_str());
        ExpectSameAsSnprintf("%8.3f %s %lld %p", 3.14159, text.c_str(), LLONG_MIN,
                             static_cast<const void*>(&kLengths));
      }
    });
  }
}

TEST_F(StringPrintfTest, MultibyteTextsThroughEitherFirstPass) {
  locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale";
  const locale_t previous = uselocale(utf8);
  for (int sweep = 0; sweep < 2; ++sweep) {
    RunInSweep(sweep, [&] {
      for (size_t count : {1u, 341u, 342u, 600u, 5000u}) {
        SCOPED_TRACE("sweep " + std::to_string(sweep) + " count " + std::to_string(count));
        // Three bytes each in UTF-8: 341 make 1023 bytes, 342 make 1026.
        const std::wstring smiles(count, static_cast<wchar_t>(0x263A));
        ExpectSameAsSnprintf("%ls", smiles.c_str());
        ExpectSameAsSnprintf("%lc|%ls|%.7ls", static_cast<wint_t>(0x00E9), smiles.c_str(),
                             smiles.c_str());
      }
    });
  }
  uselocale(previous);
  freelocale(utf8);
}

TEST_F(StringPrintfTest, FirstPassGoesToTheStackThenToTheThreadsBuffer) {
  // A fresh thread's first passes go to the stack; once it has formatted a
  // long text, to its heap buffer; a call from inside a printf conversion,
  // where that buffer is taken, to the stack again.
  OnAFreshThread([this] {
    const char* const format = counting_format_;
    const std::string long_text(5000, 'x');
    std::string out;
    format_passes = 0;
    StringAppendF(&out, format, "short");
    EXPECT_EQ(format_passes, 1);
    EXPECT_TRUE(first_pass_on_stack);

    format_passes = 0;
    StringAppendF(&out, format, long_text.c_str());
    EXPECT_EQ(format_passes, 2);
    EXPECT_TRUE(first_pass_on_stack);

    for (const std::string& text : {std::string("again"), long_text}) {
      format_passes = 0;
      StringAppendF(&out, format, text.c_str());
      EXPECT_EQ(format_passes, 1);
      EXPECT_FALSE(first_pass_on_stack);
    }

    RunInSweep(1, [&] {
      format_passes = 0;
      StringAppendF(&out, format, "inner");
      EXPECT_EQ(format_passes, 1);
      EXPECT_TRUE(first_pass_on_stack);
    });
    EXPECT_TRUE(SameText(out, "short" + long_text + "again" + long_text + "inner"));
  });
}

TEST_F(StringPrintfTest, FailureThroughTheThreadsBufferLeavesNothingBehind) {
  // A failing call goes through the thread's buffer: what it had written
  // before the failure must not reach the next call.
  const char* const kFormat = "%s%ls";
  const std::string long_text(2000, 'w');
  const wchar_t kUnencodable[] = {0x263A, 0};
  std::string out;
  StringAppendF(&out, kFormat, long_text.c_str(), L"");
  ASSERT_TRUE(SameText(out, long_text));
  out = "keep";
  StringAppendF(&out, kFormat, long_text.c_str(), kUnencodable);
  StringAppendF(&out, kFormat, "x", kUnencodable);
  EXPECT_EQ(out, "keep");
  StringAppendF(&out, kFormat, "ok", L"!");
  EXPECT_EQ(out, "keepok!");
}

TEST_F(StringPrintfTest, TextLongerThanIntMaxAppendsNothing) {
  // printf counts in int: a longer text is EOVERFLOW, and nothing is
  // appended. The failed first pass is not repeated (it could only fail
  // again): it costs the C library's slow path for the bytes past the
  // thread's buffer, a few seconds.
  const char* const kFormat = "%*s%s";
  std::string out;
  StringAppendF(&out, kFormat, 2000, "", "x");
  ASSERT_EQ(out.size(), 2001u);
  out = "keep";
  volatile int width = INT_MAX;  // kept from the compiler's format checks
  StringAppendF(&out, kFormat, width, "", "x");
  EXPECT_EQ(out, "keep");
}

TEST_F(StringPrintfTest, FormattingFromAPrintfConversion) {
  // "%V" calls StringPrintf while the outer call is formatting into the
  // thread's buffer: the inner call must not share it.
  const std::string long_text(3000, 'o');
  const struct {
    std::string outer;
    std::string inner;
  } kCases[] = {{long_text, long_text}, {"s", "i"}, {long_text, "i"}, {"s", long_text}, {"s", "i"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.outer.size()) + " " + std::to_string(c.inner.size()));
    nested_text = c.inner;
    EXPECT_TRUE(
        SameText(StringPrintf(nesting_format_, c.outer.c_str()), c.outer + "<" + c.inner + ">|"));
  }
}

TEST_F(StringPrintfTest, ThreadsFormatAtTheSameTime) {
  // Long and short texts of one format on several threads; each thread's
  // buffer is freed when the thread ends (LeakSanitizer checks that).
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 200; ++i) {
        const std::string text(i % 2 == 0 ? 10 : 3000 + t * 7 + i, static_cast<char>('a' + t));
        if (StringPrintf("%s|%d", text.c_str(), i) != text + "|" + std::to_string(i))
          ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ---- What a thread keeps, and when it goes ----

// Where a thread makes its first (and only) calls.
enum class FirstCallFrom {
  kThreadBody,
  kThreadLocalDestructor,
  kPerThreadSlotDestructor,  // this library's per-thread slots
  kPthreadKeyDestructor,     // a pthread key of the application's
};

constexpr char kAtExitFormat[] = "%s.";
std::atomic<int> wrong_texts{0};

// A long text (the thread keeps a buffer for it) and a short one.
void FormatTwice(void* = nullptr) {
  const std::string text(4000, 'e');
  if (StringPrintf(kAtExitFormat, text.c_str()) != text + ".") ++wrong_texts;
  if (StringPrintf(kAtExitFormat, "s") != "s.") ++wrong_texts;
}

struct FormatsAtThreadExit {
  ~FormatsAtThreadExit() { FormatTwice(); }
};

PerThreadKey slot_key = 0;
pthread_key_t application_key;

void RunThreadsFormattingFrom(FirstCallFrom where, int threads) {
  for (int i = 0; i < threads; ++i) {
    std::thread([where] {
      switch (where) {
        case FirstCallFrom::kThreadBody:
          FormatTwice();
          break;
        case FirstCallFrom::kThreadLocalDestructor: {
          static thread_local FormatsAtThreadExit late;
          (void)&late;
          break;
        }
        case FirstCallFrom::kPerThreadSlotDestructor:
          PerThread::Set(slot_key, 1);
          break;
        case FirstCallFrom::kPthreadKeyDestructor:
          pthread_setspecific(application_key, &application_key);
          break;
      }
    }).join();
  }
}

TEST_F(StringPrintfTest, WhatAThreadKeepsIsFreedWhenItEnds) {
  // Also when its first call comes from a destructor that runs as the
  // thread ends: a thread_local one, or a pthread key's (this library's
  // per-thread slots run theirs there). Threads that kept a stdio stream,
  // or a buffer nothing freed, would leave the heap growing by hundreds of
  // bytes a thread.
  // Threads start slowly under the sanitizers; a few hundred still leave
  // 100 KiB behind where each leaves a stream or a buffer.
#if defined(__SANITIZE_THREAD__)
  constexpr int kThreads = 400;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr int kThreads = 1000;
#else
  constexpr int kThreads = 10000;
#endif
  AllocatePerThreadKey(&slot_key, &FormatTwice);
  ASSERT_EQ(pthread_key_create(&application_key, &FormatTwice), 0);
  const struct {
    FirstCallFrom where;
    const char* name;
  } kCases[] = {
      {FirstCallFrom::kThreadBody, "thread body"},
      {FirstCallFrom::kThreadLocalDestructor, "thread_local destructor"},
      {FirstCallFrom::kPerThreadSlotDestructor, "per-thread slot destructor"},
      {FirstCallFrom::kPthreadKeyDestructor, "pthread key destructor"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    wrong_texts = 0;
    RunThreadsFormattingFrom(c.where, 20);  // the heap settles
    const int64_t before = AllocatedBytes();
    RunThreadsFormattingFrom(c.where, kThreads);
    EXPECT_LT(AllocatedBytes() - before, int64_t{64} << 10);
    EXPECT_EQ(wrong_texts, 0);
  }
  pthread_key_delete(application_key);
}

// Runs `body` in a child process and expects it to end with status 0
// within 20 seconds.
void InAChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(20);
    body();
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "status " + std::to_string(status));
}

TEST_F(StringPrintfTest, AChildForkedWhileOtherThreadsFormatFormatsAndExits) {
  // Threads format and start threads that format while others fork; each
  // child formats on its forking thread, which had formatted nothing
  // before, and exits. Nothing a thread of the parent held at the fork may
  // stop the child (the alarm ends a child that hangs). A lock that
  // formatting threads take now and then would hang a child only now and
  // then: how often depends on the timing.
  //
  // The child's texts allocate, and it ends with exit(). Under a sanitizer
  // (base/testing/forked_child.h) the same threads run, and each forking
  // thread's turn formats the child's texts on a new thread instead.
  const std::string text(3000, 'f');
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&stop, &text, t] {
      while (!stop) {
        if (t % 2 == 0) {
          std::thread([&text] { StringPrintf("%s|%d", text.c_str(), 1); }).join();
        } else {
          StringPrintf("%s|%d", text.c_str() + t, t);
        }
      }
    });
  }
  constexpr int kForks = 40;
  for (int i = 0; i < kForks && !HasFailure(); ++i) {
    if (!base_testing::kChildOfThreadsMayAllocate) {
      std::thread([&text] {
        EXPECT_EQ(StringPrintf("%d|%s", 7, "x"), "7|x");
        EXPECT_TRUE(StringPrintf("%s", text.c_str()) == text);
      }).join();
      continue;
    }
    std::thread([&text] {
      InAChild([&text] {
        if (StringPrintf("%d|%s", 7, "x") != "7|x") std::_Exit(1);
        if (StringPrintf("%s", text.c_str()) != text) std::_Exit(1);
        std::exit(0);
      });
    }).join();
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();
}

// A long text held in the middle of its formatting (by the "%W"
// conversion) until Release. A hold that lasts 30 seconds ends by itself
// and is marked as timed out, so that a test whose call waits for the pass
// fails instead of hanging.
class HeldPass {
 public:
  explicit HeldPass(const char* format) {
    inside_conversion = [this] {
      inside_ = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!release_) {
        if (std::chrono::steady_clock::now() >= deadline) {
          timed_out_ = true;
          return;
        }
        usleep(1000);
      }
    };
    thread_ = std::thread([this, format] {
      const std::string text(100000, 'h');
      result_ = StringPrintf(format, text.c_str());
    });
    while (!inside_) usleep(1000);
  }
  // Whether the hold has ended by itself (the pass is held no longer).
  bool timed_out() const { return timed_out_; }
  // Lets the pass finish; returns its text.
  std::string Release() {
    release_ = true;
    thread_.join();
    inside_conversion = nullptr;
    return result_;
  }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> timed_out_{false};
  std::thread thread_;
  std::string result_;
};

TEST_F(StringPrintfTest, FlushingEveryStreamDoesNotWaitForAPass) {
  // fflush(NULL) takes the lock of every stream of the process: a pass
  // must hold none of them. The pass stays held until it is released, so
  // a flush that waited for it returns only once the hold has timed out.
  const char* const format = "%s%W";
  HeldPass pass(format);
  std::fflush(nullptr);
  EXPECT_FALSE(pass.timed_out()) << "fflush(NULL) returned only after the pass";
  EXPECT_TRUE(SameText(pass.Release(), std::string(100000, 'h')));
}

// For a thread that is still running when its process exits: what it
// allocates from now on is never reported as leaked. The leak check at
// exit finds a running thread's stack and thread-locals by the thread's
// kernel id, and LeakSanitizer (GCC 12) does not find a thread whose id
// an ended thread of the process, or of its parent before a fork, had
// before it: with ids reused (pid_max is often 32768, and a busy machine
// wraps it within minutes), a thread's kept buffer or text in flight
// would be reported now and then.
void NoLeakReportsForThisThread() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
}

// exit() while other threads format: nothing of the passes in flight is
// torn down, and exit does not wait for them.
TEST_F(StringPrintfTest, ExitWhileOtherThreadsFormat) {
  // A pass held in its conversion neither delays exit() nor changes its
  // status.
  InAChild([format = running_format_] {
    static std::atomic<bool> held{false};
    inside_conversion = [] {
      held = true;
      pause();
    };
    std::thread([format] {
      NoLeakReportsForThisThread();
      StringPrintf(format);
    }).detach();
    while (!held) usleep(1000);
    std::exit(0);
  });

  // Exits that land anywhere in the passes of several threads: a wrong
  // text aborts the child.
  for (int round = 0; round < 30; ++round) {
    InAChild([round] {
      // A plain array: exit() destroys a static std::string first.
      static char text[3001];
      std::memset(text, 'b', 3000);
      for (int t = 0; t < 4; ++t) {
        std::thread([t] {
          NoLeakReportsForThisThread();
          for (int i = 0;; ++i) {
            const int size = (i * 131) % 1500;
            if (StringPrintf("%.*s|%d", size, text, t).size() != static_cast<size_t>(size) + 2) {
              std::abort();
            }
          }
        }).detach();
      }
      usleep(static_cast<useconds_t>(2000 + round * 300));
      std::exit(0);
    });
    if (HasFailure()) break;
  }
}

}  // namespace

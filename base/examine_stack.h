#ifndef CORVA_BASE_EXAMINE_STACK_H_
#define CORVA_BASE_EXAMINE_STACK_H_

// Stack-trace dumps for the fatal path and for callers that want to show
// where they are. Frames come from Abseil's stack walker and names from
// Abseil's symbolizer. A dump formats each frame line into a stack buffer
// (no allocation) and hands it to a writer right away, one call per line:
//
//       @ 0x55d0c3a1b2c4  Foo::Bar()
//
// (four blanks, "@ ", the program counter right-aligned in 10 columns, two
// blanks, the symbol or "(unknown)"). The flags `dump_stack_frames_limit`
// (at most 64 frames) and `symbolize_stacktrace` shape the dumps; see
// base/logging_flags.h.
//
// Thread-safe, except for SetStackTraceDumpHook, which is meant to be
// called once before any dump.

#include <cstdio>
#include <string>

namespace base_logging {

// Receives one zero-terminated line of a dump (ending in '\n') and the
// writer's argument.
using DebugWriter = void(const char* line, void* arg);

// Called at the end of DumpStackTrace and DumpStackFramesWithContext with
// the program counters of the dump.
using StackTraceDumpHook = void (*)(void* const pcs[], int count, DebugWriter* writer,
                                    void* arg);

// Writes the frames of the calling thread's stack, innermost first,
// leaving out the innermost `skip_count` frames of the caller (0: the
// caller's own frame is the first line).
void DumpStackTrace(int skip_count, DebugWriter* writer, void* arg);

// "Stack trace:\n" followed by the lines of DumpStackTrace for the caller.
std::string CurrentStackTrace();

// The lines of DumpStackTrace for the given program counters, preceded by
// a line whose first column is "PC: " when `pc` is not null. Calls no hook.
void DumpPCAndStackTrace(void* pc, void* const stack[], int depth, DebugWriter* writer,
                         void* arg);

// Dumps the stack from a signal handler's context (a ucontext_t*, may be
// null) with frame sizes, and says how many frames at least were left out.
void DumpStackFramesWithContext(void* context, DebugWriter* writer, void* arg);

// The program counter of a signal context: null on this platform.
void* GetProgramCounter(void* context);

// Writes "Register dump on this platform in not yet supported\n".
void DumpRegisters(void* context, DebugWriter* writer, void* arg);

void SetStackTraceDumpHook(StackTraceDumpHook hook);
StackTraceDumpHook GetStackTraceDumpHook();

// Up to 32 program counters of the stack at the moment of Capture.
class StackTraceSnapshot {
 public:
  static constexpr int kMaxDepth = 32;

  // Records the stack of the caller, leaving out its innermost
  // `skip_count` frames.
  void Capture(int skip_count);

  void* const* pcs() const { return pcs_; }
  int depth() const { return depth_; }

 private:
  void* pcs_[kMaxDepth] = {};
  int depth_ = 0;
};

// Writers. WriteToStderr: one unbuffered write to file descriptor 2, errno
// kept (async-signal-safe; `arg` unused). WriteToStream: appends to the
// std::ostream* `arg`. WriteToString: appends to the std::string* `arg`.
// WriteToFile: one fwrite to the FILE* `arg`.
void WriteToStderr(const char* line, void* arg);
void WriteToStream(const char* line, void* arg);
void WriteToString(const char* line, void* arg);
void WriteToFile(const char* line, void* arg);

}  // namespace base_logging

#endif  // CORVA_BASE_EXAMINE_STACK_H_

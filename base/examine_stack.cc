#include "base/examine_stack.h"

#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "absl/base/attributes.h"
#include "absl/debugging/symbolize.h"
#include "base/flag_registration.h"
#include "base/logging_flags.h"
#include "base/logging_internal.h"

BASE_FLAG(bool, dump_all_maps_on_failure, false, "base/examine_stack",
          "Include all mappings (rather than just code files) from/proc/self/maps in a failure "
          "dump");
BASE_FLAG(bool, symbolize_stacktrace, true, "base/examine_stack",
          "Symbolize the stack trace in the tombstone (and any stack trace dumped with various "
          "Dump*StackTrace() functions)")
    .OnUpdate(base_logging::internal::OnSymbolizeStacktraceUpdate);
BASE_FLAG(bool, skip_address_map, false, "base/examine_stack",
          "Skip the address map in the tombstone");
BASE_FLAG(int32_t, dump_stack_frames_limit, 64, "base/examine_stack",
          "Maximum number of stack frames to print. Caution: increasing the default may cause "
          "timeout during stack printing. You may need to adjust --stacktrace_timeout and/or set "
          "--alarm_on_failure=no.");

namespace base_logging {
namespace {

constexpr int kMaxFrames = 64;

// Stack walking. Debian's Abseil walks frame pointers, which the code of
// this process (built at -O2) does not keep, so its walker finds no frame
// here; the C++ runtime's unwinder follows the unwind tables instead and
// also gives each frame's canonical frame address, from which the frame
// sizes come.
struct WalkState {
  void** pcs;
  int* sizes;        // may be null
  int max_depth;
  int skip;          // frames still to skip
  int depth = 0;
  int dropped = 0;   // frames seen beyond max_depth
  uintptr_t last_cfa = 0;
};

_Unwind_Reason_Code WalkFrame(struct _Unwind_Context* context, void* arg) {
  auto* state = static_cast<WalkState*>(arg);
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  const uintptr_t cfa = _Unwind_GetCFA(context);
  if (state->skip > 0) {
    --state->skip;
  } else if (state->depth < state->max_depth) {
    state->pcs[state->depth] = reinterpret_cast<void*>(ip);
    if (state->sizes != nullptr) {
      // The size of the frame below (called from) this one.
      if (state->depth > 0) {
        state->sizes[state->depth - 1] =
            cfa > state->last_cfa ? static_cast<int>(cfa - state->last_cfa) : 0;
      }
      state->sizes[state->depth] = 0;
    }
    ++state->depth;
  } else {
    ++state->dropped;
    // Enough to say "at least"; no need to walk a runaway stack to its end.
    if (state->dropped >= 1000) return _URC_END_OF_STACK;
  }
  state->last_cfa = cfa;
  return _URC_NO_REASON;
}

// Up to `max_depth` return addresses of the calling thread's stack,
// innermost first, leaving out the caller's innermost `skip_count` frames
// (0: the caller's own frame comes first).
ABSL_ATTRIBUTE_NOINLINE int WalkStack(void** pcs, int* sizes, int max_depth, int skip_count,
                                      int* min_dropped) {
  WalkState state;
  state.pcs = pcs;
  state.sizes = sizes;
  state.max_depth = std::max(max_depth, 0);
  state.skip = std::max(skip_count, 0) + 1;  // this function
  _Unwind_Backtrace(WalkFrame, &state);
  if (min_dropped != nullptr) *min_dropped = state.dropped;
  return state.depth;
}

constexpr int kPointerWidth = 10;

// The copy of `symbolize_stacktrace` that DumpStackTrace reads.
std::atomic<bool> g_symbolize_copy{true};

std::atomic<StackTraceDumpHook> g_dump_hook{nullptr};

// The dump depth: the flag, at most kMaxFrames, at least 0.
int FramesLimit() {
  return std::clamp(absl::GetFlag(FLAGS_dump_stack_frames_limit), 0, kMaxFrames);
}

// Looks up `pc` (after `pc - 1`, the call instruction, when `before` is
// set); "(unknown)" when neither resolves.
void SymbolFor(void* pc, bool before, char* out, int out_size) {
  if (before && absl::Symbolize(static_cast<char*>(pc) - 1, out, out_size)) return;
  if (absl::Symbolize(pc, out, out_size)) return;
  std::snprintf(out, static_cast<size_t>(out_size), "%s", "(unknown)");
}

// One frame line without frame size, as DumpStackTrace writes it.
void WriteFrame(const char* first_column, void* pc, bool symbolize, bool before,
                DebugWriter* writer, void* arg) {
  if (symbolize) {
    char symbol[1024];
    SymbolFor(pc, before, symbol, sizeof(symbol));
    char line[1024];
    std::snprintf(line, sizeof(line), "%s@ %*p  %s\n", first_column, kPointerWidth, pc, symbol);
    writer(line, arg);
  } else {
    char line[100];
    std::snprintf(line, sizeof(line), "%s@ %*p\n", first_column, kPointerWidth, pc);
    writer(line, arg);
  }
}

// One frame line with its frame size (or "(unknown)" for none).
void WriteFrameWithSize(const char* first_column, void* pc, int frame_size, bool symbolize,
                        bool before, DebugWriter* writer, void* arg) {
  if (symbolize) {
    char symbol[1024];
    SymbolFor(pc, before, symbol, sizeof(symbol));
    char line[1024];
    if (frame_size > 0) {
      std::snprintf(line, sizeof(line), "%s@ %*p  %9d  %s\n", first_column, kPointerWidth, pc,
                    frame_size, symbol);
    } else {
      std::snprintf(line, sizeof(line), "%s@ %*p  (unknown)  %s\n", first_column,
                    kPointerWidth, pc, symbol);
    }
    writer(line, arg);
  } else {
    char line[100];
    if (frame_size > 0) {
      std::snprintf(line, sizeof(line), "%s@ %*p  %9d\n", first_column, kPointerWidth, pc,
                    frame_size);
    } else {
      std::snprintf(line, sizeof(line), "%s@ %*p  (unknown)\n", first_column, kPointerWidth,
                    pc);
    }
    writer(line, arg);
  }
}

}  // namespace

namespace internal {
void OnSymbolizeStacktraceUpdate() {
  g_symbolize_copy.store(absl::GetFlag(FLAGS_symbolize_stacktrace), std::memory_order_relaxed);
}
}  // namespace internal

ABSL_ATTRIBUTE_NOINLINE void DumpStackTrace(int skip_count, DebugWriter* writer, void* arg) {
  void* pcs[kMaxFrames];
  const int depth = WalkStack(pcs, nullptr, FramesLimit(), std::max(skip_count, 0) + 1, nullptr);
  const bool symbolize = g_symbolize_copy.load(std::memory_order_relaxed);
  for (int i = 0; i < depth; ++i) WriteFrame("    ", pcs[i], symbolize, true, writer, arg);
  if (StackTraceDumpHook hook = g_dump_hook.load(std::memory_order_acquire)) {
    hook(pcs, depth, writer, arg);
  }
}

ABSL_ATTRIBUTE_NOINLINE std::string CurrentStackTrace() {
  std::string trace = "Stack trace:\n";
  DumpStackTrace(1, WriteToString, &trace);
  return trace;
}

void DumpPCAndStackTrace(void* pc, void* const stack[], int depth, DebugWriter* writer,
                         void* arg) {
  const bool symbolize = g_symbolize_copy.load(std::memory_order_relaxed);
  if (pc != nullptr) WriteFrame("PC: ", pc, symbolize, false, writer, arg);
  for (int i = 0; i < depth; ++i) WriteFrame("    ", stack[i], symbolize, true, writer, arg);
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackFramesWithContext(void* context, DebugWriter* writer,
                                                        void* arg) {
  void* const pc = GetProgramCounter(context);
  void* frames[kMaxFrames + 1];
  int sizes[kMaxFrames];
  const int limit = absl::GetFlag(FLAGS_dump_stack_frames_limit);
  const int max_depth = std::max((limit <= kMaxFrames ? limit : kMaxFrames) - 1, 0);
  int min_dropped = 0;
  // frames[0] is kept for pc, so that the hook gets one array.
  const int depth = WalkStack(frames + 1, sizes, max_depth, 1, &min_dropped);
  const bool symbolize = absl::GetFlag(FLAGS_symbolize_stacktrace);
  if (pc != nullptr) WriteFrame("PC: ", pc, symbolize, false, writer, arg);
  for (int i = 0; i < depth; ++i) {
    WriteFrameWithSize("    ", frames[i + 1], sizes[i], symbolize, true, writer, arg);
  }
  if (min_dropped > 0) {
    char line[100];
    std::snprintf(line, sizeof(line), "    @ ... and at least %d more frames\n", min_dropped);
    writer(line, arg);
  }
  if (StackTraceDumpHook hook = g_dump_hook.load(std::memory_order_acquire)) {
    if (pc != nullptr) {
      frames[0] = pc;
      hook(frames, depth + 1, writer, arg);
    } else {
      hook(frames + 1, depth, writer, arg);
    }
  }
}

void* GetProgramCounter(void* /*context*/) { return nullptr; }

void DumpRegisters(void* /*context*/, DebugWriter* writer, void* arg) {
  writer("Register dump on this platform in not yet supported\n", arg);
}

void SetStackTraceDumpHook(StackTraceDumpHook hook) {
  g_dump_hook.store(hook, std::memory_order_release);
}

StackTraceDumpHook GetStackTraceDumpHook() { return g_dump_hook.load(std::memory_order_acquire); }

ABSL_ATTRIBUTE_NOINLINE void StackTraceSnapshot::Capture(int skip_count) {
  depth_ = WalkStack(pcs_, nullptr, kMaxDepth, std::max(skip_count, 0) + 1, nullptr);
}

void WriteToStderr(const char* line, void* /*arg*/) {
  base_logging::internal::WriteToFd2(line);
}

void WriteToStream(const char* line, void* arg) { *static_cast<std::ostream*>(arg) << line; }

void WriteToString(const char* line, void* arg) { static_cast<std::string*>(arg)->append(line); }

void WriteToFile(const char* line, void* arg) {
  std::fwrite(line, 1, std::strlen(line), static_cast<FILE*>(arg));
}

}  // namespace base_logging

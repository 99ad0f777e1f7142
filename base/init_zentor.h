#ifndef CORVA_BASE_INIT_ZENTOR_H_
#define CORVA_BASE_INIT_ZENTOR_H_

// Process start-up for programs built on the base library, and a watchdog
// for calls made into guarded facilities before start-up has finished.
//
//   int main(int argc, char** argv) {
//     InitZentor("usage: tool [flags] files...", &argc, &argv, true);
//     ...
//   }
//
// InitZentor parses the command line into flags, runs the module
// initializers (base/zentorinit.h), writes a block of start-up lines to the
// log unless --silent_init, and marks the process as started. It may run
// once per process; a second call ends the process. The extension module
// never calls it: a host program that wants it calls it itself.
//
// On this platform the routine changes nothing about the process: it does
// not chroot, change user or group, renice or lock memory; with the
// corresponding flags set it logs "Running on Linux.  No attempt to ..."
// lines (verbose level 1) instead.
//
// Thread-safety: the start-up state is guarded by a spin lock, so the
// watchdog and WaitForInitZentor may be used from any thread at any time.
// InitZentor itself is meant for the main thread.

#include <cstdint>
#include <string>
#include <string_view>

// Full start-up. `usage` (may be null or empty: then it is not installed)
// becomes the program usage message; `argc`/`argv` are parsed as flags and,
// with `remove_flags`, the flags are removed from them.
void InitZentor(const char* usage, int* argc, char*** argv, bool remove_flags);

// InitZentor without the change-root-and-user step (which here only logs).
void InitZentorExceptChangeRootAndUser(const char* usage, int* argc, char*** argv,
                                       bool remove_flags);

// Called by guarded facilities (file access, remote calls) with the kind of
// call (`kind` "RPC", "Brisel", "File", ...). Before InitZentor has returned
// it reports the call by the flags
// --temp_bad_calls_before_init_zentor_returns_action (calls made by no
// allowlisted module initializer) and
// --temp_grandfathered_bad_calls_before_init_zentor_returns_action
// (allowlisted ones, each reported once): 0 ignore, 1 INFO, 2 ERROR, any
// other value FATAL. Afterwards it does nothing.
void ReportCallBeforeInitZentorReturns(const char* kind);

// The default action of the allowlist entry for `kind` and the single
// running initializer `initializer_name`, or -1 when none matches.
int GetBadCallAction(std::string_view kind, std::string_view initializer_name);

// Blocks until InitZentor has returned.
void WaitForInitZentor();

// The time InitZentor started, as ctime formats it without the line break;
// empty before.
const char* GetStartTimeText();

// The phantom-detection hook that InitZentor calls once start-up is
// complete. Setting it to null, or a second time, ends the process.
class MarlletLibPhantomDetectionInit {
 public:
  static void Set(void (*initializer)());
};

// Stores the current working directory in `*dir` (empty on failure) and
// returns whether the system call succeeded.
bool GetCurrentWorkingDirectory(std::string* dir);

// strtol / strtoul with 32-bit results (the range of int32_t / uint32_t,
// whatever the size of long) that leave the caller's errno alone unless the
// result overflowed (then errno is ERANGE and the result the type's
// extreme). `end` may be null.
int32_t ParseInt32PreservingErrno(const char* text, char** end, int base);
uint32_t ParseUint32PreservingErrno(const char* text, char** end, int base);

namespace init_zentor_internal {
// The start-up state: 0 before InitZentor, 1 during, 2 after.
int InitZentorState();
}  // namespace init_zentor_internal

#endif  // CORVA_BASE_INIT_ZENTOR_H_

#ifndef CORVA_BASE_FLAG_REGISTRATION_H_
#define CORVA_BASE_FLAG_REGISTRATION_H_

// Registering the base library's flags with Abseil's flag registry without
// ever ending the process.
//
// Abseil's registry is one per process, shared by every shared object that
// uses Debian's Abseil libraries. Registering a name that is already taken
// (a host application that defined its own flag `v`, say) makes Abseil end
// the process; for a module that a host application imports that would be a
// crash on import. Every flag of this library therefore registers through
// RegisterFlagUnlessTaken, which leaves a taken name to its first owner and
// says so on standard error.
//
// Defining a flag:
//
//   // In a .cc file, at namespace scope, in place of ABSL_FLAG:
//   BASE_FLAG(bool, logtostderr, true, "base/logging",
//             "log messages go to stderr instead of logfiles");
//   BASE_FLAG(int32_t, stderrthreshold, 2, "base/logging", "...")
//       .OnUpdate(OnStderrThresholdUpdate);
//
// BASE_FLAG(Type, name, default_value, filename, help) defines
// `absl::Flag<Type> FLAGS_<name>` exactly as ABSL_FLAG does (the object is
// constant-initialized, so it may be read from any static initializer, and
// its default expression is evaluated when the value is first needed), but
// the flag carries `filename` (a string literal such as "base/logging",
// which help output and flag listings show) instead of the source path, and
// it is registered through RegisterFlagUnlessTaken. Read and set it with
// absl::GetFlag / absl::SetFlag as usual; declare it elsewhere with
// ABSL_DECLARE_FLAG(Type, name).
//
// `.OnUpdate(callback)` (a `void (*)()`) installs an on-update callback on
// the flag object, whether or not the name could be registered; installing
// it runs it once at once, and every later change of the value runs it
// again. A flag whose name was taken keeps working as a private object with
// its default (the registry, and so the command line, reaches the other
// owner's flag).
//
// This header uses the internal macros of Abseil's flag.h (the same ones
// ABSL_FLAG expands to) and absl::flags_internal::RegisterCommandLineFlag;
// they are confined to this header and flag_registration.cc.

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/flag.h"

// Registers `flag` with the process's flag registry under its name, unless
// the process already has a flag of that name (a live or a retired one). In
// that case, and when `filename` (if not null) disagrees with the file name
// the flag object carries, it writes one line beginning "ERROR: " that names
// the flag to standard error, leaves the registry alone and returns false.
// Registering the same object twice is harmless and returns true.
//
// Never ends the process. Meant for static initialization (the dynamic
// loader runs one object's initializers at a time); two threads registering
// the same name at the same moment are not guarded against each other.
bool RegisterFlagUnlessTaken(absl::CommandLineFlag& flag, const char* filename);

namespace base_flags_internal {

// The object that BASE_FLAG's registration expression makes: registers the
// flag on construction and optionally installs an on-update callback.
template <typename T>
class GuardedFlagRegistrar {
 public:
  GuardedFlagRegistrar(absl::Flag<T>& flag, const char* filename) : flag_(flag) {
    RegisterFlagUnlessTaken(
        const_cast<absl::CommandLineFlag&>(absl::flags_internal::FlagImplPeer::InvokeReflect(flag)),
        filename);
  }

  // Installs `callback` and runs it once (Abseil does both).
  GuardedFlagRegistrar OnUpdate(absl::flags_internal::FlagCallbackFunc callback) && {
    absl::flags_internal::FlagRegistrar<T, false>(flag_, nullptr).OnUpdate(callback);
    return *this;
  }

  operator absl::flags_internal::FlagRegistrarEmpty() const { return {}; }  // NOLINT

 private:
  absl::Flag<T>& flag_;
};

}  // namespace base_flags_internal

// See the header comment. The registrar object is named FLAGS_no<name>, as
// with ABSL_FLAG, so that flags `foo` and `nofoo` cannot both be defined in
// one namespace. Unlike ABSL_FLAG, BASE_FLAG may be used inside a named
// namespace (the flag's name in the registry is still just <name>).
#define BASE_FLAG(Type, name, default_value, filename, help)                              \
  extern ::absl::Flag<Type> FLAGS_##name;                                                 \
  ABSL_FLAG_IMPL_DECLARE_DEF_VAL_WRAPPER(name, Type, default_value)                       \
  ABSL_FLAG_IMPL_DECLARE_HELP_WRAPPER(name, help)                                         \
  ABSL_CONST_INIT ::absl::Flag<Type> FLAGS_##name{#name, filename,                        \
                                                  ABSL_FLAG_IMPL_HELP_ARG(name),          \
                                                  ABSL_FLAG_IMPL_DEFAULT_ARG(Type, name)}; \
  extern ::absl::flags_internal::FlagRegistrarEmpty FLAGS_no##name;                       \
  ::absl::flags_internal::FlagRegistrarEmpty FLAGS_no##name =                             \
      ::base_flags_internal::GuardedFlagRegistrar<Type>(FLAGS_##name, filename)

#endif  // CORVA_BASE_FLAG_REGISTRATION_H_

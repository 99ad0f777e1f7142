#ifndef CORVA_BASE_COMMANDLINEFLAGS_H_
#define CORVA_BASE_COMMANDLINEFLAGS_H_

// Legacy flags over Abseil's flag registry, and the command-line and
// flag-text parsing of the base library.
//
// A legacy flag is a plain global variable of one of six value types (bool,
// int32, int64, uint64, double, string) with a second variable that holds its
// default:
//
//   DEFINE_int32(retries, 3, "How often to retry");   // in one .cc file
//   DECLARE_int32(retries);                            // wherever it is read
//   ... if (FLAGS_retries > 0) ...
//
// A `FlagRegisterer` registers each one at load as a `CommandLineV1Flag`, an
// adapter that implements Abseil's `absl::CommandLineFlag`: Abseil's parsing,
// help and save-and-restore machinery then treat legacy flags like its own.
// The layer adds per-flag validators (registered by the address of the flag's
// variable), the modified and set-on-the-command-line bits, and a change
// counter.
//
// Registration never ends the process: a name that the process already has
// is reported on standard error and the earlier flag is kept.
//
// Thread-safety: every flag has its own mutex, taken by all its operations;
// code that reads or writes a flag variable directly takes no lock. The
// parsing entry points are meant for start-up, before other threads use
// flags.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "absl/base/attributes.h"
#include "absl/flags/commandlineflag.h"
#include "absl/strings/string_view.h"

// The placeholder value type of a legacy flag whose type name is none of the
// six: one byte that parses from nothing and prints as the empty string.
struct UnknownType {
  char unused = 0;
};

// A validator: the flag's name and the proposed value; true accepts. The
// stored form is untyped; the typed registration functions below keep the
// signature matching the flag's type. It runs on the thread that sets the
// flag, with the flag's lock held: it may log and read other flags, and
// must not call back into the layer for the same flag (it would wait for
// the lock its caller holds). What it throws leaves through the call that
// set the flag, and nothing is stored.
typedef void (*ValidateFnProto)();

namespace base_flags_internal {
// The value type and operations of a legacy flag (defined in the .cc).
struct FlagType;
}  // namespace base_flags_internal

class V1FlagState;

// Abseil's flag interface has a protected non-virtual destructor; flags are
// never destroyed through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// One legacy flag in Abseil's registry. Made on the heap by
// `FlagRegisterer` and never freed once registered. The variables it points
// to belong to the definer and live as long as the process.
class CommandLineV1Flag : public absl::CommandLineFlag {
 public:
  // `name`, `help` and `filename` must outlive the flag (literals). A null
  // help is the empty text. `type_name` selects the value type (see
  // FlagRegisterer); an unknown one logs an ERROR line and the flag gets
  // the placeholder type.
  CommandLineV1Flag(const char* name, const char* type_name, const char* help,
                    const char* filename, void* current_value, void* default_value);
  CommandLineV1Flag(const CommandLineV1Flag&) = delete;
  CommandLineV1Flag& operator=(const CommandLineV1Flag&) = delete;
  virtual ~CommandLineV1Flag();

  // Abseil's flag interface.
  absl::string_view Name() const override;
  // The defining file through the file-name normaliser of Abseil's current
  // usage configuration.
  std::string Filename() const override;
  std::string Help() const override;
  std::string DefaultValue() const override;
  std::string CurrentValue() const override;
  // Sets a value from text. Modes: SET_FLAGS_VALUE sets the value;
  // SET_FLAG_IF_DEFAULT sets it only when the flag was never modified;
  // SET_FLAGS_DEFAULT sets the default (and the value when unmodified). On
  // failure `error` holds the reason and nothing changes.
  bool ParseFrom(absl::string_view value, absl::flags_internal::FlagSettingMode mode,
                 absl::flags_internal::ValueSource source, std::string& error) override;
  absl::flags_internal::FlagFastTypeId TypeId() const override;
  std::unique_ptr<absl::flags_internal::FlagStateInterface> SaveState() override;
  // Copy-constructs the current value into `dst` (raw storage of the type).
  void Read(void* dst) const override;
  bool IsSpecifiedOnCommandLine() const override;
  // Whether `value` parses and passes the validator; nothing is stored.
  bool ValidateInputValue(absl::string_view value) const override;
  void CheckDefaultValueParsingRoundtrip() const override;

  // What Abseil's interface lacks.
  // Always false: this is not one of Abseil's own flags.
  virtual bool IsRegistryNative() const;
  // Set (or found to differ from the default) since registration.
  virtual bool IsModified() const;
  // True when modified; else the validator's verdict on the default value.
  virtual bool ValidateDefaultValue() const;

  // "bool", "int32", "int64", "uint64", "double", "string"; empty for the
  // placeholder type.
  const char* TypeName() const;
  // The address of the definer's flag variable.
  const void* storage() const { return current_value_; }
  bool HasValidator() const;
  // Installs (or, with null, removes) the validator. The same validator
  // again is accepted; a different one over an existing one is refused with
  // a WARNING line. Counts as a change.
  bool SetValidator(ValidateFnProto validator);
  // Incremented by every change of value or validator through the layer.
  uint64_t ChangeCounter() const;
  // Sets the modified bit when it is clear and the value differs from the
  // default (a direct write of the variable), and returns the bit.
  bool UpdateModifiedBit();

 private:
  friend class V1FlagState;

  // The *Locked functions run with mutex_ held (exclusively).
  bool SetFromTextLocked(void* destination, absl::string_view text, std::string* error);
  bool ValidateLocked(const void* value) const;
  bool ValidateInputValueLocked(absl::string_view value) const;
  // False, changing nothing, when another validator is installed.
  bool SetValidatorLocked(ValidateFnProto validator);
  // The WARNING line of a refused validator; written without the lock.
  void WarnValidatorRefused() const;
  void UpdateModifiedBitLocked();
  std::string UnparseLocked(const void* value) const;

  const char* const name_;
  const char* const filename_;
  const base_flags_internal::FlagType* const type_;
  const char* const help_;
  // Guards the bits, the counter, the validator and every access to the
  // values through the layer. A pthread-based lock, so that
  // ThreadSanitizer sees it (Debian's Abseil is not instrumented).
  mutable std::shared_mutex mutex_;
  bool modified_ = false;
  bool on_command_line_ = false;
  void* const default_value_;
  void* const current_value_;
  uint64_t counter_ = 0;
  ValidateFnProto validator_ = nullptr;
};

#pragma GCC diagnostic pop

// Registers one legacy flag at construction; one lives in static storage
// next to each flag's two variables (see the DEFINE_ macros). The type name
// is one of "bool", "int32", "int64", "uint64", "double", "string"; a
// qualified name counts by its last part ("std::string" is "string").
// Registration goes through the base library's guard: when the name is
// taken already, an "ERROR: " line is written and the flag stays out of the
// registry and the address table.
class FlagRegisterer {
 public:
  FlagRegisterer(const char* name, const char* type, const char* help, const char* filename,
                 void* current_storage, void* defvalue_storage);
};

namespace base_flags_internal {

// Finds a legacy flag from the address of its variable: 163 buckets chosen
// by the address (as a 32-bit number) modulo 163, each a growable array of
// flags. A full bucket first grows to floor(size * 1.25 + 0.5) when that is
// larger, else by half its size (at least by one). Flags are only added.
// Thread-safe (one mutex); the flags added must outlive the table.
class FlagAddressTable {
 public:
  static constexpr uint32_t kBucketCount = 163;

  FlagAddressTable() = default;
  FlagAddressTable(const FlagAddressTable&) = delete;
  FlagAddressTable& operator=(const FlagAddressTable&) = delete;
  ~FlagAddressTable();

  void Add(CommandLineV1Flag* flag);
  // The flag whose variable is exactly at `address`, or null.
  CommandLineV1Flag* Find(const void* address);

  // The bucket of `address`, its size and capacity.
  static uint32_t BucketOf(const void* address);
  size_t BucketSize(const void* address);
  size_t BucketCapacity(const void* address);

 private:
  struct Bucket {
    CommandLineV1Flag** flags = nullptr;
    size_t size = 0;
    size_t capacity = 0;
  };
  static void Reserve(Bucket& bucket, size_t capacity);

  Bucket buckets_[kBucketCount];  // guarded by mutex_
  std::mutex mutex_;
};

// The process-wide table, made on first use and never freed.
FlagAddressTable& GlobalFlagAddressTable();

}  // namespace base_flags_internal

// Whether `flag` is one of Abseil's own (true) or a legacy one (false).
bool IsRegistryNative(const absl::CommandLineFlag& flag);
// Whether `flag` is a legacy flag with a validator.
bool HasValidator(const absl::CommandLineFlag& flag);
// `flag` as a legacy flag, or null for Abseil's own flags.
CommandLineV1Flag* AsLegacyFlag(absl::CommandLineFlag* flag);
const CommandLineV1Flag* AsLegacyFlag(const absl::CommandLineFlag* flag);

// Validators by the address of a flag's variable. False with a WARNING line
// when no legacy flag lives at that address, or when another validator is
// installed already; null removes the validator. The current value is not
// checked now: the validator sees every later value set through the layer.
bool AddFlagValidator(const void* flag_ptr, ValidateFnProto validate_fn_proto);
bool RegisterFlagValidator(const bool* flag, bool (*validate_fn)(const char*, bool));
bool RegisterFlagValidator(const int32_t* flag, bool (*validate_fn)(const char*, int32_t));
bool RegisterFlagValidator(const int64_t* flag, bool (*validate_fn)(const char*, int64_t));
bool RegisterFlagValidator(const uint64_t* flag, bool (*validate_fn)(const char*, uint64_t));
bool RegisterFlagValidator(const double* flag, bool (*validate_fn)(const char*, double));
bool RegisterFlagValidator(const std::string* flag,
                           bool (*validate_fn)(const char*, const std::string&));

// ---- Parsing ----

// The setting modes and value sources of `SetFlagValueWithMode` and
// `CommandLineV1Flag::ParseFrom` are Abseil's.
using FlagSettingMode = absl::flags_internal::FlagSettingMode;
using absl::flags_internal::SET_FLAG_IF_DEFAULT;
using absl::flags_internal::SET_FLAGS_DEFAULT;
using absl::flags_internal::SET_FLAGS_VALUE;

// Parses the command line into flags. Installs the base library's usage
// configuration and records the arguments (once per process). Help and
// version requests print and exit; an unknown flag (unless reparsing is
// allowed), a bad value or an unreadable flag file ends the process with
// exit code 1 after Abseil's "ERROR: " lines.
//
// With `remove_flags` the positional arguments (program path first) are
// moved to the last slots of the caller's array, *argv points at the first
// of them, *argc is their count, and 1 is returned. Without it the array is
// reordered in place: the program path, then the flags in their order, then
// the positional arguments; *argc counts them all and the index of the first
// positional argument is returned.
int ParseFlags(int* argc, char*** argv, bool remove_flags);
// The same without help handling: help and version requests are left to
// the caller.
int ParseNonHelpFlags(int* argc, char*** argv, bool remove_flags);
// ParseFlags with `remove_flags`, unknown flags always fatal.
void ParseFlagsRemovingArguments(int* argc, char*** argv);
// From now on unknown flags on the command line and in flag texts are
// ignored. Never undone.
void AllowReparsing();

// Applies flag settings written as a flag file:
//
//   # comment                 (blank lines and '#' lines are skipped)
//   --name=value  -name=value (one per line; a bool flag also --name and
//                              --noname)
//   prog other                (settings below apply only to a program
//                              named here; a new list replaces the old one)
//
// Settings of --flagfile, --fromenv and --tryfromenv are followed (files
// read, FLAGS_<name> environment variables applied). A line naming no flag
// is reported at once and does not fail the reading. Any other error fails
// it: all errors are written to standard error, then the process exits with
// code 1 when `errors_are_fatal`, else every flag gets back the state it had
// before and false is returned. `unused` is not read.
//
// Setting a flag runs its code: an Abseil flag's on-update callback or a
// legacy flag's validator, on this thread. Either may log, read flags and
// set other flags; a callback that sets its own flag waits for itself
// (Abseil holds the flag's callback lock while it runs). An exception from
// either abandons the reading: every flag gets back the state it had
// before, then the exception leaves through this call (one that a restore
// throws is reported on standard error).
bool ReadFlagsFromText(std::string_view text, const char* unused, bool errors_are_fatal);

// ---- Flags by name ----

// The flag's current value as text; false for an unknown or retired flag.
bool GetFlagValueText(std::string_view name, std::string* value);
// Sets a flag from text as a programmatic change. Returns
// "<name> set to <value>\n", or the empty string when the flag is unknown
// or retired, or when the value is refused (then "ERROR: <reason>" is
// written to standard error). What the flag's on-update callback or
// validator throws leaves through this call.
std::string SetFlagValueWithMode(std::string_view name, std::string_view value,
                                 FlagSettingMode mode);
std::string SetFlagValue(std::string_view name, std::string_view value);
// Whether the value would be accepted (false for an unknown flag; true for
// a retired one).
bool IsValidFlagValue(std::string_view name, std::string_view value);
// Whether the name was given on the command line. Fatal before any parse.
bool FlagWasPresent(std::string_view name);

// ---- Environment ----

// The environment variable parsed as a flag value of the type, or
// `default_value` when it is not set. A value that does not parse is
// reported ("ERROR: error parsing env variable ...") and ends the process
// with exit code 1.
bool BoolFromEnvironment(const char* name, bool default_value);
int32_t Int32FromEnvironment(const char* name, int32_t default_value);
int64_t Int64FromEnvironment(const char* name, int64_t default_value);
uint64_t Uint64FromEnvironment(const char* name, uint64_t default_value);
double DoubleFromEnvironment(const char* name, double default_value);
// The variable's value (owned by the environment), or `default_value`.
const char* StringFromEnvironment(const char* name, const char* default_value);

// ---- Errors ----

// Formats (at most 254 characters) and writes to standard error. Neither
// exits. Note choice 0 marks errors that may end the process.
void ReportFlagError(int note_choice, const char* format, ...) ABSL_PRINTF_ATTRIBUTE(2, 3);
void WriteFlagError(int note_choice, std::string_view text);

// ---- Definitions ----

// BASE_LEGACY_FLAG(type, name, default_value, filename, help), at namespace
// scope of the global namespace in one .cc file, defines the variable
// FLAGS_<name> and registers the flag at load. `type` is one of the tokens
// bool, int32, int64, uint64, double, string; `filename` (a literal such as
// "base/legacy_flags") is what help output and flag listings show.
#define BASE_LEGACY_FLAG(type, name, value, filename, help)                                 \
  BASE_FLAGS_DEFINE_V1(BASE_FLAGS_CPP_TYPE_##type, BASE_FLAGS_TYPE_NAME_##type, name, value, \
                       filename, help)

// DEFINE_<type>(name, default_value, help): the same, with the source path
// as compiled as the file name.
#define DEFINE_bool(name, value, help) BASE_LEGACY_FLAG(bool, name, value, __FILE__, help)
#define DEFINE_int32(name, value, help) BASE_LEGACY_FLAG(int32, name, value, __FILE__, help)
#define DEFINE_int64(name, value, help) BASE_LEGACY_FLAG(int64, name, value, __FILE__, help)
#define DEFINE_uint64(name, value, help) BASE_LEGACY_FLAG(uint64, name, value, __FILE__, help)
#define DEFINE_double(name, value, help) BASE_LEGACY_FLAG(double, name, value, __FILE__, help)
#define DEFINE_string(name, value, help) BASE_LEGACY_FLAG(string, name, value, __FILE__, help)

#define BASE_FLAGS_CPP_TYPE_bool bool
#define BASE_FLAGS_CPP_TYPE_int32 int32_t
#define BASE_FLAGS_CPP_TYPE_int64 int64_t
#define BASE_FLAGS_CPP_TYPE_uint64 uint64_t
#define BASE_FLAGS_CPP_TYPE_double double
#define BASE_FLAGS_CPP_TYPE_string std::string
#define BASE_FLAGS_TYPE_NAME_bool "bool"
#define BASE_FLAGS_TYPE_NAME_int32 "int32"
#define BASE_FLAGS_TYPE_NAME_int64 "int64"
#define BASE_FLAGS_TYPE_NAME_uint64 "uint64"
#define BASE_FLAGS_TYPE_NAME_double "double"
#define BASE_FLAGS_TYPE_NAME_string "std::string"

// The variable, a second variable holding the default (the flag's default
// value object), and the registerer, all initialized in this order.
#define BASE_FLAGS_DEFINE_V1(cpp_type, type_name, name, value, filename, help)                \
  cpp_type FLAGS_##name = value;                                                            \
  namespace base_flags_v1_defaults {                                                         \
  static cpp_type FLAGS_default_##name = value;                                             \
  static ::FlagRegisterer flag_registerer_##name(#name, type_name, help, filename,           \
                                                 &::FLAGS_##name, &FLAGS_default_##name);    \
  }                                                                                          \
  static_assert(true, "")

#define DECLARE_bool(name) extern bool FLAGS_##name
#define DECLARE_int32(name) extern int32_t FLAGS_##name
#define DECLARE_int64(name) extern int64_t FLAGS_##name
#define DECLARE_uint64(name) extern uint64_t FLAGS_##name
#define DECLARE_double(name) extern double FLAGS_##name
#define DECLARE_string(name) extern std::string FLAGS_##name

#endif  // CORVA_BASE_COMMANDLINEFLAGS_H_

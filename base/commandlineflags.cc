// The legacy flag layer over Abseil's flag registry, and the parsing of
// command lines and flag texts.
//
// Abseil internals used here (Abseil 20220623): the value operations of its
// flags (absl/flags/internal/flag.h), the private flag operations
// (private_handle_accessor.h), registry iteration (registry.h), the
// command-line parser (parse.h) and usage handling (usage.h).

#include "base/commandlineflags.h"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/flag.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "base/flag_registration.h"
#include "base/init_zentor_flags.h"
#include "base/legacy_flags.h"
#include "base/logging.h"
#include "base/logging_internal.h"
#include "base/program_identity.h"

using absl::flags_internal::FlagOp;
using absl::flags_internal::FlagOpFn;
using absl::flags_internal::FlagStateInterface;
using absl::flags_internal::PrivateHandleAccessor;
using absl::flags_internal::ValueSource;

namespace {

absl::string_view ToAbsl(std::string_view text) { return {text.data(), text.size()}; }
std::string_view FromAbsl(absl::string_view text) { return {text.data(), text.size()}; }

// The operations of the placeholder type: a byte that parses from nothing
// and prints as the empty string.
void* UnknownTypeOps(FlagOp op, const void*, void* v2, void*) {
  switch (op) {
    case FlagOp::kAlloc:
      return new UnknownType;
    case FlagOp::kDelete:
      delete static_cast<UnknownType*>(v2);
      return nullptr;
    case FlagOp::kCopy:
      return nullptr;
    case FlagOp::kCopyConstruct:
      new (v2) UnknownType;
      return nullptr;
    case FlagOp::kSizeof:
      return reinterpret_cast<void*>(static_cast<uintptr_t>(sizeof(UnknownType)));
    case FlagOp::kFastTypeId:
      return const_cast<void*>(absl::base_internal::FastTypeId<UnknownType>());
    case FlagOp::kRuntimeTypeId:
      return const_cast<std::type_info*>(&typeid(UnknownType));
    case FlagOp::kParse:
      // Null is the failure result that Parse tests for, so no text can set a flag of this type.
      return nullptr;
    case FlagOp::kUnparse:
      static_cast<std::string*>(v2)->clear();
      return nullptr;
    case FlagOp::kValueOffset:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// The library's own legacy flags are registered wherever the flag layer is
// linked, also into a program that never names them (an archive member that
// nothing references would be left out).
__attribute__((used)) const void* const kLibraryLegacyFlags[] = {
    &FLAGS_uid, &FLAGS_eagerly_parse_message_sets};

namespace base_flags_internal {

enum class FlagKind { kBool, kInt32, kInt64, kUint64, kDouble, kString, kUnknown };

// What the legacy layer needs to know of a type: `op` handles values through untyped pointers,
// while `kind` picks the cast where the layer must touch the value itself, in Differ and
// ValidateLocked. A new type needs a row in kFlagTypes and a case in both switches.
struct FlagType {
  const char* name;  // empty for the placeholder
  FlagKind kind;
  FlagOpFn op;
};

namespace {

using absl::flags_internal::FlagOps;

constexpr FlagType kFlagTypes[] = {
    {"bool", FlagKind::kBool, &FlagOps<bool>},
    {"int32", FlagKind::kInt32, &FlagOps<int32_t>},
    {"int64", FlagKind::kInt64, &FlagOps<int64_t>},
    {"uint64", FlagKind::kUint64, &FlagOps<uint64_t>},
    {"double", FlagKind::kDouble, &FlagOps<double>},
    {"string", FlagKind::kString, &FlagOps<std::string>},
};
constexpr FlagType kUnknownFlagType = {"", FlagKind::kUnknown, &UnknownTypeOps};

// The type of a type name: "std::string" counts as "string"; an unknown
// name is logged and gets the placeholder.
const FlagType* FlagTypeOf(const char* type_name) {
  // A null name is read as an empty one, which matches no row of the table and so ends at the
  // placeholder.
  std::string_view name = type_name == nullptr ? "" : type_name;
  const size_t colon = name.rfind(':');
  // Keeps what follows the last colon: "std::string" has it at index 4, so 5 characters go and
  // "string" is left.
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  for (const FlagType& type : kFlagTypes) {
    if (name == type.name) return &type;
  }
  LOG(ERROR) << "Unknown flag type '" << name << "'";
  return &kUnknownFlagType;
}

// Abseil's operation hands out raw memory without a constructed value, so CopyConstruct must
// follow before the value is read, assigned or deleted. Clone does both steps.
void* Alloc(const FlagType* type) {
  return type->op(FlagOp::kAlloc, nullptr, nullptr, nullptr);
}
void Delete(const FlagType* type, void* value) {
  type->op(FlagOp::kDelete, nullptr, value, nullptr);
}
void Copy(const FlagType* type, const void* from, void* to) {
  type->op(FlagOp::kCopy, from, to, nullptr);
}
void CopyConstruct(const FlagType* type, const void* from, void* to) {
  type->op(FlagOp::kCopyConstruct, from, to, nullptr);
}
void* Clone(const FlagType* type, const void* value) {
  void* copy = Alloc(type);
  CopyConstruct(type, value, copy);
  return copy;
}
// `to` must hold a live value, which stays as it was when the text does not parse. The operation
// takes the text as a pointer to a string_view and returns null for failure.
bool Parse(const FlagType* type, absl::string_view text, void* to, std::string* error) {
  return type->op(FlagOp::kParse, &text, to, error) != nullptr;
}

// Whether two values of the type differ: NaN differs from itself; values
// of the placeholder type never differ.
bool Differ(const FlagType* type, const void* a, const void* b) {
  switch (type->kind) {
    case FlagKind::kBool:
      return *static_cast<const bool*>(a) != *static_cast<const bool*>(b);
    case FlagKind::kInt32:
      return *static_cast<const int32_t*>(a) != *static_cast<const int32_t*>(b);
    case FlagKind::kInt64:
      return *static_cast<const int64_t*>(a) != *static_cast<const int64_t*>(b);
    case FlagKind::kUint64:
      return *static_cast<const uint64_t*>(a) != *static_cast<const uint64_t*>(b);
    case FlagKind::kDouble:
      return *static_cast<const double*>(a) != *static_cast<const double*>(b);
    case FlagKind::kString:
      return *static_cast<const std::string*>(a) != *static_cast<const std::string*>(b);
    case FlagKind::kUnknown:
      return false;
  }
  return false;
}

}  // namespace

// ---- The address table ----

FlagAddressTable::~FlagAddressTable() {
  for (Bucket& bucket : buckets_) delete[] bucket.flags;
}

uint32_t FlagAddressTable::BucketOf(const void* address) {
  // The cast keeps the low 32 bits of the address before the remainder is taken. Different
  // addresses may share a bucket, which is why Find still compares the full address.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)) % kBucketCount;
}

void FlagAddressTable::Reserve(Bucket& bucket, size_t capacity) {
  if (capacity <= bucket.capacity) return;
  auto* flags = new CommandLineV1Flag*[capacity];
  for (size_t i = 0; i < bucket.size; ++i) flags[i] = bucket.flags[i];
  delete[] bucket.flags;
  bucket.flags = flags;
  bucket.capacity = capacity;
}

void FlagAddressTable::Add(CommandLineV1Flag* flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket& bucket = buckets_[BucketOf(flag->storage())];
  if (bucket.size == bucket.capacity) {
    // floor(size * 1.25 + 0.5) first; when that is no larger, the ordinary
    // growth by half (at least by one).
    Reserve(bucket, (bucket.size * 5 + 2) / 4);
    // With size 0 the formula gives 0 and with size 1 it gives 7 / 4 = 1. Neither makes room, so
    // the fallback yields capacities 1 and 2. From size 2 on the formula is enough: 12 / 4 = 3,
    // then 4, 5, 6, 8 and 10.
    if (bucket.size == bucket.capacity) {
      Reserve(bucket, std::max(bucket.size + bucket.size / 2, bucket.size + 1));
    }
  }
  bucket.flags[bucket.size++] = flag;
}

// Entries are searched in the order they were added, so of two flags on one address the first is
// found. The result is used after the lock is released, which works because nothing here takes a
// flag out of the table or frees one that is in it.
CommandLineV1Flag* FlagAddressTable::Find(const void* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Bucket& bucket = buckets_[BucketOf(address)];
  for (size_t i = 0; i < bucket.size; ++i) {
    if (bucket.flags[i]->storage() == address) return bucket.flags[i];
  }
  return nullptr;
}

size_t FlagAddressTable::BucketSize(const void* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_[BucketOf(address)].size;
}

size_t FlagAddressTable::BucketCapacity(const void* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_[BucketOf(address)].capacity;
}

FlagAddressTable& GlobalFlagAddressTable() {
  // Made at first use, since flags may register during static construction in any order of source
  // files, and never deleted, so that it is still there for code that runs while the program ends.
  static FlagAddressTable* const table = new FlagAddressTable;
  return *table;
}

}  // namespace base_flags_internal

using base_flags_internal::FlagKind;
using base_flags_internal::FlagType;

// ---- Saved state ----

// The state of one legacy flag saved by SaveState: value, bits, validator
// and change counter.
class V1FlagState : public FlagStateInterface {
 public:
  // Takes ownership of `value`, which must come from Clone with the same `type`. The flag is only
  // pointed to and must outlive the state.
  V1FlagState(CommandLineV1Flag* flag, uint64_t counter, ValidateFnProto validator,
              bool modified, bool on_command_line, void* value, const FlagType* type)
      : flag_(flag),
        counter_(counter),
        validator_(validator),
        modified_(modified),
        on_command_line_(on_command_line),
        value_(value),
        type_(type) {}
  ~V1FlagState() override { base_flags_internal::Delete(type_, value_); }

  void Restore() const override;

 private:
  CommandLineV1Flag* const flag_;
  const uint64_t counter_;
  const ValidateFnProto validator_;
  const bool modified_;
  const bool on_command_line_;
  void* const value_;
  const FlagType* const type_;
};

void V1FlagState::Restore() const {
  bool restored = false;
  bool validator_refused = false;
  {
    std::lock_guard<std::shared_mutex> lock(flag_->mutex_);
    // UpdateModifiedBit can set modified_ without touching the counter, so the bits are put back
    // whatever the test below says.
    flag_->modified_ = modified_;
    flag_->on_command_line_ = on_command_line_;
    // The counter reveals changes made through the flag's methods, and the comparison reveals
    // direct writes to the variable, which leave the counter alone. Example: value 3 is saved at
    // counter 2, then the program assigns 5. The counter is still 2, but 5 differs from 3, so 3 is
    // copied back and the counter goes up.
    if (flag_->counter_ != counter_ ||
        base_flags_internal::Differ(type_, flag_->current_value_, value_)) {
      base_flags_internal::Copy(type_, value_, flag_->current_value_);
      ++flag_->counter_;
      // A saved null clears a validator that was added since, and a saved validator returns where
      // there is none now. If both are set and differ, the change is refused and the present one
      // stays.
      validator_refused = !flag_->SetValidatorLocked(validator_);
      restored = true;
    }
  }
  // Reporting and checking wait until the lock is released: CurrentValue and ValidateInputValue
  // lock the same mutex, which one thread cannot take twice.
  if (validator_refused) flag_->WarnValidatorRefused();
  if (!restored) return;
  const std::string current = flag_->CurrentValue();
  // The saved value is already in place here; failing this check only logs a warning and does not
  // undo the restore.
  if (!flag_->ValidateInputValue(ToAbsl(current))) {
    LOG(WARNING) << "Saved value " << current << " did not pass validation for flag "
                 << flag_->name_;
  }
  LOG(INFO) << "Restore saved value of " << flag_->name_ << " to: " << current;
}

// ---- CommandLineV1Flag ----

CommandLineV1Flag::CommandLineV1Flag(const char* name, const char* type_name, const char* help,
                                     const char* filename, void* current_value,
                                     void* default_value)
    : name_(name == nullptr ? "" : name),
      filename_(filename == nullptr ? "" : filename),
      type_(base_flags_internal::FlagTypeOf(type_name)),
      help_(help == nullptr ? "" : help),
      default_value_(default_value),
      current_value_(current_value) {}

CommandLineV1Flag::~CommandLineV1Flag() = default;

absl::string_view CommandLineV1Flag::Name() const { return name_; }

std::string CommandLineV1Flag::Filename() const {
  return absl::flags_internal::GetUsageConfig().normalize_filename(filename_);
}

std::string CommandLineV1Flag::Help() const { return help_; }

std::string CommandLineV1Flag::UnparseLocked(const void* value) const {
  std::string text;
  type_->op(FlagOp::kUnparse, value, &text, nullptr);
  return text;
}

std::string CommandLineV1Flag::DefaultValue() const {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return UnparseLocked(default_value_);
}

std::string CommandLineV1Flag::CurrentValue() const {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return UnparseLocked(current_value_);
}

const char* CommandLineV1Flag::TypeName() const { return type_->name; }

// Direct assignments to the flag variable call no method, so the bit is worked out late, by
// comparing with the default. This function only sets it: with default 3, a write of 5 seen by
// this call sets the bit, and writing 3 again does not clear it. V1FlagState::Restore can clear
// it.
void CommandLineV1Flag::UpdateModifiedBitLocked() {
  if (!modified_ && base_flags_internal::Differ(type_, current_value_, default_value_)) {
    modified_ = true;
  }
}

bool CommandLineV1Flag::UpdateModifiedBit() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  UpdateModifiedBitLocked();
  return modified_;
}

// Runs with mutex_ held, so a validator must not call the locking methods of the flag it checks.
// Each cast gives the stored pointer back the signature it had in the matching
// RegisterFlagValidator overload; a call through another type would be undefined behavior.
bool CommandLineV1Flag::ValidateLocked(const void* value) const {
  if (validator_ == nullptr) return true;
  switch (type_->kind) {
    case FlagKind::kBool:
      return reinterpret_cast<bool (*)(const char*, bool)>(validator_)(
          name_, *static_cast<const bool*>(value));
    case FlagKind::kInt32:
      return reinterpret_cast<bool (*)(const char*, int32_t)>(validator_)(
          name_, *static_cast<const int32_t*>(value));
    case FlagKind::kInt64:
      return reinterpret_cast<bool (*)(const char*, int64_t)>(validator_)(
          name_, *static_cast<const int64_t*>(value));
    case FlagKind::kUint64:
      return reinterpret_cast<bool (*)(const char*, uint64_t)>(validator_)(
          name_, *static_cast<const uint64_t*>(value));
    case FlagKind::kDouble:
      return reinterpret_cast<bool (*)(const char*, double)>(validator_)(
          name_, *static_cast<const double*>(value));
    case FlagKind::kString:
      return reinterpret_cast<bool (*)(const char*, const std::string&)>(validator_)(
          name_, *static_cast<const std::string*>(value));
    case FlagKind::kUnknown:
      break;
  }
  ABSL_INTERNAL_LOG(FATAL, absl::StrCat("Flag '", name_,
                                        "' of encapsulated type should not have a validator"));
  return false;
}

namespace {

// A value of a flag's type, made from `prototype` and freed with the scope,
// also when a validator throws.
class ScopedValue {
 public:
  ScopedValue(const FlagType* type, const void* prototype)
      : type_(type), value_(base_flags_internal::Clone(type, prototype)) {}
  ~ScopedValue() { base_flags_internal::Delete(type_, value_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;
  void* get() const { return value_; }

 private:
  const FlagType* const type_;
  void* const value_;
};

}  // namespace

bool CommandLineV1Flag::SetFromTextLocked(void* destination, absl::string_view text,
                                          std::string* error) {
  // The text is parsed into a copy of the default, and `destination` is written only after parsing
  // and validation have both passed. A failure therefore leaves value, default and counter as they
  // were and only fills `error`. The caller holds mutex_.
  const ScopedValue value(type_, default_value_);
  std::string parse_error;
  // For an int32 flag x and the text "abc" the message starts with "Illegal value 'abc' specified
  // for int32 flag 'x'". The placeholder type has an empty name, so there the name and its space
  // drop out.
  if (!base_flags_internal::Parse(type_, text, value.get(), &parse_error)) {
    *error = absl::StrCat("Illegal value '", text, "' specified for",
                          *type_->name == '\0' ? "" : " ", type_->name, " flag '", name_, "'");
    if (!parse_error.empty()) absl::StrAppend(error, "; ", parse_error);
    return false;
  }
  if (!ValidateLocked(value.get())) {
    *error = absl::StrCat("Failed validation of new value '", UnparseLocked(value.get()),
                          "' for flag '", name_, "'");
    return false;
  }
  ++counter_;
  base_flags_internal::Copy(type_, value.get(), destination);
  return true;
}

bool CommandLineV1Flag::ParseFrom(absl::string_view value,
                                  absl::flags_internal::FlagSettingMode mode,
                                  ValueSource source, std::string& error) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  // Must come before the mode is looked at, so that a direct write counts as a modification. With
  // default 3 and 5 assigned by the program, setting the default to 7 leaves 5 in place; without
  // this step modified_ could still be false and 7 would overwrite it.
  UpdateModifiedBitLocked();
  switch (mode) {
    case absl::flags_internal::SET_FLAGS_DEFAULT:
      if (!SetFromTextLocked(default_value_, value, &error)) return false;
      if (!modified_) base_flags_internal::Copy(type_, default_value_, current_value_);
      return true;
    case absl::flags_internal::SET_FLAG_IF_DEFAULT:
      // Reports success without parsing, so even a text that is not legal for the type returns
      // true once the flag is modified.
      if (modified_) return true;
      if (!SetFromTextLocked(current_value_, value, &error)) return false;
      modified_ = true;
      return true;
    case absl::flags_internal::SET_FLAGS_VALUE:
      if (!SetFromTextLocked(current_value_, value, &error)) return false;
      modified_ = true;
      // Set only for a value from the command line; ReadFlagsFromText and SetFlagValueWithMode
      // pass kProgrammaticChange and so leave the bit as it is.
      if (source == absl::flags_internal::kCommandLine) on_command_line_ = true;
      return true;
  }
  return true;
}

// This id is what IsOfType<T>() compares, so IsOfType<bool>() in ProcessSetting works for legacy
// flags too.
absl::flags_internal::FlagFastTypeId CommandLineV1Flag::TypeId() const {
  return reinterpret_cast<absl::flags_internal::FlagFastTypeId>(
      type_->op(FlagOp::kFastTypeId, nullptr, nullptr, nullptr));
}

// Value, bits, validator and counter are taken under one lock so that they belong together. The
// value copy belongs to the state, which also keeps a pointer to this flag.
std::unique_ptr<FlagStateInterface> CommandLineV1Flag::SaveState() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return std::make_unique<V1FlagState>(this, counter_, validator_, modified_, on_command_line_,
                                       base_flags_internal::Clone(type_, current_value_), type_);
}

// `dst` must be raw memory large enough for the type, because the value is constructed there and
// not assigned; destroying it is left to the receiver. The shared lock lets several readers copy
// at once.
void CommandLineV1Flag::Read(void* dst) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  base_flags_internal::CopyConstruct(type_, current_value_, dst);
}

bool CommandLineV1Flag::IsRegistryNative() const { return false; }

bool CommandLineV1Flag::IsModified() const {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  // This is the bit as last recorded. A direct write shows up only after UpdateModifiedBit or
  // ParseFrom has compared the values.
  return modified_;
}

bool CommandLineV1Flag::ValidateDefaultValue() const {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return modified_ || ValidateLocked(default_value_);
}

bool CommandLineV1Flag::IsSpecifiedOnCommandLine() const {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return on_command_line_;
}

bool CommandLineV1Flag::ValidateInputValueLocked(absl::string_view value) const {
  const ScopedValue parsed(type_, default_value_);
  std::string ignored;
  return base_flags_internal::Parse(type_, value, parsed.get(), &ignored) &&
         ValidateLocked(parsed.get());
}

bool CommandLineV1Flag::ValidateInputValue(absl::string_view value) const {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return ValidateInputValueLocked(value);
}

void CommandLineV1Flag::CheckDefaultValueParsingRoundtrip() const {}

bool CommandLineV1Flag::HasValidator() const {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return validator_ != nullptr;
}

// Accepts setting a validator where there is none, clearing one with null, and repeating the
// present one, which changes nothing and does not count. Replacing one function by another takes
// two calls, null first. The caller holds mutex_.
bool CommandLineV1Flag::SetValidatorLocked(ValidateFnProto validator) {
  if (validator == validator_) return true;
  if (validator != nullptr && validator_ != nullptr) return false;
  validator_ = validator;
  ++counter_;
  return true;
}

void CommandLineV1Flag::WarnValidatorRefused() const {
  ABSL_INTERNAL_LOG(WARNING, absl::StrCat("Ignoring SetValidator() for flag '", name_,
                                          "': validate-fn already registered"));
}

bool CommandLineV1Flag::SetValidator(ValidateFnProto validator) {
  bool accepted;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    accepted = SetValidatorLocked(validator);
  }
  // Logged with the lock released: a sink may read this flag.
  if (!accepted) WarnValidatorRefused();
  return accepted;
}

// Counts values set from text, validator changes and restores. Direct assignments to the variable
// do not show here.
uint64_t CommandLineV1Flag::ChangeCounter() const {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return counter_;
}

// ---- Registration ----

FlagRegisterer::FlagRegisterer(const char* name, const char* type, const char* help,
                               const char* filename, void* current_storage,
                               void* defvalue_storage) {
  auto* flag = new CommandLineV1Flag(name, type, help, filename, current_storage,
                                     defvalue_storage);
  // Only a registered flag goes into the address table; otherwise Find could return one that has
  // been freed.
  if (!RegisterFlagUnlessTaken(*flag, nullptr)) {
    delete flag;
    return;
  }
  base_flags_internal::GlobalFlagAddressTable().Add(flag);
}

CommandLineV1Flag* AsLegacyFlag(absl::CommandLineFlag* flag) {
  return dynamic_cast<CommandLineV1Flag*>(flag);
}

const CommandLineV1Flag* AsLegacyFlag(const absl::CommandLineFlag* flag) {
  return dynamic_cast<const CommandLineV1Flag*>(flag);
}

bool IsRegistryNative(const absl::CommandLineFlag& flag) {
  const CommandLineV1Flag* legacy = AsLegacyFlag(&flag);
  return legacy == nullptr || legacy->IsRegistryNative();
}

bool HasValidator(const absl::CommandLineFlag& flag) {
  // Must come first: it is true whenever the cast gives null, so the call below has a legacy flag
  // to work on.
  if (IsRegistryNative(flag)) return false;
  return AsLegacyFlag(&flag)->HasValidator();
}

// Callers have only the variable's address, so the flag is found through the address table and not
// by name. The address must be that of the current-value storage given to FlagRegisterer.
bool AddFlagValidator(const void* flag_ptr, ValidateFnProto validate_fn_proto) {
  CommandLineV1Flag* flag = base_flags_internal::GlobalFlagAddressTable().Find(flag_ptr);
  if (flag == nullptr) {
    LOG(WARNING) << "Ignoring RegisterValidateFunction() for flag address " << flag_ptr
                 << ": no flag found at that address";
    return false;
  }
  return flag->SetValidator(validate_fn_proto);
}

// Each overload ties the function's value type to the flag's pointer type at compile time. The
// cast then drops that type, and ValidateLocked restores it from the flag's kind.
bool RegisterFlagValidator(const bool* flag, bool (*validate_fn)(const char*, bool)) {
  return AddFlagValidator(flag, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const int32_t* flag, bool (*validate_fn)(const char*, int32_t)) {
  return AddFlagValidator(flag, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const int64_t* flag, bool (*validate_fn)(const char*, int64_t)) {
  return AddFlagValidator(flag, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const uint64_t* flag, bool (*validate_fn)(const char*, uint64_t)) {
  return AddFlagValidator(flag, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const double* flag, bool (*validate_fn)(const char*, double)) {
  return AddFlagValidator(flag, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterFlagValidator(const std::string* flag,
                           bool (*validate_fn)(const char*, const std::string&)) {
  return AddFlagValidator(flag, reinterpret_cast<ValidateFnProto>(validate_fn));
}

// ---- Errors ----

void ReportFlagError(int note_choice, const char* format, ...) {
  // Longer text is cut to 254 characters and a terminating null. Text that may be longer goes to
  // WriteFlagError directly, as in ReadFlagsFromText.
  char buffer[255];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) buffer[0] = '\0';
  WriteFlagError(note_choice, buffer);
}

void WriteFlagError(int note_choice, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Choice 0 also notes the text as a fatal error, at most 255 bytes of it; other choices just
  // print.
  if (note_choice == 0) {
    base_logging::NoteFatalErrorText(text.data(), static_cast<int>(std::min<size_t>(text.size(), 255)));
  }
  std::fflush(stderr);
}

// ---- Parsing ----

namespace {

// Set by AllowReparsing and not cleared again. Once set, ParseFlags and ParseNonHelpFlags ignore
// undefined flags, and ReadFlagsFromText drops its errors for unknown names in --fromenv and
// --tryfromenv lists. Relaxed order is enough, since no other data is published through it.
std::atomic<bool> reparsing_allowed{false};

// How deep --flagfile, --fromenv and --tryfromenv may nest inside one
// reading before it fails.
constexpr int kMaxGeneratorNesting = 32;

// Copies the positional arguments that Abseil returned (program path first)
// into the caller's array, reordered or removed as ParseFlags describes.
int RearrangeArguments(int* argc, char*** argv, const std::vector<char*>& positional,
                       bool remove_flags) {
  const int count = static_cast<int>(positional.size());
  CHECK_LE(count, *argc) << "more positional arguments than arguments";
  char** array = *argv;
  if (remove_flags) {
    // The kept arguments move to the end of the array and *argv is advanced to them: with 5
    // arguments of which 2 are kept, these go to slots 3 and 4, and *argv then points to slot 3.
    // The slots before it are left as they were.
    char** first = array + (*argc - count);
    for (int i = 0; i < count; ++i) first[i] = positional[i];
    *argv = first;
    *argc = count;
    return 1;
  }
  // Flags are the arguments that Abseil did not return, compared by
  // identity (an argument given twice counts as often as it was returned).
  std::unordered_map<char*, int> returned;
  for (int i = 1; i < count; ++i) ++returned[positional[i]];
  std::vector<char*> flags;
  for (int i = 1; i < *argc; ++i) {
    // For "prog a --x=1 b" Abseil returns prog, a and b. The loop finds a and b in the map and
    // puts --x=1 into `flags`; the array becomes prog, --x=1, a, b and the result is 2, the index
    // of a. Order within each group is kept.
    auto it = returned.find(array[i]);
    if (it != returned.end() && it->second > 0) {
      --it->second;
    } else {
      flags.push_back(array[i]);
    }
  }
  int out = 1;
  for (char* flag : flags) array[out++] = flag;
  for (int i = 1; i < count; ++i) array[out++] = positional[i];
  *argc = out;
  return 1 + static_cast<int>(flags.size());
}

int ParseCommandLine(int* argc, char*** argv, bool remove_flags,
                     absl::flags_internal::UsageFlagsAction usage,
                     absl::flags_internal::OnUndefinedFlag undefined) {
  // The usage configuration must be in place before parsing, which may print help, and the
  // arguments are recorded before RearrangeArguments changes the array.
  InstallUsageConfig();
  RecordArgumentsOnce(*argc, *argv);
  // Abseil is asked to drop the parsed flags in either case; when the caller wants to keep them,
  // RearrangeArguments finds them again by comparing with the array.
  const std::vector<char*> positional = absl::flags_internal::ParseCommandLineImpl(
      *argc, *argv, absl::flags_internal::ArgvListAction::kRemoveParsedArgs, usage, undefined);
  return RearrangeArguments(argc, argv, positional, remove_flags);
}

absl::flags_internal::OnUndefinedFlag UndefinedFlagAction() {
  return reparsing_allowed.load(std::memory_order_relaxed)
             ? absl::flags_internal::OnUndefinedFlag::kIgnoreUndefined
             : absl::flags_internal::OnUndefinedFlag::kAbortIfUndefined;
}

}  // namespace

int ParseFlags(int* argc, char*** argv, bool remove_flags) {
  return ParseCommandLine(argc, argv, remove_flags,
                          absl::flags_internal::UsageFlagsAction::kHandleUsage,
                          UndefinedFlagAction());
}

int ParseNonHelpFlags(int* argc, char*** argv, bool remove_flags) {
  return ParseCommandLine(argc, argv, remove_flags,
                          absl::flags_internal::UsageFlagsAction::kIgnoreUsage,
                          UndefinedFlagAction());
}

void ParseFlagsRemovingArguments(int* argc, char*** argv) {
  // Does not ask UndefinedFlagAction, so an undefined flag is an error here even after
  // AllowReparsing.
  ParseCommandLine(argc, argv, true, absl::flags_internal::UsageFlagsAction::kHandleUsage,
                   absl::flags_internal::OnUndefinedFlag::kAbortIfUndefined);
}

void AllowReparsing() { reparsing_allowed.store(true, std::memory_order_relaxed); }

namespace {

// The states of all registered flags, saved at construction.
class SavedFlagStates {
 public:
  SavedFlagStates() {
    absl::flags_internal::ForEachFlag([this](absl::CommandLineFlag& flag) {
      std::unique_ptr<FlagStateInterface> state = PrivateHandleAccessor::SaveState(flag);
      // A flag without state to save, such as a retired one, gives null and is left out.
      if (state != nullptr) states_.push_back(std::move(state));
    });
  }
  // Every state is put back, even when the code a restore runs (a flag's
  // on-update callback, a validator) throws: that is reported and the
  // others go on.
  void RestoreAll() {
    for (const auto& state : states_) {
      try {
        state->Restore();
      } catch (...) {
        base_logging::internal::ReportCallbackException("restoring a flag");
      }
    }
  }

 private:
  std::vector<std::unique_ptr<FlagStateInterface>> states_;
};

// Whether a word of a program-name line names this program: its path, its
// short name, or a glob pattern matching either.
bool NamesThisProgram(std::string_view word) {
  const std::string_view path = ProgramPath();
  const std::string_view short_name = ProgramShortName();
  if (word == path || word == short_name) return true;
  // A null character would cut the pattern short at c_str(), and the shorter pattern could match
  // by accident.
  if (word.find('\0') != std::string_view::npos) return false;
  const std::string pattern(word);
  return fnmatch(pattern.c_str(), ProgramPath(), FNM_PATHNAME) == 0 ||
         fnmatch(pattern.c_str(), ProgramShortName(), FNM_PATHNAME) == 0;
}

// One reading of flag settings from text.
class FlagTextParser {
 public:
  // One parser serves one reading with everything nested in it, so errors from flag files and
  // environment flags collect in the same maps. The nesting is recursion: ProcessText,
  // ProcessSetting, ApplyValue, ProcessFlagFile and then ProcessText again.
  explicit FlagTextParser(ValueSource value_source) : value_source_(value_source) {}

  // Processes flag-file text; returns the " set to " messages.
  std::string ProcessText(std::string_view text, std::string_view source_name);

  std::map<std::string, std::string>& errors_by_flag() { return errors_by_flag_; }
  const std::map<std::string, std::string>& missing_names() const { return missing_names_; }

 private:
  std::string ProcessSetting(std::string_view line, std::string_view source_name);
  std::string ApplyValue(absl::CommandLineFlag& flag, std::string_view value);
  std::string ProcessFlagFile(const std::string& file_name);
  std::string ProcessEnvironment(const std::vector<std::string>& names, bool missing_is_error);

  const ValueSource value_source_;
  std::map<std::string, std::string> errors_by_flag_;
  std::map<std::string, std::string> missing_names_;
  // Generator flags being followed right now, and the environment flags
  // being applied: a name met again inside its own expansion is a loop.
  int nesting_ = 0;
  std::vector<std::string> environment_chain_;
};

std::string FlagTextParser::ProcessText(std::string_view text, std::string_view source_name) {
  std::string messages;
  // Settings ahead of the first name list apply to every program. For the lines "--a=1", "other",
  // "--b=2", "prog", "--c=3" in a program named prog, a and c are set and b is skipped. Each
  // nested flag file starts afresh with true.
  bool flags_are_relevant = true;
  bool in_name_list = false;
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(position, end - position);
    position = end + 1;
    while (!line.empty() && absl::ascii_isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    // Blank lines and comments leave in_name_list alone, so a name list may continue after them.
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '-') {
      in_name_list = false;
      if (flags_are_relevant) messages += ProcessSetting(line, source_name);
      continue;
    }
    // A list of program names: settings below apply when one names us. A
    // list right after another adds to it.
    if (!in_name_list) flags_are_relevant = false;
    in_name_list = true;
    size_t word_start = 0;
    while (!flags_are_relevant && word_start < line.size()) {
      while (word_start < line.size() &&
             absl::ascii_isspace(static_cast<unsigned char>(line[word_start]))) {
        ++word_start;
      }
      size_t word_end = word_start;
      while (word_end < line.size() &&
             !absl::ascii_isspace(static_cast<unsigned char>(line[word_end]))) {
        ++word_end;
      }
      if (word_end > word_start &&
          NamesThisProgram(line.substr(word_start, word_end - word_start))) {
        flags_are_relevant = true;
      }
      word_start = word_end;
    }
  }
  return messages;
}

std::string FlagTextParser::ProcessSetting(std::string_view line,
                                           std::string_view source_name) {
  // The caller has checked the first dash. One or two dashes mean the same, so "-x=1" and "--x=1"
  // are alike.
  line.remove_prefix(1);
  if (!line.empty() && line.front() == '-') line.remove_prefix(1);
  const size_t equals = line.find('=');
  const std::string_view name = line.substr(0, equals);
  const bool has_value = equals != std::string_view::npos;
  const std::string_view value = has_value ? line.substr(equals + 1) : std::string_view();

  // The full name is looked up before the "no" form, so a flag really called "notify" is not taken
  // for the negation of "tify".
  if (absl::CommandLineFlag* flag = absl::FindCommandLineFlag(ToAbsl(name))) {
    if (has_value) return ApplyValue(*flag, value);
    // A bool flag may stand alone: "--x" sets 1, and "--nox" sets 0 through the branch below.
    if (flag->IsOfType<bool>()) return ApplyValue(*flag, "1");
    return std::string();
  }
  if (name.substr(0, 2) == "no") {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(ToAbsl(name.substr(2)));
    if (flag != nullptr && flag->IsOfType<bool>()) return ApplyValue(*flag, "0");
  }
  // This is only printed and does not enter errors_by_flag_, so by itself it does not make
  // ReadFlagsFromText return false.
  ReportFlagError(1, "ERROR: flag '%s' specified in %s does not exist\n",
                  std::string(name).c_str(), std::string(source_name).c_str());
  return std::string();
}

std::string FlagTextParser::ApplyValue(absl::CommandLineFlag& flag, std::string_view value) {
  const std::string name(FromAbsl(flag.Name()));
  std::string error;
  if (!PrivateHandleAccessor::ParseFrom(flag, ToAbsl(value),
                                        absl::flags_internal::SET_FLAGS_VALUE, value_source_,
                                        error)) {
    if (!flag.IsRetired()) {
      std::string& text = errors_by_flag_[name];
      // One text is kept per flag: a later failure for the same flag replaces the earlier one,
      // while a later success does not remove it.
      text = "ERROR: " + error;
      if (text.back() != '\n') text += '\n';
    }
    return std::string();
  }
  std::string message = name + " set to " + flag.CurrentValue() + "\n";
  const bool is_flagfile = name == "flagfile";
  const bool is_fromenv = name == "fromenv";
  const bool is_tryfromenv = name == "tryfromenv";
  if (!is_flagfile && !is_fromenv && !is_tryfromenv) return message;

  // nesting_ is 0 at the outermost generator flag, so 32 levels are followed and the 33rd is
  // recorded as an error. This stops a flag file that names itself. The flag has already been set
  // by then, hence the message is still returned.
  if (nesting_ >= kMaxGeneratorNesting) {
    errors_by_flag_[name] = absl::StrCat("ERROR: --", name, " nested more than ",
                                         kMaxGeneratorNesting, " levels deep\n");
    return message;
  }
  ++nesting_;
  if (is_flagfile) {
    // GetFlag returns a copy, so the list being walked does not change when a nested file sets
    // --flagfile again.
    for (const std::string& file_name : absl::GetFlag(FLAGS_flagfile)) {
      message += ProcessFlagFile(file_name);
    }
  } else if (is_fromenv) {
    message += ProcessEnvironment(absl::GetFlag(FLAGS_fromenv), true);
  } else {
    message += ProcessEnvironment(absl::GetFlag(FLAGS_tryfromenv), false);
  }
  --nesting_;
  return message;
}

std::string FlagTextParser::ProcessFlagFile(const std::string& file_name) {
  FILE* file = nullptr;
  // fopen would stop at a null character and open another, shorter name. Setting errno instead
  // lets the common failure path report it.
  if (file_name.find('\0') == std::string::npos) {
    file = std::fopen(file_name.c_str(), "r");
  } else {
    errno = EINVAL;
  }
  if (file == nullptr) {
    std::perror(file_name.c_str());
    // A file that cannot be opened ends the process, whatever errors_are_fatal says in
    // ReadFlagsFromText.
    std::exit(1);
  }
  // The whole file is read and closed before its text is processed, so nested flag files do not
  // keep their parents open.
  std::string content;
  char chunk[8092];
  size_t read;
  while ((read = std::fread(chunk, 1, sizeof(chunk), file)) > 0) content.append(chunk, read);
  if (std::ferror(file)) {
    std::perror(file_name.c_str());
    std::exit(1);
  }
  std::fclose(file);
  return ProcessText(content, file_name);
}

std::string FlagTextParser::ProcessEnvironment(const std::vector<std::string>& names,
                                               bool missing_is_error) {
  std::string messages;
  for (const std::string& name : names) {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
    if (flag == nullptr) {
      errors_by_flag_[name] =
          "ERROR: Unknown command line flag '" + name + "' (via --fromenv or --tryfromenv)\n";
      // The empty entry marks the name as missing, so that --undefok or AllowReparsing can drop
      // the error just recorded.
      missing_names_[name].clear();
      continue;
    }
    const std::string variable = "FLAGS_" + name;
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) {
      // This is where --fromenv and --tryfromenv part: the first demands the variable, the second
      // skips the flag quietly.
      if (missing_is_error) {
        errors_by_flag_[name] = "ERROR: " + variable + " not found in environment\n";
      }
      continue;
    }
    bool loops = std::strcmp(value, "fromenv") == 0 || std::strcmp(value, "tryfromenv") == 0;
    // Example: --fromenv=fromenv with FLAGS_fromenv set to "x,fromenv". The value is not a bare
    // "fromenv", so it is applied with fromenv on the chain. The nested call handles x, then meets
    // fromenv again, finds it on the chain and records the error.
    for (const std::string& applying : environment_chain_) loops = loops || applying == name;
    if (loops) {
      errors_by_flag_[name] =
          std::string("ERROR: infinite recursion on environment flag '") + value + "'\n";
      continue;
    }
    if (flag->IsRetired()) continue;
    environment_chain_.push_back(name);
    messages += ApplyValue(*flag, value);
    environment_chain_.pop_back();
  }
  return messages;
}

}  // namespace

bool ReadFlagsFromText(std::string_view text, const char* /*unused*/, bool errors_are_fatal) {
  // Taken before the first setting is applied; both ways of failing that do not end the process
  // put these states back.
  SavedFlagStates saved;
  FlagTextParser parser(absl::flags_internal::kProgrammaticChange);
  try {
    parser.ProcessText(text, "user-provided string");
  } catch (...) {
    // A flag's on-update callback or validator threw: the reading is
    // abandoned as a failed one is, every flag back as it was.
    saved.RestoreAll();
    throw;
  }

  // Runs after all settings are in, so a usage request takes effect even when some settings
  // failed; -1 means that there is none to handle.
  const int exit_code =
      absl::flags_internal::HandleUsageFlags(std::cout, absl::ProgramUsageMessage());
  if (exit_code != -1) std::exit(exit_code);

  std::map<std::string, std::string>& errors = parser.errors_by_flag();
  const std::map<std::string, std::string>& missing = parser.missing_names();
  // Read after the text has been processed, so an --undefok inside the text counts too. It can
  // only drop errors for names in `missing`, not a bad value for an existing flag.
  for (const std::string& name : absl::GetFlag(FLAGS_undefok)) {
    if (missing.count(name) != 0) errors[name].clear();
    if (missing.count("no" + name) != 0) errors["no" + name].clear();
  }
  if (reparsing_allowed.load(std::memory_order_relaxed)) {
    for (const auto& entry : missing) errors[entry.first].clear();
  }
  std::string all_errors;
  for (const auto& entry : errors) all_errors += entry.second;
  if (all_errors.empty()) return true;

  WriteFlagError(0, all_errors);
  if (errors_are_fatal) std::exit(1);
  // When errors are not fatal, the reading takes effect as a whole or not at all, so settings that
  // succeeded are undone as well.
  saved.RestoreAll();
  return false;
}

// ---- Flags by name ----

namespace {

absl::CommandLineFlag* FindLiveFlag(std::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(ToAbsl(name));
  return flag == nullptr || flag->IsRetired() ? nullptr : flag;
}

}  // namespace

bool GetFlagValueText(std::string_view name, std::string* value) {
  if (name.empty()) return false;
  absl::CommandLineFlag* flag = FindLiveFlag(name);
  if (flag == nullptr) return false;
  *value = flag->CurrentValue();
  return true;
}

// An empty result means failure. Otherwise the message shows the current value, which need not be
// `value`: with 5 set earlier on a legacy flag x, SET_FLAGS_DEFAULT with "7" gives "x set to 5".
std::string SetFlagValueWithMode(std::string_view name, std::string_view value,
                                 FlagSettingMode mode) {
  absl::CommandLineFlag* flag = FindLiveFlag(name);
  if (flag == nullptr) return std::string();
  std::string error;
  if (!PrivateHandleAccessor::ParseFrom(*flag, ToAbsl(value), mode,
                                        absl::flags_internal::kProgrammaticChange, error)) {
    const std::string line = "ERROR: " + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return std::string();
  }
  return std::string(name) + " set to " + flag->CurrentValue() + "\n";
}

std::string SetFlagValue(std::string_view name, std::string_view value) {
  return SetFlagValueWithMode(name, value, SET_FLAGS_VALUE);
}

bool IsValidFlagValue(std::string_view name, std::string_view value) {
  // Does not use FindLiveFlag, since a retired flag must be told apart from an unknown one: any
  // value is valid for the first and none for the second.
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(ToAbsl(name));
  if (flag == nullptr) return false;
  if (flag->IsRetired()) return true;
  return PrivateHandleAccessor::ValidateInputValue(*flag, ToAbsl(value));
}

bool FlagWasPresent(std::string_view name) {
  return absl::flags_internal::WasPresentOnCommandLine(ToAbsl(name));
}

// ---- Environment ----

namespace {

template <typename T>
T FromEnvironment(const char* name, T default_value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return default_value;
  T value;
  std::string error;
  // The default is used only when the variable is not set. A text that does not parse, such as
  // "12x" for an int32, ends the process and does not fall back to it.
  if (absl::ParseFlag(text, &value, &error)) return value;
  ReportFlagError(0, "ERROR: error parsing env variable '%s' with value '%s'%s%s\n", name, text,
                  error.empty() ? "" : "; ", error.c_str());
  std::exit(1);
}

}  // namespace

bool BoolFromEnvironment(const char* name, bool default_value) {
  return FromEnvironment(name, default_value);
}
int32_t Int32FromEnvironment(const char* name, int32_t default_value) {
  return FromEnvironment(name, default_value);
}
int64_t Int64FromEnvironment(const char* name, int64_t default_value) {
  return FromEnvironment(name, default_value);
}
uint64_t Uint64FromEnvironment(const char* name, uint64_t default_value) {
  return FromEnvironment(name, default_value);
}
double DoubleFromEnvironment(const char* name, double default_value) {
  return FromEnvironment(name, default_value);
}
const char* StringFromEnvironment(const char* name, const char* default_value) {
  const char* text = std::getenv(name);
  // The pointer goes into the environment itself and is not a copy, so a later change of the
  // variable may invalidate it.
  return text == nullptr ? default_value : text;
}

#include "instrumentation/logger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "instrumentation/thread_identity.h"
#include "re2/re2.h"

namespace corva {

// The logger's process-wide state. Reached through a shared pointer so that
// a log call keeps it alive while Cleanup or Initialize replace it.
class LoggerState {
 public:
  std::shared_ptr<InstrumentationProvider> LockProvider() {
    std::lock_guard<std::mutex> lock(mu_);
    return provider_.lock();
  }
  void SetProvider(const std::shared_ptr<InstrumentationProvider>& provider) {
    std::lock_guard<std::mutex> lock(mu_);
    provider_ = provider;
  }
  LogLevel MatchOverrides(std::string_view module) {
    std::lock_guard<std::mutex> lock(mu_);
    LogLevel level = kUnassigned;
    for (const LogLevelOverride& o : overrides_) {
      if (MatchLogPattern(o.pattern, module)) level = o.level;
    }
    return level;
  }
  void AddOverride(const std::string& pattern, LogLevel level) {
    std::lock_guard<std::mutex> lock(mu_);
    overrides_.push_back({pattern, level});
  }
  void RemoveOverrides(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(mu_);
    overrides_.erase(std::remove_if(overrides_.begin(), overrides_.end(),
                                    [&](const LogLevelOverride& o) { return o.pattern == pattern; }),
                     overrides_.end());
  }

 private:
  std::mutex mu_;  // guards the members below
  // Never keeps the provider alive: the host owns it.
  std::weak_ptr<InstrumentationProvider> provider_;
  std::vector<LogLevelOverride> overrides_;
};

namespace internal {
constexpr LogLevelCell kUnresolvedLogLevelCell{kFine};
}  // namespace internal

namespace {

LogLevelCell global_level_cell{kInfo};
constexpr LogLevelCell kFineCell{kFine};
constexpr LogLevelCell kInfoCell{kInfo};
constexpr LogLevelCell kErrorCell{kError};
constexpr LogLevelCell kNoneCell{kNone};

const LogLevelCell* CellForLevel(LogLevel level) {
  switch (level) {
    case kFine:
      return &kFineCell;
    case kInfo:
      return &kInfoCell;
    case kError:
      return &kErrorCell;
    case kNone:
      return &kNoneCell;
    default:
      return &global_level_cell;
  }
}

// Where the state lives. Never destroyed, so logging during exit is safe.
struct InstanceSlot {
  std::shared_mutex mu;  // guards the members below
  std::shared_ptr<LoggerState> state;
  // Set when the first state is made; Cleanup does not reset it, so only
  // Initialize makes a state again.
  bool created = false;
};

InstanceSlot& Slot() {
  static InstanceSlot* const slot = new InstanceSlot();
  return *slot;
}

void WarnUsedAfterCleanup() {
  std::fputs("WARNING: Corva Logger is used after Cleanup!\n", stderr);
  std::fflush(stderr);
}

// Every key of the redaction pattern contains '=' or "uthorization", so a
// line with neither needs no regular-expression pass.
bool MayContainCredentials(std::string_view text) {
  return text.find('=') != std::string_view::npos ||
         text.find("uthorization") != std::string_view::npos;
}

// The pattern reads the line as Latin-1, one character per byte. Read as
// UTF-8 (RE2's default), '.' matches no byte of a malformed sequence, so a
// value holding one, e.g. "access_token=ab\xFFcd", would not match at all
// and stay in the clear. Keys and terminators are ASCII, so lines that are
// valid UTF-8 are redacted the same either way.
const RE2& RedactionPattern() {
  static const RE2* const pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(
        "(access_token=|refresh_token=|client_secret=|client_id=|resourcekey=|code_challenge=|"
        "code_verifier=|state=|[Aa]uthorization:\\s*[Bb]earer)(\\s*)(.*?)([&\\s]|$)",
        options);
  }();
  return *pattern;
}

// The sensitive-region registry: sorted, non-overlapping-by-start regions.
struct Region {
  uintptr_t start;
  size_t size;
  uintptr_t end() const { return start + size; }
};

struct RegionRegistry {
  std::shared_mutex mu;  // guards `regions`
  std::vector<Region> regions;
  std::atomic<size_t> count{0};
};

RegionRegistry& Regions() {
  static RegionRegistry* const registry = new RegionRegistry();
  return *registry;
}

}  // namespace

bool MatchLogPattern(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (i >= name.size()) return pattern[i] == '*' && i + 1 == pattern.size();
    const char c = pattern[i];
    if (c == '?' || c == name[i]) continue;
    if (c != '*') return false;
    if (i + 1 == pattern.size()) return true;
    const std::string_view rest = pattern.substr(i + 1);
    for (size_t j = i; j < name.size(); ++j) {
      if (MatchLogPattern(rest, name.substr(j))) return true;
    }
    return false;
  }
  return name.size() == pattern.size();
}

void Logger::Initialize(std::shared_ptr<InstrumentationProvider> provider) {
  InstanceSlot& slot = Slot();
  std::shared_ptr<LoggerState> state;
  {
    std::lock_guard<std::shared_mutex> lock(slot.mu);
    if (slot.state == nullptr) {
      if (slot.created) WarnUsedAfterCleanup();
      slot.state = std::make_shared<LoggerState>();
      slot.created = true;
    }
    state = slot.state;
    // Under the slot's lock, so that a concurrent Cleanup cannot strand the
    // provider in a state that is already gone.
    state->SetProvider(provider);
  }
}

void Logger::Cleanup() {
  std::shared_ptr<LoggerState> old;
  InstanceSlot& slot = Slot();
  {
    std::lock_guard<std::shared_mutex> lock(slot.mu);
    old = std::move(slot.state);
  }
  // `old` dies here, or with the last log call still using it.
}

void Logger::SetGlobalLogLevel(LogLevel level) { global_level_cell.exchange(level); }

LogLevel Logger::GetGlobalLogLevel() { return global_level_cell.load(); }

void Logger::SetLogLevel(const std::string& pattern, LogLevel level) {
  std::shared_ptr<LoggerState> state = Instance();
  if (state == nullptr) return;
  if (pattern == "*") {
    global_level_cell.exchange(level);
    return;
  }
  state->AddOverride(pattern, level);
}

void Logger::ClearLogLevel(const std::string& pattern) {
  std::shared_ptr<LoggerState> state = Instance();
  if (state == nullptr) return;
  if (pattern == "*") {
    global_level_cell.exchange(kInfo);
    return;
  }
  state->RemoveOverrides(pattern);
}

const LogLevelCell* Logger::GetModuleLogLevel(const char* file) {
  if (file == nullptr) return &global_level_cell;
  std::shared_ptr<LoggerState> state = Instance();
  if (state == nullptr) return &kFineCell;
  const char* dot = std::strchr(file, '.');
  const std::string_view module(file, dot != nullptr ? static_cast<size_t>(dot - file)
                                                     : std::strlen(file));
  return CellForLevel(state->MatchOverrides(module));
}

std::shared_ptr<LoggerState> Logger::Instance() {
  InstanceSlot& slot = Slot();
  {
    std::shared_lock<std::shared_mutex> lock(slot.mu);
    if (slot.state != nullptr) return slot.state;
  }
  std::lock_guard<std::shared_mutex> lock(slot.mu);
  if (slot.state == nullptr && !slot.created) {
    slot.state = std::make_shared<LoggerState>();
    slot.created = true;
  }
  if (slot.state == nullptr) WarnUsedAfterCleanup();
  return slot.state;
}

void Logger::Log(LogLevel severity, const Location& location, const char* text, size_t size,
                 const std::vector<SensitiveSpan>& spans) {
  std::shared_ptr<LoggerState> state = Instance();
  if (state == nullptr) return;
  // A strong reference for the duration of the call: a provider that the
  // host destroys concurrently is either used whole or skipped.
  std::shared_ptr<InstrumentationProvider> provider = state->LockProvider();
  if (provider != nullptr) {
    switch (provider->log_mode()) {
      case InstrumentationProvider::kFormattedLines:
        provider->Log(severity, FormatLogLine(location, text, size));
        return;
      case InstrumentationProvider::kRawMessages:
        provider->LogRaw(severity, location, RawLogMessage{text, size, spans});
        return;
      default:
        return;
    }
  }
  std::unique_ptr<char[]> line = FormatLogLine(location, text, size);
  std::fprintf(stderr, "%s\n", line.get());
  std::fflush(stderr);
}

std::unique_ptr<char[]> Logger::FormatLogLine(const Location& location, const char* text,
                                              size_t size) {
  const std::string context = GetCurrentExecutionContextName();
  const char* file = location.file_name_ != nullptr ? location.file_name_ : "";
  const char* function = location.function_name_ != nullptr ? location.function_name_ : "";
  std::string line = absl::StrCat("[", CurrentThreadId(), ":", GetCurrentThreadName(), "]",
                                  context.empty() ? "" : absl::StrCat("[", context, "]"), " ",
                                  file, ":");
  if (location.line_number_ != 0) absl::StrAppend(&line, location.line_number_, ":");
  absl::StrAppend(&line, function, " ", absl::string_view(text, size));
  RedactSensitiveData(&line);
  auto result = std::make_unique<char[]>(line.size() + 1);
  std::memcpy(result.get(), line.data(), line.size());
  result[line.size()] = '\0';
  return result;
}

void Logger::RedactSensitiveData(std::string* text) {
  if (!MayContainCredentials(*text)) return;
  RE2::GlobalReplace(text, RedactionPattern(), "\\1\\2<Redacted>\\4");
}

const char* Logger::LogLevelToString(LogLevel level) {
  switch (level) {
    case kFine:
      return "FINE";
    case kInfo:
      return "INFO";
    case kError:
      return "ERROR";
    case kNone:
      return "NONE";
    case kUnassigned:
      return "UNASSIGNED";
  }
  return "";
}

void RegisterSensitiveRegion(const void* address, size_t size) {
  RegionRegistry& registry = Regions();
  std::lock_guard<std::shared_mutex> lock(registry.mu);
  const Region region{reinterpret_cast<uintptr_t>(address), size};
  auto it = std::upper_bound(registry.regions.begin(), registry.regions.end(), region,
                             [](const Region& a, const Region& b) { return a.start < b.start; });
  registry.regions.insert(it, region);
  registry.count.store(registry.regions.size(), std::memory_order_release);
}

void UnregisterSensitiveRegion(const void* address) {
  RegionRegistry& registry = Regions();
  std::lock_guard<std::shared_mutex> lock(registry.mu);
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  registry.regions.erase(std::remove_if(registry.regions.begin(), registry.regions.end(),
                                        [&](const Region& r) { return r.start == start; }),
                         registry.regions.end());
  registry.count.store(registry.regions.size(), std::memory_order_release);
}

bool IsSensitiveAddress(const void* p) {
  RegionRegistry& registry = Regions();
  if (registry.count.load(std::memory_order_acquire) == 0) return false;
  const uintptr_t address = reinterpret_cast<uintptr_t>(p);
  std::shared_lock<std::shared_mutex> lock(registry.mu);
  // Regions may nest or overlap, so look at every region starting at or
  // below `address` rather than only the nearest one.
  auto end = std::upper_bound(registry.regions.begin(), registry.regions.end(), address,
                              [](uintptr_t a, const Region& r) { return a < r.start; });
  for (auto it = registry.regions.begin(); it != end; ++it) {
    if (address < it->end()) return true;
  }
  return false;
}

LogStream::LogStream(LogLevel severity, const Location& location)
    : location_(location), severity_(severity), stream_(std::make_unique<std::ostringstream>()) {
  *stream_ << std::boolalpha;
}

LogStream::~LogStream() {
  const std::string text = stream_->str();
  std::vector<SensitiveSpan> spans;
  spans.reserve(sensitive_spans_.size());
  for (const auto& [start, length] : sensitive_spans_) {
    spans.push_back({text.data() + start, length});
  }
  Logger::Log(severity_, location_, text.data(), text.size(), spans);
}

LogStream& LogStream::Append(const char* data, size_t size) {
  const std::streamoff before = stream_->tellp();
  stream_->write(data, static_cast<std::streamsize>(size));
  const std::streamoff after = stream_->tellp();
  if (after > before && IsSensitiveAddress(data)) {
    sensitive_spans_.emplace_back(static_cast<size_t>(before), static_cast<size_t>(after - before));
  }
  return *this;
}

LogStream& LogStream::operator<<(const char* text) {
  if (text == nullptr) return Append("(null)", 6);
  return Append(text, std::strlen(text));
}

namespace internal {

const LogLevelCell* LogSite::Resolve(const char* file) {
  const LogLevelCell* fetched = Logger::GetModuleLogLevel(file);
  const LogLevelCell* expected = &kUnresolvedLogLevelCell;
  // Two threads may fetch at once; the first to store wins and both use it.
  if (!cell_.compare_exchange_strong(expected, fetched, std::memory_order_relaxed)) {
    return expected;
  }
  return fetched;
}

}  // namespace internal
}  // namespace corva

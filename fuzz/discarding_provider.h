#ifndef CORVA_FUZZ_DISCARDING_PROVIDER_H_
#define CORVA_FUZZ_DISCARDING_PROVIDER_H_

#include <memory>

#include "instrumentation/instrumentation_provider.h"
#include "instrumentation/logger.h"

namespace corva {
namespace fuzz {

// An instrumentation provider that drops everything it is given. Fuzz
// targets install it with the global level at kFine, so that every log site
// builds, prefixes and redacts its line from the fuzzed bytes without
// filling standard error.
class DiscardingProvider : public InstrumentationProvider {
 public:
  void Log(LogLevel, std::unique_ptr<char[]>) override {}
  void RecordTraceEvent(const TraceEvent&) override {}
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override {}
};

// Installs one DiscardingProvider for the process (the logger keeps only a
// weak reference, so the provider is kept here) and sets the level to kFine.
// Call it at the start of every input: cheap after the first call.
inline void InstallDiscardingLogger() {
  static const std::shared_ptr<InstrumentationProvider> provider = [] {
    auto made = std::make_shared<DiscardingProvider>();
    Logger::Initialize(made);
    Logger::SetGlobalLogLevel(LogLevel::kFine);
    return made;
  }();
  (void)provider;
}

}  // namespace fuzz
}  // namespace corva

#endif  // CORVA_FUZZ_DISCARDING_PROVIDER_H_

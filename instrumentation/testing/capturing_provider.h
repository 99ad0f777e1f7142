#ifndef CORVA_INSTRUMENTATION_TESTING_CAPTURING_PROVIDER_H_
#define CORVA_INSTRUMENTATION_TESTING_CAPTURING_PROVIDER_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "instrumentation/instrumentation_provider.h"
#include "instrumentation/logger.h"

namespace corva {
namespace testing {

// An InstrumentationProvider for tests that keeps every log line it
// receives. Thread-safe. Trace and field events are counted only.
class CapturingProvider : public InstrumentationProvider {
 public:
  struct Line {
    LogLevel level;
    std::string text;
  };

  void Log(LogLevel log_level, std::unique_ptr<char[]> line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({log_level, line.get()});
  }
  void RecordTraceEvent(const TraceEvent&) override {}
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override {}

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> texts;
    for (const Line& line : lines_) texts.push_back(line.text);
    return texts;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// A line in the logger's format reduced to "<file>:<function> <text>": the
// prefix up to "] " and the line number dropped, so that expectations do
// not move with the source.
inline std::string ReducedLogLine(const std::string& line) {
  const size_t start = line.find("] ") + 2;
  const size_t file_end = line.find(':', start);
  const size_t function_start = line.find(':', file_end + 1) + 1;
  const size_t function_end = line.find(' ', function_start);
  return line.substr(start, file_end - start) + ":" +
         line.substr(function_start, function_end - function_start) + " " +
         line.substr(function_end + 1);
}

// Installs a CapturingProvider for the scope's lifetime; afterwards lines go
// to standard error again.
class ScopedCapture {
 public:
  ScopedCapture() : provider_(std::make_shared<CapturingProvider>()) {
    Logger::Initialize(provider_);
  }
  ~ScopedCapture() { Logger::Initialize(nullptr); }

  CapturingProvider& provider() { return *provider_; }
  std::vector<std::string> texts() const { return provider_->texts(); }
  // texts(), each through ReducedLogLine.
  std::vector<std::string> reduced_texts() const {
    std::vector<std::string> reduced;
    for (const std::string& text : texts()) reduced.push_back(ReducedLogLine(text));
    return reduced;
  }

 private:
  std::shared_ptr<CapturingProvider> provider_;
};

}  // namespace testing
}  // namespace corva

#endif  // CORVA_INSTRUMENTATION_TESTING_CAPTURING_PROVIDER_H_

// Core log lines, assertions and traces for the Python tests of the
// instrumentation bindings.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/varno/corva/proto/field_event.pb.h"
#include "instrumentation/instrumentation_provider.h"
#include "instrumentation/logger.h"
#include "instrumentation/metrics_delegate.h"
#include "instrumentation/steady_clock.h"
#include "instrumentation/tracing.h"
#include "tests/hooks/test_hooks.h"

namespace py = pybind11;

namespace {

// One log site per severity; `text` may hold any bytes.
void LogText(corva::LogLevel severity, const std::string& text) {
  switch (severity) {
    case corva::kFine:
      CORVA_LOG(kFine) << text;
      break;
    case corva::kInfo:
      CORVA_LOG(kInfo) << text;
      break;
    default:
      CORVA_LOG(kError) << text;
      break;
  }
}

int CheckHttpCode(corva::MetricsDelegate* delegate, uint32_t id, int http_code) {
  CORVA_ASSERT(delegate, id, http_code > 0);
  return http_code;
}

}  // namespace

CORVA_TEST_HOOKS(InstrumentationHooks) {
  m.def("LogText", &LogText, py::arg("severity"), py::arg("text"));

  // Logs from a thread that Python never saw, without the interpreter lock.
  m.def("LogTextOnNativeThread", [](corva::LogLevel severity, const std::string& text) {
    py::gil_scoped_release release;
    std::thread([&] { LogText(severity, text); }).join();
  });

  // Fails an assertion unless `http_code` > 0; returns `http_code` to show
  // that execution went on.
  m.def("CheckHttpCode", &CheckHttpCode, py::arg("delegate"), py::arg("id"),
        py::arg("http_code"));

  // Announces a thread, then opens and ends one field-event trace on a
  // tracer reporting to `provider` with both kinds of events enabled.
  // Returns the trace's id.
  m.def("RunFieldEventTrace",
        [](std::shared_ptr<corva::InstrumentationProvider> provider, bool cancelled) {
          corva::ManualSteadyClock clock;
          corva::Tracer tracer(provider, &clock);
          tracer.EnableTraceEvents();
          tracer.SetFieldEventsEnabled(true);
          tracer.RecordNewThread("Worker", 0, corva::TimePoint());
          corva::Trace trace = tracer.CreateFieldEventTrace(
              CORVA_LOCATION, corva::TOTAL_SYNC_TIME, {{"key", "value"}});
          const uint64_t id = trace.id();
          trace.SetCancelled(cancelled);
          clock.Advance(absl::Milliseconds(3));
          trace.Reset();
          return id;
        });
}

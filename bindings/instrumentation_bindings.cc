#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "apps/varno/corva/proto/field_event.pb.h"
#include "apps/varno/corva/proto/trace_event.pb.h"
#include "bindings/bindings.h"
#include "bindings/python_boundary.h"
#include "instrumentation/instrumentation_provider.h"
#include "instrumentation/log_level.h"

namespace corva {
namespace bindings {
namespace {

namespace py = pybind11;

void WriteToStandardError(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

// Lets a Python subclass implement InstrumentationProvider.
//
// The overrides are what the core calls, from any thread: each takes the
// interpreter lock and never throws. A Python exception (or the missing
// override of a pure operation) goes to sys.unraisablehook; a log line that
// could not be delivered that way is written to standard error. A provider
// whose Python object is already gone drops trace calls and writes log
// lines to standard error, silently.
//
// The Call* forms are what the Python methods of the same name run: they
// throw, so the caller sees the exception.
class PyInstrumentationProvider : public InstrumentationProvider {
 public:
  PyInstrumentationProvider() = default;
  ~PyInstrumentationProvider() override = default;

  void RecordTraceEvent(const TraceEvent& event) override {
    Guarded([&] { CallRecordTraceEvent(event); });
  }
  void BeginFieldEvent(FieldEvent event, uint64_t id) override {
    Guarded([&] { CallBeginFieldEvent(event, id); });
  }
  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {
    Guarded([&] { CallEndFieldEvent(event, cancelled, id); });
  }
  void Log(LogLevel log_level, std::unique_ptr<char[]> line) override {
    const char* text = line != nullptr ? line.get() : "";
    py::gil_scoped_acquire gil;
    py::handle self = Self();
    if (!self) {
      WriteToStandardError(text);
      return;
    }
    try {
      CallLog(log_level, text, std::strlen(text));
    } catch (...) {
      ReportCurrentExceptionAsUnraisable(self);
      WriteToStandardError(text);
    }
  }

  void CallRecordTraceEvent(const TraceEvent& event) {
    Override("RecordTraceEvent")(py::cast(event, py::return_value_policy::copy));
  }
  void CallBeginFieldEvent(FieldEvent event, uint64_t id) {
    Override("BeginFieldEvent")(py::cast(event), py::int_(id));
  }
  void CallEndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) {
    Override("EndFieldEvent")(py::cast(event), py::bool_(cancelled), py::int_(id));
  }
  // Python receives the line as str; bytes that are not UTF-8 (text from a
  // server may carry them) are escaped so that no line is lost.
  void CallLog(LogLevel log_level, const char* line, size_t size) {
    py::function log = Override("Log");
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(line, static_cast<Py_ssize_t>(size), "backslashreplace"));
    if (!text) throw py::error_already_set();
    log(py::cast(log_level), text);
  }

 private:
  py::handle Self() const {
    return PythonSelf(static_cast<const InstrumentationProvider*>(this));
  }

  // The Python override of `name`; throws the pure-virtual error when the
  // Python class does not define it.
  py::function Override(const char* name) const {
    py::function override =
        py::get_override(static_cast<const InstrumentationProvider*>(this), name);
    if (!override) {
      throw std::runtime_error(
          PureVirtualMessage((std::string("InstrumentationProvider::") + name).c_str()));
    }
    return override;
  }

  template <typename F>
  void Guarded(F call) {
    py::gil_scoped_acquire gil;
    py::handle self = Self();
    if (!self) return;
    try {
      call();
    } catch (...) {
      ReportCurrentExceptionAsUnraisable(self);
    }
  }
};

// Calls the throwing form on a Python-made provider; a provider made in C++
// gets the plain virtual call.
PyInstrumentationProvider* AsPython(InstrumentationProvider& provider) {
  return dynamic_cast<PyInstrumentationProvider*>(&provider);
}

}  // namespace

void init_instrumentation(const py::module_& m) {
  m.attr("__doc__") = "instrumentation bindings.";

  py::enum_<LogLevel>(m, "LogLevel", "Represents the severity of the logged message.")
      .value("kFine", kFine)
      .value("kInfo", kInfo)
      .value("kError", kError)
      .value("kNone", kNone)
      .value("kUnassigned", kUnassigned);

  py::class_<InstrumentationProvider, PyInstrumentationProvider,
             std::shared_ptr<InstrumentationProvider>>(
      m, "InstrumentationProvider",
      "An interface which provides low level instrumentation capability.")
      .def(py::init_alias<>(), "Constructor.")
      .def(
          "RecordTraceEvent",
          [](InstrumentationProvider& self, const TraceEvent& event) {
            if (auto* py_self = AsPython(self)) return py_self->CallRecordTraceEvent(event);
            self.RecordTraceEvent(event);
          },
          "Called to record a low level trace event.", py::arg("event"))
      .def(
          "BeginFieldEvent",
          [](InstrumentationProvider& self, FieldEvent event, uint64_t id) {
            if (auto* py_self = AsPython(self)) return py_self->CallBeginFieldEvent(event, id);
            self.BeginFieldEvent(event, id);
          },
          "In case field event recording is enabled, this is called when the event identified "
          "by |event| begins.",
          py::arg("event"), py::arg("id"))
      .def(
          "EndFieldEvent",
          [](InstrumentationProvider& self, FieldEvent event, bool cancelled, uint64_t id) {
            if (auto* py_self = AsPython(self)) {
              return py_self->CallEndFieldEvent(event, cancelled, id);
            }
            self.EndFieldEvent(event, cancelled, id);
          },
          "Called when the field event identified by |event| ends (only when event recording "
          "is enabled).  The cancelled flag means that the event did not complete "
          "successfully.",
          py::arg("event"), py::arg("cancelled"), py::arg("id"))
      .def(
          "Log",
          // `line` is bytes (taken as they are) or str (encoded as UTF-8).
          [](InstrumentationProvider& self, LogLevel log_level, const std::string& line) {
            if (auto* py_self = AsPython(self)) {
              return py_self->CallLog(log_level, line.c_str(), std::strlen(line.c_str()));
            }
            auto copy = std::make_unique<char[]>(line.size() + 1);
            std::memcpy(copy.get(), line.c_str(), line.size() + 1);
            self.Log(log_level, std::move(copy));
          },
          "Low level log recording.", py::arg("log_level"), py::arg("line"));
}

}  // namespace bindings
}  // namespace corva

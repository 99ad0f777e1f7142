#include <cstdint>

#include "bindings/bindings.h"
#include "bindings/python_boundary.h"
#include "instrumentation/location.h"
#include "instrumentation/metrics_delegate.h"

namespace corva {
namespace bindings {
namespace {

namespace py = pybind11;

// Lets a Python subclass receive assertion reports. The core calls these
// from assertion sites on any thread: each takes the interpreter lock and
// never throws; an exception of the Python method goes to
// sys.unraisablehook and the core goes on. Without a Python method of the
// same name, nothing happens.
class PyMetricsDelegate : public MetricsDelegate {
 public:
  PyMetricsDelegate() = default;
  ~PyMetricsDelegate() override = default;

  void RecordAssertion(const Location& location) override {
    CallIfOverridden("RecordAssertion", [&](const py::function& f) {
      f(py::cast(location, py::return_value_policy::copy));
    });
  }
  void RecordAssertionId(uint32_t id) override {
    CallIfOverridden("RecordAssertionId", [&](const py::function& f) { f(py::int_(id)); });
  }

 private:
  template <typename F>
  void CallIfOverridden(const char* name, F call) {
    py::gil_scoped_acquire gil;
    py::handle self = PythonSelf(static_cast<const MetricsDelegate*>(this));
    try {
      py::function override = py::get_override(static_cast<const MetricsDelegate*>(this), name);
      if (override) call(override);
    } catch (...) {
      ReportCurrentExceptionAsUnraisable(self);
    }
  }
};

}  // namespace

void init_metrics_delegate(const py::module_& m) {
  m.attr("__doc__") = "metrics_delegate bindings.";
  py::class_<MetricsDelegate, PyMetricsDelegate>(
      m, "MetricsDelegate",
      "Can be overridden by the client to record metrics reported by Corva and most notably "
      "its sync engine.")
      .def(py::init<>(), "Constructor.")
      .def("RecordAssertion", &MetricsDelegate::RecordAssertion,
           "Notifies every time an assertion occurs.", py::arg("location"));
}

}  // namespace bindings
}  // namespace corva

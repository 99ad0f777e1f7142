#include <memory>

#include "bindings/bindings.h"
#include "instrumentation/instrumentation_provider.h"
#include "instrumentation/logger.h"

namespace corva {
namespace bindings {

namespace py = pybind11;

void init_logging(const py::module_& m) {
  m.attr("__doc__") = "logging bindings.";
  // No constructor: the logger is static operations only.
  py::class_<Logger>(m, "Logger", "Global logger API.")
      .def_static("SetGlobalLogLevel", &Logger::SetGlobalLogLevel,
                  "Sets the level below which log messages are ignored. This applies only to "
                  "those modules that SetLogLevel() wasn't called for.",
                  py::arg("accepted"))
      .def_static("Initialize", &Logger::Initialize,
                  "Initializes the global instrumentation instance. Must only be called once.",
                  py::arg("provider"))
      .def_static("Cleanup", &Logger::Cleanup, "Deletes the global instrumentation instance.");
}

}  // namespace bindings
}  // namespace corva

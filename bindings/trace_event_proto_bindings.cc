#include "apps/varno/corva/proto/trace_event.pb.h"
#include "bindings/bindings.h"

namespace corva {
namespace bindings {

namespace py = pybind11;

void init_trace_event_proto(const py::module_& m) {
  m.attr("__doc__") = "trace_event.proto bindings.";
  // Opaque: Python holds the events it receives (each its own copy) and
  // passes them on.
  py::class_<TraceEvent>(m, "TraceEvent", "Trace event information.");
}

}  // namespace bindings
}  // namespace corva

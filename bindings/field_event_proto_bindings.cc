#include "apps/varno/corva/proto/field_event.pb.h"
#include "bindings/bindings.h"

namespace corva {
namespace bindings {

namespace py = pybind11;

void init_field_event_proto(const py::module_& m) {
  m.attr("__doc__") = "field_event.proto bindings.";
  // No named values: Python reads a received event's number.
  py::enum_<FieldEvent>(m, "FieldEvent",
                        "Supported corva timing events (timing metrics) used by corva to report "
                        "application metrics to the application. The application can then use "
                        "these events to report to systems like Pimento or QXZ.");
}

}  // namespace bindings
}  // namespace corva

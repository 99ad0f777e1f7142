#include "bindings/bindings.h"
#include "instrumentation/location.h"

namespace corva {
namespace bindings {

namespace py = pybind11;

void init_location(const py::module_& m) {
  m.attr("__doc__") = "location bindings.";
  // No constructor: Python only receives copies of the core's locations.
  py::class_<Location>(m, "Location", "A code location for trace or logging purposes.")
      .def("ToString", &Location::ToString, "Returns the code location as a string.");
}

}  // namespace bindings
}  // namespace corva

/*
 * Sets the docstring of its submodule and registers no Python classes.
 */
#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_field_event_proto(const pybind11::module_& m) {
  m.attr("__doc__") = "field_event.proto bindings.";
}

}  // namespace bindings
}  // namespace corva

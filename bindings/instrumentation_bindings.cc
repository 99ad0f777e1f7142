/*
 * Gives the submodule it receives a docstring and registers nothing.
 */
#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_instrumentation(const pybind11::module_& m) {
  m.attr("__doc__") = "instrumentation bindings.";
}

}  // namespace bindings
}  // namespace corva

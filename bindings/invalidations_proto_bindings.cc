/*
 * Gives the submodule it receives its docstring; no class is registered.
 */
#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_invalidations_proto(const pybind11::module_& m) {
  m.attr("__doc__") = "invalidations.proto bindings.";
}

}  // namespace bindings
}  // namespace corva

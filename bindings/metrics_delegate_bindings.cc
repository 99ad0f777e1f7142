/*
 * Sets the docstring of the submodule passed in, nothing more.
 */
#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_metrics_delegate(const pybind11::module_& m) {
  m.attr("__doc__") = "metrics_delegate bindings.";
}

}  // namespace bindings
}  // namespace corva

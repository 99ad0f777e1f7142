#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_logging(const pybind11::module_& m) {
  m.attr("__doc__") = "logging bindings.";
}

}  // namespace bindings
}  // namespace corva

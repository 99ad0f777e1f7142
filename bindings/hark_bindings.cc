#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_hark(const pybind11::module_& m) {
  m.attr("__doc__") = "hark bindings.";
}

}  // namespace bindings
}  // namespace corva

#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_status_proto(const pybind11::module_& m) {
  m.attr("__doc__") = "status.proto bindings.";
}

}  // namespace bindings
}  // namespace corva

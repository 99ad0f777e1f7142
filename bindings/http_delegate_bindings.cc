#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_http_delegate(const pybind11::module_& m) {
  m.attr("__doc__") = "http_delegate bindings.";
}

}  // namespace bindings
}  // namespace corva

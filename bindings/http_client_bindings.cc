#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_http_client(const pybind11::module_& m) {
  m.attr("__doc__") = "http_client bindings.";
}

}  // namespace bindings
}  // namespace corva

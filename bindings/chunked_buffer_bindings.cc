#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_chunked_buffer(const pybind11::module_& m) {
  m.attr("__doc__") = "chunked_buffer bindings.";
}

}  // namespace bindings
}  // namespace corva

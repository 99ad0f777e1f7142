#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_task_executor(const pybind11::module_& m) {
  m.attr("__doc__") = "task_executor bindings.";
}

}  // namespace bindings
}  // namespace corva

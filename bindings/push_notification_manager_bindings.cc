#include "bindings/bindings.h"

namespace corva {
namespace bindings {

void init_push_notification_manager(const pybind11::module_& m) {
  m.attr("__doc__") = "push_notification_manager bindings.";
}

}  // namespace bindings
}  // namespace corva

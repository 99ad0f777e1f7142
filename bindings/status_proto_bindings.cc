#include "apps/varno/dataservice/proto/status.pb.h"
#include "bindings/bindings.h"

namespace corva {
namespace bindings {

namespace py = pybind11;

void init_status_proto(const py::module_& m) {
  m.attr("__doc__") = "status.proto bindings.";
  // Only the codes the host handles; the members stay on the class.
  py::enum_<varno::ds::Status>(m, "Status", "Defines the enum for response status.")
      .value("SUCCESS", varno::ds::SUCCESS)
      .value("UNAVAILABLE_WHILE_OFFLINE", varno::ds::UNAVAILABLE_WHILE_OFFLINE)
      .value("AUTH_ERROR", varno::ds::AUTH_ERROR)
      .value("CANCELLED", varno::ds::CANCELLED)
      .value("TEMPORARILY_UNAVAILABLE", varno::ds::TEMPORARILY_UNAVAILABLE)
      .value("INVALID_ARGUMENT", varno::ds::INVALID_ARGUMENT)
      .value("NETWORK_TRANSPORT_ERROR", varno::ds::NETWORK_TRANSPORT_ERROR)
      .value("TIMEOUT_EXCEEDED", varno::ds::TIMEOUT_EXCEEDED);
}

}  // namespace bindings
}  // namespace corva

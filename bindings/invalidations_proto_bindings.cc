#include "apps/varno/corva/proto/invalidations.pb.h"
#include "bindings/bindings.h"
#include "bindings/proto_message.h"

namespace corva {
namespace bindings {

namespace py = pybind11;

void init_invalidations_proto(const py::module_& m) {
  m.attr("__doc__") = "invalidations.proto bindings.";

  // No constructors: Python reaches these messages through the members of
  // the push authorization data, which hand out references into it.
  py::class_<HarkCredentials>(m, "HarkCredentials",
                              "Hark Credentials (needed to use Tarn Connection API).")
      .def("ParseFromString", &ParseMessageFromBytes<HarkCredentials>, py::arg("data"),
           "Parses the credentials protocol buffer contained in a string.  Returns true on "
           "success.  This function takes a string in the (non-human-readable) binary wire "
           "format, matching the encoding output by SerializeAsString().")
      .def("SerializeAsString", &SerializeMessageToBytes<HarkCredentials>,
           "Serializes the credentials protocol buffer and returns the string in the "
           "(non-human-readable) binary wire format, returning an empty string on error.");

  py::class_<HarkToken>(m, "HarkToken", "Reusable Hark Token.")
      .def("ParseFromString", &ParseMessageFromBytes<HarkToken>, py::arg("data"),
           "Parses the token protocol buffer contained in a string.  Returns true on "
           "success.  This function takes a string in the (non-human-readable) binary wire "
           "format, matching the encoding output by SerializeAsString().")
      .def("SerializeAsString", &SerializeMessageToBytes<HarkToken>,
           "Serializes the token protocol buffer and returns the string in the "
           "(non-human-readable) binary wire format, returning an empty string on error.")
      .def(
          "value", [](const HarkToken& token) { return token.value(); },
          "Returns the value of the token.");
}

}  // namespace bindings
}  // namespace corva

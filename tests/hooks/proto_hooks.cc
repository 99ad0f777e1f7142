#include <memory>

#include <pybind11/stl.h>

#include "apps/varno/corva/proto/field_event.pb.h"
#include "apps/varno/corva/proto/invalidations.pb.h"
#include "apps/varno/corva/proto/trace_event.pb.h"
#include "proto/registered_files.h"
#include "tests/hooks/test_hooks.h"

namespace py = pybind11;

CORVA_TEST_HOOKS(ProtoHooks) {
  // Fresh messages owned by Python, as the core would hand them out.
  m.def("NewHarkCredentials", [] { return std::make_unique<corva::HarkCredentials>(); });
  m.def("NewHarkToken", [] { return std::make_unique<corva::HarkToken>(); });
  m.def("NewTraceEvent", [] { return std::make_unique<corva::TraceEvent>(); });
  m.def("HarkTokenFields", [](const corva::HarkToken& token) {
    return py::make_tuple(token.has_value(), py::bytes(token.value()), token.has_creation_time_ms(),
                          token.creation_time_ms());
  });
}

CORVA_TEST_HOOKS(SchemaPoolHooks) {
  // The schema files, among `names`, that the module's descriptor pool lacks.
  m.def("FilesMissingFromGeneratedPool", &corva::schema::FilesMissingFromGeneratedPool);
}

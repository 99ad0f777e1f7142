#include "instrumentation/location.h"
#include "tests/hooks/test_hooks.h"

namespace py = pybind11;

CORVA_TEST_HOOKS(LocationHooks) {
  // A Location as the core makes them, for tests of the Python class.
  m.def("MakeLocation", [](bool with_file) {
    return with_file ? corva::Location{"Schedule", "timer.cc", 110}
                     : corva::Location{"Schedule", nullptr, 110};
  });
}

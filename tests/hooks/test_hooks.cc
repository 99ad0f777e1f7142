/*
 * Collects hook initializers during static initialization, then runs them in registration order on
 * the given module.
 */
#include "tests/hooks/test_hooks.h"

#include <vector>

namespace corva {
namespace testing {
namespace {

std::vector<HookInit>& Registry() {
  // Created on first use, since static registrars in other files may run before this file's own
  // statics.
  static auto* const hooks = new std::vector<HookInit>();
  return *hooks;
}

}  // namespace

HookRegistrar::HookRegistrar(HookInit init) { Registry().push_back(init); }

void init_testhooks(const pybind11::module_& m) {
  m.attr("__doc__") = "Test-only hooks into the core.";
  // Copies only the handle: hooks need a non-const reference, and still fill the same Python
  // module.
  pybind11::module_ mutable_m = m;
  for (HookInit init : Registry()) init(mutable_m);
}

}  // namespace testing
}  // namespace corva

#ifndef CORVA_TESTS_HOOKS_TEST_HOOKS_H_
#define CORVA_TESTS_HOOKS_TEST_HOOKS_H_

#include <pybind11/pybind11.h>

// Test-only Python entry points into the core, compiled into the test build
// of the module (build/python-testing/corva/__init__<extension suffix>) as
// the submodule "corva._testhooks". The shipped module never contains them.
//
// A hook source defines its functions with
//
//   CORVA_TEST_HOOKS(LoggingHooks) {
//     m.def("LogAtInfo", [](const std::string& text) { ... });
//   }
//
// Every such block runs when the submodule is filled.
namespace corva {
namespace testing {

using HookInit = void (*)(pybind11::module_& m);

// Registers `init` to run when the hooks submodule is filled. Static
// registration only (from CORVA_TEST_HOOKS).
struct HookRegistrar {
  explicit HookRegistrar(HookInit init);
};

// Fills the hooks submodule with every registered hook.
void init_testhooks(const pybind11::module_& m);

}  // namespace testing
}  // namespace corva

#define CORVA_TEST_HOOKS(name)                                              \
  static void name(pybind11::module_& m);                                   \
  static const ::corva::testing::HookRegistrar name##_registrar(&name);     \
  static void name(pybind11::module_& m)

#endif  // CORVA_TESTS_HOOKS_TEST_HOOKS_H_

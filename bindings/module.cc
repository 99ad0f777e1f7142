// The extension module's only exported symbol.

#include <Python.h>

#include <vector>

#include "bindings/module_entry.h"

#ifdef CORVA_WITH_TEST_HOOKS
#include "tests/hooks/test_hooks.h"
#endif

namespace {

PyModuleDef corva_module_def = {
    PyModuleDef_HEAD_INIT,
    "corva",  // m_name
    nullptr,  // m_doc: the top module has no docstring
    -1,       // m_size: state lives in globals
    nullptr,  // m_methods: no functions of its own
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const std::vector<corva::bindings::Binding>& Bindings() {
#ifdef CORVA_WITH_TEST_HOOKS
  // The test build adds the submodule "_testhooks" after the shipped ones.
  static const auto* const bindings = [] {
    auto* all = new std::vector<corva::bindings::Binding>(corva::bindings::ShippedBindings());
    all->push_back({"_testhooks", &corva::testing::init_testhooks});
    return all;
  }();
  return *bindings;
#else
  return corva::bindings::ShippedBindings();
#endif
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_corva() {
  return corva::bindings::RunModuleEntry(&corva_module_def, Py_GetVersion(), Bindings());
}

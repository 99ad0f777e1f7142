// The extension module's only exported symbol.

#include <Python.h>

#include "bindings/module_entry.h"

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

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_corva() {
  return corva::bindings::RunModuleEntry(&corva_module_def, Py_GetVersion(),
                                         corva::bindings::ShippedBindings());
}

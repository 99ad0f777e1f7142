#ifndef CORVA_BINDINGS_MODULE_ENTRY_H_
#define CORVA_BINDINGS_MODULE_ENTRY_H_

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

// The module entry: the interpreter-version check, the submodule tree and
// the binding functions that fill it.
namespace corva {
namespace bindings {

// The interpreter version the module was compiled for, "<major>.<minor>".
extern const char kCompiledForVersion[];

// The module's version, "<major>.<minor>.<patch>": the top module's
// __version__ and the version of the wheel that ships it.
extern const char kModuleVersion[];

// Whether an interpreter whose version string is `version` (as
// Py_GetVersion() gives it, e.g. "3.11.2 (main, ...)") may load a module
// compiled for `compiled_for`: the version must begin with `compiled_for`
// followed by a non-digit or by nothing. Pure.
bool IsCompatibleInterpreterVersion(std::string_view compiled_for,
                                    std::string_view version);

// The ImportError text for a refused interpreter.
std::string VersionMismatchMessage(std::string_view compiled_for,
                                   std::string_view version);

using BindingFunction = void (*)(const pybind11::module_&);

// One binding function and the submodule it fills, named relative to the
// top module ("transport.buffer"). A submodule outside SubmoduleTree() must
// be a direct child of the top module and is created before its binding runs.
struct Binding {
  const char* submodule;
  BindingFunction init;
};

// The shipped binding functions, in the order the entry calls them.
const std::vector<Binding>& ShippedBindings();

// The submodules, relative to the top module, in creation order (each
// package before its leaves).
const std::vector<const char*>& SubmoduleTree();

// Runs the module entry: checks `interpreter_version` against
// kCompiledForVersion, creates the module described by `def` (with
// __version__ set to kModuleVersion) and its submodule tree, and calls
// `bindings` in order. Returns a new reference to
// the module, or null with ImportError set: for a refused version (nothing
// is created), or with the exact text of the first error a submodule or
// binding throws (the remaining bindings do not run; those that ran keep
// what they registered). Requires the interpreter lock. `def` must outlive
// the module.
PyObject* RunModuleEntry(PyModuleDef* def, const char* interpreter_version,
                         const std::vector<Binding>& bindings);

}  // namespace bindings
}  // namespace corva

#endif  // CORVA_BINDINGS_MODULE_ENTRY_H_

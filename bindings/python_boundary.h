#ifndef CORVA_BINDINGS_PYTHON_BOUNDARY_H_
#define CORVA_BINDINGS_PYTHON_BOUNDARY_H_

#include <Python.h>

#include <exception>
#include <string>
#include <typeinfo>

#include <pybind11/pybind11.h>

// Helpers for trampolines whose operations the core calls from places that
// must not throw (destructors, assertion sites, log calls): the Python
// error is handed to sys.unraisablehook instead and the core goes on.
//
// All of them require the interpreter lock.
namespace corva {
namespace bindings {

// "Tried to call pure virtual function "<qualified_name>"" - the error of a
// pure operation that the Python subclass does not define.
inline std::string PureVirtualMessage(const char* qualified_name) {
  return std::string("Tried to call pure virtual function \"") + qualified_name + "\"";
}

// The Python object that owns `object` (a pointer to the bound C++ base
// class Base), or a null handle when Python already let go of it.
template <typename Base>
pybind11::handle PythonSelf(const Base* object) {
  const pybind11::detail::type_info* type = pybind11::detail::get_type_info(typeid(Base));
  if (type == nullptr) return pybind11::handle();
  return pybind11::detail::get_object_handle(object, type);
}

// Hands the exception currently being handled (inside a catch block) to
// sys.unraisablehook, with `context` (may be null) as its object.
inline void ReportCurrentExceptionAsUnraisable(pybind11::handle context) {
  try {
    throw;
  } catch (pybind11::error_already_set& e) {
    e.discard_as_unraisable(pybind11::reinterpret_borrow<pybind11::object>(context));
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_WriteUnraisable(context.ptr());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    PyErr_WriteUnraisable(context.ptr());
  }
}

}  // namespace bindings
}  // namespace corva

#endif  // CORVA_BINDINGS_PYTHON_BOUNDARY_H_

#ifndef CORVA_BINDINGS_PYTHON_CALLABLE_H_
#define CORVA_BINDINGS_PYTHON_CALLABLE_H_

#include <Python.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

// A Python callable kept by the core, safe to copy, run and drop on any
// thread, with or without the interpreter lock.
//
// The core stores callbacks as std::function and runs or destroys them
// wherever its work happens to run. PythonCallable<R(Args...)> holds the
// Python object through a shared reference: copies are cheap and need no
// lock, running one takes the interpreter lock for the call, and the last
// copy to go takes the lock to release the object. Once the interpreter is
// finalizing, the object is leaked instead (the lock can no longer be
// taken).
//
// Bindings take it directly as an argument type; pybind11 converts any
// Python callable into it and shows it as Callable[[Args...], R] in
// signatures, like std::function<R(Args...)>. None and objects that are not
// callable are refused with a TypeError.
//
//   m.def("SetCallback", [](Manager& self, PythonCallable<void(int)> cb) {
//     self.SetCallback(std::move(cb));     // stored as std::function<void(int)>
//   });
//
// A call converts the arguments to Python, calls the object and converts
// its result to R (discarded for void). A Python exception is thrown as
// pybind11::error_already_set; callers that cannot let an exception through
// catch it (see python_boundary.h).
namespace corva {
namespace bindings {

namespace internal {

// Releases a Python reference under the interpreter lock, from any thread.
struct PythonObjectReleaser {
  void operator()(PyObject* object) const {
    if (object == nullptr) return;
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;  // leaked on purpose
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(object);
    PyGILState_Release(state);
  }
};

}  // namespace internal

template <typename Signature>
class PythonCallable;

template <typename R, typename... Args>
class PythonCallable<R(Args...)> {
 public:
  PythonCallable() = default;

  // Keeps a new reference to `callable`. Requires the interpreter lock.
  explicit PythonCallable(const pybind11::handle& callable)
      : object_(callable.inc_ref().ptr(), internal::PythonObjectReleaser()) {}

  explicit operator bool() const { return object_ != nullptr; }

  // Calls the object under the interpreter lock. An empty holder throws
  // std::bad_function_call.
  R operator()(Args... args) const {
    if (object_ == nullptr) throw std::bad_function_call();
    pybind11::gil_scoped_acquire gil;
    pybind11::object result =
        pybind11::reinterpret_borrow<pybind11::object>(object_.get())(std::forward<Args>(args)...);
    if constexpr (!std::is_void_v<R>) return result.template cast<R>();
  }

  // The Python object (borrowed); null for an empty holder.
  PyObject* ptr() const { return object_.get(); }

 private:
  std::shared_ptr<PyObject> object_;
};

// A PythonCallable that may also be None, for callbacks the core treats as
// optional: None gives an empty holder, which ToFunction turns into an
// empty std::function (never into one that throws when run). Shown as
// Callable[[Args...], R] in signatures, like std::function<R(Args...)>.
template <typename Signature>
class OptionalPythonCallable;

template <typename R, typename... Args>
class OptionalPythonCallable<R(Args...)> : public PythonCallable<R(Args...)> {
 public:
  using PythonCallable<R(Args...)>::PythonCallable;

  // The callback for the core: empty for None, else the holder itself.
  std::function<R(Args...)> ToFunction() && {
    if (!*this) return nullptr;
    return PythonCallable<R(Args...)>(std::move(*this));
  }
};

}  // namespace bindings
}  // namespace corva

namespace pybind11 {
namespace detail {

template <typename R, typename... Args>
struct type_caster<corva::bindings::PythonCallable<R(Args...)>> {
  using Holder = corva::bindings::PythonCallable<R(Args...)>;

  // Python callables only: None is not an empty callback here.
  bool load(handle src, bool /*convert*/) {
    if (!src || src.is_none() || !PyCallable_Check(src.ptr())) return false;
    value = Holder(src);
    return true;
  }

  static handle cast(const Holder& holder, return_value_policy, handle) {
    if (!holder) return none().release();
    return handle(holder.ptr()).inc_ref();
  }

  PYBIND11_TYPE_CASTER(Holder, make_caster<std::function<R(Args...)>>::name);
};

template <typename R, typename... Args>
struct type_caster<corva::bindings::OptionalPythonCallable<R(Args...)>> {
  using Holder = corva::bindings::OptionalPythonCallable<R(Args...)>;

  // None (an empty holder) or a Python callable.
  bool load(handle src, bool /*convert*/) {
    if (!src) return false;
    if (src.is_none()) {
      value = Holder();
      return true;
    }
    if (!PyCallable_Check(src.ptr())) return false;
    value = Holder(src);
    return true;
  }

  static handle cast(const Holder& holder, return_value_policy, handle) {
    if (!holder) return none().release();
    return handle(holder.ptr()).inc_ref();
  }

  PYBIND11_TYPE_CASTER(Holder, make_caster<std::function<R(Args...)>>::name);
};

}  // namespace detail
}  // namespace pybind11

#endif  // CORVA_BINDINGS_PYTHON_CALLABLE_H_

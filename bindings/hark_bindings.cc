#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "apps/varno/corva/proto/invalidations.pb.h"
#include "bindings/bindings.h"
#include "bindings/python_boundary.h"
#include "bindings/python_callable.h"
#include "invalidations/hark_auth_data.h"
#include "invalidations/network_delegate.h"

#include <pybind11/functional.h>
#include <pybind11/operators.h>

namespace corva {
namespace bindings {
namespace {

namespace py = pybind11;
using invalidations::HarkAuthData;
using invalidations::NetworkDelegate;

// The error of an IsOnline answer that has no truth value of its own.
constexpr char kCastErrorMessage[] =
    "Unable to cast Python instance to C++ type (compile in debug mode for details)";

// Lets a Python subclass implement NetworkDelegate.
//
// The core may call any operation on any thread: each takes the interpreter
// lock (making the thread known to Python if it is new), calls the Python
// method of the same name and releases the lock before returning. Without a
// Python method (or when called through the base class from inside the
// method of the same name) the pure-virtual std::runtime_error is thrown. A
// Python exception leaves as error_already_set and travels through the core
// to the binding through which the host entered it.
//
// Owned by its Python object; the push core keeps a plain pointer.
// Whether `answer` is an instance of a class written in Python that
// defines a length. Such a class has no truth slot of its own in Python 3
// (its truth comes from the length), while built-in sequences such as str
// and list are not written in Python and stay refused.
bool HasOwnLength(const py::handle& answer) {
  PyTypeObject* type = Py_TYPE(answer.ptr());
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
  return (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_length != nullptr) ||
         (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_length != nullptr);
}

class PyNetworkDelegate : public NetworkDelegate {
 public:
  PyNetworkDelegate() = default;
  ~PyNetworkDelegate() override = default;

  // True and False as they are, None as false, numbers and objects with a
  // truth value by that value, instances of the host's own classes that
  // define only a length by their length; anything else (a str, a list)
  // raises the cast error.
  bool IsOnline() override {
    py::gil_scoped_acquire gil;
    py::object answer = Override("IsOnline")();
    try {
      return answer.cast<bool>();
    } catch (const py::cast_error&) {
      if (HasOwnLength(answer)) {
        const int truth = PyObject_IsTrue(answer.ptr());
        if (truth < 0) throw py::error_already_set();
        return truth != 0;
      }
      throw std::runtime_error(kCastErrorMessage);
    }
  }
  void RecordAshvaleHttpError(int http_code) override {
    py::gil_scoped_acquire gil;
    Override("RecordAshvaleHttpError")(http_code);
  }
  void RecordAshvaleConnectionTimeout() override {
    py::gil_scoped_acquire gil;
    Override("RecordAshvaleConnectionTimeout")();
  }
  // Python receives a copy of the listener as a callable taking one bool
  // (None for an empty listener), which it may keep and call any number of
  // times; the copy dies with the callable.
  void ListenForNetworkStatusChange(const std::function<void(bool)>& callback) override {
    py::gil_scoped_acquire gil;
    py::function override = Override("ListenForNetworkStatusChange");
    override(callback);
  }

 private:
  // The Python override of `name`, or the pure-virtual error.
  py::function Override(const char* name) const {
    py::function override = py::get_override(static_cast<const NetworkDelegate*>(this), name);
    if (!override) {
      throw std::runtime_error(
          PureVirtualMessage((std::string("NetworkDelegate::") + name).c_str()));
    }
    return override;
  }
};

}  // namespace

void init_hark(const py::module_& m) {
  m.attr("__doc__") = "hark bindings.";

  // The members hand out the messages in place: a method called on the
  // object read from `credentials` or `token` acts on this value, and that
  // object keeps the value alive. Writing a member copies the message in.
  py::class_<HarkAuthData>(m, "HarkAuthData", "HARK auth data.")
      .def(py::init<>(), "Constructor.")
      .def_property(
          "credentials",
          [](HarkAuthData& self) -> HarkCredentials& { return self.credentials; },
          [](HarkAuthData& self, const HarkCredentials& credentials) {
            self.credentials = credentials;
          },
          py::return_value_policy::reference_internal)
      .def_property(
          "token", [](HarkAuthData& self) -> HarkToken& { return self.token; },
          [](HarkAuthData& self, const HarkToken& token) { self.token = token; },
          py::return_value_policy::reference_internal)
      // Operator bindings: another type gives NotImplemented, so Python's
      // default comparison answers. Defining __eq__ leaves the class
      // unhashable.
      .def(py::self == py::self)
      .def(py::self != py::self);

  py::class_<NetworkDelegate, PyNetworkDelegate>(
      m, "NetworkDelegate",
      "This abstract class implements a basic interface for network connectivity.  Clients "
      "should subclass this and implement its methods.")
      .def(py::init_alias<>(), "Constructor.")
      .def("IsOnline", &NetworkDelegate::IsOnline, "Returns True if online, False otherwise.")
      .def("RecordAshvaleHttpError", &NetworkDelegate::RecordAshvaleHttpError,
           "Called when a HTTP Ashvale error occurs.", py::arg("http_code"))
      .def("RecordAshvaleConnectionTimeout", &NetworkDelegate::RecordAshvaleConnectionTimeout,
           "Called when a Ashvale connection times out.")
      .def(
          "ListenForNetworkStatusChange",
          // A Python callable (or None, an empty listener) becomes a native
          // listener that takes the interpreter lock when run and when its
          // last copy goes.
          [](NetworkDelegate& self, OptionalPythonCallable<void(bool)> callback) {
            self.ListenForNetworkStatusChange(std::move(callback).ToFunction());
          },
          "Notifies every time there is a newtork status change.  Important: Must run the "
          "callback once when called to notify of initial connectivity state (in addition to "
          "every time connectivity changes).",
          py::arg("callback"));
}

}  // namespace bindings
}  // namespace corva

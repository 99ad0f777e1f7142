// Native calls into a NetworkDelegate, the way the push core makes them, for
// the Python tests of the hark bindings.

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "invalidations/network_change_notifier.h"
#include "invalidations/network_delegate.h"
#include "tests/hooks/test_hooks.h"

namespace py = pybind11;

namespace {

using corva::NetworkChangeNotifier;
using corva::invalidations::NetworkDelegate;

// Runs `call` on the calling thread, or, when `on_native_thread`, on a new
// thread that Python never saw, without the interpreter lock; an exception
// is rethrown here.
template <typename R>
R CallMaybeOnNativeThread(bool on_native_thread, const std::function<R()>& call) {
  if (!on_native_thread) return call();
  R result{};
  std::exception_ptr error;
  {
    py::gil_scoped_release release;
    std::thread([&] {
      try {
        result = call();
      } catch (...) {
        error = std::current_exception();
      }
    }).join();
  }
  if (error) std::rethrow_exception(error);
  return result;
}

// A core-side network-change notifier whose listener is handed to a
// delegate, as the push manager's constructor does it; records every report
// the listener receives.
class ListenerProbe {
 public:
  ListenerProbe()
      : notifier_(std::make_shared<NetworkChangeNotifier>()),
        reports_(std::make_shared<std::vector<bool>>()) {}

  // Hands a listener to `delegate` and destroys the native copy when the
  // call returns (the delegate must keep its own).
  void Listen(NetworkDelegate& delegate) {
    std::function<void(bool)> listener = [notifier = notifier_, reports = reports_](bool online) {
      reports->push_back(online);
      notifier->OnNetworkStatusChange(online);
    };
    delegate.ListenForNetworkStatusChange(listener);
  }

  // Hands an empty listener to `delegate`.
  static void ListenEmpty(NetworkDelegate& delegate) {
    delegate.ListenForNetworkStatusChange(std::function<void(bool)>());
  }

  bool notifier_online() const { return notifier_->IsOnline(); }
  int notifier_state() const { return static_cast<int>(notifier_->state()); }
  std::vector<bool> reports() const { return *reports_; }

 private:
  std::shared_ptr<NetworkChangeNotifier> notifier_;
  std::shared_ptr<std::vector<bool>> reports_;
};

}  // namespace

CORVA_TEST_HOOKS(HarkHooks) {
  m.def(
      "NetworkIsOnline",
      [](NetworkDelegate& delegate, bool on_native_thread) {
        return CallMaybeOnNativeThread<bool>(on_native_thread,
                                             [&] { return delegate.IsOnline(); });
      },
      py::arg("delegate"), py::arg("on_native_thread") = false);
  m.def(
      "NetworkRecordHttpError",
      [](NetworkDelegate& delegate, int http_code, bool on_native_thread) {
        CallMaybeOnNativeThread<bool>(on_native_thread, [&] {
          delegate.RecordAshvaleHttpError(http_code);
          return true;
        });
      },
      py::arg("delegate"), py::arg("http_code"), py::arg("on_native_thread") = false);
  m.def("NetworkRecordTimeout",
        [](NetworkDelegate& delegate) { delegate.RecordAshvaleConnectionTimeout(); });

  py::class_<ListenerProbe>(m, "ListenerProbe")
      .def(py::init<>())
      .def("Listen", &ListenerProbe::Listen, py::arg("delegate"))
      .def_static("ListenEmpty", &ListenerProbe::ListenEmpty, py::arg("delegate"))
      .def_property_readonly("notifier_online", &ListenerProbe::notifier_online)
      .def_property_readonly("notifier_state", &ListenerProbe::notifier_state)
      .def_property_readonly("reports", &ListenerProbe::reports);
}

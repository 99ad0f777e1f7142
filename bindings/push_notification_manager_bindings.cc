#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "apps/varno/dataservice/proto/status.pb.h"
#include "bindings/bindings.h"
#include "bindings/python_callable.h"
#include "instrumentation/metrics_delegate.h"
#include "invalidations/hark_auth_data.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_notification_manager_options.h"
#include "threading/task_executor.h"
#include "transport/http_client.h"

namespace corva {
namespace bindings {
namespace {

namespace py = pybind11;
using invalidations::HarkAuthData;
using invalidations::NetworkDelegate;
using invalidations::OptionNames;
using invalidations::PushNotificationManager;
using invalidations::PushNotificationManagerOptions;
using varno::ds::Status;

// The callbacks that Python hands to the manager. None becomes an empty
// callback, which the manager skips; any other callable is kept as a
// PythonCallable: it takes the interpreter lock when run and when its last
// copy goes, and a Python exception leaves it as error_already_set, which
// travels through the core back to the binding through which the host
// entered (a method here, an HTTP delegate call, an executor closure or the
// network listener) and is raised there.
using ConnectionCallback = OptionalPythonCallable<void(Status, const HarkAuthData&)>;
using NotificationCallback = OptionalPythonCallable<void(const std::string&, int64_t)>;
using StatusCallback = OptionalPythonCallable<void(Status)>;

// A duration option read and written as whole seconds.
template <absl::Duration PushNotificationManagerOptions::*field>
void DefSecondsProperty(py::class_<PushNotificationManagerOptions>& cls, const char* name) {
  cls.def_property(
      name,
      // Cut toward zero; an infinite duration reads as the int64 extreme of
      // its sign.
      [](const PushNotificationManagerOptions& self) { return absl::ToInt64Seconds(self.*field); },
      [](PushNotificationManagerOptions& self, int64_t seconds) {
        self.*field = absl::Seconds(seconds);
      });
}

// A duration option read and written as whole milliseconds.
template <absl::Duration PushNotificationManagerOptions::*field>
void DefMillisecondsProperty(py::class_<PushNotificationManagerOptions>& cls, const char* name) {
  cls.def_property(
      name,
      [](const PushNotificationManagerOptions& self) {
        return absl::ToInt64Milliseconds(self.*field);
      },
      [](PushNotificationManagerOptions& self, int64_t milliseconds) {
        self.*field = absl::Milliseconds(milliseconds);
      });
}

// Builds the manager. When it refuses its options (after reporting its
// assertions to `metrics_delegate`), it is destroyed at once and ValueError
// names every refused option as the Python properties spell them, so that no
// Python object of a refused manager ever exists.
std::unique_ptr<PushNotificationManager> MakeManager(const PushNotificationManagerOptions& options,
                                                     NetworkDelegate* network_delegate,
                                                     MetricsDelegate* metrics_delegate,
                                                     TaskExecutor* task_executor,
                                                     HttpClient* http_client) {
  auto manager = std::make_unique<PushNotificationManager>(options, network_delegate,
                                                           metrics_delegate, task_executor,
                                                           http_client);
  if (manager->ok()) return manager;
  std::string message =
      invalidations::PushNotificationManagerOptionsError(options, OptionNames::kPython);
  if (message.empty()) message = manager->options_error();
  manager.reset();
  throw py::value_error(message);
}

}  // namespace

void init_push_notification_manager(const py::module_& m) {
  m.attr("__doc__") = "push_notification_manager bindings.";

  // Text options read as str (strict UTF-8) and take str (stored UTF-8
  // encoded) or bytes (stored as they are). Integers are signed 64-bit;
  // floats and values out of range are refused with a TypeError and the
  // option keeps its value. Negative values are stored as they are.
  // `hark_authorized_entity` has no property: it keeps its default.
  py::class_<PushNotificationManagerOptions> options(m, "PushNotificationManagerOptions",
                                                     "Push notification manager options.");
  options.def(py::init<>(), "Constructor.")
      .def_readwrite("hark_web_api_key", &PushNotificationManagerOptions::hark_web_api_key)
      .def_readwrite("app_identifier", &PushNotificationManagerOptions::app_identifier)
      .def_readwrite("tarn_stream_base_uri", &PushNotificationManagerOptions::tarn_stream_base_uri)
      .def_readwrite("tarn_connection_base_uri",
                     &PushNotificationManagerOptions::tarn_connection_base_uri)
      .def_readwrite("device_checkin_base_uri",
                     &PushNotificationManagerOptions::device_checkin_base_uri)
      .def_readwrite("device_registration_base_uri",
                     &PushNotificationManagerOptions::device_registration_base_uri);
  DefSecondsProperty<&PushNotificationManagerOptions::hark_token_ttl>(options,
                                                                      "hark_token_ttl_secs");
  DefSecondsProperty<&PushNotificationManagerOptions::tarn_stream_max_idle>(
      options, "tarn_stream_max_idle_secs");
  DefSecondsProperty<&PushNotificationManagerOptions::tarn_connection_max_idle>(
      options, "tarn_connection_max_idle_secs");
  options.def_readwrite("quilo_base_uri", &PushNotificationManagerOptions::quilo_base_uri);
  DefMillisecondsProperty<&PushNotificationManagerOptions::exponential_backoff_start>(
      options, "exponential_backoff_start_ms");
  DefMillisecondsProperty<&PushNotificationManagerOptions::exponential_backoff_limit>(
      options, "exponential_backoff_limit_ms");
  options.def_readwrite("exponential_backoff_multiplier",
                        &PushNotificationManagerOptions::exponential_backoff_multiplier);

  // The manager is built, called and destroyed on the host's loop thread
  // (the thread that runs the executor's closures and the HTTP delegate
  // calls). No method releases the interpreter lock.
  //
  // The manager keeps plain pointers to the four host objects; the Python
  // object keeps them alive for as long as it lives (and they are released
  // after the manager is destroyed). None is refused for them: the manager
  // cannot work without any of the four. Options the manager refuses (a
  // backoff start or limit not above 0, a multiplier below 1, a negative
  // time to live or idle limit) raise ValueError after the manager reported
  // its assertions; no manager is kept.
  py::class_<PushNotificationManager>(m, "PushNotificationManager", "Push notification manager.")
      .def(py::init(&MakeManager), "Constructor.", py::arg("options"),
           py::arg("network_delegate").none(false), py::arg("metrics_delegate").none(false),
           py::arg("task_executor").none(false), py::arg("http_client").none(false),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
           py::keep_alive<1, 6>())
      .def(
          "Start",
          [](PushNotificationManager& self, const HarkAuthData& auth_data, int64_t max_retries,
             ConnectionCallback on_connection_callback,
             NotificationCallback notification_callback, StatusCallback failure_callback) {
            self.Start(auth_data, max_retries, std::move(on_connection_callback).ToFunction(),
                       std::move(notification_callback).ToFunction(),
                       std::move(failure_callback).ToFunction());
          },
          "Starts push notification manager.", py::arg("auth_data"), py::arg("max_retries"),
          py::arg("on_connection_callback"), py::arg("notification_callback"),
          py::arg("failure_callback"))
      .def("Restart", &PushNotificationManager::Restart,
           "Restarts a running push manager forcing a re-request of TARN token.")
      .def(
          "SubscribeToMyVarno",
          [](PushNotificationManager& self, const std::string& access_token,
             const std::string& subscriber_token, StatusCallback callback) {
            self.SubscribeToMyVarno(access_token, subscriber_token,
                                    std::move(callback).ToFunction());
          },
          "Listens to changes for the user's My Varno.", py::arg("access_token"),
          py::arg("subscriber_token"), py::arg("callback"))
      .def(
          "PurgeAuthData",
          [](PushNotificationManager& self, const HarkAuthData& auth_data, int64_t max_retries,
             StatusCallback callback) {
            self.PurgeAuthData(auth_data, max_retries, std::move(callback).ToFunction());
          },
          "Purges HARK auth data from TARN servers.  Note it will disconnect if manager is "
          "currently connected.",
          py::arg("auth_data"), py::arg("max_retries"), py::arg("callback"));
}

}  // namespace bindings
}  // namespace corva

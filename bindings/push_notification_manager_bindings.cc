#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "apps/varno/dataservice/proto/status.pb.h"
#include "bindings/bindings.h"
#include "bindings/python_callable.h"
#include "instrumentation/metrics_delegate.h"
#include "invalidations/hark_auth_data.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager_options.h"
#include "threading/task_executor.h"
#include "transport/http_client.h"

namespace corva {
namespace bindings {
namespace {

namespace py = pybind11;
using invalidations::PushNotificationManagerOptions;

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
}

}  // namespace bindings
}  // namespace corva

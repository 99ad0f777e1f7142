#ifndef CORVA_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_
#define CORVA_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_

#include <cstdint>
#include <string>

#include "absl/time/time.h"

namespace corva {
namespace invalidations {

// Settings of a PushNotificationManager: the push service's endpoints, the
// application's identity towards it, the reuse and idle limits of the push
// connection and the manager's retry backoff.
//
// A plain value: copy it freely, from any thread. It validates nothing; the
// manager checks what it needs when it is built and copies the values it
// uses, so changing a record afterwards does not affect an existing manager.
//
// The endpoint defaults are placeholders under the reserved ".example"
// domain: a host points the record at the push service (or at a loopback
// service in tests) before building a manager. Each is an HTTPS scheme and
// host without a trailing slash; requests append their own paths.
struct PushNotificationManagerOptions {
  // Sent as the "X-Zent-Api-Key" header of the streaming connect and the
  // acknowledgement requests.
  std::string hark_web_api_key;
  // The "app" value of the device registration form.
  std::string app_identifier;
  // The push service's sender identifier of this application (decimal
  // digits): the "sender" value of the registration form and a path segment
  // of topic subscriptions.
  std::string hark_authorized_entity = "123456789012";
  // Required non-empty by the manager; no request reads it (the streaming
  // connect request goes to tarn_connection_base_uri).
  std::string tarn_stream_base_uri = "https://stream.push.example";
  // Base of the streaming connect and acknowledgement requests.
  std::string tarn_connection_base_uri = "https://connection.push.example";
  // Base of the device check-in request.
  std::string device_checkin_base_uri = "https://checkin.push.example";
  // Base of the device registration and purge requests.
  std::string device_registration_base_uri = "https://registration.push.example";
  // Stored authorization data is reused only while its token is younger.
  // The manager refuses a negative one; zero is accepted.
  absl::Duration hark_token_ttl = absl::Seconds(604800);
  // No request reads it. The manager refuses a negative one; zero is
  // accepted.
  absl::Duration tarn_stream_max_idle = absl::Seconds(60);
  // Idle limit of the streaming connect request. The manager refuses a
  // negative one; zero is accepted.
  absl::Duration tarn_connection_max_idle = absl::Seconds(60);
  // Base of the per-user topic subscription requests.
  std::string quilo_base_uri = "https://topics.push.example";
  // The manager's retry backoff. The defaults are placeholders that the
  // manager refuses: a host sets all three before building a manager (a
  // start and a limit above zero, a multiplier of 1 or more).
  absl::Duration exponential_backoff_start = absl::ZeroDuration();
  absl::Duration exponential_backoff_limit = absl::ZeroDuration();
  int64_t exponential_backoff_multiplier = 0;
};

}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_

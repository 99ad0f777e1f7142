/*
 * Checks that a default-built options record carries no application identity, a digit-only sender,
 * placeholder hosts, a one-week token lifetime, one-minute idle limits and an unset backoff.
 */
#include "invalidations/push_notification_manager_options.h"

#include <string>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corva {
namespace invalidations {
namespace {

using ::testing::MatchesRegex;

TEST(PushNotificationManagerOptionsTest, Defaults) {
  const PushNotificationManagerOptions options;
  EXPECT_EQ(options.hark_web_api_key, "");
  EXPECT_EQ(options.app_identifier, "");
  EXPECT_THAT(options.hark_authorized_entity, MatchesRegex("[0-9]{12}"));
  // MatchesRegex has to match the whole text, so a trailing slash, a path or a port in a default
  // would fail here.
  for (const std::string& base :
       {options.tarn_stream_base_uri, options.tarn_connection_base_uri,
        options.device_checkin_base_uri, options.device_registration_base_uri,
        options.quilo_base_uri}) {
    // An HTTPS host without path or trailing slash: requests add their own.
    EXPECT_THAT(base, MatchesRegex("https://[a-z.]+\\.example")) << base;
  }
  EXPECT_EQ(options.hark_token_ttl, absl::Seconds(604800));
  EXPECT_EQ(options.tarn_stream_max_idle, absl::Seconds(60));
  EXPECT_EQ(options.tarn_connection_max_idle, absl::Seconds(60));
  // The manager refuses these three zeros, so a host that does not set the backoff gets no working
  // manager.
  EXPECT_EQ(options.exponential_backoff_start, absl::ZeroDuration());
  EXPECT_EQ(options.exponential_backoff_limit, absl::ZeroDuration());
  EXPECT_EQ(options.exponential_backoff_multiplier, 0);
}

}  // namespace
}  // namespace invalidations
}  // namespace corva

/*
 * Checks equality of authorization records on default, fully filled and singly altered values.
 */
#include "invalidations/hark_auth_data.h"

#include "gtest/gtest.h"

namespace corva {
namespace invalidations {
namespace {

TEST(HarkAuthDataTest, EqualityComparesTheFiveValuesNotTheirPresence) {
  EXPECT_EQ(HarkAuthData(), HarkAuthData());

  // Setters called with default values must leave the record equal to an untouched one.
  HarkAuthData set_empty;
  set_empty.credentials.set_client_id("");
  set_empty.token.set_creation_time_ms(0);
  EXPECT_EQ(set_empty, HarkAuthData());

  HarkAuthData full;
  full.credentials.set_client_id("id");
  full.credentials.set_security_token("secret");
  full.credentials.set_version_info("v");
  full.token.set_value("token");
  full.token.set_creation_time_ms(5);
  HarkAuthData copy = full;
  EXPECT_EQ(copy, full);
  copy.credentials.set_version_info("v2");
  EXPECT_NE(copy, full);

  // Starts again from full, not copy, so creation_time_ms, 6 against 5, is the sole difference.
  HarkAuthData later = full;
  later.token.set_creation_time_ms(6);
  EXPECT_NE(later, full);
  // EXPECT_NE goes through operator!=; this calls operator== directly.
  EXPECT_FALSE(later == full);
}

}  // namespace
}  // namespace invalidations
}  // namespace corva

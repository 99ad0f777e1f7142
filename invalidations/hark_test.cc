#include "invalidations/hark.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/testing/capturing_provider.h"
#include "invalidations/testing/counting_metrics_delegate.h"
#include "invalidations/testing/scripted_network_delegate.h"

namespace corva {
namespace invalidations {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using varno::ds::Status;

TEST(GetAndRecordStatusFromAshvaleHttpCodeTest, MapsEveryCodeAndRecordsEachErrorOnce) {
  struct Case {
    int code;
    Status status;
    bool unexpected;  // logged as an unexpected code
    bool assertion;   // fails the positive-code assertion
  };
  const Case cases[] = {
      {200, varno::ds::SUCCESS, false, false},
      {201, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {204, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {302, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {400, varno::ds::INVALID_ARGUMENT, false, false},
      {401, varno::ds::AUTH_ERROR, false, false},
      {403, varno::ds::AUTH_ERROR, false, false},
      {404, varno::ds::AUTH_ERROR, false, false},
      {429, varno::ds::TEMPORARILY_UNAVAILABLE, false, false},
      {499, varno::ds::AUTH_ERROR, false, false},
      {500, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {503, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {0, varno::ds::TEMPORARILY_UNAVAILABLE, true, true},
      {-1, varno::ds::TEMPORARILY_UNAVAILABLE, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    corva::testing::ScopedCapture capture;
    testing::ScriptedNetworkDelegate network;
    testing::CountingMetricsDelegate metrics;

    EXPECT_EQ(GetAndRecordStatusFromAshvaleHttpCode("Ack", c.code, &network, &metrics), c.status);

    if (c.code == 200) {
      EXPECT_THAT(network.http_errors(), IsEmpty());
    } else {
      EXPECT_THAT(network.http_errors(), ElementsAre(c.code));
    }
    std::vector<std::string> expected_lines;
    if (c.assertion) {
      EXPECT_THAT(metrics.assertion_ids(), ElementsAre(0xF6F03174u));
      expected_lines.push_back("Assertion failed (0xF6F03174): http_code > 0");
    } else {
      EXPECT_THAT(metrics.assertion_ids(), IsEmpty());
    }
    if (c.unexpected) {
      expected_lines.push_back("Ashvale Ack got unexpected response code " +
                               std::to_string(c.code));
    }
    const std::vector<std::string> lines = capture.texts();
    ASSERT_EQ(lines.size(), expected_lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr(" hark.cc:"));
      EXPECT_THAT(lines[i], HasSubstr(":GetAndRecordStatusFromAshvaleHttpCode " + expected_lines[i]));
    }
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace corva

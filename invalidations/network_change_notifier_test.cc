/*
 * Drives a notifier by hand through offline and online reports and records what runs, and in which
 * order, in local vectors and flags. Everything is synchronous, so each expectation can follow
 * directly after the call it checks. The cases cover the state before a report, queued closures,
 * nested calls, listeners and dropped work.
 */
#include "invalidations/network_change_notifier.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NetworkChangeNotifierTest, BeforeAnyReportItCountsAsOnline) {
  NetworkChangeNotifier notifier;
  EXPECT_EQ(notifier.state(), NetworkChangeNotifier::kNotReported);
  EXPECT_TRUE(notifier.IsOnline());
  bool ran = false;
  notifier.RunWhenOnline([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(NetworkChangeNotifierTest, ClosuresWaitWhileOfflineAndRunInOrderWhenOnline) {
  NetworkChangeNotifier notifier;
  std::vector<std::string> order;
  notifier.OnNetworkStatusChange(false);
  EXPECT_FALSE(notifier.IsOnline());
  notifier.RunWhenOnline([&] { order.push_back("a"); });
  notifier.RunWhenOnline([&] { order.push_back("b"); });
  notifier.RunWhenOnline([&] { order.push_back("c"); });

  // A repeated offline report must leave the queue as it is.
  notifier.OnNetworkStatusChange(false);
  EXPECT_THAT(order, IsEmpty());
  notifier.OnNetworkStatusChange(true);
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));

  notifier.OnNetworkStatusChange(true);  // nothing left to run
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));
  EXPECT_EQ(notifier.state(), NetworkChangeNotifier::kOnline);
}

TEST(NetworkChangeNotifierTest, AClosureRunByTheReportSeesTheNotifierOnline) {
  NetworkChangeNotifier notifier;
  std::vector<std::string> order;
  notifier.OnNetworkStatusChange(false);
  notifier.RunWhenOnline([&] {
    order.push_back("first");
    EXPECT_TRUE(notifier.IsOnline());
    // The state is set before the queue is drained, so this call runs its closure inside the outer
    // one, ahead of "second".
    notifier.RunWhenOnline([&] { order.push_back("nested"); });
    order.push_back("first done");
  });
  notifier.RunWhenOnline([&] { order.push_back("second"); });
  notifier.OnNetworkStatusChange(true);
  EXPECT_THAT(order, ElementsAre("first", "nested", "first done", "second"));
}

TEST(NetworkChangeNotifierTest, ListenersHearEveryReportAndNewOnesComeFirst) {
  NetworkChangeNotifier notifier;
  std::vector<std::string> heard;
  notifier.AddListener([&](bool online) { heard.push_back(online ? "1:on" : "1:off"); });
  notifier.AddListener([&](bool online) {
    heard.push_back(online ? "2:on" : "2:off");
    // The size is 2 only during the first report, so the third listener is added once; in the
    // second report this listener makes the third entry.
    if (heard.size() == 2) {
      notifier.AddListener([&](bool on) { heard.push_back(on ? "3:on" : "3:off"); });
    }
  });

  notifier.OnNetworkStatusChange(false);
  EXPECT_THAT(heard, ElementsAre("1:off", "2:off"));
  heard.clear();
  notifier.OnNetworkStatusChange(true);
  // The listener added during the first report missed that report and now leads the list.
  EXPECT_THAT(heard, ElementsAre("3:on", "1:on", "2:on"));
}

TEST(NetworkChangeNotifierTest, ClearAndDestructionDropClosuresUnrun) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool ran = false;
  {
    NetworkChangeNotifier notifier;
    notifier.OnNetworkStatusChange(false);
    notifier.RunWhenOnline([&ran, alive] { ran = true; });
    // From here the queued closure holds the only strong reference, so the weak pointer expires
    // exactly when the closure is destroyed.
    alive.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);

  NetworkChangeNotifier notifier;
  notifier.OnNetworkStatusChange(false);
  notifier.RunWhenOnline([&ran] { ran = true; });
  notifier.AddListener([&ran](bool) { ran = true; });
  notifier.Clear();
  EXPECT_EQ(notifier.state(), NetworkChangeNotifier::kOffline);
  // Going online would run the closure and tell the listener if Clear had kept either of them.
  notifier.OnNetworkStatusChange(true);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corva

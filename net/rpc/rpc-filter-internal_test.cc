/*
 * Exercises the process-wide filter registry: a register, create and unregister cycle, a lookup
 * that finds nothing, the two fatal misuses, and readers racing writers. The tests share that
 * registry, so each one leaves it without its classes; a leftover registration would end the
 * process in the next test that registers the same class.
 */
#include "net/rpc/rpc-filter-internal.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace rpc {

// The header only declares this class, so the test supplies a definition; `tag` shows which
// context and argument the creator received.
class RpcFilter {
 public:
  explicit RpcFilter(int tag) : tag(tag) {}
  int tag;
};

namespace {

// These serve as typeid keys and need no relation to RpcFilter.
class LoggingFilter {};
class QuotaFilter {};
class NeverRegistered {};

// Atomic because MakeFilter can run on several reader threads at once in the last test.
std::atomic<int> creations{0};
RpcFilter* MakeFilter(void* context, void* argument) {
  creations.fetch_add(1);
  return new RpcFilter(*static_cast<int*>(context) + *static_cast<int*>(argument));
}

int logging_base = 100;
const FilterCreator kLoggingCreator = {&logging_base, &MakeFilter};
int quota_base = 200;
const FilterCreator kQuotaCreator = {&quota_base, &MakeFilter};

TEST(RpcFilterRegistryTest, RegisterCreateUnregister) {
  EXPECT_FALSE(IsRpcFilterRegistered(typeid(LoggingFilter)));
  RegisterRpcFilter(typeid(LoggingFilter), &kLoggingCreator);
  RegisterRpcFilter(typeid(QuotaFilter), &kQuotaCreator);
  EXPECT_TRUE(IsRpcFilterRegistered(typeid(LoggingFilter)));
  int argument = 5;
  RpcFilter* filter = CreateRpcFilter(typeid(QuotaFilter), &argument);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->tag, 205);
  delete filter;

  UnregisterRpcFilter(typeid(QuotaFilter));
  EXPECT_FALSE(IsRpcFilterRegistered(typeid(QuotaFilter)));
  EXPECT_TRUE(IsRpcFilterRegistered(typeid(LoggingFilter)));
  UnregisterRpcFilter(typeid(LoggingFilter));
}

TEST(RpcFilterRegistryTest, UnknownTypeCreatesNothingAndCallsNothing) {
  creations = 0;
  int argument = 1;
  EXPECT_EQ(CreateRpcFilter(typeid(NeverRegistered), &argument), nullptr);
  EXPECT_EQ(creations.load(), 0);
}

TEST(RpcFilterRegistryDeathTest, DoubleRegistrationAndMissingUnregistration) {
  // The statement runs in a child process, so its first registration does not reach this process's
  // registry.
  EXPECT_DEATH(
      {
        RegisterRpcFilter(typeid(LoggingFilter), &kLoggingCreator);
        RegisterRpcFilter(typeid(LoggingFilter), &kLoggingCreator);
      },
      "Filter for .*LoggingFilter.* is already registered\\.");
  EXPECT_DEATH(UnregisterRpcFilter(typeid(NeverRegistered)),
               "Filter for .*NeverRegistered.* is not currently registered\\.");
}

// Readers see either map while writers replace it; the maps they hold stay
// valid.
TEST(RpcFilterRegistryTest, ConcurrentReadersAndWriters) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> created{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int argument = 1;
      while (!stop.load()) {
        if (IsRpcFilterRegistered(typeid(QuotaFilter))) {
          RpcFilter* filter = CreateRpcFilter(typeid(QuotaFilter), &argument);
          // A writer may unregister the class between the check and the call, so null is a valid
          // outcome here.
          if (filter != nullptr) {
            EXPECT_EQ(filter->tag, 201);
            created.fetch_add(1);
            delete filter;
          }
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([w] {
      for (int round = 0; round < 200; ++round) {
        // Each writer owns one class, so neither registers a duplicate, yet both replace the same
        // map: a lost update would make a later call fatal.
        if (w == 0) {
          RegisterRpcFilter(typeid(QuotaFilter), &kQuotaCreator);
          UnregisterRpcFilter(typeid(QuotaFilter));
        } else {
          RegisterRpcFilter(typeid(LoggingFilter), &kLoggingCreator);
          UnregisterRpcFilter(typeid(LoggingFilter));
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Set after the writers finish, so that readers keep looping while maps are being replaced.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(IsRpcFilterRegistered(typeid(QuotaFilter)));
  EXPECT_FALSE(IsRpcFilterRegistered(typeid(LoggingFilter)));
}

}  // namespace
}  // namespace rpc

/*
 * Checks the per-thread registration of thread and execution-context names, using two small fakes.
 * Tests that need a thread with nothing registered, or that rename the thread, run on a new
 * std::thread joined at once, so the thread running the tests keeps its own name and state.
 */
#include "instrumentation/thread_identity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace corva {
namespace {

class NamedThread : public ThreadIdentity {
 public:
  explicit NamedThread(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
};

class NamedContext : public ExecutionContextIdentity {
 public:
  const std::string& name() const override { return name_; }
  void set_name(const std::string& name) override {
    name_ = name;
    ++renames;
  }
  // Counts set_name calls, so a test can tell a skipped rename from one that stores the same text.
  int renames = 0;

 private:
  std::string name_;
};

TEST(ThreadIdentityTest, DefaultsOnAFreshThread) {
  std::thread([] {
    EXPECT_EQ(CurrentThreadId(), static_cast<uint64_t>(::syscall(SYS_gettid)));
    EXPECT_EQ(GetCurrentThreadName(), "NonCorvaThread");
    EXPECT_EQ(GetCurrentThread(), nullptr);
    EXPECT_EQ(GetCurrentExecutionContext(), nullptr);
    EXPECT_EQ(GetCurrentExecutionContextName(), "");
    EXPECT_FALSE(SetCurrentExecutionContextName("x"));
  }).join();
}

TEST(ThreadIdentityTest, RegisteredThreadNamesItselfForDebuggers) {
  std::thread([] {
    NamedThread thread("CorvaNetworkWorkerThread");
    SetCurrentThread(&thread, thread.name());
    EXPECT_EQ(GetCurrentThread(), &thread);
    EXPECT_EQ(GetCurrentThreadName(), "CorvaNetworkWorkerThread");
    char os_name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), os_name, sizeof(os_name)), 0);
    EXPECT_STREQ(os_name, "CorvaNetworkWor");  // the kernel keeps 15 bytes
    // Unregisters before `thread` goes out of scope, then shows that the default name returns.
    SetCurrentThread(nullptr, "");
    EXPECT_EQ(GetCurrentThreadName(), "NonCorvaThread");
  }).join();
}

TEST(ThreadIdentityTest, ExecutionContextNameIsPerThread) {
  NamedContext context;
  EXPECT_EQ(SetCurrentExecutionContext(&context), &context);
  EXPECT_TRUE(SetCurrentExecutionContextName("sync"));
  EXPECT_EQ(GetCurrentExecutionContextName(), "sync");
  // Assigning the context's own name to itself is not a rename.
  EXPECT_TRUE(SetCurrentExecutionContextName(context.name()));
  EXPECT_EQ(context.renames, 1);
  // The context is still registered on the outer thread here, yet the new thread sees none.
  std::thread([] { EXPECT_EQ(GetCurrentExecutionContextName(), ""); }).join();
  // `context` is a local, and this thread may go on to run other tests, so the pointer must not
  // outlive it.
  SetCurrentExecutionContext(nullptr);
  EXPECT_EQ(GetCurrentExecutionContextName(), "");
}

}  // namespace
}  // namespace corva

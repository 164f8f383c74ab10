/*
 * Checks how contexts end: by cancellation, by deadline or through a parent, and what sleepers,
 * callbacks and children see of it. Each test builds its own CancelSource or default Context, so
 * none depends on another. The 60-second sleeps are meant to be cut short; a false result from
 * SleepFor is the proof that they were.
 */
#include "backend/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace backend {
namespace {

using namespace std::chrono_literals;

TEST(Context, DefaultNeverEnds) {
  const Context context;
  EXPECT_FALSE(context.Done());
  // Err holds a value while the context is live and an error once it has ended.
  EXPECT_TRUE(context.Err().has_value());
  EXPECT_FALSE(context.Deadline().has_value());
  EXPECT_TRUE(context.SleepFor(1ms));
}

TEST(Context, CancelEndsSleepsAndRunsCallbacksOnce) {
  const CancelSource source;
  const Context context = source.context();
  std::atomic<int> calls = 0;
  auto subscription = context.OnCancel([&] { ++calls; });
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    source.Cancel();
    source.Cancel();
  });
  EXPECT_FALSE(context.SleepFor(60s));
  // Joined before the count is read, because the sleep may return while the canceller is still
  // running callbacks or its second Cancel.
  canceller.join();
  EXPECT_TRUE(context.Done());
  EXPECT_EQ(context.Err().error().message, kContextCanceled);
  EXPECT_EQ(calls, 1);
  // Subscribing to an ended context runs the callback at once.
  auto late = context.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineEndsWithItsOwnReason) {
  const CancelSource source(std::chrono::steady_clock::now() + 10ms);
  EXPECT_FALSE(source.context().SleepFor(60s));
  EXPECT_TRUE(source.context().Done());
  EXPECT_EQ(source.context().Err().error().message, kContextDeadlineExceeded);
}

TEST(Context, UnsubscribedCallbackIsNotRun) {
  const CancelSource source;
  bool ran = false;
  {
    // The subscription lives only in this block; its destruction is what unsubscribes, so the
    // later Cancel finds nothing to run.
    auto subscription = source.context().OnCancel([&] { ran = true; });
  }
  source.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ChildEndsWithItsParentAndKeepsTheEarlierDeadline) {
  // An hour ahead, so that the deadline cannot pass during the test. The child asks for two hours
  // and must still report one.
  const auto soon = std::chrono::steady_clock::now() + 1h;
  const CancelSource parent(soon);
  const CancelSource child = CancelSource::Child(parent.context(), soon + 1h);
  EXPECT_EQ(child.context().Deadline(), soon);
  child.Cancel();
  EXPECT_FALSE(parent.context().Done());  // a child's end does not reach its parent
  const CancelSource other = CancelSource::Child(parent.context());
  parent.Cancel();
  EXPECT_TRUE(other.context().Done());
}

TEST(Context, ChildNamesItsEndpointOrInheritsTheParents) {
  const CancelSource call = CancelSource::Child(Context(), std::nullopt, "queryData");
  EXPECT_EQ(call.context().Endpoint(), "queryData");
  // No name is given here, so "queryData" comes down from the parent; the next check shows that a
  // given name replaces it.
  EXPECT_EQ(CancelSource::Child(call.context()).context().Endpoint(), "queryData");
  EXPECT_EQ(CancelSource::Child(call.context(), std::nullopt, "callResource").context().Endpoint(),
            "callResource");
  EXPECT_EQ(Context().Endpoint(), "");
}

}  // namespace
}  // namespace backend

/*
 * Checks how contexts end. WithTimeout and WithCancel derive a context from a parent and return it
 * with the function that cancels it. A context keeps the first reason it ended for, and ending a
 * parent also ends its children, wakes waiters and runs callbacks registered with OnCancel.
 */
#include "velk/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velk {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, NilAndBackground) {
  Context nil;
  EXPECT_TRUE(nil.IsNil());
  Context bg = Background();
  EXPECT_FALSE(bg.IsNil());
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().Ok());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, DeadlineExpires) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  // The 5 s bound only keeps a broken timer from hanging the test. True means the context ended,
  // not that the bound passed.
  EXPECT_TRUE(ctx.WaitUntil(Clock::now() + 5s));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
}

TEST(ContextTest, CancelBeforeDeadlineStaysCanceled) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  cancel();
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
  // Sleeps past the 20 ms deadline, which must not replace the earlier cancel as the reason.
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1s);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiterAndChildren) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<int> callbacks{0};
  auto reg = child.OnCancel([&] { ++callbacks; });

  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  child.Wait();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  // Wait can return while the cancelling thread is still running callbacks, so join before reading
  // the counter.
  canceller.join();
  EXPECT_EQ(callbacks.load(), 1);
  cancel();  // idempotent
  EXPECT_EQ(callbacks.load(), 1);
  cancel_child();
}

TEST(ContextTest, OnCancelAfterCancelRunsAtOnceAndUnregisterPreventsCall) {
  auto [ctx, cancel] = WithCancel(Background());
  int early = 0;
  {
    auto reg = ctx.OnCancel([&] { ++early; });
  }  // unregistered
  cancel();
  EXPECT_EQ(early, 0);
  int late = 0;
  // The context has already ended, so the callback runs inside OnCancel and late can be read
  // straight away.
  auto reg = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace velk

// The operation runner in one process, also under the sanitizers: its dispatcher, keeper, ender
// and handler threads at work while a stop comes in the middle of a drain. Nothing is lost and
// nothing failed: every operation ends succeeded (once, as many as the runner counted) or is
// back in the queue, and every attempt it opened is closed.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/lifecycle/lifecycle_fixture.hpp"
#include "velk/runtime/metrics.hpp"
#include "velk/runtime/operation_runner.hpp"

namespace velk::lifecycle {
namespace {

using namespace std::chrono_literals;

class RunnerTest : public LifecycleTest {
 protected:
  std::int64_t inState(const std::string& state) {
    return scalar(
        fmt::format("SELECT count(*) FROM {} WHERE state = '{}'", q("operations"), state));
  }
};

// Five runners in turn, each stopped while it drains a queue of its own: the stop comes while
// the dispatcher claims, the keeper heartbeats and the ender ends.
TEST_F(RunnerTest, AStopInTheMiddleOfADrainLosesNothingAndFailsNothing) {
  constexpr int kRounds = 5;
  constexpr int kOps = 60;
  std::int64_t succeededBefore = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    exec(
        fmt::format("INSERT INTO {} (id, repo_id, type, state, created_by, created_at, updated_at) "
                    "SELECT 'op-{}-' || g, 'repo-a', 'fetch', 'queued', 'tester', "
                    "now() + g * interval '1 microsecond', now() FROM generate_series(1, {}) AS g",
                    q("operations"), round, kOps));
    runtime::RuntimeMetrics metrics;
    runtime::OperationRunner runner(
        {.Lifecycle = &life(),
         .NewWaiter = [this](const Context& c) { return store_->NewOperationWaiter(c); }},
        // Heartbeats every 10 ms, so that the keeper works beside the claims, the ends and the
        // stop.
        {.Worker = fmt::format("runner-{}", round),
         .Concurrency = 4,
         .StaleAfter = 30ms,
         .Metrics = &metrics});
    std::atomic<int> started{0};
    runner.Handle(core::OperationType::Fetch(), [&](runtime::Job& job) {
      ++started;
      for (int i = 0; i < 5 && !job.Ctx.Done(); ++i) std::this_thread::sleep_for(1ms);
      return runtime::HandlerResult::Succeed();
    });
    ASSERT_FALSE(runner.Start(ctx_));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (metrics.OperationsSucceeded.load() < 10 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(metrics.OperationsSucceeded.load(), 10u) << "the runner drained too little in 60 s";
    const runtime::StopReport report = runner.Stop(5s);
    EXPECT_EQ(report.Abandoned, 0);

    // What this round's runner ended, the server saw ended, once each; the rest is queued
    // again (this round's and what earlier rounds gave back), nothing running or failed.
    const std::int64_t succeeded = inState("succeeded");
    EXPECT_EQ(succeeded - succeededBefore,
              static_cast<std::int64_t>(metrics.OperationsSucceeded.load()));
    EXPECT_EQ(started.load(), static_cast<int>(succeeded - succeededBefore));
    EXPECT_EQ(succeeded + inState("queued"), (round + 1) * kOps);
    EXPECT_EQ(inState("running"), 0);
    EXPECT_EQ(inState("failed"), 0);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE ended_at IS NULL",
                                 q("operation_attempts"))),
              0);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE outcome = 'succeeded'",
                                 q("operation_attempts"))),
              succeeded);
    succeededBefore = succeeded;
  }
}

}  // namespace
}  // namespace velk::lifecycle

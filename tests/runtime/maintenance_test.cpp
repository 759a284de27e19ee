// The maintainer's round against the server, in one process: as leader it prunes history past
// its retention (and nothing younger, nothing unended), makes a stalled contract pick of a
// webhook delivery due again, and rescues a stale claim.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/lifecycle/lifecycle_fixture.hpp"
#include "velk/runtime/maintenance.hpp"

namespace velk::lifecycle {
namespace {

using namespace std::chrono_literals;

class MaintenanceTest : public LifecycleTest {
 protected:
  // An operation in `state`, last changed `ago` before the server's now, with one published
  // event of the same age.
  void seedOperation(const std::string& id, const std::string& state, const std::string& ago) {
    exec(
        fmt::format("INSERT INTO {} (id, repo_id, type, state, created_by, created_at, updated_at) "
                    "VALUES ('{}', 'repo-a', 'clone', '{}', 'tester', now() - interval '{}', "
                    "now() - interval '{}')",
                    q("operations"), id, state, ago, ago));
    exec(fmt::format(
        "INSERT INTO {} (id, operation_id, type, subject, payload, created_at, published_at) "
        "VALUES ('ev-{}', '{}', 'operation.{}', '{}', '{{}}', now() - interval '{}', "
        "now() - interval '{}')",
        q("operation_events"), id, id, state, id, ago, ago));
  }
  runtime::MaintenanceStores stores(std::string_view lockName) {
    return {.Lock = store_->NewLeaderLock(lockName),
            .Lifecycle = store_->OperationLifecycle(),
            .Retention = store_->Retention(),
            .Webhooks = store_->WebhookQueue()};
  }
  std::int64_t count(const std::string& table, const std::string& where) {
    return scalar(fmt::format("SELECT count(*) FROM {} WHERE {}", q(table), where));
  }
};

TEST_F(MaintenanceTest, LeaderPrunesPastRetentionAndRescuesStalledDeliveriesAndStaleClaims) {
  seedOperation("old-done", "succeeded", "40 days");
  seedOperation("old-failed", "failed", "35 days");
  seedOperation("young-done", "succeeded", "2 days");
  seedOperation("old-queued", "queued", "40 days");
  // A delivery picked by the contract an hour ago and never ended: stalled.
  exec(fmt::format(
      "INSERT INTO {} (id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
      "last_status_code, last_error, created_at, updated_at) VALUES ('d-1', 'ev-x', 'sub-1', "
      "'pending', 0, now() - interval '2 hours', 0, '', now() - interval '2 hours', "
      "now() - interval '2 hours')",
      q("webhook_deliveries")));
  auto picked = store_->WebhookDeliveries()->PickPendingDeliveries(ctx_, 1, Time::Now().Add(-1h));
  ASSERT_TRUE(picked && picked->size() == 1) << errorOf(picked).Message();
  // A claim whose holder went silent two minutes ago.
  auto claimed =
      life().ClaimOperations(ctx_, {.Now = Time::Now().Add(-2min), .Limit = 1, .Worker = "gone"});
  ASSERT_TRUE(claimed && claimed->size() == 1) << errorOf(claimed).Message();
  ASSERT_EQ(claimed->front().Claim.ID, "old-queued");

  const runtime::MaintenanceOptions options{
      .StaleAfter = 1min,
      .Retry = {.BaseDelay = 1s, .MaxDelay = 1s, .MaxAttempts = 3},
      .StalledAfter = 10min,
      .RetainFor = std::chrono::hours(24 * 30)};

  // The round a started maintainer runs once it holds the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<runtime::MaintenanceRound> first;
  runtime::MaintenanceOptions opts = options;
  opts.Interval = 100ms;
  opts.OnRound = [&](const runtime::MaintenanceRound& round) {
    std::lock_guard lock(mu);
    if (!first) first = round;
    cv.notify_all();
  };
  runtime::Maintainer m(stores("maintenance-test"), opts);
  ASSERT_FALSE(m.Start());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return first.has_value(); })) << "no round ran";
  }
  EXPECT_TRUE(m.Leader());
  m.Stop();
  const runtime::MaintenanceRound r = *first;
  EXPECT_EQ(r.Errors, 0);
  // Pruned: the two operations ended more than 30 days ago and their events.
  EXPECT_GE(r.RowsPruned, 2);
  EXPECT_EQ(count("operations", "id IN ('old-done', 'old-failed')"), 0);
  EXPECT_EQ(count("operation_events", "operation_id IN ('old-done', 'old-failed')"), 0);
  EXPECT_EQ(count("operations", "id IN ('young-done', 'old-queued')"), 2);
  EXPECT_EQ(count("operation_events", "id = 'ev-young-done'"), 1);

  EXPECT_EQ(r.DeliveriesRescued, 1);
  EXPECT_EQ(count("webhook_deliveries", "id = 'd-1' AND status = 'retryable'"), 1);

  EXPECT_EQ(r.OperationsRescued, 1);
  auto status = life().GetOperationStatus(ctx_, "old-queued");
  ASSERT_TRUE(status) << errorOf(status).Message();
  EXPECT_EQ(status->Operation.State, storage::WaitingOperationState());
  EXPECT_EQ(status->LastError, storage::kWorkerLost);
}

}  // namespace
}  // namespace velk::lifecycle

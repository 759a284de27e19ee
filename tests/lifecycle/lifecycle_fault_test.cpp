// The lifecycle store under faults: a drain whose backends are terminated while a handler fails
// every third attempt, a worker process killed while it holds a batch, and a storm of
// operations due at one instant claimed by many claimers at once.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/lifecycle/lifecycle_statements.hpp"
#include "tests/faults/faults_fixture.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"
#include "tests/outbound/outbound_fixture.hpp"

namespace velk::lifecycle {
namespace {

using namespace std::chrono_literals;
using storage::ClaimEnd;
using storage::OperationClaim;
using velk::testing::QueryLines;

using claimKey = std::pair<std::string, std::int64_t>;

class LifecycleFaultTest : public LifecycleTest {
 protected:
  // Every attempt the table holds: (id, number) -> (outcome, error).
  std::map<claimKey, std::pair<std::string, std::string>> attempts() {
    std::map<claimKey, std::pair<std::string, std::string>> out;
    auto rows = schema_.admin().Query(
        ctx_, fmt::format("SELECT operation_id, attempt, outcome, coalesce(error, '') FROM {}",
                          q("operation_attempts")));
    EXPECT_TRUE(rows) << errorOf(rows).Message();
    if (!rows) return out;
    while (rows->Next()) {
      std::string id, outcome, error;
      std::int64_t n = 0;
      EXPECT_FALSE(rows->Scan({&id, &n, &outcome, &error}));
      out[{id, n}] = {outcome, error};
    }
    return out;
  }
};

// Four workers drain the queue through one pool while its backends are terminated every few
// milliseconds; every third attempt fails and is retried under the policy. Each operation ends
// succeeded or failed exactly once, announced once, and the attempts the table counts are the
// claims the workers saw (save the claims whose answer the kills lost, which the stale rescue
// closed as worker lost).
TEST_F(LifecycleFaultTest, DrainUnderBackendKillsEndsEveryOperationOnce) {
  constexpr int kOps = 120;
  constexpr int kWorkers = 4;
  const std::string app = fmt::format("velk_lifecycle_drain_{}", Time::Now().UnixNanos() % 1000000);
  auto store = OpenMigrated(faults::DSNWith(
      schema_, fmt::format("application_name={}&pool_max_conns={}", app, kWorkers)));
  ASSERT_TRUE(store);
  for (int i = 0; i < kOps; ++i) {
    ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, Op(fmt::format("op-{:03}", i))));
  }
  auto& life = *store->OperationLifecycle();
  const storage::RetryPolicy policy{.BaseDelay = 1ms, .MaxDelay = 4ms, .MaxAttempts = 3};

  std::mutex mu;
  std::set<claimKey> seen;
  std::atomic<std::int64_t> handled{0};
  std::atomic<bool> done{false};
  const auto record = [&](const OperationClaim& c) {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.insert({c.ID, c.Attempt}).second) << "claim handed out twice: " << c.ID;
  };
  // An end call retried until it is answered: a refusal after a lost answer is the earlier
  // call's success when the operation left that attempt's "running"; otherwise the rescue took
  // the claim, and the end is rightly refused.
  const auto endAll = [&](auto call) {
    for (int tries = 0; tries < 200; ++tries) {
      auto r = call();
      if (r) return;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "end never answered";
  };

  std::vector<std::jthread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string name = fmt::format("worker-{}", w);
      while (!done.load()) {
        auto claims = life.ClaimOperations(ctx_, {.Now = Time::Now(), .Limit = 4, .Worker = name});
        if (!claims || claims->empty()) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        std::vector<OperationClaim> ok;
        std::vector<ClaimEnd> bad;
        for (const auto& c : *claims) {
          record(c.Claim);
          if (handled.fetch_add(1) % 3 == 2) {
            bad.push_back({c.Claim, fmt::format("flaky {}", c.Claim.Attempt)});
          } else {
            ok.push_back(c.Claim);
          }
        }
        if (!ok.empty()) endAll([&] { return life.SucceedClaims(ctx_, ok, Time::Now()); });
        if (!bad.empty()) endAll([&] { return life.RetryClaims(ctx_, bad, policy, Time::Now()); });
      }
    });
  }
  // Claims whose answer a kill lost stay running with no worker: the rescue retries them.
  std::jthread rescuer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)life.RescueStaleOperations(ctx_, Time::Now().Add(-2s), policy, Time::Now(), 100);
      std::this_thread::sleep_for(200ms);
    }
  });
  {
    faults::BackendKiller killer(schema_.admin(), app);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (scalar(fmt::format("SELECT count(*) FROM {} WHERE state NOT IN ('succeeded', 'failed')",
                              q("operations"))) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    killer.Stop();
    EXPECT_GT(killer.kills(), 0) << "no backend was terminated";
  }
  done = true;
  workers.clear();
  rescuer.request_stop();
  rescuer.join();

  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE state IN ('succeeded', 'failed')",
                               q("operations"))),
            kOps);
  // One terminal event per operation, and one retrying event per retried attempt.
  EXPECT_EQ(scalar(fmt::format("SELECT count(DISTINCT operation_id) FROM {} WHERE type IN "
                               "('operation.succeeded', 'operation.failed')",
                               q("operation_events"))),
            kOps);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE type IN "
                               "('operation.succeeded', 'operation.failed')",
                               q("operation_events"))),
            kOps);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE type = 'operation.retrying'",
                               q("operation_events"))),
            scalar(fmt::format("SELECT count(*) FROM {} WHERE outcome = 'retrying'",
                               q("operation_attempts"))));
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} AS o WHERE o.attempt <> (SELECT count(*) "
                               "FROM {} AS a WHERE a.operation_id = o.id)",
                               q("operations"), q("operation_attempts"))),
            0);

  const auto table = attempts();
  std::lock_guard lock(mu);
  int lost = 0;
  for (const auto& [key, end] : table) {
    if (seen.contains(key)) continue;
    ++lost;
    EXPECT_EQ(end.second, storage::kWorkerLost) << key.first << " attempt " << key.second;
  }
  for (const auto& key : seen) {
    EXPECT_TRUE(table.contains(key)) << key.first << " attempt " << key.second;
  }
  EXPECT_EQ(table.size(), seen.size() + static_cast<std::size_t>(lost));
  EXPECT_GT(seen.size(), static_cast<std::size_t>(kOps)) << "no attempt was retried";
  RecordProperty("lost_claim_answers", lost);
}

// A worker process killed (SIGKILL) while it holds a batch: nothing is taken from it before the
// stale threshold, and after it the rescue makes every operation of the batch due again, none
// failed while attempts remain, and another worker runs them.
TEST_F(LifecycleFaultTest, KilledWorkerProcessBatchIsRetriedByAnother) {
  constexpr int kBatch = 6;
  for (int i = 0; i < kBatch; ++i) {
    ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, Op(fmt::format("op-{}", i))));
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  outbound::Child child((self.parent_path() / "lifecycle_claimer").string(),
                        {{"VELK_CLAIMER_DSN", schema_.DSN()},
                         {"VELK_CLAIMER_LIMIT", std::to_string(kBatch)},
                         {"VELK_CLAIMER_WORKER", "doomed"}});
  ASSERT_TRUE(child.WaitForLines(kBatch + 1, 30s));
  ASSERT_EQ(child.Lines().back(), "held");
  child.Kill(SIGKILL);
  const int status = child.Wait(10s);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto& life = *store_->OperationLifecycle();
  const storage::RetryPolicy policy{.BaseDelay = 10ms, .MaxDelay = 10ms, .MaxAttempts = 3};
  constexpr auto kStale = 1s;
  auto early = life.RescueStaleOperations(ctx_, Time::Now().Add(-kStale), policy, Time::Now(), 100);
  ASSERT_TRUE(early) << errorOf(early).Message();
  EXPECT_TRUE(early->empty()) << "rescued before the stale threshold";

  std::this_thread::sleep_for(kStale + 200ms);
  auto rescued =
      life.RescueStaleOperations(ctx_, Time::Now().Add(-kStale), policy, Time::Now(), 100);
  ASSERT_TRUE(rescued) << errorOf(rescued).Message();
  ASSERT_EQ(rescued->size(), static_cast<std::size_t>(kBatch));
  for (const auto& m : *rescued) {
    EXPECT_EQ(m.Status.Operation.State, storage::WaitingOperationState()) << m.Status.Operation.ID;
    EXPECT_EQ(m.Status.Worker, "doomed");
  }

  auto again = life.ClaimOperations(
      ctx_, {.Now = Time::Now().Add(1s), .Limit = kBatch + 1, .Worker = "survivor"});
  ASSERT_TRUE(again) << errorOf(again).Message();
  ASSERT_EQ(again->size(), static_cast<std::size_t>(kBatch));
  std::vector<OperationClaim> claims;
  for (const auto& c : *again) {
    EXPECT_EQ(c.Claim.Attempt, 2);
    claims.push_back(c.Claim);
  }
  auto end = life.SucceedClaims(ctx_, claims, Time::Now().Add(1s));
  ASSERT_TRUE(end) << errorOf(end).Message();
  EXPECT_TRUE(end->Refused.empty());
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE attempt = 1 AND outcome = "
                               "'retrying' AND error = 'worker lost' AND worker = 'doomed'",
                               q("operation_attempts"))),
            kBatch);
  EXPECT_EQ(
      scalar(fmt::format("SELECT count(*) FROM {} WHERE state = 'succeeded'", q("operations"))),
      kBatch);
}

// 10^4 operations due at one instant: none is claimed a microsecond before it, the claim reads
// the due index (no scan of the waiting rows), and eight claimers at once take every one of
// them exactly once.
TEST_F(LifecycleFaultTest, RetryStormIsClaimedWithoutDuplicates) {
  constexpr int kOps = 10000;
  constexpr int kClaimers = 8;
  const Time due = At(500);
  exec(
      fmt::format("INSERT INTO {} (id, repo_id, type, state, created_by, due_at) "
                  "SELECT 'storm-' || g, 'repo-a', 'clone', 'waiting', 'tester', '{}' "
                  "FROM generate_series(1, {}) AS g",
                  q("operations"), due.RFC3339Nano(), kOps));
  exec(fmt::format("ANALYZE {}", q("operations")));

  auto& life = *store_->OperationLifecycle();
  const Time before = Time::UnixNano(due.UnixNanos() - 1000);
  auto early = life.ClaimOperations(ctx_, {.Now = before, .Limit = 100, .Worker = "early"});
  ASSERT_TRUE(early) << errorOf(early).Message();
  EXPECT_TRUE(early->empty());

  {
    auto pool = pg::Pool::Open(schema_.DSN());
    ASSERT_TRUE(pool) << errorOf(pool).Message();
    const pg::Param params[] = {before.UTC(), std::int64_t{64}, "explain", std::nullopt};
    const std::string plan = QueryLines(
        **pool, ctx_, std::string("EXPLAIN ") + std::string(storage::kClaimOperationsSQL), params);
    EXPECT_NE(plan.find("ix_operations_waiting_due"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
  }

  std::mutex mu;
  std::vector<std::string> claimed;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> claimers;
    for (int w = 0; w < kClaimers; ++w) {
      claimers.emplace_back([&, w] {
        const std::string name = fmt::format("claimer-{}", w);
        for (int empty = 0; empty < 3;) {
          auto got = life.ClaimOperations(ctx_, {.Now = due, .Limit = 64, .Worker = name});
          if (!got) {
            failures.fetch_add(1);
            return;
          }
          if (got->empty()) {
            ++empty;
            continue;
          }
          std::lock_guard lock(mu);
          for (const auto& c : *got) claimed.push_back(c.Claim.ID);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> unique(claimed.begin(), claimed.end());
  EXPECT_EQ(unique.size(), claimed.size()) << "an operation was claimed twice";
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kOps));
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE state = 'running' AND attempt = 1",
                               q("operations"))),
            kOps);
}

}  // namespace
}  // namespace velk::lifecycle

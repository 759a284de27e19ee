// Retention against the real server: what each prune removes and keeps (every live state is
// tried), that a dry run counts the same and changes nothing, that batches of one page give
// the same result as one large batch, and that a row someone holds is skipped, not waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/storage/store_fixture.hpp"
#include "velk/storage/migrator.hpp"
#include "velk/storage/retention.hpp"
#include "velk/storage/unit.hpp"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;
using storage::OperationEvent;
using storage::PruneRequest;
using storage::PruneResult;

// Rows dated 40 days ago are history; rows of one hour ago are recent. Cutoff: 30 days.
constexpr const char* kSeedSQL = R"sql(
INSERT INTO repos (id, name, remote_url, default_branch, workspace_root)
VALUES ('r', 'r', 'https://example.test/r.git', 'main', '/ws/r');
INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at)
SELECT s || '-' || age, 'r', 'fetch', s, 'test',
       now() - (CASE age WHEN 'old' THEN interval '41 days' ELSE interval '2 hours' END),
       now() - (CASE age WHEN 'old' THEN interval '40 days' ELSE interval '1 hour' END)
FROM unnest(ARRAY['queued', 'running', 'succeeded', 'failed', 'cancelled']) AS s,
     unnest(ARRAY['old', 'new']) AS age;
-- An ended operation whose announcement is still unpublished: kept with its events.
INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at)
VALUES ('unannounced', 'r', 'fetch', 'succeeded', 'test', now() - interval '41 days',
        now() - interval '40 days');
INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, published_at)
VALUES
  ('e-succeeded-old-1', 'succeeded-old', 't', 's', '{}', now() - interval '40 days', now() - interval '40 days'),
  ('e-succeeded-old-2', 'succeeded-old', 't', 's', '{}', now() - interval '40 days', now() - interval '1 hour'),
  ('e-unannounced-1', 'unannounced', 't', 's', '{}', now() - interval '40 days', now() - interval '40 days'),
  ('e-unannounced-2', 'unannounced', 't', 's', '{}', now() - interval '40 days', NULL),
  ('e-running-old', 'running-old', 't', 's', '{}', now() - interval '40 days', now() - interval '40 days'),
  ('e-running-pending', 'running-old', 't', 's', '{}', now() - interval '40 days', NULL),
  ('e-new', 'queued-new', 't', 's', '{}', now() - interval '1 hour', now() - interval '1 hour');
INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, published_at,
                              attempt_count, dead_at)
VALUES ('e-dead', 'failed-new', 't', 's', '{}', now() - interval '40 days', NULL, 5,
        now() - interval '39 days');
INSERT INTO agent_run_inputs (operation_id, repo_id, branch, workspace_path, instruction,
                              policy_context, expected_revision, created_at)
VALUES ('failed-old', 'r', 'main', '/ws/r/0', 'x', '{}', 'abc', now() - interval '41 days'),
       ('running-old', 'r', 'main', '/ws/r/1', 'x', '{}', 'abc', now() - interval '41 days');
INSERT INTO webhook_deliveries (id, event_id, subscription_id, status, attempt_count,
                                next_attempt_at, last_status_code, last_error, created_at,
                                updated_at)
SELECT s || '-' || age, 'ev-' || s || '-' || age, 'sub', s, 1, now(), 0, '',
       now() - interval '50 days',
       now() - (CASE age WHEN 'old' THEN interval '40 days' ELSE interval '1 hour' END)
FROM unnest(ARRAY['pending', 'sending', 'retryable', 'succeeded', 'dead']) AS s,
     unnest(ARRAY['old', 'new']) AS age;
INSERT INTO provider_deliveries (id, provider, delivery_id, dedupe_key, event_id, repo_id,
                                 branch, revision, created_at)
SELECT 'pd-' || age, 'p', 'd-' || age, 'k-' || age, 'ev', 'r', 'main', 'abc',
       now() - (CASE age WHEN 'old' THEN interval '40 days' ELSE interval '1 hour' END)
FROM unnest(ARRAY['old', 'new']) AS age;
)sql";

class RetentionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_);
    auto up = store_->Migrations()->Up(ctx_, std::nullopt);
    ASSERT_TRUE(up) << up.error().Message();
    auto seeded = schema_.admin().Exec(
        ctx_, fmt::format("SET search_path TO \"{}\"; {}", schema_.name(), kSeedSQL));
    ASSERT_TRUE(seeded) << seeded.error().Message();
  }

  std::string ids(const std::string& table) {
    std::string out;
    auto rows = schema_.admin().Query(
        ctx_,
        fmt::format("SELECT string_agg({0}, ' ' ORDER BY {0} COLLATE \"C\") FROM \"{1}\".{2}",
                    table == "agent_run_inputs" ? "operation_id" : "id", schema_.name(), table));
    EXPECT_TRUE(rows) << rows.error().Message();
    if (rows && rows->Next()) {
      std::optional<std::string> v;
      EXPECT_FALSE(rows->Scan({&v}));
      out = v.value_or("");
    }
    return out;
  }

  std::string everything() {
    return ids("operations") + "|" + ids("operation_events") + "|" + ids("agent_run_inputs") + "|" +
           ids("webhook_deliveries") + "|" + ids("provider_deliveries");
  }

  struct Totals {
    PruneResult ops, events, webhooks, provider;
  };
  Totals pruneAll(bool dryRun, std::int64_t pages) {
    const PruneRequest req{.Before = Time::Now().Add(-24h * 30),
                           .DryRun = dryRun,
                           .BatchPages = pages,
                           .Progress = {}};
    storage::RetentionStore& r = *store_->Retention();
    Totals t;
    auto ops = r.PruneOperations(ctx_, req);
    auto events = r.PruneEvents(ctx_, req);
    auto webhooks = r.PruneWebhookDeliveries(ctx_, req);
    auto provider = r.PruneProviderDeliveries(ctx_, req);
    for (const auto* res : {&ops, &events, &webhooks, &provider}) {
      EXPECT_TRUE(*res) << res->error().Message();
    }
    if (ops && events && webhooks && provider) t = {*ops, *events, *webhooks, *provider};
    return t;
  }
};

TEST_F(RetentionTest, RemovesOnlyOldHistoryAndCountsAlike) {
  const std::string before = everything();
  const Totals counted = pruneAll(true, 0);
  EXPECT_EQ(everything(), before) << "a dry run changed something";

  const Totals removed = pruneAll(false, 1);  // one page per batch
  // Operations: the old ended ones (not the one with an unpublished event), with their two
  // events and one agent run input.
  EXPECT_EQ(removed.ops.Rows, 3);
  EXPECT_EQ(removed.ops.RelatedRows, 3);
  // Events: published 40 days ago, of operations still kept (running-old, unannounced).
  EXPECT_EQ(removed.events.Rows, 2);
  EXPECT_EQ(removed.webhooks.Rows, 2);
  EXPECT_EQ(removed.provider.Rows, 1);
  EXPECT_GE(removed.ops.Batches, 1);
  // A dry run counts each table as if it ran alone: the published event of a pruned operation
  // is counted by both, and removed by the operations' prune.
  EXPECT_EQ(counted.ops.Rows, removed.ops.Rows);
  EXPECT_EQ(counted.ops.RelatedRows, removed.ops.RelatedRows);
  EXPECT_EQ(counted.events.Rows, removed.events.Rows + 1);
  EXPECT_EQ(counted.webhooks.Rows, removed.webhooks.Rows);
  EXPECT_EQ(counted.provider.Rows, removed.provider.Rows);

  EXPECT_EQ(ids("operations"),
            "cancelled-new failed-new queued-new queued-old running-new running-old "
            "succeeded-new unannounced");
  EXPECT_EQ(ids("operation_events"), "e-dead e-new e-running-pending e-unannounced-2");
  EXPECT_EQ(ids("agent_run_inputs"), "running-old");
  EXPECT_EQ(ids("webhook_deliveries"),
            "dead-new pending-new pending-old retryable-new retryable-old sending-new "
            "sending-old succeeded-new");
  EXPECT_EQ(ids("provider_deliveries"), "pd-new");

  const Totals again = pruneAll(false, 0);
  EXPECT_EQ(again.ops.Rows + again.events.Rows + again.webhooks.Rows + again.provider.Rows, 0);
}

// A row that another transaction holds is skipped at once, not waited for, and stays.
TEST_F(RetentionTest, HeldRowsAreSkippedNotWaitedFor) {
  auto tx = schema_.admin().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  for (const char* sql :
       {"SELECT 1 FROM \"{}\".operations WHERE id = 'failed-old' FOR UPDATE",
        "SELECT 1 FROM \"{}\".webhook_deliveries WHERE id = 'dead-old' FOR UPDATE"}) {
    auto r = tx->Exec(ctx_, fmt::format(fmt::runtime(sql), schema_.name()));
    ASSERT_TRUE(r) << r.error().Message();
  }
  auto [bounded, cancel] = WithTimeout(ctx_, 5s);
  const PruneRequest req{
      .Before = Time::Now().Add(-24h * 30), .DryRun = false, .BatchPages = 0, .Progress = {}};
  auto ops = store_->Retention()->PruneOperations(bounded, req);
  auto webhooks = store_->Retention()->PruneWebhookDeliveries(bounded, req);
  cancel();
  ASSERT_TRUE(ops) << ops.error().Message();
  ASSERT_TRUE(webhooks) << webhooks.error().Message();
  EXPECT_EQ(ops->Rows, 2);
  EXPECT_EQ(webhooks->Rows, 1);
  ASSERT_FALSE(tx->Rollback(ctx_));
  EXPECT_NE(ids("operations").find("failed-old"), std::string::npos);
  EXPECT_NE(ids("webhook_deliveries").find("dead-old"), std::string::npos);
}

// Events whose operation is gone: what a prune must never leave behind.
constexpr const char* kOrphansSQL =
    "SELECT count(*) FROM \"{0}\".operation_events AS e WHERE e.operation_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM \"{0}\".operations AS o WHERE o.id = e.operation_id)";

// An event appended for an ended operation, still uncommitted while a prune runs: the prune
// passes the operation over (the append holds it), and once the append commits, the
// operation, its event and its history are all there.
TEST_F(RetentionTest, AnAppendInFlightKeepsItsOperation) {
  const PruneRequest req{
      .Before = Time::Now().Add(-24h * 30), .DryRun = false, .BatchPages = 0, .Progress = {}};
  const Error err = store_->Transact(ctx_, [&](storage::UnitStores& unit) -> Error {
    if (Error e = unit.OperationEvents()->AppendEvent(
            ctx_, {.OperationID = "succeeded-old",
                   .Event = {.ID = "e-late", .Type = "t", .Subject = "s", .Payload = "{}"}}))
      return e;
    auto [bounded, cancel] = WithTimeout(ctx_, 5s);
    auto pruned = store_->Retention()->PruneOperations(bounded, req);
    cancel();
    EXPECT_TRUE(pruned) << pruned.error().Message();
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(ids("operations").find("succeeded-old"), std::string::npos);
  EXPECT_EQ(ids("operation_events").find("e-late") != std::string::npos, true);
  std::int64_t orphans = -1;
  ASSERT_FALSE(schema_.admin()
                   .QueryRow(ctx_, fmt::format(fmt::runtime(kOrphansSQL), schema_.name()))
                   .Scan({&orphans}));
  EXPECT_EQ(orphans, 0);
}

// Appends racing prunes: operations that come of age for retention one after another, every
// 4 ms, while prunes with a cutoff of now sweep the table again and again, and each is
// announced (an event appended, every other one in a unit that holds it uncommitted for a
// moment, as a worker's end and its event are) right as it comes of age. An event may name an
// operation that a prune removed before the append began (its statement saw the removal), as
// after any prune; it must never name one that a prune removed while the append was under way.
// The schema records, for this test only, the snapshot of each append's statement (a column
// default) and the transaction of each removal (a trigger), which says which case each is.
TEST_F(RetentionTest, AppendsRacingPrunesNeverOrphanAnEvent) {
  constexpr int kOps = 600;
  constexpr int kAppenders = 4;
  constexpr auto kStep = 4ms;
  constexpr auto kLead = 300ms;
  auto seeded =
      schema_.admin().Exec(ctx_, fmt::format(R"sql(
SET search_path TO "{0}";
ALTER TABLE operation_events ADD COLUMN appended_in pg_snapshot DEFAULT pg_current_snapshot();
CREATE TABLE removals (operation_id text, removed_by xid8);
CREATE FUNCTION note_removal() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO removals VALUES (OLD.id, pg_current_xact_id());
  RETURN NULL;
END $$;
CREATE TRIGGER note_removal AFTER DELETE ON operations FOR EACH ROW EXECUTE FUNCTION note_removal();
INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at)
SELECT 'race-' || i, 'r', 'fetch', 'succeeded', 'test', now() - interval '41 days',
       now() - interval '30 days' + {2} * interval '1 millisecond'
         + i * {3} * interval '1 millisecond'
FROM generate_series(0, {1} - 1) AS i;
)sql",
                                             schema_.name(), kOps, kLead.count(), kStep.count()));
  ASSERT_TRUE(seeded) << seeded.error().Message();
  const auto start = Clock::now();

  std::atomic<bool> appending{true};
  std::atomic<int> stood{0}, refused{0}, failed{0}, prunes{0};
  {
    std::jthread pruner([&] {
      while (appending.load()) {
        const PruneRequest req{
            .Before = Time::Now().Add(-24h * 30), .DryRun = false, .BatchPages = 1, .Progress = {}};
        auto pruned = store_->Retention()->PruneOperations(ctx_, req);
        if (!pruned) ADD_FAILURE() << pruned.error().Message();
        prunes.fetch_add(1);
      }
    });
    std::vector<std::jthread> appenders;
    for (int t = 0; t < kAppenders; ++t) {
      appenders.emplace_back([&, t] {
        for (int i = t; i < kOps; i += kAppenders) {
          std::this_thread::sleep_until(start + kLead + i * kStep);
          const OperationEvent ev{
              .OperationID = fmt::format("race-{}", i),
              .Event = {
                  .ID = fmt::format("e-race-{}", i), .Type = "t", .Subject = "s", .Payload = "{}"}};
          const Error e = i % 2 == 0
                              ? store_->OperationEvents()->AppendEvent(ctx_, ev)
                              : store_->Transact(ctx_, [&](storage::UnitStores& unit) -> Error {
                                  if (Error a = unit.OperationEvents()->AppendEvent(ctx_, ev))
                                    return a;
                                  std::this_thread::sleep_for(2ms);
                                  return {};
                                });
          if (!e) {
            stood.fetch_add(1);
          } else if (e.Is(storage::ErrOperationNotFound)) {
            refused.fetch_add(1);  // removed while this append waited for it
          } else {
            failed.fetch_add(1);
            ADD_FAILURE() << e.Message();
          }
        }
      });
    }
    appenders.clear();
    appending.store(false);
  }
  const auto count = [&](const std::string& sql) {
    std::int64_t n = -1;
    const Error err =
        schema_.admin().QueryRow(ctx_, fmt::format(fmt::runtime(sql), schema_.name())).Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  };
  // Removed by a transaction that the append's statement did not see committed.
  const std::int64_t orphaned = count(
      "SELECT count(*) FROM \"{0}\".operation_events AS e JOIN \"{0}\".removals AS r "
      "ON r.operation_id = e.operation_id "
      "WHERE NOT pg_visible_in_snapshot(r.removed_by, e.appended_in)");
  const std::int64_t late = count(
      "SELECT count(*) FROM \"{0}\".operation_events AS e JOIN \"{0}\".removals AS r "
      "ON r.operation_id = e.operation_id "
      "WHERE pg_visible_in_snapshot(r.removed_by, e.appended_in)");
  RecordProperty("appends_stood", stood.load());
  RecordProperty("appends_refused", refused.load());
  RecordProperty("appends_after_removal", static_cast<int>(late));
  RecordProperty("prunes", prunes.load());
  EXPECT_EQ(stood + refused + failed, kOps);
  EXPECT_GT(prunes.load(), 1);
  EXPECT_EQ(orphaned, 0) << "events orphaned by a prune that ran while they were appended";
  // Every event that stands names an operation that is there, or was removed before it began.
  EXPECT_EQ(count("SELECT count(*) FROM \"{0}\".operation_events AS e "
                  "JOIN \"{0}\".operations AS o ON o.id = e.operation_id "
                  "WHERE o.id LIKE 'race-%'") +
                late,
            stood.load());
}

}  // namespace
}  // namespace velk::testing

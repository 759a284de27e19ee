// Retention against the real server: what each prune removes and keeps (every live state is
// tried), that a dry run counts the same and changes nothing, that batches of one page give
// the same result as one large batch, and that a row someone holds is skipped, not waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "services/core/internal/storage/retention.hpp"
#include "services/core/internal/storage/schema.hpp"
#include "tests/storage/pg_fixture.hpp"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;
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

}  // namespace
}  // namespace velk::testing

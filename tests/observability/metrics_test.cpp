// The metrics of a store set against a real server: the exposition format's escaping and
// histograms, the recording of store calls (names, outcomes by kind, the observer, the switch),
// the pool's figures and the queue health snapshot.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/exposition.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/storage/health.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/metrics.hpp"
#include "velk/storage/migration_texts.hpp"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;
using storage::CallFigures;

// Checks the text format without a server. The expectations are substring searches in the rendered
// text, so they fix the content of a line but not the order of lines. The searches from the TYPE
// line on end in a newline, so an expected count of 1 cannot match a rendered 10.
TEST(Exposition, EscapesAndRendersHistograms) {
  struct {
    std::string_view in, want;
  } cases[] = {{"plain", "plain"},
               {"a\"b", "a\\\"b"},
               {"back\\slash", "back\\\\slash"},
               {"two\nlines", "two\\nlines"}};
  for (const auto& c : cases) EXPECT_EQ(metrics::EscapeLabelValue(c.in), c.want) << c.in;
  // Help text follows a narrower rule than label values: backslash and newline are escaped, but
  // double quotes stay as they are.
  EXPECT_EQ(metrics::EscapeHelp("a\\b\nc \"q\""), "a\\\\b\\nc \"q\"");

  metrics::LatencyHistogram h;
  h.Observe(50us);  // first bucket (0.0001)
  h.Observe(2ms);   // 0.0025
  h.Observe(20s);   // above every bound
  metrics::textWriter w;
  w.Family("velk_x_seconds", "histogram", "help");
  // The label value goes in raw, as A"B, and the writer does the escaping. A caller that escaped
  // it first would get doubled backslashes.
  w.Histogram("velk_x_seconds", {{"call", "A\"B"}}, h.Snapshot());
  const std::string& t = w.Text();
  EXPECT_NE(t.find("# TYPE velk_x_seconds histogram\n"), std::string::npos) << t;
  // Rendered buckets are cumulative. The 50us sample gives 1 at 0.0001, the 2ms sample raises it
  // to 2 at 0.0025, it is still 2 at 10, and the 20s sample appears only under +Inf, which
  // therefore equals the count of 3.
  EXPECT_NE(t.find("velk_x_seconds_bucket{call=\"A\\\"B\",le=\"0.0001\"} 1\n"), std::string::npos)
      << t;
  EXPECT_NE(t.find("velk_x_seconds_bucket{call=\"A\\\"B\",le=\"0.0025\"} 2\n"), std::string::npos)
      << t;
  EXPECT_NE(t.find("velk_x_seconds_bucket{call=\"A\\\"B\",le=\"10\"} 2\n"), std::string::npos) << t;
  EXPECT_NE(t.find("velk_x_seconds_bucket{call=\"A\\\"B\",le=\"+Inf\"} 3\n"), std::string::npos)
      << t;
  EXPECT_NE(t.find("velk_x_seconds_count{call=\"A\\\"B\"} 3\n"), std::string::npos) << t;
  // The sum is in seconds: 0.00005 + 0.002 + 20 = 20.00205. The sample above the last bound still
  // adds its full value.
  EXPECT_NE(t.find("velk_x_seconds_sum{call=\"A\\\"B\"} 20.00205\n"), std::string::npos) << t;
}

// Turns each record into one "call kind code" string, so a test can compare names, outcomes and
// order with a single vector comparison. A successful call has an empty code, which leaves a
// trailing space after "ok". Readers take mu before touching seen or bad, as OnCall does.
class recordingObserver final : public storage::CallObserver {
 public:
  void OnCall(const storage::CallRecord& r) noexcept override {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{} {} {}", r.Call, r.Kind, r.Code));
    // The timing check is latched into a flag and asserted at the end of the test. An elapsed time
    // of exactly zero counts as bad, as does a start later than the present moment.
    if (r.Elapsed <= Duration::zero() || r.Start > std::chrono::system_clock::now()) bad = true;
  }
  std::mutex mu;
  std::vector<std::string> seen;
  bool bad = false;
};

// A call that has no entry gives 0, so "never recorded" and "recorded zero times" look the same to
// the caller.
std::uint64_t callCount(const CallFigures& f, std::string_view call) {
  for (const auto& c : f.Calls) {
    if (c.Call == call) return c.Count;
  }
  return 0;
}

// Call, kind and code must match together. A failure recorded under another kind or code therefore
// reads as 0 here and fails the expectation that names it.
std::uint64_t errorCount(const CallFigures& f, std::string_view call, std::string_view kind,
                         std::string_view code) {
  for (const auto& e : f.Errors) {
    if (e.Call == call && e.Kind == kind && e.Code == code) return e.Count;
  }
  return 0;
}

// Builds an operation that the store accepts once repo-1 exists. Tests change single fields
// afterwards, such as RepoID to provoke a refusal by the server or Type to tell counters apart.
core::Operation newOp(std::string id) {
  core::Operation op;
  op.ID = std::move(id);
  op.RepoID = "repo-1";
  op.Type = core::OperationType::Fetch();
  op.CreatedBy = "metrics-test";
  return op;
}

// Creates the repository that newOp refers to, which operations need because of their foreign key.
// It goes through the store, so one CreateRepo call is already in the figures when a test body
// starts.
class MetricsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    core::Repo repo;
    repo.ID = "repo-1";
    repo.Name = "r";
    repo.RemoteURL = "https://example.invalid/r.git";
    repo.DefaultBranch = "main";
    repo.WorkspaceRoot = "/tmp/r";
    // CreateRepo returns an Error, which is true when something went wrong, so success is
    // ASSERT_FALSE. Calls that return a Result are the other way round and use ASSERT_TRUE.
    ASSERT_FALSE(store_->Repos()->CreateRepo(ctx_, repo));
  }
};

// Calls through the accessors and inside a unit are recorded under their names, with the
// outcome's kind; the observer sees each once; recording off leaves the figures alone.
TEST_F(MetricsTest, RecordsEveryCallByNameAndOutcome) {
  auto* m = store_->Metrics();
  recordingObserver obs;
  // The observer is attached after SetUp, so CreateRepo is missing from its list although the call
  // figures count it.
  m->SetObserver(&obs);
  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, newOp("op-1")));
  ASSERT_TRUE(store_->Operations()->GetOperation(ctx_, "op-1"));
  auto missing = store_->Operations()->GetOperation(ctx_, "nope");
  ASSERT_FALSE(missing);
  // A default-constructed operation has no ID or repository and is turned down with a sentinel
  // error. It still counts as a CreateOperation call.
  auto invalid = store_->Operations()->CreateOperation(ctx_, core::Operation{});
  ASSERT_FALSE(invalid);
  // A server refusal: the operation names a repository that does not exist (23503).
  auto orphan = newOp("op-2");
  // Only the repository differs from a valid operation, so the insert fails on the foreign key.
  // The expected code below is "23", the class of SQLSTATE 23503, and not the full five
  // characters.
  orphan.RepoID = "no-such-repo";
  ASSERT_FALSE(store_->Operations()->CreateOperation(ctx_, orphan));
  // An ended context.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  // The context has ended before the call starts, yet the call is still counted and is recorded
  // with kind "context" and code "canceled", although op-1 exists.
  ASSERT_FALSE(store_->Operations()->GetOperation(done, "op-1"));
  // The read uses the unit's own accessor and is recorded under the same name as a read outside a
  // unit. Returning an empty Error reports success to Transact, which adds no entry of its own to
  // the observer's list.
  ASSERT_FALSE(store_->Transact(ctx_, [&](storage::UnitStores& u) -> Error {
    auto got = u.Operations()->GetOperation(ctx_, "op-1");
    return got ? Error() : got.error();
  }));
  // The store keeps a pointer to a local object, so it is withdrawn before obs goes out of scope.
  // The calls made further down then no longer reach it.
  m->SetObserver(nullptr);

  CallFigures f = m->Calls();
  EXPECT_EQ(callCount(f, "CreateRepo"), 1u);
  // The three creations are the good one, the empty one and the orphan. The four GetOperation
  // calls are the hit, the unknown ID, the cancelled one and the one inside the unit.
  EXPECT_EQ(callCount(f, "CreateOperation"), 3u);
  EXPECT_EQ(callCount(f, "GetOperation"), 4u);
  EXPECT_EQ(errorCount(f, "GetOperation", "sentinel", "ErrOperationNotFound"), 1u);
  EXPECT_EQ(errorCount(f, "CreateOperation", "sentinel", "ErrInvalidOperation"), 1u);
  EXPECT_EQ(errorCount(f, "CreateOperation", "server", "23"), 1u);
  EXPECT_EQ(errorCount(f, "GetOperation", "context", "canceled"), 1u);
  for (const auto& c : f.Calls) {
    std::uint64_t inBuckets = 0;
    // The buckets in the figures are not cumulative, unlike the rendered ones: each call lands in
    // one bucket, so their plain sum has to equal the count, failed calls included.
    for (auto b : c.Latency.buckets) inBuckets += b;
    EXPECT_EQ(inBuckets, c.Count) << c.Call;
  }

  {
    std::lock_guard lock(obs.mu);
    const std::vector<std::string> want = {
        "CreateOperation ok ",
        "GetOperation ok ",
        "GetOperation sentinel ErrOperationNotFound",
        "CreateOperation sentinel ErrInvalidOperation",
        "CreateOperation server 23",
        "GetOperation context canceled",
        "GetOperation ok ",
    };
    EXPECT_EQ(obs.seen, want);
    EXPECT_FALSE(obs.bad);
  }

  m->SetRecording(false);
  // With recording off the call itself still works. The count stays at 4 after recording is
  // switched on again, so the call is not added later.
  ASSERT_TRUE(store_->Operations()->GetOperation(ctx_, "op-1"));
  m->SetRecording(true);
  EXPECT_EQ(callCount(m->Calls(), "GetOperation"), 4u);

  storage::MetricsSnapshot snap;
  snap.Pool = m->Pool();
  snap.Calls = m->Calls();
  const std::string text = storage::RenderPrometheus(snap);
  EXPECT_NE(text.find("velk_store_calls_total{call=\"GetOperation\"} 4\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("velk_store_call_errors_total{call=\"GetOperation\",kind=\"sentinel\","
                      "code=\"ErrOperationNotFound\"} 1\n"),
            std::string::npos)
      << text;
  // Up was not set on this snapshot, so it renders as 0 even though the pool and call figures come
  // from a working store.
  EXPECT_NE(text.find("velk_up 0\n"), std::string::npos) << text;
}

// Calls from many threads at once: no count is lost.
TEST_F(MetricsTest, CountsConcurrentCalls) {
  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, newOp("op-1")));
  constexpr int kThreads = 4, kCalls = 50;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) (void)store_->Operations()->GetOperation(ctx_, "op-1");
    });
  }
  // Clearing the vector destroys the jthreads, which joins them. The figures must not be read
  // before that, or calls still running would be missing from the expected 4 * 50 = 200.
  threads.clear();
  EXPECT_EQ(callCount(store_->Metrics()->Calls(), "GetOperation"), kThreads * kCalls);
}

// A caller that finds the only connection taken waits, and is counted; statements repeated on
// one connection hit its cache.
TEST(PoolFigures, WaitsConnectsAndStatementCache) {
  PgSchema schema;
  ASSERT_TRUE(schema.ok());
  // The DSN may be a URL or a list of keywords, and the option is appended in the matching form.
  // The "&" form relies on the URL already having a query part.
  auto opened = pg::Pool::Open(schema.DSN() + (schema.DSN().find("://") != std::string::npos
                                                   ? "&pool_max_conns=1"
                                                   : " pool_max_conns=1"));
  ASSERT_TRUE(opened) << opened.error().Message();
  pg::Pool& pool = **opened;
  const Context ctx = Background();
  // The same text runs three times on the one connection: the first run misses the statement cache
  // and the next two hit it, which gives the 1 miss and 2 hits expected below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Exec(ctx, "SELECT $1::int", {std::int64_t{i}}));
  // The open transaction holds the only connection until the rollback, which forces the next
  // caller to wait.
  auto tx = pool.Begin(ctx);
  ASSERT_TRUE(tx);
  std::atomic<bool> waited{false};
  std::jthread waiter([&] {
    auto [short_ctx, cancel] = WithTimeout(ctx, 300ms);
    // Exec fails when the 300ms run out without a connection, and that failure is what sets
    // waited. The statement never runs, so the cache figures are unaffected.
    waited = !pool.Exec(short_ctx, "SELECT 1");
    cancel();
  });
  // The waiter shows in the gauge while it sleeps.
  bool sawWaiting = false;
  // The polling lasts at least 100 * 5ms = 500ms if nothing is seen, longer than the waiter's
  // 300ms, so it covers the whole wait.
  for (int i = 0; i < 100 && !sawWaiting; ++i) {
    sawWaiting = pool.Figures().waiting_callers == 1;
    if (!sawWaiting) std::this_thread::sleep_for(5ms);
  }
  // Joining first makes waited final and lets the gauge drop back to 0 before the figures are
  // read.
  waiter.join();
  EXPECT_TRUE(sawWaiting);
  EXPECT_TRUE(waited);
  const pg::PoolFigures busy = pool.Figures();
  EXPECT_EQ(busy.open_conns, 1);
  EXPECT_EQ(busy.in_use_conns, 1);
  EXPECT_EQ(busy.waiting_callers, 0);
  EXPECT_EQ(busy.waits_total, 1u);
  EXPECT_EQ(busy.wait_seconds.count, 1u);
  // The wait counts although it ended in a timeout. The bound is a little under the 300ms limit to
  // leave room for timing differences.
  EXPECT_GE(busy.wait_seconds.sum_seconds, 0.25);
  ASSERT_FALSE(tx->Rollback(ctx));

  const pg::PoolFigures f = pool.Figures();
  EXPECT_EQ(f.max_conns, 1);
  // After the rollback the same connection is idle again, and connects_total is still 1: nothing
  // was reopened along the way.
  EXPECT_EQ(f.idle_conns, 1);
  EXPECT_EQ(f.in_use_conns, 0);
  EXPECT_EQ(f.connects_total, 1u);
  EXPECT_EQ(f.connect_failures_total, 0u);
  EXPECT_EQ(f.statement_cache_misses_total, 1u);
  EXPECT_EQ(f.statement_cache_hits_total, 2u);
  EXPECT_FALSE(f.statement_cache_off);
  // The pool's older figures read the same.
  EXPECT_EQ(pool.Stats().open_conns, 1);
}

// A backend the server ended while idle is discarded as killed; a call whose context ends
// mid-statement sends a cancel request.
TEST(PoolFigures, DiscardsByCauseAndCancels) {
  PgSchema schema;
  ASSERT_TRUE(schema.ok());
  auto opened = pg::Pool::Open(schema.DSN());
  ASSERT_TRUE(opened);
  pg::Pool& pool = **opened;
  const Context ctx = Background();
  std::int64_t pid = 0;
  // Reads the server process ID of the pooled connection, which then goes back to the pool and
  // sits idle there.
  ASSERT_FALSE(pool.QueryRow(ctx, "SELECT pg_backend_pid()::bigint").Scan({&pid}));
  // pg_terminate_backend only sends a signal and returns, so the loop below waits until the
  // process has left pg_stat_activity. The admin connection is used because the pool's own is the
  // one being ended.
  ASSERT_TRUE(schema.admin().Exec(ctx, "SELECT pg_terminate_backend($1::int)", {pid}));
  // Gone from the server before the pool hands the connection out again.
  for (std::int64_t left = 1; left != 0;) {
    ASSERT_FALSE(
        schema.admin()
            .QueryRow(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {pid})
            .Scan({&left}));
    if (left != 0) std::this_thread::sleep_for(10ms);
  }
  // The row can disappear slightly before the closed socket is noticed on this side, so a short
  // margin follows.
  std::this_thread::sleep_for(20ms);
  // Ping succeeds because the pool drops the dead connection and uses another. The caller sees no
  // error; only the discard counter shows what happened.
  ASSERT_FALSE(pool.Ping(ctx));
  EXPECT_EQ(pool.Figures().discarded_total[static_cast<int>(pg::DiscardCause::kKilled)], 1u);

  auto [short_ctx, cancel] = WithTimeout(ctx, 100ms);
  // The 100ms limit ends while the server is still in its 5 second sleep, so the call fails
  // mid-statement and one cancel request is counted.
  ASSERT_FALSE(pool.Exec(short_ctx, "SELECT pg_sleep(5)"));
  cancel();
  EXPECT_EQ(pool.Figures().cancel_requests_total, 1u);
}

// The snapshot counts live rows and measures ages on the server's clock.
TEST_F(MetricsTest, QueueHealthCountsAndAges) {
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::RecoveryMigration()));
  auto before = store_->Health()->ReadQueueHealth(ctx_, {});
  ASSERT_TRUE(before) << before.error().Message();
  // Before the outbound migration the snapshot still succeeds and leaves the outbound part without
  // a value, which keeps "not installed" distinct from zero.
  ASSERT_TRUE(before->OutboundFigures.has_value() == false);
  EXPECT_EQ(before->OperationsQueued, 0);
  EXPECT_EQ(before->OldestQueuedOperationAgeSeconds, 0);

  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::OutboundMigration()));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, newOp(fmt::format("op-{}", i))));
  }
  // The table name carries its schema, so the updates do not depend on the search path of the
  // admin connection.
  const std::string ops = fmt::format("\"{}\".operations", schema_.name());
  ASSERT_TRUE(schema_.admin().Exec(
      ctx_, fmt::format("UPDATE {} SET created_at = now() - interval '90 seconds' WHERE id='op-0'",
                        ops)));
  // Two running: one touched just now, one 40 minutes ago (past the default threshold of 30);
  // one finished (history).
  ASSERT_TRUE(schema_.admin().Exec(
      ctx_, fmt::format("UPDATE {} SET state='running', updated_at=now() WHERE id='op-1'", ops)));
  ASSERT_TRUE(schema_.admin().Exec(
      ctx_, fmt::format("UPDATE {} SET state='running', updated_at=now() - interval '40 minutes' "
                        "WHERE id='op-2'",
                        ops)));
  ASSERT_TRUE(schema_.admin().Exec(
      ctx_, fmt::format("UPDATE {} SET state='succeeded' WHERE id='op-3'", ops)));

  auto h = store_->Health()->ReadQueueHealth(ctx_, {});
  ASSERT_TRUE(h) << h.error().Message();
  // Of the five operations, op-0 and op-4 are still queued, op-1 and op-2 are running, and op-3
  // has finished. Only op-2, at 40 minutes, is stale. The oldest queued age comes from op-0, with
  // 5 seconds of tolerance for the time the test takes.
  EXPECT_EQ(h->OperationsQueued, 2);
  EXPECT_EQ(h->OperationsRunning, 2);
  EXPECT_EQ(h->OperationsRunningStale, 1);
  EXPECT_NEAR(h->OldestQueuedOperationAgeSeconds, 90, 5);
  ASSERT_TRUE(h->OutboundFigures.has_value());
  EXPECT_EQ(h->OutboundFigures->EventsDead, 0);

  storage::MetricsSnapshot snap;
  snap.Health = *h;
  snap.Up = true;
  const std::string text = storage::RenderPrometheus(snap);
  EXPECT_NE(text.find("velk_operations_queued 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("velk_up 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("velk_claims_expired{queue=\"events\"} 0\n"), std::string::npos) << text;
}

// Pending events are the live ones: a dead letter neither counts as pending nor keeps the
// oldest age climbing (it has its own gauge), while an event waiting for its retry is pending.
// A delivery in "sending" under a claim that has not expired is its sender's, not stale, however
// long ago it changed; without a claim, or under an expired one, it is stale.
TEST_F(MetricsTest, QueueHealthPendingIsLiveAndStaleIsUnclaimed) {
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::RecoveryMigration()));
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::OutboundMigration()));
  // The text passes through fmt::format, so the doubled braces become an empty JSON object and the
  // single pair takes the schema name. Each row differs from its neighbours in the one condition
  // it tests.
  auto seeded = schema_.admin().Exec(ctx_, fmt::format(R"sql(
SET search_path TO "{}";
INSERT INTO operation_events (id, type, subject, payload, created_at, published_at,
                              attempt_count, next_attempt_at, dead_at)
VALUES ('live', 't', 's', '{{}}', now() - interval '60 seconds', NULL, 0, NULL, NULL),
       ('retrying', 't', 's', '{{}}', now() - interval '30 seconds', NULL, 2,
        now() + interval '5 minutes', NULL),
       ('dead', 't', 's', '{{}}', now() - interval '3 days', NULL, 5, NULL,
        now() - interval '2 days'),
       ('published', 't', 's', '{{}}', now() - interval '4 days', now(), 0, NULL, NULL);
INSERT INTO webhook_deliveries (id, event_id, subscription_id, status, attempt_count,
                                next_attempt_at, last_status_code, last_error, created_at,
                                updated_at, claim_expires_at)
VALUES ('unclaimed', 'e1', 'sub', 'sending', 1, now(), 0, '', now() - interval '1 hour',
        now() - interval '20 minutes', NULL),
       ('live-claim', 'e2', 'sub', 'sending', 1, now(), 0, '', now() - interval '1 hour',
        now() - interval '20 minutes', now() + interval '30 minutes'),
       ('expired-claim', 'e3', 'sub', 'sending', 1, now(), 0, '', now() - interval '1 hour',
        now() - interval '20 minutes', now() - interval '1 minute'),
       ('recent', 'e4', 'sub', 'sending', 1, now(), 0, '', now(), now(), NULL);
)sql",
                                                       schema_.name()));
  ASSERT_TRUE(seeded) << seeded.error().Message();

  auto h = store_->Health()->ReadQueueHealth(ctx_, {});
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(h->OutboundFigures.has_value());
  // Pending are 'live' and 'retrying'. The dead and published rows are older, so counting either
  // would also push the oldest age from 60 seconds to days.
  EXPECT_EQ(h->EventsPending, 2);
  EXPECT_NEAR(h->OldestPendingEventAgeSeconds, 60, 5);
  EXPECT_EQ(h->OutboundFigures->EventsDead, 1);
  EXPECT_EQ(h->DeliveriesSending, 4);
  // Stale are 'unclaimed' and 'expired-claim', both unchanged for 20 minutes. 'recent' has no
  // claim either but changed just now. A missing claim does not count as an expired one, so the
  // next figure is 1.
  EXPECT_EQ(h->DeliveriesSendingStale, 2);
  EXPECT_EQ(h->OutboundFigures->DeliveriesClaimsExpired, 1);
}

// Waiting operations in the snapshot (retries apart from scheduled runs, and how late the most
// overdue is), absent before the lifecycle migration; and the ends that the lifecycle calls
// report, counted by operation type: a retry, a permanent failure, and a failure with no
// attempts left, each under its own type.
TEST_F(MetricsTest, WaitingOperationsAndEndsByType) {
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::RecoveryMigration()));
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::OutboundMigration()));
  auto without = store_->Health()->ReadQueueHealth(ctx_, {});
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_FALSE(without->LifecycleFigures.has_value());
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::LifecycleMigration()));
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::BatchAttemptsMigration()));

  // Each operation will end in a different way and has its own type, so an end counted under the
  // wrong type shows up in the rendered lines.
  const std::pair<const char*, core::OperationType> ops[] = {
      {"op-fetch", core::OperationType::Fetch()},
      {"op-clone", core::OperationType::Clone()},
      {"op-push", core::OperationType::Push()}};
  for (const auto& [id, type] : ops) {
    core::Operation op = newOp(id);
    op.Type = type;
    ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, op));
  }
  storage::OperationLifecycleStore* lc = store_->OperationLifecycle();
  const Time now = Time::Now();
  // Due an hour after now, so the claim below does not take it and returns 3 operations, not 4. It
  // stays behind as the scheduled one.
  auto scheduled = lc->ScheduleOperation(ctx_, newOp("op-later"), now.Add(1h));
  ASSERT_TRUE(scheduled) << scheduled.error().Message();
  auto claimed = lc->ClaimOperations(ctx_, {.Now = now, .Limit = 10, .Worker = "w"});
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 3u);
  std::map<std::string, storage::OperationClaim> claims;
  // Claims are looked up by operation ID, so the test does not depend on the order in which they
  // are returned.
  for (const auto& c : *claimed) claims[c.Claim.ID] = c.Claim;
  storage::RetryPolicy again;
  again.MaxAttempts = 3;
  storage::RetryPolicy once;
  // One attempt is allowed and the claim has already used it, so a retry under this policy ends
  // the operation as attempts_exhausted. Under the policy with three, the same first failure
  // leaves it waiting for a retry.
  once.MaxAttempts = 1;
  ASSERT_TRUE(lc->RetryClaim(ctx_, {claims["op-fetch"], "reset"}, again, now));
  ASSERT_TRUE(
      lc->FailClaims(ctx_, std::vector<storage::ClaimEnd>{{claims["op-clone"], "bad"}}, now));
  ASSERT_TRUE(lc->RetryClaims(ctx_, std::vector<storage::ClaimEnd>{{claims["op-push"], "down"}},
                              once, now));
  // The retry is overdue by two minutes on the server's clock.
  ASSERT_TRUE(schema_.admin().Exec(
      ctx_, fmt::format("UPDATE \"{}\".operations SET due_at = now() - interval '120 seconds' "
                        "WHERE id = 'op-fetch'",
                        schema_.name())));

  auto h = store_->Health()->ReadQueueHealth(ctx_, {});
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(h->LifecycleFigures.has_value());
  EXPECT_EQ(h->LifecycleFigures->OperationsWaitingRetry, 1);
  EXPECT_EQ(h->LifecycleFigures->OperationsScheduled, 1);
  // The age comes from op-fetch, overdue by 120 seconds. op-later is due in the future and adds
  // nothing to it.
  EXPECT_NEAR(h->LifecycleFigures->OldestDueAgeSeconds, 120, 5);
  // Neither the retry nor the scheduled run counts as queued; each is reported only in its own
  // waiting figure.
  EXPECT_EQ(h->OperationsQueued, 0);

  storage::MetricsSnapshot snap;
  snap.Health = *h;
  snap.Calls = store_->Metrics()->Calls();
  snap.Up = true;
  const std::string text = storage::RenderPrometheus(snap);
  // The lines with 0 matter too: a type without such an end is still rendered, as agent_run shows,
  // although no operation of that type was created.
  for (const char* line : {
           "velk_operations_waiting{reason=\"retry\"} 1\n",
           "velk_operations_waiting{reason=\"scheduled\"} 1\n",
           "velk_operation_retries_total{type=\"fetch\"} 1\n",
           "velk_operation_retries_total{type=\"clone\"} 0\n",
           "velk_operation_failures_total{type=\"clone\",reason=\"permanent\"} 1\n",
           "velk_operation_failures_total{type=\"clone\",reason=\"attempts_exhausted\"} 0\n",
           "velk_operation_failures_total{type=\"push\",reason=\"attempts_exhausted\"} 1\n",
           "velk_operation_failures_total{type=\"fetch\",reason=\"permanent\"} 0\n",
           "velk_operation_failures_total{type=\"agent_run\",reason=\"permanent\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.find("type=\"other\""), std::string::npos) << text;
}

}  // namespace
}  // namespace velk::testing

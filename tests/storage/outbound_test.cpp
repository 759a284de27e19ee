// The outbound stores against the real server: events claimed in creation order under tokens
// that fence marks and releases, batch marks that report what they refused, retries and dead
// letters, relays in parallel publishing each event once, the event waiter; deliveries claimed
// with an expiry, lost claims counted until a poison delivery goes dead, fenced outcomes, the
// rescue of contract picks left in "sending"; and the retry policy.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/outbound/postgres_outbound.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/retry_policy.hpp"

namespace velk::storage {
namespace {

using velk::testing::errorOf;
using velk::testing::startSignal;

using namespace std::chrono_literals;

const Time kBase = Time::Unix(1'700'000'000, 0);

Time at(std::chrono::milliseconds offset) {
  return kBase.Add(offset);
}

ClaimRequest claimAt(Time now, std::int64_t limit, std::int64_t maxAttempts = 5,
                     Duration leaseFor = 1min) {
  return {.Now = now, .LeaseFor = leaseFor, .Limit = limit, .MaxAttempts = maxAttempts};
}

// ---- without a server ----

TEST(RetryPolicy, CeilingDoublesUpToTheCapAndJitterScalesIt) {
  const RetryPolicy p{.BaseDelay = 100ms, .MaxDelay = 1s, .MaxAttempts = 4};
  struct Case {
    std::int64_t failed;
    Duration ceiling;
  };
  const Case cases[] = {{-3, 100ms}, {0, 100ms}, {1, 100ms}, {2, 200ms},
                        {4, 800ms},  {5, 1s},    {6, 1s},    {1'000'000'000, 1s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    EXPECT_EQ(p.Ceiling(c.failed), c.ceiling);
    EXPECT_EQ(p.Backoff(c.failed, 0.0), Duration::zero());
    EXPECT_EQ(p.Backoff(c.failed, 0.5), c.ceiling / 2);
    // Out of range and NaN draws are clamped into [0, 1): never above the ceiling.
    EXPECT_LT(p.Backoff(c.failed, 1.0), c.ceiling);
    EXPECT_GE(p.Backoff(c.failed, 1.0), c.ceiling * 99 / 100);
    EXPECT_EQ(p.Backoff(c.failed, -2.0), Duration::zero());
    EXPECT_EQ(p.Backoff(c.failed, std::nan("")), Duration::zero());
  }
  // A ceiling of hours does not overflow while doubling.
  const RetryPolicy big{.BaseDelay = 1h, .MaxDelay = Duration::max(), .MaxAttempts = 100};
  EXPECT_EQ(big.Ceiling(22), std::chrono::hours(1) * (std::int64_t{1} << 21));
  EXPECT_EQ(big.Ceiling(23), Duration::max());
  EXPECT_EQ(big.Ceiling(200), Duration::max());

  EXPECT_FALSE(p.Exhausted(3));
  EXPECT_TRUE(p.Exhausted(4));
  EXPECT_TRUE(p.Exhausted(5));

  // Draws spread over the range.
  std::set<std::int64_t> tenths;
  for (int i = 0; i < 200; ++i) {
    const double u = JitterUnit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    tenths.insert(static_cast<std::int64_t>(u * 10));
  }
  EXPECT_EQ(tenths.size(), 10u);
}

TEST(RetryPolicy, ValidateNamesTheBadField) {
  struct Case {
    RetryPolicy policy;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{.BaseDelay = 0s}, "invalid claim: retry base delay must be positive"},
      {{.BaseDelay = 2s, .MaxDelay = 1s},
       "invalid claim: retry max delay must be at least the base delay"},
      {{.MaxAttempts = 0}, "invalid claim: retry max attempts must be positive"},
  };
  for (const Case& c : cases) {
    const Error err = c.policy.Validate();
    EXPECT_EQ(err.Message(), c.text);
    if (!c.text.empty()) {
      EXPECT_TRUE(Is(err, ErrInvalidClaim));
    }
  }
}

TEST(OutboundValidation, RejectsBadInputBeforeAnyStatement) {
  pgEventRelayStore relay(nullptr);
  pgWebhookQueueStore queue(nullptr);
  const Context ctx = Background();
  const EventClaim twice[] = {{"ev-1", 1}, {" ev-1 ", 2}};
  const EventRetry retry{.LastError = "x", .NextAttemptAt = kBase, .MaxAttempts = 3};
  struct Case {
    const char* name;
    Error err;
    std::string text;
  };
  const Case cases[] = {
      {"claim zero limit", errorOf(relay.ClaimEvents(ctx, claimAt(kBase, 0))),
       "invalid claim: limit must be positive"},
      {"claim zero lease", errorOf(relay.ClaimEvents(ctx, claimAt(kBase, 1, 5, 0s))),
       "invalid claim: lease must be positive"},
      {"claim zero attempts", errorOf(queue.ClaimDeliveries(ctx, claimAt(kBase, 1, 0))),
       "invalid claim: max attempts must be positive"},
      {"mark blank id", errorOf(relay.MarkEventPublished(ctx, {" ", 1}, kBase)),
       "invalid claim: event_id is required"},
      {"mark token zero", errorOf(relay.MarkEventPublished(ctx, {"ev-1", 0}, kBase)),
       "invalid claim: token must be positive"},
      {"batch twice", errorOf(relay.MarkEventsPublished(ctx, twice, kBase)),
       "invalid claim: event ev-1 given twice"},
      {"release zero attempts",
       errorOf(relay.ReleaseEventClaim(ctx, {"ev-1", 1}, {.MaxAttempts = 0}, kBase)),
       "invalid claim: max attempts must be positive"},
      {"release token", errorOf(relay.ReleaseEventClaim(ctx, {"ev-1", -1}, retry, kBase)),
       "invalid claim: token must be positive"},
      {"dead events limit", errorOf(relay.ListDeadEvents(ctx, 0)),
       "invalid claim: limit must be positive"},
      {"requeue blank", errorOf(relay.RequeueDeadEvent(ctx, "\t", kBase)),
       "invalid claim: event_id is required"},
      {"outcome status",
       errorOf(queue.RecordClaimedOutcome(
           ctx, {"d-1", 1}, {.Status = core::WebhookDeliveryStatus::Sending()}, kBase)),
       "invalid claim: outcome status \"sending\" is not succeeded, retryable or dead"},
      {"outcome blank id",
       errorOf(queue.RecordClaimedOutcome(
           ctx, {"", 1}, {.Status = core::WebhookDeliveryStatus::Succeeded()}, kBase)),
       "invalid claim: delivery id is required"},
      {"rescue limit", errorOf(queue.RescueStalledDeliveries(ctx, kBase, kBase, 0, 3)),
       "invalid claim: limit must be positive"},
      {"rescue attempts", errorOf(queue.RescueStalledDeliveries(ctx, kBase, kBase, 1, 0)),
       "invalid claim: max attempts must be positive"},
      {"dead deliveries limit", errorOf(queue.ListDeadDeliveries(ctx, -1)),
       "invalid claim: limit must be positive"},
      {"requeue delivery blank", errorOf(queue.RequeueDeadDelivery(ctx, " ", kBase)),
       "invalid claim: delivery id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(c.err, ErrInvalidClaim)) << c.err.Message();
    EXPECT_EQ(c.err.Message(), c.text);
  }
  // Nothing to mark is no statement and no error.
  auto none = relay.MarkEventsPublished(ctx, {}, kBase);
  ASSERT_TRUE(none) << errorOf(none).Message();
  EXPECT_TRUE(none->Published.empty() && none->Refused.empty());
}

TEST(OutboundValidation, TextArrayLiteralEscapesQuotesAndBackslashes) {
  const std::vector<std::string> items = {"a", "", "with,comma", "q\"uote", "back\\slash", "{}"};
  EXPECT_EQ(textArrayLiteral(items), R"({"a","","with,comma","q\"uote","back\\slash","{}"})");
  EXPECT_EQ(textArrayLiteral({}), "{}");
}

// ---- against the server ----

// A schema with the initial and the outbound migration.
class OutboundTest : public velk::testing::StoreTest {
 protected:
  void SetUp() override {
    velk::testing::StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(store_->ApplyMigration(ctx_, OutboundMigration()));
  }

  EventRelayStore& relay() { return *store_->EventRelay(); }
  OperationEventStore& outbox() { return *store_->OperationEvents(); }
  WebhookQueueStore& queue() { return *store_->WebhookQueue(); }
  WebhookDeliveryStore& deliveries() { return *store_->WebhookDeliveries(); }

  // Events "ev-0000".. created one millisecond apart from kBase, in id order.
  void seedEvents(int n) {
    auto seeded = schema_.admin().Exec(
        ctx_,
        fmt::format("INSERT INTO \"{}\".operation_events (id, operation_id, type, subject, "
                    "payload, created_at) SELECT format('ev-%s', lpad(i::text, 4, '0')), 'op-1', "
                    "'operation.started', 'op-1', '{{}}', $1::timestamptz + i * interval "
                    "'1 millisecond' FROM generate_series(0, {}) AS i",
                    schema_.name(), n - 1),
        {kBase});
    ASSERT_TRUE(seeded) << errorOf(seeded).Message();
  }

  // Deliveries "d-0000".. due one millisecond apart from kBase.
  void seedDeliveries(int n) {
    auto seeded = schema_.admin().Exec(
        ctx_,
        fmt::format("INSERT INTO \"{}\".webhook_deliveries (id, event_id, subscription_id, "
                    "status, attempt_count, next_attempt_at, last_status_code, last_error, "
                    "created_at, updated_at) SELECT format('d-%s', lpad(i::text, 4, '0')), "
                    "format('ev-%s', i), 'sub-1', 'pending', 0, $1::timestamptz + i * interval "
                    "'1 millisecond', 0, '', $1, $1 FROM generate_series(0, {}) AS i",
                    schema_.name(), n - 1),
        {kBase});
    ASSERT_TRUE(seeded) << errorOf(seeded).Message();
  }

  RelayEvent mustGetEvent(const std::string& id) {
    auto rows = schema_.admin().Query(
        ctx_,
        fmt::format("SELECT operation_id, id, type, subject, payload, created_at, published_at, "
                    "claim_token, claim_expires_at, attempt_count, last_error, next_attempt_at, "
                    "dead_at FROM \"{}\".operation_events WHERE id=$1",
                    schema_.name()),
        {id});
    EXPECT_TRUE(rows && rows->Next()) << id;
    if (!rows) return {};
    auto ev = scanRelayEvent(*rows);
    EXPECT_TRUE(ev) << errorOf(ev).Message();
    return ev ? *ev : RelayEvent{};
  }

  void adminExec(const std::string& sql, std::initializer_list<pg::Param> params = {}) {
    auto r = schema_.admin().Exec(ctx_, sql, params);
    ASSERT_TRUE(r) << errorOf(r).Message();
  }

  ClaimedDelivery mustGetDelivery(const std::string& id) {
    auto rows = schema_.admin().Query(
        ctx_,
        fmt::format("SELECT id, event_id, subscription_id, status, attempt_count, "
                    "next_attempt_at, last_status_code, last_error, created_at, updated_at, "
                    "claim_token, claim_expires_at FROM \"{}\".webhook_deliveries WHERE id=$1",
                    schema_.name()),
        {id});
    EXPECT_TRUE(rows && rows->Next()) << id;
    if (!rows) return {};
    auto d = scanClaimedDelivery(*rows);
    EXPECT_TRUE(d) << errorOf(d).Message();
    return d ? *d : ClaimedDelivery{};
  }

  static std::vector<std::string> idsOf(const std::vector<RelayEvent>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.Event.Event.ID);
    return ids;
  }
  static std::vector<std::string> idsOf(const std::vector<ClaimedDelivery>& ds) {
    std::vector<std::string> ids;
    for (const auto& d : ds) ids.push_back(d.Delivery.ID);
    return ids;
  }
};

TEST_F(OutboundTest, MigrationRepeatsAndContractCallsKeepTheirBehaviour) {
  ASSERT_FALSE(store_->ApplyMigration(ctx_, OutboundMigration()));
  ASSERT_FALSE(store_->ApplyMigration(ctx_, RecoveryMigration()));
  ASSERT_FALSE(store_->ApplyMigration(ctx_, OutboundMigration()));
  // The outbox contract: append, list pending, mark, as before.
  ASSERT_FALSE(outbox().AppendEvent(
      ctx_, {.Event = {.ID = "e1", .Type = "t", .Subject = "s", .CreatedAt = kBase}}));
  auto pending = outbox().ListPendingEvents(ctx_, 10);
  ASSERT_TRUE(pending && pending->size() == 1) << errorOf(pending).Message();
  EXPECT_EQ((*pending)[0].Event.Payload, "{}");
  auto marked = outbox().MarkPublished(ctx_, "e1", at(1s));
  ASSERT_TRUE(marked) << errorOf(marked).Message();
  EXPECT_EQ(marked->PublishedAt, at(1s));
  // The delivery contract: a pick still takes a due delivery and an outcome is recorded as given.
  seedDeliveries(1);
  auto picked = deliveries().PickPendingDeliveries(ctx_, 10, at(1s));
  ASSERT_TRUE(picked && picked->size() == 1) << errorOf(picked).Message();
  auto out = deliveries().RecordOutcome(ctx_, "d-0000", core::WebhookDeliveryStatus::Succeeded(),
                                        200, "", at(1s), at(2s));
  ASSERT_TRUE(out) << errorOf(out).Message();
  EXPECT_EQ(out->AttemptCount, 1);
}

TEST_F(OutboundTest, EventsClaimedInCreationOrderOncePerClaimAndAgainAfterExpiry) {
  seedEvents(5);
  auto first = relay().ClaimEvents(ctx_, claimAt(kBase, 3));
  ASSERT_TRUE(first) << errorOf(first).Message();
  EXPECT_EQ(idsOf(*first), (std::vector<std::string>{"ev-0000", "ev-0001", "ev-0002"}));
  for (const RelayEvent& e : *first) {
    EXPECT_EQ(e.Claim.Token, 1);
    EXPECT_EQ(e.Claim.EventID, e.Event.Event.ID);
    EXPECT_EQ(e.ClaimExpiresAt, at(1min));
    EXPECT_EQ(e.AttemptCount, 0);
    EXPECT_EQ(e.Event.OperationID, "op-1");
  }
  auto second = relay().ClaimEvents(ctx_, claimAt(at(1s), 10));
  ASSERT_TRUE(second) << errorOf(second).Message();
  EXPECT_EQ(idsOf(*second), (std::vector<std::string>{"ev-0003", "ev-0004"}));
  auto none = relay().ClaimEvents(ctx_, claimAt(at(59s), 10));
  ASSERT_TRUE(none && none->empty()) << errorOf(none).Message();

  // The first claims expire (at their instant, as leases do): taken again with a new token,
  // the lost claim counted as an attempt.
  auto again = relay().ClaimEvents(ctx_, claimAt(at(1min), 10));
  ASSERT_TRUE(again) << errorOf(again).Message();
  EXPECT_EQ(idsOf(*again), (std::vector<std::string>{"ev-0000", "ev-0001", "ev-0002"}));
  for (const RelayEvent& e : *again) {
    EXPECT_EQ(e.Claim.Token, 2);
    EXPECT_EQ(e.AttemptCount, 1);
    EXPECT_EQ(e.LastError, kEventClaimLost);
    EXPECT_EQ(e.ClaimExpiresAt, at(2min));
  }

  // The first holder of ev-0000 comes back: refused, and the new holder's claim stands.
  const Error late = errorOf(relay().MarkEventPublished(ctx_, (*first)[0].Claim, at(61s)));
  EXPECT_TRUE(Is(late, ErrEventClaimNotHeld)) << late.Message();
  EXPECT_EQ(late.Message(),
            "event claim not held: event ev-0000 was claimed again (claim 2, held 1)");
  EXPECT_EQ(mustGetEvent("ev-0000"), (*again)[0]);
  const Error lateRelease = errorOf(relay().ReleaseEventClaim(
      ctx_, (*first)[1].Claim, {.LastError = "x", .NextAttemptAt = at(1h), .MaxAttempts = 9},
      at(61s)));
  EXPECT_TRUE(Is(lateRelease, ErrEventClaimNotHeld)) << lateRelease.Message();
  EXPECT_EQ(mustGetEvent("ev-0001"), (*again)[1]);

  // A claim that expired but that nobody took again is still its holder's to mark.
  auto markedLate = relay().MarkEventPublished(ctx_, (*second)[0].Claim, at(10min));
  ASSERT_TRUE(markedLate) << errorOf(markedLate).Message();
  EXPECT_EQ(markedLate->Event.PublishedAt, at(10min));
  EXPECT_FALSE(markedLate->ClaimExpiresAt.has_value());
}

// Relays and senders claim over and over on the same connections: the server must keep one plan
// of each claim, not plan it again with each call's values, and that plan must read the claimed
// rows by key. Beside many live events, a call's own plan of the event claim looked far cheaper
// than the generic one when the limit and instant were plain parameters, so the server planned
// every call; and the generic plan, guessing a tenth of the table for an unknown limit,
// hash-joined a scan of the whole table to update the candidates.
TEST_F(OutboundTest, ClaimsKeepOnePlanThatReadsTheirRowsByKey) {
  adminExec(fmt::format("INSERT INTO \"{}\".operation_events (id, operation_id, type, subject, "
                        "payload, created_at) SELECT format('live-%s', i), 'op-1', "
                        "'operation.started', 'op-1', '{{}}', $1::timestamptz + i * interval "
                        "'1 millisecond' FROM generate_series(1, 20000) AS i",
                        schema_.name()),
            {kBase});
  adminExec(fmt::format("INSERT INTO \"{}\".webhook_deliveries (id, event_id, subscription_id, "
                        "status, attempt_count, next_attempt_at, last_status_code, last_error, "
                        "created_at, updated_at) SELECT format('live-%s', i), format('ev-%s', i), "
                        "'sub-1', 'pending', 0, $1::timestamptz + i * interval '1 millisecond', 0, "
                        "'', $1, $1 FROM generate_series(1, 20000) AS i",
                        schema_.name()),
            {kBase});
  adminExec(fmt::format("ANALYZE \"{}\".operation_events, \"{}\".webhook_deliveries",
                        schema_.name(), schema_.name()));
  struct Case {
    const char* name;
    std::string_view primaryKey;  // the index the update reads its rows through
    // A claim of 10 at `now` through the store on `conn` (every seeded row is due by then): the
    // number of rows it claimed.
    std::int64_t (*claim)(pg::Pool& conn, const Context& ctx, Time now);
  };
  const Case cases[] = {
      {"events", "operation_events_pkey",
       [](pg::Pool& conn, const Context& ctx, Time now) -> std::int64_t {
         auto got = pgEventRelayStore(&conn).ClaimEvents(ctx, claimAt(now, 10));
         EXPECT_TRUE(got) << errorOf(got).Message();
         return got ? static_cast<std::int64_t>(got->size()) : -1;
       }},
      {"deliveries", "webhook_deliveries_pkey",
       [](pg::Pool& conn, const Context& ctx, Time now) -> std::int64_t {
         auto got = pgWebhookQueueStore(&conn).ClaimDeliveries(ctx, claimAt(now, 10));
         EXPECT_TRUE(got) << errorOf(got).Message();
         return got ? static_cast<std::int64_t>(got->size()) : -1;
       }},
  };
  const std::string dsn = schema_.DSN();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection, so that the claims and the looks at their prepared statement share it.
    auto pool = velk::testing::OpenOneConnectionPool(dsn);
    ASSERT_TRUE(pool) << errorOf(pool).Message();
    pg::Pool& conn = **pool;
    constexpr int kCalls = 8;
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(c.claim(conn, ctx_, at(1h + std::chrono::seconds(i))), 10);
    }
    const std::vector<velk::testing::PreparedStatement> prepared =
        velk::testing::PreparedStatements(conn, ctx_);
    ASSERT_EQ(prepared.size(), 1u) << "the claim is one statement";
    const velk::testing::PreparedStatement& p = prepared.front();
    // The server plans the first five calls with their values, then keeps the generic plan.
    EXPECT_EQ(p.generic + p.custom, kCalls);
    EXPECT_GT(p.generic, 0) << "planned afresh on each of " << p.custom << " calls";

    // The generic plan (shown whatever the arguments; EXPLAIN runs nothing) reads the
    // candidates through indexes only, and the rows it updates through the primary key.
    const std::string plan = velk::testing::GenericPlan(conn, ctx_, p);
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    EXPECT_NE(plan.find(c.primaryKey), std::string::npos) << plan;
  }
}

TEST_F(OutboundTest, MarksAreFencedSingleAndBatchAndRefusalsChangeNothing) {
  seedEvents(6);
  auto claimed = relay().ClaimEvents(ctx_, claimAt(kBase, 6));
  ASSERT_TRUE(claimed && claimed->size() == 6) << errorOf(claimed).Message();
  const auto claim = [&](int i) { return (*claimed)[static_cast<std::size_t>(i)].Claim; };

  // ev-0000 published, ev-0001 released after a failed publish, ev-0002 claimed again.
  ASSERT_TRUE(relay().MarkEventPublished(ctx_, claim(0), at(1s)));
  ASSERT_TRUE(relay().ReleaseEventClaim(
      ctx_, claim(1), {.LastError = "broker down", .NextAttemptAt = at(1h), .MaxAttempts = 5},
      at(1s)));
  adminExec(fmt::format(
      "UPDATE \"{}\".operation_events SET claim_token = claim_token + 1 WHERE id = 'ev-0002'",
      schema_.name()));

  struct Case {
    const char* name;
    EventClaim claim;
    const Sentinel* want;
    std::string text;
  };
  const Case cases[] = {
      {"published", claim(0), &ErrEventClaimNotHeld,
       fmt::format("event claim not held: event ev-0000 already published at {}", at(1s))},
      {"released", claim(1), &ErrEventClaimNotHeld,
       "event claim not held: event ev-0001 claim 1 was released"},
      {"claimed again", claim(2), &ErrEventClaimNotHeld,
       "event claim not held: event ev-0002 was claimed again (claim 2, held 1)"},
      {"unknown", {"nope", 1}, &ErrOperationNotFound, "operation not found: event nope not found"},
  };
  std::map<std::string, RelayEvent> before;
  for (int i = 0; i < 3; ++i) before[claim(i).EventID] = mustGetEvent(claim(i).EventID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = errorOf(relay().MarkEventPublished(ctx_, c.claim, at(2s)));
    EXPECT_TRUE(Is(err, *c.want)) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
  }

  // The batch: the same refusals, in the order given, beside three claims that pass.
  std::vector<EventClaim> batch = {claim(3),       cases[0].claim, claim(4), cases[1].claim,
                                   cases[2].claim, cases[3].claim, claim(5)};
  auto result = relay().MarkEventsPublished(ctx_, batch, at(3s));
  ASSERT_TRUE(result) << errorOf(result).Message();
  EXPECT_EQ(result->Published, (std::vector<EventClaim>{claim(3), claim(4), claim(5)}));
  ASSERT_EQ(result->Refused.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(result->Refused[i].Claim, cases[i].claim);
    EXPECT_TRUE(Is(result->Refused[i].Reason, *cases[i].want));
    EXPECT_EQ(result->Refused[i].Reason.Message(), cases[i].text);
  }
  for (const auto& [id, row] : before) EXPECT_EQ(mustGetEvent(id), row) << id << " changed";
  for (int i = 3; i < 6; ++i) {
    const RelayEvent e = mustGetEvent(claim(i).EventID);
    EXPECT_EQ(e.Event.PublishedAt, at(3s));
    EXPECT_FALSE(e.ClaimExpiresAt.has_value());
  }
  // A retried batch (its answer lost) marks nothing twice.
  auto retried = relay().MarkEventsPublished(ctx_, batch, at(4s));
  ASSERT_TRUE(retried) << errorOf(retried).Message();
  EXPECT_TRUE(retried->Published.empty());
  EXPECT_EQ(retried->Refused.size(), batch.size());
  EXPECT_EQ(mustGetEvent("ev-0003").Event.PublishedAt, at(3s));
}

TEST_F(OutboundTest, FailedPublishesBackOffThenGoDeadAndARequeueBringsThemBack) {
  seedEvents(1);
  const EventRetry retry{.LastError = "broker refused", .MaxAttempts = 3};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const Time now = at(std::chrono::minutes(attempt * 10));
    auto got = relay().ClaimEvents(ctx_, claimAt(now, 1));
    ASSERT_TRUE(got && got->size() == 1) << errorOf(got).Message();
    ASSERT_EQ((*got)[0].Event.Event.ID, "ev-0000");
    EventRetry r = retry;
    r.NextAttemptAt = now.Add(5min);
    auto released = relay().ReleaseEventClaim(ctx_, (*got)[0].Claim, r, now);
    ASSERT_TRUE(released) << errorOf(released).Message();
    EXPECT_EQ(released->AttemptCount, attempt);
    EXPECT_EQ(released->LastError, "broker refused");
    EXPECT_FALSE(released->ClaimExpiresAt.has_value());
    if (attempt < 3) {
      EXPECT_FALSE(released->DeadAt.has_value());
      // Not claimable before its next attempt.
      auto early = relay().ClaimEvents(ctx_, claimAt(now.Add(4min), 10));
      ASSERT_TRUE(early && early->empty()) << errorOf(early).Message();
    } else {
      EXPECT_EQ(released->DeadAt, now);
    }
  }
  // Dead: never claimed, listed, and not requeued twice.
  auto none = relay().ClaimEvents(ctx_, claimAt(at(10h), 10));
  ASSERT_TRUE(none && none->empty()) << errorOf(none).Message();
  auto dead = relay().ListDeadEvents(ctx_, 10);
  ASSERT_TRUE(dead) << errorOf(dead).Message();
  EXPECT_EQ(idsOf(*dead), std::vector<std::string>{"ev-0000"});
  EXPECT_EQ((*dead)[0].AttemptCount, 3);

  auto requeued = relay().RequeueDeadEvent(ctx_, " ev-0000 ", at(11h));
  ASSERT_TRUE(requeued) << errorOf(requeued).Message();
  EXPECT_FALSE(requeued->DeadAt.has_value());
  EXPECT_EQ(requeued->AttemptCount, 0);
  EXPECT_EQ(requeued->NextAttemptAt, at(11h));
  const Error notDead = errorOf(relay().RequeueDeadEvent(ctx_, "ev-0000", at(11h)));
  EXPECT_TRUE(Is(notDead, ErrNotDeadLetter)) << notDead.Message();
  EXPECT_EQ(notDead.Message(), "not a dead letter: event ev-0000 is alive");
  const Error unknown = errorOf(relay().RequeueDeadEvent(ctx_, "nope", at(11h)));
  EXPECT_TRUE(Is(unknown, ErrOperationNotFound)) << unknown.Message();
  auto back = relay().ClaimEvents(ctx_, claimAt(at(11h), 1));
  ASSERT_TRUE(back && back->size() == 1) << errorOf(back).Message();
  EXPECT_EQ((*back)[0].Event.Event.ID, "ev-0000");
  EXPECT_EQ((*back)[0].Claim.Token, 4);

  // An event whose claims keep expiring (its relay dies on it) goes dead at the claim that
  // counts its last attempt, and that claim does not return it.
  auto lostOnce = relay().ClaimEvents(ctx_, claimAt(at(12h), 1, 2));
  ASSERT_TRUE(lostOnce) << errorOf(lostOnce).Message();
  EXPECT_EQ(idsOf(*lostOnce), std::vector<std::string>{"ev-0000"});
  EXPECT_EQ((*lostOnce)[0].AttemptCount, 1);
  auto lost = relay().ClaimEvents(ctx_, claimAt(at(20h), 1, 2));
  ASSERT_TRUE(lost && lost->empty()) << errorOf(lost).Message();
  const RelayEvent e = mustGetEvent("ev-0000");
  EXPECT_EQ(e.DeadAt, at(20h));
  EXPECT_EQ(e.AttemptCount, 2);
  EXPECT_EQ(e.LastError, kEventClaimLost);
  EXPECT_FALSE(e.ClaimExpiresAt.has_value());
}

// Two and four relays drain 5,000 events, claiming 100 at a time and marking each batch in one
// statement: every event is marked published by exactly one relay and none is left pending.
TEST_F(OutboundTest, ParallelRelaysPublishEachEventExactlyOnce) {
  constexpr int kEvents = 5000;
  for (const int relays : {2, 4}) {
    SCOPED_TRACE(fmt::format("{} relays", relays));
    auto cleared =
        schema_.admin().Exec(ctx_, fmt::format("TRUNCATE \"{}\".operation_events", schema_.name()));
    ASSERT_TRUE(cleared) << errorOf(cleared).Message();
    seedEvents(kEvents);
    std::vector<std::vector<std::string>> published(static_cast<std::size_t>(relays));
    std::vector<std::string> failures(static_cast<std::size_t>(relays));
    std::latch start(1);
    {
      std::vector<std::jthread> workers;
      const startSignal go{start};
      for (int w = 0; w < relays; ++w) {
        workers.emplace_back([&, w] {
          auto& mine = published[static_cast<std::size_t>(w)];
          start.wait();
          for (;;) {
            const Time now = Time::Now();
            auto got = relay().ClaimEvents(ctx_, claimAt(now, 100, 5, 5min));
            if (!got) {
              failures[static_cast<std::size_t>(w)] = got.error().Message();
              return;
            }
            if (got->empty()) return;
            std::vector<EventClaim> claims;
            for (const RelayEvent& e : *got) claims.push_back(e.Claim);
            auto marked = relay().MarkEventsPublished(ctx_, claims, Time::Now());
            if (!marked || !marked->Refused.empty()) {
              failures[static_cast<std::size_t>(w)] =
                  marked ? marked->Refused[0].Reason.Message() : marked.error().Message();
              return;
            }
            for (const EventClaim& c : marked->Published) mine.push_back(c.EventID);
          }
        });
      }
    }
    std::multiset<std::string> all;
    for (int w = 0; w < relays; ++w) {
      EXPECT_EQ(failures[static_cast<std::size_t>(w)], "") << "relay " << w;
      all.insert(published[static_cast<std::size_t>(w)].begin(),
                 published[static_cast<std::size_t>(w)].end());
      RecordProperty(fmt::format("relays{}_relay{}_published", relays, w),
                     static_cast<int>(published[static_cast<std::size_t>(w)].size()));
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size())
        << "an event was published by two relays";
    EXPECT_EQ(countRows("operation_events WHERE published_at IS NULL"), 0);
    EXPECT_EQ(countRows("operation_events WHERE claim_token <> 1"), 0) << "claimed twice";
  }
}

TEST_F(OutboundTest, EventWaiterWakesOnAppendsOfItsSchemaAndEndsWithItsContext) {
  auto waiter = store_->NewEventWaiter(ctx_);
  ASSERT_TRUE(waiter) << errorOf(waiter).Message();

  // Another schema's announcement does not wake it; the deadline ends the wait.
  ASSERT_TRUE(schema_.admin().Exec(ctx_, "SELECT pg_notify('velk_event_appended', 'elsewhere')"));
  {
    auto [bounded, cancel] = WithTimeout(ctx_, 300ms);
    const Error err = (*waiter)->Wait(bounded);
    cancel();
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("wait for events: ")) << err.Message();
  }
  // An append while it waits wakes it.
  std::jthread appender([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(outbox().AppendEvent(ctx_, {.Event = {.ID = "w1", .Type = "t", .Subject = "s"}}));
  });
  {
    auto [bounded, cancel] = WithTimeout(ctx_, 10s);
    EXPECT_FALSE((*waiter)->Wait(bounded));
    cancel();
  }
  appender.join();
  // One appended while the relay was busy: the next wait returns at once.
  ASSERT_FALSE(outbox().AppendEvent(ctx_, {.Event = {.ID = "w2", .Type = "t", .Subject = "s"}}));
  auto [bounded, cancel] = WithTimeout(ctx_, 2s);
  EXPECT_FALSE((*waiter)->Wait(bounded));
  cancel();
}

// ---- deliveries ----

TEST_F(OutboundTest, DeliveriesClaimedDueFirstAndExpiredClaimsCountALostAttempt) {
  seedDeliveries(4);
  // d-0003 is not due until later.
  adminExec(fmt::format("UPDATE \"{}\".webhook_deliveries SET next_attempt_at = $1 "
                        "WHERE id = 'd-0003'",
                        schema_.name()),
            {at(1h)});
  auto first = queue().ClaimDeliveries(ctx_, claimAt(at(1s), 2));
  ASSERT_TRUE(first) << errorOf(first).Message();
  EXPECT_EQ(idsOf(*first), (std::vector<std::string>{"d-0000", "d-0001"}));
  for (const ClaimedDelivery& d : *first) {
    EXPECT_EQ(d.Delivery.Status, core::WebhookDeliveryStatus::Sending());
    EXPECT_EQ(d.Claim.Token, 1);
    EXPECT_EQ(d.ClaimExpiresAt, at(61s));
    EXPECT_EQ(d.Delivery.UpdatedAt, at(1s));
    EXPECT_EQ(d.Delivery.AttemptCount, 0);
  }
  auto rest = queue().ClaimDeliveries(ctx_, claimAt(at(2s), 10));
  ASSERT_TRUE(rest) << errorOf(rest).Message();
  EXPECT_EQ(idsOf(*rest), std::vector<std::string>{"d-0002"});
  // The contract's pick does not see claimed deliveries.
  auto picked = deliveries().PickPendingDeliveries(ctx_, 10, at(3s));
  ASSERT_TRUE(picked && picked->empty()) << errorOf(picked).Message();

  // d-0000 succeeds; d-0001's sender dies. At 61 s its claim has expired and it comes back
  // first (due at 61 s, before d-0002's expiry at 62 s), its lost attempt counted.
  auto ok = queue().RecordClaimedOutcome(
      ctx_, (*first)[0].Claim,
      {.Status = core::WebhookDeliveryStatus::Succeeded(), .StatusCode = 204}, at(5s));
  ASSERT_TRUE(ok) << errorOf(ok).Message();
  EXPECT_EQ(ok->Delivery.Status, core::WebhookDeliveryStatus::Succeeded());
  EXPECT_EQ(ok->Delivery.AttemptCount, 1);
  EXPECT_EQ(ok->Delivery.LastStatusCode, 204);
  EXPECT_FALSE(ok->ClaimExpiresAt.has_value());

  auto again = queue().ClaimDeliveries(ctx_, claimAt(at(62s), 10));
  ASSERT_TRUE(again) << errorOf(again).Message();
  EXPECT_EQ(idsOf(*again), (std::vector<std::string>{"d-0001", "d-0002"}));
  EXPECT_EQ((*again)[0].Claim.Token, 2);
  EXPECT_EQ((*again)[0].Delivery.AttemptCount, 1);
  EXPECT_EQ((*again)[0].Delivery.LastError, kDeliveryClaimLost);

  // The dead sender's late outcome is refused and changes nothing.
  const ClaimedDelivery held = mustGetDelivery("d-0001");
  const Error late = errorOf(queue().RecordClaimedOutcome(
      ctx_, (*first)[1].Claim,
      {.Status = core::WebhookDeliveryStatus::Succeeded(), .StatusCode = 200}, at(63s)));
  EXPECT_TRUE(Is(late, ErrDeliveryClaimNotHeld)) << late.Message();
  EXPECT_EQ(late.Message(),
            "webhook delivery claim not held: delivery d-0001 was claimed again (claim 2, held 1)");
  EXPECT_EQ(mustGetDelivery("d-0001"), held);
}

TEST_F(OutboundTest, OutcomesAreFencedFromSendingAndRetriesComeDueAtTheirTime) {
  seedDeliveries(4);
  auto claimed = queue().ClaimDeliveries(ctx_, claimAt(at(1s), 3));
  ASSERT_TRUE(claimed && claimed->size() == 3) << errorOf(claimed).Message();
  const auto claim = [&](int i) { return (*claimed)[static_cast<std::size_t>(i)].Claim; };

  auto retry = queue().RecordClaimedOutcome(ctx_, claim(0),
                                            {.Status = core::WebhookDeliveryStatus::Retryable(),
                                             .StatusCode = 503,
                                             .LastError = "service unavailable",
                                             .NextAttemptAt = at(30s)},
                                            at(2s));
  ASSERT_TRUE(retry) << errorOf(retry).Message();
  EXPECT_EQ(retry->Delivery.Status, core::WebhookDeliveryStatus::Retryable());
  EXPECT_EQ(retry->Delivery.NextAttemptAt, at(30s));
  EXPECT_EQ(retry->Delivery.LastError, "service unavailable");
  EXPECT_EQ(retry->Delivery.AttemptCount, 1);
  auto dead = queue().RecordClaimedOutcome(
      ctx_, claim(1), {.Status = DeadDeliveryStatus(), .StatusCode = 410, .LastError = "gone"},
      at(2s));
  ASSERT_TRUE(dead) << errorOf(dead).Message();
  EXPECT_EQ(dead->Delivery.Status, DeadDeliveryStatus());
  EXPECT_EQ(dead->Delivery.NextAttemptAt, at(1ms)) << "a terminal outcome keeps the due time";

  // d-0003 is put in "sending" by the contract's start: no claim.
  auto started = deliveries().StartDelivery(ctx_, "d-0003", at(2s));
  ASSERT_TRUE(started && started->has_value()) << errorOf(started).Message();

  struct Case {
    const char* name;
    DeliveryClaim claim;
    const Sentinel* want;
    std::string text;
  };
  const Case cases[] = {
      {"retryable now", claim(0), &ErrDeliveryClaimNotHeld,
       "webhook delivery claim not held: delivery d-0000 is retryable, not sending"},
      {"dead", claim(1), &ErrDeliveryClaimNotHeld,
       "webhook delivery claim not held: delivery d-0001 is dead, not sending"},
      {"wrong token",
       {"d-0002", 7},
       &ErrDeliveryClaimNotHeld,
       "webhook delivery claim not held: delivery d-0002 was claimed again (claim 1, held 7)"},
      {"contract start",
       {"d-0003", 1},
       &ErrDeliveryClaimNotHeld,
       "webhook delivery claim not held: delivery d-0003 is sending under no claim"},
      {"unknown", {"nope", 1}, &ErrDeliveryNotFound, "webhook delivery not found: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = errorOf(queue().RecordClaimedOutcome(
        ctx_, c.claim, {.Status = core::WebhookDeliveryStatus::Succeeded()}, at(3s)));
    EXPECT_TRUE(Is(err, *c.want)) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
  }
  EXPECT_EQ(countRows("webhook_deliveries WHERE status='succeeded'"), 0);

  // The retryable one is not claimable before its time, and is at it.
  auto early = queue().ClaimDeliveries(ctx_, claimAt(at(29s), 10));
  ASSERT_TRUE(early && early->empty()) << errorOf(early).Message();
  auto due = queue().ClaimDeliveries(ctx_, claimAt(at(30s), 10));
  ASSERT_TRUE(due) << errorOf(due).Message();
  EXPECT_EQ(idsOf(*due), std::vector<std::string>{"d-0000"});
  EXPECT_EQ((*due)[0].Claim.Token, 2);
}

// A delivery that kills every sender: each expired claim counts, and at the maximum it is dead
// instead of claimed again; listed; a requeue brings it back with its attempts cleared.
TEST_F(OutboundTest, PoisonDeliveryGoesDeadAfterMaxAttemptsAndARequeueBringsItBack) {
  seedDeliveries(1);
  constexpr std::int64_t kMax = 3;
  Time now = at(1s);
  for (int claim = 1; claim <= kMax; ++claim) {
    SCOPED_TRACE(claim);
    auto got = queue().ClaimDeliveries(ctx_, claimAt(now, 10, kMax, 10s));
    ASSERT_TRUE(got && got->size() == 1) << errorOf(got).Message();
    EXPECT_EQ((*got)[0].Delivery.AttemptCount, claim - 1);
    now = now.Add(10s);  // the sender died; its claim expires
  }
  auto last = queue().ClaimDeliveries(ctx_, claimAt(now, 10, kMax, 10s));
  ASSERT_TRUE(last && last->empty()) << errorOf(last).Message();
  auto dead = queue().ListDeadDeliveries(ctx_, 10);
  ASSERT_TRUE(dead && dead->size() == 1) << errorOf(dead).Message();
  EXPECT_EQ((*dead)[0].Delivery.Status, DeadDeliveryStatus());
  EXPECT_EQ((*dead)[0].Delivery.AttemptCount, kMax);
  EXPECT_EQ((*dead)[0].Delivery.LastError, kDeliveryClaimLost);
  EXPECT_FALSE((*dead)[0].ClaimExpiresAt.has_value());
  // Neither the claim nor the contract's pick takes it.
  auto picked = deliveries().PickPendingDeliveries(ctx_, 10, now.Add(1h));
  ASSERT_TRUE(picked && picked->empty()) << errorOf(picked).Message();

  auto requeued = queue().RequeueDeadDelivery(ctx_, "d-0000", now);
  ASSERT_TRUE(requeued) << errorOf(requeued).Message();
  EXPECT_EQ(requeued->Delivery.Status, core::WebhookDeliveryStatus::Pending());
  EXPECT_EQ(requeued->Delivery.AttemptCount, 0);
  const Error twice = errorOf(queue().RequeueDeadDelivery(ctx_, "d-0000", now));
  EXPECT_TRUE(Is(twice, ErrNotDeadLetter)) << twice.Message();
  EXPECT_EQ(twice.Message(), "not a dead letter: delivery d-0000 is pending");
  EXPECT_TRUE(Is(errorOf(queue().RequeueDeadDelivery(ctx_, "nope", now)), ErrDeliveryNotFound));
  auto back = queue().ClaimDeliveries(ctx_, claimAt(now, 10, kMax, 10s));
  ASSERT_TRUE(back && back->size() == 1) << errorOf(back).Message();
  // Three claims, the one that found it dead (which fences any late outcome too), and this one.
  EXPECT_EQ((*back)[0].Claim.Token, kMax + 2);
}

// A pick of the delivery contract whose answer was lost leaves its rows in "sending" with no
// claim: the rescue makes those older than the threshold due again, counts the attempt and
// returns them; younger ones, claimed ones and finished ones stay as they are.
TEST_F(OutboundTest, RescueMakesStalledContractPicksDueAgain) {
  seedDeliveries(5);
  auto old = deliveries().PickPendingDeliveries(ctx_, 2, at(1s));  // d-0000, d-0001
  ASSERT_TRUE(old && old->size() == 2) << errorOf(old).Message();
  auto young = deliveries().PickPendingDeliveries(ctx_, 1, at(50s));  // d-0002
  ASSERT_TRUE(young && young->size() == 1) << errorOf(young).Message();
  auto claimed = queue().ClaimDeliveries(ctx_, claimAt(at(2s), 1, 5, 1s));  // d-0003
  ASSERT_TRUE(claimed && claimed->size() == 1) << errorOf(claimed).Message();
  // d-0001's attempt already counted twice: this rescue is its third of three.
  adminExec(
      fmt::format("UPDATE \"{}\".webhook_deliveries SET attempt_count = 2 WHERE id = 'd-0001'",
                  schema_.name()));

  auto rescued = queue().RescueStalledDeliveries(ctx_, at(10s), at(1min), 10, 3);
  ASSERT_TRUE(rescued) << errorOf(rescued).Message();
  EXPECT_EQ(idsOf(*rescued), (std::vector<std::string>{"d-0000", "d-0001"}));
  EXPECT_EQ((*rescued)[0].Delivery.Status, core::WebhookDeliveryStatus::Retryable());
  EXPECT_EQ((*rescued)[0].Delivery.AttemptCount, 1);
  EXPECT_EQ((*rescued)[0].Delivery.NextAttemptAt, at(1min));
  EXPECT_EQ((*rescued)[0].Delivery.LastError, kDeliveryStalled);
  EXPECT_EQ((*rescued)[1].Delivery.Status, DeadDeliveryStatus());
  EXPECT_EQ((*rescued)[1].Delivery.AttemptCount, 3);
  EXPECT_EQ(mustGetDelivery("d-0002").Delivery.Status, core::WebhookDeliveryStatus::Sending());
  EXPECT_EQ(mustGetDelivery("d-0003").Claim.Token, 1);
  auto again = queue().RescueStalledDeliveries(ctx_, at(10s), at(1min), 10, 3);
  ASSERT_TRUE(again && again->empty()) << errorOf(again).Message();

  // Rescued, it is claimed like any due delivery (d-0003's claim expired meanwhile).
  auto next = queue().ClaimDeliveries(ctx_, claimAt(at(1min), 10));
  ASSERT_TRUE(next) << errorOf(next).Message();
  EXPECT_EQ(idsOf(*next), (std::vector<std::string>{"d-0004", "d-0003", "d-0000"}));
}

// Four senders claim 2,000 due deliveries 100 at a time: each is claimed by exactly one.
TEST_F(OutboundTest, ParallelSendersClaimEachDeliveryOnce) {
  constexpr int kDeliveries = 2000;
  constexpr int kSenders = 4;
  seedDeliveries(kDeliveries);
  std::vector<std::vector<std::string>> got(kSenders);
  std::vector<std::string> failures(kSenders);
  std::latch start(1);
  {
    std::vector<std::jthread> senders;
    const startSignal go{start};
    for (int w = 0; w < kSenders; ++w) {
      senders.emplace_back([&, w] {
        start.wait();
        for (;;) {
          auto batch = queue().ClaimDeliveries(ctx_, claimAt(at(1h), 100));
          if (!batch) {
            failures[static_cast<std::size_t>(w)] = batch.error().Message();
            return;
          }
          if (batch->empty()) return;
          for (const auto& d : *batch) got[static_cast<std::size_t>(w)].push_back(d.Delivery.ID);
        }
      });
    }
  }
  std::set<std::string> seen;
  std::size_t total = 0;
  for (int w = 0; w < kSenders; ++w) {
    EXPECT_EQ(failures[static_cast<std::size_t>(w)], "");
    total += got[static_cast<std::size_t>(w)].size();
    seen.insert(got[static_cast<std::size_t>(w)].begin(), got[static_cast<std::size_t>(w)].end());
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kDeliveries));
  EXPECT_EQ(seen.size(), total) << "a delivery was claimed twice";
  EXPECT_EQ(countRows("webhook_deliveries WHERE status <> 'sending' OR claim_token <> 1"), 0);
}

// ---- without the outbound migration ----

// A schema with the initial and recovery migrations only, two events and three deliveries:
// "d-0000" claimable, "d-0001" picked by the contract long ago (what a rescue would take).
class WithoutOutboundTest : public OutboundTest {
 protected:
  void SetUp() override {
    velk::testing::StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(store_->ApplyMigration(ctx_, RecoveryMigration()));
    seedEvents(2);
    seedDeliveries(3);
    adminExec(
        fmt::format("UPDATE \"{}\".webhook_deliveries SET status = 'sending' "
                    "WHERE id = 'd-0001'",
                    schema_.name()));
  }

  // Every row of both tables, as text.
  std::string rowsNow() {
    std::string out;
    for (const char* table : {"operation_events", "webhook_deliveries"}) {
      std::string rows;
      const Error err =
          schema_.admin()
              .QueryRow(ctx_, fmt::format("SELECT coalesce(string_agg(t::text, ' ' ORDER BY "
                                          "t.id), '') FROM \"{}\".{} AS t",
                                          schema_.name(), table))
              .Scan({&rows});
      EXPECT_FALSE(err) << err.Message();
      out += rows + "\n";
    }
    return out;
  }
};

// Every call of the relay and the webhook queue fails at once, changing nothing, with one error
// that names the migration and how to apply it; no event waiter is made that nothing would
// wake. Once the migration is applied, the same calls work.
TEST_F(WithoutOutboundTest, CallsThatNeedItFailAtOnceAndNameIt) {
  const std::string rowsBefore = rowsNow();
  const EventClaim claims[] = {{"ev-0000", 1}, {"ev-0001", 1}};
  const EventRetry retry{.LastError = "x", .NextAttemptAt = at(1min), .MaxAttempts = 3};
  const DeliveryOutcome ok{.Status = core::WebhookDeliveryStatus::Succeeded(), .StatusCode = 200};
  struct Case {
    const char* call;
    Error err;
    bool serverRecord;
  };
  const Case cases[] = {
      {"event waiter", errorOf(store_->NewEventWaiter(ctx_)), false},
      {"claim events", errorOf(relay().ClaimEvents(ctx_, claimAt(at(1h), 10))), true},
      {"mark event published", errorOf(relay().MarkEventPublished(ctx_, claims[0], at(1h))), true},
      {"mark events published", errorOf(relay().MarkEventsPublished(ctx_, claims, at(1h))), true},
      {"release event claim", errorOf(relay().ReleaseEventClaim(ctx_, claims[0], retry, at(1h))),
       true},
      {"list dead events", errorOf(relay().ListDeadEvents(ctx_, 10)), true},
      {"requeue dead event", errorOf(relay().RequeueDeadEvent(ctx_, "ev-0000", at(1h))), true},
      {"claim deliveries", errorOf(queue().ClaimDeliveries(ctx_, claimAt(at(1h), 10))), true},
      {"record claimed outcome",
       errorOf(queue().RecordClaimedOutcome(ctx_, {"d-0000", 1}, ok, at(1h))), true},
      {"rescue stalled deliveries",
       errorOf(queue().RescueStalledDeliveries(ctx_, at(1h), at(1h), 10, 5)), true},
      {"list dead deliveries", errorOf(queue().ListDeadDeliveries(ctx_, 10)), true},
      {"requeue dead delivery", errorOf(queue().RequeueDeadDelivery(ctx_, "d-0000", at(1h))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_TRUE(Is(c.err, ErrOutboundMigrationMissing)) << c.err.Message();
    EXPECT_EQ(c.err.Message(),
              fmt::format("{}: outbound migration not applied: apply it with "
                          "PgStore::ApplyMigration(ctx, OutboundMigration()) or velkctl migrate up",
                          c.call));
    const auto* record = As<pg::ServerError>(c.err);
    EXPECT_EQ(record != nullptr, c.serverRecord);
    if (record != nullptr) {
      EXPECT_EQ(record->code, "42703");
    }
  }
  EXPECT_EQ(rowsNow(), rowsBefore) << "a refused call changed something";

  ASSERT_FALSE(store_->ApplyMigration(ctx_, OutboundMigration()));
  auto waiter = store_->NewEventWaiter(ctx_);
  EXPECT_TRUE(waiter) << errorOf(waiter).Message();
  auto events = relay().ClaimEvents(ctx_, claimAt(at(1h), 10));
  ASSERT_TRUE(events) << errorOf(events).Message();
  EXPECT_EQ(idsOf(*events), (std::vector<std::string>{"ev-0000", "ev-0001"}));
  auto rescued = queue().RescueStalledDeliveries(ctx_, at(1h), at(1h), 10, 5);
  ASSERT_TRUE(rescued) << errorOf(rescued).Message();
  EXPECT_EQ(idsOf(*rescued), (std::vector<std::string>{"d-0001"}));
}

}  // namespace
}  // namespace velk::storage

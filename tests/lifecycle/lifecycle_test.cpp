// The lifecycle store against the real server: claims with tokens, ends and their events,
// retries under a policy, the stale rescue, scheduled runs, the operator's retry, the error cut,
// the contract's calls counting attempts, a unit of work, and a schema without the migration.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/lifecycle/postgres_lifecycle.hpp"
#include "storage/outbound/postgres_outbound.hpp"
#include "storage/postgres/substores.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/unit.hpp"

namespace velk::lifecycle {
namespace {

using namespace std::chrono_literals;
using storage::ClaimEnd;
using storage::OperationClaim;
using velk::testing::GenericPlan;
using velk::testing::OpenOneConnectionPool;
using velk::testing::PreparedStatement;
using velk::testing::PreparedStatements;

const storage::RetryPolicy kPolicy{.BaseDelay = 10s, .MaxDelay = 60s, .MaxAttempts = 3};

class LifecycleStoreTest : public LifecycleTest {
 protected:
  storage::ClaimedOperation claimOne(Time now, const std::string& worker = "w1") {
    auto got = life().ClaimOperations(ctx_, {.Now = now, .Limit = 1, .Worker = worker});
    EXPECT_TRUE(got) << errorOf(got).Message();
    if (!got || got->size() != 1) {
      ADD_FAILURE() << "expected one claim";
      return {};
    }
    return got->front();
  }
  std::string event(const std::string& id) {
    return text(
        fmt::format("SELECT coalesce((SELECT type || ' ' || payload::text FROM {} "
                    "WHERE id = '{}'), 'none')",
                    q("operation_events"), id));
  }
};

// A scheduled operation through its whole life: never claimed before its instant, a retry that
// waits with jitter under the policy's ceiling, a permanent failure, an operator's retry that
// counts afresh, and a success; every end recorded as an attempt and announced by an event.
TEST_F(LifecycleStoreTest, ScheduledOperationLivesThroughRetriesAndOperatorRetry) {
  auto scheduled = life().ScheduleOperation(ctx_, Op("op-1"), At(100));
  ASSERT_TRUE(scheduled && scheduled->Created) << errorOf(scheduled).Message();
  EXPECT_EQ(scheduled->Operation.State, storage::WaitingOperationState());

  auto next = life().NextDueAt(ctx_);
  ASSERT_TRUE(next) << errorOf(next).Message();
  EXPECT_EQ(*next, std::optional<Time>(At(100)));
  auto early = life().ClaimOperations(ctx_, {.Now = At(99), .Limit = 5, .Worker = "w1"});
  ASSERT_TRUE(early) << errorOf(early).Message();
  EXPECT_TRUE(early->empty()) << "claimed before its instant";

  const auto first = claimOne(At(100));
  EXPECT_EQ(first.Claim, (OperationClaim{"op-1", 1}));
  EXPECT_EQ(first.AttemptsCounted, 1);
  auto refused = life().HeartbeatClaims(ctx_, std::vector{first.Claim}, At(101));
  ASSERT_TRUE(refused && refused->empty()) << errorOf(refused).Message();

  auto retried = life().RetryClaim(ctx_, {first.Claim, "connection reset"}, kPolicy, At(102));
  ASSERT_TRUE(retried) << errorOf(retried).Message();
  EXPECT_EQ(retried->Outcome, storage::kAttemptRetrying);
  EXPECT_EQ(retried->Status.Operation.State, storage::WaitingOperationState());
  ASSERT_TRUE(retried->Status.DueAt);
  // Full jitter under the first ceiling (BaseDelay), from the caller's instant.
  EXPECT_GE(retried->Status.DueAt->UnixNanos(), At(102).UnixNanos());
  EXPECT_LE(retried->Status.DueAt->UnixNanos(), At(112).UnixNanos());
  EXPECT_EQ(retried->Status.LastError, "connection reset");
  EXPECT_EQ(event("op-1.1.retrying").substr(0, 19), "operation.retrying ");

  const auto second = claimOne(At(112), "w2");
  EXPECT_EQ(second.Claim.Attempt, 2);
  EXPECT_EQ(second.AttemptsCounted, 2);
  auto failed = life().FailClaim(ctx_, {second.Claim, "bad credentials"}, At(113));
  ASSERT_TRUE(failed) << errorOf(failed).Message();
  EXPECT_EQ(failed->Outcome, storage::kAttemptFailed);
  EXPECT_EQ(failed->Status.Operation.State, core::OperationState::Failed());
  EXPECT_EQ(failed->Status.LastError, "bad credentials");
  EXPECT_EQ(event("op-1.2.failed"),
            R"(operation.failed {"error": "bad credentials", "worker": "w2", "attempt": 2})");

  // Counted afresh: the next claim is the first that counts, its number goes on.
  auto again = life().RetryFailedOperation(ctx_, "op-1", At(200), At(114));
  ASSERT_TRUE(again) << errorOf(again).Message();
  EXPECT_EQ(again->Status.AttemptsCounted, 0);
  EXPECT_EQ(again->Outcome, "");
  EXPECT_TRUE(life().ClaimOperations(ctx_, {.Now = At(199), .Limit = 1, .Worker = "w1"})->empty());
  const auto third = claimOne(At(200), "w3");
  EXPECT_EQ(third.Claim.Attempt, 3);
  EXPECT_EQ(third.AttemptsCounted, 1);
  auto done = life().SucceedClaim(ctx_, third.Claim, At(201));
  ASSERT_TRUE(done) << errorOf(done).Message();
  EXPECT_EQ(done->Status.Operation.State, core::OperationState::Succeeded());
  EXPECT_EQ(event("op-1.3.succeeded"), R"(operation.succeeded {"worker": "w3", "attempt": 3})");

  auto attempts = life().ListAttempts(ctx_, "op-1");
  ASSERT_TRUE(attempts) << errorOf(attempts).Message();
  const std::vector<storage::OperationAttempt> want = {
      {1, At(100), At(102), "retrying", "connection reset", "w1"},
      {2, At(112), At(113), "failed", "bad credentials", "w2"},
      {3, At(200), At(201), "succeeded", "", "w3"},
  };
  EXPECT_EQ(*attempts, want);
  auto next2 = life().NextDueAt(ctx_);
  ASSERT_TRUE(next2);
  EXPECT_EQ(*next2, std::nullopt);
}

// A rescued and reclaimed operation refuses every call under the old claim, alone or in a
// batch beside a held claim; an unknown id is told apart.
TEST_F(LifecycleStoreTest, StaleClaimIsRefusedAfterRescueAndReclaim) {
  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, Op("op-1")));
  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, Op("op-2")));
  auto both = life().ClaimOperations(ctx_, {.Now = At(0), .Limit = 2, .Worker = "slow"});
  ASSERT_TRUE(both && both->size() == 2) << errorOf(both).Message();
  const OperationClaim old = (*both)[0].Claim;
  const OperationClaim other = (*both)[1].Claim;
  ASSERT_EQ(old.ID, "op-1");
  // op-2 stays alive; op-1's worker went quiet.
  ASSERT_TRUE(life().HeartbeatClaims(ctx_, std::vector{other}, At(20)));

  auto rescued = life().RescueStaleOperations(ctx_, At(10), kPolicy, At(30), 10);
  ASSERT_TRUE(rescued) << errorOf(rescued).Message();
  ASSERT_EQ(rescued->size(), 1u);
  EXPECT_EQ((*rescued)[0].Status.Operation.ID, "op-1");
  EXPECT_EQ((*rescued)[0].Outcome, storage::kAttemptRetrying);
  EXPECT_EQ((*rescued)[0].Status.LastError, storage::kWorkerLost);
  EXPECT_EQ(event("op-1.1.retrying").substr(0, 19), "operation.retrying ");

  const auto fresh = claimOne(At(100), "fast");
  ASSERT_EQ(fresh.Claim, (OperationClaim{"op-1", 2}));

  EXPECT_TRUE(errorOf(life().SucceedClaim(ctx_, old, At(101))).Is(storage::ErrClaimNotHeld));
  EXPECT_TRUE(errorOf(life().FailClaim(ctx_, {old, "late"}, At(101))).Is(storage::ErrClaimNotHeld));
  auto beat = life().HeartbeatClaims(ctx_, std::vector{old, fresh.Claim}, At(101));
  ASSERT_TRUE(beat);
  EXPECT_EQ(*beat, std::vector{old});
  auto back = life().GiveBackClaims(ctx_, std::vector{old}, At(101));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector{old});

  auto batch = life().SucceedClaims(ctx_, std::vector{old, fresh.Claim, other}, At(102));
  ASSERT_TRUE(batch) << errorOf(batch).Message();
  EXPECT_EQ(batch->Refused, std::vector{old});
  ASSERT_EQ(batch->Moved.size(), 2u);
  EXPECT_EQ(batch->Moved[0].Status.Operation.ID, "op-1");
  EXPECT_EQ(batch->Moved[0].Status.Attempt, 2);
  EXPECT_EQ(batch->Moved[1].Status.Operation.ID, "op-2");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE type = 'operation.succeeded'",
                               q("operation_events"))),
            2);

  EXPECT_TRUE(
      errorOf(life().SucceedClaim(ctx_, {"nope", 1}, At(103))).Is(storage::ErrOperationNotFound));
}

// The contract's own calls keep the history: its pick counts an attempt (so a token handed out
// here is never reused), its ends close it with their state, its give-back is not counted.
TEST_F(LifecycleStoreTest, ContractCallsCountAndCloseAttempts) {
  auto& queue = *store_->OperationQueue();
  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, Op("op-1")));
  auto picked = store_->Operations()->PickQueuedOperation(ctx_, At(1));
  ASSERT_TRUE(picked && *picked) << errorOf(picked).Message();
  auto status = life().GetOperationStatus(ctx_, "op-1");
  ASSERT_TRUE(status) << errorOf(status).Message();
  EXPECT_EQ(status->Attempt, 1);
  EXPECT_EQ(status->AttemptsCounted, 1);

  ASSERT_TRUE(store_->OperationClaims()->GiveBackOperation(ctx_, "op-1", At(2)));
  status = life().GetOperationStatus(ctx_, "op-1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Attempt, 1);
  EXPECT_EQ(status->AttemptsCounted, 0) << "a give-back is not counted";

  const auto claimed = claimOne(At(3));
  EXPECT_EQ(claimed.Claim.Attempt, 2);
  EXPECT_EQ(claimed.AttemptsCounted, 1);
  ASSERT_TRUE(queue.FailRunningOperation(ctx_, "op-1", At(4)));

  auto attempts = life().ListAttempts(ctx_, "op-1");
  ASSERT_TRUE(attempts) << errorOf(attempts).Message();
  const std::vector<storage::OperationAttempt> want = {
      {1, At(1), At(2), "given_back", "", ""},
      {2, At(3), At(4), "failed", "", "w1"},
  };
  EXPECT_EQ(*attempts, want);
  EXPECT_TRUE(errorOf(life().ListAttempts(ctx_, "nope")).Is(storage::ErrOperationNotFound));
}

// Retries stop at the policy's maximum; a permanent failure ends at once; a policy that does not
// validate is refused before any statement.
TEST_F(LifecycleStoreTest, RetriesStopAtThePolicyMaximum) {
  const storage::RetryPolicy two{.BaseDelay = 1s, .MaxDelay = 1s, .MaxAttempts = 2};
  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, Op("op-1")));
  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, Op("op-2")));
  auto claims = life().ClaimOperations(ctx_, {.Now = At(0), .Limit = 2, .Worker = "w"});
  ASSERT_TRUE(claims && claims->size() == 2);
  // Given against the id order, each with its own error: each row keeps its own.
  auto end = life().RetryClaims(
      ctx_, std::vector<ClaimEnd>{{(*claims)[1].Claim, "e1-b"}, {(*claims)[0].Claim, "e1-a"}}, two,
      At(1));
  ASSERT_TRUE(end) << errorOf(end).Message();
  ASSERT_EQ(end->Moved.size(), 2u);
  EXPECT_EQ(end->Moved[0].Outcome, storage::kAttemptRetrying);
  for (const auto& moved : end->Moved) {
    EXPECT_EQ(moved.Status.LastError, moved.Status.Operation.ID == "op-1" ? "e1-a" : "e1-b");
  }

  claims = life().ClaimOperations(ctx_, {.Now = At(2), .Limit = 2, .Worker = "w"});
  ASSERT_TRUE(claims && claims->size() == 2);
  end = life().RetryClaims(ctx_, std::vector<ClaimEnd>{{(*claims)[0].Claim, "e2"}}, two, At(3));
  ASSERT_TRUE(end);
  ASSERT_EQ(end->Moved.size(), 1u);
  EXPECT_EQ(end->Moved[0].Outcome, storage::kAttemptFailed) << "no attempts left";
  EXPECT_FALSE(end->Moved[0].Status.DueAt);
  EXPECT_EQ(event(fmt::format("{}.2.failed", (*claims)[0].Claim.ID)).substr(0, 17),
            "operation.failed ");

  // With attempts left, a permanent error still fails it.
  auto perm = life().FailClaims(ctx_, std::vector<ClaimEnd>{{(*claims)[1].Claim, "fatal"}}, At(3));
  ASSERT_TRUE(perm);
  ASSERT_EQ(perm->Moved.size(), 1u);
  EXPECT_EQ(perm->Moved[0].Status.Operation.State, core::OperationState::Failed());
  EXPECT_EQ(perm->Moved[0].Status.LastError, "fatal");

  EXPECT_TRUE(errorOf(life().RetryClaims(ctx_, std::vector<ClaimEnd>{{(*claims)[1].Claim, ""}},
                                         {.BaseDelay = 0s}, At(4)))
                  .Is(storage::ErrInvalidOperation));
}

// Submitting with an idempotency key answers as CreateOperation does (on either call), also in
// a unit, which the repeat does not spoil; only a waiting operation can be cancelled, and the
// contract's cancel does not take it.
TEST_F(LifecycleStoreTest, ScheduleIsIdempotentAndCancelTakesOnlyWaiting) {
  auto first = life().ScheduleOperation(ctx_, Op("op-1", "key-1"), At(50));
  ASSERT_TRUE(first && first->Created) << errorOf(first).Message();
  ASSERT_FALSE(store_->Transact(ctx_, [&](storage::UnitStores& unit) -> Error {
    auto again = unit.OperationLifecycle()->ScheduleOperation(ctx_, Op("op-9", "key-1"), At(60));
    if (!again) return again.error();
    EXPECT_FALSE(again->Created);
    EXPECT_EQ(again->Operation.ID, "op-1");
    auto other = unit.OperationLifecycle()->ScheduleOperation(ctx_, Op("op-2"), At(60));
    if (!other) return other.error();
    EXPECT_TRUE(other->Created);
    return {};
  }));
  auto viaContract = store_->Operations()->CreateOperation(ctx_, Op("op-3", "key-1"));
  ASSERT_TRUE(viaContract);
  EXPECT_FALSE(viaContract->Created);
  EXPECT_EQ(viaContract->Operation.State, storage::WaitingOperationState());
  EXPECT_TRUE(errorOf(life().ScheduleOperation(ctx_, Op("op-1", "key-2"), At(50)))
                  .Is(storage::ErrOperationAlreadyExists));
  EXPECT_TRUE(errorOf(life().ScheduleOperation(ctx_, Op("op-2"), At(50)))
                  .Is(storage::ErrOperationAlreadyExists));

  EXPECT_TRUE(errorOf(store_->Operations()->CancelOperation(ctx_, "op-1", At(51)))
                  .Is(storage::ErrInvalidOperation));
  auto cancelled = life().CancelWaitingOperation(ctx_, "op-1", At(51));
  ASSERT_TRUE(cancelled) << errorOf(cancelled).Message();
  EXPECT_EQ(cancelled->Status.Operation.State, core::OperationState::Cancelled());
  EXPECT_FALSE(cancelled->Status.DueAt);
  EXPECT_EQ(event("op-1.0.cancelled").substr(0, 20), "operation.cancelled ");
  EXPECT_TRUE(errorOf(life().CancelWaitingOperation(ctx_, "op-1", At(52)))
                  .Is(storage::ErrInvalidOperation));
  EXPECT_TRUE(errorOf(life().CancelWaitingOperation(ctx_, "nope", At(52)))
                  .Is(storage::ErrOperationNotFound));
  EXPECT_TRUE(errorOf(life().RetryFailedOperation(ctx_, "op-2", At(52), At(52)))
                  .Is(storage::ErrInvalidOperation));
  // A cancelled operation is never claimed.
  auto claims = life().ClaimOperations(ctx_, {.Now = At(1000), .Limit = 5, .Worker = "w"});
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ(claims->front().Claim.ID, "op-2");
}

// Error texts are kept whole up to the bound, cut at a character boundary with the mark past it,
// and cleaned of what the server cannot store; the store keeps what BoundAttemptError gives.
TEST_F(LifecycleStoreTest, ErrorTextsAreBoundedAndCleaned) {
  const std::size_t max = storage::kMaxAttemptErrorBytes;
  const std::string mark(storage::kErrorTextCutMark);
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"short", "timeout", "timeout"},
      {"exactly the bound", std::string(max, 'a'), std::string(max, 'a')},
      {"one past", std::string(max + 1, 'a'), std::string(max - mark.size(), 'a') + mark},
      // 2042 bytes of room: 680 euros are 2040 bytes, the 681st would split.
      {"multibyte at the cut",
       [&] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += euro;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 680; ++i) s += euro;
         return s + mark;
       }()},
      {"invalid bytes and NUL",
       std::string("a\xFF"
                   "b\0c",
                   5),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
  };
  for (const Case& c : cases) {
    const std::string got = storage::BoundAttemptError(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), max) << c.name;
  }

  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, Op("op-1")));
  const auto claimed = claimOne(At(0));
  const std::string long_ = cases[3].in;
  auto failed = life().FailClaim(ctx_, {claimed.Claim, long_}, At(1));
  ASSERT_TRUE(failed) << errorOf(failed).Message();
  EXPECT_EQ(failed->Status.LastError, storage::BoundAttemptError(long_));
  auto attempts = life().ListAttempts(ctx_, "op-1");
  ASSERT_TRUE(attempts && attempts->size() == 1);
  EXPECT_EQ(attempts->front().Error, storage::BoundAttemptError(long_));
}

// Without the lifecycle migration every call that reaches the server says so and changes
// nothing; the claim is refused before a statement for bad input.
TEST(LifecycleMigration, MissingMigrationIsNamed) {
  const Context ctx = Background();
  velk::testing::PgSchema schema;
  ASSERT_TRUE(schema.ok());
  auto store = storage::NewPgStore(ctx, schema.DSN(), velk::testing::InitialMigration());
  ASSERT_TRUE(store) << errorOf(store).Message();
  ASSERT_FALSE((*store)->ApplyMigration(ctx, storage::RecoveryMigration()));
  auto& life = *(*store)->OperationLifecycle();
  const Error claim = errorOf(life.ClaimOperations(ctx, {.Now = At(0), .Limit = 1, .Worker = "w"}));
  EXPECT_TRUE(claim.Is(storage::ErrLifecycleMigrationMissing)) << claim.Message();
  EXPECT_TRUE(errorOf(life.NextDueAt(ctx)).Is(storage::ErrLifecycleMigrationMissing));
  EXPECT_TRUE(errorOf(life.ListAttempts(ctx, "x")).Is(storage::ErrLifecycleMigrationMissing));
  EXPECT_TRUE(errorOf(life.ClaimOperations(ctx, {.Now = At(0), .Limit = 0, .Worker = "w"}))
                  .Is(storage::ErrInvalidOperation));
  EXPECT_TRUE(errorOf(life.ClaimOperations(ctx, {.Now = At(0), .Limit = 1, .Worker = " "}))
                  .Is(storage::ErrInvalidOperation));
}

// The batch attempts migration writes the history that the row trigger alone wrote: one
// scenario, on a schema without it and on one with it, through the contract's single and batch
// calls (attempts by row) and the lifecycle's (by statement; errors given against the id
// order), a unit that gives back, heartbeats and ends by statement and then ends a row through
// the contract, the stale rescue and the single ends. Both schemas must hold the same attempts
// and operations.
TEST(BatchAttemptsMigration, HistoryIsTheSameAsTheRowTriggers) {
  const Context ctx = Background();
  const storage::RetryPolicy policy{.BaseDelay = 1s, .MaxDelay = 1s, .MaxAttempts = 3};
  auto claims = [](const std::vector<storage::ClaimedOperation>& got) {
    std::vector<OperationClaim> out;
    for (const auto& c : got) out.push_back(c.Claim);
    return out;
  };
  auto byID = [](const std::vector<OperationClaim>& cs, const std::string& id) {
    for (const auto& c : cs) {
      if (c.ID == id) return c;
    }
    ADD_FAILURE() << "no claim of " << id;
    return OperationClaim{};
  };
  std::vector<std::string> histories;
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "with the migration" : "without it");
    velk::testing::PgSchema schema;
    ASSERT_TRUE(schema.ok());
    auto store = OpenMigrated(schema.DSN(), batch);
    ASSERT_TRUE(store);
    CreateRepo(*store);
    auto& life = *store->OperationLifecycle();
    auto& queue = *store->OperationQueue();
    for (int i = 1; i <= 7; ++i) {
      ASSERT_TRUE(store->Operations()->CreateOperation(ctx, Op(fmt::format("op-{}", i))));
    }
    // The contract: a single pick, a batch pick.
    auto one = store->Operations()->PickQueuedOperation(ctx, At(1));
    ASSERT_TRUE(one && *one && (*one)->ID == "op-1") << errorOf(one).Message();
    auto two = queue.PickQueuedOperations(ctx, At(2), 2);
    ASSERT_TRUE(two && two->size() == 2) << errorOf(two).Message();
    // The lifecycle's batch claim takes the other three; the contract's ends.
    auto got = life.ClaimOperations(ctx, {.Now = At(3), .Limit = 3, .Worker = "w"});
    ASSERT_TRUE(got && got->size() == 3) << errorOf(got).Message();
    ASSERT_TRUE(queue.SucceedRunningOperation(ctx, "op-1", At(4)));
    ASSERT_TRUE(queue.FailRunningOperation(ctx, "op-2", At(4)));
    ASSERT_TRUE(store->OperationClaims()->GiveBackOperation(ctx, "op-3", At(4)));
    // A retry of two given against the id order, and a failure.
    const auto held = claims(*got);
    auto retried = life.RetryClaims(
        ctx, std::vector<ClaimEnd>{{byID(held, "op-6"), "e-6"}, {byID(held, "op-4"), "e-4"}},
        policy, At(5));
    ASSERT_TRUE(retried && retried->Moved.size() == 2) << errorOf(retried).Message();
    ASSERT_TRUE(life.FailClaims(ctx, std::vector<ClaimEnd>{{byID(held, "op-5"), "fatal"}}, At(5)));
    // Claimed again (op-3 and op-7 queued, op-4 and op-6 due); in one unit: a give-back, a
    // heartbeat after it, a success, and the contract's end of one row after them.
    got = life.ClaimOperations(ctx, {.Now = At(100), .Limit = 10, .Worker = "v"});
    ASSERT_TRUE(got && got->size() == 4) << errorOf(got).Message();
    const auto again = claims(*got);
    ASSERT_FALSE(store->Transact(ctx, [&](storage::UnitStores& unit) -> Error {
      auto& l = *unit.OperationLifecycle();
      auto back = l.GiveBackClaims(ctx, std::vector<OperationClaim>{byID(again, "op-3")}, At(101));
      if (!back) return back.error();
      auto beat = l.HeartbeatClaims(ctx, again, At(102));
      if (!beat) return beat.error();
      EXPECT_EQ(beat->size(), 1u) << "the one given back is refused";
      auto ok = l.SucceedClaims(ctx, std::vector<OperationClaim>{byID(again, "op-4")}, At(103));
      if (!ok) return ok.error();
      auto one = unit.OperationQueue()->SucceedRunningOperation(ctx, "op-7", At(104));
      return one ? Error() : one.error();
    }));
    // op-6 is lost and rescued; then the single ends.
    auto rescued = life.RescueStaleOperations(ctx, At(1000), policy, At(1001), 10);
    ASSERT_TRUE(rescued && rescued->size() == 1) << errorOf(rescued).Message();
    got = life.ClaimOperations(ctx, {.Now = At(2000), .Limit = 10, .Worker = "u"});
    ASSERT_TRUE(got && got->size() == 2) << errorOf(got).Message();
    const auto last = claims(*got);
    ASSERT_TRUE(life.SucceedClaim(ctx, byID(last, "op-3"), At(2001)));
    ASSERT_TRUE(life.FailClaim(ctx, {byID(last, "op-6"), "last"}, At(2002)));

    std::string history;
    ASSERT_FALSE(
        schema.admin()
            .QueryRow(ctx,
                      fmt::format("SELECT (SELECT string_agg(format('%s %s %s %L %s %L %L', "
                                  "operation_id, attempt, started_at, ended_at, outcome, error, "
                                  "worker), E'\\n' ORDER BY operation_id, attempt) FROM "
                                  "\"{0}\".operation_attempts) || E'\\n' || (SELECT "
                                  "string_agg(format('%s %s %s %s %L', id, state, attempt, "
                                  "attempt_base, last_error), E'\\n' ORDER BY id) FROM "
                                  "\"{0}\".operations)",
                                  schema.name()))
            .Scan({&history}));
    histories.push_back(history);
    std::int64_t statementTriggers = -1;
    ASSERT_FALSE(schema.admin()
                     .QueryRow(ctx, fmt::format("SELECT count(*) FROM pg_trigger WHERE tgrelid = "
                                                "'\"{}\".operations'::regclass AND tgname = "
                                                "'tr_operations_attempts_recorded'",
                                                schema.name()))
                     .Scan({&statementTriggers}));
    EXPECT_EQ(statementTriggers, batch ? 1 : 0);
    // The lifecycle's ends took the statement path on version 5: only that path leaves an end's
    // error in end_error until the next claim (the row trigger clears it at once).
    std::string kept;
    ASSERT_FALSE(
        schema.admin()
            .QueryRow(ctx, fmt::format("SELECT coalesce(end_error, 'none') FROM \"{}\".operations "
                                       "WHERE id = 'op-5'",
                                       schema.name()))
            .Scan({&kept}));
    EXPECT_EQ(kept, batch ? "fatal" : "none");
  }
  ASSERT_EQ(histories.size(), 2u);
  EXPECT_EQ(histories[1], histories[0]);
  // 12 attempts and 7 operations, one line each; a few of them spelled out.
  EXPECT_EQ(std::count(histories[0].begin(), histories[0].end(), '\n'), 18) << histories[0];
  for (const char* line :
       {" retrying 'e-4' 'w'", " retrying 'e-6' 'w'", " failed 'fatal' 'w'",
        " retrying 'worker lost' 'v'", " given_back NULL 'v'", " succeeded NULL 'u'",
        " failed 'last' 'u'", "op-5 failed 1 0 'fatal'", "op-6 failed 3 0 'last'",
        "op-3 succeeded 3 2 NULL", "op-7 succeeded 1 0 NULL"}) {
    EXPECT_NE(histories[0].find(line), std::string::npos) << line << "\n" << histories[0];
  }
}

// The batch picks and the sweeps of dead workers' claims and leases, each called eight times as a
// worker or the maintenance leader calls it, beside 20,000 rows of each kind it looks for: the
// server keeps one generic plan for each of their statements instead of planning it afresh on every
// call, and that plan finds its rows through indexes (no scan of a whole table, for the search or
// for the update).
TEST_F(LifecycleStoreTest, PicksAndSweepsKeepOnePlanThatReadsTheirRowsByIndex) {
  const std::string seed =
      "INSERT INTO {} (id, repo_id, type, state, created_by, created_at, updated_at) "
      "SELECT format('{}-%s', i), 'repo-a', {}, '{}', 'seed', '{}'::timestamptz + i * "
      "interval '1 millisecond', '{}'::timestamptz + i * interval '1 millisecond' "
      "FROM generate_series(1, {}) AS i";
  const std::string base = At(0).RFC3339Nano();
  exec(fmt::format(fmt::runtime(seed), q("operations"), "queued",
                   "CASE WHEN i % 2 = 0 THEN 'agent_run' ELSE 'clone' END", "queued", base, base,
                   20000));
  exec(fmt::format(fmt::runtime(seed), q("operations"), "silent", "'clone'", "running", base, base,
                   20000));
  exec(fmt::format(fmt::runtime(seed), q("operations"), "ended", "'clone'", "succeeded", base, base,
                   40000));
  exec(
      fmt::format("INSERT INTO {} (id, event_id, subscription_id, status, attempt_count, "
                  "next_attempt_at, last_status_code, last_error, created_at, updated_at) "
                  "SELECT format('sending-%s', i), format('ev-%s', i), 'sub-1', 'sending', 0, "
                  "'{}', 0, '', '{}', '{}'::timestamptz + i * interval '1 millisecond' "
                  "FROM generate_series(1, 20000) AS i",
                  q("webhook_deliveries"), base, base, base));
  exec(
      fmt::format("INSERT INTO {} (id, repo_id, slot, path, state, expires_at) "
                  "SELECT format('lease-%s', i), 'repo-a', format('slot-%s', i), "
                  "format('/workspaces/a/%s', i), 'leased', '{}'::timestamptz + i * "
                  "interval '1 millisecond' FROM generate_series(1, 20000) AS i",
                  q("workspace_leases"), base));
  exec(fmt::format("ANALYZE {}, {}, {}", q("operations"), q("webhook_deliveries"),
                   q("workspace_leases")));

  struct Stores {
    storage::pgOperationStore ops;
    storage::pgOperationLifecycleStore life;
    storage::pgWebhookQueueStore hooks;
    storage::pgWorkspaceLeaseStore leases;
  };
  // Every case finds the rows it looks for: silent since before At(100), seeded at At(0).
  const auto count = [](const auto& got) -> std::int64_t {
    EXPECT_TRUE(got) << errorOf(got).Message();
    return got ? static_cast<std::int64_t>(got->size()) : -1;
  };
  struct Case {
    const char* name;
    std::function<std::int64_t(Stores&, const Context&, Time now)> call;
    const char* updatedThrough;  // the index the update reads its rows through; null: no update
  };
  const Case cases[] = {
      {"batch pick",
       [&](Stores& s, const Context& ctx, Time now) {
         return count(s.ops.PickQueuedOperations(ctx, now, 10));
       },
       "operations_pkey"},
      {"agent_run batch pick",
       [&](Stores& s, const Context& ctx, Time now) {
         return count(s.ops.PickQueuedAgentRunOperations(ctx, now, 10));
       },
       "operations_pkey"},
      {"stale list",
       [&](Stores& s, const Context& ctx, Time) {
         return count(s.ops.ListStaleOperations(ctx, At(100), 10));
       },
       nullptr},
      {"stale failure",
       [&](Stores& s, const Context& ctx, Time now) {
         return count(s.ops.FailStaleOperations(ctx, At(100), now, 10));
       },
       "operations_pkey"},
      {"stale rescue",
       [&](Stores& s, const Context& ctx, Time now) {
         return count(s.life.RescueStaleOperations(ctx, At(100), kPolicy, now, 10));
       },
       "operations_pkey"},
      {"stalled delivery rescue",
       [&](Stores& s, const Context& ctx, Time now) {
         return count(s.hooks.RescueStalledDeliveries(ctx, At(100), now, 10, 5));
       },
       "webhook_deliveries_pkey"},
      {"expired lease reclaim",
       [&](Stores& s, const Context& ctx, Time now) {
         return count(s.leases.ReclaimExpiredLeases(ctx, now, 10));
       },
       "workspace_leases_pkey"},
  };
  const std::string dsn = schema_.DSN();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = OpenOneConnectionPool(dsn);
    ASSERT_TRUE(pool) << errorOf(pool).Message();
    pg::Pool& conn = **pool;
    Stores stores{storage::pgOperationStore(&conn), storage::pgOperationLifecycleStore(&conn),
                  storage::pgWebhookQueueStore(&conn), storage::pgWorkspaceLeaseStore(&conn)};
    constexpr int kCalls = 8;
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(c.call(stores, ctx_, At(1000 + i)), 10);

    const std::vector<PreparedStatement> prepared = PreparedStatements(conn, ctx_);
    ASSERT_EQ(prepared.size(), 1u) << "the call is one statement";
    const PreparedStatement& p = prepared.front();
    // The server plans the first five calls with their values, then keeps the generic plan.
    EXPECT_EQ(p.generic + p.custom, kCalls);
    EXPECT_GT(p.generic, 0) << "planned afresh on each of " << p.custom << " calls";

    const std::string plan = GenericPlan(conn, ctx_, p);
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    if (c.updatedThrough != nullptr) {
      EXPECT_NE(plan.find(c.updatedThrough), std::string::npos) << plan;
    }
  }
}

// The claim takes only the types asked for, queued and due waiting ones alike; no types is
// every type (the types reach the statement through a sub-select, read once per call).
TEST_F(LifecycleStoreTest, ClaimTakesOnlyTheTypesAskedFor) {
  auto fetch = [](std::string id) {
    core::Operation op = Op(std::move(id));
    op.Type = core::OperationType::Fetch();
    return op;
  };
  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, Op("clone-q")));
  ASSERT_TRUE(store_->Operations()->CreateOperation(ctx_, fetch("fetch-q")));
  ASSERT_TRUE(life().ScheduleOperation(ctx_, fetch("fetch-w"), At(10)));
  ASSERT_TRUE(life().ScheduleOperation(ctx_, Op("clone-w"), At(10)));
  const auto ids = [](const auto& claimed) {
    std::vector<std::string> out;
    for (const storage::ClaimedOperation& c : claimed) out.push_back(c.Claim.ID);
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    // The second round finds nothing of either left.
    auto fetches = life().ClaimOperations(
        ctx_, {.Now = At(20), .Limit = 5, .Worker = "w", .Types = {core::OperationType::Fetch()}});
    ASSERT_TRUE(fetches) << errorOf(fetches).Message();
    auto got = ids(*fetches);
    std::ranges::sort(got);
    const std::vector<std::string> fetchesWanted =
        round == 0 ? std::vector<std::string>{"fetch-q", "fetch-w"} : std::vector<std::string>{};
    EXPECT_EQ(got, fetchesWanted);
    // Then every type: what is left, the clones.
    auto all = life().ClaimOperations(ctx_, {.Now = At(20), .Limit = 5, .Worker = "w"});
    ASSERT_TRUE(all) << errorOf(all).Message();
    got = ids(*all);
    std::ranges::sort(got);
    const std::vector<std::string> clonesWanted =
        round == 0 ? std::vector<std::string>{"clone-q", "clone-w"} : std::vector<std::string>{};
    EXPECT_EQ(got, clonesWanted);
  }
}

}  // namespace
}  // namespace velk::lifecycle

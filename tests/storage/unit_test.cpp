// Units of work against the server: a state change and its event commit together or not at
// all; refused writes, failed calls and nested units; claims held by a unit; the context; the
// isolation levels; and the rerun of units that the server refused for a conflict.
#include <array>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/unit.hpp"

namespace velk::storage {
namespace {

using velk::testing::errorOf;

using namespace std::chrono_literals;

inline constexpr Sentinel kGaveUp{"worker gave up"};

core::Operation queued(std::string id, std::string key = "") {
  return core::Operation{.ID = std::move(id),
                         .RepoID = "repo-a",
                         .Type = core::OperationType::Clone(),
                         .State = core::OperationState::Queued(),
                         .IdempotencyKey = std::move(key),
                         .CreatedBy = "tester"};
}

OperationEvent event(std::string id, std::string operationID) {
  return OperationEvent{.OperationID = std::move(operationID),
                        .Event = {.ID = std::move(id),
                                  .Type = "operation.succeeded",
                                  .Subject = "repo-a",
                                  .Payload = R"({"step":"done"})"}};
}

core::Repo repoA() {
  return core::Repo{.ID = "repo-a",
                    .Name = "Repo A",
                    .RemoteURL = "ssh://example.invalid/a.git",
                    .DefaultBranch = "main",
                    .WorkspaceRoot = "/workspaces/a"};
}

// The store's connections carry the schema's name as application name, so that the server can
// be asked what state they were left in.
class UnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    store_ = open("pool_max_conns=4");
    ASSERT_TRUE(store_);
    ASSERT_FALSE(store_->Repos()->CreateRepo(ctx_, repoA()));
  }
  void TearDown() override { store_.reset(); }

  std::unique_ptr<PgStore> open(std::string_view settings) {
    std::string dsn = schema_.DSN();
    dsn += fmt::format("{}application_name={}&{}", dsn.find('?') == std::string::npos ? '?' : '&',
                       schema_.name(), settings);
    auto store = NewPgStore(ctx_, dsn, velk::testing::InitialMigration());
    EXPECT_TRUE(store) << errorOf(store).Message();
    return store ? std::move(*store) : nullptr;
  }

  // A running operation, as a worker holds it after its claim.
  std::string running(const std::string& id) {
    EXPECT_FALSE(errorOf(store_->Operations()->CreateOperation(ctx_, queued(id))));
    EXPECT_FALSE(errorOf(store_->Operations()->StartOperation(ctx_, id, Time::Now())));
    return id;
  }
  std::string stateOf(const std::string& id) {
    auto op = store_->Operations()->GetOperation(ctx_, id);
    EXPECT_TRUE(op) << errorOf(op).Message();
    return op ? op->State.value : "";
  }
  std::int64_t count(const std::string& fromWhere) {
    std::int64_t n = -1;
    const Error err = schema_.admin()
                          .QueryRow(ctx_, fmt::format("SELECT count(*) FROM \"{}\".{}",
                                                      schema_.name(), fromWhere))
                          .Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  }
  std::int64_t eventsOf(const std::string& operationID) {
    return count(fmt::format("operation_events WHERE operation_id = '{}'", operationID));
  }
  // True once none of the store's server sessions is inside a transaction: every connection a
  // unit used went back idle or was closed. A closed one may take a moment to go away.
  bool noSessionLeftInTransaction() {
    for (int i = 0; i < 200; ++i) {
      std::int64_t n = -1;
      const Error err = schema_.admin()
                            .QueryRow(ctx_,
                                      "SELECT count(*) FROM pg_stat_activity WHERE "
                                      "application_name = $1 AND state <> 'idle'",
                                      {schema_.name()})
                            .Scan({&n});
      EXPECT_FALSE(err) << err.Message();
      if (n == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  const Context ctx_ = Background();
  velk::testing::PgSchema schema_;
  std::unique_ptr<PgStore> store_;
};

// Ends a claimed operation and appends its event in one unit, ending the unit in each way: both
// are stored, or neither, and the connection goes back clean.
TEST_F(UnitTest, TransitionAndEventCommitTogetherOrNotAtAll) {
  enum class End { kSuccess, kError, kThrow };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"success", End::kSuccess}, {"error", End::kError}, {"throw", End::kThrow}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = running(fmt::format("op-{}", c.name));
    Error err;
    bool thrown = false;
    try {
      err = store_->Transact(ctx_, [&](UnitStores& unit) -> Error {
        auto done = unit.OperationQueue()->SucceedRunningOperation(ctx_, op, Time::Now());
        if (!done) return done.error();
        if (Error e = unit.OperationEvents()->AppendEvent(ctx_, event("ev-" + op, op))) return e;
        // Inside the unit both are there; outside, neither yet.
        EXPECT_EQ(unit.Operations()->GetOperation(ctx_, op)->State.value, "succeeded");
        EXPECT_EQ(stateOf(op), "running");
        EXPECT_EQ(eventsOf(op), 0);
        if (c.end == End::kError) return kGaveUp;
        if (c.end == End::kThrow) throw std::runtime_error("worker crashed");
        return {};
      });
    } catch (const std::runtime_error& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "worker crashed");
    }
    switch (c.end) {
      case End::kSuccess:
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(stateOf(op), "succeeded");
        EXPECT_EQ(eventsOf(op), 1);
        break;
      case End::kError:
        // The function's own error, as it returned it.
        EXPECT_TRUE(err.Is(kGaveUp)) << err.Message();
        EXPECT_EQ(err.Message(), "worker gave up");
        EXPECT_EQ(stateOf(op), "running");
        EXPECT_EQ(eventsOf(op), 0);
        break;
      case End::kThrow:
        EXPECT_TRUE(thrown);
        EXPECT_EQ(stateOf(op), "running");
        EXPECT_EQ(eventsOf(op), 0);
        break;
    }
    EXPECT_TRUE(noSessionLeftInTransaction());
  }
}

// Calls whose contract answers a refused write keep that answer inside a unit, and the unit goes
// on: a repeated submission, an existing repository and an existing lease slot. With the
// statement cache on and off.
TEST_F(UnitTest, RefusedWritesAreAnsweredAndTheUnitGoesOn) {
  std::unique_ptr<PgStore> uncached = open("statement_cache=off");
  ASSERT_TRUE(uncached);
  const struct {
    const char* name;
    PgStore* store;
  } cases[] = {{"cached", store_.get()}, {"uncached", uncached.get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("key-{}", c.name);
    const std::string first = fmt::format("op-{}-1", c.name);
    const core::WorkspaceLease slot{.ID = fmt::format("lease-{}", c.name),
                                    .RepoID = "repo-a",
                                    .Slot = c.name,
                                    .Path = fmt::format("/w/{}", c.name),
                                    .State = core::WorkspaceState::Available()};
    Error err = c.store->Transact(ctx_, [&](UnitStores& unit) -> Error {
      auto created = unit.Operations()->CreateOperation(ctx_, queued(first, key));
      if (!created) return created.error();
      EXPECT_TRUE(created->Created);
      if (Error e = unit.WorkspaceLeases()->SaveLease(ctx_, slot)) return e;
      return unit.OperationEvents()->AppendEvent(ctx_, event("ev-" + first, first));
    });
    ASSERT_FALSE(err) << err.Message();

    err = c.store->Transact(ctx_, [&](UnitStores& unit) -> Error {
      // A repeat returns the stored operation ...
      auto repeat =
          unit.Operations()->CreateOperation(ctx_, queued(fmt::format("op-{}-2", c.name), key));
      EXPECT_TRUE(repeat) << errorOf(repeat).Message();
      if (repeat) {
        EXPECT_FALSE(repeat->Created);
        EXPECT_EQ(repeat->Operation.ID, first);
      }
      // ... existing ids keep their sentinels ...
      EXPECT_TRUE(unit.Repos()->CreateRepo(ctx_, repoA()).Is(ErrRepoAlreadyExists));
      EXPECT_TRUE(unit.WorkspaceLeases()->SaveLease(ctx_, slot).Is(ErrLeaseAlreadyExists));
      // ... and the unit is still usable.
      auto again = unit.Operations()->GetOperation(ctx_, first);
      EXPECT_TRUE(again) << errorOf(again).Message();
      return unit.OperationEvents()->AppendEvent(ctx_,
                                                 event(fmt::format("ev-{}-2", c.name), first));
    });
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(count(fmt::format("operations WHERE idempotency_key = '{}'", key)), 1);
    EXPECT_EQ(eventsOf(first), 2);
  }
  EXPECT_TRUE(noSessionLeftInTransaction());
}

// Any other failed call leaves the unit aborted: later calls are refused with a text that names
// the first failure, and nothing commits, even when the function ignores the failure. A nested
// unit confines the failure to itself.
TEST_F(UnitTest, FailedCallAbortsTheUnitUnlessMadeInANestedOne) {
  ASSERT_FALSE(store_->OperationEvents()->AppendEvent(ctx_, event("ev-taken", "")));
  enum class Handling { kReturnRefusal, kIgnore, kNested };
  const struct {
    const char* name;
    Handling handling;
  } cases[] = {{"return the refusal", Handling::kReturnRefusal},
               {"ignore the failure", Handling::kIgnore},
               {"nested unit", Handling::kNested}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = running(fmt::format("op-{}", static_cast<int>(c.handling)));
    const Error err = store_->Transact(ctx_, [&](UnitStores& unit) -> Error {
      if (Error e = errorOf(unit.OperationQueue()->SucceedRunningOperation(ctx_, op, Time::Now())))
        return e;
      auto appendTaken = [&](UnitStores& u) {
        return u.OperationEvents()->AppendEvent(ctx_, event("ev-taken", op));
      };
      const Error dup =
          c.handling == Handling::kNested ? unit.Transact(ctx_, appendTaken) : appendTaken(unit);
      EXPECT_NE(dup.As<pg::ServerError>(), nullptr) << dup.Message();
      if (c.handling == Handling::kIgnore) return {};
      auto later = unit.Operations()->GetOperation(ctx_, op);
      if (c.handling == Handling::kReturnRefusal) {
        EXPECT_FALSE(later);
        return errorOf(later);
      }
      EXPECT_TRUE(later) << errorOf(later).Message();
      return unit.OperationEvents()->AppendEvent(ctx_, event("ev-" + op, op));
    });
    switch (c.handling) {
      case Handling::kReturnRefusal:
        EXPECT_TRUE(err.Is(ErrUnitFailed)) << err.Message();
        // The refusal names the call that failed first, with the error that call returned.
        EXPECT_NE(err.Message().find(
                      "an earlier call failed: AppendEvent: append operation event: ERROR: "
                      "duplicate key value"),
                  std::string::npos)
            << err.Message();
        EXPECT_EQ(err.As<pg::ServerError>(), nullptr) << "the refusal is not a server error";
        EXPECT_EQ(stateOf(op), "running");
        break;
      case Handling::kIgnore:
        EXPECT_TRUE(err.Is(ErrUnitFailed)) << err.Message();
        EXPECT_TRUE(err.Is(pg::ErrTxCommitRollback)) << err.Message();
        EXPECT_TRUE(err.Message().starts_with(
            "commit unit of work: unit of work failed: an earlier call failed: AppendEvent: "
            "append operation event: ERROR: duplicate key value"))
            << err.Message();
        EXPECT_EQ(stateOf(op), "running");
        break;
      case Handling::kNested:
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(stateOf(op), "succeeded");
        break;
    }
    EXPECT_EQ(eventsOf(op), c.handling == Handling::kNested ? 1 : 0);
  }
  EXPECT_EQ(count("operation_events WHERE id = 'ev-taken'"), 1);
  EXPECT_TRUE(noSessionLeftInTransaction());
}

// A unit holding a claimed operation and an acquired lease (a call with a transaction of its
// own, nested in the unit): other callers pass both over at once instead of waiting, and a
// rollback gives both back.
TEST_F(UnitTest, ClaimsHeldByAUnitAreSkippedAndGivenBackOnRollback) {
  ASSERT_FALSE(errorOf(store_->Operations()->CreateOperation(ctx_, queued("op-1"))));
  ASSERT_FALSE(errorOf(store_->Operations()->CreateOperation(ctx_, queued("op-2"))));
  ASSERT_FALSE(
      store_->WorkspaceLeases()->SaveLease(ctx_, {.ID = "lease-1",
                                                  .RepoID = "repo-a",
                                                  .Slot = "s1",
                                                  .Path = "/w/s1",
                                                  .State = core::WorkspaceState::Available()}));
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const Error err = store_->Transact(ctx_, [&](UnitStores& unit) -> Error {
      auto picked = unit.Operations()->PickQueuedOperation(ctx_, Time::Now());
      EXPECT_TRUE(picked && *picked) << errorOf(picked).Message();
      EXPECT_EQ(picked && *picked ? (*picked)->ID : "none", "op-1");
      auto lease = unit.WorkspaceLeases()->AcquireAvailableLease(ctx_, "repo-a", Time::Now(), 1h);
      EXPECT_TRUE(lease && *lease) << errorOf(lease).Message();

      // A waiting call would run into this deadline, since the unit ends only after it.
      auto [bounded, cancel] = WithTimeout(ctx_, 5s);
      auto other = store_->Operations()->PickQueuedOperation(bounded, Time::Now());
      EXPECT_TRUE(other) << errorOf(other).Message();
      if (other) {
        EXPECT_EQ(*other ? (*other)->ID : "none", commit ? "none" : "op-2");
      }
      auto noLease =
          store_->WorkspaceLeases()->AcquireAvailableLease(bounded, "repo-a", Time::Now(), 1h);
      EXPECT_TRUE(noLease) << errorOf(noLease).Message();
      EXPECT_FALSE(noLease && *noLease);
      cancel();
      return commit ? Error() : Error(kGaveUp);
    });
    EXPECT_EQ(err.Is(kGaveUp), !commit) << err.Message();
    EXPECT_EQ(stateOf("op-1"), commit ? "running" : "queued");
    EXPECT_EQ(stateOf("op-2"), "running");
    auto lease = store_->WorkspaceLeases()->GetLease(ctx_, "lease-1");
    ASSERT_TRUE(lease) << errorOf(lease).Message();
    EXPECT_EQ(lease->State.value, commit ? "leased" : "available");
  }
  EXPECT_TRUE(noSessionLeftInTransaction());
}

// The context bounds the whole unit: ended between two calls or after the last one, the unit
// rolls back and its error is what the caller gets.
TEST_F(UnitTest, EndedContextRollsTheUnitBack) {
  enum class When { kCancelBeforeAppend, kCancelAfterAppend, kDeadlineAfterAppend };
  const struct {
    const char* name;
    When when;
    const Sentinel& want;
  } cases[] = {{"cancel before the append", When::kCancelBeforeAppend, ErrCanceled},
               {"cancel after the append", When::kCancelAfterAppend, ErrCanceled},
               {"deadline after the append", When::kDeadlineAfterAppend, ErrDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = running(fmt::format("op-{}", static_cast<int>(c.when)));
    auto [ctx, cancel] =
        c.when == When::kDeadlineAfterAppend ? WithTimeout(ctx_, 300ms) : WithCancel(ctx_);
    const Error err = store_->Transact(ctx, [&](UnitStores& unit) -> Error {
      if (Error e = errorOf(unit.OperationQueue()->SucceedRunningOperation(ctx, op, Time::Now())))
        return e;
      if (c.when == When::kCancelBeforeAppend) cancel();
      if (Error e = unit.OperationEvents()->AppendEvent(ctx, event("ev-" + op, op))) return e;
      if (c.when == When::kCancelAfterAppend) cancel();
      if (c.when == When::kDeadlineAfterAppend) (void)ctx.WaitUntil(Clock::now() + 10s);
      return {};
    });
    cancel();
    EXPECT_TRUE(err.Is(c.want)) << err.Message();
    EXPECT_EQ(stateOf(op), "running");
    EXPECT_EQ(eventsOf(op), 0);
    EXPECT_TRUE(noSessionLeftInTransaction());
  }
  // The pool serves units as before.
  const std::string op = running("op-after");
  EXPECT_FALSE(store_->Transact(ctx_, [&](UnitStores& unit) {
    return errorOf(unit.OperationQueue()->SucceedRunningOperation(ctx_, op, Time::Now()));
  }));
  EXPECT_EQ(stateOf(op), "succeeded");
}

// Read committed sees what others commit meanwhile; repeatable read and serializable keep the
// snapshot of the unit's first statement.
TEST_F(UnitTest, IsolationDecidesWhatTheUnitSeesOfOthersCommits) {
  const struct {
    const char* name;
    UnitIsolation isolation;
    const char* seen;
  } cases[] = {{"read committed", UnitIsolation::ReadCommitted, "running"},
               {"repeatable read", UnitIsolation::RepeatableRead, "queued"},
               {"serializable", UnitIsolation::Serializable, "queued"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = fmt::format("op-iso-{}", n++);
    ASSERT_FALSE(errorOf(store_->Operations()->CreateOperation(ctx_, queued(op))));
    const Error err =
        store_->Transact(ctx_, UnitOptions{.Isolation = c.isolation}, [&](UnitStores& unit) {
          auto before = unit.Operations()->GetOperation(ctx_, op);
          if (!before) return before.error();
          EXPECT_EQ(before->State.value, "queued");
          // Committed outside the unit, on a connection of its own.
          EXPECT_FALSE(errorOf(store_->Operations()->StartOperation(ctx_, op, Time::Now())));
          auto after = unit.Operations()->GetOperation(ctx_, op);
          if (!after) return after.error();
          EXPECT_EQ(after->State.value, c.seen);
          return Error();
        });
    EXPECT_FALSE(err) << err.Message();
  }
}

// Two units that the server cannot both commit as they ran: a write skew under serializable
// (each reads the pending events, then appends one), and a deadlock under read committed (each
// updates two cursors in the opposite order). With reruns both commit; with a single run, one
// of them is refused with a retryable error.
TEST_F(UnitTest, RetryRerunsUnitsRefusedForAConflict) {
  const core::RevisionCursor seed[] = {
      {.RepoID = "repo-a", .Branch = "x", .Revision = "r0", .ObservedAt = Time::Now()},
      {.RepoID = "repo-a", .Branch = "y", .Revision = "r0", .ObservedAt = Time::Now()}};
  for (const auto& cursor : seed) {
    ASSERT_FALSE(store_->RevisionCursors()->UpsertRevisionCursor(ctx_, cursor));
  }
  enum class Conflict { kWriteSkew, kDeadlock };
  const struct {
    const char* name;
    Conflict conflict;
    UnitIsolation isolation;
    const char* code;
  } conflicts[] = {{"write skew", Conflict::kWriteSkew, UnitIsolation::Serializable, "40001"},
                   {"deadlock", Conflict::kDeadlock, UnitIsolation::ReadCommitted, "40P01"}};
  int round = 0;
  for (const auto& c : conflicts) {
    for (const int maxAttempts : {5, 1}) {
      SCOPED_TRACE(fmt::format("{}, {} attempts", c.name, maxAttempts));
      ++round;
      std::latch bothRead(2);
      std::array<int, 2> runs{0, 0};
      std::array<Error, 2> errs;
      auto body = [&](int t) {
        const std::string branches[2] = {t == 0 ? "x" : "y", t == 0 ? "y" : "x"};
        errs[t] = store_->TransactWithRetry(
            ctx_, UnitOptions{.Isolation = c.isolation}, UnitRetry{.MaxAttempts = maxAttempts},
            [&](UnitStores& unit) -> Error {
              const bool first = runs[t]++ == 0;
              if (c.conflict == Conflict::kWriteSkew) {
                auto pending = unit.OperationEvents()->ListPendingEvents(ctx_, 100);
                if (!pending) return pending.error();
                if (first) bothRead.arrive_and_wait();
                return unit.OperationEvents()->AppendEvent(
                    ctx_, event(fmt::format("ev-skew-{}-{}", round, t), ""));
              }
              for (int i = 0; i < 2; ++i) {
                if (Error e = unit.RevisionCursors()->UpsertRevisionCursor(
                        ctx_, {.RepoID = "repo-a",
                               .Branch = branches[i],
                               .Revision = fmt::format("r{}-{}", round, t),
                               .ObservedAt = Time::Now()}))
                  return e;
                if (i == 0 && first) bothRead.arrive_and_wait();
              }
              return {};
            });
      };
      {
        std::jthread other(body, 1);
        body(0);
      }
      if (maxAttempts > 1) {
        EXPECT_FALSE(errs[0]) << errs[0].Message();
        EXPECT_FALSE(errs[1]) << errs[1].Message();
        EXPECT_GE(runs[0] + runs[1], 3);
      } else {
        EXPECT_EQ(runs[0] + runs[1], 2);
        EXPECT_NE(!errs[0], !errs[1])
            << "exactly one unit is refused: " << errs[0].Message() << " / " << errs[1].Message();
        const Error& err = errs[0] ? errs[0] : errs[1];
        EXPECT_TRUE(IsRetryableUnitError(err)) << err.Message();
        ASSERT_NE(err.As<pg::ServerError>(), nullptr) << err.Message();
        EXPECT_EQ(err.As<pg::ServerError>()->code, c.code);
        EXPECT_TRUE(err.Message().starts_with("unit of work: gave up after 1 attempts: "))
            << err.Message();
        EXPECT_TRUE(err.Is(ErrUnitRetriesExhausted)) << err.Message();
      }
      if (c.conflict == Conflict::kWriteSkew) {
        EXPECT_EQ(count(fmt::format("operation_events WHERE id LIKE 'ev-skew-{}-%'", round)),
                  maxAttempts > 1 ? 2 : 1);
      }
    }
  }
  EXPECT_TRUE(noSessionLeftInTransaction());
}

}  // namespace
}  // namespace velk::storage

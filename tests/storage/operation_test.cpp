// Operation store: the exact texts of rejected input, and the behaviour against a real server
// that the named checks leave open: repeated and concurrent submissions of one idempotency
// key, cancelling, a transition that loses a race, and a queue drained by many workers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/trim.hpp"
#include "storage/postgres/substores.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::storage {
namespace {

using namespace std::chrono_literals;

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

core::Operation queued(std::string id, std::string key = "") {
  return core::Operation{.ID = std::move(id),
                         .RepoID = "repo-a",
                         .Type = core::OperationType::Clone(),
                         .State = core::OperationState::Queued(),
                         .IdempotencyKey = std::move(key),
                         .CreatedBy = "tester"};
}

// Releases threads waiting on a latch when it goes out of scope, so that they can be joined
// also when an assertion or a failed start ends the test body early.
struct startSignal {
  std::latch& latch;
  ~startSignal() { latch.count_down(); }
};

// ---- rejected before any statement: the store below has no pool ----

TEST(OperationValidation, RejectsBadInputWithExactText) {
  pgOperationStore ops(nullptr);
  const Context ctx = Background();
  const Time now = Time::Now();
  const auto create = [&](core::Operation op) { return errorOf(ops.CreateOperation(ctx, op)); };

  core::Operation blanks = queued("\u3000", " \t ");
  blanks.RepoID = " ";
  core::Operation padded = queued("op-1");
  padded.Type = core::OperationType(" clone");
  core::Operation capital = queued("op-1");
  capital.Type = core::OperationType("Clone");
  core::Operation running = queued("op-1");
  running.State = core::OperationState::Running();
  core::Operation paddedState = queued("op-1");
  paddedState.State = core::OperationState("queued ");

  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"empty record", create({}),
       "invalid operation: required fields missing: id, repo_id, created_by"},
      {"blanks only", create(blanks), "invalid operation: required fields missing: id, repo_id"},
      {"type is not trimmed", create(padded), "invalid operation: unsupported type \" clone\""},
      {"type is case-sensitive", create(capital), "invalid operation: unsupported type \"Clone\""},
      {"running on create", create(running),
       "invalid operation: create state must be \"queued\", got \"running\""},
      {"state is not trimmed", create(paddedState),
       "invalid operation: create state must be \"queued\", got \"queued \""},
      {"get blank id", errorOf(ops.GetOperation(ctx, " ")), "invalid operation: id is required"},
      {"list blank repo", errorOf(ops.ListOperations(ctx, "\n")),
       "invalid operation: repo_id is required"},
      {"start blank id", errorOf(ops.StartOperation(ctx, "", now)),
       "invalid operation: id is required"},
      {"succeed blank id", errorOf(ops.SucceedOperation(ctx, " ", now)),
       "invalid operation: id is required"},
      {"fail blank id", errorOf(ops.FailOperation(ctx, "\t", now)),
       "invalid operation: id is required"},
      {"cancel blank id", errorOf(ops.CancelOperation(ctx, "\u00a0", now)),
       "invalid operation: id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(c.err, ErrInvalidOperation));
    EXPECT_EQ(c.err.Message(), c.want);
  }

  // Trimmed fields, an absent state made queued, and a key of blanks that becomes no key.
  core::Operation loose = queued(" op-1 ", " \t");
  loose.RepoID = "\trepo-a";
  loose.CreatedBy = "tester ";
  loose.State = core::OperationState();
  auto normalized = normalizeOperation(loose);
  ASSERT_TRUE(normalized) << errorOf(normalized).Message();
  EXPECT_EQ(*normalized, queued("op-1"));
}

// ---- against the server ----

// Each test gets a schema of its own with the repository "repo-a" in it.
class OperationStoreTest : public velk::testing::StoreTest {
 protected:
  void SetUp() override {
    velk::testing::StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(store_->Repos()->CreateRepo(ctx_, {.ID = "repo-a",
                                                    .Name = "Repo A",
                                                    .RemoteURL = "ssh://example.invalid/a.git",
                                                    .DefaultBranch = "main",
                                                    .WorkspaceRoot = "/workspaces/a"}));
  }

  OperationStore& ops() { return *store_->Operations(); }

  core::Operation mustCreate(const core::Operation& op) {
    auto created = ops().CreateOperation(ctx_, op);
    EXPECT_TRUE(created && created->Created) << errorOf(created).Message();
    return created ? created->Operation : core::Operation{};
  }
};

TEST_F(OperationStoreTest, CreateStoresTrimmedRowWithServerTimesAndNullKey) {
  core::Operation loose = queued(" op-1\t", "  ");
  loose.CreatedBy = " tester ";
  loose.State = core::OperationState();
  loose.CreatedAt = Time::Unix(5, 0);
  const core::Operation created = mustCreate(loose);
  EXPECT_EQ(created.ID, "op-1");
  EXPECT_EQ(created.State, core::OperationState::Queued());
  EXPECT_EQ(created.IdempotencyKey, "");
  EXPECT_EQ(created.CreatedBy, "tester");
  // The submitted times are ignored; the server's defaults are read back.
  EXPECT_FALSE(created.CreatedAt.Equal(Time::Unix(5, 0)));
  EXPECT_TRUE(created.CreatedAt.Equal(created.UpdatedAt));
  EXPECT_EQ(countRows("operations WHERE idempotency_key IS NULL"), 1);

  // Operations without a key never collide through it.
  mustCreate(queued("op-2"));
  auto got = ops().GetOperation(ctx_, " op-1 ");
  ASSERT_TRUE(got) << errorOf(got).Message();
  EXPECT_EQ(*got, created);

  const Error missing = errorOf(ops().GetOperation(ctx_, " nope "));
  EXPECT_TRUE(Is(missing, ErrOperationNotFound));
  EXPECT_EQ(missing.Message(), "operation not found: nope");

  // Any failure other than a unique violation is the server's, wrapped.
  core::Operation orphan = queued("op-3");
  orphan.RepoID = "no-such-repo";
  const Error fk = errorOf(ops().CreateOperation(ctx_, orphan));
  EXPECT_TRUE(fk.Message().starts_with("create operation: ")) << fk.Message();
  EXPECT_FALSE(Is(fk, ErrOperationAlreadyExists));
  ASSERT_NE(As<pg::ServerError>(fk), nullptr);
  EXPECT_EQ(As<pg::ServerError>(fk)->code, "23503");

  auto none = ops().ListOperations(ctx_, "no-such-repo");
  ASSERT_TRUE(none) << errorOf(none).Message();
  EXPECT_TRUE(none->empty());
}

// A repeated key answers with the stored operation whatever else the request says, also when
// the request repeats the stored id. An id that is taken is refused unless the operation
// stored under it has the request's key: a key that names another operation does not make a
// resend of it.
TEST_F(OperationStoreTest, RepeatedKeyReturnsStoredOperation) {
  const core::Operation first = mustCreate(queued("op-1", "key-1"));
  mustCreate(queued("op-2"));
  mustCreate(queued("op-3", "key-3"));

  core::Operation otherType = queued("op-9", " key-1 ");
  otherType.Type = core::OperationType::Push();
  otherType.CreatedBy = "someone else";
  struct Case {
    const char* name;
    core::Operation op;
  };
  const Case repeats[] = {
      {"the very same submission", queued("op-1", "key-1")},
      {"new id, padded key, other type and creator", otherType},
  };
  for (const Case& c : repeats) {
    SCOPED_TRACE(c.name);
    auto got = ops().CreateOperation(ctx_, c.op);
    ASSERT_TRUE(got) << errorOf(got).Message();
    EXPECT_FALSE(got->Created);
    EXPECT_EQ(got->Operation, first);
  }

  const Case refused[] = {
      {"taken id with a new key", queued("op-1", "key-2")},
      {"taken id without a key", queued(" op-2 ")},
      {"keyed id without a key", queued("op-1")},
      {"keyed id with the key of another operation", queued("op-1", "key-3")},
      {"unkeyed id with the key of another operation", queued("op-2", "key-1")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = ops().CreateOperation(ctx_, c.op);
    if (got) {
      ADD_FAILURE() << "answered with " << got->Operation.ID << ", created " << got->Created;
      continue;
    }
    const Error& err = got.error();
    EXPECT_TRUE(Is(err, ErrOperationAlreadyExists)) << err.Message();
    EXPECT_EQ(err.Message(), "operation already exists: " + TrimSpace(c.op.ID));
  }
  EXPECT_EQ(countRows("operations"), 3);
}

// After a clash on the id, the lookup of the key (to tell a resend) fails: here it is cancelled
// on the server while it waits for a lock. The caller still learns that the id is taken, not
// the lookup's failure. The lock is put in its way by two sessions: one deletes op-1 without
// committing, so the insert of op-1 waits for it; the other asks for the table exclusively and
// queues behind the insert, so that it holds the table when the insert has failed.
TEST_F(OperationStoreTest, FailedKeyLookupAfterIdClashStillReportsTakenID) {
  mustCreate(queued("op-1", "key-1"));
  mustCreate(queued("op-2", "key-2"));
  auto helpers = pg::Pool::Open(schema_.DSN());
  ASSERT_TRUE(helpers) << errorOf(helpers).Message();

  // The backend of a statement like `query` that waits for a lock of kind `lock` (a
  // pg_locks.locktype, as wait_event names it); 0 after a minute without.
  const auto waitingBackend = [&](std::string_view query, std::string_view lock) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::int64_t pid = 0;
      const Error err =
          schema_.admin()
              .QueryRow(ctx_,
                        "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                        "wait_event = $2 AND query LIKE $1 ORDER BY pid LIMIT 1",
                        {query, lock})
              .Scan({&pid});
      if (!err) return pid;
      if (!isNoRows(err)) {
        ADD_FAILURE() << err.Message();
        return std::int64_t{0};
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "nothing like " << query << " waited for a lock";
    return std::int64_t{0};
  };

  auto deleter = (*helpers)->Begin(ctx_);
  ASSERT_TRUE(deleter) << errorOf(deleter).Message();
  auto deleted = deleter->Exec(ctx_, "DELETE FROM operations WHERE id='op-1'");
  ASSERT_TRUE(deleted && *deleted == 1) << errorOf(deleted).Message();

  auto [bounded, cancel] = WithTimeout(ctx_, 120s);
  Result<OperationCreateResult> result = std::unexpected(Error());
  std::latch release(1);
  {
    std::jthread submitter(
        [&] { result = ops().CreateOperation(bounded, queued("op-1", "key-2")); });
    // The insert waits for the deleter's row first; only then does the locker queue behind it.
    // Started earlier, the locker could queue first and hold the table from the insert itself.
    ASSERT_NE(waitingBackend("INSERT INTO operations %", "transactionid"), 0);
    std::jthread locker([&] {
      auto tx = (*helpers)->Begin(bounded);
      ASSERT_TRUE(tx) << errorOf(tx).Message();
      auto locked = tx->Exec(bounded, "LOCK TABLE operations IN ACCESS EXCLUSIVE MODE");
      EXPECT_TRUE(locked) << errorOf(locked).Message();
      release.wait();
    });
    // Lets the locker go also when an assertion ends the body early.
    const startSignal letGo{release};
    ASSERT_NE(waitingBackend("LOCK TABLE operations %", "relation"), 0);
    ASSERT_FALSE(deleter->Rollback(ctx_));
    const std::int64_t lookup =
        waitingBackend("SELECT % FROM operations WHERE idempotency_key=%", "relation");
    ASSERT_NE(lookup, 0);
    auto cancelled = schema_.admin().Exec(ctx_, "SELECT pg_cancel_backend($1)", {lookup});
    ASSERT_TRUE(cancelled) << errorOf(cancelled).Message();
    submitter.join();
  }
  cancel();

  ASSERT_FALSE(result) << "answered with " << result->Operation.ID;
  const Error& err = result.error();
  EXPECT_TRUE(Is(err, ErrOperationAlreadyExists)) << err.Message();
  EXPECT_EQ(err.Message(), "operation already exists: op-1");
  EXPECT_EQ(countRows("operations"), 2);
}

// Many submissions of one key at once: one row, one caller told it created it, and every
// caller handed that row. Once with a new id per caller, once with one id for all of them.
TEST_F(OperationStoreTest, ConcurrentSubmissionsOfOneKeyShareOneRow) {
  constexpr int kCallers = 12;
  for (const bool sameID : {false, true}) {
    SCOPED_TRACE(sameID ? "one id" : "an id per caller");
    const std::string key = sameID ? "key-same-id" : "key-new-ids";
    std::vector<Result<OperationCreateResult>> results(kCallers);
    std::latch start(1);
    {
      std::vector<std::jthread> callers;
      const startSignal go{start};
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          start.wait();
          const std::string id = sameID ? key : fmt::format("{}-{}", key, i);
          results[i] = ops().CreateOperation(ctx_, queued(id, key));
        });
      }
    }

    int created = 0;
    std::set<std::string> ids;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << errorOf(r).Message();
      created += r->Created ? 1 : 0;
      ids.insert(r->Operation.ID);
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(countRows(fmt::format("operations WHERE idempotency_key = '{}'", key)), 1);
  }
}

TEST_F(OperationStoreTest, CancelFromQueuedOrRunningOnly) {
  // Whole microseconds in another zone, so that the stamp reads back exactly.
  const Time at = Time::Unix(1'760'000'000, 250'000, -5 * 3600);

  mustCreate(queued("was-queued"));
  auto cancelled = ops().CancelOperation(ctx_, " was-queued ", at);
  ASSERT_TRUE(cancelled) << errorOf(cancelled).Message();
  EXPECT_EQ(cancelled->State, core::OperationState::Cancelled());
  EXPECT_TRUE(cancelled->UpdatedAt.Equal(at)) << cancelled->UpdatedAt.String();

  mustCreate(queued("was-running"));
  ASSERT_TRUE(ops().StartOperation(ctx_, "was-running", at));
  auto stopped = ops().CancelOperation(ctx_, "was-running", at.Add(1s));
  ASSERT_TRUE(stopped) << errorOf(stopped).Message();
  EXPECT_EQ(stopped->State, core::OperationState::Cancelled());
  EXPECT_TRUE(stopped->UpdatedAt.Equal(at.Add(1s))) << stopped->UpdatedAt.String();

  mustCreate(queued("done"));
  ASSERT_TRUE(ops().StartOperation(ctx_, "done", at));
  ASSERT_TRUE(ops().SucceedOperation(ctx_, "done", at));
  mustCreate(queued("broken"));
  ASSERT_TRUE(ops().StartOperation(ctx_, "broken", at));
  ASSERT_TRUE(ops().FailOperation(ctx_, "broken", at));

  // Out of each terminal state: refused, and the row keeps its state and time.
  for (const auto& [id, state] : {std::pair{"done", "succeeded"}, std::pair{"broken", "failed"},
                                  std::pair{"was-queued", "cancelled"}}) {
    SCOPED_TRACE(state);
    auto before = ops().GetOperation(ctx_, id);
    ASSERT_TRUE(before) << errorOf(before).Message();
    ASSERT_EQ(before->State, state);
    const Error err = errorOf(ops().CancelOperation(ctx_, id, at.Add(1h)));
    EXPECT_TRUE(Is(err, ErrInvalidOperation));
    EXPECT_EQ(err.Message(), fmt::format("invalid operation: cannot transition {} from {} to "
                                         "cancelled",
                                         id, state));
    auto after = ops().GetOperation(ctx_, id);
    ASSERT_TRUE(after) << errorOf(after).Message();
    EXPECT_EQ(*after, *before);
  }

  const Error missing = errorOf(ops().CancelOperation(ctx_, "nope", at));
  EXPECT_TRUE(Is(missing, ErrOperationNotFound));
  EXPECT_EQ(missing.Message(), "operation not found: nope");
}

// Two starts of one queued operation read "queued" and then both wait on a row lock held by
// another session; when it goes, one start wins and the other finds the state moved on.
TEST_F(OperationStoreTest, LostTransitionRaceReportsNoLongerInState) {
  mustCreate(queued("op-race"));
  auto other = pg::Pool::Open(schema_.DSN());
  ASSERT_TRUE(other) << errorOf(other).Message();
  auto tx = (*other)->Begin(ctx_);
  ASSERT_TRUE(tx) << errorOf(tx).Message();
  std::string locked;
  ASSERT_FALSE(tx->QueryRow(ctx_, "SELECT id FROM operations WHERE id='op-race' FOR UPDATE")
                   .Scan({&locked}));

  const Time stamps[] = {Time::Unix(1'760'000'000, 0), Time::Unix(1'760'000'100, 0)};
  Result<core::Operation> results[2];
  {
    std::vector<std::jthread> starters;
    // Destroyed before the starters are joined: they cannot finish while the lock is held.
    struct unlock {
      pg::Tx& tx;
      ~unlock() { (void)tx.Rollback(Background()); }
    } release{*tx};
    for (int i = 0; i < 2; ++i) {
      starters.emplace_back(
          [&, i] { results[i] = ops().StartOperation(ctx_, "op-race", stamps[i]); });
    }
    // Both updates are queued behind the lock once the server shows two lock waits for them.
    // Polled, not timed: the bound only ends a test that would otherwise hang.
    std::int64_t waiting = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (waiting < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      const Error err =
          schema_.admin()
              .QueryRow(ctx_,
                        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                        "AND query LIKE 'UPDATE operations SET state=%'")
              .Scan({&waiting});
      if (err) {
        ADD_FAILURE() << err.Message();
        break;
      }
    }
    EXPECT_EQ(waiting, 2);
  }

  const int winner = results[0] ? 0 : 1;
  const int loser = 1 - winner;
  ASSERT_TRUE(results[winner]) << errorOf(results[winner]).Message();
  const Error lost = errorOf(results[loser]);
  EXPECT_TRUE(Is(lost, ErrInvalidOperation));
  EXPECT_EQ(lost.Message(), "invalid operation: op-race no longer in state queued");

  EXPECT_EQ(results[winner]->State, core::OperationState::Running());
  EXPECT_TRUE(results[winner]->UpdatedAt.Equal(stamps[winner]));
  auto stored = ops().GetOperation(ctx_, "op-race");
  ASSERT_TRUE(stored) << errorOf(stored).Message();
  EXPECT_EQ(*stored, *results[winner]);
}

// A queue of a few thousand operations, with creation times that disagree with id order and
// ties among them, drained by eight workers: every operation is picked exactly once, and each
// worker receives its operations oldest first (ties by id).
TEST_F(OperationStoreTest, EightWorkersDrainQueueOncePerOperationInOrder) {
  constexpr int kOperations = 2000;
  constexpr int kDistinctTimes = 500;
  const Time base = Time::Unix(1'700'000'000, 0);
  auto seeded = schema_.admin().Exec(
      ctx_,
      fmt::format("INSERT INTO \"{}\".operations (id, repo_id, type, state, created_by, "
                  "created_at, updated_at) "
                  "SELECT format('op-%s', lpad(i::text, 4, '0')), 'repo-a', "
                  "(ARRAY['clone','fetch','commit','push','agent_run'])[i % 5 + 1], 'queued', "
                  "'seed', $1::timestamptz + ((i * 7) % {}) * interval '1 millisecond', $1 "
                  "FROM generate_series(0, {}) AS i",
                  schema_.name(), kDistinctTimes, kOperations - 1),
      {base});
  ASSERT_TRUE(seeded) << errorOf(seeded).Message();
  ASSERT_EQ(*seeded, kOperations);

  // The order the queue must follow, worked out here rather than asked of the server.
  std::vector<std::pair<int, std::string>> order;
  for (int i = 0; i < kOperations; ++i) {
    order.emplace_back((i * 7) % kDistinctTimes, fmt::format("op-{:04}", i));
  }
  std::sort(order.begin(), order.end());
  auto listed = ops().ListOperations(ctx_, "repo-a");
  ASSERT_TRUE(listed) << errorOf(listed).Message();
  ASSERT_EQ(listed->size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ((*listed)[i].ID, order[i].second) << "list position " << i;
  }

  constexpr int kWorkers = 8;
  std::vector<std::vector<core::Operation>> picked(kWorkers);
  std::vector<Error> errors(kWorkers);
  std::latch start(1);
  {
    std::vector<std::jthread> workers;
    const startSignal go{start};
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        start.wait();
        // An empty answer means every operation left is taken or being taken by others.
        for (;;) {
          auto got = ops().PickQueuedOperation(ctx_, Time::Now());
          if (!got) {
            errors[w] = got.error();
            return;
          }
          if (!got->has_value()) return;
          picked[w].push_back(std::move(**got));
        }
      });
    }
  }

  std::set<std::string> seen;
  std::size_t total = 0;
  for (int w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE(fmt::format("worker {}", w));
    EXPECT_FALSE(errors[w]) << errors[w].Message();
    for (std::size_t i = 0; i < picked[w].size(); ++i) {
      const core::Operation& op = picked[w][i];
      EXPECT_TRUE(seen.insert(op.ID).second) << op.ID << " picked twice";
      EXPECT_EQ(op.State, core::OperationState::Running());
      if (i > 0) {
        const core::Operation& prev = picked[w][i - 1];
        EXPECT_TRUE(prev.CreatedAt.Before(op.CreatedAt) ||
                    (prev.CreatedAt.Equal(op.CreatedAt) && prev.ID < op.ID))
            << prev.ID << " then " << op.ID;
      }
    }
    total += picked[w].size();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kOperations));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kOperations));
  EXPECT_EQ(countRows("operations WHERE state <> 'running'"), 0);
}

}  // namespace
}  // namespace velk::storage

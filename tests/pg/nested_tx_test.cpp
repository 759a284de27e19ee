// Nested transactions (savepoints) and isolation levels: what a nested transaction keeps and
// undoes, the order in which transactions may be used, a failed statement inside a nested one,
// and the level each Begin asks for.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/pg/pg_fixture.hpp"

namespace velk::pg {
namespace {

using testing::MustOpen;
using testing::PgTest;
using testing::URLWith;
using namespace std::chrono_literals;

class NestedTxTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    ASSERT_TRUE(pool_);
    auto r = pool_->Exec(ctx_,
                         "DROP TABLE IF EXISTS pg_nested;"
                         "CREATE TABLE pg_nested (id BIGINT PRIMARY KEY)");
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    auto rows = pool_->Query(ctx_, "SELECT id FROM pg_nested ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    std::int64_t id = 0;
    while (rows->Next()) {
      EXPECT_FALSE(rows->Scan({&id}));
      out.push_back(id);
    }
    return out;
  }

  std::int64_t Count(const std::string& fromWhere) {
    std::int64_t n = -1;
    const Error err =
        pool_->QueryRow(ctx_, fmt::format("SELECT count(*) FROM {}", fromWhere)).Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  static Error insert(Executor& e, const Context& ctx, std::int64_t id) {
    auto n = e.Exec(ctx, "INSERT INTO pg_nested (id) VALUES ($1)", {id});
    return n ? Error() : n.error();
  }
};

// Released, rolled back, failed and dropped nested transactions, with the statement cache on
// and off: only what the released ones and the outermost did is committed, and the connection
// goes back clean.
TEST_F(NestedTxTest, NestedTransactionsKeepOrUndoTheirOwnWork) {
  for (const char* settings : {"pool_max_conns=1", "pool_max_conns=1&statement_cache=off"}) {
    SCOPED_TRACE(settings);
    ASSERT_TRUE(pool_->Exec(ctx_, "TRUNCATE pg_nested"));
    auto pool = MustOpen(URLWith(settings));
    ASSERT_TRUE(pool);
    {
      auto tx = pool->Begin(ctx_);
      ASSERT_TRUE(tx) << tx.error().Message();
      EXPECT_EQ(tx->Depth(), 0);
      ASSERT_FALSE(insert(*tx, ctx_, 1));

      auto kept = tx->Begin(ctx_);
      ASSERT_TRUE(kept) << kept.error().Message();
      EXPECT_EQ(kept->Depth(), 1);
      ASSERT_FALSE(insert(*kept, ctx_, 2));
      // Statements go to the innermost transaction only.
      EXPECT_TRUE(insert(*tx, ctx_, 99).Is(ErrTxNestedOpen));
      EXPECT_TRUE(tx->Commit(ctx_).Is(ErrTxNestedOpen));
      {
        auto deeper = kept->Begin(ctx_);
        ASSERT_TRUE(deeper);
        EXPECT_EQ(deeper->Depth(), 2);
        ASSERT_FALSE(insert(*deeper, ctx_, 3));
        EXPECT_FALSE(deeper->Commit(ctx_));
      }
      EXPECT_FALSE(kept->Commit(ctx_));
      EXPECT_TRUE(kept->Commit(ctx_).Is(ErrTxDone));
      EXPECT_TRUE(insert(*kept, ctx_, 98).Is(ErrTxDone));

      auto undone = tx->Begin(ctx_);
      ASSERT_TRUE(undone);
      ASSERT_FALSE(insert(*undone, ctx_, 4));
      EXPECT_FALSE(undone->Rollback(ctx_));
      EXPECT_FALSE(undone->Rollback(ctx_));  // a no-op once ended

      // A failed statement aborts the whole transaction until the nested one rolls back.
      auto failed = tx->Begin(ctx_);
      ASSERT_TRUE(failed);
      ASSERT_FALSE(insert(*failed, ctx_, 5));
      const Error dup = insert(*failed, ctx_, 1);
      ASSERT_TRUE(dup);
      ASSERT_NE(dup.As<ServerError>(), nullptr) << dup.Message();
      EXPECT_EQ(dup.As<ServerError>()->code, "23505");
      EXPECT_EQ(failed->Failure().Message(), dup.Message());
      EXPECT_FALSE(tx->Failure());  // the failure is the nested transaction's to end
      const Error refused = insert(*failed, ctx_, 6);
      ASSERT_NE(refused.As<ServerError>(), nullptr) << refused.Message();
      EXPECT_EQ(refused.As<ServerError>()->code, "25P02");
      EXPECT_TRUE(failed->Commit(ctx_).Is(ErrTxCommitRollback));
      EXPECT_FALSE(tx->Failure());

      // Dropped without Commit: rolled back to its savepoint.
      {
        auto dropped = tx->Begin(ctx_);
        ASSERT_TRUE(dropped);
        ASSERT_FALSE(insert(*dropped, ctx_, 7));
      }
      // Ending a parent ends what is open inside it.
      auto outer = tx->Begin(ctx_);
      ASSERT_TRUE(outer);
      auto inner = outer->Begin(ctx_);
      ASSERT_TRUE(inner);
      ASSERT_FALSE(insert(*inner, ctx_, 8));
      EXPECT_FALSE(outer->Rollback(ctx_));
      EXPECT_TRUE(insert(*inner, ctx_, 9).Is(ErrTxDone));
      EXPECT_FALSE(inner->Rollback(ctx_));

      ASSERT_FALSE(insert(*tx, ctx_, 10));
      EXPECT_FALSE(tx->Commit(ctx_));
    }
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2, 3, 10}));
    EXPECT_EQ(pool->Stats().idle_conns, pool->Stats().open_conns);
    EXPECT_EQ(pool->Stats().open_conns, 1);
  }
}

// The outermost transaction ending (or dropped) ends every nested one with it; a nested one that
// outlives it neither touches the connection nor holds it.
TEST_F(NestedTxTest, OutermostEndEndsNestedOnes) {
  auto pool = MustOpen(URLWith("pool_max_conns=1"));
  ASSERT_TRUE(pool);
  std::optional<Tx> orphan;
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx);
    auto nested = tx->Begin(ctx_);
    ASSERT_TRUE(nested);
    ASSERT_FALSE(insert(*nested, ctx_, 1));
    orphan.emplace(std::move(*nested));
  }  // rolled back here, the nested one still open
  EXPECT_TRUE(insert(*orphan, ctx_, 2).Is(ErrTxDone));
  EXPECT_TRUE(orphan->Commit(ctx_).Is(ErrTxDone));
  EXPECT_EQ(pool->Stats().idle_conns, 1);
  orphan.reset();
  EXPECT_TRUE(ids().empty());

  // A failed outermost transaction whose failure was not rolled back never commits.
  auto tx = pool->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(insert(*tx, ctx_, 3));
  ASSERT_TRUE(insert(*tx, ctx_, 3));
  EXPECT_TRUE(tx->Failure());
  EXPECT_TRUE(tx->Commit(ctx_).Is(ErrTxCommitRollback));
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(pool->Stats().idle_conns, 1);
}

// A nested transaction whose release never reached the server (its context ended between its
// statement and the RELEASE) was reported failed: the parent refuses to commit what it did, and
// says why without a round trip, instead of committing a write whose caller went on without it.
TEST_F(NestedTxTest, ReleaseThatNeverLeftLeavesTheParentUnableToCommit) {
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(insert(*tx, ctx_, 1));
  auto [callCtx, cancel] = WithCancel(ctx_);
  auto nested = tx->Begin(callCtx);
  ASSERT_TRUE(nested);
  ASSERT_FALSE(insert(*nested, callCtx, 2));
  cancel();
  const Error release = nested->Commit(callCtx);
  EXPECT_TRUE(release.Is(ErrCanceled)) << release.Message();
  // The caller, told that its write failed, goes on.
  const Error failure = tx->Failure();
  EXPECT_TRUE(failure.Is(ErrCanceled)) << failure.Message();
  EXPECT_TRUE(tx->Commit(ctx_).Is(ErrTxCommitRollback));
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(Count("pg_stat_activity WHERE state LIKE 'idle in transaction%'"), 0);
}

// A deferred BEGIN goes out with the first statement, whatever its form, and the statement runs
// inside the transaction: its row stays invisible to other sessions until the commit, and a
// rollback removes it. A transaction that runs nothing costs nothing and leaves the connection
// clean; one whose first statement the context ends is rolled back with it.
TEST_F(NestedTxTest, DeferredBeginRidesWithTheFirstStatement) {
  enum class First { kExtended, kSimple, kNested, kFails, kNothing, kCancelled };
  const struct {
    const char* name;
    First first;
    bool commit;
  } cases[] = {
      {"extended, committed", First::kExtended, true},
      {"extended, rolled back", First::kExtended, false},
      {"simple, committed", First::kSimple, true},
      {"simple, rolled back", First::kSimple, false},
      {"nested begin first", First::kNested, true},
      {"first statement fails", First::kFails, true},
      {"nothing run", First::kNothing, true},
      {"first statement cancelled", First::kCancelled, true},
  };
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO pg_nested (id) VALUES (1)"));
  std::int64_t id = 100;
  for (const char* settings : {"pool_max_conns=1", "pool_max_conns=1&statement_cache=off"}) {
    auto pool = MustOpen(URLWith(settings));
    ASSERT_TRUE(pool);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", settings, c.name));
      ++id;
      auto tx = pool->Begin(
          ctx_, TxOptions{.isolation = Isolation::kRepeatableRead, .defer_begin = true});
      ASSERT_TRUE(tx) << tx.error().Message();
      bool stored = c.commit;
      switch (c.first) {
        case First::kExtended:
          ASSERT_FALSE(insert(*tx, ctx_, id));
          break;
        case First::kSimple:
          ASSERT_TRUE(tx->Exec(ctx_, fmt::format("INSERT INTO pg_nested (id) VALUES ({})", id)));
          break;
        case First::kNested: {
          auto nested = tx->Begin(ctx_);
          ASSERT_TRUE(nested) << nested.error().Message();
          ASSERT_FALSE(insert(*nested, ctx_, id));
          ASSERT_FALSE(nested->Commit(ctx_));
          break;
        }
        case First::kFails:
          ASSERT_TRUE(insert(*tx, ctx_, 1));
          EXPECT_TRUE(tx->Failure());
          stored = false;
          break;
        case First::kNothing:
          stored = false;
          break;
        case First::kCancelled: {
          auto [short_ctx, cancel] = WithTimeout(ctx_, 200ms);
          const auto sleep = tx->Exec(short_ctx, "SELECT pg_sleep($1::float8)", {5});
          cancel();
          ASSERT_FALSE(sleep);
          EXPECT_TRUE(sleep.error().Is(ErrDeadlineExceeded)) << sleep.error().Message();
          stored = false;
          break;
        }
      }
      if (c.first != First::kNothing && c.first != First::kCancelled && c.first != First::kFails) {
        // Run inside the transaction at the level asked for, not on its own.
        std::string level;
        ASSERT_FALSE(
            tx->QueryRow(ctx_, "SELECT current_setting('transaction_isolation')").Scan({&level}));
        EXPECT_EQ(level, "repeatable read");
        EXPECT_EQ(Count(fmt::format("pg_nested WHERE id = {}", id)), 0);
      }
      const Error end = c.commit ? tx->Commit(ctx_) : tx->Rollback(ctx_);
      if (c.first == First::kFails) {
        EXPECT_TRUE(end.Is(ErrTxCommitRollback)) << end.Message();
      } else if (c.first != First::kCancelled) {
        EXPECT_FALSE(end) << end.Message();
      }
      EXPECT_EQ(Count(fmt::format("pg_nested WHERE id = {}", id)), stored ? 1 : 0);
      // Back in the pool only when clean; either way the next transaction finds it usable.
      EXPECT_EQ(pool->Stats().idle_conns, pool->Stats().open_conns);
      auto next = pool->Begin(ctx_, TxOptions{.defer_begin = true});
      ASSERT_TRUE(next);
      std::int64_t one = 0;
      ASSERT_FALSE(next->QueryRow(ctx_, "SELECT 1::bigint").Scan({&one}));
      EXPECT_FALSE(next->Commit(ctx_));
    }
  }
}

TEST_F(NestedTxTest, BeginAsksForTheIsolationLevel) {
  const struct {
    Isolation isolation;
    const char* want;
  } cases[] = {
      {Isolation::kDefault, "read committed"},
      {Isolation::kReadCommitted, "read committed"},
      {Isolation::kRepeatableRead, "repeatable read"},
      {Isolation::kSerializable, "serializable"},
  };
  for (const auto& c : cases) {
    for (const bool deferred : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.want, deferred ? ", deferred" : ""));
      auto tx = pool_->Begin(ctx_, TxOptions{.isolation = c.isolation, .defer_begin = deferred});
      ASSERT_TRUE(tx) << tx.error().Message();
      std::string level;
      ASSERT_FALSE(
          tx->QueryRow(ctx_, "SELECT current_setting('transaction_isolation')").Scan({&level}));
      EXPECT_EQ(level, c.want);
      // A nested transaction runs at its parent's level.
      auto nested = tx->Begin(ctx_);
      ASSERT_TRUE(nested);
      ASSERT_FALSE(
          nested->QueryRow(ctx_, "SELECT current_setting('transaction_isolation')").Scan({&level}));
      EXPECT_EQ(level, c.want);
      EXPECT_FALSE(nested->Commit(ctx_));
      EXPECT_FALSE(tx->Commit(ctx_));
    }
  }
}

}  // namespace
}  // namespace velk::pg

// Statements, rows, transactions, server errors, the statement cache and pool life cycle.
#include <chrono>
#include <thread>

#include "pg/internal.hpp"
#include "tests/pg/pg_fixture.hpp"

namespace velk::pg {
namespace {

using testing::MustOpen;
using testing::PgTest;
using testing::URLWith;

// Gives each test empty pg_parent and pg_child tables, so tests can reuse the same ids and don't
// depend on the order they run in.
class PoolTest : public PgTest {
 protected:
  // The base SetUp runs first because pool_ is checked and used right after it. A failed ASSERT
  // here makes GoogleTest skip the test body. pg_child is dropped along with pg_parent since its
  // foreign key would otherwise block the drop.
  void SetUp() override {
    PgTest::SetUp();
    ASSERT_TRUE(pool_);
    auto r = pool_->Exec(ctx_,
                         "DROP TABLE IF EXISTS pg_child, pg_parent;"
                         "CREATE TABLE pg_parent (id BIGINT PRIMARY KEY, name TEXT NOT NULL);"
                         "CREATE UNIQUE INDEX ux_pg_parent_name ON pg_parent (name);"
                         "CREATE TABLE pg_child (id BIGINT PRIMARY KEY,"
                         " parent_id BIGINT NOT NULL REFERENCES pg_parent(id))");
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The table name is formatted into the text because an identifier can't be a $1 parameter. On
  // failure the result stays -1, which no count can equal. EXPECT is used since ASSERT can't
  // return from a non-void function.
  std::int64_t Count(std::string_view table) {
    std::int64_t n = -1;
    Error err = pool_->QueryRow(ctx_, fmt::format("SELECT count(*) FROM {}", table)).Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  }
};

TEST_F(PoolTest, ExecQueryRowAndRows) {
  ASSERT_FALSE(pool_->Ping(ctx_));
  auto n = pool_->Exec(ctx_, "INSERT INTO pg_parent (id, name) VALUES ($1, $2), ($3, $4)",
                       {1, "one", 2, "two"});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  // Both ids are above 0, so the count is 2 and the names become "one!" and "two!", which the
  // later reads rely on.
  n = pool_->Exec(ctx_, "UPDATE pg_parent SET name = name || '!' WHERE id > $1", {0});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);

  std::string name;
  ASSERT_FALSE(
      pool_->QueryRow(ctx_, "SELECT name FROM pg_parent WHERE id = $1", {2}).Scan({&name}));
  EXPECT_EQ(name, "two!");

  // No row: the distinguished error; extra rows are ignored.
  Error err = pool_->QueryRow(ctx_, "SELECT name FROM pg_parent WHERE id = $1", {9}).Scan({&name});
  EXPECT_TRUE(err.Is(ErrNoRows));
  EXPECT_EQ(err.Message(), "no rows in result set");
  EXPECT_FALSE(pool_->QueryRow(ctx_, "SELECT name FROM pg_parent ORDER BY id").Scan({&name}));
  EXPECT_EQ(name, "one!");

  auto rows = pool_->Query(ctx_, "SELECT id, name FROM pg_parent ORDER BY id DESC");
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::pair<std::int64_t, std::string>> got;
  while (rows->Next()) {
    std::int64_t id = 0;
    ASSERT_FALSE(rows->Scan({&id, &name}));
    got.emplace_back(id, name);
  }
  EXPECT_FALSE(rows->Err());
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Scan({&name}));  // no current row
  rows->Close();
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{{2, "two!"}, {1, "one!"}}));

  // A query error surfaces from Query, and from Scan of a single row.
  EXPECT_FALSE(pool_->Query(ctx_, "SELECT nope FROM pg_parent"));
  err = pool_->QueryRow(ctx_, "SELECT nope FROM pg_parent").Scan({&name});
  ASSERT_NE(err.As<ServerError>(), nullptr);
  EXPECT_EQ(err.As<ServerError>()->code, "42703");
  // The connection is still good for the next call.
  EXPECT_EQ(Count("pg_parent"), 2);
}

// The string has no parameters and holds two statements, which run as one implicit transaction.
// The second insert repeats id 1, so the row 'a' goes too and the count is 0, not 1.
TEST_F(PoolTest, FailingSecondStatementUndoesTheFirst) {
  auto r = pool_->Exec(ctx_,
                       "INSERT INTO pg_parent (id, name) VALUES (1, 'a');"
                       "INSERT INTO pg_parent (id, name) VALUES (1, 'b')");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<ServerError>(), nullptr);
  EXPECT_EQ(r.error().As<ServerError>()->code, "23505");
  EXPECT_EQ(Count("pg_parent"), 0);
}

TEST_F(PoolTest, ServerErrorsCarryTheirRecord) {
  // The first two cases collide with this row. {2, "a"} repeats only the name and {1, "b"} only
  // the id, so each trips one unique constraint, while parent 42 doesn't exist.
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO pg_parent (id, name) VALUES ($1, $2)", {1, "a"}));
  struct Case {
    std::string sql;
    std::vector<Param> params;
    std::string code, constraint, table;
  };
  const Case cases[] = {
      {"INSERT INTO pg_parent (id, name) VALUES ($1, $2)",
       {2, "a"},
       "23505",
       "ux_pg_parent_name",
       "pg_parent"},
      {"INSERT INTO pg_parent (id, name) VALUES ($1, $2)",
       {1, "b"},
       "23505",
       "pg_parent_pkey",
       "pg_parent"},
      {"INSERT INTO pg_child (id, parent_id) VALUES ($1, $2)",
       {1, 42},
       "23503",
       "pg_child_parent_id_fkey",
       "pg_child"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constraint);
    auto r = pool_->Exec(ctx_, c.sql, c.params);
    ASSERT_FALSE(r);
    // Reachable through wrapping.
    Error wrapped = Wrapf(r.error(), "create thing: {}", r.error());
    const ServerError* rec = wrapped.As<ServerError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->code, c.code);
    EXPECT_EQ(rec->constraint_name, c.constraint);
    EXPECT_EQ(rec->table_name, c.table);
    EXPECT_EQ(rec->schema_name, "public");
    EXPECT_EQ(rec->severity, "ERROR");
    EXPECT_FALSE(rec->detail.empty());
    EXPECT_EQ(r.error().Message(), fmt::format("ERROR: {} (SQLSTATE {})", rec->message, rec->code));
  }
}

// Four ways for a transaction to end, one per block: commit, explicit rollback, destruction, and a
// commit after a failed statement. The blocks share one table and use ids 1 to 4, and only id 1
// may be left at the end.
TEST_F(PoolTest, Transactions) {
  {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO pg_parent (id, name) VALUES ($1, $2)", {1, "kept"}));
    std::string name;
    ASSERT_FALSE(tx->QueryRow(ctx_, "SELECT name FROM pg_parent WHERE id = $1", {1}).Scan({&name}));
    EXPECT_EQ(name, "kept");
    auto rows = tx->Query(ctx_, "SELECT name FROM pg_parent");
    ASSERT_TRUE(rows);
    // One row is read and the result is left open, so Commit has to cope with an unfinished Rows.
    EXPECT_TRUE(rows->Next());
    EXPECT_FALSE(tx->Commit(ctx_));
    // A repeated Commit is an error while a late Rollback isn't, so cleanup code can call Rollback
    // without knowing whether Commit ran.
    EXPECT_TRUE(tx->Commit(ctx_).Is(ErrTxDone));
    EXPECT_FALSE(tx->Exec(ctx_, "SELECT 1"));
    EXPECT_FALSE(tx->Rollback(ctx_));  // no-op after commit
  }
  {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO pg_parent (id, name) VALUES ($1, $2)", {2, "undone"}));
    EXPECT_FALSE(tx->Rollback(ctx_));
  }
  {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO pg_parent (id, name) VALUES ($1, $2)", {3, "dropped"}));
    // moved is destroyed before tx, in reverse order of declaration. Its destructor undoes the
    // insert and gives the connection back, so the emptied tx must find nothing left to do.
    Tx moved = std::move(*tx);  // the moved-from Tx must not roll back or release
  }
  {
    // A failed statement aborts the transaction; COMMIT then rolls back and says so.
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO pg_parent (id, name) VALUES ($1, $2)", {4, "lost"}));
    // Id 1 was committed by the first block, so this insert breaks the primary key and takes id 4
    // down with it.
    EXPECT_FALSE(tx->Exec(ctx_, "INSERT INTO pg_parent (id, name) VALUES ($1, $2)", {1, "dup"}));
    EXPECT_TRUE(tx->Commit(ctx_).Is(ErrTxCommitRollback));
  }
  auto rows = pool_->Query(ctx_, "SELECT name FROM pg_parent ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  std::string name;
  while (rows->Next()) {
    ASSERT_FALSE(rows->Scan({&name}));
    names.push_back(name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  // Every connection went back clean.
  EXPECT_EQ(pool_->Stats().idle_conns, pool_->Stats().open_conns);
}

TEST_F(PoolTest, CachedStatementThatChangedShapeIsPreparedAfresh) {
  for (const char* cache : {"on", "off"}) {
    SCOPED_TRACE(cache);
    // With one connection, the calls of a pass meet the same session, and so the statement
    // prepared there.
    auto pool = MustOpen(URLWith(fmt::format("pool_max_conns=1&statement_cache={}", cache)));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->Exec(ctx_,
                           "DROP TABLE IF EXISTS pg_shape; CREATE TABLE pg_shape (a BIGINT);"
                           "INSERT INTO pg_shape VALUES (1)"));
    // The text stays the same across the ALTER, but the star grows from one column to two, so a
    // statement cached under this text no longer fits.
    const std::string_view sql = "SELECT * FROM pg_shape WHERE a = $1";
    std::int64_t a = 0, b = 0;
    ASSERT_FALSE(pool->QueryRow(ctx_, sql, {1}).Scan({&a}));
    ASSERT_TRUE(pool->Exec(ctx_, "ALTER TABLE pg_shape ADD COLUMN b BIGINT DEFAULT 7"));
    Error err = pool->QueryRow(ctx_, sql, {1}).Scan({&a, &b});
    if (err) {
      // Only the cached statement may fail, and only once.
      EXPECT_STREQ(cache, "on");
      ASSERT_NE(err.As<ServerError>(), nullptr) << err.Message();
      // 0A000 is what PostgreSQL raises when a cached plan would change its result type. The retry
      // must then succeed.
      EXPECT_EQ(err.As<ServerError>()->code, "0A000");
      err = pool->QueryRow(ctx_, sql, {1}).Scan({&a, &b});
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(b, 7);
    EXPECT_EQ(pool->Stats().open_conns, 1);
  }
}

TEST_F(PoolTest, TerminatedConnectionsAreReplaced) {
  auto pool = MustOpen(URLWith("pool_max_conns=3&application_name=pg_terminate_test"));
  ASSERT_TRUE(pool);
  // pg_terminate_backend only signals a backend, so the lambda polls until the count is 0, for at
  // most 500 rounds of 10 ms, about 5 seconds plus query time. A failed ASSERT inside leaves the
  // lambda, not the test.
  auto terminate_all = [&] {
    auto n = pool_->Exec(ctx_,
                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE application_name = 'pg_terminate_test'");
    ASSERT_TRUE(n) << n.error().Message();
    // The backends say goodbye before they exit; wait until they are gone.
    for (int i = 0; i < 500; ++i) {
      std::int64_t left = -1;
      ASSERT_FALSE(pool_
                       ->QueryRow(ctx_,
                                  "SELECT count(*) FROM pg_stat_activity "
                                  "WHERE application_name = 'pg_terminate_test'")
                       .Scan({&left}));
      if (left == 0) {
        // Connections given back moments ago are not checked before use; these were not.
        std::this_thread::sleep_for(2 *
                                    (serverConn::kCheckAfterIdle + std::chrono::milliseconds(1)));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "backends did not go away";
  };
  // Holding three transactions at once forces three separate connections, since releasing each in
  // turn would let the pool reuse one. When txs goes out of scope they roll back and all three
  // become idle.
  auto warm = [&] {
    std::vector<Tx> txs;
    for (int i = 0; i < 3; ++i) {
      auto tx = pool->Begin(ctx_);
      ASSERT_TRUE(tx) << tx.error().Message();
      ASSERT_TRUE(tx->Exec(ctx_, "SELECT $1::bigint", {i}));  // fills the statement cache
      txs.push_back(std::move(*tx));
    }
  };
  warm();
  ASSERT_EQ(pool->Stats().idle_conns, 3);
  terminate_all();
  // Six calls meet a pool whose three idle connections are dead, and no caller may see that. The
  // SQL is the text warm() used, so a replacement connection can't count on a statement prepared
  // in the lost session.
  for (int i = 0; i < 6; ++i) {
    std::int64_t v = 0;
    Error err = pool->QueryRow(ctx_, "SELECT $1::bigint", {i}).Scan({&v});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(pool->Ping(ctx_));
  warm();
  terminate_all();
  auto tx = pool->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();

  // A connection killed while borrowed fails its statement, then is discarded.
  auto pid = tx->QueryRow(ctx_, "SELECT pg_backend_pid()::bigint");
  std::int64_t backend = 0;
  ASSERT_FALSE(pid.Scan({&backend}));
  // The kill goes through pool_, because the connection held by tx is the one to die.
  ASSERT_TRUE(pool_->Exec(ctx_, "SELECT pg_terminate_backend($1::int)", {backend}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(tx->Exec(ctx_, "SELECT 1"));
  // A borrowed connection still counts as open, so the drop by one shows only after Rollback hands
  // it back. That Rollback returns an error because the session is gone.
  const int open_before = pool->Stats().open_conns;
  EXPECT_TRUE(tx->Rollback(ctx_));
  EXPECT_EQ(pool->Stats().open_conns, open_before - 1);
  EXPECT_FALSE(pool->Ping(ctx_));
}

TEST_F(PoolTest, CloseRefusesCallsAndClosesReturnedConnections) {
  auto pool = MustOpen(URLWith("pool_max_conns=2"));
  ASSERT_TRUE(pool);
  auto tx = pool->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(pool->Ping(ctx_));  // a second connection, idle afterwards
  EXPECT_EQ(pool->Stats().open_conns, 2);
  pool->Close();
  EXPECT_EQ(pool->Stats().open_conns, 1);  // the idle one closed, the borrowed one not yet
  EXPECT_TRUE(pool->Ping(ctx_).Is(ErrPoolClosed));
  EXPECT_TRUE(pool->QueryRow(ctx_, "SELECT 1").Scan({}).Is(ErrPoolClosed));
  auto n = pool->Exec(ctx_, "SELECT 1");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrPoolClosed));
  // Commit ends the loan, and a closed pool closes the connection instead of keeping it idle, so
  // the count falls from 1 to 0.
  EXPECT_FALSE(tx->Commit(ctx_));  // the borrowed connection still works
  EXPECT_EQ(pool->Stats().open_conns, 0);
  pool->Close();  // idempotent
}

}  // namespace
}  // namespace velk::pg

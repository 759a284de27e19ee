// What a call reports when its context ends near the moment the server answers, what the
// connection is fit for afterwards, and how long connecting may take.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "tests/pg/pg_fixture.hpp"

namespace velk::pg {
namespace {

using namespace std::chrono_literals;
using testing::MustOpen;
using testing::PgTest;
using testing::SilentListener;
using testing::URLWith;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// A deadline that ends while the server is finishing a COMMIT: the call reports what the
// server did. Either it committed and the call succeeds, or the cancel stopped it, nothing was
// committed, and the call reports the context's error with the server's record inside. Even
// rounds finish just past the deadline, odd ones long after it.
TEST_F(PgTest, ACommitThatCommittedIsReportedAsCommitted) {
  ASSERT_TRUE(
      pool_->Exec(ctx_,
                  "DROP TABLE IF EXISTS pg_outcome_commit;"
                  "CREATE TABLE pg_outcome_commit (id BIGINT PRIMARY KEY, delay FLOAT8 NOT NULL);"
                  "CREATE OR REPLACE FUNCTION pg_outcome_slow() RETURNS trigger "
                  "LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(NEW.delay); RETURN NULL; "
                  "END $$;"
                  "CREATE CONSTRAINT TRIGGER pg_outcome_slow AFTER INSERT ON "
                  "pg_outcome_commit DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
                  "EXECUTE FUNCTION pg_outcome_slow()"));
  constexpr int kRounds = 20;
  std::set<std::int64_t> reported_committed;
  int reported_failed = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().Message();
    const std::string delay = i % 2 == 0 ? "0.0505" : "0.3";
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO pg_outcome_commit (id, delay) VALUES ($1, $2::float8)",
                         {i, delay}));
    auto [ctx, cancel] = WithTimeout(ctx_, 50ms);
    Error err = tx->Commit(ctx);
    if (!err) {
      reported_committed.insert(i);
      continue;
    }
    ++reported_failed;
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Message();
    const ServerError* rec = err.As<ServerError>();
    if (i % 2 == 1) {
      ASSERT_NE(rec, nullptr) << err.Message();
    }
    if (rec != nullptr) {
      EXPECT_EQ(rec->code, "57014");
    }
  }
  auto rows = pool_->Query(ctx_, "SELECT id FROM pg_outcome_commit ORDER BY id");
  ASSERT_TRUE(rows);
  std::set<std::int64_t> committed;
  while (rows->Next()) {
    std::int64_t id = 0;
    ASSERT_FALSE(rows->Scan({&id}));
    committed.insert(id);
  }
  ASSERT_FALSE(rows->Err());
  int misreported = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (committed.contains(i) != reported_committed.contains(i)) ++misreported;
  }
  std::printf("%d/%d commits reported a failure, %zu committed\n", reported_failed, kRounds,
              committed.size());
  EXPECT_EQ(misreported, 0) << reported_failed << "/" << kRounds << " reported a failure, "
                            << committed.size() << " committed";
  ASSERT_TRUE(pool_->Exec(ctx_, "DROP TABLE pg_outcome_commit; DROP FUNCTION pg_outcome_slow()"));
}

// A statement that ends on its own just as its deadline passes: the cancel that went out for
// it must not reach the statement that runs next on the same connection.
TEST_F(PgTest, ALateCancelNeverReachesTheNextStatement) {
  auto pool = MustOpen(URLWith("pool_max_conns=1"));
  ASSERT_TRUE(pool);
  constexpr int kRounds = 40;
  int second_failed = 0;
  std::string last_failure;
  for (int i = 0; i < kRounds; ++i) {
    {
      auto [ctx, cancel] = WithTimeout(ctx_, 50ms);
      auto first = pool->Exec(ctx, "SELECT pg_sleep(0.0505)");
      if (!first) {
        EXPECT_TRUE(first.error().Is(ErrDeadlineExceeded)) << first.error().Message();
      }
    }
    auto [ctx, cancel] = WithTimeout(ctx_, 5s);
    auto second = pool->Exec(ctx, "SELECT pg_sleep(0.02)");
    if (!second) {
      ++second_failed;
      last_failure = second.error().Message();
    }
  }
  EXPECT_EQ(second_failed, 0) << second_failed << "/" << kRounds
                              << " second calls failed, last: " << last_failure;
  EXPECT_EQ(pool->Stats().open_conns, pool->Stats().idle_conns);
}

// connect_timeout bounds each host attempt even when the context has no deadline, and the
// next host is tried when an attempt times out.
TEST_F(PgTest, ConnectTimeoutBoundsEachHostAttempt) {
  SilentListener first, second;
  struct Case {
    std::string hosts, ports;
    bool reaches_server;
    std::chrono::milliseconds at_least, below;
  };
  const std::string server_host = Env("PGHOST", "localhost");
  const std::string server_port = Env("PGPORT", "5432");
  const Case cases[] = {
      {"127.0.0.1", std::to_string(first.port()), false, 1900ms, 4s},
      {"127.0.0.1,127.0.0.1", fmt::format("{},{}", first.port(), second.port()), false, 3800ms, 7s},
      {"127.0.0.1," + server_host, fmt::format("{},{}", first.port(), server_port), true, 1900ms,
       5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts + " " + c.ports);
    // User, password and database come from the environment of scripts/with-postgres.
    auto pool = MustOpen(
        fmt::format("host={} port={} connect_timeout=2 sslmode=disable", c.hosts, c.ports));
    ASSERT_TRUE(pool);
    // A watchdog ends the call should connect_timeout not: the test then fails, not hangs.
    auto [guard, stop] = WithCancel(ctx_);
    std::jthread watchdog([c = stop, g = guard] {
      g.WaitUntil(Clock::now() + 15s);
      c();
    });
    const auto start = Clock::now();
    Error err = pool->Ping(guard);
    stop();
    const auto took = Clock::now() - start;
    if (c.reaches_server) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_FALSE(err.Is(ErrCanceled)) << "connect_timeout was not applied";
      EXPECT_NE(err.Message().find("timeout"), std::string::npos) << err.Message();
    }
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
  }
}

// A context without a deadline still ends a connect that hangs, by cancellation.
TEST_F(PgTest, CancelEndsAConnectWithoutDeadline) {
  SilentListener silent;
  auto pool = MustOpen(
      fmt::format("host=127.0.0.1 port={} user=u dbname=x sslmode=disable", silent.port()));
  ASSERT_TRUE(pool);
  auto [ctx, cancel] = WithCancel(ctx_);
  std::jthread canceler([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(pool->Ping(ctx).Is(ErrCanceled));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(pool->Stats().open_conns, 0);
}

// A context that ends during a connect says where the connect was going (a Unix-domain socket by
// its path) and matches ErrConnect as well as its own error, through a pool's call and a
// listener alike; the password stays out of the text.
TEST_F(PgTest, AConnectEndedByItsContextNamesWhereItWasGoing) {
  SilentListener tcp;
  const auto local = SilentListener::Unix();
  struct Case {
    const char* name;
    const SilentListener& server;
    bool cancel;  // cancelled, otherwise past its deadline
    bool listen;  // through Pool::Listen, otherwise Pool::Ping
    std::string target;
  };
  const Case cases[] = {
      {"tcp deadline", tcp, false, false, fmt::format("127.0.0.1:{}", tcp.port())},
      {"tcp cancel", tcp, true, false, fmt::format("127.0.0.1:{}", tcp.port())},
      {"tcp deadline, listener", tcp, false, true, fmt::format("127.0.0.1:{}", tcp.port())},
      {"unix deadline", *local, false, false, local->host() + "/.s.PGSQL.5432"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool =
        MustOpen(fmt::format("host={} port={} user=u password=Hunter2secret dbname=x "
                             "sslmode=disable",
                             c.server.host(), c.server.port()));
    ASSERT_TRUE(pool);
    auto [ctx, cancel] = c.cancel ? WithCancel(ctx_) : WithTimeout(ctx_, 300ms);
    std::jthread canceler;
    if (c.cancel) {
      canceler = std::jthread([c = cancel] {
        std::this_thread::sleep_for(300ms);
        c();
      });
    }
    const auto start = Clock::now();
    Error err;
    if (c.listen) {
      auto listener = pool->Listen(ctx, "velk_test_channel");
      ASSERT_FALSE(listener);
      err = listener.error();
    } else {
      err = pool->Ping(ctx);
    }
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(c.cancel ? ErrCanceled : ErrDeadlineExceeded)) << err.Message();
    EXPECT_TRUE(err.Is(ErrConnect)) << err.Message();
    const std::string want = fmt::format("pg: connect to {}: context {}", c.target,
                                         c.cancel ? "canceled" : "deadline exceeded");
    EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("Hunter2secret"), std::string::npos) << err.Message();
    EXPECT_EQ(pool->Stats().open_conns, 0);
  }
}

// A timeout too large for the clock means no deadline at all.
TEST_F(PgTest, HugeTimeoutMeansNoDeadline) {
  using std::chrono::nanoseconds;
  for (auto timeout :
       {nanoseconds::max(), nanoseconds::max() - nanoseconds(1s), nanoseconds(24h)}) {
    auto [ctx, cancel] = WithTimeout(ctx_, timeout);
    EXPECT_EQ(ctx.Deadline().has_value(), timeout == nanoseconds(24h));
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(pool_->Ping(ctx));
    auto r = pool_->Exec(ctx, "SELECT pg_sleep(0.01)");
    EXPECT_TRUE(r) << r.error().Message();
    cancel();
    EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
  }
}

// A text with a NUL byte cannot reach the server whole: it is refused before anything is sent,
// never cut short to another value.
TEST_F(PgTest, TextWithNulByteIsRefused) {
  using namespace std::string_literals;
  const std::string id = "quill\0zzz"s;
  for (const char* cache : {"on", "off"}) {
    SCOPED_TRACE(cache);
    auto pool = MustOpen(URLWith(fmt::format("pool_max_conns=1&statement_cache={}", cache)));
    ASSERT_TRUE(pool);
    std::string got;
    Error err = pool->QueryRow(ctx_, "SELECT $1::text", {id}).Scan({&got});
    ASSERT_TRUE(err) << "read back " << got;
    EXPECT_NE(err.Message().find("NUL"), std::string::npos) << err.Message();
    EXPECT_EQ(err.As<ServerError>(), nullptr);
    auto json = pool->Exec(ctx_, "SELECT $1::jsonb", {Bytes{"{\"a\":\"\0\"}"s}});
    EXPECT_FALSE(json);
    // The connection was not touched and serves the next call.
    ASSERT_FALSE(pool->QueryRow(ctx_, "SELECT $1::text", {"quill"}).Scan({&got}));
    EXPECT_EQ(got, "quill");
    EXPECT_EQ(pool->Stats().open_conns, 1);
  }
}

// Statements whose names went stale are dropped one by one, so that one name the server no
// longer knows leaves none of the others behind.
TEST_F(PgTest, StaleStatementsAreDroppedOneByOne) {
  auto pool = MustOpen(URLWith("pool_max_conns=1"));
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Exec(ctx_,
                         "DROP TABLE IF EXISTS pg_stale; CREATE TABLE pg_stale (a BIGINT);"
                         "INSERT INTO pg_stale VALUES (1)"));
  const std::string q1 = "SELECT * FROM pg_stale WHERE a = $1";
  const std::string q2 = "SELECT * FROM pg_stale WHERE a <> $1";
  const std::string_view count = "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1";
  std::int64_t a = 0, b = 0;
  ASSERT_FALSE(pool->QueryRow(ctx_, q1, {1}).Scan({&a}));
  ASSERT_TRUE(pool->QueryRow(ctx_, q2, {1}).Scan({&a}).Is(ErrNoRows));
  // q1's statement goes missing behind the cache's back; q2's changes shape.
  std::string name;
  ASSERT_FALSE(
      pool->QueryRow(ctx_, "SELECT name FROM pg_prepared_statements WHERE statement = $1", {q1})
          .Scan({&name}));
  ASSERT_TRUE(pool->Exec(ctx_, fmt::format("DEALLOCATE {}", name)));
  ASSERT_TRUE(pool->Exec(ctx_, "ALTER TABLE pg_stale ADD COLUMN b BIGINT DEFAULT 7"));
  {
    // Both fail inside one transaction, so both names wait to be dropped together.
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "SAVEPOINT s"));
    EXPECT_TRUE(tx->QueryRow(ctx_, q1, {1}).Scan({&a}));
    ASSERT_TRUE(tx->Exec(ctx_, "ROLLBACK TO SAVEPOINT s"));
    EXPECT_TRUE(tx->QueryRow(ctx_, q2, {1}).Scan({&a}));
    EXPECT_FALSE(tx->Rollback(ctx_));
  }
  Error err = pool->QueryRow(ctx_, q1, {1}).Scan({&a, &b});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(b, 7);
  EXPECT_TRUE(pool->QueryRow(ctx_, q2, {1}).Scan({&a, &b}).Is(ErrNoRows));
  // Each statement is on the server once: the stale q2 went although q1's name was missing.
  for (const std::string& q : {q1, q2}) {
    std::int64_t n = -1;
    ASSERT_FALSE(pool->QueryRow(ctx_, count, {q}).Scan({&n}));
    EXPECT_EQ(n, 1) << q;
  }
  ASSERT_TRUE(pool->Exec(ctx_, "DROP TABLE pg_stale"));
}

// A statement that fails after sending some rows fails Query itself: a cursor never hands out
// the first rows of a list that was cut short.
TEST_F(PgTest, StatementFailingPartWayFailsTheQuery) {
  auto rows = pool_->Query(ctx_, "SELECT 10 / (3 - g) FROM generate_series(1, 5) AS g");
  ASSERT_FALSE(rows.has_value());
  const ServerError* rec = rows.error().As<ServerError>();
  ASSERT_NE(rec, nullptr) << rows.error().Message();
  EXPECT_EQ(rec->code, "22012");
}

// Without an eventfd a cancel could never wake a waiting call: connecting fails instead.
TEST_F(PgTest, NoEventFdFailsTheConnect) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own (a pipe to test whether memory is
  // readable before a type check): with none left they report sound objects as corrupt.
  GTEST_SKIP() << "needs a process that can run out of descriptors; the plain build runs it";
#endif
  auto pool = MustOpen(testing::DatabaseURL());
  ASSERT_TRUE(pool);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor number becomes the limit: no new descriptor can be made.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  Error err = pool->Ping(ctx_);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("eventfd"), std::string::npos) << err.Message();
  EXPECT_EQ(pool->Stats().open_conns, 0);
  EXPECT_FALSE(pool->Ping(ctx_));
}

}  // namespace
}  // namespace velk::pg

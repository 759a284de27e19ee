// Deadlines and cancellation while connecting, waiting for a connection and running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/pg/pg_fixture.hpp"

namespace velk::pg {
namespace {

using namespace std::chrono_literals;
using testing::MustOpen;
using testing::PgTest;
using testing::URLWith;

class ContextTest : public PgTest {
 protected:
  // Every connection of `pool` (held at once) answers.
  void ExpectEveryConnectionServes(Pool& pool) {
    const int n = pool.Stats().max_conns;
    std::vector<Tx> txs;
    for (int i = 0; i < n; ++i) {
      auto tx = pool.Begin(ctx_);
      ASSERT_TRUE(tx) << tx.error().Message();
      std::int64_t v = 0;
      ASSERT_FALSE(tx->QueryRow(ctx_, "SELECT $1::bigint", {i}).Scan({&v}));
      EXPECT_EQ(v, i);
      txs.push_back(std::move(*tx));
    }
  }
};

TEST_F(ContextTest, StatementEndsAtDeadlineOrCancel) {
  auto pool = MustOpen(URLWith("pool_max_conns=2"));
  ASSERT_TRUE(pool);
  // Both connections are open before the first timed statement: what is timed is the statement,
  // not a connect (whose deadline ConnectingHonoursTheContext tests).
  ExpectEveryConnectionServes(*pool);
  for (const char* how : {"deadline", "cancel", "deadline-in-tx"}) {
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(fmt::format("{} prepared={}", how, prepared));
      auto [ctx, cancel] =
          std::string_view(how) == "cancel" ? WithCancel(ctx_) : WithTimeout(ctx_, 200ms);
      std::jthread canceler;
      if (std::string_view(how) == "cancel") {
        canceler = std::jthread([c = cancel] {
          std::this_thread::sleep_for(200ms);
          c();
        });
      }
      const auto start = Clock::now();
      Error err;
      if (std::string_view(how) == "deadline-in-tx") {
        auto tx = pool->Begin(ctx_);
        ASSERT_TRUE(tx);
        auto r = prepared ? tx->Exec(ctx, "SELECT pg_sleep($1)", {10})
                          : tx->Exec(ctx, "SELECT pg_sleep(10)");
        err = r ? Error() : r.error();
        EXPECT_TRUE(tx->Commit(ctx_));  // the aborted transaction rolls back
      } else if (prepared) {
        std::string ignored;
        err = pool->QueryRow(ctx, "SELECT pg_sleep($1)::text", {10}).Scan({&ignored});
      } else {
        auto r = pool->Exec(ctx, "SELECT pg_sleep(10)");
        err = r ? Error() : r.error();
      }
      const auto took = Clock::now() - start;
      EXPECT_LT(took, 1s);
      ASSERT_TRUE(err);
      if (std::string_view(how) == "cancel") {
        EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
        EXPECT_EQ(err.Message(), "context canceled");
      } else {
        EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Message();
        EXPECT_EQ(err.Message(), "context deadline exceeded");
      }
      // The server stopped the statement for the cancel; its record stays reachable.
      const ServerError* rec = err.As<ServerError>();
      ASSERT_NE(rec, nullptr) << err.Message();
      EXPECT_EQ(rec->code, "57014");
      cancel();
      // The cancelled connection came back clean (not discarded) and serves again.
      EXPECT_EQ(pool->Stats().idle_conns, pool->Stats().open_conns);
      ExpectEveryConnectionServes(*pool);
    }
  }
  // A context that ended before the call fails it without touching a connection.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(pool->QueryRow(done, "SELECT 1").Scan({}).Is(ErrCanceled));
}

TEST_F(ContextTest, WaitingForAConnectionHonoursTheContext) {
  auto pool = MustOpen(URLWith("pool_max_conns=1"));
  ASSERT_TRUE(pool);
  auto tx = pool->Begin(ctx_);
  ASSERT_TRUE(tx);
  {
    auto [ctx, cancel] = WithTimeout(ctx_, 150ms);
    const auto start = Clock::now();
    EXPECT_TRUE(pool->Ping(ctx).Is(ErrDeadlineExceeded));
    EXPECT_GE(Clock::now() - start, 140ms);
    EXPECT_LT(Clock::now() - start, 1s);
  }
  {
    auto [ctx, cancel] = WithCancel(ctx_);
    std::jthread canceler([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(pool->Ping(ctx).Is(ErrCanceled));
    EXPECT_LT(Clock::now() - start, 1s);
  }
  {
    // A waiter gets the connection as soon as it is given back.
    std::jthread committer([&] {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(tx->Commit(ctx_));
    });
    auto [ctx, cancel] = WithTimeout(ctx_, 5s);
    EXPECT_FALSE(pool->Ping(ctx));
  }
  EXPECT_EQ(pool->Stats().open_conns, 1);
}

// A waiter whose context ends just as a connection comes back must not swallow the wake-up
// that another waiter needs.
TEST_F(ContextTest, ExpiringWaiterPassesTheWakeUpOn) {
  auto pool = MustOpen(URLWith("pool_max_conns=1"));
  ASSERT_TRUE(pool);
  for (int round = 0; round < 50; ++round) {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx);
    std::jthread patient([&] {
      auto [ctx, cancel] = WithTimeout(ctx_, 5s);
      EXPECT_FALSE(pool->Ping(ctx)) << "round " << round;
    });
    std::jthread hasty([&] {
      auto [ctx, cancel] = WithTimeout(ctx_, 20ms);
      (void)pool->Ping(ctx);
    });
    std::this_thread::sleep_for(19ms);
    EXPECT_FALSE(tx->Commit(ctx_));
  }
}

TEST_F(ContextTest, ConnectingHonoursTheContext) {
  // A server that accepts the connection (through the backlog) and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto pool =
      MustOpen(fmt::format("host=127.0.0.1 port={} user=u password=pw dbname=x "
                           "sslmode=disable connect_timeout=30",
                           ntohs(addr.sin_port)));
  ASSERT_TRUE(pool);
  {
    auto [ctx, cancel] = WithTimeout(ctx_, 200ms);
    const auto start = Clock::now();
    EXPECT_TRUE(pool->Ping(ctx).Is(ErrDeadlineExceeded));
    EXPECT_LT(Clock::now() - start, 1s);
  }
  {
    auto [ctx, cancel] = WithCancel(ctx_);
    std::jthread canceler([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(pool->Ping(ctx).Is(ErrCanceled));
    EXPECT_LT(Clock::now() - start, 1s);
  }
  EXPECT_EQ(pool->Stats().open_conns, 0);
  close(fd);
}

}  // namespace
}  // namespace velk::pg

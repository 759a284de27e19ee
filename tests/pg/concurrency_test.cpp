// Many threads over a small pool: no error, and never more server connections than the bound.
#include <atomic>
#include <thread>

#include "tests/pg/pg_fixture.hpp"

namespace velk::pg {
namespace {

using testing::MustOpen;
using testing::PgTest;
using testing::URLWith;

class ConcurrencyTest : public PgTest {};

TEST_F(ConcurrencyTest, ThirtyTwoThreadsOverFourConnections) {
  constexpr int kThreads = 32;
  constexpr int kQueries = 1000;
  // A second pool next to the fixture's pool_; its application_name lets the watcher count these
  // connections alone in pg_stat_activity.
  auto pool = MustOpen(URLWith("pool_max_conns=4&application_name=pg_concurrency_test"));
  ASSERT_TRUE(pool);

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> most_on_server{0};
  std::atomic<int> most_open{0};
  // Counts the pool's connections on the server while the workers run.
  std::jthread watcher([&] {
    while (!stop.load()) {
      std::int64_t n = 0;
      // Asked through pool_, so the watcher takes none of the four connections the workers compete
      // for.
      Error err = pool_
                      ->QueryRow(ctx_,
                                 "SELECT count(*) FROM pg_stat_activity "
                                 "WHERE application_name = 'pg_concurrency_test'")
                      .Scan({&n});
      EXPECT_FALSE(err) << err.Message();
      // A separate load and store is enough because only this thread writes the two maxima.
      if (n > most_on_server.load()) most_on_server.store(n);
      if (pool->Stats().open_conns > most_open.load()) most_open.store(pool->Stats().open_conns);
    }
  });

  std::atomic<int> failures{0};
  std::atomic<std::int64_t> sum{0};
  {
    // Leaving this block joins every worker, so the watcher samples until the last query is done.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kQueries; ++i) {
          std::int64_t v = 0;
          Error err;
          // Of each thread's 1000 queries, 100 go to each of cases 0, 1 and 2, and 700 to the
          // default.
          switch (i % 10) {
            case 0: {  // now and then a transaction, a cursor or an unprepared statement
              auto tx = pool->Begin(ctx_);
              if (!tx) {
                err = tx.error();
                break;
              }
              err = tx->QueryRow(ctx_, "SELECT $1::bigint", {i}).Scan({&v});
              if (!err) err = tx->Commit(ctx_);
              break;
            }
            case 1: {
              auto rows = pool->Query(ctx_, "SELECT $1::bigint", {i});
              if (!rows) {
                err = rows.error();
              } else if (rows->Next()) {
                err = rows->Scan({&v});
              }
              break;
            }
            case 2: {
              auto n = pool->Exec(ctx_, fmt::format("SELECT {}", i));
              // Exec yields no value to scan, so only its error can fail this case.
              v = i;
              if (!n) err = n.error();
              break;
            }
            default:
              // Adding t exposes an answer meant for another thread: thread 3, query 14 must get
              // 17, and 17 - 3 gives 14 back.
              err = pool->QueryRow(ctx_, "SELECT $1::bigint + $2", {i, t}).Scan({&v});
              v -= t;
          }
          if (err || v != i) {
            failures.fetch_add(1);
            ADD_FAILURE() << "thread " << t << " query " << i << ": " << err.Message();
          }
          sum.fetch_add(v);
        }
      });
    }
  }
  // The watcher loops until this flag is set, so it must come before the join.
  stop.store(true);
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  // Each thread adds 0 to 999, which is 499500, so 32 threads make 15984000.
  EXPECT_EQ(sum.load(), std::int64_t{kThreads} * kQueries * (kQueries - 1) / 2);
  // Without this lower bound, a watcher that matched no connection would pass the limit of 4.
  EXPECT_GE(most_on_server.load(), 1);
  EXPECT_LE(most_on_server.load(), 4);
  EXPECT_LE(most_open.load(), 4);
  EXPECT_LE(pool->Stats().open_conns, 4);
}

}  // namespace
}  // namespace velk::pg

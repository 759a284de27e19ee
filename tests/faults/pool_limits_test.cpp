// An exhausted pool and the server's own limits. Every connection held by a slow statement:
// calls with a short deadline get the deadline error promptly and leave the pool as it was.
// statement_timeout and lock_timeout given in the connection string: a store call that hits one
// reports the server's record through its wrapping and leaves no transaction open.
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/faults/faults_fixture.hpp"
#include "tests/pg/pg_fixture.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::pg {
// Found by the assertions through argument-dependent lookup.
static bool operator==(const PoolStats& a, const PoolStats& b) {
  return a.max_conns == b.max_conns && a.open_conns == b.open_conns && a.idle_conns == b.idle_conns;
}
}  // namespace velk::pg

namespace velk::faults {
namespace {

using pg::testing::MustOpen;
using pg::testing::URLWith;

std::string show(const pg::PoolStats& s) {
  return fmt::format("max {} open {} idle {}", s.max_conns, s.open_conns, s.idle_conns);
}

TEST(ExhaustedPool, ShortDeadlinesEndPromptlyAndPoolCountsReturn) {
  constexpr int kConns = 4;
  auto pool = MustOpen(URLWith(fmt::format("pool_max_conns={}", kConns)));
  ASSERT_TRUE(pool);

  // Open every connection: four transactions held at once, then given back.
  {
    std::latch held(kConns);
    std::vector<std::jthread> openers;
    for (int i = 0; i < kConns; ++i) {
      openers.emplace_back([&] {
        auto tx = pool->Begin(Background());
        held.count_down();
        ASSERT_TRUE(tx) << tx.error().Message();
        held.wait();
        EXPECT_FALSE(tx->Commit(Background()));
      });
    }
  }
  const pg::PoolStats before = pool->Stats();
  ASSERT_EQ(before, (pg::PoolStats{kConns, kConns, kConns})) << show(before);

  // Every connection busy in pg_sleep.
  std::vector<std::jthread> sleepers;
  for (int i = 0; i < kConns; ++i) {
    sleepers.emplace_back([&] {
      auto r = pool->Exec(Background(), "SELECT pg_sleep(2)");
      EXPECT_TRUE(r) << r.error().Message();
    });
  }
  for (int i = 0; i < 400 && pool->Stats().idle_conns > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool->Stats().idle_conns, 0);

  using Call = std::function<Error(const Context&)>;
  const std::pair<const char*, Call> calls[] = {
      {"exec", [&](const Context& c) { return errorOf(pool->Exec(c, "SELECT 1")); }},
      {"query row",
       [&](const Context& c) {
         std::int64_t v = 0;
         return pool->QueryRow(c, "SELECT $1::bigint", {std::int64_t{7}}).Scan({&v});
       }},
      {"query", [&](const Context& c) { return errorOf(pool->Query(c, "SELECT 1")); }},
      {"begin", [&](const Context& c) { return errorOf(pool->Begin(c)); }},
      {"ping", [&](const Context& c) { return pool->Ping(c); }},
  };
  // Eight callers at once, each through every kind of call.
  std::vector<std::jthread> callers;
  for (int w = 0; w < 8; ++w) {
    callers.emplace_back(
        [&] {
          for (const auto& [name, call] : calls) {
            auto [ctx, cancel] = WithTimeout(Background(), 50ms);
            const auto start = std::chrono::steady_clock::now();
            const Error err = call(ctx);
            const auto took = std::chrono::steady_clock::now() - start;
            cancel();
            EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << name << ": " << err.Message();
            EXPECT_LT(took, 150ms)
                << name << " took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
          }
        });
  }
  callers.clear();
  sleepers.clear();

  EXPECT_EQ(pool->Stats(), before) << show(pool->Stats());
  auto after = pool->Exec(Background(), "SELECT 1");
  EXPECT_TRUE(after) << errorOf(after).Message();
  EXPECT_EQ(pool->Stats(), before) << show(pool->Stats());
}

// A store on a pool of one connection whose server-side limit is given in the connection
// string; the admin connection holds the lease table locked, so the acquisition waits for the
// lock until the server's limit stops it.
TEST(ServerLimits, SurfaceWithSqlstateAndLeaveNoTransactionOpen) {
  struct Case {
    const char* setting;
    const char* sqlstate;
  };
  const Case cases[] = {
      {"lock_timeout=100", "55P03"},
      {"statement_timeout=150", "57014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    velk::testing::PgSchema schema;
    ASSERT_TRUE(schema.ok());
    const std::string app = schema.name();
    auto store = storage::NewPgStore(
        Background(),
        DSNWith(schema, fmt::format("application_name={}&pool_max_conns=1&{}", app, c.setting)),
        velk::testing::InitialMigration());
    ASSERT_TRUE(store) << errorOf(store).Message();
    ASSERT_FALSE((*store)->Repos()->CreateRepo(Background(), {.ID = "repo-a",
                                                              .Name = "Repo A",
                                                              .RemoteURL = "ssh://x.invalid/a",
                                                              .DefaultBranch = "main",
                                                              .WorkspaceRoot = "/w/a"}));
    storage::WorkspaceLeaseStore& leases = *(*store)->WorkspaceLeases();
    ASSERT_FALSE(leases.SaveLease(Background(), {.ID = "lease-1",
                                                 .RepoID = "repo-a",
                                                 .Slot = "slot-1",
                                                 .Path = "/w/a/1",
                                                 .State = core::WorkspaceState::Available()}));

    auto lock = schema.admin().Begin(Background());
    ASSERT_TRUE(lock) << errorOf(lock).Message();
    auto locked = lock->Exec(
        Background(),
        fmt::format("LOCK TABLE \"{}\".workspace_leases IN ACCESS EXCLUSIVE MODE", schema.name()));
    ASSERT_TRUE(locked) << errorOf(locked).Message();

    auto got = leases.AcquireAvailableLease(Background(), "repo-a", Time::Now(), 1h);
    ASSERT_FALSE(got) << "acquired while the table was locked";
    const Error& err = got.error();
    const auto* record = err.As<pg::ServerError>();
    ASSERT_NE(record, nullptr) << err.Message();
    EXPECT_EQ(record->code, c.sqlstate) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("acquire lease: ")) << err.Message();
    EXPECT_FALSE(Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) << err.Message();

    // The acquisition's transaction is over before the call returned.
    std::int64_t open = -1;
    ASSERT_FALSE(schema.admin()
                     .QueryRow(Background(),
                               "SELECT count(*) FROM pg_stat_activity WHERE application_name=$1 "
                               "AND (state LIKE 'idle in transaction%' OR backend_xid IS NOT "
                               "NULL OR state = 'active')",
                               {app})
                     .Scan({&open}));
    EXPECT_EQ(open, 0);
    ASSERT_FALSE(lock->Rollback(Background()));

    // The one connection serves the next call, which now acquires the slot.
    auto next = leases.AcquireAvailableLease(Background(), "repo-a", Time::Now(), 1h);
    ASSERT_TRUE(next) << errorOf(next).Message();
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->ID, "lease-1");
  }
}

}  // namespace
}  // namespace velk::faults

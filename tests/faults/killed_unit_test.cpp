// Units of work under killed backends: eight workers each end their claimed operations with the
// transition and its event in one unit, while one thread terminates random backends of their
// pool and the workers themselves terminate the sessions that sit between a transition and its
// append. Whatever dies when, every operation ends with both or neither, never one; a unit that
// reported a definite failure committed nothing, and one that committed without saying so
// reported its outcome as unknown.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/faults/faults_fixture.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/unit.hpp"

namespace velk::faults {
namespace {

using storage::PgStore;
using storage::UnitStores;

constexpr int kWorkers = 8;
constexpr int kItems = 800;
// Every third operation's first unit has its session terminated between the two calls.
constexpr int kKillBetweenEvery = 3;
constexpr int kMaxAttempts = 50;

class KilledUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    app_ = schema_.name();
    auto store = storage::NewPgStore(
        Background(),
        DSNWith(schema_, fmt::format("application_name={}&pool_max_conns={}", app_, kWorkers)),
        velk::testing::InitialMigration());
    ASSERT_TRUE(store) << errorOf(store).Message();
    store_ = std::move(*store);
    ASSERT_FALSE(
        store_->Repos()->CreateRepo(Background(), {.ID = "repo-a",
                                                   .Name = "Repo A",
                                                   .RemoteURL = "ssh://example.invalid/a.git",
                                                   .DefaultBranch = "main",
                                                   .WorkspaceRoot = "/workspaces/a"}));
    auto seeded = schema_.admin().Exec(
        Background(),
        fmt::format("INSERT INTO \"{}\".operations (id, repo_id, type, state, created_by) "
                    "SELECT format('op-%s', lpad(i::text, 4, '0')), 'repo-a', 'clone', "
                    "'running', 'seed' FROM generate_series(0, {}) AS i",
                    schema_.name(), kItems - 1));
    ASSERT_TRUE(seeded) << errorOf(seeded).Message();
  }

  // What the server holds for one operation, read through the admin pool (never killed).
  struct Stored {
    bool succeeded = false;
    bool event = false;
  };
  Stored readBack(const std::string& id) {
    std::string state;
    std::int64_t events = -1;
    const Error err =
        schema_.admin()
            .QueryRow(Background(),
                      fmt::format("SELECT (SELECT state FROM \"{0}\".operations WHERE id = $1), "
                                  "(SELECT count(*) FROM \"{0}\".operation_events "
                                  "WHERE operation_id = $1)",
                                  schema_.name()),
                      {id})
            .Scan({&state, &events});
    EXPECT_FALSE(err) << err.Message();
    return {.succeeded = state == "succeeded", .event = events > 0};
  }

  // Terminates the store's sessions that sit in a transaction right after the transition:
  // each is between its unit's two calls. Returns how many were terminated.
  std::int64_t killBetween() {
    std::int64_t n = 0;
    const Error err =
        schema_.admin()
            .QueryRow(Background(),
                      "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM "
                      "pg_stat_activity WHERE application_name = $1 AND "
                      "state = 'idle in transaction' AND query LIKE 'UPDATE operations %'",
                      {app_})
            .Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  velk::testing::PgSchema schema_;
  std::string app_;
  std::unique_ptr<PgStore> store_;
  CallClock clock_{2000ms};
};

TEST_F(KilledUnits, TransitionAndEventBothOrNeitherNeverOne) {
  std::atomic<int> committed{0}, failedNeither{0}, unknownBoth{0}, unknownNeither{0};
  std::atomic<int> definiteButCommitted{0}, onlyOne{0}, unfinished{0};
  std::atomic<std::int64_t> killedBetween{0};
  std::mutex mu;
  std::set<std::string> samples;  // guarded by mu

  BackendKiller killer(schema_.admin(), app_);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < kItems; i += kWorkers) {
          const std::string id = fmt::format("op-{:04d}", i);
          bool finished = false;
          for (int attempt = 0; attempt < kMaxAttempts && !finished; ++attempt) {
            const Error err = clock_([&](const Context& ctx) {
              return store_->Transact(ctx, [&](UnitStores& unit) -> Error {
                auto done = unit.OperationQueue()->SucceedRunningOperation(ctx, id, Time::Now());
                if (!done) return done.error();
                if (attempt == 0 && i % kKillBetweenEvery == 0) killedBetween += killBetween();
                return unit.OperationEvents()->AppendEvent(ctx,
                                                           {.OperationID = id,
                                                            .Event = {.ID = "ev-" + id,
                                                                      .Type = "operation.succeeded",
                                                                      .Subject = "repo-a",
                                                                      .Payload = "{}"}});
              });
            });
            if (!err) {
              ++committed;
              finished = true;
              continue;
            }
            {
              std::lock_guard lock(mu);
              if (samples.size() < 6) samples.insert(err.Message());
            }
            const bool unknown = err.Is(storage::ErrCommitOutcomeUnknown);
            EXPECT_EQ(unknown, err.Message().find("outcome unknown") != std::string::npos)
                << err.Message();
            const Stored s = readBack(id);
            if (s.succeeded != s.event) {
              ++onlyOne;
              finished = true;
            } else if (s.succeeded) {
              // Committed although the call failed: only an unknown outcome may hide that.
              ++(unknown ? unknownBoth : definiteButCommitted);
              finished = true;
            } else {
              ++(unknown ? unknownNeither : failedNeither);
            }
          }
          if (!finished) ++unfinished;
        }
      });
    }
  }
  killer.Stop();

  std::int64_t both = 0, neither = 0, one = 0;
  for (int i = 0; i < kItems; ++i) {
    const Stored s = readBack(fmt::format("op-{:04d}", i));
    if (s.succeeded && s.event) {
      ++both;
    } else if (!s.succeeded && !s.event) {
      ++neither;
    } else {
      ++one;
    }
  }
  std::printf(
      "%d units over %d operations; %d backends killed at random, %lld between transition and "
      "append\n"
      "  committed as reported: %d\n"
      "  failed, nothing committed: %d (reported definite), %d (reported unknown)\n"
      "  failed, both committed: %d (reported unknown), %d (reported definite)\n"
      "  only one of the two stored: %d during the run, %lld at the end\n"
      "  at the end: %lld operations with both, %lld with neither\n",
      committed.load() + failedNeither.load() + unknownNeither.load() + unknownBoth.load() +
          definiteButCommitted.load() + onlyOne.load(),
      kItems, killer.kills(), static_cast<long long>(killedBetween.load()), committed.load(),
      failedNeither.load(), unknownNeither.load(), unknownBoth.load(), definiteButCommitted.load(),
      onlyOne.load(), static_cast<long long>(one), static_cast<long long>(both),
      static_cast<long long>(neither));
  for (const std::string& s : samples) std::printf("  error seen: %s\n", s.c_str());

  EXPECT_EQ(onlyOne.load(), 0);
  EXPECT_EQ(one, 0);
  EXPECT_EQ(definiteButCommitted.load(), 0);
  EXPECT_EQ(unfinished.load(), 0);
  // Every operation was finished in the end, so every one holds both.
  EXPECT_EQ(both, kItems);
  // The storm and the kills between the calls did happen.
  EXPECT_GT(killer.kills(), 0);
  EXPECT_GT(killedBetween.load(), 0);
  EXPECT_GT(failedNeither.load() + unknownNeither.load(), 0);
  EXPECT_LE(clock_.longest(), clock_.deadline() + 1000ms);

  // Once the storm is over the pool serves units as before.
  for (int i = 0; i < kWorkers * 2; ++i) {
    const Error err = clock_([&](const Context& ctx) {
      return store_->Transact(ctx, [&](UnitStores& unit) {
        auto op = unit.Operations()->GetOperation(ctx, "op-0000");
        return op ? Error() : op.error();
      });
    });
    EXPECT_FALSE(err) << err.Message();
  }
}

}  // namespace
}  // namespace velk::faults

// Behind a pooler in transaction mode: every transaction may run on another server session, and
// a few server sessions serve many client connections. The schema is chosen by the role's own
// search_path on the server (a connection's settings do not travel through the pooler). With
// statement_cache=off, eight workers drain the queue, take and give back leases, and append and
// publish events with no error, nothing lost and nothing twice. With the cache left on, the work
// still completes: the first sign of a shared session turns the cache off for the pool, and the
// few calls that cannot be sent again fail with one error that names the setting.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/deploy/deploy_fixture.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::deploy {
namespace {

constexpr int kWorkers = 8;
constexpr int kServerSessions = 3;
constexpr int kOps = 400;
constexpr int kSlots = 4;

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}
Error errorOf(const Error& e) {
  return e;
}

class Pooled : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    role_ = schema_.name() + "_app";
    const std::string s = schema_.name();
    for (const std::string& sql : {
             fmt::format("CREATE ROLE \"{}\" LOGIN PASSWORD '{}'", role_, kPassword),
             fmt::format("GRANT USAGE, CREATE ON SCHEMA \"{}\" TO \"{}\"", s, role_),
             // How the schema is chosen through a pooler: a setting of the role on the server.
             fmt::format("ALTER ROLE \"{}\" SET search_path = \"{}\"", role_, s),
         }) {
      auto r = schema_.admin().Exec(Background(), sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().Message();
    }
    roleMade_ = true;
    const char* port = std::getenv("PGPORT");
    const char* db = std::getenv("PGDATABASE");
    ASSERT_TRUE(port != nullptr && db != nullptr) << "PGPORT/PGDATABASE not set";
    pooler_ = std::make_unique<Pooler>("127.0.0.1", std::atoi(port), db, role_, kPassword,
                                       kServerSessions);
    ASSERT_TRUE(pooler_->ok()) << pooler_->error();
  }

  void TearDown() override {
    store_.reset();
    pooler_.reset();
    if (roleMade_) {
      for (const std::string& sql : {fmt::format("DROP OWNED BY \"{}\" CASCADE", role_),
                                     fmt::format("DROP ROLE \"{}\"", role_)}) {
        auto r = schema_.admin().Exec(Background(), sql);
        EXPECT_TRUE(r) << sql << ": " << r.error().Message();
      }
    }
  }

  std::string DSN(std::string_view extra) const {
    return fmt::format(
        "host=127.0.0.1 port={} dbname=velk user={} sslmode=disable connect_timeout=5 {}",
        pooler_->port(), role_, extra);
  }

  void openStore(std::string_view extra) {
    // The schema is applied through the pooler too: one simple query, one transaction.
    auto store = storage::NewPgStore(Background(), DSN(extra), velk::testing::InitialMigration());
    ASSERT_TRUE(store) << errorOf(store).Message();
    store_ = std::move(*store);
  }

  std::int64_t count(const std::string& fromWhere) {
    std::int64_t n = -1;
    const Error err = schema_.admin()
                          .QueryRow(Background(), fmt::format("SELECT count(*) FROM \"{}\".{}",
                                                              schema_.name(), fromWhere))
                          .Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  // Eight workers, each operation: pick, append its event, acquire a lease, release it,
  // succeed, publish the event. A call that fails is tried again (at most twice); every failure
  // goes through `onError`. Afterwards nothing is lost or done twice.
  template <typename OnError>
  void drain(OnError onError) {
    ASSERT_FALSE(
        store_->Repos()->CreateRepo(Background(), {.ID = "repo-a",
                                                   .Name = "Repo A",
                                                   .RemoteURL = "ssh://example.invalid/a.git",
                                                   .DefaultBranch = "main",
                                                   .WorkspaceRoot = "/workspaces/a"}));
    for (int s = 0; s < kSlots; ++s) {
      ASSERT_FALSE(store_->WorkspaceLeases()->SaveLease(
          Background(), {.ID = fmt::format("lease-{}", s),
                         .RepoID = "repo-a",
                         .Slot = fmt::format("slot-{}", s),
                         .Path = fmt::format("/workspaces/a/{}", s),
                         .State = core::WorkspaceState::Available()}));
    }
    auto seeded = schema_.admin().Exec(
        Background(),
        fmt::format("INSERT INTO \"{}\".operations (id, repo_id, type, state, created_by) "
                    "SELECT format('op-%s', lpad(i::text, 4, '0')), 'repo-a', 'clone', 'queued', "
                    "'seed' FROM generate_series(0, {}) AS i",
                    schema_.name(), kOps - 1));
    ASSERT_TRUE(seeded) << errorOf(seeded).Message();

    auto& ops = *store_->Operations();
    auto& leases = *store_->WorkspaceLeases();
    auto& events = *store_->OperationEvents();
    std::mutex mu;
    std::map<std::string, int> pickedBy;
    std::set<std::string> slotsHeld;
    auto call = [&](auto&& f) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto r = f();
        const Error err = errorOf(r);
        if (!err) return r;
        onError(err);
      }
      ADD_FAILURE() << "a call failed three times";
      return f();
    };
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
          while (true) {
            auto got = call([&] { return ops.PickQueuedOperation(Background(), Time::Now()); });
            if (!got || !got->has_value()) return;
            const std::string id = (*got)->ID;
            {
              std::lock_guard lock(mu);
              EXPECT_TRUE(pickedBy.emplace(id, w).second) << id << " picked twice";
            }
            const std::string ev = "ev-" + id;
            EXPECT_FALSE(call([&] {
              return events.AppendEvent(Background(), {.OperationID = id,
                                                       .Event = {.ID = ev,
                                                                 .Type = "operation.started",
                                                                 .Subject = id,
                                                                 .Payload = R"({"n":1})"}});
            }));
            std::optional<core::WorkspaceLease> lease;
            while (!lease) {
              auto l = call([&] {
                return leases.AcquireAvailableLease(Background(), "repo-a", Time::Now(),
                                                    std::chrono::minutes(5));
              });
              if (!l) return;
              lease = *l;
            }
            {
              std::lock_guard lock(mu);
              EXPECT_TRUE(slotsHeld.insert(lease->Slot).second) << lease->Slot << " held twice";
            }
            {
              std::lock_guard lock(mu);
              slotsHeld.erase(lease->Slot);
            }
            EXPECT_TRUE(call([&] {
              return leases.ReleaseLease(Background(), lease->ID,
                                         {.OperationState = core::OperationState::Succeeded()});
            }));
            EXPECT_TRUE(call([&] { return ops.SucceedOperation(Background(), id, Time::Now()); }));
            EXPECT_TRUE(call([&] { return events.MarkPublished(Background(), ev, Time::Now()); }));
          }
        });
      }
    }
    EXPECT_EQ(pickedBy.size(), static_cast<std::size_t>(kOps));
    EXPECT_EQ(count("operations WHERE state = 'succeeded'"), kOps);
    EXPECT_EQ(count("operation_events"), kOps);
    EXPECT_EQ(count("operation_events WHERE published_at IS NOT NULL"), kOps);
    EXPECT_EQ(count("workspace_leases WHERE state = 'available'"), kSlots);
    auto pending = events.ListPendingEvents(Background(), 10);
    ASSERT_TRUE(pending) << pending.error().Message();
    EXPECT_TRUE(pending->empty());
    // The clients really shared the server sessions.
    std::int64_t sessions = -1;
    ASSERT_FALSE(schema_.admin()
                     .QueryRow(Background(),
                               "SELECT count(*) FROM pg_stat_activity WHERE usename = $1", {role_})
                     .Scan({&sessions}));
    EXPECT_LE(sessions, kServerSessions);
  }

  static constexpr const char* kPassword = "pooled-secret";
  velk::testing::PgSchema schema_;
  std::string role_;
  bool roleMade_ = false;
  std::unique_ptr<Pooler> pooler_;
  std::unique_ptr<storage::PgStore> store_;
};

TEST_F(Pooled, CacheOffEightWorkersLoseAndRepeatNothing) {
  openStore(fmt::format("statement_cache=off pool_max_conns={}", kWorkers));
  int errors = 0;
  drain([&](const Error& err) {
    ++errors;
    ADD_FAILURE() << err.Message();
  });
  EXPECT_EQ(errors, 0);
}

// Each failure is the one clear error (naming the setting, the server's record inside), and at
// most one per connection: after the first the pool no longer prepares anything.
TEST_F(Pooled, CacheOnCompletesWithAtMostOneClearErrorPerConnection) {
  openStore(fmt::format("pool_max_conns={}", kWorkers));
  std::atomic<int> errors{0};
  drain([&](const Error& err) {
    errors.fetch_add(1);
    EXPECT_NE(err.Message().find("set statement_cache=off in the connection string"),
              std::string::npos)
        << err.Message();
    const auto* rec = err.As<pg::ServerError>();
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_TRUE(rec->code == "26000" || rec->code == "42P05") << rec->code;
  });
  std::printf("%d calls failed with the statement-cache error\n", errors.load());
  EXPECT_LE(errors.load(), kWorkers);
}

// Two clients on one server session, each with its cache on. A name never stands for another
// client's statement: every call answers its own statement. The second client meeting the
// first one's statement is the sign; outside a transaction its call still succeeds, inside one
// it fails with the error that names the setting, and its next transaction succeeds.
TEST_F(Pooled, TwoClientsOnOneSessionNeverRunEachOthersStatement) {
  pooler_.reset();
  const char* port = std::getenv("PGPORT");
  const char* db = std::getenv("PGDATABASE");
  pooler_ = std::make_unique<Pooler>("127.0.0.1", std::atoi(port), db, role_, kPassword, 1);
  ASSERT_TRUE(pooler_->ok()) << pooler_->error();
  auto a = pg::Pool::Open(DSN("pool_max_conns=1"));
  auto b = pg::Pool::Open(DSN("pool_max_conns=1"));
  ASSERT_TRUE(a && b);
  const Context ctx = Background();
  auto ask = [&](pg::Pool& p, std::string_view sql, std::string arg) {
    std::string out;
    const Error err = p.QueryRow(ctx, sql, {std::move(arg)}).Scan({&out});
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return out;
  };
  constexpr std::string_view kUpper = "SELECT upper($1::text)";
  constexpr std::string_view kRepeat = "SELECT repeat($1::text, 2)";
  EXPECT_EQ(ask(**a, kUpper, "a"), "A");
  EXPECT_EQ(ask(**b, kRepeat, "b"), "bb");
  EXPECT_EQ(ask(**a, kUpper, "c"), "C");
  EXPECT_EQ(ask(**b, kUpper, "d"), "D");  // the same text: a's statement holds the name
  EXPECT_EQ(ask(**a, kRepeat, "e"), "ee");

  // The same in a transaction of a fresh client: the prepare fails and cannot be sent again.
  auto c = pg::Pool::Open(DSN("pool_max_conns=1"));
  ASSERT_TRUE(c);
  {
    auto tx = (*c)->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    std::string out;
    const Error err = tx->QueryRow(ctx, kUpper, {std::string("f")}).Scan({&out});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("set statement_cache=off in the connection string"),
              std::string::npos)
        << err.Message();
    const auto* rec = err.As<pg::ServerError>();
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->code, "42P05");
  }
  {
    auto tx = (*c)->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    std::string out;
    const Error err = tx->QueryRow(ctx, kUpper, {std::string("g")}).Scan({&out});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(out, "G");
    EXPECT_FALSE(tx->Commit(ctx));
  }
}

// The connection's own settings do not reach the server through the pooler. The time zone the
// layer reads instants in is still held (the pooler carries it once the session sets it), even
// where the role's default differs and the clients move between server sessions; a search_path
// in the string, which would silently select another schema, makes the connect fail instead.
TEST_F(Pooled, SettingsTheSessionDidNotTakeAreSetOrRefused) {
  auto tz = schema_.admin().Exec(
      Background(), fmt::format("ALTER ROLE \"{}\" SET TimeZone = 'Asia/Kolkata'", role_));
  ASSERT_TRUE(tz) << tz.error().Message();
  auto a = pg::Pool::Open(DSN("statement_cache=off pool_max_conns=2"));
  auto b = pg::Pool::Open(DSN("statement_cache=off pool_max_conns=2"));
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 20; ++i) {
    pg::Pool& p = i % 2 == 0 ? **a : **b;
    std::string shown;
    Time read;
    const Error err = p.QueryRow(Background(), "SELECT now()::text, now()").Scan({&shown, &read});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(shown.ends_with("+00")) << shown;
    EXPECT_EQ(read.OffsetSeconds(), 0) << shown;
  }

  auto wrong = pg::Pool::Open(DSN(fmt::format("search_path={}_other", schema_.name())));
  ASSERT_TRUE(wrong);
  const Error err = (*wrong)->Ping(Background());
  ASSERT_TRUE(err) << "a search_path the session does not hold was accepted";
  EXPECT_NE(err.Message().find("ALTER ROLE ... SET search_path"), std::string::npos)
      << err.Message();
  // The same through the server directly: the session takes it, and nothing is refused.
  auto direct = pg::Pool::Open(schema_.DSN());
  ASSERT_TRUE(direct);
  EXPECT_FALSE((*direct)->Ping(Background()));
}

// The leader lock behind the pooler: its open transaction keeps one server session while the
// other clients' transactions share the rest, so a second instance never takes it while the
// holder lives; when the holder's session ends (its backend terminated), the holder's next
// check says so and the other instance takes the lock.
TEST_F(Pooled, LeaderLockIsOneHoldersAndMovesWhenItsSessionEnds) {
  openStore("statement_cache=off pool_max_conns=2");
  auto other = storage::NewPgStore(Background(), DSN("statement_cache=off pool_max_conns=2"),
                                   velk::testing::InitialMigration());
  ASSERT_TRUE(other) << errorOf(other).Message();
  auto a = store_->NewLeaderLock("maintenance");
  auto b = (*other)->NewLeaderLock("maintenance");
  auto took = a->TryAcquire(Background());
  ASSERT_TRUE(took && *took) << errorOf(took).Message();
  for (int i = 0; i < 20; ++i) {
    // Other transactions pass through the pooler's remaining sessions in between.
    auto repos = (*other)->Repos()->ListRepos(Background());
    ASSERT_TRUE(repos) << errorOf(repos).Message();
    auto second = b->TryAcquire(Background());
    ASSERT_TRUE(second) << errorOf(second).Message();
    EXPECT_FALSE(*second) << "two holders at once, round " << i;
    auto still = a->Check(Background());
    ASSERT_TRUE(still && *still) << errorOf(still).Message();
  }

  // The holder's server session ends.
  std::int64_t ended = 0;
  ASSERT_FALSE(schema_.admin()
                   .QueryRow(Background(),
                             "SELECT count(pg_terminate_backend(pid)) FROM pg_locks "
                             "WHERE locktype = 'advisory' AND granted")
                   .Scan({&ended}));
  ASSERT_EQ(ended, 1);
  bool moved = false;
  for (int i = 0; i < 100 && !moved; ++i) {
    auto second = b->TryAcquire(Background());
    ASSERT_TRUE(second) << errorOf(second).Message();
    moved = *second;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(moved) << "the lock stayed taken after its holder's session ended";
  auto gone = a->Check(Background());
  EXPECT_TRUE(gone && !*gone) << "the old holder still thinks it leads";
  EXPECT_FALSE(a->Held());

  // Given up, it is free for the first again.
  b->Release();
  auto again = a->TryAcquire(Background());
  EXPECT_TRUE(again && *again) << errorOf(again).Message();
  a->Release();
  (*other)->Close();
}

}  // namespace
}  // namespace velk::deploy

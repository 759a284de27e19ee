// Migrations against a table that an open transaction has read, for every way a migration is
// applied (the versioned runner, ApplyMigration, NewPgStore): the writers of that table go on
// after about the lock timeout instead of queueing behind the migration until the reader ends,
// the migration gives up whole and names the reader, and it goes through once the reader ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/storage/store_fixture.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/migrator.hpp"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;

// Short enough that the test waits little, long enough that a migration on an idle table never
// times out.
const storage::MigrationOptions kShort{
    .LockTimeout = 200ms, .Retry = {.BaseDelay = 100ms, .MaxDelay = 200ms, .MaxAttempts = 3}};

std::unique_ptr<pg::Pool> openPool(const std::string& dsn) {
  auto pool = pg::Pool::Open(dsn);
  EXPECT_TRUE(pool) << pool.error().Message();
  return pool ? std::move(*pool) : nullptr;
}

std::int64_t scalar(pg::Pool& pool, const std::string& sql) {
  std::int64_t n = -1;
  const Error err = pool.QueryRow(Background(), sql).Scan({&n});
  EXPECT_FALSE(err) << sql << ": " << err.Message();
  return n;
}

bool hasColumn(pg::Pool& pool, const std::string& table, const std::string& column) {
  return scalar(pool, fmt::format("SELECT count(*) FROM information_schema.columns WHERE "
                                  "table_schema = current_schema() AND table_name = '{}' AND "
                                  "column_name = '{}'",
                                  table, column)) == 1;
}

// Polls until `done` holds or `limit` passes.
bool eventually(const std::function<bool()>& done, Duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Path {
  const char* name;
  // How the error names the step.
  const char* step;
  // Applies the recovery migration to the schema of `store` (at version 1).
  std::function<Error(const Context&, storage::PgStore&, const std::string& dsn)> apply;
};

TEST(MigrationLockTest, AnOpenReaderNeitherStallsWritersNorLeavesHalfAMigration) {
  const Context ctx = Background();
  const Path paths[] = {
      {"runner", "migrate up: version 2 (recovery): lock timeout (200ms) after 3 attempts",
       [](const Context& c, storage::PgStore& store, const std::string&) {
         return errorOf(store.NewMigrations(kShort)->Up(c, 2));
       }},
      {"ApplyMigration", "pgstore: migration: lock timeout (200ms) after 3 attempts",
       [](const Context& c, storage::PgStore& store, const std::string&) {
         return store.ApplyMigration(c, storage::RecoveryMigration(), kShort);
       }},
      {"NewPgStore", "pgstore: migration: lock timeout (200ms) after 3 attempts",
       [](const Context& c, storage::PgStore&, const std::string& dsn) {
         return errorOf(storage::NewPgStore(c, dsn, storage::RecoveryMigration(), kShort));
       }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    PgSchema schema;
    ASSERT_TRUE(schema.ok());
    auto made = storage::NewPgStore(ctx, schema.DSN(), storage::InitialMigration());
    ASSERT_TRUE(made) << made.error().Message();
    storage::PgStore& store = **made;
    ASSERT_TRUE(store.Migrations()->Up(ctx, 1));
    auto reader = openPool(schema.DSN());
    auto writer = openPool(schema.DSN());
    auto watch = openPool(schema.DSN());
    ASSERT_TRUE(reader && writer && watch);
    ASSERT_TRUE(writer->Exec(
        ctx,
        "INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
        "VALUES ('r', 'r', 'https://example.test/r.git', 'main', '/ws/r'); "
        "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
        "VALUES ('before', 'r', 'fetch', 'queued', 't', now(), now())"));

    // Declared before the reader's transaction, so that the reader ends before the migration
    // is joined whatever way the body ends.
    Error applied;
    std::atomic<bool> done{false};
    std::optional<std::jthread> migration;
    auto tx = reader->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    std::int64_t readerPid = 0;
    std::int64_t seen = 0;
    ASSERT_FALSE(tx->QueryRow(ctx, "SELECT pg_backend_pid()").Scan({&readerPid}));
    ASSERT_FALSE(tx->QueryRow(ctx, "SELECT count(*) FROM operations").Scan({&seen}));
    ASSERT_EQ(seen, 1);

    auto [bounded, cancel] = WithTimeout(ctx, 60s);
    migration.emplace([&, bounded = bounded] {
      applied = p.apply(bounded, store, schema.DSN());
      done = true;
    });
    // The migration waits for the reader's lock on operations.
    ASSERT_TRUE(eventually(
        [&] {
          return scalar(*watch,
                        "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                        "WHERE NOT l.granted AND c.relname = 'operations' "
                        "AND c.relnamespace = current_schema()::regnamespace") > 0;
        },
        20s));
    // A writer whose own statement timeout is far above the lock timeout is not refused: it
    // waits at most about one attempt of the migration.
    auto inserted = writer->Exec(
        ctx,
        "SET LOCAL statement_timeout = '5s'; "
        "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
        "VALUES ('during', 'r', 'fetch', 'queued', 't', now(), now())");
    EXPECT_TRUE(inserted) << inserted.error().Message();
    // The migration gives up while the reader is still open.
    EXPECT_TRUE(eventually([&] { return done.load(); }, 15s))
        << "the migration was still waiting for the reader";
    ASSERT_FALSE(tx->Commit(ctx));
    migration.reset();
    cancel();

    EXPECT_TRUE(Is(applied, storage::ErrMigrationLockTimeout)) << applied.Message();
    EXPECT_NE(applied.Message().find(p.step), std::string::npos) << applied.Message();
    EXPECT_NE(applied.Message().find(
                  fmt::format("table operations is held by pid {} (AccessShareLock", readerPid)),
              std::string::npos)
        << applied.Message();
    const auto* record = applied.As<pg::ServerError>();
    EXPECT_TRUE(record != nullptr && record->code == "55P03") << applied.Message();

    // Nothing of the block is left: neither what it did before it waited (the lease generation,
    // the trigger and index on operations) nor the column it waited to add; no version moved.
    EXPECT_FALSE(hasColumn(*watch, "workspace_leases", "generation"));
    EXPECT_FALSE(hasColumn(*watch, "operations", "heartbeat_at"));
    EXPECT_EQ(scalar(*watch,
                     "SELECT count(*) FROM pg_trigger WHERE tgrelid = 'operations'::regclass "
                     "AND tgname = 'tr_operations_notify_queued'"),
              0);
    EXPECT_EQ(scalar(*watch, "SELECT count(*) FROM velk_schema_versions"), 1);
    EXPECT_EQ(scalar(*watch, "SELECT count(*) FROM operations"), 2);

    // With the reader gone the same call goes through.
    const Error again = p.apply(ctx, store, schema.DSN());
    ASSERT_FALSE(again) << again.Message();
    EXPECT_TRUE(hasColumn(*watch, "workspace_leases", "generation"));
    EXPECT_TRUE(hasColumn(*watch, "operations", "heartbeat_at"));
    // Every path records the version it applied.
    EXPECT_EQ(scalar(*watch, "SELECT max(version) FROM velk_schema_versions"), 2);
  }
}

}  // namespace
}  // namespace velk::testing

// NewPgStore and the migration against the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/migrate/migration_apply.hpp"
#include "storage_checks/harness.hpp"
#include "tests/storage/store_fixture.hpp"

namespace velk::storage {
namespace {

using velk::testing::PgSchema;

std::int64_t Count(pg::Pool& pool, const std::string& sql) {
  std::int64_t n = -1;
  Error err = pool.QueryRow(Background(), sql).Scan({&n});
  EXPECT_FALSE(err) << err.Message();
  return n;
}

std::int64_t TablesIn(PgSchema& schema) {
  return Count(
      schema.admin(),
      fmt::format("SELECT count(*) FROM information_schema.tables WHERE table_schema = '{}'",
                  schema.name()));
}

TEST(NewPgStoreTest, MigratesTwiceAndEmptyMigrationLeavesSchemaAlone) {
  PgSchema schema;
  ASSERT_TRUE(schema.ok());
  {
    auto store = OpenPgStore(Background(), schema.DSN());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    EXPECT_EQ(TablesIn(schema), 0);
  }
  const std::string migration = velk::testing::InitialMigration();
  for (int round = 0; round < 2; ++round) {
    auto store = NewPgStore(Background(), schema.DSN(), migration);
    ASSERT_TRUE(store.has_value()) << "round " << round << ": " << store.error().Message();
    EXPECT_FALSE((*store)->Ping(Background()));
  }
  EXPECT_EQ(TablesIn(schema), 11);  // and the version table
  auto store = NewPgStore(Background(), schema.DSN(), "");
  ASSERT_TRUE(store.has_value());
  // Every accessor hands out the same sub-store each time.
  PgStore& s = **store;
  EXPECT_EQ(s.Repos(), s.Repos());
  EXPECT_EQ(s.WorkspaceLeases(), s.WorkspaceLeases());
  EXPECT_EQ(s.Operations(), s.Operations());
  EXPECT_EQ(s.OperationEvents(), s.OperationEvents());
  EXPECT_EQ(s.BranchWatches(), s.BranchWatches());
  EXPECT_EQ(s.RevisionCursors(), s.RevisionCursors());
  EXPECT_EQ(s.ProviderDeliveries(), s.ProviderDeliveries());
  EXPECT_EQ(s.AgentRunInputs(), s.AgentRunInputs());
  EXPECT_EQ(s.WebhookDeliveries(), s.WebhookDeliveries());
  EXPECT_EQ(s.ProviderConfigs(), s.ProviderConfigs());
}

TEST(NewPgStoreTest, FailingUpBlockLeavesNothingAndClosesThePool) {
  PgSchema schema;
  ASSERT_TRUE(schema.ok());
  const std::string app = fmt::format("velk_fail_{}", Time::Now().UnixNanos());
  const std::string dsn = schema.DSN() + "&application_name=" + app;
  const std::string bad =
      "-- +goose Up\n-- +goose StatementBegin\n"
      "CREATE TABLE first_one (id TEXT PRIMARY KEY);\n"
      "CREATE TABLE broken (id NOSUCHTYPE);\n"
      "-- +goose StatementEnd\n";
  auto store = NewPgStore(Background(), dsn, bad);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().Message().starts_with("pgstore: migration: "))
      << store.error().Message();
  EXPECT_NE(store.error().As<pg::ServerError>(), nullptr);
  EXPECT_EQ(TablesIn(schema), 0);
  // The failed store's connection is closed; the server may take a moment to notice.
  const std::string sessions =
      fmt::format("SELECT count(*) FROM pg_stat_activity WHERE application_name = '{}'", app);
  for (int i = 0; i < 200 && Count(schema.admin(), sessions) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Count(schema.admin(), sessions), 0);
}

// The server's connection string with search_path set to `schema`.
std::string WithSearchPath(const std::string& schema) {
  const std::string url = velk::testing::DatabaseURL();
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    return pg::testing::URLWith("search_path=" + schema);
  }
  return url + " search_path=" + schema;
}

// An empty migration expects a migrated schema: one without the tables (or a search_path that
// names no schema) is refused at the start, by name and with what to run, instead of every
// call failing on a missing table; nothing is created. OpenPgStore opens it, and once it is
// migrated NewPgStore takes it.
TEST(NewPgStoreTest, EmptyMigrationRefusesASchemaWithoutItsTables) {
  PgSchema empty, partial;
  ASSERT_TRUE(empty.ok() && partial.ok());
  ASSERT_TRUE(partial.admin().Exec(Background(),
                                   fmt::format("CREATE TABLE \"{0}\".repos (id TEXT); CREATE TABLE "
                                               "\"{0}\".operations (id TEXT)",
                                               partial.name())));
  const std::string nowhere = fmt::format("velk_no_such_schema_{}", Time::Now().UnixNanos());
  constexpr std::string_view kHow =
      "run velkctl migrate up, or Migrations()->Up on a store from OpenPgStore";
  struct Case {
    const char* name;
    std::string dsn;
    std::string text;
    PgSchema* schema;  // null: the schema does not exist
  };
  const Case cases[] = {
      {"no tables", empty.DSN(),
       fmt::format("pgstore: schema not migrated: schema \"{}\" has no velk tables: {}",
                   empty.name(), kHow),
       &empty},
      {"some tables", partial.DSN(),
       fmt::format("pgstore: schema not migrated: schema \"{}\" lacks the velk tables "
                   "workspace_leases, operation_events, revision_cursors, branch_watches, "
                   "provider_deliveries, provider_configs, agent_run_inputs, "
                   "webhook_deliveries: {}",
                   partial.name(), kHow),
       &partial},
      {"no schema", WithSearchPath(nowhere),
       fmt::format("pgstore: schema not migrated: no schema of search_path \"{}\" exists: "
                   "create it, then {}",
                   nowhere, kHow),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t tablesBefore = c.schema != nullptr ? TablesIn(*c.schema) : 0;
    auto store = NewPgStore(Background(), c.dsn, "");
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().Is(ErrSchemaNotMigrated)) << store.error().Message();
    EXPECT_EQ(store.error().Message(), c.text);
    if (c.schema == nullptr) continue;
    EXPECT_EQ(TablesIn(*c.schema), tablesBefore);
    auto opened = OpenPgStore(Background(), c.dsn);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    if (c.schema != &empty) continue;  // stand-in tables that no migration could complete
    auto steps = (*opened)->Migrations()->Up(Background(), std::nullopt);
    ASSERT_TRUE(steps.has_value()) << steps.error().Message();
    auto migrated = NewPgStore(Background(), c.dsn, "");
    EXPECT_TRUE(migrated.has_value()) << migrated.error().Message();
  }
}

// A host that takes the connection and never answers: NewPgStore gives up after
// connect_timeout under a context that never ends, and a deadline ends it with an error that
// names the connect and where it was going, matching ErrConnect and ErrDeadlineExceeded. A
// connect_timeout that libpq would ignore is refused. No password in any text.
TEST(NewPgStoreTest, ASilentHostIsGivenUpAndNamed) {
  pg::testing::SilentListener silent;
  const std::string dsn =
      fmt::format("postgres://velk:s3cr3t-pw@127.0.0.1:{}/db?sslmode=disable", silent.port());
  {
    // A watchdog ends the call should the bound not: the test then fails, not hangs.
    auto [guard, stop] = WithCancel(Background());
    std::jthread watchdog([c = stop, g = guard] {
      g.WaitUntil(Clock::now() + std::chrono::seconds(15));
      c();
    });
    const auto start = Clock::now();
    auto store = NewPgStore(guard, dsn + "&connect_timeout=2", "");
    stop();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(store.has_value());
    const Error& err = store.error();
    EXPECT_FALSE(err.Is(ErrCanceled)) << "connect_timeout was not applied";
    EXPECT_TRUE(err.Is(pg::ErrConnect)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("pgstore: ping: pg: connect: ")) << err.Message();
    EXPECT_NE(err.Message().find("timeout expired"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("s3cr3t-pw"), std::string::npos) << err.Message();
    EXPECT_LT(took, std::chrono::seconds(6));
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
    const auto start = Clock::now();
    auto store = NewPgStore(ctx, dsn, "");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    ASSERT_FALSE(store.has_value());
    const Error& err = store.error();
    EXPECT_EQ(err.Message(),
              fmt::format("pgstore: ping: pg: connect to 127.0.0.1:{}: context deadline exceeded",
                          silent.port()));
    EXPECT_TRUE(err.Is(pg::ErrConnect));
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded));
  }
  // Refused before any connect (port 1 refuses at once, should one be tried).
  auto malformed =
      NewPgStore(Background(), "postgres://velk:s3cr3t-pw@127.0.0.1:1/db?connect_timeout=abc", "");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().Message(),
            "pgstore: open pool: pg: invalid connection string: connect_timeout must be a whole "
            "number of seconds (0: no limit), got \"abc\"");
}

TEST(NewPgStoreTest, UnreachableServerAndMalformedString) {
  // Port 1 on loopback refuses at once.
  const std::string dsn = "postgres://velk:s3cr3t-pw@127.0.0.1:1/db?connect_timeout=2";
  auto store = NewPgStore(Background(), dsn, "");
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().Message().starts_with("pgstore: ping: ")) << store.error().Message();
  EXPECT_EQ(store.error().Message().find("s3cr3t-pw"), std::string::npos);

  auto malformed = NewPgStore(Background(), "host=localhost port", "");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().Message().starts_with("pgstore: open pool: "))
      << malformed.error().Message();
}

TEST(NewPgStoreTest, MigrationUpgradesLegacySchemaAndDropsCursorReference) {
  PgSchema schema;
  ASSERT_TRUE(schema.ok());
  auto legacy = pg::Pool::Open(schema.DSN());
  ASSERT_TRUE(legacy.has_value());
  auto created = (*legacy)->Exec(
      Background(),
      "CREATE TABLE repos ( id TEXT PRIMARY KEY ); CREATE TABLE revision_cursors ( repo_id TEXT "
      "NOT NULL REFERENCES repos(id), branch TEXT NOT NULL, revision TEXT NOT NULL, observed_at "
      "TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (repo_id, branch) );");
  ASSERT_TRUE(created.has_value()) << created.error().Message();

  auto store = NewPgStore(Background(), schema.DSN(), velk::testing::InitialMigration());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  auto inserted =
      (*legacy)->Exec(Background(),
                      "INSERT INTO revision_cursors (repo_id, branch, revision, observed_at) "
                      "VALUES ($1, $2, $3, $4)",
                      {"provider-repo-without-repos-row", "develop", "abc123", Time::Now()});
  EXPECT_TRUE(inserted.has_value()) << inserted.error().Message();
  EXPECT_EQ(TablesIn(schema), 11);  // and the version table
  // The legacy default of observed_at is gone too.
  EXPECT_EQ(Count(**legacy,
                  "SELECT count(*) FROM pg_attrdef d JOIN pg_attribute a ON a.attrelid = "
                  "d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = "
                  "'revision_cursors'::regclass AND a.attname = 'observed_at'"),
            0);

  // The old id-only repos table now holds what the repository store writes and reads.
  const core::Repo repo{.ID = "r1",
                        .Name = "R1",
                        .RemoteURL = "ssh://git@example.invalid/r1.git",
                        .DefaultBranch = "main",
                        .WorkspaceRoot = "/workspaces/r1",
                        .CredentialRef = ""};
  EXPECT_FALSE((*store)->Repos()->CreateRepo(Background(), repo));
  auto got = (*store)->Repos()->GetRepo(Background(), "r1");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, repo);
  // Applying the migration again over the upgraded schema changes nothing.
  auto again = NewPgStore(Background(), schema.DSN(), velk::testing::InitialMigration());
  EXPECT_TRUE(again.has_value()) << again.error().Message();
}

// Stores started at the same moment on a fresh schema all come up: applying the schema
// serialises itself.
TEST(NewPgStoreTest, ConcurrentStartsOnAFreshSchemaAllSucceed) {
  PgSchema schema;
  ASSERT_TRUE(schema.ok());
  constexpr int kStarts = 8;
  const std::string migration = velk::testing::InitialMigration();
  std::latch go(kStarts);
  std::vector<std::string> failures(kStarts);
  {
    std::vector<std::jthread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        go.arrive_and_wait();
        auto store = NewPgStore(Background(), schema.DSN(), migration);
        if (!store) failures[i] = store.error().Message();
      });
    }
  }
  int failed = 0;
  for (const std::string& f : failures) {
    if (!f.empty()) {
      ++failed;
      ADD_FAILURE() << f;
    }
  }
  EXPECT_EQ(failed, 0) << failed << "/" << kStarts << " starts failed";
  // The ten tables and the version table, with version 1 recorded once.
  EXPECT_EQ(TablesIn(schema), 11);
  EXPECT_EQ(Count(schema.admin(),
                  fmt::format("SELECT count(*) FROM \"{}\".velk_schema_versions WHERE version = 1 "
                              "AND NOT inferred",
                              schema.name())),
            1);
}

// Applying the Up block to a current schema takes no lock stronger than a reader's on any of
// its tables and indexes, so a start never waits for (or blocks) the stores' traffic.
TEST(NewPgStoreTest, CurrentSchemaTakesNoStrongLock) {
  PgSchema schema;
  ASSERT_TRUE(schema.ok());
  const std::string migration = velk::testing::InitialMigration();
  {
    auto store = NewPgStore(Background(), schema.DSN(), migration);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
  }
  auto pool = pg::Pool::Open(schema.DSN());
  ASSERT_TRUE(pool.has_value());
  // The block inside an open transaction: its locks are still held when pg_locks is read.
  auto tx = (*pool)->Begin(Background());
  ASSERT_TRUE(tx.has_value());
  auto applied = tx->Exec(Background(), extractUpBlock(migration));
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  std::string strong;
  Error err = tx->QueryRow(Background(),
                           "SELECT coalesce(string_agg(c.relname || ' ' || l.mode, ', ' ORDER BY "
                           "c.relname, l.mode), '') FROM pg_locks l JOIN pg_class c ON c.oid = "
                           "l.relation JOIN pg_namespace n ON n.oid = c.relnamespace WHERE l.pid "
                           "= pg_backend_pid() AND n.nspname = $1 AND l.mode <> 'AccessShareLock'",
                           {schema.name()})
                  .Scan({&strong});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(strong, "");
  EXPECT_FALSE(tx->Rollback(Background()));
}

}  // namespace
}  // namespace velk::storage

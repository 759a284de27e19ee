// The versioned migration runner against the real server: a fresh schema brought up, schemas
// set up before versions were recorded recognised (rows kept), refusals that change nothing,
// down and up again, and two runners at once. NewPgStore and ApplyMigration keep the same record
// as the runner, alone and in parallel with it; a schema that search_path names but that does
// not exist is named on every path, and made only when asked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/storage/store_fixture.hpp"
#include "velk/storage/migrator.hpp"

namespace velk::testing {
namespace {

using storage::MigrationStep;

// A file's text as a release before versions were recorded applied it: the same Up block, in a
// text that is not byte for byte the embedded file, which NewPgStore and ApplyMigration apply
// without a record as they always did.
std::string asBefore(std::string_view text) {
  return std::string(text) + "\n-- applied as before versions were recorded\n";
}

// The version table as "1a 2r ...": each version, applied (a) or recognised (r); "none" without
// the table.
std::string recordOf(pg::Pool& pool) {
  std::int64_t has = 0;
  Error err =
      pool.QueryRow(Background(), "SELECT (to_regclass('velk_schema_versions') IS NOT NULL)::int")
          .Scan({&has});
  EXPECT_FALSE(err) << err.Message();
  if (has == 0) return "none";
  std::string out;
  err = pool.QueryRow(Background(),
                      "SELECT coalesce(string_agg(version || CASE WHEN inferred THEN 'r' ELSE 'a' "
                      "END, ' ' ORDER BY version), '') FROM velk_schema_versions")
            .Scan({&out});
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// A schema of its own with a store that applied nothing.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    store_ = open();
    ASSERT_TRUE(store_);
  }

  // A store on the schema in whatever state it is: nothing applied, nothing checked.
  std::unique_ptr<storage::PgStore> open() {
    auto store = storage::OpenPgStore(ctx_, schema_.DSN());
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  // A store that applied `migration` at its start, as a program's start does.
  std::unique_ptr<storage::PgStore> open(std::string_view migration) {
    auto store = storage::NewPgStore(ctx_, schema_.DSN(), migration);
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  std::int64_t scalar(const std::string& sql) {
    std::int64_t n = -1;
    const Error err = in().QueryRow(ctx_, sql).Scan({&n});
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return n;
  }
  void exec(const std::string& sql) {
    auto r = in().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  bool hasColumn(const std::string& table, const std::string& column) {
    return scalar(fmt::format("SELECT count(*) FROM information_schema.columns WHERE "
                              "table_schema = current_schema() AND table_name = '{}' AND "
                              "column_name = '{}'",
                              table, column)) == 1;
  }

  // A pool whose connections work in the test's schema.
  pg::Pool& in() {
    if (!in_) {
      auto pool = pg::Pool::Open(schema_.DSN());
      EXPECT_TRUE(pool) << pool.error().Message();
      in_ = std::move(*pool);
    }
    return *in_;
  }

  static std::string describe(const std::vector<MigrationStep>& steps) {
    std::string out;
    for (const auto& s : steps) out += fmt::format("{}{} ", s.Version, s.Recognised ? "r" : "a");
    return out;
  }

  const Context ctx_ = Background();
  PgSchema schema_;
  std::unique_ptr<storage::PgStore> store_;
  std::unique_ptr<pg::Pool> in_;
};

TEST_F(SchemaTest, FreshSchemaIsBroughtUpInOrderAndRecorded) {
  auto before = store_->Migrations()->Status(ctx_);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_FALSE(before->Recorded);
  EXPECT_EQ(before->Current, 0);
  EXPECT_EQ(before->Latest, 5);

  auto to2 = store_->Migrations()->Up(ctx_, 2);
  ASSERT_TRUE(to2) << to2.error().Message();
  EXPECT_EQ(describe(*to2), "1a 2a ");
  EXPECT_FALSE(hasColumn("operation_events", "dead_at"));

  auto rest = store_->Migrations()->Up(ctx_, std::nullopt);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(describe(*rest), "3a 4a 5a ");
  EXPECT_TRUE(hasColumn("operation_events", "dead_at"));

  auto again = store_->Migrations()->Up(ctx_, std::nullopt);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->empty());

  auto status = store_->Migrations()->Status(ctx_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->Recorded);
  EXPECT_EQ(status->Current, 5);
  EXPECT_FALSE(status->Problem) << status->Problem.Message();
  ASSERT_EQ(status->Versions.size(), 5u);
  for (const auto& v : status->Versions) {
    EXPECT_TRUE(v.Applied && v.AppliedAt && !v.Inferred && !v.Drifted) << v.Version;
  }
  // The checksum is the server's SHA-256 of the embedded text.
  for (const auto& f : storage::EmbeddedMigrations()) {
    std::string sum;
    ASSERT_FALSE(
        schema_.admin()
            .QueryRow(ctx_, "SELECT encode(sha256(convert_to($1, 'UTF8')), 'hex')", {f.Text})
            .Scan({&sum}));
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM velk_schema_versions WHERE version = {} "
                                 "AND checksum = '{}' AND NOT inferred",
                                 f.Version, sum)),
              1);
  }

  auto bad = store_->Migrations()->Up(ctx_, 6);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), storage::ErrInvalidMigrationTarget)) << bad.error().Message();
}

// A schema that the stores set up before versions were recorded is recorded at the version its
// objects show, the rest is applied, and nothing written before is lost.
TEST_F(SchemaTest, UnversionedSchemasAreRecognisedAndKeepTheirRows) {
  struct Case {
    const char* name;
    bool recovery;
    bool outbound;
    const char* steps;
    bool lifecycle = false;
    bool batchAttempts = false;
  };
  const Case cases[] = {
      {"initial only", false, false, "1r 2a 3a 4a 5a "},
      {"initial and recovery", true, false, "1r 2r 3a 4a 5a "},
      {"all three", true, true, "1r 2r 3r 4a 5a "},
      {"all four", true, true, "1r 2r 3r 4r 5a ", true},
      {"all five", true, true, "1r 2r 3r 4r 5r ", true, true},
      // The outbound migration does not need the recovery one: recorded at 1, and both
      // applied (the outbound file is a no-op on a schema that has its objects).
      {"initial and outbound", false, true, "1r 2a 3a 4a 5a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgSchema schema;
    ASSERT_TRUE(schema.ok());
    auto made = storage::NewPgStore(ctx_, schema.DSN(), asBefore(storage::InitialMigration()));
    ASSERT_TRUE(made) << made.error().Message();
    auto& store = **made;
    if (c.recovery) {
      ASSERT_FALSE(store.ApplyMigration(ctx_, asBefore(storage::RecoveryMigration())));
    }
    if (c.outbound) {
      ASSERT_FALSE(store.ApplyMigration(ctx_, asBefore(storage::OutboundMigration())));
    }
    if (c.lifecycle) {
      ASSERT_FALSE(store.ApplyMigration(ctx_, asBefore(storage::LifecycleMigration())));
    }
    if (c.batchAttempts) {
      ASSERT_FALSE(store.ApplyMigration(ctx_, asBefore(storage::BatchAttemptsMigration())));
    }
    const core::Repo repo{.ID = "r1",
                          .Name = "one",
                          .RemoteURL = "https://example.test/one.git",
                          .DefaultBranch = "main",
                          .WorkspaceRoot = "/ws/one",
                          .CredentialRef = ""};
    const Error created = store.Repos()->CreateRepo(ctx_, repo);
    ASSERT_FALSE(created) << created.Message();

    auto status = store.Migrations()->Status(ctx_);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_FALSE(status->Recorded);

    auto steps = store.Migrations()->Up(ctx_, std::nullopt);
    ASSERT_TRUE(steps) << steps.error().Message();
    EXPECT_EQ(describe(*steps), c.steps);

    auto read = store.Repos()->GetRepo(ctx_, "r1");
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Name, "one");
    auto after = store.Migrations()->Status(ctx_);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->Recorded);
    EXPECT_EQ(after->Current, 5);
    EXPECT_FALSE(after->Problem);
  }
}

// Each refusal names what it refuses and changes nothing: no file runs, no record moves.
TEST_F(SchemaTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    const char* tamper;
    const Sentinel* sentinel;
    const char* text;
  };
  const Case cases[] = {
      {"newer", "INSERT INTO velk_schema_versions VALUES (9, 'future', 'x', now(), false)",
       &storage::ErrSchemaTooNew, "schema version 9 is newer than this program's 5"},
      {"drift", "UPDATE velk_schema_versions SET checksum = 'abc' WHERE version = 2",
       &storage::ErrMigrationDrift, "version 2 (recovery)"},
      {"gap", "DELETE FROM velk_schema_versions WHERE version = 2", &storage::ErrMigrationGap,
       "version 2 is not recorded but 3 is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DROP TABLE IF EXISTS velk_schema_versions");
    ASSERT_TRUE(store_->Migrations()->Up(ctx_, 2));
    exec(
        "INSERT INTO velk_schema_versions SELECT 3, 'outbound', checksum, now(), false "
        "FROM velk_schema_versions WHERE version = 1");
    exec(c.tamper);
    const std::int64_t rows = scalar("SELECT count(*) FROM velk_schema_versions");

    auto status = store_->Migrations()->Status(ctx_);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_TRUE(Is(status->Problem, *c.sentinel)) << status->Problem.Message();

    auto up = store_->Migrations()->Up(ctx_, std::nullopt);
    ASSERT_FALSE(up);
    EXPECT_TRUE(Is(up.error(), *c.sentinel)) << up.error().Message();
    EXPECT_NE(up.error().Message().find(c.text), std::string::npos) << up.error().Message();
    auto down = store_->Migrations()->Down(ctx_, 0);
    ASSERT_FALSE(down);
    EXPECT_TRUE(Is(down.error(), *c.sentinel)) << down.error().Message();

    EXPECT_EQ(scalar("SELECT count(*) FROM velk_schema_versions"), rows);
    EXPECT_FALSE(hasColumn("operation_events", "dead_at"));  // 3 never ran
    EXPECT_TRUE(hasColumn("operations", "heartbeat_at"));    // 2 never reverted
  }
}

TEST_F(SchemaTest, DownRevertsOneVersionAtATimeAndUpRestores) {
  ASSERT_TRUE(store_->Migrations()->Up(ctx_, std::nullopt));
  auto to1 = store_->Migrations()->Down(ctx_, 1);
  ASSERT_TRUE(to1) << to1.error().Message();
  EXPECT_EQ(describe(*to1), "5a 4a 3a 2a ");
  EXPECT_FALSE(hasColumn("operations", "attempt"));
  EXPECT_FALSE(hasColumn("operation_events", "dead_at"));
  EXPECT_FALSE(hasColumn("operations", "heartbeat_at"));
  EXPECT_TRUE(hasColumn("operations", "state"));
  EXPECT_EQ(scalar("SELECT max(version) FROM velk_schema_versions"), 1);

  auto same = store_->Migrations()->Down(ctx_, 1);
  ASSERT_FALSE(same);
  EXPECT_TRUE(Is(same.error(), storage::ErrInvalidMigrationTarget)) << same.error().Message();

  auto to0 = store_->Migrations()->Down(ctx_, 0);
  ASSERT_TRUE(to0) << to0.error().Message();
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                   "current_schema() AND table_name <> 'velk_schema_versions'"),
            0);
  auto status = store_->Migrations()->Status(ctx_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Current, 0);

  auto up = store_->Migrations()->Up(ctx_, std::nullopt);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(describe(*up), "1a 2a 3a 4a 5a ");
  EXPECT_TRUE(hasColumn("operation_events", "dead_at"));
  EXPECT_TRUE(hasColumn("operations", "attempt"));
}

// Starts that migrate at the same moment take turns: every version is applied once.
TEST_F(SchemaTest, ConcurrentRunnersApplyEachVersionOnce) {
  constexpr int kRunners = 4;
  std::vector<std::unique_ptr<storage::PgStore>> stores;
  for (int i = 0; i < kRunners; ++i) {
    stores.push_back(open());
    ASSERT_TRUE(stores.back());
  }
  std::vector<Result<std::vector<MigrationStep>>> results(kRunners);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRunners; ++i) {
      threads.emplace_back(
          [&, i] { results[i] = stores[i]->Migrations()->Up(ctx_, std::nullopt); });
    }
  }
  int applied = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    applied += static_cast<int>(r->size());
  }
  EXPECT_EQ(applied, 5);
  EXPECT_EQ(scalar("SELECT count(*) FROM velk_schema_versions"), 5);
}

// NewPgStore and ApplyMigration record an embedded file as the runner would have: in order, a
// schema set up before versions were recorded recognised first, never a gap, never twice; a text
// that is not one of the files records nothing; a record with a problem is left as it is.
TEST_F(SchemaTest, StartsThatApplyTheFilesKeepTheRunnersRecord) {
  enum Kind { kOpen, kApply, kExec };
  struct Action {
    Kind kind;
    std::string text;
  };
  const std::string initial(storage::InitialMigration());
  const std::string recovery(storage::RecoveryMigration());
  const std::string outbound(storage::OutboundMigration());
  const std::string lifecycle(storage::LifecycleMigration());
  const std::string batchAttempts(storage::BatchAttemptsMigration());
  const std::string own =
      "-- +goose Up\n-- +goose StatementBegin\nCREATE TABLE IF NOT EXISTS mine (id INT);\n"
      "-- +goose StatementEnd\n";
  struct Case {
    const char* name;
    std::vector<Action> actions;
    const char* record;
    std::int64_t current;
    bool problem = false;
  };
  const std::vector<Case> cases = {
      {"the README's way",
       {{kOpen, initial}, {kApply, recovery}, {kApply, outbound}},
       "1a 2a 3a",
       3},
      {"the README's way with the lifecycle migration",
       {{kOpen, initial}, {kApply, recovery}, {kApply, outbound}, {kApply, lifecycle}},
       "1a 2a 3a 4a",
       4},
      {"the README's way with the lifecycle and batch attempts migrations",
       {{kOpen, initial},
        {kApply, recovery},
        {kApply, outbound},
        {kApply, lifecycle},
        {kApply, batchAttempts}},
       "1a 2a 3a 4a 5a",
       5},
      {"every start again",
       {{kOpen, initial},
        {kApply, recovery},
        {kApply, outbound},
        {kOpen, initial},
        {kApply, recovery},
        {kApply, outbound},
        {kApply, initial}},
       "1a 2a 3a",
       3},
      {"set up before records, then recovery",
       {{kOpen, asBefore(initial)}, {kApply, recovery}},
       "1r 2a",
       2},
      {"set up before records, then a start",
       {{kOpen, asBefore(initial)},
        {kApply, asBefore(recovery)},
        {kApply, asBefore(outbound)},
        {kOpen, initial}},
       "1r 2r 3r",
       3},
      // Recorded once the version below it is: migrate up would apply 2, then 3 again.
      {"outbound before recovery", {{kOpen, initial}, {kApply, outbound}}, "1a", 1},
      {"outbound before recovery, then both",
       {{kOpen, initial}, {kApply, outbound}, {kApply, recovery}, {kApply, outbound}},
       "1a 2a 3a",
       3},
      {"set up before records with outbound, then outbound",
       {{kOpen, asBefore(initial)}, {kApply, asBefore(outbound)}, {kApply, outbound}},
       "1r",
       1},
      {"a text of the caller's own", {{kOpen, own}}, "none", 0},
      {"the caller's own, then the initial",
       {{kOpen, own}, {kApply, initial}, {kApply, own}},
       "1a",
       1},
      {"a gap in the record is left for migrate to report",
       {{kOpen, initial},
        {kExec,
         "INSERT INTO velk_schema_versions SELECT 3, 'outbound', checksum, now(), false "
         "FROM velk_schema_versions WHERE version = 1"},
        {kApply, recovery}},
       "1a 3a",
       3,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgSchema schema;
    ASSERT_TRUE(schema.ok());
    auto pool = pg::Pool::Open(schema.DSN());
    ASSERT_TRUE(pool) << pool.error().Message();
    std::unique_ptr<storage::PgStore> store;
    for (const Action& a : c.actions) {
      if (a.kind == kOpen) {
        auto opened = storage::NewPgStore(ctx_, schema.DSN(), a.text);
        ASSERT_TRUE(opened) << opened.error().Message();
        store = std::move(*opened);
      } else if (a.kind == kApply) {
        const Error err = store->ApplyMigration(ctx_, a.text);
        ASSERT_FALSE(err) << err.Message();
      } else {
        auto r = (*pool)->Exec(ctx_, a.text);
        ASSERT_TRUE(r) << r.error().Message();
      }
    }
    EXPECT_EQ(recordOf(**pool), c.record);
    auto status = store->Migrations()->Status(ctx_);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->Current, c.current);
    EXPECT_EQ(static_cast<bool>(status->Problem), c.problem) << status->Problem.Message();
    if (std::string_view(c.record).find('r') == std::string_view::npos && c.current > 0 &&
        !c.problem) {
      // Applied from this program's texts: when, with the same checksum.
      for (const auto& v : status->Versions) {
        if (v.Version > c.current) continue;
        EXPECT_TRUE(v.Applied && v.AppliedAt && !v.Inferred && !v.Drifted) << v.Version;
      }
    }
  }
}

// Starts that apply the files and runners, all at once on a schema set up before versions were
// recorded: each takes its turn, and the record is the one either alone would have made.
TEST_F(SchemaTest, StartsAndRunnersAtOnceKeepOneRecord) {
  store_ = open(asBefore(storage::InitialMigration()));
  ASSERT_TRUE(store_);
  constexpr int kEach = 3;
  std::vector<std::string> failures(3 * kEach);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kEach; ++i) {
      threads.emplace_back([&, i] {
        auto store = storage::NewPgStore(ctx_, schema_.DSN(), storage::InitialMigration());
        Error err = store ? Error() : store.error();
        if (!err) err = (*store)->ApplyMigration(ctx_, storage::RecoveryMigration());
        if (!err) err = (*store)->ApplyMigration(ctx_, storage::OutboundMigration());
        failures[i] = err.Message();
      });
      threads.emplace_back([&, i] {
        failures[kEach + i] = errorOf(store_->Migrations()->Up(ctx_, std::nullopt)).Message();
      });
      threads.emplace_back([&, i] {
        failures[2 * kEach + i] =
            store_->ApplyMigration(ctx_, storage::RecoveryMigration()).Message();
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(recordOf(in()), "1r 2a 3a 4a 5a");
  auto status = store_->Migrations()->Status(ctx_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Current, 5);
  EXPECT_FALSE(status->Problem) << status->Problem.Message();
}

// A search_path whose schema does not exist: every way of migrating names it, says how to make
// it and makes nothing; the owner's runner (CreateSchema) makes it, quoted as an identifier,
// and migrates it.
TEST(SchemaMissingTest, EveryPathNamesTheSchemaAndOnlyTheOwnersUpMakesIt) {
  const Context ctx = Background();
  const auto nanos = Time::Now().UnixNanos();
  const std::string name = fmt::format("Velk Missing \"{}\"", nanos);
  const std::string quoted = fmt::format("\"Velk Missing \"\"{}\"\"\"", nanos);
  // search_path is the quoted name, percent-encoded for the URL.
  std::string encoded;
  for (char c : quoted) {
    encoded += c == '"' ? std::string("%22") : c == ' ' ? std::string("%20") : std::string(1, c);
  }
  const std::string dsn = pg::testing::URLWith("search_path=" + encoded);
  auto admin = pg::Pool::Open(pg::testing::DatabaseURL());
  ASSERT_TRUE(admin) << admin.error().Message();
  const auto exists = [&] {
    std::int64_t n = -1;
    EXPECT_FALSE((*admin)
                     ->QueryRow(ctx, "SELECT count(*) FROM pg_namespace WHERE nspname = $1", {name})
                     .Scan({&n}));
    return n;
  };

  auto bare = storage::OpenPgStore(ctx, dsn);
  ASSERT_TRUE(bare) << bare.error().Message();
  storage::PgStore& store = **bare;
  const std::string own =
      "-- +goose Up\n-- +goose StatementBegin\nCREATE TABLE mine (id INT);\n"
      "-- +goose StatementEnd\n";
  struct Path {
    const char* name;
    const char* prefix;
    std::function<Error()> run;
  };
  const Path paths[] = {
      {"NewPgStore", "pgstore: migration: ",
       [&] { return errorOf(storage::NewPgStore(ctx, dsn, storage::InitialMigration())); }},
      {"NewPgStore, own text",
       "pgstore: migration: ", [&] { return errorOf(storage::NewPgStore(ctx, dsn, own)); }},
      {"ApplyMigration", "pgstore: migration: ",
       [&] { return store.ApplyMigration(ctx, storage::RecoveryMigration()); }},
      {"Up", "migrate up: ", [&] { return errorOf(store.Migrations()->Up(ctx, std::nullopt)); }},
      {"Down", "migrate down: ", [&] { return errorOf(store.Migrations()->Down(ctx, 0)); }},
      {"Status", "migration status: ", [&] { return errorOf(store.Migrations()->Status(ctx)); }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    const Error err = p.run();
    EXPECT_TRUE(Is(err, storage::ErrSchemaMissing)) << err.Message();
    EXPECT_EQ(err.Message(),
              fmt::format("{}schema {} named in search_path does not exist: create it (CREATE "
                          "SCHEMA {}) or run velkctl migrate up as its owner",
                          p.prefix, quoted, quoted));
    EXPECT_EQ(exists(), 0);
  }

  auto up = store.NewMigrations({.CreateSchema = true})->Up(ctx, std::nullopt);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->size(), 5u);
  EXPECT_EQ(exists(), 1);
  auto status = store.Migrations()->Status(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->Recorded);
  EXPECT_EQ(status->Current, 5);
  // Made by its owner, a start goes on as on any schema.
  EXPECT_TRUE(storage::NewPgStore(ctx, dsn, storage::InitialMigration()));
  store.Close();
  auto dropped = (*admin)->Exec(ctx, fmt::format("DROP SCHEMA {} CASCADE", quoted));
  EXPECT_TRUE(dropped) << dropped.error().Message();
}

}  // namespace
}  // namespace velk::testing

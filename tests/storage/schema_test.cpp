// The versioned migration runner against the real server: a fresh schema brought up, schemas
// set up before versions were recorded recognised (rows kept), refusals that change nothing,
// down and up again, and two runners at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "services/core/internal/storage/schema.hpp"
#include "tests/storage/pg_fixture.hpp"

namespace velk::testing {
namespace {

using storage::MigrationStep;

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
  EXPECT_EQ(before->Latest, 3);

  auto to2 = store_->Migrations()->Up(ctx_, 2);
  ASSERT_TRUE(to2) << to2.error().Message();
  EXPECT_EQ(describe(*to2), "1a 2a ");
  EXPECT_FALSE(hasColumn("operation_events", "dead_at"));

  auto rest = store_->Migrations()->Up(ctx_, std::nullopt);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(describe(*rest), "3a ");
  EXPECT_TRUE(hasColumn("operation_events", "dead_at"));

  auto again = store_->Migrations()->Up(ctx_, std::nullopt);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->empty());

  auto status = store_->Migrations()->Status(ctx_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->Recorded);
  EXPECT_EQ(status->Current, 3);
  EXPECT_FALSE(status->Problem) << status->Problem.Message();
  ASSERT_EQ(status->Versions.size(), 3u);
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

  auto bad = store_->Migrations()->Up(ctx_, 4);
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
  };
  const Case cases[] = {
      {"initial only", false, false, "1r 2a 3a "},
      {"initial and recovery", true, false, "1r 2r 3a "},
      {"all three", true, true, "1r 2r 3r "},
      // The outbound migration does not need the recovery one: recorded at 1, and both
      // applied (the outbound file is a no-op on a schema that has its objects).
      {"initial and outbound", false, true, "1r 2a 3a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgSchema schema;
    ASSERT_TRUE(schema.ok());
    auto made = storage::NewPgStore(ctx_, schema.DSN(), storage::InitialMigration());
    ASSERT_TRUE(made) << made.error().Message();
    auto& store = **made;
    if (c.recovery) {
      ASSERT_FALSE(store.ApplyMigration(ctx_, storage::RecoveryMigration()));
    }
    if (c.outbound) {
      ASSERT_FALSE(store.ApplyMigration(ctx_, storage::OutboundMigration()));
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
    EXPECT_EQ(after->Current, 3);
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
       &storage::ErrSchemaTooNew, "schema version 9 is newer than this program's 3"},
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
  EXPECT_EQ(describe(*to1), "3a 2a ");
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
  EXPECT_EQ(describe(*up), "1a 2a 3a ");
  EXPECT_TRUE(hasColumn("operation_events", "dead_at"));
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
  EXPECT_EQ(applied, 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM velk_schema_versions"), 3);
}

}  // namespace
}  // namespace velk::testing

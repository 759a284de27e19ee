// The three roles of a deployment against the test server: the owner migrates, the grants of
// velkctl roles grants are run, then the runtime role starts the stores on the migrated schema
// and makes calls of every interface, and the monitoring role serves the exporter and
// velkctl stats. Each role is refused what it must not do.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/deploy/deploy_fixture.hpp"
#include "tests/security/security_fixture.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/roles.hpp"

namespace velk::security {
namespace {

using storage::PgStore;

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

std::string sqlstateOf(const Error& err) {
  const auto* rec = err.As<pg::ServerError>();
  return rec != nullptr ? rec->code : "";
}

// A schema owned by an owner role, and a runtime and a monitoring role, all made by the test
// (names that need quoting) and dropped by it.
class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = pg::testing::DatabaseURL();
    ASSERT_FALSE(base_.empty()) << "VELK_TEST_DATABASE_URL is not set";
    admin_ = pg::testing::MustOpen(base_);
    ASSERT_TRUE(admin_);
    static std::atomic<int> counter{0};
    const std::string n = fmt::format("{}_{}", Time::Now().UnixNanos() % 1000000000, counter++);
    names_ = {.Schema = "velk_roles_" + n,
              .Owner = "Velk-Owner-" + n,
              .Runtime = "Velk-Runtime-" + n,
              .Monitor = "Velk-Monitor-" + n};
    for (const std::string* role : {&names_.Owner, &names_.Runtime, &names_.Monitor}) {
      exec(fmt::format("CREATE ROLE \"{}\" LOGIN PASSWORD '{}'", *role, password(*role)));
    }
    exec(fmt::format("CREATE SCHEMA {} AUTHORIZATION \"{}\"", names_.Schema, names_.Owner));
  }
  void TearDown() override {
    if (!admin_) return;
    (void)admin_->Exec(ctx_, fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", names_.Schema));
    for (const std::string* role : {&names_.Owner, &names_.Runtime, &names_.Monitor}) {
      (void)admin_->Exec(ctx_, fmt::format("DROP OWNED BY \"{}\"", *role));
      (void)admin_->Exec(ctx_, fmt::format("DROP ROLE IF EXISTS \"{}\"", *role));
    }
  }

  static std::string password(const std::string& role) { return "pw-" + role; }
  void exec(const std::string& sql) {
    auto r = admin_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << errorOf(r).Message();
  }
  // The test server as `role`, in the schema.
  std::string dsn(const std::string& role) const {
    return URLSet(URLAs(base_, role, password(role)), "search_path", names_.Schema);
  }
  // The owner brings the schema up to `to` (every file when none).
  void migrateAsOwner(std::optional<std::int64_t> to) {
    auto owner = storage::OpenPgStore(ctx_, dsn(names_.Owner));
    ASSERT_TRUE(owner) << errorOf(owner).Message();
    auto steps = (*owner)->Migrations()->Up(ctx_, to);
    ASSERT_TRUE(steps) << errorOf(steps).Message();
  }
  void grantAll() {
    auto statements = storage::RoleGrantStatements(names_);
    ASSERT_TRUE(statements) << errorOf(statements).Message();
    for (const std::string& s : *statements) exec(s);
  }
  // The runtime role's store, started as a program starts it: every file it knows.
  Result<std::unique_ptr<PgStore>> startRuntime() {
    auto store = storage::NewPgStore(ctx_, dsn(names_.Runtime), storage::InitialMigration());
    if (!store) return store;
    for (auto text : {storage::RecoveryMigration(), storage::OutboundMigration()}) {
      if (Error err = (*store)->ApplyMigration(ctx_, text)) return std::unexpected(err);
    }
    return store;
  }

  const Context ctx_ = Background();
  std::string base_;
  std::unique_ptr<pg::Pool> admin_;
  storage::RoleNames names_;
};

// The printer refuses what would give one role another's rights or name nothing.
TEST(RoleGrantStatements, RefusesEmptyAndSharedNames) {
  const storage::RoleNames ok{.Schema = "s", .Owner = "o", .Runtime = "r", .Monitor = "m"};
  struct Case {
    const char* name;
    storage::RoleNames roles;
  };
  const std::vector<Case> cases = {
      {"empty schema", {.Schema = "", .Owner = "o", .Runtime = "r", .Monitor = "m"}},
      {"empty monitor", {.Schema = "s", .Owner = "o", .Runtime = "r", .Monitor = ""}},
      {"runtime is owner", {.Schema = "s", .Owner = "o", .Runtime = "o", .Monitor = "m"}},
      {"monitor is runtime", {.Schema = "s", .Owner = "o", .Runtime = "r", .Monitor = "r"}},
  };
  for (const Case& c : cases) EXPECT_FALSE(storage::RoleGrantStatements(c.roles)) << c.name;
  EXPECT_TRUE(storage::RoleGrantStatements(ok));
}

// On a schema its owner migrated, the runtime role starts with every file and no DDL (it has
// no right to any), and every interface works under it: store calls, a unit, both waiters, the
// relay and the webhook queue, retention.
TEST_F(RolesTest, RuntimeRoleStartsWithoutDDLAndMakesEveryCall) {
  migrateAsOwner(std::nullopt);
  grantAll();
  auto started = startRuntime();
  ASSERT_TRUE(started) << errorOf(started).Message();
  PgStore& s = **started;
  const Time now = Time::Now();

  auto opWaiter = s.NewOperationWaiter(ctx_);
  ASSERT_TRUE(opWaiter) << errorOf(opWaiter).Message();
  auto evWaiter = s.NewEventWaiter(ctx_);
  ASSERT_TRUE(evWaiter) << errorOf(evWaiter).Message();

  ASSERT_FALSE(s.Repos()->CreateRepo(ctx_, {.ID = "r1",
                                            .Name = "r",
                                            .RemoteURL = "https://example.invalid/r.git",
                                            .DefaultBranch = "main",
                                            .WorkspaceRoot = "/tmp/r"}));
  // The lease table's trigger (generations) runs for the runtime role.
  ASSERT_FALSE(s.WorkspaceLeases()->SaveLease(ctx_, {.ID = "l1",
                                                     .RepoID = "r1",
                                                     .Slot = "s1",
                                                     .Path = "/tmp/r/s1",
                                                     .State = core::WorkspaceState::Available()}));
  auto held = s.LeaseRecovery()->AcquireHeldLease(ctx_, "r1", now, std::chrono::minutes(1));
  ASSERT_TRUE(held && *held) << errorOf(held).Message();
  auto cleaned = s.LeaseCleaning()->ListDirtyLeases(ctx_, "r1", 10);
  EXPECT_TRUE(cleaned) << errorOf(cleaned).Message();

  // A unit: an operation (the queue's trigger announces it) and an event (announced too).
  const Error unit = s.Transact(ctx_, [&](storage::UnitStores& u) -> Error {
    core::Operation op;
    op.ID = "op-1";
    op.RepoID = "r1";
    op.Type = core::OperationType::Fetch();
    op.CreatedBy = "roles-test";
    if (auto r = u.Operations()->CreateOperation(ctx_, op); !r) return r.error();
    return u.OperationEvents()->AppendEvent(
        ctx_, {.OperationID = "op-1", .Event = {.ID = "ev-1", .Type = "t", .Subject = "s"}});
  });
  ASSERT_FALSE(unit) << unit.Message();
  auto [waitCtx, cancel] = WithTimeout(ctx_, std::chrono::seconds(10));
  EXPECT_FALSE((*opWaiter)->Wait(waitCtx)) << "operation waiter";
  EXPECT_FALSE((*evWaiter)->Wait(waitCtx)) << "event waiter";
  cancel();

  auto picked = s.OperationQueue()->PickQueuedOperations(ctx_, now, 1);
  ASSERT_TRUE(picked && picked->size() == 1) << errorOf(picked).Message();
  EXPECT_FALSE(s.OperationHeartbeats()->HeartbeatOperation(ctx_, "op-1", now));
  const std::vector<std::string> ids = {"op-1"};
  EXPECT_TRUE(s.OperationClaims()->HeartbeatOperations(ctx_, ids, now));
  auto done = s.OperationQueue()->SucceedRunningOperation(ctx_, "op-1", now);
  EXPECT_TRUE(done) << errorOf(done).Message();

  // The relay and the webhook queue.
  const storage::ClaimRequest claim{
      .Now = now, .LeaseFor = std::chrono::minutes(1), .Limit = 10, .MaxAttempts = 5};
  auto events = s.EventRelay()->ClaimEvents(ctx_, claim);
  ASSERT_TRUE(events && events->size() == 1) << errorOf(events).Message();
  EXPECT_TRUE(s.EventRelay()->MarkEventPublished(ctx_, (*events)[0].Claim, now));
  auto queued = s.WebhookDeliveries()->EnqueueDelivery(
      ctx_, {.ID = "d1",
             .EventID = "ev-1",
             .SubscriptionID = "sub-1",
             .Status = core::WebhookDeliveryStatus::Pending(),
             .NextAttemptAt = now,
             .CreatedAt = now,
             .UpdatedAt = now});
  ASSERT_TRUE(queued) << errorOf(queued).Message();
  auto deliveries = s.WebhookQueue()->ClaimDeliveries(ctx_, claim);
  ASSERT_TRUE(deliveries && deliveries->size() == 1) << errorOf(deliveries).Message();
  EXPECT_TRUE(s.WebhookQueue()->RecordClaimedOutcome(
      ctx_, (*deliveries)[0].Claim,
      {.Status = core::WebhookDeliveryStatus::Succeeded(), .StatusCode = 200}, now));

  // The remaining interfaces, one call each.
  EXPECT_TRUE(s.BranchWatches()->UpsertBranchWatch(
      ctx_, {.ID = "w1", .Provider = "p", .RepoID = "r1", .Branch = "main", .CreatedAt = now}));
  EXPECT_TRUE(s.BranchWatchAdmin()->ListBranchWatches(ctx_, "r1"));
  EXPECT_FALSE(s.RevisionCursors()->UpsertRevisionCursor(
      ctx_, {.RepoID = "r1", .Branch = "main", .Revision = "abc", .ObservedAt = now}));
  EXPECT_TRUE(s.ProviderDeliveries()->RecordOnce(ctx_, {.ID = "pd1",
                                                        .Provider = "p",
                                                        .DeliveryID = "x",
                                                        .DedupeKey = "k",
                                                        .RepoID = "r1",
                                                        .CreatedAt = now}));
  EXPECT_TRUE(s.ProviderDeliveryAdmin()->DeleteDelivery(ctx_, "p", "k"));
  EXPECT_TRUE(s.ProviderConfigs()->ListProviderConfigs(ctx_));
  EXPECT_FALSE(s.AgentRunInputs()->GetAgentRunInput(ctx_, "none"));  // not found, not refused
  EXPECT_TRUE(s.StaleOperations()->ListStaleOperationsWithLastSign(ctx_, now, 10));
  EXPECT_TRUE(s.Retention()->PruneEvents(ctx_, {.Before = now}));
  EXPECT_TRUE(s.Health()->ReadQueueHealth(ctx_, {}));
}

// A schema behind a file the runtime role starts with: refused at once with the sentinel and
// what to run, nothing applied. The owner's own start on such a schema applies the file.
TEST_F(RolesTest, RuntimeRoleRefusesASchemaThatIsBehind) {
  exec(fmt::format("GRANT USAGE ON SCHEMA {} TO \"{}\"", names_.Schema, names_.Runtime));
  auto fresh = storage::NewPgStore(ctx_, dsn(names_.Runtime), storage::InitialMigration());
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(Is(fresh.error(), storage::ErrSchemaNeedsOwnerMigration)) << fresh.error().Message();
  EXPECT_NE(fresh.error().Message().find("is at version 0, this start needs version 1"),
            std::string::npos)
      << fresh.error().Message();

  migrateAsOwner(1);
  grantAll();
  auto started = storage::NewPgStore(ctx_, dsn(names_.Runtime), storage::InitialMigration());
  ASSERT_TRUE(started) << errorOf(started).Message();
  const Error behind = (*started)->ApplyMigration(ctx_, storage::RecoveryMigration());
  ASSERT_TRUE(Is(behind, storage::ErrSchemaNeedsOwnerMigration)) << behind.Message();
  EXPECT_NE(behind.Message().find("velkctl migrate up as the schema's owner"), std::string::npos)
      << behind.Message();
  EXPECT_NE(behind.Message().find(fmt::format("role \"{}\"", names_.Runtime)), std::string::npos)
      << behind.Message();

  auto owner = storage::NewPgStore(ctx_, dsn(names_.Owner), storage::InitialMigration());
  ASSERT_TRUE(owner) << errorOf(owner).Message();
  ASSERT_FALSE((*owner)->ApplyMigration(ctx_, storage::RecoveryMigration()));
  EXPECT_FALSE((*started)->ApplyMigration(ctx_, storage::RecoveryMigration()));
}

// What each role must not do is refused by the server (42501): DDL and the version record for
// the runtime role; any write, and tables it does not report on, for the monitoring role.
TEST_F(RolesTest, EachRoleIsRefusedWhatItMustNotDo) {
  migrateAsOwner(std::nullopt);
  grantAll();
  auto runtime = pg::testing::MustOpen(dsn(names_.Runtime));
  auto monitor = pg::testing::MustOpen(dsn(names_.Monitor));
  ASSERT_TRUE(runtime && monitor);
  struct Case {
    pg::Pool* as;
    const char* sql;
  };
  const std::vector<Case> refused = {
      {runtime.get(), "CREATE TABLE extra (id int)"},
      {runtime.get(), "ALTER TABLE operations ADD COLUMN extra int"},
      {runtime.get(), "CREATE INDEX extra_idx ON operations (created_at)"},
      {runtime.get(), "DROP TABLE repos"},
      {runtime.get(), "TRUNCATE operation_events"},
      {runtime.get(), "CREATE FUNCTION extra() RETURNS int LANGUAGE sql AS 'SELECT 1'"},
      {runtime.get(), "DELETE FROM velk_schema_versions"},
      {runtime.get(), "UPDATE velk_schema_versions SET checksum = ''"},
      {monitor.get(), "INSERT INTO repos (id) VALUES ('x')"},
      {monitor.get(), "UPDATE operations SET state = 'failed'"},
      {monitor.get(), "DELETE FROM webhook_deliveries"},
      {monitor.get(), "UPDATE workspace_leases SET state = 'error'"},
      {monitor.get(), "DELETE FROM velk_schema_versions"},
      {monitor.get(), "SELECT count(*) FROM provider_configs"},
      {monitor.get(), "CREATE TABLE extra (id int)"},
  };
  for (const Case& c : refused) {
    auto r = c.as->Exec(ctx_, c.sql);
    ASSERT_FALSE(r) << c.sql << " was allowed";
    EXPECT_EQ(sqlstateOf(r.error()), "42501") << c.sql << ": " << r.error().Message();
  }
  // What each needs is allowed: the runtime role reads the version record, the monitor the
  // queues.
  EXPECT_TRUE(runtime->Exec(ctx_, "SELECT count(*) FROM velk_schema_versions"));
  EXPECT_TRUE(monitor->Exec(ctx_, "SELECT count(*) FROM operations"));
}

// The exporter and velkctl stats under the monitoring role read the queues; a rescue through
// velkctl as that role is refused by the server.
TEST_F(RolesTest, MonitoringRoleServesTheExporterAndStats) {
  migrateAsOwner(std::nullopt);
  grantAll();
  const std::string url = dsn(names_.Monitor);
  const int port = deploy::FreePort();
  Child exporter({ExporterPath(), "--database-url", url, "--listen",
                  fmt::format("127.0.0.1:{}", port), "--scrape-deadline", "5"});
  const std::string body = ScrapeMetrics(port);
  EXPECT_NE(body.find("\nvelk_up 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("velk_workspace_leases"), std::string::npos) << body;

  const Ran stats = RunShell(VelkctlPath() + " --database-url " + ShellQuote(url) + " stats");
  EXPECT_EQ(stats.code, 0) << stats.out;
  EXPECT_NE(stats.out.find("operations"), std::string::npos) << stats.out;
  const Ran reclaim =
      RunShell(VelkctlPath() + " --database-url " + ShellQuote(url) + " leases reclaim");
  EXPECT_EQ(reclaim.code, 1) << reclaim.out;
  EXPECT_NE(reclaim.out.find("permission denied"), std::string::npos) << reclaim.out;
}

}  // namespace
}  // namespace velk::security

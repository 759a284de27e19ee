// velkctl run as a process against the test server, in a schema of its own: its main paths
// (an unversioned schema brought up with its rows kept, prune, the rescues, dead letters), and
// bad input, each of which must be one line on standard error, a documented non-zero exit
// status, and nothing changed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/storage/store_fixture.hpp"
#include "velk/storage/lifecycle.hpp"

extern char** environ;

namespace velk::testing {
namespace {

using json = nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// velkctl of this build: build/tools/velkctl/velkctl, from build/tests/cli/. Found at run time,
// so that no object holds the path of the tree it was built in.
std::string velkctlPath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "velkctl";
  return (self.parent_path().parent_path().parent_path() / "tools" / "velkctl" / "velkctl")
      .string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs velkctl with `args`; VELK_DATABASE_URL is `url` when given, unset otherwise.
Outcome velkctl(const std::vector<std::string>& args, const std::optional<std::string>& url) {
  char outPath[] = "/tmp/velkctl_out.XXXXXX";
  char errPath[] = "/tmp/velkctl_err.XXXXXX";
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("VELK_DATABASE_URL=")) continue;
    env.emplace_back(*e);
  }
  if (url) env.push_back("VELK_DATABASE_URL=" + *url);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = velkctlPath();
  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  Outcome run;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFd);
  ::close(errFd);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ADD_FAILURE() << "spawn velkctl: " << rc;
  }
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  std::remove(outPath);
  std::remove(errPath);
  return run;
}

std::string show(const Outcome& r) {
  return fmt::format("exit {}\nstdout:\n{}stderr:\n{}", r.status, r.out, r.err);
}

class CliTest : public StoreTest {
 protected:
  Outcome ctl(std::vector<std::string> args) { return velkctl(args, schema_.DSN()); }

  json ctlJson(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const Outcome r = ctl(args);
    EXPECT_EQ(r.status, 0) << show(r);
    try {
      return json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << e.what() << "\n" << show(r);
      return {};
    }
  }

  void exec(const std::string& sql) {
    auto r = schema_.admin().Exec(
        ctx_, fmt::format("SET search_path TO \"{}\"; {}", schema_.name(), sql));
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // Every table's row count and the version records: what "nothing changed" compares.
  std::string snapshot() {
    std::string out;
    for (const char* t : {"repos", "operations", "operation_events", "webhook_deliveries",
                          "provider_deliveries", "workspace_leases"}) {
      out += fmt::format("{}={} ", t, countRows(t));
    }
    std::string versions;
    auto rows = schema_.admin().Query(
        ctx_, fmt::format("SELECT coalesce(string_agg(version::text || ':' || checksum, ',' "
                          "ORDER BY version), '') FROM \"{}\".velk_schema_versions",
                          schema_.name()));
    if (rows && rows->Next()) {
      EXPECT_FALSE(rows->Scan({&versions}));
    }
    return out + versions;
  }
};

// A schema that a program set up before versions were recorded, with rows in it, is recognised
// and brought to the newest version by the tool; the rows are still there and the stores read
// them.
TEST_F(CliTest, MigrateUpRecognisesAnUnversionedSchemaAndKeepsItsRows) {
  exec("DROP TABLE velk_schema_versions");  // the tables as such a program left them
  const core::Repo repo{.ID = "r1",
                        .Name = "one",
                        .RemoteURL = "https://example.test/one.git",
                        .DefaultBranch = "main",
                        .WorkspaceRoot = "/ws/one",
                        .CredentialRef = ""};
  ASSERT_FALSE(store_->Repos()->CreateRepo(ctx_, repo));

  json status = ctlJson({"migrate", "status"});
  EXPECT_EQ(status["current"], 1);
  EXPECT_EQ(status["recorded"], false);

  json up = ctlJson({"migrate", "up"});
  ASSERT_EQ(up["rows"].size(), 5u) << up.dump();
  EXPECT_EQ(up["rows"][0]["done"], "recognised");
  EXPECT_EQ(up["rows"][1]["done"], "applied");
  EXPECT_EQ(up["rows"][2]["done"], "applied");
  EXPECT_EQ(up["rows"][3]["done"], "applied");
  EXPECT_EQ(up["rows"][4]["done"], "applied");

  auto read = store_->Repos()->GetRepo(ctx_, "r1");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, repo);

  status = ctlJson({"migrate", "status"});
  EXPECT_EQ(status["current"], 5);
  EXPECT_EQ(status["recorded"], true);
  EXPECT_TRUE(status["problem"].is_null());

  // The table form: a header and one aligned row per version.
  const Outcome table = ctl({"migrate", "status"});
  ASSERT_EQ(table.status, 0) << show(table);
  EXPECT_NE(table.out.find("schema version 5 of 5"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("VERSION  NAME            STATE"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("3        outbound        applied"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("4        lifecycle       applied"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("5        batch_attempts  applied"), std::string::npos) << table.out;

  // Down needs --yes; with it, one version goes.
  const Outcome unconfirmed = ctl({"migrate", "down", "--to", "4"});
  EXPECT_EQ(unconfirmed.status, 2) << show(unconfirmed);
  json down = ctlJson({"migrate", "down", "--to", "4", "--yes"});
  ASSERT_EQ(down["rows"].size(), 1u);
  EXPECT_EQ(down["rows"][0]["version"], 5);
  EXPECT_EQ(ctlJson({"migrate", "status"})["current"], 4);
  EXPECT_EQ(ctlJson({"migrate", "up", "--to", "5"})["rows"].size(), 1u);
}

// --lock-timeout reaches the runner: with a transaction open on operations, migrate up gives up
// after its attempts of that timeout, names the reader and changes nothing; once the reader
// ends it goes through.
TEST_F(CliTest, MigrateUpGivesUpOnALockedTableAfterTheLockTimeout) {
  // Unversioned, so that the recognition of version 1 is seen to go with the step that failed.
  exec("DROP TABLE velk_schema_versions");
  auto reader = schema_.admin().Begin(ctx_);
  ASSERT_TRUE(reader) << reader.error().Message();
  std::int64_t pid = 0;
  std::int64_t rows = -1;
  ASSERT_FALSE(reader->QueryRow(ctx_, "SELECT pg_backend_pid()").Scan({&pid}));
  ASSERT_FALSE(
      reader->QueryRow(ctx_, fmt::format("SELECT count(*) FROM \"{}\".operations", schema_.name()))
          .Scan({&rows}));
  const std::string before = snapshot();

  const Outcome r = ctl({"migrate", "up", "--lock-timeout", "300ms"});
  EXPECT_EQ(r.status, 1) << show(r);
  EXPECT_NE(r.err.find("migrate up: version 2 (recovery): lock timeout (300ms) after 5 attempts"),
            std::string::npos)
      << show(r);
  EXPECT_NE(r.err.find(fmt::format("table operations is held by pid {} ", pid)), std::string::npos)
      << show(r);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << show(r);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(ctlJson({"migrate", "status"})["recorded"], false);

  ASSERT_FALSE(reader->Commit(ctx_));
  EXPECT_EQ(ctlJson({"migrate", "up", "--lock-timeout", "300ms"})["rows"].size(), 5u);
}

// The schema brought up the way the README's programs do it (NewPgStore with the initial
// migration, ApplyMigration with the others) is recorded: the tool shows each version applied,
// when, and has nothing left to do.
TEST_F(CliTest, StatusShowsTheVersionsThatTheStoresApplied) {
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::RecoveryMigration()));
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::OutboundMigration()));
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::LifecycleMigration()));
  ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::BatchAttemptsMigration()));

  const Outcome table = ctl({"migrate", "status"});
  ASSERT_EQ(table.status, 0) << show(table);
  EXPECT_TRUE(table.out.starts_with("schema version 5 of 5\n")) << table.out;
  EXPECT_EQ(table.out.find("not recorded"), std::string::npos) << table.out;
  json status = ctlJson({"migrate", "status"});
  EXPECT_EQ(status["recorded"], true);
  EXPECT_EQ(status["current"], 5);
  EXPECT_TRUE(status["problem"].is_null());
  ASSERT_EQ(status["rows"].size(), 5u) << status.dump();
  for (const auto& row : status["rows"]) {
    EXPECT_EQ(row["state"], "applied") << row.dump();
    EXPECT_EQ(row["note"], "") << row.dump();
    EXPECT_TRUE(row["applied_at"].is_string()) << row.dump();
  }
  const Outcome up = ctl({"migrate", "up"});
  EXPECT_EQ(up.status, 0) << show(up);
  EXPECT_EQ(up.out, "nothing to do\n") << show(up);
}

// A search_path whose schema does not exist: the tool's reading commands say which and how to
// make it; migrate up, the owner's command, makes it and migrates it; a role that may not create
// it is told so, and nothing is made.
TEST(CliSchemaMissing, MigrateUpCreatesTheSchemaOrSaysWhoMay) {
  const Context ctx = Background();
  auto admin = pg::Pool::Open(DatabaseURL());
  ASSERT_TRUE(admin) << admin.error().Message();
  const auto nanos = Time::Now().UnixNanos();
  const std::string schema = fmt::format("velk_missing_{}", nanos);
  const std::string role = fmt::format("velk_nocreate_{}", nanos);
  // Dropped whatever way the test ends.
  struct Cleanup {
    pg::Pool& admin;
    std::string schema, role;
    ~Cleanup() {
      (void)admin.Exec(Background(), fmt::format("DROP SCHEMA IF EXISTS \"{}\" CASCADE; "
                                                 "DROP SCHEMA IF EXISTS \"{}_other\" CASCADE; "
                                                 "DROP ROLE IF EXISTS \"{}\"",
                                                 schema, schema, role));
    }
  } cleanup{**admin, schema, role};
  const auto exists = [&](const std::string& name) {
    std::int64_t n = -1;
    EXPECT_FALSE((*admin)
                     ->QueryRow(ctx, "SELECT count(*) FROM pg_namespace WHERE nspname = $1", {name})
                     .Scan({&n}));
    return n == 1;
  };
  const std::string url = pg::testing::URLWith("search_path=" + schema);
  const std::string says = fmt::format(
      "schema \"{0}\" named in search_path does not exist: create it (CREATE SCHEMA \"{0}\") or "
      "run velkctl migrate up as its owner",
      schema);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"migrate", "status"},
                                             {"prune", "--older-than", "30d"},
                                             {"migrate", "down", "--to", "0", "--yes"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Outcome r = velkctl(args, url);
    EXPECT_EQ(r.status, 4) << show(r);
    EXPECT_NE(r.err.find(says), std::string::npos) << show(r);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << show(r);
    EXPECT_FALSE(exists(schema));
  }

  const Outcome up = velkctl({"--json", "migrate", "up"}, url);
  ASSERT_EQ(up.status, 0) << show(up);
  EXPECT_EQ(json::parse(up.out)["rows"].size(), 5u) << show(up);
  EXPECT_TRUE(exists(schema));
  const Outcome status = velkctl({"migrate", "status"}, url);
  EXPECT_EQ(status.status, 0) << show(status);
  EXPECT_TRUE(status.out.starts_with("schema version 5 of 5\n")) << show(status);

  // A role that may connect but not create schemas in the database (the default for a role).
  ASSERT_TRUE((*admin)->Exec(ctx, fmt::format("CREATE ROLE \"{}\" LOGIN PASSWORD 'pw'", role)));
  const std::string base = DatabaseURL();
  const auto scheme = base.find("://");
  const auto at = base.find('@');
  ASSERT_TRUE(scheme != std::string::npos && at != std::string::npos) << base;
  std::string roleURL = base.substr(0, scheme + 3) + role + ":pw" + base.substr(at);
  roleURL += roleURL.find('?') == std::string::npos ? '?' : '&';
  roleURL += "search_path=" + schema + "_other";
  const Outcome denied = velkctl({"migrate", "up"}, roleURL);
  EXPECT_EQ(denied.status, 4) << show(denied);
  EXPECT_NE(denied.err.find(fmt::format(
                "migrate up: schema \"{0}_other\" named in search_path does not exist and role "
                "\"{1}\" may not create it (permission denied for database",
                schema, role)),
            std::string::npos)
      << show(denied);
  EXPECT_NE(denied.err.find(
                fmt::format("(CREATE SCHEMA \"{}_other\" AUTHORIZATION \"{}\")", schema, role)),
            std::string::npos)
      << show(denied);
  EXPECT_EQ(std::count(denied.err.begin(), denied.err.end(), '\n'), 1) << show(denied);
  EXPECT_FALSE(exists(schema + "_other"));
}

TEST_F(CliTest, PruneRescuesAndDeadLetters) {
  ASSERT_EQ(ctl({"migrate", "up"}).status, 0);
  exec(R"sql(
    INSERT INTO repos (id, name, remote_url, default_branch, workspace_root)
    VALUES ('r', 'r', 'https://example.test/r.git', 'main', '/ws/r');
    INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) VALUES
      ('done-old', 'r', 'fetch', 'succeeded', 't', now() - interval '40 days', now() - interval '40 days'),
      ('queued-old', 'r', 'fetch', 'queued', 't', now() - interval '40 days', now() - interval '40 days'),
      ('silent', 'r', 'fetch', 'running', 't', now() - interval '2 hours', now() - interval '2 hours'),
      ('alive', 'r', 'fetch', 'running', 't', now() - interval '2 hours', now() - interval '1 minute');
    INSERT INTO workspace_leases (id, repo_id, slot, path, state, expires_at)
    VALUES ('l1', 'r', '0', '/ws/r/0', 'leased', now() - interval '1 hour');
    INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at,
                                  published_at, attempt_count, dead_at)
    VALUES ('ev-dead', 'alive', 't', 's', '{}', now(), NULL, 5, now());
    INSERT INTO webhook_deliveries (id, event_id, subscription_id, status, attempt_count,
                                    next_attempt_at, last_status_code, last_error, created_at,
                                    updated_at)
    VALUES ('wd-dead', 'ev', 'sub', 'dead', 5, now(), 500, 'boom', now(), now());
  )sql");

  // The queue health, keyed by queue and then by figure.
  json stats = ctlJson({"stats"});
  EXPECT_EQ(stats["operations"]["queued"], 1) << stats.dump();
  EXPECT_GT(stats["operations"]["oldest_queued_age_seconds"].get<double>(), 39.0 * 86400);
  EXPECT_EQ(stats["operations"]["running"], 2);
  EXPECT_EQ(stats["operations"]["running_stale"], 1);
  EXPECT_EQ(stats["leases"]["expired_still_leased"], 1);
  EXPECT_EQ(stats["events"]["dead"], 1);
  EXPECT_EQ(stats["deliveries"]["dead"], 1);
  EXPECT_EQ(stats["deliveries"]["pending"], 0);

  json dry = ctlJson({"prune", "--older-than", "30d", "--dry-run"});
  EXPECT_EQ(dry["dry_run"], true);
  ASSERT_EQ(dry["rows"].size(), 4u) << dry.dump();
  EXPECT_EQ(dry["rows"][0]["table"], "operations");
  EXPECT_EQ(dry["rows"][0]["rows"], 1);
  EXPECT_EQ(countRows("operations"), 4);
  json pruned = ctlJson({"prune", "--older-than", "30d"});
  EXPECT_EQ(pruned["rows"][0]["rows"], 1);
  EXPECT_EQ(countRows("operations WHERE id = 'queued-old'"), 1);
  EXPECT_EQ(countRows("operations"), 3);

  json stale = ctlJson({"ops", "stale", "--older-than", "30m"});
  ASSERT_EQ(stale["rows"].size(), 1u) << stale.dump();
  EXPECT_EQ(stale["rows"][0]["id"], "silent");
  json failed = ctlJson({"ops", "fail-stale", "--older-than", "30m"});
  ASSERT_EQ(failed["rows"].size(), 1u);
  EXPECT_EQ(failed["rows"][0]["state"], "failed");
  EXPECT_EQ(countRows("operations WHERE id = 'alive' AND state = 'running'"), 1);

  json reclaimed = ctlJson({"leases", "reclaim"});
  ASSERT_EQ(reclaimed["rows"].size(), 1u);
  EXPECT_EQ(reclaimed["rows"][0]["state"], "dirty");

  json dead = ctlJson({"dead", "list"});
  ASSERT_EQ(dead["rows"].size(), 2u) << dead.dump();
  EXPECT_EQ(dead["rows"][0]["kind"], "event");
  EXPECT_EQ(dead["rows"][1]["kind"], "delivery");
  EXPECT_EQ(ctlJson({"dead", "requeue", "ev-dead"})["rows"][0]["kind"], "event");
  EXPECT_EQ(ctlJson({"dead", "requeue", "wd-dead"})["rows"][0]["kind"], "delivery");
  EXPECT_EQ(ctlJson({"dead", "list"})["rows"].size(), 0u);
  const Outcome unknown = ctl({"dead", "requeue", "nope"});
  EXPECT_EQ(unknown.status, 1) << show(unknown);
  EXPECT_NE(unknown.err.find("no event or webhook delivery with id \"nope\""), std::string::npos);
}

// ops show reads one operation's status and every attempt (a retried one, then one failed for
// good, with a multi-line error kept whole in JSON and on one line in the table); ops retry makes
// a failed one due again with its attempts counted afresh, and refuses what it cannot retry
// without changing anything.
TEST_F(CliTest, OpsShowAndRetry) {
  ASSERT_EQ(ctl({"migrate", "up"}).status, 0);
  exec(
      "INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
      "VALUES ('r', 'r', 'u', 'main', '/ws'); "
      "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
      "VALUES ('op-1', 'r', 'clone', 'queued', 't', now(), now()), "
      "('op-2', 'r', 'fetch', 'queued', 't', now(), now())");
  storage::OperationLifecycleStore* lc = store_->OperationLifecycle();
  const Time now = Time::Now();
  const storage::OperationClaimRequest first{
      .Now = now, .Limit = 1, .Worker = "w-1", .Types = {core::OperationType::Clone()}};
  auto claimed = lc->ClaimOperations(ctx_, first);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 1u);
  const storage::RetryPolicy policy{};
  auto retried = lc->RetryClaim(ctx_, {(*claimed)[0].Claim, "connection reset"}, policy, now);
  ASSERT_TRUE(retried) << retried.error().Message();
  ASSERT_EQ(retried->Outcome, storage::kAttemptRetrying);
  // Claimed again once due by the caller's clock, then failed for good.
  storage::OperationClaimRequest second = first;
  second.Now = now.Add(std::chrono::hours(1));
  second.Worker = "w-2";
  claimed = lc->ClaimOperations(ctx_, second);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 1u);
  ASSERT_EQ((*claimed)[0].Claim.Attempt, 2);
  ASSERT_TRUE(lc->FailClaim(ctx_, {(*claimed)[0].Claim, "bad ref\nfatal: not found"}, second.Now));

  json shown = ctlJson({"ops", "show", "op-1"});
  EXPECT_EQ(shown["state"], "failed") << shown.dump();
  EXPECT_EQ(shown["type"], "clone");
  EXPECT_EQ(shown["attempt"], 2);
  EXPECT_EQ(shown["attempts_counted"], 2);
  EXPECT_TRUE(shown["due_at"].is_null());
  EXPECT_EQ(shown["last_error"], "bad ref\nfatal: not found");
  EXPECT_EQ(shown["worker"], "w-2");
  ASSERT_EQ(shown["attempts"].size(), 2u) << shown.dump();
  const json& a1 = shown["attempts"][0];
  const json& a2 = shown["attempts"][1];
  EXPECT_EQ(a1["number"], 1);
  EXPECT_EQ(a1["outcome"], "retrying");
  EXPECT_EQ(a1["error"], "connection reset");
  EXPECT_EQ(a1["worker"], "w-1");
  EXPECT_TRUE(a1["ended_at"].is_string());
  EXPECT_EQ(a2["number"], 2);
  EXPECT_EQ(a2["outcome"], "failed");
  EXPECT_EQ(a2["worker"], "w-2");

  // The table form: the status lines, then one line per attempt, the error's line break gone.
  const Outcome table = ctl({"ops", "show", "op-1"});
  ASSERT_EQ(table.status, 0) << show(table);
  EXPECT_NE(table.out.find("attempts counted  2\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("bad ref fatal: not found\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("ATTEMPT  STARTED AT"), std::string::npos) << table.out;

  // A queued operation, never claimed: its status and no attempts.
  json fresh = ctlJson({"ops", "show", "op-2"});
  EXPECT_EQ(fresh["state"], "queued");
  EXPECT_EQ(fresh["attempt"], 0);
  EXPECT_EQ(fresh["attempts"].size(), 0u);

  // Retry: waiting, due after --due-in, attempts counted afresh; the numbers go on.
  const Time before = Time::Now();
  json again = ctlJson({"ops", "retry", "op-1", "--due-in", "1h"});
  ASSERT_EQ(again["rows"].size(), 1u) << again.dump();
  EXPECT_EQ(again["rows"][0]["state"], storage::WaitingOperationState().value);
  EXPECT_EQ(again["rows"][0]["attempts_counted"], 0);
  auto status = lc->GetOperationStatus(ctx_, "op-1");
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_TRUE(status->DueAt.has_value());
  EXPECT_FALSE(status->DueAt->Before(
      before.Add(std::chrono::hours(1)).Truncate(std::chrono::microseconds(1))))
      << status->DueAt->RFC3339Nano();
  EXPECT_FALSE(status->DueAt->After(Time::Now().Add(std::chrono::hours(1))))
      << status->DueAt->RFC3339Nano();
  EXPECT_EQ(status->Attempt, 2);
  EXPECT_EQ(status->AttemptsCounted, 0);
  auto early = lc->ClaimOperations(ctx_, {.Now = Time::Now(), .Limit = 10, .Worker = "w-3"});
  ASSERT_TRUE(early) << early.error().Message();
  for (const auto& c : *early) EXPECT_NE(c.Claim.ID, "op-1");

  // Refusals: one line, exit 1, nothing changed.
  const std::string unchanged = snapshot();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  for (const Case& c : std::vector<Case>{
           {{"ops", "retry", "op-1"}, "operation \"op-1\" is not failed (it is waiting)"},
           {{"ops", "show", "nope"}, "no operation with id \"nope\""},
           {{"ops", "retry", "nope"}, "no operation with id \"nope\""},
       }) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const Outcome r = ctl(c.args);
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << show(r);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << show(r);
    EXPECT_EQ(snapshot(), unchanged);
  }
  const Outcome badDue = ctl({"ops", "retry", "op-1", "--due-in", "soon"});
  EXPECT_EQ(badDue.status, 2) << show(badDue);

  // Below the lifecycle migration (which goes down only with no operation waiting) both
  // commands are refused and say what to run.
  ASSERT_TRUE(lc->CancelWaitingOperation(ctx_, "op-1", Time::Now()));
  const Outcome down = ctl({"migrate", "down", "--to", "3", "--yes"});
  ASSERT_EQ(down.status, 0) << show(down);
  for (const char* cmd : {"show", "retry"}) {
    const Outcome r = ctl({"ops", cmd, "op-2"});
    EXPECT_EQ(r.status, 4) << show(r);
    EXPECT_NE(r.err.find("migrate up"), std::string::npos) << show(r);
  }
}

// Bad input: one line on standard error, the documented status, nothing changed.
TEST_F(CliTest, BadInputIsOneLineANonZeroStatusAndNothingChanged) {
  ASSERT_EQ(ctl({"migrate", "up"}).status, 0);
  exec(
      "INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
      "VALUES ('r', 'r', 'u', 'main', '/ws'); "
      "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
      "VALUES ('old', 'r', 'fetch', 'failed', 't', now() - interval '90 days', "
      "now() - interval '90 days')");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool withURL;
    int status;
    const char* says;
  };
  const std::string wrongURL = "postgres://velk:s3cr3t-pw@127.0.0.1:1/none?connect_timeout=2";
  const std::vector<Case> cases = {
      {"unknown flag", {"prune", "--older-than", "30d", "--bogus"}, true, 2, "--bogus"},
      {"unknown command", {"vacuum"}, true, 2, "vacuum"},
      {"malformed duration", {"prune", "--older-than", "30x"}, true, 2, "invalid duration \"30x\""},
      {"empty duration", {"prune", "--older-than", ""}, true, 2, "invalid duration"},
      {"zero duration", {"ops", "fail-stale", "--older-than", "0m"}, true, 2, "invalid duration"},
      {"missing duration", {"prune"}, true, 2, "--older-than"},
      {"no command", {}, true, 2, "subcommand"},
      {"no URL", {"migrate", "status"}, false, 3, "VELK_DATABASE_URL"},
      {"wrong URL", {"--database-url", wrongURL, "prune", "--older-than", "1d"}, true, 3, ""},
      {"malformed URL", {"--database-url", "postgres://[::1", "migrate", "up"}, true, 3, ""},
      {"target out of range", {"migrate", "up", "--to", "7"}, true, 2, "no version 7"},
      {"down without --yes", {"migrate", "down", "--to", "0"}, true, 2, "--yes"},
      {"zero lock timeout",
       {"migrate", "up", "--lock-timeout", "0ms"},
       true,
       2,
       "invalid duration \"0ms\""},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = c.withURL ? ctl(c.args) : velkctl(c.args, std::nullopt);
    EXPECT_EQ(r.status, c.status) << show(r);
    EXPECT_TRUE(r.err.starts_with("velkctl: ")) << show(r);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << show(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << show(r);
    EXPECT_EQ(r.err.find("s3cr3t-pw"), std::string::npos) << show(r);
    EXPECT_EQ(snapshot(), before);
  }

  // A database that a newer program migrated: every command but status refuses, and status
  // says why with the same status.
  exec("INSERT INTO velk_schema_versions VALUES (6, 'future', 'x', now(), false)");
  const std::string newer = snapshot();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"migrate", "up"},
                                             {"migrate", "down", "--to", "1", "--yes"},
                                             {"prune", "--older-than", "30d"},
                                             {"ops", "fail-stale"},
                                             {"migrate", "status"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Outcome r = ctl(args);
    EXPECT_EQ(r.status, 4) << show(r);
    EXPECT_NE(r.err.find("schema version 6 is newer than this program's 5"), std::string::npos)
        << show(r);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << show(r);
    EXPECT_EQ(snapshot(), newer);
  }
}

// One stale threshold by default: stats counts as stale exactly what ops stale lists, and ops
// stale shows the last sign of life it sorts by, the later of the last change and the last
// heartbeat.
TEST_F(CliTest, OneStaleThresholdAndTheLastSignOfLife) {
  ASSERT_EQ(ctl({"migrate", "up"}).status, 0);
  exec(R"sql(
    INSERT INTO repos (id, name, remote_url, default_branch, workspace_root)
    VALUES ('r', 'r', 'https://example.test/r.git', 'main', '/ws/r');
    INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at,
                            heartbeat_at) VALUES
      ('beat-old', 'r', 'fetch', 'running', 't', now() - interval '3 hours',
       now() - interval '3 hours', now() - interval '50 minutes'),
      ('changed-old', 'r', 'fetch', 'running', 't', now() - interval '3 hours',
       now() - interval '2 hours', NULL),
      ('quiet', 'r', 'fetch', 'running', 't', now() - interval '3 hours',
       now() - interval '20 minutes', NULL),
      ('beating', 'r', 'fetch', 'running', 't', now() - interval '3 hours',
       now() - interval '3 hours', now() - interval '1 minute');
  )sql");
  // A column of beat-old as the tool prints an instant.
  const auto instant = [this](const std::string& sql) {
    Time t;
    auto r = schema_.admin().Query(
        ctx_, fmt::format("SELECT {} FROM \"{}\".operations WHERE id = $1", sql, schema_.name()),
        {std::string_view("beat-old")});
    EXPECT_TRUE(r) << r.error().Message();
    if (r && r->Next()) {
      EXPECT_FALSE(r->Scan({&t}));
    }
    return t.RFC3339Nano();
  };

  json stale = ctlJson({"ops", "stale"});
  ASSERT_EQ(stale["rows"].size(), 2u) << stale.dump();
  // Sorted by the last sign: the change two hours ago before the heartbeat 50 minutes ago.
  EXPECT_EQ(stale["rows"][0]["id"], "changed-old");
  EXPECT_EQ(stale["rows"][0]["last_sign_of_life"], stale["rows"][0]["updated_at"]);
  EXPECT_EQ(stale["rows"][1]["id"], "beat-old");
  EXPECT_EQ(stale["rows"][1]["last_sign_of_life"], instant("heartbeat_at")) << stale.dump();
  EXPECT_EQ(stale["rows"][1]["updated_at"], instant("updated_at")) << stale.dump();
  const Outcome table = ctl({"ops", "stale"});
  ASSERT_EQ(table.status, 0) << show(table);
  EXPECT_NE(table.out.find("LAST SIGN OF LIFE"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(instant("heartbeat_at")), std::string::npos) << table.out;

  json stats = ctlJson({"stats"});
  EXPECT_EQ(stats["operations"]["running"], 4) << stats.dump();
  EXPECT_EQ(stats["operations"]["running_stale"], 2) << stats.dump();

  // Both say their default in their help, the same one.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ops", "stale", "--help"}, {"ops", "fail-stale", "--help"}, {"stats", "--help"}}) {
    const Outcome help = velkctl(args, std::nullopt);
    EXPECT_NE(help.out.find("DURATION=30m"), std::string::npos) << show(help);
  }
}

// Under --json an error is one JSON object on standard error, with the exit status it has
// without --json.
TEST_F(CliTest, ErrorsUnderJsonAreJsonWithTheSameStatus) {
  ASSERT_EQ(ctl({"migrate", "up"}).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool withURL;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"unknown command", {"vacuum"}, true, 2, "unknown command \"vacuum\""},
      {"unknown flag", {"prune", "--older-than", "1d", "--bogus"}, true, 2, "--bogus"},
      {"malformed duration", {"prune", "--older-than", "30x"}, true, 2, "invalid duration"},
      {"no URL", {"stats"}, false, 3, "VELK_DATABASE_URL"},
      {"down without --yes", {"migrate", "down", "--to", "0"}, true, 2, "--yes"},
      {"unknown id", {"dead", "requeue", "nope"}, true, 1, "no event or webhook delivery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool asJson : {false, true}) {
      std::vector<std::string> args = c.args;
      if (asJson) args.insert(args.begin(), "--json");
      const Outcome r = c.withURL ? ctl(args) : velkctl(args, std::nullopt);
      EXPECT_EQ(r.status, c.status) << show(r);
      EXPECT_EQ(r.out, "") << show(r);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << show(r);
      if (!asJson) {
        EXPECT_TRUE(r.err.starts_with("velkctl: ")) << show(r);
        continue;
      }
      const json err = json::parse(r.err, nullptr, false);
      ASSERT_TRUE(err.is_object()) << show(r);
      ASSERT_TRUE(err.contains("error") && err["error"].is_string()) << show(r);
      EXPECT_NE(err["error"].get<std::string>().find(c.says), std::string::npos) << show(r);
    }
  }
}

// A password given anywhere on the command line or in the environment is in no line the tool
// prints, whichever error path the mistake leads to.
TEST_F(CliTest, NoPasswordOnAnyPath) {
  ASSERT_EQ(ctl({"migrate", "up"}).status, 0);
  const std::string pw = "s3cr3t-pw";
  const std::string url = "postgres://velk:" + pw + "@127.0.0.1:1/none?connect_timeout=2";
  // Percent-encoded in the URL, and the decoded form.
  const std::string encoded = "p%40ss%2Fw0rd-x";
  const std::string decoded = "p@ss/w0rd-x";
  // The test server with a wrong password: the server refuses the login.
  const char* shared = std::getenv("VELK_TEST_DATABASE_URL");
  ASSERT_TRUE(shared != nullptr);
  std::string wrong = shared;
  {
    const auto start = wrong.find("://") + 3;
    const auto at = wrong.find('@', start);
    ASSERT_NE(at, std::string::npos) << "no user information in VELK_TEST_DATABASE_URL";
    const auto colon = wrong.find(':', start);
    const auto userEnd = colon != std::string::npos && colon < at ? colon : at;
    wrong = wrong.substr(0, userEnd) + ":" + pw + wrong.substr(at);
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"URL as a command", {"--db", url, "prune"}, std::nullopt, 2, "--database-url"},
      {"URL as a command, JSON", {"--json", "--db", url, "prune"}, std::nullopt, 2, "unknown"},
      {"encoded URL as a command",
       {"--db", "postgres://velk:" + encoded + "@h/x", "prune"},
       std::nullopt,
       2,
       "unknown command"},
      {"misspelt flag=URL",
       {"--databse-url=" + url, "prune", "--older-than", "1d"},
       std::nullopt,
       2,
       "--databse-url"},
      {"misspelt flag URL", {"--databse-url", url, "stats"}, std::nullopt, 2, "unknown command"},
      {"misspelt flag=keywords",
       {"stats", "--databse-url=host=h password=" + pw},
       std::nullopt,
       2,
       "--databse-url"},
      {"URL as a duration", {"prune", "--older-than", url}, std::nullopt, 2, "invalid duration"},
      {"URL as a number", {"migrate", "up", "--to", url}, std::nullopt, 2, "--to"},
      {"URL as an id", {"dead", "requeue", url}, schema_.DSN(), 1, "no event or webhook delivery"},
      {"malformed URL",
       {"--database-url", "postgres://velk:" + pw + "@[::1", "stats"},
       std::nullopt,
       3,
       "invalid"},
      {"unreachable host", {"--database-url", url, "stats"}, std::nullopt, 3, "connect"},
      {"wrong password", {"--database-url", wrong, "stats"}, std::nullopt, 3, "password"},
      {"wrong password in the environment", {"--json", "stats"}, wrong, 3, "password"},
      {"help", {"--database-url", url, "--help"}, std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = velkctl(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << show(r);
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.says), std::string::npos) << show(r);
    for (const std::string& secret : {pw, encoded, decoded}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << show(r);
    }
  }
}

TEST(CliHelp, EverySubcommandHasHelp) {
  for (const std::vector<std::string>& path :
       std::vector<std::vector<std::string>>{{},
                                             {"migrate"},
                                             {"migrate", "status"},
                                             {"migrate", "up"},
                                             {"migrate", "down"},
                                             {"prune"},
                                             {"ops"},
                                             {"ops", "stale"},
                                             {"ops", "fail-stale"},
                                             {"ops", "show"},
                                             {"ops", "retry"},
                                             {"leases", "reclaim"},
                                             {"dead", "list"},
                                             {"dead", "requeue"}}) {
    std::vector<std::string> args = path;
    args.push_back("--help");
    const Outcome r = velkctl(args, std::nullopt);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << show(r);
  }
}

}  // namespace
}  // namespace velk::testing

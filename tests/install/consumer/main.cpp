// An outside program built against an installed velk_storage: opens the PostgreSQL store in a
// schema of its own (VELK_TEST_DATABASE_URL names the server), applies the migration compiled
// into the library, registers a repository, submits an operation and picks it. Exit status 0
// when every step gave what it should; each failure prints one line.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// The stores, migrations and error values through the one umbrella header; the pool by its own
// path (the schema of this run is made with it).
#include <velk/storage.hpp>

#include <velk/pg/pool.hpp>

#include "consumer_support.hpp"

namespace {

using consumer::expect;
using consumer::failures;
using consumer::withSearchPath;

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The installed migration file, as the package reports it (CMake: velk_storage_INITIAL_MIGRATION;
// pkg-config: the migrationsdir variable).
#ifndef VELK_INITIAL_MIGRATION_FILE
#error "VELK_INITIAL_MIGRATION_FILE must name the installed migration file"
#endif

int main() {
  using namespace velk;
  const char* url = std::getenv("VELK_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    fmt::print(stderr, "consumer: VELK_TEST_DATABASE_URL is not set\n");
    return 1;
  }
  // The compiled-in migration and the installed file are the same text.
  const std::string installed = readFile(VELK_INITIAL_MIGRATION_FILE);
  expect(!installed.empty(),
         fmt::format("installed migration {} is readable", VELK_INITIAL_MIGRATION_FILE));
  expect(storage::InitialMigration() == installed,
         "InitialMigration() equals the installed migration file");

  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  const std::string schema =
      fmt::format("velk_consumer_{}_{}", ::getpid(), Time::Now().UnixNanos());

  auto admin = pg::Pool::Open(url);
  if (!admin) {
    fmt::print(stderr, "consumer: open admin pool: {}\n", admin.error());
    return 1;
  }
  if (auto made = (*admin)->Exec(ctx, fmt::format("CREATE SCHEMA \"{}\"", schema)); !made) {
    fmt::print(stderr, "consumer: create schema: {}\n", made.error());
    return 1;
  }

  {
    auto store = storage::NewPgStore(ctx, withSearchPath(url, schema), storage::InitialMigration());
    if (!store) {
      fmt::print(stderr, "consumer: NewPgStore: {}\n", store.error());
      ++failures;
    } else {
      // The migration went into the private schema, not into public.
      std::int64_t tables = 0;
      Error counted = (*admin)
                          ->QueryRow(ctx,
                                     "SELECT count(*) FROM information_schema.tables "
                                     "WHERE table_schema = $1",
                                     {schema})
                          .Scan({&tables});
      // The ten of the initial migration and the version table, which records it.
      expect(!counted && tables == 11,
             fmt::format("11 tables in {}, got {} ({})", schema, tables, counted));

      storage::RepoStore* repos = (*store)->Repos();
      const core::Repo repo{.ID = "repo-1",
                            .Name = "one",
                            .RemoteURL = "https://git.example.com/one.git",
                            .DefaultBranch = "main",
                            .WorkspaceRoot = "/srv/work/one",
                            .CredentialRef = ""};
      Error created = repos->CreateRepo(ctx, repo);
      expect(!created, fmt::format("CreateRepo: {}", created));
      auto got = repos->GetRepo(ctx, "repo-1");
      expect(got && *got == repo, "GetRepo returns the repository as created");
      // Error values keep their identity across the library boundary (with shared libraries,
      // a sentinel the library kept to itself would be a second object, and Is() would fail):
      // one of the stores, one of the context, one of the client, and a typed payload.
      auto missing = repos->GetRepo(ctx, "no-such-repo");
      expect(!missing && missing.error().Is(storage::ErrRepoNotFound),
             "GetRepo of an unknown id is ErrRepoNotFound");
      auto [ended, end] = WithTimeout(ctx, std::chrono::nanoseconds(0));
      auto late = repos->GetRepo(ended, "repo-1");
      expect(!late && late.error().Is(ErrDeadlineExceeded),
             fmt::format("GetRepo under an ended deadline is ErrDeadlineExceeded ({})",
                         late ? Error{} : late.error()));
      end();
      std::int64_t none = 0;
      Error noRow = (*admin)->QueryRow(ctx, "SELECT 1 WHERE false").Scan({&none});
      expect(noRow.Is(pg::ErrNoRows), fmt::format("a query without rows is ErrNoRows ({})", noRow));
      auto refused = (*admin)->Exec(ctx, "SELEC 1");
      const pg::ServerError* record = refused ? nullptr : refused.error().As<pg::ServerError>();
      expect(record != nullptr && record->code == "42601",
             "a syntax error carries the server's record (SQLSTATE 42601)");

      storage::OperationStore* ops = (*store)->Operations();
      const core::Operation op{.ID = "op-1",
                               .RepoID = "repo-1",
                               .Type = core::OperationType::Fetch(),
                               .State = {},
                               .IdempotencyKey = "fetch-1",
                               .CreatedBy = "consumer",
                               .CreatedAt = {},
                               .UpdatedAt = {}};
      auto submitted = ops->CreateOperation(ctx, op);
      expect(submitted && submitted->Created &&
                 submitted->Operation.State == core::OperationState::Queued(),
             fmt::format("CreateOperation queues a new operation ({})",
                         submitted ? Error{} : submitted.error()));

      auto picked = ops->PickQueuedOperation(ctx, Time::Now());
      expect(picked && picked->has_value() && (*picked)->ID == "op-1" &&
                 (*picked)->State == core::OperationState::Running(),
             fmt::format("PickQueuedOperation claims op-1 as running ({})",
                         picked ? Error{} : picked.error()));
      auto again = ops->PickQueuedOperation(ctx, Time::Now());
      expect(again && !again->has_value(), "a second pick finds the queue empty");

      // NewPgStore recorded version 1; the versioned runner applies the rest.
      auto steps = (*store)->Migrations()->Up(ctx, std::nullopt);
      bool upApplied = steps && steps->size() == 4;
      for (std::size_t i = 0; upApplied && i < steps->size(); ++i) {
        upApplied =
            (*steps)[i].Version == static_cast<std::int64_t>(i) + 2 && !(*steps)[i].Recognised;
      }
      expect(upApplied, fmt::format("migrations up: versions 2 to 5 applied ({})",
                                    steps ? Error{} : steps.error()));
      auto status = (*store)->Migrations()->Status(ctx);
      expect(status && status->Current == status->Latest && !status->Problem,
             "schema at the newest version after up");
      auto prunable = (*store)->Retention()->PruneOperations(
          ctx, {.Before = Time::Now(), .DryRun = true, .BatchPages = 0, .Progress = {}});
      expect(prunable && prunable->Rows == 0, "nothing ended, so nothing to prune");

      (*store)->Close();
    }
  }

  if (auto dropped = (*admin)->Exec(ctx, fmt::format("DROP SCHEMA \"{}\" CASCADE", schema));
      !dropped) {
    fmt::print(stderr, "consumer: drop schema: {}\n", dropped.error());
    ++failures;
  }
  (*admin)->Close();
  cancel();

  // The webhook signatures link libcrypto through the package: a signed request verifies, a
  // changed body does not.
  {
    auto key = outbound::Secret::Parse("consumer-secret-0123456789");
    expect(key.has_value(), "a raw secret parses");
    if (key) {
      const std::vector<outbound::Secret> keys{*key};
      auto sig = outbound::Sign("msg_1", Time::Now(), "{}", keys);
      expect(sig && !outbound::Verify(sig->Id, sig->Timestamp, sig->Signature, "{}", keys,
                                      Time::Now()),
             "a signed request verifies");
      expect(
          sig && outbound::Verify(sig->Id, sig->Timestamp, sig->Signature, "{ }", keys, Time::Now())
                     .Is(outbound::ErrSignatureMismatch),
          "a changed body does not verify");
    }
  }

  fmt::print("consumer: {}\n", failures == 0 ? "PASS" : "FAIL");
  return failures == 0 ? 0 : 1;
}

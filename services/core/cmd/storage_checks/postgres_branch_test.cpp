// Database checks of the branch watch, revision cursor and provider delivery stores, and of the
// migration's upgrade of an older schema, through the public interface only.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "storage_checks/check_runner.hpp"
#include "storage_checks/checks.hpp"
#include "storage_checks/harness.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/model.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage_test {

namespace {

// The server named by the environment; skips the check when there is none.
std::string databaseURLOrSkip(check::T& t,
                              std::source_location caller = std::source_location::current()) {
  // The default argument records the place of the call, so a skip is attributed to the check and
  // not to this helper.
  auto helper = t.Helper(caller);
  const char* url = std::getenv(std::string(kDatabaseURLEnv).c_str());
  // An unset variable and an empty one are treated alike. The null test must come first, and the
  // return below relies on it to build a string from the pointer.
  if (url == nullptr || *url == '\0') t.Skipf("{}", kSkipMessage);
  return url;
}

}  // namespace

// Opens two store sets on one schema, writes through A and reads through B. What B finds must
// therefore have come from the database and not from memory held by A, which stands in for a
// restart.
void TestPostgresBranchEventStorePersistsWatchCursorAndDedupesDelivery(check::T& t) {
  using namespace std::chrono_literals;
  // The URL argument is evaluated before the call, so a skip happens before any schema is created.
  const std::string dsn = isolatedPostgresDSN(t, Background(), databaseURLOrSkip(t));
  auto migration = readFile(std::string(kMigrationPath));
  if (!migration) t.Fatalf("read migration: {}", migration.error());
  auto openedA = storage::NewPgStore(Background(), dsn, *migration);
  if (!openedA) t.Fatalf("open storeA: {}", openedA.error());
  // Closed when the body ends, after store B.
  const std::unique_ptr<storage::PgStore> storeA = std::move(*openedA);
  const Context ctx = Background();

  const std::string suffix = fmt::format("{}", Time::Now().UnixNanos());

  const core::BranchWatch watch{
      .ID = "watch-pg-test",
      .Provider = "forgejo",
      .RepoID = "pg-test-repo",
      .Branch = "main",
      .CreatedAt = Time::Now().UTC(),
  };
  auto upserted = storeA->BranchWatches()->UpsertBranchWatch(ctx, watch);
  if (!upserted) t.Fatalf("upsert watch: {}", upserted.error());
  if (upserted->ID != watch.ID) {
    t.Fatalf("upserted watch id: got {} want {}", Quote(upserted->ID), Quote(watch.ID));
  }

  // A second store set on the same schema, without migrating it again.
  auto openedB = storage::NewPgStore(Background(), dsn, "");
  // B gets the same rewritten connection string as A, so its search_path leads to the schema that
  // A has already migrated.
  if (!openedB) t.Fatalf("open storeB: {}", openedB.error());
  const std::unique_ptr<storage::PgStore> storeB = std::move(*openedB);

  auto found = storeB->BranchWatches()->FindBranchWatch(ctx, "forgejo", "pg-test-repo", "main");
  if (!found) t.Fatalf("find watch: {}", found.error());
  // Two layers are tested in turn: the outer result carries a failed query, the inner optional a
  // watch that does not exist. Only after both is the double dereference valid.
  if (!found->has_value()) t.Fatalf("expected watch to be found after restart");
  if ((*found)->RepoID != "pg-test-repo" || (*found)->Branch != "main") {
    t.Fatalf("found watch: {:+}", **found);
  }

  const core::RevisionCursor cursor{
      .RepoID = "pg-test-repo",
      .Branch = "main",
      .Revision = "abc123",
      .ObservedAt = Time::Now().UTC(),
  };
  // No row in repos is created for pg-test-repo in this check, so the write also needs cursors to
  // be independent of that table.
  if (Error err = storeA->RevisionCursors()->UpsertRevisionCursor(ctx, cursor)) {
    t.Fatalf("upsert cursor: {}", err);
  }

  auto got = storeB->RevisionCursors()->GetRevisionCursor(ctx, "pg-test-repo", "main");
  if (!got) t.Fatalf("get cursor: {}", got.error());
  if (!got->has_value()) t.Fatalf("expected cursor to be found");
  if ((*got)->Revision != cursor.Revision) {
    t.Fatalf("cursor revision: got {} want {}", Quote((*got)->Revision), Quote(cursor.Revision));
  }

  // Kept in a variable because the duplicate's reported creation time is compared with it at the
  // end.
  const Time created = Time::Now().UTC();
  const core::ProviderDelivery delivery{
      .ID = "pg-delivery-unique-" + suffix,
      .Provider = "forgejo",
      .DeliveryID = "test-delivery-unique-" + suffix,
      .DedupeKey = "delivery:test-delivery-unique-" + suffix,
      .EventID = "event-unique",
      .RepoID = "pg-test-repo",
      .Branch = "main",
      .Revision = "abc123",
      .CreatedAt = created,
  };
  // The first recording of this delivery must report First as true. The same object is then
  // recorded through B, which must recognise it from the stored row.
  auto first = storeA->ProviderDeliveries()->RecordOnce(ctx, delivery);
  if (!first) t.Fatalf("record first delivery: {}", first.error());
  if (!first->First) t.Fatalf("expected first delivery to return First=true");

  auto second = storeB->ProviderDeliveries()->RecordOnce(ctx, delivery);
  if (!second) t.Fatalf("record second delivery: {}", second.error());
  if (second->First) t.Fatalf("expected duplicate delivery to return First=false");
  // A duplicate has to return the event ID stored by the first recording, so a caller can find the
  // original event.
  if (second->ExistingEventID != delivery.EventID) {
    t.Fatalf("duplicate ExistingEventID: got {} want {}", Quote(second->ExistingEventID),
             Quote(delivery.EventID));
  }
  // PostgreSQL timestamps hold microseconds while the clock value may carry nanoseconds, so the
  // expected time is cut to match: a fraction of .123456789 becomes .123456. Comparing with the
  // uncut value could fail on the last three digits.
  const Time want = created.Truncate(1us);
  if (!second->ExistingCreatedAt.Equal(want)) {
    t.Fatalf("duplicate ExistingCreatedAt: got {} want {}", second->ExistingCreatedAt, want);
  }
}

// Builds the old tables by hand, runs the current migration over them, and then writes a cursor
// that the old reference would have rejected.
void TestPostgresMigrationDropsLegacyRevisionCursorRepoFK(check::T& t) {
  // The tables of an older release, with the reference from cursors to repositories.
  constexpr std::string_view kLegacySchemaSQL =
      "CREATE TABLE repos ( id TEXT PRIMARY KEY ); "
      "CREATE TABLE revision_cursors ( repo_id TEXT NOT NULL REFERENCES repos(id), "
      "branch TEXT NOT NULL, revision TEXT NOT NULL, observed_at TIMESTAMPTZ NOT NULL "
      "DEFAULT now(), PRIMARY KEY (repo_id, branch) );";

  const std::string dsn = isolatedPostgresDSN(t, Background(), databaseURLOrSkip(t));

  // This pool uses the rewritten connection string, so the unqualified table names in the old SQL
  // are created in the private schema, where the migration will meet them.
  auto openedLegacy = pg::Pool::Open(dsn);
  if (!openedLegacy) t.Fatalf("open legacy pool: {}", openedLegacy.error());
  // Closed when the body ends, after the store.
  const std::unique_ptr<pg::Pool> legacy = std::move(*openedLegacy);

  // This must run before the store is opened. Otherwise the migration would create its own tables
  // first, and there would be no old reference to remove.
  if (auto created = legacy->Exec(Background(), kLegacySchemaSQL); !created) {
    t.Fatalf("create legacy schema: {}", created.error());
  }

  auto migration = readFile(std::string(kMigrationPath));
  if (!migration) t.Fatalf("read migration: {}", migration.error());
  // CREATE TABLE IF NOT EXISTS leaves the old revision_cursors table as it is, so only an explicit
  // ALTER TABLE can remove its reference. PostgreSQL names that unnamed constraint
  // revision_cursors_repo_id_fkey, so the migration has to drop it by exactly this name.
  auto opened = storage::NewPgStore(Background(), dsn, *migration);
  if (!opened) t.Fatalf("open store: {}", opened.error());
  const std::unique_ptr<storage::PgStore> store = std::move(*opened);

  // No repository has this id: a reference left in place would refuse the cursor.
  const core::RevisionCursor cursor{
      .RepoID = "provider-repo-without-repos-row",
      .Branch = "develop",
      .Revision = "abc123",
      .ObservedAt = Time::Now().UTC(),
  };
  if (Error err = store->RevisionCursors()->UpsertRevisionCursor(Background(), cursor)) {
    t.Fatalf("upsert cursor after legacy FK migration: {}", err);
  }
}

}  // namespace velk::storage_test

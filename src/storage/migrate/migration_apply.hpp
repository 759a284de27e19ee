// Applying a migration text outside the versioned runner's own steps (NewPgStore,
// PgStore::ApplyMigration), and what the runner shares with it: the migration lock, its lock
// timeout and the retries of a block whose lock timeout fired, and the schema that search_path
// names.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/migrator.hpp"

namespace velk::storage {

// ---- migration loader ----

// The SQL of the first Up statement block, trimmed, or the empty text.
std::string extractUpBlock(std::string_view content);
// Fails with ErrSchemaMissing when no schema that search_path names exists; when the text is
// one of the embedded files, applyEmbeddedMigration; otherwise executes the Up block as one
// simple query (one implicit transaction), recording nothing; nothing when it is empty. The
// migration lock comes first, then the lock timeout of MigrationOptions{}; a block whose lock
// timeout fired is run again as retryMigrationLocks says.
Error applyMigrationSQL(const Context& ctx, pg::Pool* pool, std::string_view content);
// The same with the lock timeout, attempts and schema creation of `options`.
Error applyMigrationSQL(const Context& ctx, pg::Pool* pool, std::string_view content,
                        const MigrationOptions& options);
// The embedded file whose text is exactly `content`, or nullptr.
const MigrationFile* embeddedMigrationOf(std::string_view content);
// An embedded file applied in one transaction under the migration lock, as the runner would
// record it: an unversioned schema is recognised first, the file's Up block runs (every time,
// as it always did, so that a start still completes what an older release of it left), and
// the version is recorded unless it is recorded already, the record has a problem (too new,
// drift, gap) or a version below it is missing (it is recorded once those are applied).
Error applyEmbeddedMigration(const Context& ctx, pg::Pool& pool, const MigrationFile& file,
                             const MigrationOptions& options);
// Whether the connection's role may change the current schema: it may create in it, and it
// owns (or is a member of the owner of) every table in it. A role that may not is a runtime
// role: its start applies nothing and only checks what the owner applied.
Result<bool> roleMayChangeSchema(const Context& ctx, pg::Pool& pool);
// For a role that may not change the schema: nothing when the schema is at or past `file`'s
// version (recorded, or shown by the tables of an unversioned schema), else
// ErrSchemaNeedsOwnerMigration. Reads only: no lock, no DDL.
Error requireOwnerApplied(const Context& ctx, pg::Pool& pool, const MigrationFile& file);

// The schema to create for a search_path `setting` none of whose schemas exists: its first
// name other than "$user" and the reserved pg_ names, else `user` when it names "$user", else
// empty. Names are read as the server reads them: separated by commas, "quoted" ones as
// written, others folded to lower case.
std::string searchPathSchemaToCreate(std::string_view setting, std::string_view user);
// Nothing when current_schema() is a schema. Otherwise, with `create`, makes the schema that
// search_path names (CREATE SCHEMA IF NOT EXISTS, under the migration lock of that name); without
// it, or when the role may not create it, ErrSchemaMissing naming it and how to make it.
Error requireSchema(const Context& ctx, pg::Pool& pool, bool create);

// The lock every migration takes, per schema: the runner, NewPgStore, ApplyMigration and the
// files themselves take turns on it. Re-entrant within a transaction.
inline constexpr std::string_view kMigrationLockSQL =
    "SELECT pg_advisory_xact_lock(hashtext('velk_migration'), hashtext(current_schema()))";
// SET LOCAL lock_timeout to the options' timeout (0, no limit, when it is not positive).
std::string migrationLockTimeoutSQL(const MigrationOptions& options);
// True when the server cancelled a statement because its lock timeout fired (55P03).
bool isLockTimeout(const Error& err);

// What one attempt of a migration step got to, for the error after the last one.
struct migrationAttempt {
  // The step, as its errors name it ("migrate up: version 2 (recovery)"); empty for a bare
  // block, whose callers name it.
  std::string step;
  // The SQL that ran: the tables it names are where a holder of a lock is looked for.
  std::string block;
};

// Runs `attempt` (one transaction, rolled back whole when it fails) again while it fails with
// a lock timeout, up to options.Retry.MaxAttempts attempts with a jittered pause between them.
// Another error is returned as it is. After the last attempt: ErrMigrationLockTimeout with the
// server's record, naming the backend that holds a lock on a table the block names (looked up
// through `pool`, after the rollback). A context that ends during a pause ends the retries
// with its error.
Error retryMigrationLocks(const Context& ctx, pg::Pool& pool, const MigrationOptions& options,
                          const std::function<Error(migrationAttempt&)>& attempt);

}  // namespace velk::storage

// Versioned schema migrations: the migration files compiled into the library, applied in order,
// each in a transaction of its own under the migration advisory lock, and recorded in a version
// table (velk_schema_versions: version, name, the instant it was applied, a SHA-256 checksum of
// the file's text). A schema that NewPgStore and ApplyMigration set up before versions were
// recorded is recognised by its tables and columns and recorded at the version they show; no
// table is created again. NewPgStore and ApplyMigration given the text of one of these files
// record it the same way, in the transaction that runs its Up block (pg_store.hpp); the
// runner is what the operator's tool uses. A SchemaMigrator is thread-safe; two runners on
// one schema take turns on the lock.
//
// A step that alters a table waits for every transaction that touched it, and while it waits
// every writer of that table queues behind it. So each step (and every Up block that NewPgStore
// and ApplyMigration apply) sets a lock timeout once it holds the migration lock; a step whose
// lock timeout fires is rolled back whole and tried again after a pause, and after the last
// attempt it fails with ErrMigrationLockTimeout (MigrationOptions).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/export.hpp"
#include "velk/storage/retry_policy.hpp"

namespace velk::storage {

// The schema records a version this program has no file for: it was migrated by a newer
// program. Nothing is applied or reverted ("schema version N is newer than this program's M").
VELK_EXPORT inline constexpr Sentinel ErrSchemaTooNew{
    "schema version is newer than this program's"};
// An applied version whose recorded checksum differs from this program's text of that file:
// the text was changed after it was applied. The error names the version.
VELK_EXPORT inline constexpr Sentinel ErrMigrationDrift{
    "applied migration differs from this program's"};
// The version table lacks a version below the newest recorded one. The error names it.
VELK_EXPORT inline constexpr Sentinel ErrMigrationGap{"schema version history has a gap"};
// A target version this program has no file for, or a down with nothing below it.
VELK_EXPORT inline constexpr Sentinel ErrInvalidMigrationTarget{"invalid migration target"};
// NewPgStore with no migration text on a schema that lacks the tables of the initial migration
// (none at all, or no schema of the search_path exists): every call would fail on a missing
// table. The text names the schema and what to run ("pgstore: schema not migrated: schema
// "app" has no velk tables: run velkctl migrate up, or Migrations()->Up on a store from
// OpenPgStore"). No store is made; OpenPgStore opens such a schema to migrate or inspect it.
VELK_EXPORT inline constexpr Sentinel ErrSchemaNotMigrated{"schema not migrated"};
// No schema that the connection's search_path names exists, so there is nowhere to migrate
// to. The text names the schema and how to make it ("schema \"velk\" named in search_path does
// not exist: create it (CREATE SCHEMA \"velk\") or run velkctl migrate up as its owner"); when
// MigrationOptions::CreateSchema asked for it and the role may not create it, it says so and
// the server's record (SQLSTATE 42501) is in the chain. Nothing was applied.
VELK_EXPORT inline constexpr Sentinel ErrSchemaMissing{
    "schema named in search_path does not exist"};

// A step of a migration waited longer than its lock timeout for a table lock on every attempt:
// it was rolled back each time, so nothing of it is applied and the schema stays at the version
// before it. The text names the step, the attempts and, when one still holds it, the table and
// the backend holding it ("migrate up: version 2 (recovery): lock timeout (5s) after 5
// attempts: table operations is held by pid 1234 (AccessShareLock; idle in transaction, open
// 6.0s: SELECT ...): canceling statement due to lock timeout"). The server's record of the
// last attempt (pg::ServerError, SQLSTATE 55P03) is in the chain.
VELK_EXPORT inline constexpr Sentinel ErrMigrationLockTimeout{"migration lock timeout"};

// How a migration step waits for the locks it takes.
struct MigrationOptions {
  // The longest one statement of a step waits for a lock (SET LOCAL lock_timeout, set after
  // the migration advisory lock is taken, so runners still queue for each other without it).
  // It bounds how long the step holds up the writers of the table it waits for. Default 5 s;
  // zero or less waits without limit, as the server's default does.
  Duration LockTimeout = std::chrono::seconds(5);
  // Attempts of a step whose lock timeout fired, the first included, and the pause between
  // them: full jitter below BaseDelay * 2^(n-1), at most MaxDelay, cut short by the context.
  // Default 5 attempts, pauses below 0.5 s, 1 s, 2 s, 4 s (MaxDelay 5 s). A policy that does
  // not validate (RetryPolicy::Validate) is refused before anything runs.
  RetryPolicy Retry{.BaseDelay = std::chrono::milliseconds(500),
                    .MaxDelay = std::chrono::seconds(5),
                    .MaxAttempts = 5};
  // When no schema that search_path names exists: create it (CREATE SCHEMA IF NOT EXISTS, the
  // first name that search_path gives other than "$user", or the role's own name when "$user"
  // is all it gives) before migrating, instead of failing with ErrSchemaMissing. For the
  // schema's owner (velkctl migrate up sets it); a program's start leaves it off, so that a
  // mistyped search_path is reported rather than made. Not used by Down or Status.
  bool CreateSchema = false;
};

// One migration file as compiled into the library.
struct MigrationFile {
  std::int64_t Version = 0;
  std::string_view Name{};
  std::string_view Text{};
};

// The files this program knows, in version order (1, 2, 3, ...). Static storage.
VELK_EXPORT std::span<const MigrationFile> EmbeddedMigrations() noexcept;

// The Down block of a migration text (between "-- +goose Down" and its StatementEnd), trimmed;
// empty when the text has none.
VELK_EXPORT std::string MigrationDownBlock(std::string_view text);

// One version as the schema records it and as this program knows it.
struct MigrationVersionStatus {
  std::int64_t Version = 0;
  // This program's file name stem ("initial", ...); empty for a version it does not know.
  std::string Name{};
  bool Applied = false;
  std::optional<Time> AppliedAt{};
  // Recorded by the recognition of an unversioned schema rather than by applying the file.
  bool Inferred = false;
  // The recorded checksum differs from this program's text.
  bool Drifted = false;
  bool Known = false;
};

struct SchemaStatus {
  // False when the schema has no version table yet: Current is then what its tables show.
  bool Recorded = false;
  std::int64_t Current = 0;
  std::int64_t Latest = 0;
  // Every version this program knows and every version recorded, in order.
  std::vector<MigrationVersionStatus> Versions{};
  // Why Up and Down would refuse (too new, drift, gap); empty when they would not.
  Error Problem{};
};

// One step that Up or Down took.
struct MigrationStep {
  std::int64_t Version = 0;
  std::string Name{};
  // True for a recording of what an unversioned schema already had (nothing was run).
  bool Recognised = false;
};

// Callers hold it through PgStore::Migrations() (default MigrationOptions) or
// PgStore::NewMigrations(options). A step that fails because its lock timeout fired is tried
// again as MigrationOptions says; then Up and Down fail with ErrMigrationLockTimeout, having
// committed the steps before it. Status, Up and Down on a search_path none of whose schemas
// exists fail with ErrSchemaMissing, unless MigrationOptions::CreateSchema lets Up create it.
class VELK_EXPORT SchemaMigrator {
 public:
  virtual ~SchemaMigrator() = default;
  // Reads the state; changes nothing (an unversioned schema is inferred, not recorded).
  virtual Result<SchemaStatus> Status(const Context& ctx) = 0;
  // Records an unversioned schema at the version its tables show, then applies every newer
  // file up to `to` (default: the newest), one transaction each. Returns what it did, in order.
  // Refused with ErrSchemaTooNew, ErrMigrationDrift or ErrMigrationGap before anything runs.
  virtual Result<std::vector<MigrationStep>> Up(const Context& ctx,
                                                std::optional<std::int64_t> to) = 0;
  // Applies the Down blocks of the applied versions above `to`, newest first, one transaction
  // each, and removes their records. The same refusals as Up; ErrInvalidMigrationTarget for a
  // negative `to` or one at or above the current version.
  virtual Result<std::vector<MigrationStep>> Down(const Context& ctx, std::int64_t to) = 0;
};

}  // namespace velk::storage

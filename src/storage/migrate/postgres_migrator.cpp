// pgSchemaMigrator: the versioned runner over the embedded migration files and the version
// table velk_schema_versions, which it creates itself (its own record, not part of the schema
// the stores need, so that recognising an unversioned schema needs no file of its own).
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "storage/migrate/migration_apply.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/migrator.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/retry_policy.hpp"
#include "velk/storage/roles.hpp"

namespace velk::storage {

namespace {

constexpr std::string_view kHasVersionTableSQL =
    "SELECT (to_regclass(format('%I.velk_schema_versions', current_schema())) IS NOT NULL)::int";

constexpr std::string_view kCreateVersionTableSQL =
    "CREATE TABLE IF NOT EXISTS velk_schema_versions ("
    " version BIGINT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " checksum TEXT NOT NULL,"
    " applied_at TIMESTAMPTZ NOT NULL,"
    " inferred BOOLEAN NOT NULL DEFAULT false)";

constexpr std::string_view kListVersionsSQL =
    "SELECT version, name, checksum, applied_at, inferred::int FROM velk_schema_versions "
    "ORDER BY version";

constexpr std::string_view kChecksumSQL = "SELECT encode(sha256(convert_to($1, 'UTF8')), 'hex')";

constexpr std::string_view kRecordVersionSQL =
    "INSERT INTO velk_schema_versions (version, name, checksum, applied_at, inferred) "
    "VALUES ($1, $2, encode(sha256(convert_to($3, 'UTF8')), 'hex'), $4, $5::int::boolean)";

constexpr std::string_view kForgetVersionSQL =
    "DELETE FROM velk_schema_versions WHERE version = $1";

// Whether search_path selects a schema that exists (current_schema() is NULL when none of its
// schemas does), and what is needed to name the one to create.
constexpr std::string_view kSchemaSelectedSQL =
    "SELECT (current_schema() IS NOT NULL)::int, current_setting('search_path'), "
    "current_user::text";

// Whether the role may change the current schema: CREATE on it, and membership in the owner
// of every table in it (ALTER TABLE and CREATE INDEX need the table's owner); the schema and
// the role, for the messages.
constexpr std::string_view kMayChangeSchemaSQL =
    "SELECT (has_schema_privilege(current_schema(), 'CREATE') AND coalesce((SELECT "
    "bool_and(pg_has_role(c.relowner, 'USAGE')) FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p')), true))::int, "
    "current_schema()::text, current_user::text";

// The migration lock of a schema by its name: the key kMigrationLockSQL takes once it exists.
constexpr std::string_view kSchemaNameLockSQL =
    "SELECT pg_advisory_xact_lock(hashtext('velk_migration'), hashtext($1))";

// What the tables of an unversioned schema show, one flag per migration: every table of the
// initial one; the columns, functions and indexes of the recovery one; the claim columns and
// dead-letter indexes of the outbound one; the attempt columns, table and due index of the
// lifecycle one; the statement trigger of the batch attempts one. A migration whose objects are
// only partly there (an older release of it) counts as not applied: applying it again completes it.
constexpr std::string_view kInferSQL =
    "WITH col(t, c) AS (SELECT table_name::text, column_name::text FROM information_schema.columns "
    "WHERE table_schema = current_schema()) SELECT "
    "((SELECT count(*) FROM unnest(ARRAY['repos','workspace_leases','operations',"
    "'operation_events','revision_cursors','branch_watches','provider_deliveries',"
    "'provider_configs','agent_run_inputs','webhook_deliveries']) AS n "
    " WHERE to_regclass(format('%I.%I', current_schema(), n)) IS NOT NULL) = 10)::int, "
    "(EXISTS (SELECT 1 FROM col WHERE t = 'workspace_leases' AND c = 'generation') "
    " AND EXISTS (SELECT 1 FROM col WHERE t = 'operations' AND c = 'heartbeat_at') "
    " AND to_regprocedure(format('%I.velk_notify_operation_queued()', current_schema())) "
    "IS NOT NULL "
    " AND to_regclass(format('%I.ix_operations_running_updated', current_schema())) IS NOT "
    "NULL)::int, "
    "(EXISTS (SELECT 1 FROM col WHERE t = 'operation_events' AND c = 'dead_at') "
    " AND EXISTS (SELECT 1 FROM col WHERE t = 'webhook_deliveries' AND c = 'claim_token') "
    " AND to_regclass(format('%I.ix_webhook_deliveries_dead', current_schema())) IS NOT "
    "NULL)::int, "
    "(EXISTS (SELECT 1 FROM col WHERE t = 'operations' AND c = 'end_error') "
    " AND to_regclass(format('%I.operation_attempts', current_schema())) IS NOT NULL "
    " AND to_regclass(format('%I.ix_operations_waiting_due', current_schema())) IS NOT NULL)::int, "
    "EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'tr_operations_attempts_recorded' "
    " AND tgrelid = to_regclass(format('%I.operations', current_schema())))::int";

// The oldest transaction holding a lock on a table of the current schema that the block ($1)
// names: whom a step that timed out waited for, most likely. Its lock mode, state, how long its
// transaction has been open (ms, -1 unknown) and the start of its statement.
constexpr std::string_view kLockHolderSQL =
    "SELECT l.pid::bigint, c.relname::text, l.mode, coalesce(a.state, ''), "
    "coalesce((extract(epoch FROM clock_timestamp() - a.xact_start) * 1000)::bigint, -1), "
    "left(regexp_replace(coalesce(a.query, ''), '\\s+', ' ', 'g'), 80) "
    "FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
    "LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'relation' AND l.granted AND l.pid <> pg_backend_pid() "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
    "AND c.relkind IN ('r', 'p') "
    "AND c.relname = ANY (regexp_split_to_array(lower($1), '[^[:alnum:]_$]+')) "
    "ORDER BY a.xact_start NULLS LAST, l.pid LIMIT 1";

std::string durationText(Duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// "table operations is held by pid 1234 (AccessShareLock; idle in transaction, open 6.0s:
// SELECT ...)", or the empty text when no holder is found (it may have ended meanwhile).
std::string lockHolderText(const Context& ctx, pg::Pool& pool, std::string_view block) {
  std::int64_t pid = 0;
  std::string table;
  std::string mode;
  std::string state;
  std::int64_t openMs = -1;
  std::string query;
  if (pool.QueryRow(ctx, kLockHolderSQL, {block})
          .Scan({&pid, &table, &mode, &state, &openMs, &query})) {
    return {};
  }
  std::string about = mode;
  if (!state.empty()) about += "; " + state;
  if (openMs >= 0) about += fmt::format(", open {:.1f}s", static_cast<double>(openMs) / 1000);
  if (!query.empty()) about += ": " + query;
  return fmt::format("table {} is held by pid {} ({})", table, pid, about);
}

struct recordedVersion {
  std::int64_t version = 0;
  std::string name;
  std::string checksum;
  Time appliedAt;
  bool inferred = false;
};

const std::vector<MigrationFile>& files() {
  static const std::vector<MigrationFile> kFiles = {
      {.Version = 1, .Name = "initial", .Text = InitialMigration()},
      {.Version = 2, .Name = "recovery", .Text = RecoveryMigration()},
      {.Version = 3, .Name = "outbound", .Text = OutboundMigration()},
      {.Version = 4, .Name = "lifecycle", .Text = LifecycleMigration()},
      {.Version = 5, .Name = "batch_attempts", .Text = BatchAttemptsMigration()},
  };
  return kFiles;
}

std::int64_t latestVersion() {
  return files().back().Version;
}

const MigrationFile* fileOf(std::int64_t version) {
  for (const MigrationFile& f : files()) {
    if (f.Version == version) return &f;
  }
  return nullptr;
}

// The checksum of every embedded file, computed by the server as the record's is.
Result<std::map<std::int64_t, std::string>> checksums(const Context& ctx, pg::Executor& ex) {
  std::map<std::int64_t, std::string> sums;
  for (const MigrationFile& f : files()) {
    std::string sum;
    if (Error err = ex.QueryRow(ctx, kChecksumSQL, {f.Text}).Scan({&sum})) {
      return std::unexpected(err);
    }
    sums[f.Version] = std::move(sum);
  }
  return sums;
}

Result<std::vector<recordedVersion>> listVersions(const Context& ctx, pg::Executor& ex) {
  auto rows = ex.Query(ctx, kListVersionsSQL);
  if (!rows) return std::unexpected(rows.error());
  std::vector<recordedVersion> out;
  while (rows->Next()) {
    recordedVersion r;
    std::int64_t inferred = 0;
    if (Error err = rows->Scan({&r.version, &r.name, &r.checksum, &r.appliedAt, &inferred})) {
      return std::unexpected(err);
    }
    r.inferred = inferred != 0;
    out.push_back(std::move(r));
  }
  if (Error err = rows->Err()) return std::unexpected(err);
  return out;
}

// The highest version whose objects, and those of every version below it, are present.
Result<std::int64_t> infer(const Context& ctx, pg::Executor& ex) {
  std::int64_t initial = 0;
  std::int64_t recovery = 0;
  std::int64_t outbound = 0;
  std::int64_t lifecycle = 0;
  std::int64_t batchAttempts = 0;
  if (Error err = ex.QueryRow(ctx, kInferSQL)
                      .Scan({&initial, &recovery, &outbound, &lifecycle, &batchAttempts})) {
    return std::unexpected(err);
  }
  if (initial == 0) return 0;
  if (recovery == 0) return 1;
  if (outbound == 0) return 2;
  if (lifecycle == 0) return 3;
  if (batchAttempts == 0) return 4;
  return 5;
}

Error problemOf(const std::vector<recordedVersion>& recorded,
                const std::map<std::int64_t, std::string>& sums) {
  if (recorded.empty()) return {};
  const std::int64_t newest = recorded.back().version;
  if (newest > latestVersion()) {
    return Wrapf(ErrSchemaTooNew, "schema version {} is newer than this program's {}", newest,
                 latestVersion());
  }
  std::int64_t expect = 1;
  for (const recordedVersion& r : recorded) {
    if (r.version != expect) {
      return Wrapf(ErrMigrationGap, "{}: version {} is not recorded but {} is", ErrMigrationGap,
                   expect, r.version);
    }
    ++expect;
  }
  for (const recordedVersion& r : recorded) {
    auto it = sums.find(r.version);
    if (it != sums.end() && it->second != r.checksum) {
      return Wrapf(ErrMigrationDrift,
                   "{}: version {} ({}) was applied from a text with checksum {}, this "
                   "program's is {}",
                   ErrMigrationDrift, r.version, r.name, r.checksum.substr(0, 12),
                   it->second.substr(0, 12));
    }
  }
  return {};
}

// Inside a migration's transaction, under the lock: the record, made first when the schema has
// none (the version table created, and an unversioned schema recorded at the version its objects
// show; each version recognised so is appended to `recognised`). `what` prefixes the errors.
Result<std::vector<recordedVersion>> readRecord(const Context& ctx, pg::Tx& tx,
                                                std::string_view what,
                                                std::vector<MigrationStep>& recognised) {
  const auto failed = [&](const Error& err, std::string_view about) {
    return std::unexpected(Wrapf(err, "{}{}{}", what, about, err));
  };
  std::int64_t has = 0;
  if (Error err = tx.QueryRow(ctx, kHasVersionTableSQL).Scan({&has})) return failed(err, "");
  if (has == 0) {
    if (auto r = tx.Exec(ctx, kCreateVersionTableSQL); !r) {
      return failed(r.error(), "version table: ");
    }
  }
  auto recorded = listVersions(ctx, tx);
  if (!recorded) return failed(recorded.error(), "");
  if (!recorded->empty()) return recorded;
  auto inferred = infer(ctx, tx);
  if (!inferred) return failed(inferred.error(), "");
  const Time now = Time::Now();
  for (std::int64_t v = 1; v <= *inferred; ++v) {
    const MigrationFile& f = *fileOf(v);
    if (auto r = tx.Exec(ctx, kRecordVersionSQL, {v, f.Name, f.Text, now, std::int64_t{1}}); !r) {
      return failed(r.error(), fmt::format("record version {}: ", v));
    }
    recognised.push_back({.Version = v, .Name = std::string(f.Name), .Recognised = true});
  }
  // Read back, so that the checksums are the server's as for every other record.
  if (*inferred > 0) recorded = listVersions(ctx, tx);
  if (!recorded) return failed(recorded.error(), "");
  return recorded;
}

class pgSchemaMigrator final : public SchemaMigrator {
 public:
  pgSchemaMigrator(pg::Pool* pool, const MigrationOptions& options)
      : pool_(pool), options_(options) {}

  Result<SchemaStatus> Status(const Context& ctx) override {
    if (Error err = requireSchema(ctx, *pool_, false)) {
      return std::unexpected(Wrapf(err, "migration status: {}", err));
    }
    auto sums = checksums(ctx, *pool_);
    if (!sums) return std::unexpected(Wrapf(sums.error(), "migration status: {}", sums.error()));
    std::int64_t has = 0;
    if (Error err = pool_->QueryRow(ctx, kHasVersionTableSQL).Scan({&has})) {
      return std::unexpected(Wrapf(err, "migration status: {}", err));
    }
    std::vector<recordedVersion> recorded;
    if (has != 0) {
      auto r = listVersions(ctx, *pool_);
      if (!r) return std::unexpected(Wrapf(r.error(), "migration status: {}", r.error()));
      recorded = std::move(*r);
    }
    SchemaStatus status;
    status.Recorded = has != 0 && !recorded.empty();
    status.Latest = latestVersion();
    if (!status.Recorded) {
      auto inferred = infer(ctx, *pool_);
      if (!inferred) {
        return std::unexpected(Wrapf(inferred.error(), "migration status: {}", inferred.error()));
      }
      for (std::int64_t v = 1; v <= *inferred; ++v) {
        recorded.push_back({.version = v,
                            .name = std::string(fileOf(v)->Name),
                            .checksum = (*sums)[v],
                            .appliedAt = {},
                            .inferred = true});
      }
    }
    std::map<std::int64_t, MigrationVersionStatus> byVersion;
    for (const MigrationFile& f : files()) {
      byVersion[f.Version] = {.Version = f.Version, .Name = std::string(f.Name), .Known = true};
    }
    for (const recordedVersion& r : recorded) {
      MigrationVersionStatus& s = byVersion[r.version];
      s.Version = r.version;
      if (s.Name.empty()) s.Name = r.name;
      s.Applied = true;
      if (status.Recorded) s.AppliedAt = r.appliedAt;
      s.Inferred = r.inferred;
      s.Drifted = s.Known && r.checksum != (*sums)[r.version];
      status.Current = std::max(status.Current, r.version);
    }
    for (auto& [v, s] : byVersion) status.Versions.push_back(std::move(s));
    status.Problem = problemOf(recorded, *sums);
    return status;
  }

  Result<std::vector<MigrationStep>> Up(const Context& ctx,
                                        std::optional<std::int64_t> to) override {
    const std::int64_t target = to.value_or(latestVersion());
    if (target < 0 || target > latestVersion()) {
      return std::unexpected(Wrapf(ErrInvalidMigrationTarget,
                                   "migrate up: {}: no version {} (this program knows 0 to {})",
                                   ErrInvalidMigrationTarget, target, latestVersion()));
    }
    return run(ctx, "migrate up", options_.CreateSchema,
               [&](std::int64_t current) -> std::optional<Move> {
                 if (current >= target) return std::nullopt;
                 return Move{.version = current + 1, .up = true};
               });
  }

  Result<std::vector<MigrationStep>> Down(const Context& ctx, std::int64_t to) override {
    if (to < 0) {
      return std::unexpected(Wrapf(ErrInvalidMigrationTarget, "migrate down: {}: version {}",
                                   ErrInvalidMigrationTarget, to));
    }
    bool first = true;
    std::int64_t start = 0;
    auto steps = run(ctx, "migrate down", false, [&](std::int64_t current) -> std::optional<Move> {
      if (first) {
        first = false;
        start = current;
      }
      if (current <= to) return std::nullopt;
      return Move{.version = current, .up = false};
    });
    if (steps && start <= to) {
      return std::unexpected(Wrapf(ErrInvalidMigrationTarget,
                                   "migrate down: {}: the schema is at version {}, not above {}",
                                   ErrInvalidMigrationTarget, start, to));
    }
    return steps;
  }

 private:
  struct Move {
    std::int64_t version = 0;
    bool up = true;
  };

  // Each step in its own transaction under the lock, tried again when its lock timeout fires:
  // read the record (recognising an unversioned schema first), refuse what must be refused, ask
  // `next` for the move from the current version, run it and record it.
  template <typename Next>
  Result<std::vector<MigrationStep>> run(const Context& ctx, std::string_view what,
                                         bool createSchema, Next next) {
    if (Error err = options_.Retry.Validate()) {
      return std::unexpected(Wrapf(err, "{}: migration options: {}", what, err));
    }
    if (Error err = requireSchema(ctx, *pool_, createSchema)) {
      return std::unexpected(Wrapf(err, "{}: {}", what, err));
    }
    auto sums = checksums(ctx, *pool_);
    if (!sums) return std::unexpected(Wrapf(sums.error(), "{}: {}", what, sums.error()));
    std::vector<MigrationStep> steps;
    for (;;) {
      // What the step took, kept only once it committed.
      std::vector<MigrationStep> taken;
      bool finished = false;
      const Error err = retryMigrationLocks(ctx, *pool_, options_, [&](migrationAttempt& at) {
        taken.clear();
        at.step = std::string(what);
        return step(ctx, what, next, *sums, at, taken, finished);
      });
      if (err) return std::unexpected(err);
      steps.insert(steps.end(), taken.begin(), taken.end());
      if (finished) return steps;
    }
  }

  // One transaction of run(). Sets `finished` when there was nothing left to move.
  template <typename Next>
  Error step(const Context& ctx, std::string_view what, Next& next,
             std::map<std::int64_t, std::string>& sums, migrationAttempt& at,
             std::vector<MigrationStep>& taken, bool& finished) {
    auto tx = pool_->Begin(ctx);
    if (!tx) return Wrapf(tx.error(), "{}: begin: {}", what, tx.error());
    if (auto r = tx->Exec(ctx, kMigrationLockSQL); !r) {
      return Wrapf(r.error(), "{}: lock: {}", what, r.error());
    }
    // Only now: waiting for another runner's turn is not what the lock timeout bounds.
    if (auto r = tx->Exec(ctx, migrationLockTimeoutSQL(options_)); !r) {
      return Wrapf(r.error(), "{}: lock timeout: {}", what, r.error());
    }
    auto recorded = readRecord(ctx, *tx, fmt::format("{}: ", what), taken);
    if (!recorded) return recorded.error();
    if (Error problem = problemOf(*recorded, sums)) return Wrapf(problem, "{}: {}", what, problem);
    const std::int64_t current = recorded->empty() ? 0 : recorded->back().version;
    const std::optional<Move> move = next(current);
    if (!move) {
      if (Error err = tx->Commit(ctx)) return Wrapf(err, "{}: commit: {}", what, err);
      finished = true;
      return {};
    }
    const MigrationFile& f = *fileOf(move->version);
    at.step = fmt::format("{}: version {} ({})", what, f.Version, f.Name);
    at.block = move->up ? extractUpBlock(f.Text) : MigrationDownBlock(f.Text);
    if (!at.block.empty()) {
      if (auto r = tx->Exec(ctx, at.block); !r) {
        return Wrapf(r.error(), "{}: {}", at.step, r.error());
      }
    }
    auto recordedNow = move->up
                           ? tx->Exec(ctx, kRecordVersionSQL,
                                      {f.Version, f.Name, f.Text, Time::Now(), std::int64_t{0}})
                           : tx->Exec(ctx, kForgetVersionSQL, {f.Version});
    if (!recordedNow) {
      return Wrapf(recordedNow.error(), "{}: record version {}: {}", what, f.Version,
                   recordedNow.error());
    }
    if (Error err = tx->Commit(ctx)) {
      return Wrapf(err, "{}: commit version {} ({}): {}", what, f.Version, f.Name, err);
    }
    taken.push_back({.Version = f.Version, .Name = std::string(f.Name), .Recognised = false});
    return {};
  }

  pg::Pool* pool_;
  const MigrationOptions options_;
};

}  // namespace

std::span<const MigrationFile> EmbeddedMigrations() noexcept {
  return files();
}

const MigrationFile* embeddedMigrationOf(std::string_view content) {
  for (const MigrationFile& f : files()) {
    if (f.Text == content) return &f;
  }
  return nullptr;
}

Error applyEmbeddedMigration(const Context& ctx, pg::Pool& pool, const MigrationFile& file,
                             const MigrationOptions& options) {
  const std::string block = extractUpBlock(file.Text);
  return retryMigrationLocks(ctx, pool, options, [&](migrationAttempt& at) -> Error {
    // No step name: the callers' errors read "pgstore: migration: ..." as they always did.
    at.block = block;
    auto tx = pool.Begin(ctx);
    if (!tx) return Wrapf(tx.error(), "begin: {}", tx.error());
    if (auto r = tx->Exec(ctx, kMigrationLockSQL); !r) {
      return Wrapf(r.error(), "lock: {}", r.error());
    }
    if (auto r = tx->Exec(ctx, migrationLockTimeoutSQL(options)); !r) {
      return Wrapf(r.error(), "lock timeout: {}", r.error());
    }
    std::vector<MigrationStep> recognised;
    auto recorded = readRecord(ctx, *tx, "", recognised);
    if (!recorded) return recorded.error();
    if (auto r = tx->Exec(ctx, block); !r) return r.error();
    const bool known = std::ranges::any_of(
        *recorded, [&](const recordedVersion& r) { return r.version == file.Version; });
    const std::int64_t current = recorded->empty() ? 0 : recorded->back().version;
    // recordedVersion only where the runner would have applied it next. Below a missing version it
    // stays unrecorded, as Status infers such a schema (migrate up applies the missing one,
    // then this file again, a no-op); a record with a problem is left for migrate to report.
    if (!known && current == file.Version - 1) {
      auto sums = checksums(ctx, *tx);
      if (!sums) return sums.error();
      if (!problemOf(*recorded, *sums)) {
        if (auto r = tx->Exec(ctx, kRecordVersionSQL,
                              {file.Version, file.Name, file.Text, Time::Now(), std::int64_t{0}});
            !r) {
          return Wrapf(r.error(), "record version {}: {}", file.Version, r.error());
        }
      }
    }
    if (Error err = tx->Commit(ctx)) return Wrapf(err, "commit: {}", err);
    return {};
  });
}

Error requireSchema(const Context& ctx, pg::Pool& pool, bool create) {
  std::int64_t selected = 0;
  std::string setting;
  std::string user;
  if (Error err = pool.QueryRow(ctx, kSchemaSelectedSQL).Scan({&selected, &setting, &user})) {
    return Wrapf(err, "schema: {}", err);
  }
  if (selected != 0) return {};
  const std::string name = searchPathSchemaToCreate(setting, user);
  if (name.empty()) {
    return Wrapf(ErrSchemaMissing,
                 "search_path {} names no schema that exists and none to create: name one "
                 "(search_path=NAME in the connection string)",
                 Quote(setting));
  }
  const std::string schema = QuoteIdentifier(name);
  if (!create) {
    return Wrapf(ErrSchemaMissing,
                 "schema {} named in search_path does not exist: create it (CREATE SCHEMA {}) "
                 "or run velkctl migrate up as its owner",
                 schema, schema);
  }
  // Under the lock of its name, so that two owners' runs at once do not both try to create it.
  const Error err = [&]() -> Error {
    auto tx = pool.Begin(ctx);
    if (!tx) return tx.error();
    if (auto r = tx->Exec(ctx, kSchemaNameLockSQL, {name}); !r) return r.error();
    if (auto r = tx->Exec(ctx, fmt::format("CREATE SCHEMA IF NOT EXISTS {}", schema)); !r) {
      return r.error();
    }
    return tx->Commit(ctx);
  }();
  if (!err) return {};
  const auto* record = err.As<pg::ServerError>();
  if (record != nullptr && record->code == "42501") {
    return Error::WrapAs(
        ErrSchemaMissing, err,
        fmt::format("schema {} named in search_path does not exist and role {} may not create "
                    "it ({}): create it as a role that may (CREATE SCHEMA {} AUTHORIZATION {})",
                    schema, QuoteIdentifier(user), record->message, schema, QuoteIdentifier(user)));
  }
  return Wrapf(err, "create schema {}: {}", schema, err);
}

std::string migrationLockTimeoutSQL(const MigrationOptions& options) {
  if (options.LockTimeout <= Duration::zero()) return "SET LOCAL lock_timeout = 0";
  return fmt::format("SET LOCAL lock_timeout = '{}ms'",
                     std::chrono::ceil<std::chrono::milliseconds>(options.LockTimeout).count());
}

bool isLockTimeout(const Error& err) {
  const auto* record = err.As<pg::ServerError>();
  return record != nullptr && record->code == "55P03";
}

Error retryMigrationLocks(const Context& ctx, pg::Pool& pool, const MigrationOptions& options,
                          const std::function<Error(migrationAttempt&)>& attempt) {
  for (std::int64_t n = 1;; ++n) {
    migrationAttempt at;
    Error err = attempt(at);
    if (!err || !isLockTimeout(err)) return err;
    const std::string step = at.step.empty() ? "" : at.step + ": ";
    if (options.Retry.Exhausted(n)) {
      // The attempt is rolled back by now: the holder is looked for on a connection that waits
      // for nothing, and found only if it still holds its lock.
      std::string holder = lockHolderText(ctx, pool, at.block);
      if (!holder.empty()) holder = ": " + holder;
      const pg::ServerError record = *err.As<pg::ServerError>();
      return Error::WithPayload(
          fmt::format("{}lock timeout ({}) after {} attempts{}: {}", step,
                      durationText(options.LockTimeout), n, holder, record.message),
          record, Error(ErrMigrationLockTimeout));
    }
    if (ctx.WaitUntil(Clock::now() + options.Retry.Backoff(n, JitterUnit()))) {
      const Error done = ctx.Err();
      return Wrapf(done, "{}lock timeout ({}) on attempt {}, then {}", step,
                   durationText(options.LockTimeout), n, done);
    }
  }
}

Result<bool> roleMayChangeSchema(const Context& ctx, pg::Pool& pool) {
  std::int64_t may = 0;
  std::string schema, role;
  if (Error err = pool.QueryRow(ctx, kMayChangeSchemaSQL).Scan({&may, &schema, &role})) {
    return std::unexpected(Wrapf(err, "schema rights: {}", err));
  }
  return may != 0;
}

Error requireOwnerApplied(const Context& ctx, pg::Pool& pool, const MigrationFile& file) {
  std::int64_t may = 0;
  std::string schema, role;
  if (Error err = pool.QueryRow(ctx, kMayChangeSchemaSQL).Scan({&may, &schema, &role})) {
    return Wrapf(err, "schema rights: {}", err);
  }
  pgSchemaMigrator reader(&pool, MigrationOptions{});
  auto status = reader.Status(ctx);
  if (!status) return status.error();
  if (status->Current >= file.Version) return {};
  return Wrapf(ErrSchemaNeedsOwnerMigration,
               "{}: schema {} is at version {}, this start needs version {} ({}), and role {} may "
               "not change it: run velkctl migrate up as the schema's owner",
               ErrSchemaNeedsOwnerMigration, QuoteIdentifier(schema), status->Current, file.Version,
               file.Name, QuoteIdentifier(role));
}

std::unique_ptr<SchemaMigrator> PgStore::makeMigrator(pg::Pool* pool,
                                                      const MigrationOptions& options) {
  return std::make_unique<pgSchemaMigrator>(pool, options);
}

std::unique_ptr<SchemaMigrator> PgStore::NewMigrations(const MigrationOptions& options) const {
  return makeMigrator(pool.get(), options);
}

SchemaMigrator* PgStore::Migrations() const noexcept {
  return migrator.get();
}

}  // namespace velk::storage

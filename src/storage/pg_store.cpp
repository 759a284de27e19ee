#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "storage/metering/metered.hpp"
#include "storage/migrate/migration_apply.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

namespace {

// The current schema (empty when no schema of the search_path exists), the search_path, and
// the tables of the initial migration that the stores' statements would not find, in the
// migration's order, joined by ", ". Resolved as the statements resolve them: through the
// search_path.
constexpr std::string_view kMissingTablesSQL =
    "SELECT coalesce(current_schema(), ''), current_setting('search_path'), "
    "coalesce((SELECT string_agg(n, ', ' ORDER BY o) FROM unnest(ARRAY['repos',"
    "'workspace_leases','operations','operation_events','revision_cursors','branch_watches',"
    "'provider_deliveries','provider_configs','agent_run_inputs','webhook_deliveries']) "
    "WITH ORDINALITY AS t(n, o) WHERE to_regclass(n) IS NULL), '')";
constexpr int kInitialTables = 10;

// Refuses a schema that lacks the initial migration's tables: every call would fail on a
// missing relation.
Error checkMigrated(const Context& ctx, pg::Pool& pool) {
  std::string schema, searchPath, missing;
  if (Error err = pool.QueryRow(ctx, kMissingTablesSQL).Scan({&schema, &searchPath, &missing})) {
    return Wrapf(err, "pgstore: schema: {}", err);
  }
  if (missing.empty()) return {};
  constexpr std::string_view kHow =
      "run velkctl migrate up, or Migrations()->Up on a store from OpenPgStore";
  if (schema.empty()) {
    return Wrapf(ErrSchemaNotMigrated,
                 "pgstore: {}: no schema of search_path {} exists: create it, then {}",
                 ErrSchemaNotMigrated, Quote(searchPath), kHow);
  }
  const auto count = 1 + std::count(missing.begin(), missing.end(), ',');
  if (count == kInitialTables) {
    return Wrapf(ErrSchemaNotMigrated, "pgstore: {}: schema {} has no velk tables: {}",
                 ErrSchemaNotMigrated, Quote(schema), kHow);
  }
  return Wrapf(ErrSchemaNotMigrated, "pgstore: {}: schema {} lacks the velk tables {}: {}",
               ErrSchemaNotMigrated, Quote(schema), missing, kHow);
}

// The pool of a store set, once the server answered.
Result<std::unique_ptr<pg::Pool>> openPool(const Context& ctx, std::string_view dsn) {
  auto pool = pg::Pool::Open(dsn);
  if (!pool) return std::unexpected(Wrapf(pool.error(), "pgstore: open pool: {}", pool.error()));
  // The pool closes on every early return.
  std::unique_ptr<pg::Pool> owned = std::move(*pool);
  if (Error err = owned->Ping(ctx)) {
    return std::unexpected(Wrapf(err, "pgstore: ping: {}", err));
  }
  return owned;
}

}  // namespace

Error applyMigrationSQL(const Context& ctx, pg::Pool* pool, std::string_view content) {
  return applyMigrationSQL(ctx, pool, content, MigrationOptions{});
}

Error applyMigrationSQL(const Context& ctx, pg::Pool* pool, std::string_view content,
                        const MigrationOptions& options) {
  if (Error err = options.Retry.Validate()) return Wrapf(err, "migration options: {}", err);
  const std::string block = extractUpBlock(content);
  if (block.empty()) return {};
  if (Error err = requireSchema(ctx, *pool, options.CreateSchema)) return err;
  // One of this program's files: applied and recorded as the runner records it.
  if (const MigrationFile* file = embeddedMigrationOf(content)) {
    // A role without DDL rights would be refused at the first statement of the block: it
    // starts on what the owner applied, or fails saying the owner must migrate.
    auto mayChange = roleMayChangeSchema(ctx, *pool);
    if (!mayChange) return mayChange.error();
    if (!*mayChange) return requireOwnerApplied(ctx, *pool, *file);
    return applyEmbeddedMigration(ctx, *pool, *file, options);
  }
  // Any other text (the caller's own, an older release of a file) has no version to record: a
  // record says which of this program's files was applied, by its checksum. The runner
  // recognises what such a text made by its objects when it first records the schema.
  // No parameters: one simple query, which the server runs as one implicit transaction, so the
  // lock timeout holds to its end. The migration lock comes before it: starts that apply the
  // block at once wait their turn however long one takes (the block takes the lock again).
  const std::string sql =
      fmt::format("{};\n{};\n{}", kMigrationLockSQL, migrationLockTimeoutSQL(options), block);
  return retryMigrationLocks(ctx, *pool, options, [&](migrationAttempt& at) -> Error {
    at.block = block;
    auto affected = pool->Exec(ctx, sql);
    if (!affected) return affected.error();
    return {};
  });
}

PgStore::PgStore(Key, std::unique_ptr<pg::Pool> p)
    : pool(std::move(p)),
      repos(std::make_unique<pgRepoStore>(pool.get())),
      leases(std::make_unique<pgWorkspaceLeaseStore>(pool.get())),
      ops(std::make_unique<pgOperationStore>(pool.get())),
      opEvents(std::make_unique<pgOperationEventStore>(pool.get())),
      watches(std::make_unique<pgBranchWatchStore>(pool.get())),
      cursors(std::make_unique<pgRevisionCursorStore>(pool.get())),
      deliveries(std::make_unique<pgProviderDeliveryStore>(pool.get())),
      agentRunInputs(std::make_unique<pgAgentRunInputStore>(pool.get())),
      webhookDeliveries(std::make_unique<pgWebhookDeliveryStore>(pool.get())),
      providerConfigs(newPgProviderConfigStore(pool.get())) {
  metered = makeMetered(this);
  health = newPgQueueHealthStore(pool.get());
}

std::unique_ptr<PgStore::Metered> PgStore::makeMetered(PgStore* store) {
  return std::make_unique<Metered>(store);
}

callRecorder* PgStore::recorder() const noexcept {
  return &metered->recorder;
}

PgStore::~PgStore() {
  Close();
}

void PgStore::Close() noexcept {
  if (pool) pool->Close();
}

Error PgStore::Ping(const Context& ctx) {
  return pool->Ping(ctx);
}

RepoStore* PgStore::Repos() const noexcept {
  return &metered->set.repos;
}
WorkspaceLeaseStore* PgStore::WorkspaceLeases() const noexcept {
  return &metered->set.leases;
}
OperationStore* PgStore::Operations() const noexcept {
  return &metered->set.ops;
}
OperationEventStore* PgStore::OperationEvents() const noexcept {
  return &metered->set.opEvents;
}
BranchWatchStore* PgStore::BranchWatches() const noexcept {
  return &metered->set.watches;
}
RevisionCursorStore* PgStore::RevisionCursors() const noexcept {
  return &metered->set.cursors;
}
ProviderDeliveryStore* PgStore::ProviderDeliveries() const noexcept {
  return &metered->set.deliveries;
}
AgentRunInputStore* PgStore::AgentRunInputs() const noexcept {
  return &metered->set.agentRunInputs;
}
WebhookDeliveryStore* PgStore::WebhookDeliveries() const noexcept {
  return &metered->set.webhookDeliveries;
}
ProviderConfigStore* PgStore::ProviderConfigs() const noexcept {
  return &metered->set.providerConfigs;
}

LeaseRecoveryStore* PgStore::LeaseRecovery() const noexcept {
  return &metered->set.leaseRecovery;
}
OperationQueueStore* PgStore::OperationQueue() const noexcept {
  return &metered->set.opQueue;
}
OperationHeartbeatStore* PgStore::OperationHeartbeats() const noexcept {
  return &metered->set.opHeartbeats;
}
OperationClaimStore* PgStore::OperationClaims() const noexcept {
  return &metered->set.opClaims;
}
LeaseCleaningStore* PgStore::LeaseCleaning() const noexcept {
  return &metered->set.leaseCleaning;
}
BranchWatchAdminStore* PgStore::BranchWatchAdmin() const noexcept {
  return &metered->set.watchAdmin;
}
ProviderDeliveryAdminStore* PgStore::ProviderDeliveryAdmin() const noexcept {
  return &metered->set.deliveryAdmin;
}

StoreMetrics* PgStore::Metrics() const noexcept {
  return metered.get();
}
QueueHealthStore* PgStore::Health() const noexcept {
  return health.get();
}

Error PgStore::ApplyMigration(const Context& ctx, std::string_view migrationSQL) {
  return ApplyMigration(ctx, migrationSQL, MigrationOptions{});
}

Error PgStore::ApplyMigration(const Context& ctx, std::string_view migrationSQL,
                              const MigrationOptions& options) {
  if (Error err = applyMigrationSQL(ctx, pool.get(), migrationSQL, options)) {
    return Wrapf(err, "pgstore: migration: {}", err);
  }
  return {};
}

Result<std::unique_ptr<PgStore>> NewPgStore(const Context& ctx, std::string_view dsn,
                                            std::string_view migrationSQL) {
  return NewPgStore(ctx, dsn, migrationSQL, MigrationOptions{});
}

Result<std::unique_ptr<PgStore>> NewPgStore(const Context& ctx, std::string_view dsn,
                                            std::string_view migrationSQL,
                                            const MigrationOptions& options) {
  auto pool = openPool(ctx, dsn);
  if (!pool) return std::unexpected(pool.error());
  // The pool closes on every early return below.
  std::unique_ptr<pg::Pool> owned = std::move(*pool);
  if (!migrationSQL.empty()) {
    if (Error err = applyMigrationSQL(ctx, owned.get(), migrationSQL, options)) {
      return std::unexpected(Wrapf(err, "pgstore: migration: {}", err));
    }
  } else if (Error err = checkMigrated(ctx, *owned)) {
    return std::unexpected(std::move(err));
  }
  return std::make_unique<PgStore>(PgStore::Key{}, std::move(owned));
}

Result<std::unique_ptr<PgStore>> OpenPgStore(const Context& ctx, std::string_view dsn) {
  auto pool = openPool(ctx, dsn);
  if (!pool) return std::unexpected(pool.error());
  return std::make_unique<PgStore>(PgStore::Key{}, std::move(*pool));
}

}  // namespace velk::storage

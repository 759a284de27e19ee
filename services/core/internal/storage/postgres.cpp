#include <string>

#include <fmt/format.h>

#include "services/core/internal/storage/metered.hpp"
#include "services/core/internal/storage/postgres_internal.hpp"

namespace velk::storage {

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
  auto pool = pg::Pool::Open(dsn);
  if (!pool) return std::unexpected(Wrapf(pool.error(), "pgstore: open pool: {}", pool.error()));
  // The pool closes on every early return below.
  std::unique_ptr<pg::Pool> owned = std::move(*pool);
  if (Error err = owned->Ping(ctx)) {
    return std::unexpected(Wrapf(err, "pgstore: ping: {}", err));
  }
  if (!migrationSQL.empty()) {
    if (Error err = applyMigrationSQL(ctx, owned.get(), migrationSQL, options)) {
      return std::unexpected(Wrapf(err, "pgstore: migration: {}", err));
    }
  }
  return std::make_unique<PgStore>(PgStore::Key{}, std::move(owned));
}

}  // namespace velk::storage

// PgStore: the PostgreSQL-backed store set. NewPgStore opens a pool from a connection string,
// checks that the server answers, applies the Up block of a migration text and builds the ten
// sub-stores, which share the pool. After construction every sub-store may be used from many
// threads at once; NewPgStore and Close are called from one thread, and Close must not run
// while calls are in flight.
#pragma once

#include <memory>
#include <string_view>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/export.hpp"
#include "velk/storage/admin.hpp"
#include "velk/storage/health.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/liveness.hpp"
#include "velk/storage/metrics.hpp"
#include "velk/storage/migrator.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/retention.hpp"
#include "velk/storage/stores.hpp"
#include "velk/storage/unit.hpp"

namespace velk::pg {
class Pool;
}

namespace velk::storage {

class pgRepoStore;
class pgWorkspaceLeaseStore;
class pgOperationStore;
class pgOperationEventStore;
class pgBranchWatchStore;
class pgRevisionCursorStore;
class pgProviderDeliveryStore;
class pgAgentRunInputStore;
class pgWebhookDeliveryStore;
class pgProviderConfigStore;
class callRecorder;

class VELK_EXPORT PgStore {
 public:
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;
  // Closes the pool if Close was not called.
  ~PgStore();

  // Closes the pool; afterwards no sub-store may be used. Idempotent.
  void Close() noexcept;
  // Checks that the server answers through the store's pool.
  Error Ping(const Context& ctx);

  // Each accessor returns the same sub-store on every call.
  RepoStore* Repos() const noexcept;
  WorkspaceLeaseStore* WorkspaceLeases() const noexcept;
  OperationStore* Operations() const noexcept;
  OperationEventStore* OperationEvents() const noexcept;
  BranchWatchStore* BranchWatches() const noexcept;
  RevisionCursorStore* RevisionCursors() const noexcept;
  ProviderDeliveryStore* ProviderDeliveries() const noexcept;
  AgentRunInputStore* AgentRunInputs() const noexcept;
  WebhookDeliveryStore* WebhookDeliveries() const noexcept;
  ProviderConfigStore* ProviderConfigs() const noexcept;

  // The recovery and batch interfaces of the lease and operation sub-stores (the same objects
  // as WorkspaceLeases() and Operations()). Fencing, stale operations and wake-ups need
  // RecoveryMigration(); a call that needs it fails with ErrRecoveryMigrationMissing without it.
  LeaseRecoveryStore* LeaseRecovery() const noexcept;
  OperationQueueStore* OperationQueue() const noexcept;
  // Heartbeats of running operations and the return of cleaned workspaces (again the operation
  // and lease sub-stores). Heartbeats need RecoveryMigration().
  OperationHeartbeatStore* OperationHeartbeats() const noexcept;
  // Batch heartbeats and the give-back of claimed operations (the operation sub-store again).
  // Need RecoveryMigration().
  OperationClaimStore* OperationClaims() const noexcept;
  LeaseCleaningStore* LeaseCleaning() const noexcept;
  // Listing branch watches and forgetting a provider delivery (the branch watch and provider
  // delivery sub-stores again).
  BranchWatchAdminStore* BranchWatchAdmin() const noexcept;
  ProviderDeliveryAdminStore* ProviderDeliveryAdmin() const noexcept;
  // A waiter on a connection of its own, listening before it returns. Needs RecoveryMigration()
  // for the announcements: without it no waiter is made (ErrRecoveryMigrationMissing).
  Result<std::unique_ptr<OperationWaiter>> NewOperationWaiter(const Context& ctx);
  // Claimed publishing of the outbox and the fenced webhook queue, over the same tables as
  // OperationEvents() and WebhookDeliveries(). Need OutboundMigration(); without it their
  // calls fail with ErrOutboundMigrationMissing.
  EventRelayStore* EventRelay() const noexcept;
  WebhookQueueStore* WebhookQueue() const noexcept;
  // A waiter for appended events on a connection of its own, listening before it returns.
  // Needs OutboundMigration() for the announcements: without it no waiter is made
  // (ErrOutboundMigrationMissing).
  Result<std::unique_ptr<EventWaiter>> NewEventWaiter(const Context& ctx);
  // Attempts with tokens, retries, scheduled runs and batch ends of operations (lifecycle.hpp),
  // over the operations table. Needs LifecycleMigration(); without it its calls fail with
  // ErrLifecycleMigrationMissing.
  OperationLifecycleStore* OperationLifecycle() const noexcept;
  // The figures of the pool and of every call made through this store set's interfaces (its
  // accessors and its units of work), and the call observer (metrics.hpp).
  StoreMetrics* Metrics() const noexcept;
  // The queue health snapshot (health.hpp), read through the pool.
  QueueHealthStore* Health() const noexcept;
  // Applies the Up block of a further migration text, as NewPgStore applies the initial one
  // (error "pgstore: migration: ..."), and records it in the version table when it is one of
  // the embedded files (migrator.hpp). Safe to repeat and to run from several starts at once.
  // Waits for table locks as MigrationOptions{} says (migrator.hpp): a block whose lock timeout
  // fired on every attempt applied nothing and fails with ErrMigrationLockTimeout. On a
  // search_path none of whose schemas exists: ErrSchemaMissing, naming the one to create.
  Error ApplyMigration(const Context& ctx, std::string_view migrationSQL);
  // ApplyMigration with the lock timeout, attempts and schema creation of `options`.
  Error ApplyMigration(const Context& ctx, std::string_view migrationSQL,
                       const MigrationOptions& options);
  // The versioned runner of the embedded migrations (migrator.hpp): status, up, down, with a
  // record of what is applied. Works on any schema, migrated or not, so a store from
  // OpenPgStore can bring its schema up. Waits for table locks as MigrationOptions{}
  // says.
  SchemaMigrator* Migrations() const noexcept;
  // A runner like Migrations() that waits for table locks as `options` says. It works through
  // this store's pool: destroy it before the store is closed.
  std::unique_ptr<SchemaMigrator> NewMigrations(const MigrationOptions& options) const;
  // Batched deletion of history (retention.hpp). Needs the initial migration.
  RetentionStore* Retention() const noexcept;
  // The stale running operations with their last signs of life (liveness.hpp), read through the
  // pool. Needs RecoveryMigration().
  StaleOperationReader* StaleOperations() const noexcept;

  // A unit of work (unit.hpp): begins a transaction on one pooled connection ("begin unit of
  // work: ..."), runs `fn` with the store interfaces bound to it, and commits when `fn` returns
  // success. An error from `fn` rolls the unit back and is returned as it is; an exception
  // rolls it back and goes on to the caller. A context that ended before the commit rolls the
  // unit back and its error is returned. A commit the server refused is returned as "commit
  // unit of work: ..." (nothing was committed); a commit whose answer was lost (the connection
  // died, or the context ended while the COMMIT was on its way) as "commit unit of work:
  // outcome unknown: ..." (ErrCommitOutcomeUnknown): the caller must read the state back to
  // know. A unit whose function returned success after one of its calls failed on the server is
  // rolled back and refused with ErrUnitFailed, naming that call.
  Error Transact(const Context& ctx, UnitFn fn);
  Error Transact(const Context& ctx, const UnitOptions& options, UnitFn fn);
  // Transact, run again while it fails with IsRetryableUnitError, up to retry.MaxAttempts runs
  // with a pause between them (bounded by the context). `fn` must be safe to run again: each
  // run starts from a rolled-back transaction, but what `fn` did outside the stores stays done.
  // After the last attempt the error reads "unit of work: gave up after N attempts: ..." and
  // matches ErrUnitRetriesExhausted as well as the last refusal.
  Error TransactWithRetry(const Context& ctx, const UnitOptions& options, const UnitRetry& retry,
                          UnitFn fn);

 private:
  friend Result<std::unique_ptr<PgStore>> NewPgStore(const Context& ctx, std::string_view dsn,
                                                     std::string_view migrationSQL);
  friend Result<std::unique_ptr<PgStore>> NewPgStore(const Context& ctx, std::string_view dsn,
                                                     std::string_view migrationSQL,
                                                     const MigrationOptions& options);
  friend Result<std::unique_ptr<PgStore>> OpenPgStore(const Context& ctx, std::string_view dsn);
  friend Result<std::unique_ptr<PgStore>> OpenPgStore(std::string_view dsn);
  struct Key {};

 public:
  // Made only by NewPgStore.
  PgStore(Key, std::unique_ptr<pg::Pool> pool);

 private:
  std::unique_ptr<pg::Pool> pool;
  std::unique_ptr<pgRepoStore> repos;
  std::unique_ptr<pgWorkspaceLeaseStore> leases;
  std::unique_ptr<pgOperationStore> ops;
  std::unique_ptr<pgOperationEventStore> opEvents;
  std::unique_ptr<pgBranchWatchStore> watches;
  std::unique_ptr<pgRevisionCursorStore> cursors;
  std::unique_ptr<pgProviderDeliveryStore> deliveries;
  std::unique_ptr<pgAgentRunInputStore> agentRunInputs;
  std::unique_ptr<pgWebhookDeliveryStore> webhookDeliveries;
  std::unique_ptr<pgProviderConfigStore> providerConfigs;
  // The outbound stores, made here from the pool (declared after it) by the files that
  // implement them.
  static std::unique_ptr<EventRelayStore> makeEventRelay(pg::Pool* pool);
  static std::unique_ptr<WebhookQueueStore> makeWebhookQueue(pg::Pool* pool);
  std::unique_ptr<EventRelayStore> eventRelay = makeEventRelay(pool.get());
  std::unique_ptr<WebhookQueueStore> webhookQueue = makeWebhookQueue(pool.get());
  static std::unique_ptr<OperationLifecycleStore> makeOperationLifecycle(pg::Pool* pool);
  std::unique_ptr<OperationLifecycleStore> lifecycle = makeOperationLifecycle(pool.get());
  // The call recording and the recording interfaces that the accessors hand out, made over the
  // stores above by the constructor; the queue health snapshot.
  struct VELK_NO_EXPORT Metered;
  static std::unique_ptr<Metered> makeMetered(PgStore* store);
  callRecorder* recorder() const noexcept;
  std::unique_ptr<Metered> metered;
  std::unique_ptr<QueueHealthStore> health;
  static std::unique_ptr<SchemaMigrator> makeMigrator(pg::Pool* pool,
                                                      const MigrationOptions& options = {});
  static std::unique_ptr<RetentionStore> makeRetention(pg::Pool* pool);
  std::unique_ptr<SchemaMigrator> migrator = makeMigrator(pool.get());
  std::unique_ptr<RetentionStore> retention = makeRetention(pool.get());
  static std::unique_ptr<StaleOperationReader> makeStaleOperations(pg::Pool* pool);
  std::unique_ptr<StaleOperationReader> staleOperations = makeStaleOperations(pool.get());
};

// Opens the pool (error "pgstore: open pool: ..."), pings the server ("pgstore: ping: ...")
// and, when migrationSQL is not empty, applies its Up block ("pgstore: migration: ..."). A text
// that is one of the embedded files (InitialMigration(), ...) is recorded in the version table
// in the same transaction, as the versioned runner records it (migrator.hpp); another text is
// applied and not recorded. On failure no pool is left open. `ctx` bounds only the work done
// inside this call. The Up block waits for table locks as MigrationOptions{} says (migrator.hpp):
// one whose lock timeout fired on every attempt applied nothing, and the error carries
// ErrMigrationLockTimeout. On a search_path none of whose schemas exists: ErrSchemaMissing.
// With an empty migrationSQL the schema is expected to be migrated already: one that lacks the
// initial migration's tables (or a search_path that names no schema that exists) is refused
// with ErrSchemaNotMigrated, naming the schema, rather than every later call failing on a
// missing table. Open a schema in any state with OpenPgStore.
VELK_EXPORT Result<std::unique_ptr<PgStore>> NewPgStore(const Context& ctx, std::string_view dsn,
                                                        std::string_view migrationSQL);
// NewPgStore with the lock timeout, attempts and schema creation of `options` for the Up
// block.
VELK_EXPORT Result<std::unique_ptr<PgStore>> NewPgStore(const Context& ctx, std::string_view dsn,
                                                        std::string_view migrationSQL,
                                                        const MigrationOptions& options);
// Opens the pool and pings the server as NewPgStore does, and neither applies nor checks a
// migration: for what works on a schema in any state, such as bringing it up with
// Migrations()->Up, reading its status (velkctl) or reporting on it (the exporter).
VELK_EXPORT Result<std::unique_ptr<PgStore>> OpenPgStore(const Context& ctx, std::string_view dsn);

// The same without connecting (no context: nothing is sent), for a program that must start
// and stay up while its database is away (an exporter). A malformed connection string fails
// here ("pgstore: open pool: ..."); a server that cannot be reached, or refuses the login, fails
// the first call that needs a connection, each later call tries again, and the failed attempts
// count in the pool figures. No migration is applied and the schema is not checked.
VELK_EXPORT Result<std::unique_ptr<PgStore>> OpenPgStore(std::string_view dsn);

}  // namespace velk::storage

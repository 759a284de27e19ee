// The PostgreSQL sub-store classes behind PgStore, the validations and row scanners they share
// with the checks, and the queue health snapshot's statements. The helpers they are written with
// are in helpers.hpp; applying a migration text is in storage/migrate/migration_apply.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/postgres/helpers.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/value.hpp"
#include "velk/storage/health.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage {

// The queue health snapshot's statements (postgres_health.cpp); the benchmarks print their plans.
extern const std::string_view kQueueHealthSQL;
extern const std::string_view kStaleRunningSQL;
extern const std::string_view kOutboundHealthSQL;

// ---- the PostgreSQL sub-stores ----
// Each holds the executor its statements go to (the member keeps the name `pool`): the store
// set's pool, where each call borrows a connection of its own, or the transaction of a unit of
// work (PgStore::Transact), where every call runs in that transaction. A call that begins a
// transaction of its own gets a nested one (a savepoint) inside a unit.

// ---- repositories ----

Result<core::Repo> normalizeRepo(core::Repo repo);

template <repoScanner S>
Result<core::Repo> scanRepo(S& scanner) {
  core::Repo repo;
  std::optional<std::string> credential;
  const pg::Dest dests[] = {
      &repo.ID, &repo.Name, &repo.RemoteURL, &repo.DefaultBranch, &repo.WorkspaceRoot, &credential};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  if (credential) repo.CredentialRef = std::move(*credential);
  return repo;
}

class pgRepoStore : public RepoStore {
 public:
  explicit pgRepoStore(pg::Executor* pool) noexcept : pool(pool) {}
  Error CreateRepo(const Context& ctx, const core::Repo& repo) override;
  Result<core::Repo> GetRepo(const Context& ctx, const std::string& id) override;
  Result<std::vector<core::Repo>> ListRepos(const Context& ctx) override;
  Error UpdateRepo(const Context& ctx, const core::Repo& repo) override;

  pg::Executor* pool;
};

// ---- workspace leases ----

bool isValidWorkspaceState(const core::WorkspaceState& state);
Result<core::WorkspaceLease> normalizeLease(core::WorkspaceLease lease);
Result<core::WorkspaceState> leaseStateForRelease(const LeaseRelease& release);

template <repoScanner S>
Result<core::WorkspaceLease> scanLease(S& scanner) {
  core::WorkspaceLease lease;
  std::optional<Time> expires;
  const pg::Dest dests[] = {&lease.ID,   &lease.RepoID,           &lease.Slot,
                            &lease.Path, pg::State(&lease.State), &expires};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  lease.ExpiresAt = expires;
  return lease;
}

// Reads the lease columns followed by the generation.
template <repoScanner S>
Result<HeldLease> scanHeldLease(S& scanner) {
  HeldLease held;
  core::WorkspaceLease& lease = held.Lease;
  std::optional<Time> expires;
  const pg::Dest dests[] = {&lease.ID,       &lease.RepoID,           &lease.Slot,
                            &lease.Path,     pg::State(&lease.State), &expires,
                            &held.Generation};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  lease.ExpiresAt = expires;
  return held;
}

class pgWorkspaceLeaseStore : public WorkspaceLeaseStore,
                              public LeaseRecoveryStore,
                              public LeaseCleaningStore {
 public:
  explicit pgWorkspaceLeaseStore(pg::Executor* pool) noexcept : pool(pool) {}
  Result<std::optional<core::WorkspaceLease>> AcquireAvailableLease(const Context& ctx,
                                                                    const std::string& repoID,
                                                                    Time now,
                                                                    Duration ttl) override;
  Result<core::WorkspaceLease> GetLease(const Context& ctx, const std::string& id) override;
  Result<std::vector<core::WorkspaceLease>> ListLeases(const Context& ctx,
                                                       const std::string& repoID) override;
  Result<core::WorkspaceLease> ReleaseLease(const Context& ctx, const std::string& id,
                                            const LeaseRelease& release) override;
  Error SaveLease(const Context& ctx, const core::WorkspaceLease& lease) override;

  Result<std::optional<HeldLease>> AcquireHeldLease(const Context& ctx, const std::string& repoID,
                                                    Time now, Duration ttl) override;
  Result<core::WorkspaceLease> RenewLease(const Context& ctx, const std::string& id, Time now,
                                          Duration ttl) override;
  Result<HeldLease> RenewHeldLease(const Context& ctx, const HeldLease& lease, Time now,
                                   Duration ttl) override;
  Result<std::vector<core::WorkspaceLease>> ReclaimExpiredLeases(const Context& ctx, Time now,
                                                                 std::int64_t limit) override;
  Result<core::WorkspaceLease> ReleaseHeldLease(const Context& ctx, const HeldLease& lease,
                                                const LeaseRelease& release) override;

  Result<std::vector<core::WorkspaceLease>> ListDirtyLeases(const Context& ctx,
                                                            const std::string& repoID,
                                                            std::int64_t limit) override;
  Result<core::WorkspaceLease> MarkLeaseCleaned(const Context& ctx, const std::string& id,
                                                Time now) override;

  // Why a renewal or fenced release matched no row: the slot's id is unknown
  // (ErrLeaseNotFound), or it is no longer held as the caller thought (ErrLeaseNotHeld).
  // An absent `now` leaves the expiry out of the explanation.
  Error explainNotHeld(const Context& ctx, const std::string& id,
                       std::optional<std::int64_t> generation, std::optional<Time> now);

  pg::Executor* pool;
};

// ---- operations ----

Result<core::Operation> normalizeOperation(core::Operation op);

template <repoScanner S>
Result<core::Operation> scanOperation(S& scanner) {
  core::Operation op;
  std::optional<std::string> key;
  const pg::Dest dests[] = {&op.ID, &op.RepoID,    pg::State(&op.Type), pg::State(&op.State),
                            &key,   &op.CreatedBy, &op.CreatedAt,       &op.UpdatedAt};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  if (key) op.IdempotencyKey = std::move(*key);
  return op;
}

class pgOperationStore : public OperationStore,
                         public OperationQueueStore,
                         public OperationHeartbeatStore,
                         public OperationClaimStore {
 public:
  explicit pgOperationStore(pg::Executor* pool) noexcept : pool(pool) {}
  Result<core::Operation> CancelOperation(const Context& ctx, const std::string& id,
                                          Time now) override;
  Result<OperationCreateResult> CreateOperation(const Context& ctx,
                                                const core::Operation& op) override;
  Result<core::Operation> FailOperation(const Context& ctx, const std::string& id,
                                        Time now) override;
  Result<core::Operation> GetOperation(const Context& ctx, const std::string& id) override;
  Result<std::vector<core::Operation>> ListOperations(const Context& ctx,
                                                      const std::string& repoID) override;
  Result<std::optional<core::Operation>> PickQueuedAgentRunOperation(const Context& ctx,
                                                                     Time now) override;
  Result<std::optional<core::Operation>> PickQueuedOperation(const Context& ctx, Time now) override;
  Result<core::Operation> StartOperation(const Context& ctx, const std::string& id,
                                         Time now) override;
  Result<core::Operation> SucceedOperation(const Context& ctx, const std::string& id,
                                           Time now) override;

  Result<std::vector<core::Operation>> PickQueuedOperations(const Context& ctx, Time now,
                                                            std::int64_t limit) override;
  Result<std::vector<core::Operation>> PickQueuedAgentRunOperations(const Context& ctx, Time now,
                                                                    std::int64_t limit) override;
  Result<std::vector<core::Operation>> ListStaleOperations(const Context& ctx, Time runningSince,
                                                           std::int64_t limit) override;
  Result<std::vector<core::Operation>> FailStaleOperations(const Context& ctx, Time runningSince,
                                                           Time now, std::int64_t limit) override;
  Result<core::Operation> SucceedRunningOperation(const Context& ctx, const std::string& id,
                                                  Time now) override;
  Result<core::Operation> FailRunningOperation(const Context& ctx, const std::string& id,
                                               Time now) override;
  Error HeartbeatOperation(const Context& ctx, const std::string& id, Time now) override;
  Result<std::vector<std::string>> HeartbeatOperations(const Context& ctx,
                                                       std::span<const std::string> ids,
                                                       Time now) override;
  Result<core::Operation> GiveBackOperation(const Context& ctx, const std::string& id,
                                            Time now) override;
  Result<std::vector<std::string>> GiveBackOperations(const Context& ctx,
                                                      std::span<const std::string> ids,
                                                      Time now) override;
  // The compare-and-set of transition without its read: from "running" to `next`.
  Result<core::Operation> finishRunning(const Context& ctx, const std::string& id,
                                        const core::OperationState& next, Time now);

  // The operation stored under an idempotency key (passed already trimmed).
  Result<core::Operation> getByIdempotencyKey(const Context& ctx, const std::string& key);
  // Reads the operation, asks the state machine, then updates only while the state read is
  // still stored; "no longer in state" when another caller moved it on in between.
  Result<core::Operation> transition(const Context& ctx, const std::string& id,
                                     const core::OperationState& next, Time now);

  pg::Executor* pool;
};

// ---- webhook deliveries ----

// Reads the ten delivery columns in table order; the three instants come back in UTC.
template <repoScanner S>
Result<core::WebhookDelivery> scanWebhookDelivery(S& scanner) {
  core::WebhookDelivery d;
  const pg::Dest dests[] = {
      &d.ID,           &d.EventID,       &d.SubscriptionID, pg::State(&d.Status),
      &d.AttemptCount, &d.NextAttemptAt, &d.LastStatusCode, &d.LastError,
      &d.CreatedAt,    &d.UpdatedAt};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  d.NextAttemptAt = d.NextAttemptAt.UTC();
  d.CreatedAt = d.CreatedAt.UTC();
  d.UpdatedAt = d.UpdatedAt.UTC();
  return d;
}

class pgWebhookDeliveryStore final : public WebhookDeliveryStore {
 public:
  explicit pgWebhookDeliveryStore(pg::Executor* pool) noexcept : pool(pool) {}
  Result<WebhookDeliveryCreateResult> EnqueueDelivery(
      const Context& ctx, const core::WebhookDelivery& delivery) override;
  Result<core::WebhookDelivery> GetDelivery(const Context& ctx, const std::string& id) override;
  Result<std::vector<core::WebhookDelivery>> PickPendingDeliveries(const Context& ctx,
                                                                   std::int64_t limit,
                                                                   Time now) override;
  Result<core::WebhookDelivery> RecordOutcome(const Context& ctx, const std::string& id,
                                              const core::WebhookDeliveryStatus& status,
                                              std::int64_t statusCode, const std::string& lastErr,
                                              Time nextAttemptAt, Time now) override;
  Result<std::optional<core::WebhookDelivery>> StartDelivery(const Context& ctx,
                                                             const std::string& id,
                                                             Time now) override;

  pg::Executor* pool;
};

// ---- provider configurations ----

// The rules a normalised configuration must meet before it is saved; the first that fails
// gives ErrInvalidProviderConfig with its detail.
Error validateProviderConfig(const provider::Config& cfg);

// Reads the six provider_configs columns; the stored signed capabilities become the same bits
// of the unsigned set, and a NULL credential reference the empty text.
template <repoScanner S>
Result<provider::Config> scanProviderConfig(S& scanner) {
  provider::Config cfg;
  std::optional<std::string> credential;
  std::int64_t capabilities = 0;
  const pg::Dest dests[] = {pg::State(&cfg.ID), &cfg.Endpoint,  &credential,
                            &capabilities,      &cfg.CreatedAt, &cfg.UpdatedAt};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  if (credential) cfg.CredentialRef = std::move(*credential);
  cfg.Capabilities = provider::Capability{static_cast<std::uint64_t>(capabilities)};
  return cfg;
}

class pgProviderConfigStore final : public ProviderConfigStore {
 public:
  explicit pgProviderConfigStore(pg::Executor* pool) noexcept : pool(pool) {}
  Result<std::optional<provider::Config>> GetProviderConfig(
      const Context& ctx, const provider::ProviderID& id) override;
  Result<std::vector<provider::Config>> ListProviderConfigs(const Context& ctx) override;
  Result<provider::Config> SaveProviderConfig(const Context& ctx,
                                              const provider::Config& cfg) override;

  pg::Executor* pool;
};

std::unique_ptr<pgProviderConfigStore> newPgProviderConfigStore(pg::Executor* pool);

// ---- operation event outbox ----

// The payload to store for an event: "{}" for an empty one, the bytes unchanged for one JSON
// object; anything else (JSON null included) is ErrInvalidOperation.
Result<std::string> validateAndNormalizePayload(std::string_view payload);

// Reads operation_id, id, type, subject, payload, created_at, published_at. A NULL operation id
// becomes the empty text and a NULL publication instant an absent one; instants come back in
// UTC. The scanner's error is returned unchanged.
template <repoScanner S>
Result<OperationEvent> scanOperationEvent(S& scanner) {
  OperationEvent ev;
  std::optional<std::string> operationID;
  std::optional<Time> publishedAt;
  const pg::Dest dests[] = {&operationID,
                            &ev.Event.ID,
                            &ev.Event.Type,
                            &ev.Event.Subject,
                            pg::ByteString(&ev.Event.Payload),
                            &ev.Event.CreatedAt,
                            &publishedAt};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  if (operationID) ev.OperationID = std::move(*operationID);
  ev.Event.CreatedAt = ev.Event.CreatedAt.UTC();
  if (publishedAt) ev.PublishedAt = publishedAt->UTC();
  return ev;
}

class pgOperationEventStore final : public OperationEventStore {
 public:
  explicit pgOperationEventStore(pg::Executor* pool) noexcept : pool(pool) {}
  Error AppendEvent(const Context& ctx, const OperationEvent& ev) override;
  Result<std::vector<OperationEvent>> ListEvents(const Context& ctx,
                                                 const std::string& operationID) override;
  Result<std::vector<OperationEvent>> ListPendingEvents(const Context& ctx,
                                                        std::int64_t limit) override;
  Result<OperationEvent> MarkPublished(const Context& ctx, const std::string& eventID,
                                       Time now) override;

  pg::Executor* pool;
};

// ---- branch watches, revision cursors, provider deliveries ----
// These three pass their input to the server unchanged: no trimming, no validation.

class pgBranchWatchStore final : public BranchWatchStore, public BranchWatchAdminStore {
 public:
  explicit pgBranchWatchStore(pg::Executor* pool) noexcept : pool(pool) {}
  Result<std::vector<core::BranchWatch>> ListBranchWatches(
      const Context& ctx, const std::optional<std::string>& repoID) override;
  Result<std::optional<core::BranchWatch>> FindBranchWatch(const Context& ctx,
                                                           const std::string& provider,
                                                           const std::string& repoID,
                                                           const std::string& branch) override;
  Result<core::BranchWatch> UpsertBranchWatch(const Context& ctx,
                                              const core::BranchWatch& watch) override;

  pg::Executor* pool;
};

class pgRevisionCursorStore final : public RevisionCursorStore {
 public:
  explicit pgRevisionCursorStore(pg::Executor* pool) noexcept : pool(pool) {}
  Result<std::optional<core::RevisionCursor>> GetRevisionCursor(const Context& ctx,
                                                                const std::string& repoID,
                                                                const std::string& branch) override;
  Error UpsertRevisionCursor(const Context& ctx, const core::RevisionCursor& cursor) override;

  pg::Executor* pool;
};

class pgProviderDeliveryStore final : public ProviderDeliveryStore,
                                      public ProviderDeliveryAdminStore {
 public:
  explicit pgProviderDeliveryStore(pg::Executor* pool) noexcept : pool(pool) {}
  Result<DeliveryResult> RecordOnce(const Context& ctx,
                                    const core::ProviderDelivery& delivery) override;
  Result<bool> DeleteDelivery(const Context& ctx, const std::string& provider,
                              const std::string& dedupeKey) override;

  pg::Executor* pool;
};

// ---- agent run inputs ----

class pgAgentRunInputStore final : public AgentRunInputStore {
 public:
  explicit pgAgentRunInputStore(pg::Executor* pool) noexcept : pool(pool) {}
  Error CreateAgentRunInput(const Context& ctx, const core::DurableAgentRunInput& input) override;
  Result<core::DurableAgentRunInput> GetAgentRunInput(const Context& ctx,
                                                      const std::string& operationID) override;

  pg::Executor* pool;
};

// ---- queue health ----

std::unique_ptr<QueueHealthStore> newPgQueueHealthStore(pg::Executor* pool);

}  // namespace velk::storage

// The contract between the storage layer and its callers: one interface per record family,
// the records some of them take or return, the error values every store reports, and
// Boundary, which gathers the stores. Implementations must allow concurrent calls; Boundary is
// immutable after construction and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/event.hpp"
#include "velk/domain/model.hpp"
#include "velk/domain/provider.hpp"
#include "velk/export.hpp"

namespace velk::storage {

VELK_EXPORT inline constexpr Sentinel ErrInvalidRepo{"invalid repo"};
VELK_EXPORT inline constexpr Sentinel ErrRepoAlreadyExists{"repo already exists"};
VELK_EXPORT inline constexpr Sentinel ErrRepoNotFound{"repo not found"};
VELK_EXPORT inline constexpr Sentinel ErrInvalidLease{"invalid workspace lease"};
VELK_EXPORT inline constexpr Sentinel ErrLeaseAlreadyExists{"workspace lease already exists"};
VELK_EXPORT inline constexpr Sentinel ErrLeaseNotFound{"workspace lease not found"};
VELK_EXPORT inline constexpr Sentinel ErrInvalidOperation{"invalid operation"};
VELK_EXPORT inline constexpr Sentinel ErrOperationAlreadyExists{"operation already exists"};
VELK_EXPORT inline constexpr Sentinel ErrOperationNotFound{"operation not found"};
VELK_EXPORT inline constexpr Sentinel ErrAgentRunInputNotFound{"agent run input not found"};
VELK_EXPORT inline constexpr Sentinel ErrInvalidAgentRunInput{"invalid agent run input"};
VELK_EXPORT inline constexpr Sentinel ErrInvalidProviderConfig{"invalid provider config"};

// Result of CreateOperation: the stored operation as read back, and whether this call inserted
// it (false: an operation with the same idempotency key existed and is returned instead).
struct OperationCreateResult {
  core::Operation Operation{};
  bool Created = false;
  bool operator==(const OperationCreateResult&) const = default;
};

// Argument of ReleaseLease: how the operation that held the lease ended.
struct LeaseRelease {
  core::OperationState OperationState{};
  bool Dirty = false;
};

// One row of the event outbox; OperationID is empty when the event belongs to no operation.
struct OperationEvent {
  std::string OperationID{};
  events::Event Event{};
  std::optional<Time> PublishedAt{};
  bool operator==(const OperationEvent&) const = default;
};

// Result of RecordOnce.
struct DeliveryResult {
  bool First = false;
  std::string ExistingEventID{};
  Time ExistingCreatedAt{};
  bool operator==(const DeliveryResult&) const = default;
};

// Result of EnqueueDelivery.
struct WebhookDeliveryCreateResult {
  core::WebhookDelivery Delivery{};
  bool Created = false;
  bool operator==(const WebhookDeliveryCreateResult&) const = default;
};

// Operations that return an optional found/acquired/picked/started something give
// std::nullopt with no error when there is nothing; a missing row is not an error for them.

// The repositories this service works on.
class VELK_EXPORT RepoStore {
 public:
  virtual ~RepoStore() = default;
  // Stores a new repository (ID, Name, RemoteURL, DefaultBranch, WorkspaceRoot required, after
  // trimming). ErrInvalidRepo for a missing field, ErrRepoAlreadyExists for a stored id.
  virtual Error CreateRepo(const Context& ctx, const core::Repo& repo) = 0;
  // The repository stored under `id`; ErrRepoNotFound when there is none.
  virtual Result<core::Repo> GetRepo(const Context& ctx, const std::string& id) = 0;
  // Every repository, ordered by id.
  virtual Result<std::vector<core::Repo>> ListRepos(const Context& ctx) = 0;
  // Replaces the stored fields of an existing repository; ErrInvalidRepo, ErrRepoNotFound.
  virtual Error UpdateRepo(const Context& ctx, const core::Repo& repo) = 0;
};

// The workspace slots of each repository, handed to one worker at a time.
class VELK_EXPORT WorkspaceLeaseStore {
 public:
  virtual ~WorkspaceLeaseStore() = default;
  // Claims the first available slot of the repository in slot order, makes it leased with
  // ExpiresAt = now + ttl and returns it; std::nullopt when none is free. Concurrent callers
  // never get the same slot. ErrInvalidLease for a blank repository or a ttl <= 0.
  virtual Result<std::optional<core::WorkspaceLease>> AcquireAvailableLease(
      const Context& ctx, const std::string& repoID, Time now, Duration ttl) = 0;
  // The slot stored under `id`; ErrLeaseNotFound when there is none.
  virtual Result<core::WorkspaceLease> GetLease(const Context& ctx, const std::string& id) = 0;
  // The slots of one repository, in slot order.
  virtual Result<std::vector<core::WorkspaceLease>> ListLeases(const Context& ctx,
                                                               const std::string& repoID) = 0;
  // Ends a lease: dirty when release.Dirty, otherwise available after a succeeded or cancelled
  // operation and error after a failed one. ErrInvalidLease when the slot is not leased (or the
  // release is not one of those), ErrLeaseNotFound for an unknown id. Whoever holds the slot:
  // LeaseRecoveryStore::ReleaseHeldLease is the fenced form.
  virtual Result<core::WorkspaceLease> ReleaseLease(const Context& ctx, const std::string& id,
                                                    const LeaseRelease& release) = 0;
  // Registers a slot (ID, RepoID, Slot, Path required; a known state). ErrInvalidLease,
  // ErrLeaseAlreadyExists for a stored id.
  virtual Error SaveLease(const Context& ctx, const core::WorkspaceLease& lease) = 0;
};

// A durable queue of operations moving through queued -> running -> succeeded | failed |
// cancelled, and queued -> cancelled. The transitions below read the state, ask the state
// machine, and update only while the state read is still stored: a move that another caller
// made first is refused with ErrInvalidOperation ("no longer in state ..."). Every transition
// records `now` as UpdatedAt and returns the operation as stored.
class VELK_EXPORT OperationStore {
 public:
  virtual ~OperationStore() = default;
  // Queued or running to cancelled. ErrInvalidOperation from a final state, ErrOperationNotFound.
  virtual Result<core::Operation> CancelOperation(const Context& ctx, const std::string& id,
                                                  Time now) = 0;
  // Submits an operation (ID, RepoID, CreatedBy required; state empty or queued). A repeated
  // submission with the same IdempotencyKey returns the stored operation with Created false; a
  // taken id is ErrOperationAlreadyExists unless the operation stored under it has this
  // submission's key.
  virtual Result<OperationCreateResult> CreateOperation(const Context& ctx,
                                                        const core::Operation& op) = 0;
  // Running to failed.
  virtual Result<core::Operation> FailOperation(const Context& ctx, const std::string& id,
                                                Time now) = 0;
  // The operation stored under `id`; ErrOperationNotFound when there is none.
  virtual Result<core::Operation> GetOperation(const Context& ctx, const std::string& id) = 0;
  // The operations of one repository, oldest first.
  virtual Result<std::vector<core::Operation>> ListOperations(const Context& ctx,
                                                              const std::string& repoID) = 0;
  // PickQueuedOperation among agent runs only.
  virtual Result<std::optional<core::Operation>> PickQueuedAgentRunOperation(const Context& ctx,
                                                                             Time now) = 0;
  // Claims the oldest queued operation (creation order) and returns it running; std::nullopt
  // when none is queued or every queued one is being claimed by another caller (SKIP LOCKED:
  // each operation goes to one caller).
  virtual Result<std::optional<core::Operation>> PickQueuedOperation(const Context& ctx,
                                                                     Time now) = 0;
  // Queued to running.
  virtual Result<core::Operation> StartOperation(const Context& ctx, const std::string& id,
                                                 Time now) = 0;
  // Running to succeeded.
  virtual Result<core::Operation> SucceedOperation(const Context& ctx, const std::string& id,
                                                   Time now) = 0;
};

// The event outbox: events stored with the changes they announce, published later.
class VELK_EXPORT OperationEventStore {
 public:
  virtual ~OperationEventStore() = default;
  // Stores a pending event (Event.ID, Type, Subject required; Payload a JSON object, empty
  // meaning {}; PublishedAt absent; a zero CreatedAt becomes now). ErrInvalidOperation for bad
  // input; a repeated event id is the wrapped server error (proof that it is stored). The
  // append holds its operation against retention until it commits; ErrOperationNotFound when
  // retention removed that operation while the append waited for it.
  virtual Error AppendEvent(const Context& ctx, const OperationEvent& ev) = 0;
  // The events of one operation, by creation instant, then id.
  virtual Result<std::vector<OperationEvent>> ListEvents(const Context& ctx,
                                                         const std::string& operationID) = 0;
  // Up to `limit` unpublished events, oldest first. Takes no locks: two publishers see the same
  // events (EventRelayStore claims them instead).
  virtual Result<std::vector<OperationEvent>> ListPendingEvents(const Context& ctx,
                                                                std::int64_t limit) = 0;
  // Sets PublishedAt (again replaces it) and returns the event; ErrOperationNotFound for an
  // unknown event. Ignores claims: a relay on EventRelayStore uses its fenced marks.
  virtual Result<OperationEvent> MarkPublished(const Context& ctx, const std::string& eventID,
                                               Time now) = 0;
};

// Which branch of which repository is watched at which provider: one watch per (provider,
// repository, branch). Values are stored as given, neither trimmed nor validated.
class VELK_EXPORT BranchWatchStore {
 public:
  virtual ~BranchWatchStore() = default;
  // The watch of the triple; std::nullopt when there is none.
  virtual Result<std::optional<core::BranchWatch>> FindBranchWatch(const Context& ctx,
                                                                   const std::string& provider,
                                                                   const std::string& repoID,
                                                                   const std::string& branch) = 0;
  // Stores the watch and returns it as stored: the first one's ID and CreatedAt when the triple
  // was watched already.
  virtual Result<core::BranchWatch> UpsertBranchWatch(const Context& ctx,
                                                      const core::BranchWatch& watch) = 0;
};

// The last revision observed on a branch, one per (repository, branch).
class VELK_EXPORT RevisionCursorStore {
 public:
  virtual ~RevisionCursorStore() = default;
  // The branch's cursor; std::nullopt when none was stored.
  virtual Result<std::optional<core::RevisionCursor>> GetRevisionCursor(
      const Context& ctx, const std::string& repoID, const std::string& branch) = 0;
  // Stores the cursor; the last write wins, whatever its ObservedAt.
  virtual Error UpsertRevisionCursor(const Context& ctx, const core::RevisionCursor& cursor) = 0;
};

// Deliveries received from providers, recorded once per (provider, dedupe key).
class VELK_EXPORT ProviderDeliveryStore {
 public:
  virtual ~ProviderDeliveryStore() = default;
  // First true for the first record of the pair; a repeat (from any thread or process) gives
  // First false with the first record's event id and instant.
  virtual Result<DeliveryResult> RecordOnce(const Context& ctx,
                                            const core::ProviderDelivery& delivery) = 0;
};

// The input of an agent_run operation, one per operation.
class VELK_EXPORT AgentRunInputStore {
 public:
  virtual ~AgentRunInputStore() = default;
  // Stores the input (OperationID, RepoID, Branch, WorkspacePath, Instruction, ExpectedRevision
  // required; PolicyContext an optional JSON object; a zero CreatedAt becomes now).
  // ErrInvalidAgentRunInput; a second input for one operation is the wrapped server error.
  virtual Error CreateAgentRunInput(const Context& ctx,
                                    const core::DurableAgentRunInput& input) = 0;
  // The operation's input; ErrAgentRunInputNotFound when none (also for a blank id).
  virtual Result<core::DurableAgentRunInput> GetAgentRunInput(const Context& ctx,
                                                              const std::string& operationID) = 0;
};

// Outgoing webhook deliveries, a retry queue with one delivery per (event, subscription). The
// store keeps no retry policy: the caller chooses each next status and instant.
// WebhookQueueStore is the fenced form for many senders.
class VELK_EXPORT WebhookDeliveryStore {
 public:
  virtual ~WebhookDeliveryStore() = default;
  // Queues a delivery (an empty id is made, status pending, zero instants become now); an
  // existing (event, subscription) pair is returned with Created false.
  virtual Result<WebhookDeliveryCreateResult> EnqueueDelivery(
      const Context& ctx, const core::WebhookDelivery& delivery) = 0;
  // The delivery stored under `id`; a plain error ("webhook delivery not found: ...") if none.
  virtual Result<core::WebhookDelivery> GetDelivery(const Context& ctx, const std::string& id) = 0;
  // Claims up to `limit` pending or retryable deliveries due at `now`, makes them sending and
  // returns them, earliest due first.
  virtual Result<std::vector<core::WebhookDelivery>> PickPendingDeliveries(const Context& ctx,
                                                                           std::int64_t limit,
                                                                           Time now) = 0;
  // Counts an attempt and stores the caller's next status, response code, error text and next
  // attempt instant. Fenced by nothing: whoever calls it finishes the delivery.
  virtual Result<core::WebhookDelivery> RecordOutcome(const Context& ctx, const std::string& id,
                                                      const core::WebhookDeliveryStatus& status,
                                                      std::int64_t statusCode,
                                                      const std::string& lastErr,
                                                      Time nextAttemptAt, Time now) = 0;
  // Claims one delivery by id (makes it sending); std::nullopt when it is unknown, not due or
  // not claimable.
  virtual Result<std::optional<core::WebhookDelivery>> StartDelivery(const Context& ctx,
                                                                     const std::string& id,
                                                                     Time now) = 0;
};

// One configuration per git hosting provider, under its normalised id (trimmed, lower case).
class VELK_EXPORT ProviderConfigStore {
 public:
  virtual ~ProviderConfigStore() = default;
  // The provider's configuration; std::nullopt when none is stored.
  virtual Result<std::optional<provider::Config>> GetProviderConfig(
      const Context& ctx, const provider::ProviderID& id) = 0;
  // Every configuration, ordered by id.
  virtual Result<std::vector<provider::Config>> ListProviderConfigs(const Context& ctx) = 0;
  // Stores (inserts or replaces) and returns the record as stored, keeping the first CreatedAt.
  // ErrInvalidProviderConfig for a blank id or endpoint, or no capability.
  virtual Result<provider::Config> SaveProviderConfig(const Context& ctx,
                                                      const provider::Config& cfg) = 0;
};

// Gathers store interfaces made elsewhere. Holds them without owning them: whoever made the
// stores keeps them alive and closes them. Accessors return exactly the pointers given.
class VELK_EXPORT Boundary {
 public:
  static std::unique_ptr<Boundary> New(RepoStore* repos, WorkspaceLeaseStore* leases,
                                       OperationStore* ops, OperationEventStore* opEvents);
  static std::unique_ptr<Boundary> NewWithProviderConfigs(RepoStore* repos,
                                                          WorkspaceLeaseStore* leases,
                                                          OperationStore* ops,
                                                          OperationEventStore* opEvents,
                                                          ProviderConfigStore* providerConfigs);

  RepoStore* Repos() const noexcept { return repos_; }
  WorkspaceLeaseStore* WorkspaceLeases() const noexcept { return leases_; }
  OperationStore* Operations() const noexcept { return ops_; }
  OperationEventStore* OperationEvents() const noexcept { return opEvents_; }
  ProviderConfigStore* ProviderConfigs() const noexcept { return providerConfigs_; }

  // Usable when given a context and the four core stores; touches no store.
  Error Ping(const Context& ctx) const;

 private:
  struct Key {};

 public:
  explicit Boundary(Key) noexcept {}

 private:
  RepoStore* repos_ = nullptr;
  WorkspaceLeaseStore* leases_ = nullptr;
  OperationStore* ops_ = nullptr;
  OperationEventStore* opEvents_ = nullptr;
  BranchWatchStore* watches_ = nullptr;
  RevisionCursorStore* cursors_ = nullptr;
  ProviderDeliveryStore* deliveries_ = nullptr;
  AgentRunInputStore* agentRunInputs_ = nullptr;
  WebhookDeliveryStore* webhookDeliveries_ = nullptr;
  ProviderConfigStore* providerConfigs_ = nullptr;
};

}  // namespace velk::storage

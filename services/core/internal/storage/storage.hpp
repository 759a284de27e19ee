// The contract between the storage layer and its callers: one interface per record family,
// the records some of them take or return, the error values every store reports, and
// Boundary, which gathers the stores. Implementations must allow concurrent calls; Boundary is
// immutable after construction and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/error.hpp"
#include "platform/time/time.hpp"
#include "services/core/internal/core/model.hpp"
#include "services/core/internal/events/event.hpp"
#include "services/core/internal/provider/provider.hpp"

namespace velk::storage {

// Callers compare these with Is and not by their text, as the store tests do; that way an error
// can carry more detail and still be recognised.
inline constexpr Sentinel ErrInvalidRepo{"invalid repo"};
inline constexpr Sentinel ErrRepoAlreadyExists{"repo already exists"};
inline constexpr Sentinel ErrRepoNotFound{"repo not found"};
inline constexpr Sentinel ErrInvalidLease{"invalid workspace lease"};
inline constexpr Sentinel ErrLeaseAlreadyExists{"workspace lease already exists"};
inline constexpr Sentinel ErrLeaseNotFound{"workspace lease not found"};
inline constexpr Sentinel ErrInvalidOperation{"invalid operation"};
inline constexpr Sentinel ErrOperationAlreadyExists{"operation already exists"};
inline constexpr Sentinel ErrOperationNotFound{"operation not found"};
inline constexpr Sentinel ErrAgentRunInputNotFound{"agent run input not found"};
inline constexpr Sentinel ErrInvalidAgentRunInput{"invalid agent run input"};
// Provider configs have no "not found" value here, because GetProviderConfig reports a missing one
// as std::nullopt.
inline constexpr Sentinel ErrInvalidProviderConfig{"invalid provider config"};

// Result of CreateOperation: the stored operation as read back, and whether this call inserted
// it (false: an operation with the same idempotency key existed and is returned instead).
struct OperationCreateResult {
  // May differ from the operation that was passed in, its ID included, so callers should go on
  // with this one.
  core::Operation Operation{};
  bool Created = false;
  bool operator==(const OperationCreateResult&) const = default;
};

// Argument of ReleaseLease: how the operation that held the lease ended.
struct LeaseRelease {
  // Both fields together decide the slot's next state. The database test expects Succeeded and not
  // dirty to give Available, Failed and not dirty to give Error, and Succeeded and dirty to give
  // Dirty.
  core::OperationState OperationState{};
  bool Dirty = false;
};

// One row of the event outbox; OperationID is empty when the event belongs to no operation.
struct OperationEvent {
  std::string OperationID{};
  events::Event Event{};
  // Optional, so that an event without a publish time can be told from one that has it; no special
  // time value is needed.
  std::optional<Time> PublishedAt{};
  bool operator==(const OperationEvent&) const = default;
};

// Result of RecordOnce.
struct DeliveryResult {
  // False by default, so a result that was not filled in does not claim to be a first delivery.
  bool First = false;
  std::string ExistingEventID{};
  Time ExistingCreatedAt{};
  bool operator==(const DeliveryResult&) const = default;
};

// Result of EnqueueDelivery.
struct WebhookDeliveryCreateResult {
  core::WebhookDelivery Delivery{};
  // Has the same default as in OperationCreateResult: an unfilled result does not claim that a row
  // was inserted.
  bool Created = false;
  bool operator==(const WebhookDeliveryCreateResult&) const = default;
};

// Operations that return an optional found/acquired/picked/started something give
// std::nullopt with no error when there is nothing; a missing row is not an error for them.

class RepoStore {
 public:
  // Virtual, as in the other interfaces, so that a store can be destroyed through a pointer to its
  // interface.
  virtual ~RepoStore() = default;
  // An ID that is already taken gives ErrRepoAlreadyExists, a record with missing required fields
  // ErrInvalidRepo.
  virtual Error CreateRepo(const Context& ctx, const core::Repo& repo) = 0;
  // The value is not optional, so an unknown ID comes back as the error ErrRepoNotFound.
  virtual Result<core::Repo> GetRepo(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<core::Repo>> ListRepos(const Context& ctx) = 0;
  // Finds the row by the ID in the record and replaces the other fields, with empty strings
  // written as they are. A caller who wants to change one field must therefore pass the current
  // values of the rest. An unknown ID gives ErrRepoNotFound.
  virtual Error UpdateRepo(const Context& ctx, const core::Repo& repo) = 0;
};

class WorkspaceLeaseStore {
 public:
  virtual ~WorkspaceLeaseStore() = default;
  // Hands a slot to one caller only, also when several ask at once. The lease comes back in state
  // Leased with an expiry set. When no slot of the repo is Available the optional is empty, so
  // callers check the Result first and the optional second.
  virtual Result<std::optional<core::WorkspaceLease>> AcquireAvailableLease(
      const Context& ctx, const std::string& repoID, Time now, Duration ttl) = 0;
  virtual Result<core::WorkspaceLease> GetLease(const Context& ctx, const std::string& id) = 0;
  // Lists the slots of one repo whatever their state, including those that can no longer be
  // acquired.
  virtual Result<std::vector<core::WorkspaceLease>> ListLeases(const Context& ctx,
                                                               const std::string& repoID) = 0;
  // Returns the lease as it is after the release: in its new state and without an expiry.
  virtual Result<core::WorkspaceLease> ReleaseLease(const Context& ctx, const std::string& id,
                                                    const LeaseRelease& release) = 0;
  // Takes the whole record, state and expiry included. The database test uses it to put free slots
  // in place before anything is acquired.
  virtual Error SaveLease(const Context& ctx, const core::WorkspaceLease& lease) = 0;
};

class OperationStore {
 public:
  virtual ~OperationStore() = default;
  // The time of a state change is passed in by the caller, here as in the other methods that take
  // now, which lets a test choose it.
  virtual Result<core::Operation> CancelOperation(const Context& ctx, const std::string& id,
                                                  Time now) = 0;
  // A repeated idempotency key is not a failure: the call succeeds with Created false, so callers
  // must look at that flag before they treat the operation as new.
  virtual Result<OperationCreateResult> CreateOperation(const Context& ctx,
                                                        const core::Operation& op) = 0;
  virtual Result<core::Operation> FailOperation(const Context& ctx, const std::string& id,
                                                Time now) = 0;
  // Has no empty outcome in its type, unlike the two Pick methods below, so an operation that
  // cannot be returned has to come back as an error.
  virtual Result<core::Operation> GetOperation(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<core::Operation>> ListOperations(const Context& ctx,
                                                              const std::string& repoID) = 0;
  // Two levels to check, as in PickQueuedOperation: an error means that the call failed, an empty
  // optional that nothing was there to pick.
  virtual Result<std::optional<core::Operation>> PickQueuedAgentRunOperation(const Context& ctx,
                                                                             Time now) = 0;
  virtual Result<std::optional<core::Operation>> PickQueuedOperation(const Context& ctx,
                                                                     Time now) = 0;
  virtual Result<core::Operation> StartOperation(const Context& ctx, const std::string& id,
                                                 Time now) = 0;
  virtual Result<core::Operation> SucceedOperation(const Context& ctx, const std::string& id,
                                                   Time now) = 0;
};

class OperationEventStore {
 public:
  virtual ~OperationEventStore() = default;
  virtual Error AppendEvent(const Context& ctx, const OperationEvent& ev) = 0;
  virtual Result<std::vector<OperationEvent>> ListEvents(const Context& ctx,
                                                         const std::string& operationID) = 0;
  // Not tied to one operation, unlike ListEvents; the limit bounds how many events one call
  // returns.
  virtual Result<std::vector<OperationEvent>> ListPendingEvents(const Context& ctx,
                                                                std::int64_t limit) = 0;
  // Takes the ID of the event, not that of the operation; both are strings, so the compiler does
  // not catch a mix-up.
  virtual Result<OperationEvent> MarkPublished(const Context& ctx, const std::string& eventID,
                                               Time now) = 0;
};

class BranchWatchStore {
 public:
  virtual ~BranchWatchStore() = default;
  // The watch is looked up by three strings in a row: provider, repo ID, branch. Swapping two of
  // them compiles and simply looks for something else.
  virtual Result<std::optional<core::BranchWatch>> FindBranchWatch(const Context& ctx,
                                                                   const std::string& provider,
                                                                   const std::string& repoID,
                                                                   const std::string& branch) = 0;
  virtual Result<core::BranchWatch> UpsertBranchWatch(const Context& ctx,
                                                      const core::BranchWatch& watch) = 0;
};

class RevisionCursorStore {
 public:
  virtual ~RevisionCursorStore() = default;
  // One cursor is looked up per repo and branch; an empty optional means that there is none yet.
  virtual Result<std::optional<core::RevisionCursor>> GetRevisionCursor(
      const Context& ctx, const std::string& repoID, const std::string& branch) = 0;
  virtual Error UpsertRevisionCursor(const Context& ctx, const core::RevisionCursor& cursor) = 0;
};

class ProviderDeliveryStore {
 public:
  virtual ~ProviderDeliveryStore() = default;
  virtual Result<DeliveryResult> RecordOnce(const Context& ctx,
                                            const core::ProviderDelivery& delivery) = 0;
};

class AgentRunInputStore {
 public:
  virtual ~AgentRunInputStore() = default;
  virtual Error CreateAgentRunInput(const Context& ctx,
                                    const core::DurableAgentRunInput& input) = 0;
  // Looked up by the ID of the operation the input belongs to. The result is not optional, so a
  // missing input is an error here, unlike a missing cursor or branch watch.
  virtual Result<core::DurableAgentRunInput> GetAgentRunInput(const Context& ctx,
                                                              const std::string& operationID) = 0;
};

class WebhookDeliveryStore {
 public:
  virtual ~WebhookDeliveryStore() = default;
  virtual Result<WebhookDeliveryCreateResult> EnqueueDelivery(
      const Context& ctx, const core::WebhookDelivery& delivery) = 0;
  virtual Result<core::WebhookDelivery> GetDelivery(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<core::WebhookDelivery>> PickPendingDeliveries(const Context& ctx,
                                                                           std::int64_t limit,
                                                                           Time now) = 0;
  // Mind the order of the last two arguments: the time of the next attempt comes before the
  // current time, and both have the same type.
  virtual Result<core::WebhookDelivery> RecordOutcome(const Context& ctx, const std::string& id,
                                                      const core::WebhookDeliveryStatus& status,
                                                      std::int64_t statusCode,
                                                      const std::string& lastErr,
                                                      Time nextAttemptAt, Time now) = 0;
  // An empty optional is no error but means that nothing was started, so the caller must not go on
  // as if it held the delivery. StartOperation has no such outcome in its type.
  virtual Result<std::optional<core::WebhookDelivery>> StartDelivery(const Context& ctx,
                                                                     const std::string& id,
                                                                     Time now) = 0;
};

class ProviderConfigStore {
 public:
  virtual ~ProviderConfigStore() = default;
  virtual Result<std::optional<provider::Config>> GetProviderConfig(
      const Context& ctx, const provider::ProviderID& id) = 0;
  virtual Result<std::vector<provider::Config>> ListProviderConfigs(const Context& ctx) = 0;
  virtual Result<provider::Config> SaveProviderConfig(const Context& ctx,
                                                      const provider::Config& cfg) = 0;
};

// Gathers store interfaces made elsewhere. Holds them without owning them: whoever made the
// stores keeps them alive and closes them. Accessors return exactly the pointers given.
class Boundary {
 public:
  // Null stores are not refused at this point: a Boundary made from four null pointers is
  // returned, and the problem shows up as an error from Ping. Callers who also have a provider
  // config store use NewWithProviderConfigs.
  static std::unique_ptr<Boundary> New(RepoStore* repos, WorkspaceLeaseStore* leases,
                                       OperationStore* ops, OperationEventStore* opEvents);
  static std::unique_ptr<Boundary> NewWithProviderConfigs(RepoStore* repos,
                                                          WorkspaceLeaseStore* leases,
                                                          OperationStore* ops,
                                                          OperationEventStore* opEvents,
                                                          ProviderConfigStore* providerConfigs);

  // This and the other accessors hand out the pointer unchecked, so it can be null if null was
  // given, and it is valid only while the maker keeps the store alive.
  RepoStore* Repos() const noexcept { return repos_; }
  WorkspaceLeaseStore* WorkspaceLeases() const noexcept { return leases_; }
  OperationStore* Operations() const noexcept { return ops_; }
  OperationEventStore* OperationEvents() const noexcept { return opEvents_; }
  ProviderConfigStore* ProviderConfigs() const noexcept { return providerConfigs_; }

  // Usable when given a context and the four core stores; touches no store.
  Error Ping(const Context& ctx) const;

 private:
  // A passkey: the constructor below has to be public for std::make_unique to call it, while the
  // name of this type is private to the class.
  struct Key {};

 public:
  // Stands in a second public section because Key must be declared before it can be used as a
  // parameter type.
  explicit Boundary(Key) noexcept {}

 private:
  // The pointers start out null, so a store that was not given reads as null and not as a wild
  // pointer.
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

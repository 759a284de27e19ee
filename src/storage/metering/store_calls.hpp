// The one list of store calls. Every call of the store interfaces that a PgStore hands out is
// written here once, grouped by its interface, in the order of its CallID: the recorder's ids,
// names and count (call_recorder.hpp) and the recording interfaces (metered.hpp) are expanded
// from it. A new call is written in its interface, its implementation and here.
//
//   STORE(Interface, calls)                  an interface and the CALL entries of its calls
//   CALL(Return, Name, (params), (args))     one call: its signature, and the params as passed on
//
// A call's position is its id, and the metrics list the calls in that order. Package-private:
// the CALL entries name the interfaces' types and expand only where those are in scope.
#pragma once

// clang-format off
#define VELK_STORE_CALLS(STORE, CALL)                                                             \
  STORE(RepoStore,                                                                                \
        CALL(Error, CreateRepo, (const Context& ctx, const core::Repo& repo), (ctx, repo))        \
        CALL(Result<core::Repo>, GetRepo, (const Context& ctx, const std::string& id), (ctx, id)) \
        CALL(Result<std::vector<core::Repo>>, ListRepos, (const Context& ctx), (ctx))             \
        CALL(Error, UpdateRepo, (const Context& ctx, const core::Repo& repo), (ctx, repo)))       \
  STORE(WorkspaceLeaseStore,                                                                      \
        CALL(Result<std::optional<core::WorkspaceLease>>, AcquireAvailableLease,                  \
             (const Context& ctx, const std::string& repoID, Time now, Duration ttl),             \
             (ctx, repoID, now, ttl))                                                             \
        CALL(Result<core::WorkspaceLease>, GetLease,                                              \
             (const Context& ctx, const std::string& id),                                         \
             (ctx, id))                                                                           \
        CALL(Result<std::vector<core::WorkspaceLease>>, ListLeases,                               \
             (const Context& ctx, const std::string& repoID),                                     \
             (ctx, repoID))                                                                       \
        CALL(Result<core::WorkspaceLease>, ReleaseLease,                                          \
             (const Context& ctx, const std::string& id, const LeaseRelease& release),            \
             (ctx, id, release))                                                                  \
        CALL(Error, SaveLease,                                                                    \
             (const Context& ctx, const core::WorkspaceLease& lease),                             \
             (ctx, lease)))                                                                       \
  STORE(OperationStore,                                                                           \
        CALL(Result<core::Operation>, CancelOperation,                                            \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now))                                                                      \
        CALL(Result<OperationCreateResult>, CreateOperation,                                      \
             (const Context& ctx, const core::Operation& op),                                     \
             (ctx, op))                                                                           \
        CALL(Result<core::Operation>, FailOperation,                                              \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now))                                                                      \
        CALL(Result<core::Operation>, GetOperation,                                               \
             (const Context& ctx, const std::string& id),                                         \
             (ctx, id))                                                                           \
        CALL(Result<std::vector<core::Operation>>, ListOperations,                                \
             (const Context& ctx, const std::string& repoID),                                     \
             (ctx, repoID))                                                                       \
        CALL(Result<std::optional<core::Operation>>, PickQueuedAgentRunOperation,                 \
             (const Context& ctx, Time now),                                                      \
             (ctx, now))                                                                          \
        CALL(Result<std::optional<core::Operation>>, PickQueuedOperation,                         \
             (const Context& ctx, Time now),                                                      \
             (ctx, now))                                                                          \
        CALL(Result<core::Operation>, StartOperation,                                             \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now))                                                                      \
        CALL(Result<core::Operation>, SucceedOperation,                                           \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now)))                                                                     \
  STORE(OperationEventStore,                                                                      \
        CALL(Error, AppendEvent, (const Context& ctx, const OperationEvent& ev), (ctx, ev))       \
        CALL(Result<std::vector<OperationEvent>>, ListEvents,                                     \
             (const Context& ctx, const std::string& operationID),                                \
             (ctx, operationID))                                                                  \
        CALL(Result<std::vector<OperationEvent>>, ListPendingEvents,                              \
             (const Context& ctx, std::int64_t limit),                                            \
             (ctx, limit))                                                                        \
        CALL(Result<OperationEvent>, MarkPublished,                                               \
             (const Context& ctx, const std::string& eventID, Time now),                          \
             (ctx, eventID, now)))                                                                \
  STORE(BranchWatchStore,                                                                         \
        CALL(Result<std::optional<core::BranchWatch>>, FindBranchWatch,                           \
             (const Context& ctx, const std::string& provider, const std::string& repoID,         \
              const std::string& branch),                                                         \
             (ctx, provider, repoID, branch))                                                     \
        CALL(Result<core::BranchWatch>, UpsertBranchWatch,                                        \
             (const Context& ctx, const core::BranchWatch& watch),                                \
             (ctx, watch)))                                                                       \
  STORE(RevisionCursorStore,                                                                      \
        CALL(Result<std::optional<core::RevisionCursor>>, GetRevisionCursor,                      \
             ( const Context& ctx, const std::string& repoID, const std::string& branch),         \
             (ctx, repoID, branch))                                                               \
        CALL(Error, UpsertRevisionCursor,                                                         \
             (const Context& ctx, const core::RevisionCursor& cursor),                            \
             (ctx, cursor)))                                                                      \
  STORE(ProviderDeliveryStore,                                                                    \
        CALL(Result<DeliveryResult>, RecordOnce,                                                  \
             (const Context& ctx, const core::ProviderDelivery& delivery),                        \
             (ctx, delivery)))                                                                    \
  STORE(AgentRunInputStore,                                                                       \
        CALL(Error, CreateAgentRunInput,                                                          \
             (const Context& ctx, const core::DurableAgentRunInput& input),                       \
             (ctx, input))                                                                        \
        CALL(Result<core::DurableAgentRunInput>, GetAgentRunInput,                                \
             (const Context& ctx, const std::string& operationID),                                \
             (ctx, operationID)))                                                                 \
  STORE(WebhookDeliveryStore,                                                                     \
        CALL(Result<WebhookDeliveryCreateResult>, EnqueueDelivery,                                \
             ( const Context& ctx, const core::WebhookDelivery& delivery),                        \
             (ctx, delivery))                                                                     \
        CALL(Result<core::WebhookDelivery>, GetDelivery,                                          \
             (const Context& ctx, const std::string& id),                                         \
             (ctx, id))                                                                           \
        CALL(Result<std::vector<core::WebhookDelivery>>, PickPendingDeliveries,                   \
             (const Context& ctx, std::int64_t limit, Time now),                                  \
             (ctx, limit, now))                                                                   \
        CALL(Result<core::WebhookDelivery>, RecordOutcome,                                        \
             (const Context& ctx, const std::string& id,                                          \
              const core::WebhookDeliveryStatus& status, std::int64_t statusCode,                 \
              const std::string& lastErr, Time nextAttemptAt, Time now),                          \
             (ctx, id, status, statusCode, lastErr, nextAttemptAt, now))                          \
        CALL(Result<std::optional<core::WebhookDelivery>>, StartDelivery,                         \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now)))                                                                     \
  STORE(ProviderConfigStore,                                                                      \
        CALL(Result<std::optional<provider::Config>>, GetProviderConfig,                          \
             ( const Context& ctx, const provider::ProviderID& id),                               \
             (ctx, id))                                                                           \
        CALL(Result<std::vector<provider::Config>>, ListProviderConfigs,                          \
             (const Context& ctx),                                                                \
             (ctx))                                                                               \
        CALL(Result<provider::Config>, SaveProviderConfig,                                        \
             (const Context& ctx, const provider::Config& cfg),                                   \
             (ctx, cfg)))                                                                         \
  STORE(LeaseRecoveryStore,                                                                       \
        CALL(Result<std::optional<HeldLease>>, AcquireHeldLease,                                  \
             (const Context& ctx, const std::string& repoID, Time now, Duration ttl),             \
             (ctx, repoID, now, ttl))                                                             \
        CALL(Result<core::WorkspaceLease>, RenewLease,                                            \
             (const Context& ctx, const std::string& id, Time now, Duration ttl),                 \
             (ctx, id, now, ttl))                                                                 \
        CALL(Result<HeldLease>, RenewHeldLease,                                                   \
             (const Context& ctx, const HeldLease& lease, Time now, Duration ttl),                \
             (ctx, lease, now, ttl))                                                              \
        CALL(Result<std::vector<core::WorkspaceLease>>, ReclaimExpiredLeases,                     \
             (const Context& ctx, Time now, std::int64_t limit),                                  \
             (ctx, now, limit))                                                                   \
        CALL(Result<core::WorkspaceLease>, ReleaseHeldLease,                                      \
             (const Context& ctx, const HeldLease& lease, const LeaseRelease& release),           \
             (ctx, lease, release)))                                                              \
  STORE(OperationQueueStore,                                                                      \
        CALL(Result<std::vector<core::Operation>>, PickQueuedOperations,                          \
             (const Context& ctx, Time now, std::int64_t limit),                                  \
             (ctx, now, limit))                                                                   \
        CALL(Result<std::vector<core::Operation>>, PickQueuedAgentRunOperations,                  \
             (const Context& ctx, Time now, std::int64_t limit),                                  \
             (ctx, now, limit))                                                                   \
        CALL(Result<std::vector<core::Operation>>, ListStaleOperations,                           \
             (const Context& ctx, Time runningSince, std::int64_t limit),                         \
             (ctx, runningSince, limit))                                                          \
        CALL(Result<std::vector<core::Operation>>, FailStaleOperations,                           \
             (const Context& ctx, Time runningSince, Time now, std::int64_t limit),               \
             (ctx, runningSince, now, limit))                                                     \
        CALL(Result<core::Operation>, SucceedRunningOperation,                                    \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now))                                                                      \
        CALL(Result<core::Operation>, FailRunningOperation,                                       \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now)))                                                                     \
  STORE(OperationHeartbeatStore,                                                                  \
        CALL(Error, HeartbeatOperation,                                                           \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now)))                                                                     \
  STORE(LeaseCleaningStore,                                                                       \
        CALL(Result<std::vector<core::WorkspaceLease>>, ListDirtyLeases,                          \
             (const Context& ctx, const std::string& repoID, std::int64_t limit),                 \
             (ctx, repoID, limit))                                                                \
        CALL(Result<core::WorkspaceLease>, MarkLeaseCleaned,                                      \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now)))                                                                     \
  STORE(BranchWatchAdminStore,                                                                    \
        CALL(Result<std::vector<core::BranchWatch>>, ListBranchWatches,                           \
             ( const Context& ctx, const std::optional<std::string>& repoID),                     \
             (ctx, repoID)))                                                                      \
  STORE(ProviderDeliveryAdminStore,                                                               \
        CALL(Result<bool>, DeleteDelivery,                                                        \
             (const Context& ctx, const std::string& provider, const std::string& dedupeKey),     \
             (ctx, provider, dedupeKey)))                                                         \
  STORE(EventRelayStore,                                                                          \
        CALL(Result<std::vector<RelayEvent>>, ClaimEvents,                                        \
             (const Context& ctx, const ClaimRequest& request),                                   \
             (ctx, request))                                                                      \
        CALL(Result<RelayEvent>, MarkEventPublished,                                              \
             (const Context& ctx, const EventClaim& claim, Time now),                             \
             (ctx, claim, now))                                                                   \
        CALL(Result<EventMarkResult>, MarkEventsPublished,                                        \
             (const Context& ctx, std::span<const EventClaim> claims, Time now),                  \
             (ctx, claims, now))                                                                  \
        CALL(Result<RelayEvent>, ReleaseEventClaim,                                               \
             (const Context& ctx, const EventClaim& claim, const EventRetry& retry, Time now),    \
             (ctx, claim, retry, now))                                                            \
        CALL(Result<std::vector<RelayEvent>>, ListDeadEvents,                                     \
             (const Context& ctx, std::int64_t limit),                                            \
             (ctx, limit))                                                                        \
        CALL(Result<RelayEvent>, RequeueDeadEvent,                                                \
             (const Context& ctx, const std::string& eventID, Time now),                          \
             (ctx, eventID, now)))                                                                \
  STORE(WebhookQueueStore,                                                                        \
        CALL(Result<std::vector<ClaimedDelivery>>, ClaimDeliveries,                               \
             (const Context& ctx, const ClaimRequest& request),                                   \
             (ctx, request))                                                                      \
        CALL(Result<ClaimedDelivery>, RecordClaimedOutcome,                                       \
             (const Context& ctx, const DeliveryClaim& claim, const DeliveryOutcome& outcome,     \
              Time now),                                                                          \
             (ctx, claim, outcome, now))                                                          \
        CALL(Result<std::vector<ClaimedDelivery>>, RescueStalledDeliveries,                       \
             (const Context& ctx, Time stalledSince, Time now, std::int64_t limit,                \
              std::int64_t maxAttempts),                                                          \
             (ctx, stalledSince, now, limit, maxAttempts))                                        \
        CALL(Result<std::vector<ClaimedDelivery>>, ListDeadDeliveries,                            \
             (const Context& ctx, std::int64_t limit),                                            \
             (ctx, limit))                                                                        \
        CALL(Result<ClaimedDelivery>, RequeueDeadDelivery,                                        \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now)))                                                                     \
  STORE(OperationClaimStore,                                                                      \
        CALL(Result<std::vector<std::string>>, HeartbeatOperations,                               \
             (const Context& ctx, std::span<const std::string> ids, Time now),                    \
             (ctx, ids, now))                                                                     \
        CALL(Result<core::Operation>, GiveBackOperation,                                          \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now))                                                                      \
        CALL(Result<std::vector<std::string>>, GiveBackOperations,                                \
             (const Context& ctx, std::span<const std::string> ids, Time now),                    \
             (ctx, ids, now)))                                                                    \
  STORE(OperationLifecycleStore,                                                                  \
        CALL(Result<std::vector<ClaimedOperation>>, ClaimOperations,                              \
             (const Context& ctx, const OperationClaimRequest& request),                          \
             (ctx, request))                                                                      \
        CALL(Result<std::vector<OperationClaim>>, HeartbeatClaims,                                \
             (const Context& ctx, std::span<const OperationClaim> claims, Time now),              \
             (ctx, claims, now))                                                                  \
        CALL(Result<std::vector<OperationClaim>>, GiveBackClaims,                                 \
             (const Context& ctx, std::span<const OperationClaim> claims, Time now),              \
             (ctx, claims, now))                                                                  \
        CALL(Result<BatchEnd>, SucceedClaims,                                                     \
             (const Context& ctx, std::span<const OperationClaim> claims, Time now),              \
             (ctx, claims, now))                                                                  \
        CALL(Result<BatchEnd>, FailClaims,                                                        \
             (const Context& ctx, std::span<const ClaimEnd> ends, Time now),                      \
             (ctx, ends, now))                                                                    \
        CALL(Result<BatchEnd>, RetryClaims,                                                       \
             (const Context& ctx, std::span<const ClaimEnd> ends, const RetryPolicy& policy,      \
              Time now),                                                                          \
             (ctx, ends, policy, now))                                                            \
        CALL(Result<MovedOperation>, SucceedClaim,                                                \
             (const Context& ctx, const OperationClaim& claim, Time now),                         \
             (ctx, claim, now))                                                                   \
        CALL(Result<MovedOperation>, FailClaim,                                                   \
             (const Context& ctx, const ClaimEnd& end, Time now),                                 \
             (ctx, end, now))                                                                     \
        CALL(Result<MovedOperation>, RetryClaim,                                                  \
             (const Context& ctx, const ClaimEnd& end, const RetryPolicy& policy, Time now),      \
             (ctx, end, policy, now))                                                             \
        CALL(Result<std::vector<MovedOperation>>, RescueStaleOperations,                          \
             (const Context& ctx, Time runningSince, const RetryPolicy& policy, Time now,         \
              std::int64_t limit),                                                                \
             (ctx, runningSince, policy, now, limit))                                             \
        CALL(Result<OperationCreateResult>, ScheduleOperation,                                    \
             (const Context& ctx, const core::Operation& op, Time dueAt),                         \
             (ctx, op, dueAt))                                                                    \
        CALL(Result<MovedOperation>, CancelWaitingOperation,                                      \
             (const Context& ctx, const std::string& id, Time now),                               \
             (ctx, id, now))                                                                      \
        CALL(Result<MovedOperation>, RetryFailedOperation,                                        \
             (const Context& ctx, const std::string& id, Time dueAt, Time now),                   \
             (ctx, id, dueAt, now))                                                               \
        CALL(Result<std::optional<Time>>, NextDueAt, (const Context& ctx), (ctx))                 \
        CALL(Result<OperationStatus>, GetOperationStatus,                                         \
             (const Context& ctx, const std::string& id),                                         \
             (ctx, id))                                                                           \
        CALL(Result<std::vector<OperationAttempt>>, ListAttempts,                                 \
             (const Context& ctx, const std::string& id),                                         \
             (ctx, id)))
// clang-format on

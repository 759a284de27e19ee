// Store interfaces that record every call (its name, latency and outcome) in a callRecorder
// and hand it, unchanged, to the store beneath. Package-private: PgStore and its units hand
// these out in place of the PostgreSQL stores.
#pragma once

#include "storage/metering/call_recorder.hpp"
#include "storage/postgres/substores.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/admin.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/stores.hpp"
#include "velk/storage/unit.hpp"

namespace velk::storage {

class meteredRepoStore final : public RepoStore {
 public:
  meteredRepoStore(RepoStore* inner, callRecorder* rec) noexcept : inner_(inner), rec_(rec) {}
  Error CreateRepo(const Context& ctx, const core::Repo& repo) override {
    return rec_->Record(CallID::kCreateRepo, [&] { return inner_->CreateRepo(ctx, repo); });
  }
  Result<core::Repo> GetRepo(const Context& ctx, const std::string& id) override {
    return rec_->Record(CallID::kGetRepo, [&] { return inner_->GetRepo(ctx, id); });
  }
  Result<std::vector<core::Repo>> ListRepos(const Context& ctx) override {
    return rec_->Record(CallID::kListRepos, [&] { return inner_->ListRepos(ctx); });
  }
  Error UpdateRepo(const Context& ctx, const core::Repo& repo) override {
    return rec_->Record(CallID::kUpdateRepo, [&] { return inner_->UpdateRepo(ctx, repo); });
  }

 private:
  RepoStore* inner_;
  callRecorder* rec_;
};

class meteredWorkspaceLeaseStore final : public WorkspaceLeaseStore {
 public:
  meteredWorkspaceLeaseStore(WorkspaceLeaseStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::optional<core::WorkspaceLease>> AcquireAvailableLease(const Context& ctx,
                                                                    const std::string& repoID,
                                                                    Time now,
                                                                    Duration ttl) override {
    return rec_->Record(CallID::kAcquireAvailableLease,
                        [&] { return inner_->AcquireAvailableLease(ctx, repoID, now, ttl); });
  }
  Result<core::WorkspaceLease> GetLease(const Context& ctx, const std::string& id) override {
    return rec_->Record(CallID::kGetLease, [&] { return inner_->GetLease(ctx, id); });
  }
  Result<std::vector<core::WorkspaceLease>> ListLeases(const Context& ctx,
                                                       const std::string& repoID) override {
    return rec_->Record(CallID::kListLeases, [&] { return inner_->ListLeases(ctx, repoID); });
  }
  Result<core::WorkspaceLease> ReleaseLease(const Context& ctx, const std::string& id,
                                            const LeaseRelease& release) override {
    return rec_->Record(CallID::kReleaseLease,
                        [&] { return inner_->ReleaseLease(ctx, id, release); });
  }
  Error SaveLease(const Context& ctx, const core::WorkspaceLease& lease) override {
    return rec_->Record(CallID::kSaveLease, [&] { return inner_->SaveLease(ctx, lease); });
  }

 private:
  WorkspaceLeaseStore* inner_;
  callRecorder* rec_;
};

class meteredOperationStore final : public OperationStore {
 public:
  meteredOperationStore(OperationStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<core::Operation> CancelOperation(const Context& ctx, const std::string& id,
                                          Time now) override {
    return rec_->Record(CallID::kCancelOperation,
                        [&] { return inner_->CancelOperation(ctx, id, now); });
  }
  Result<OperationCreateResult> CreateOperation(const Context& ctx,
                                                const core::Operation& op) override {
    return rec_->Record(CallID::kCreateOperation, [&] { return inner_->CreateOperation(ctx, op); });
  }
  Result<core::Operation> FailOperation(const Context& ctx, const std::string& id,
                                        Time now) override {
    return rec_->Record(CallID::kFailOperation,
                        [&] { return inner_->FailOperation(ctx, id, now); });
  }
  Result<core::Operation> GetOperation(const Context& ctx, const std::string& id) override {
    return rec_->Record(CallID::kGetOperation, [&] { return inner_->GetOperation(ctx, id); });
  }
  Result<std::vector<core::Operation>> ListOperations(const Context& ctx,
                                                      const std::string& repoID) override {
    return rec_->Record(CallID::kListOperations,
                        [&] { return inner_->ListOperations(ctx, repoID); });
  }
  Result<std::optional<core::Operation>> PickQueuedAgentRunOperation(const Context& ctx,
                                                                     Time now) override {
    return rec_->Record(CallID::kPickQueuedAgentRunOperation,
                        [&] { return inner_->PickQueuedAgentRunOperation(ctx, now); });
  }
  Result<std::optional<core::Operation>> PickQueuedOperation(const Context& ctx,
                                                             Time now) override {
    return rec_->Record(CallID::kPickQueuedOperation,
                        [&] { return inner_->PickQueuedOperation(ctx, now); });
  }
  Result<core::Operation> StartOperation(const Context& ctx, const std::string& id,
                                         Time now) override {
    return rec_->Record(CallID::kStartOperation,
                        [&] { return inner_->StartOperation(ctx, id, now); });
  }
  Result<core::Operation> SucceedOperation(const Context& ctx, const std::string& id,
                                           Time now) override {
    return rec_->Record(CallID::kSucceedOperation,
                        [&] { return inner_->SucceedOperation(ctx, id, now); });
  }

 private:
  OperationStore* inner_;
  callRecorder* rec_;
};

class meteredOperationEventStore final : public OperationEventStore {
 public:
  meteredOperationEventStore(OperationEventStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Error AppendEvent(const Context& ctx, const OperationEvent& ev) override {
    return rec_->Record(CallID::kAppendEvent, [&] { return inner_->AppendEvent(ctx, ev); });
  }
  Result<std::vector<OperationEvent>> ListEvents(const Context& ctx,
                                                 const std::string& operationID) override {
    return rec_->Record(CallID::kListEvents, [&] { return inner_->ListEvents(ctx, operationID); });
  }
  Result<std::vector<OperationEvent>> ListPendingEvents(const Context& ctx,
                                                        std::int64_t limit) override {
    return rec_->Record(CallID::kListPendingEvents,
                        [&] { return inner_->ListPendingEvents(ctx, limit); });
  }
  Result<OperationEvent> MarkPublished(const Context& ctx, const std::string& eventID,
                                       Time now) override {
    return rec_->Record(CallID::kMarkPublished,
                        [&] { return inner_->MarkPublished(ctx, eventID, now); });
  }

 private:
  OperationEventStore* inner_;
  callRecorder* rec_;
};

class meteredBranchWatchStore final : public BranchWatchStore {
 public:
  meteredBranchWatchStore(BranchWatchStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::optional<core::BranchWatch>> FindBranchWatch(const Context& ctx,
                                                           const std::string& provider,
                                                           const std::string& repoID,
                                                           const std::string& branch) override {
    return rec_->Record(CallID::kFindBranchWatch,
                        [&] { return inner_->FindBranchWatch(ctx, provider, repoID, branch); });
  }
  Result<core::BranchWatch> UpsertBranchWatch(const Context& ctx,
                                              const core::BranchWatch& watch) override {
    return rec_->Record(CallID::kUpsertBranchWatch,
                        [&] { return inner_->UpsertBranchWatch(ctx, watch); });
  }

 private:
  BranchWatchStore* inner_;
  callRecorder* rec_;
};

class meteredRevisionCursorStore final : public RevisionCursorStore {
 public:
  meteredRevisionCursorStore(RevisionCursorStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::optional<core::RevisionCursor>> GetRevisionCursor(
      const Context& ctx, const std::string& repoID, const std::string& branch) override {
    return rec_->Record(CallID::kGetRevisionCursor,
                        [&] { return inner_->GetRevisionCursor(ctx, repoID, branch); });
  }
  Error UpsertRevisionCursor(const Context& ctx, const core::RevisionCursor& cursor) override {
    return rec_->Record(CallID::kUpsertRevisionCursor,
                        [&] { return inner_->UpsertRevisionCursor(ctx, cursor); });
  }

 private:
  RevisionCursorStore* inner_;
  callRecorder* rec_;
};

class meteredProviderDeliveryStore final : public ProviderDeliveryStore {
 public:
  meteredProviderDeliveryStore(ProviderDeliveryStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<DeliveryResult> RecordOnce(const Context& ctx,
                                    const core::ProviderDelivery& delivery) override {
    return rec_->Record(CallID::kRecordOnce, [&] { return inner_->RecordOnce(ctx, delivery); });
  }

 private:
  ProviderDeliveryStore* inner_;
  callRecorder* rec_;
};

class meteredAgentRunInputStore final : public AgentRunInputStore {
 public:
  meteredAgentRunInputStore(AgentRunInputStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Error CreateAgentRunInput(const Context& ctx, const core::DurableAgentRunInput& input) override {
    return rec_->Record(CallID::kCreateAgentRunInput,
                        [&] { return inner_->CreateAgentRunInput(ctx, input); });
  }
  Result<core::DurableAgentRunInput> GetAgentRunInput(const Context& ctx,
                                                      const std::string& operationID) override {
    return rec_->Record(CallID::kGetAgentRunInput,
                        [&] { return inner_->GetAgentRunInput(ctx, operationID); });
  }

 private:
  AgentRunInputStore* inner_;
  callRecorder* rec_;
};

class meteredWebhookDeliveryStore final : public WebhookDeliveryStore {
 public:
  meteredWebhookDeliveryStore(WebhookDeliveryStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<WebhookDeliveryCreateResult> EnqueueDelivery(
      const Context& ctx, const core::WebhookDelivery& delivery) override {
    return rec_->Record(CallID::kEnqueueDelivery,
                        [&] { return inner_->EnqueueDelivery(ctx, delivery); });
  }
  Result<core::WebhookDelivery> GetDelivery(const Context& ctx, const std::string& id) override {
    return rec_->Record(CallID::kGetDelivery, [&] { return inner_->GetDelivery(ctx, id); });
  }
  Result<std::vector<core::WebhookDelivery>> PickPendingDeliveries(const Context& ctx,
                                                                   std::int64_t limit,
                                                                   Time now) override {
    return rec_->Record(CallID::kPickPendingDeliveries,
                        [&] { return inner_->PickPendingDeliveries(ctx, limit, now); });
  }
  Result<core::WebhookDelivery> RecordOutcome(const Context& ctx, const std::string& id,
                                              const core::WebhookDeliveryStatus& status,
                                              std::int64_t statusCode, const std::string& lastErr,
                                              Time nextAttemptAt, Time now) override {
    return rec_->Record(CallID::kRecordOutcome, [&] {
      return inner_->RecordOutcome(ctx, id, status, statusCode, lastErr, nextAttemptAt, now);
    });
  }
  Result<std::optional<core::WebhookDelivery>> StartDelivery(const Context& ctx,
                                                             const std::string& id,
                                                             Time now) override {
    return rec_->Record(CallID::kStartDelivery,
                        [&] { return inner_->StartDelivery(ctx, id, now); });
  }

 private:
  WebhookDeliveryStore* inner_;
  callRecorder* rec_;
};

class meteredProviderConfigStore final : public ProviderConfigStore {
 public:
  meteredProviderConfigStore(ProviderConfigStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::optional<provider::Config>> GetProviderConfig(
      const Context& ctx, const provider::ProviderID& id) override {
    return rec_->Record(CallID::kGetProviderConfig,
                        [&] { return inner_->GetProviderConfig(ctx, id); });
  }
  Result<std::vector<provider::Config>> ListProviderConfigs(const Context& ctx) override {
    return rec_->Record(CallID::kListProviderConfigs,
                        [&] { return inner_->ListProviderConfigs(ctx); });
  }
  Result<provider::Config> SaveProviderConfig(const Context& ctx,
                                              const provider::Config& cfg) override {
    return rec_->Record(CallID::kSaveProviderConfig,
                        [&] { return inner_->SaveProviderConfig(ctx, cfg); });
  }

 private:
  ProviderConfigStore* inner_;
  callRecorder* rec_;
};

class meteredLeaseRecoveryStore final : public LeaseRecoveryStore {
 public:
  meteredLeaseRecoveryStore(LeaseRecoveryStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::optional<HeldLease>> AcquireHeldLease(const Context& ctx, const std::string& repoID,
                                                    Time now, Duration ttl) override {
    return rec_->Record(CallID::kAcquireHeldLease,
                        [&] { return inner_->AcquireHeldLease(ctx, repoID, now, ttl); });
  }
  Result<core::WorkspaceLease> RenewLease(const Context& ctx, const std::string& id, Time now,
                                          Duration ttl) override {
    return rec_->Record(CallID::kRenewLease, [&] { return inner_->RenewLease(ctx, id, now, ttl); });
  }
  Result<HeldLease> RenewHeldLease(const Context& ctx, const HeldLease& lease, Time now,
                                   Duration ttl) override {
    return rec_->Record(CallID::kRenewHeldLease,
                        [&] { return inner_->RenewHeldLease(ctx, lease, now, ttl); });
  }
  Result<std::vector<core::WorkspaceLease>> ReclaimExpiredLeases(const Context& ctx, Time now,
                                                                 std::int64_t limit) override {
    return rec_->Record(CallID::kReclaimExpiredLeases,
                        [&] { return inner_->ReclaimExpiredLeases(ctx, now, limit); });
  }
  Result<core::WorkspaceLease> ReleaseHeldLease(const Context& ctx, const HeldLease& lease,
                                                const LeaseRelease& release) override {
    return rec_->Record(CallID::kReleaseHeldLease,
                        [&] { return inner_->ReleaseHeldLease(ctx, lease, release); });
  }

 private:
  LeaseRecoveryStore* inner_;
  callRecorder* rec_;
};

class meteredOperationQueueStore final : public OperationQueueStore {
 public:
  meteredOperationQueueStore(OperationQueueStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::vector<core::Operation>> PickQueuedOperations(const Context& ctx, Time now,
                                                            std::int64_t limit) override {
    return rec_->Record(CallID::kPickQueuedOperations,
                        [&] { return inner_->PickQueuedOperations(ctx, now, limit); });
  }
  Result<std::vector<core::Operation>> PickQueuedAgentRunOperations(const Context& ctx, Time now,
                                                                    std::int64_t limit) override {
    return rec_->Record(CallID::kPickQueuedAgentRunOperations,
                        [&] { return inner_->PickQueuedAgentRunOperations(ctx, now, limit); });
  }
  Result<std::vector<core::Operation>> ListStaleOperations(const Context& ctx, Time runningSince,
                                                           std::int64_t limit) override {
    return rec_->Record(CallID::kListStaleOperations,
                        [&] { return inner_->ListStaleOperations(ctx, runningSince, limit); });
  }
  Result<std::vector<core::Operation>> FailStaleOperations(const Context& ctx, Time runningSince,
                                                           Time now, std::int64_t limit) override {
    return rec_->Record(CallID::kFailStaleOperations,
                        [&] { return inner_->FailStaleOperations(ctx, runningSince, now, limit); });
  }
  Result<core::Operation> SucceedRunningOperation(const Context& ctx, const std::string& id,
                                                  Time now) override {
    return rec_->Record(CallID::kSucceedRunningOperation,
                        [&] { return inner_->SucceedRunningOperation(ctx, id, now); });
  }
  Result<core::Operation> FailRunningOperation(const Context& ctx, const std::string& id,
                                               Time now) override {
    return rec_->Record(CallID::kFailRunningOperation,
                        [&] { return inner_->FailRunningOperation(ctx, id, now); });
  }

 private:
  OperationQueueStore* inner_;
  callRecorder* rec_;
};

class meteredOperationHeartbeatStore final : public OperationHeartbeatStore {
 public:
  meteredOperationHeartbeatStore(OperationHeartbeatStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Error HeartbeatOperation(const Context& ctx, const std::string& id, Time now) override {
    return rec_->Record(CallID::kHeartbeatOperation,
                        [&] { return inner_->HeartbeatOperation(ctx, id, now); });
  }

 private:
  OperationHeartbeatStore* inner_;
  callRecorder* rec_;
};

class meteredLeaseCleaningStore final : public LeaseCleaningStore {
 public:
  meteredLeaseCleaningStore(LeaseCleaningStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::vector<core::WorkspaceLease>> ListDirtyLeases(const Context& ctx,
                                                            const std::string& repoID,
                                                            std::int64_t limit) override {
    return rec_->Record(CallID::kListDirtyLeases,
                        [&] { return inner_->ListDirtyLeases(ctx, repoID, limit); });
  }
  Result<core::WorkspaceLease> MarkLeaseCleaned(const Context& ctx, const std::string& id,
                                                Time now) override {
    return rec_->Record(CallID::kMarkLeaseCleaned,
                        [&] { return inner_->MarkLeaseCleaned(ctx, id, now); });
  }

 private:
  LeaseCleaningStore* inner_;
  callRecorder* rec_;
};

class meteredBranchWatchAdminStore final : public BranchWatchAdminStore {
 public:
  meteredBranchWatchAdminStore(BranchWatchAdminStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::vector<core::BranchWatch>> ListBranchWatches(
      const Context& ctx, const std::optional<std::string>& repoID) override {
    return rec_->Record(CallID::kListBranchWatches,
                        [&] { return inner_->ListBranchWatches(ctx, repoID); });
  }

 private:
  BranchWatchAdminStore* inner_;
  callRecorder* rec_;
};

class meteredProviderDeliveryAdminStore final : public ProviderDeliveryAdminStore {
 public:
  meteredProviderDeliveryAdminStore(ProviderDeliveryAdminStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<bool> DeleteDelivery(const Context& ctx, const std::string& provider,
                              const std::string& dedupeKey) override {
    return rec_->Record(CallID::kDeleteDelivery,
                        [&] { return inner_->DeleteDelivery(ctx, provider, dedupeKey); });
  }

 private:
  ProviderDeliveryAdminStore* inner_;
  callRecorder* rec_;
};

class meteredEventRelayStore final : public EventRelayStore {
 public:
  meteredEventRelayStore(EventRelayStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::vector<RelayEvent>> ClaimEvents(const Context& ctx,
                                              const ClaimRequest& request) override {
    return rec_->Record(CallID::kClaimEvents, [&] { return inner_->ClaimEvents(ctx, request); });
  }
  Result<RelayEvent> MarkEventPublished(const Context& ctx, const EventClaim& claim,
                                        Time now) override {
    return rec_->Record(CallID::kMarkEventPublished,
                        [&] { return inner_->MarkEventPublished(ctx, claim, now); });
  }
  Result<EventMarkResult> MarkEventsPublished(const Context& ctx,
                                              std::span<const EventClaim> claims,
                                              Time now) override {
    return rec_->Record(CallID::kMarkEventsPublished,
                        [&] { return inner_->MarkEventsPublished(ctx, claims, now); });
  }
  Result<RelayEvent> ReleaseEventClaim(const Context& ctx, const EventClaim& claim,
                                       const EventRetry& retry, Time now) override {
    return rec_->Record(CallID::kReleaseEventClaim,
                        [&] { return inner_->ReleaseEventClaim(ctx, claim, retry, now); });
  }
  Result<std::vector<RelayEvent>> ListDeadEvents(const Context& ctx, std::int64_t limit) override {
    return rec_->Record(CallID::kListDeadEvents,
                        [&] { return inner_->ListDeadEvents(ctx, limit); });
  }
  Result<RelayEvent> RequeueDeadEvent(const Context& ctx, const std::string& eventID,
                                      Time now) override {
    return rec_->Record(CallID::kRequeueDeadEvent,
                        [&] { return inner_->RequeueDeadEvent(ctx, eventID, now); });
  }

 private:
  EventRelayStore* inner_;
  callRecorder* rec_;
};

class meteredWebhookQueueStore final : public WebhookQueueStore {
 public:
  meteredWebhookQueueStore(WebhookQueueStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::vector<ClaimedDelivery>> ClaimDeliveries(const Context& ctx,
                                                       const ClaimRequest& request) override {
    return rec_->Record(CallID::kClaimDeliveries,
                        [&] { return inner_->ClaimDeliveries(ctx, request); });
  }
  Result<ClaimedDelivery> RecordClaimedOutcome(const Context& ctx, const DeliveryClaim& claim,
                                               const DeliveryOutcome& outcome, Time now) override {
    return rec_->Record(CallID::kRecordClaimedOutcome,
                        [&] { return inner_->RecordClaimedOutcome(ctx, claim, outcome, now); });
  }
  Result<std::vector<ClaimedDelivery>> RescueStalledDeliveries(const Context& ctx,
                                                               Time stalledSince, Time now,
                                                               std::int64_t limit,
                                                               std::int64_t maxAttempts) override {
    return rec_->Record(CallID::kRescueStalledDeliveries, [&] {
      return inner_->RescueStalledDeliveries(ctx, stalledSince, now, limit, maxAttempts);
    });
  }
  Result<std::vector<ClaimedDelivery>> ListDeadDeliveries(const Context& ctx,
                                                          std::int64_t limit) override {
    return rec_->Record(CallID::kListDeadDeliveries,
                        [&] { return inner_->ListDeadDeliveries(ctx, limit); });
  }
  Result<ClaimedDelivery> RequeueDeadDelivery(const Context& ctx, const std::string& id,
                                              Time now) override {
    return rec_->Record(CallID::kRequeueDeadDelivery,
                        [&] { return inner_->RequeueDeadDelivery(ctx, id, now); });
  }

 private:
  WebhookQueueStore* inner_;
  callRecorder* rec_;
};

class meteredOperationClaimStore final : public OperationClaimStore {
 public:
  meteredOperationClaimStore(OperationClaimStore* inner, callRecorder* rec) noexcept
      : inner_(inner), rec_(rec) {}
  Result<std::vector<std::string>> HeartbeatOperations(const Context& ctx,
                                                       std::span<const std::string> ids,
                                                       Time now) override {
    return rec_->Record(CallID::kHeartbeatOperations,
                        [&] { return inner_->HeartbeatOperations(ctx, ids, now); });
  }
  Result<core::Operation> GiveBackOperation(const Context& ctx, const std::string& id,
                                            Time now) override {
    return rec_->Record(CallID::kGiveBackOperation,
                        [&] { return inner_->GiveBackOperation(ctx, id, now); });
  }
  Result<std::vector<std::string>> GiveBackOperations(const Context& ctx,
                                                      std::span<const std::string> ids,
                                                      Time now) override {
    return rec_->Record(CallID::kGiveBackOperations,
                        [&] { return inner_->GiveBackOperations(ctx, ids, now); });
  }

 private:
  OperationClaimStore* inner_;
  callRecorder* rec_;
};

// The recording interfaces of one store set, over the stores that `src` hands out (anything
// with the accessors of UnitStores).
struct meteredSet {
  template <typename S>
  meteredSet(S& src, callRecorder* rec) noexcept
      : repos(src.Repos(), rec),
        leases(src.WorkspaceLeases(), rec),
        ops(src.Operations(), rec),
        opEvents(src.OperationEvents(), rec),
        watches(src.BranchWatches(), rec),
        cursors(src.RevisionCursors(), rec),
        deliveries(src.ProviderDeliveries(), rec),
        agentRunInputs(src.AgentRunInputs(), rec),
        webhookDeliveries(src.WebhookDeliveries(), rec),
        providerConfigs(src.ProviderConfigs(), rec),
        leaseRecovery(src.LeaseRecovery(), rec),
        opQueue(src.OperationQueue(), rec),
        opHeartbeats(src.OperationHeartbeats(), rec),
        opClaims(src.OperationClaims(), rec),
        leaseCleaning(src.LeaseCleaning(), rec),
        watchAdmin(src.BranchWatchAdmin(), rec),
        deliveryAdmin(src.ProviderDeliveryAdmin(), rec),
        eventRelay(src.EventRelay(), rec),
        webhookQueue(src.WebhookQueue(), rec) {}

  meteredRepoStore repos;
  meteredWorkspaceLeaseStore leases;
  meteredOperationStore ops;
  meteredOperationEventStore opEvents;
  meteredBranchWatchStore watches;
  meteredRevisionCursorStore cursors;
  meteredProviderDeliveryStore deliveries;
  meteredAgentRunInputStore agentRunInputs;
  meteredWebhookDeliveryStore webhookDeliveries;
  meteredProviderConfigStore providerConfigs;
  meteredLeaseRecoveryStore leaseRecovery;
  meteredOperationQueueStore opQueue;
  meteredOperationHeartbeatStore opHeartbeats;
  meteredOperationClaimStore opClaims;
  meteredLeaseCleaningStore leaseCleaning;
  meteredBranchWatchAdminStore watchAdmin;
  meteredProviderDeliveryAdminStore deliveryAdmin;
  meteredEventRelayStore eventRelay;
  meteredWebhookQueueStore webhookQueue;
};

// A unit of work whose stores record their calls; nested units are made by the unit beneath,
// which records them too.
class meteredUnit final : public UnitStores {
 public:
  meteredUnit(UnitStores& inner, callRecorder* rec) noexcept : inner_(inner), set_(inner, rec) {}
  RepoStore* Repos() noexcept override { return &set_.repos; }
  WorkspaceLeaseStore* WorkspaceLeases() noexcept override { return &set_.leases; }
  OperationStore* Operations() noexcept override { return &set_.ops; }
  OperationEventStore* OperationEvents() noexcept override { return &set_.opEvents; }
  BranchWatchStore* BranchWatches() noexcept override { return &set_.watches; }
  RevisionCursorStore* RevisionCursors() noexcept override { return &set_.cursors; }
  ProviderDeliveryStore* ProviderDeliveries() noexcept override { return &set_.deliveries; }
  AgentRunInputStore* AgentRunInputs() noexcept override { return &set_.agentRunInputs; }
  WebhookDeliveryStore* WebhookDeliveries() noexcept override { return &set_.webhookDeliveries; }
  ProviderConfigStore* ProviderConfigs() noexcept override { return &set_.providerConfigs; }
  LeaseRecoveryStore* LeaseRecovery() noexcept override { return &set_.leaseRecovery; }
  OperationQueueStore* OperationQueue() noexcept override { return &set_.opQueue; }
  OperationHeartbeatStore* OperationHeartbeats() noexcept override { return &set_.opHeartbeats; }
  OperationClaimStore* OperationClaims() noexcept override { return &set_.opClaims; }
  LeaseCleaningStore* LeaseCleaning() noexcept override { return &set_.leaseCleaning; }
  BranchWatchAdminStore* BranchWatchAdmin() noexcept override { return &set_.watchAdmin; }
  ProviderDeliveryAdminStore* ProviderDeliveryAdmin() noexcept override {
    return &set_.deliveryAdmin;
  }
  EventRelayStore* EventRelay() noexcept override { return &set_.eventRelay; }
  WebhookQueueStore* WebhookQueue() noexcept override { return &set_.webhookQueue; }
  Error Transact(const Context& ctx, UnitFn fn) override { return inner_.Transact(ctx, fn); }

 private:
  UnitStores& inner_;
  meteredSet set_;
};

// The recording of calls: the accessors hand out the recording interfaces of `set`, each over
// the PostgreSQL store that the accessor returned before.
struct PgStore::Metered final : public StoreMetrics {
  // The stores beneath, under the accessor names meteredSet reads.
  struct Raw {
    PgStore* s;
    RepoStore* Repos() const noexcept { return s->repos.get(); }
    WorkspaceLeaseStore* WorkspaceLeases() const noexcept { return s->leases.get(); }
    OperationStore* Operations() const noexcept { return s->ops.get(); }
    OperationEventStore* OperationEvents() const noexcept { return s->opEvents.get(); }
    BranchWatchStore* BranchWatches() const noexcept { return s->watches.get(); }
    RevisionCursorStore* RevisionCursors() const noexcept { return s->cursors.get(); }
    ProviderDeliveryStore* ProviderDeliveries() const noexcept { return s->deliveries.get(); }
    AgentRunInputStore* AgentRunInputs() const noexcept { return s->agentRunInputs.get(); }
    WebhookDeliveryStore* WebhookDeliveries() const noexcept { return s->webhookDeliveries.get(); }
    ProviderConfigStore* ProviderConfigs() const noexcept { return s->providerConfigs.get(); }
    LeaseRecoveryStore* LeaseRecovery() const noexcept { return s->leases.get(); }
    OperationQueueStore* OperationQueue() const noexcept { return s->ops.get(); }
    OperationHeartbeatStore* OperationHeartbeats() const noexcept { return s->ops.get(); }
    OperationClaimStore* OperationClaims() const noexcept { return s->ops.get(); }
    LeaseCleaningStore* LeaseCleaning() const noexcept { return s->leases.get(); }
    BranchWatchAdminStore* BranchWatchAdmin() const noexcept { return s->watches.get(); }
    ProviderDeliveryAdminStore* ProviderDeliveryAdmin() const noexcept {
      return s->deliveries.get();
    }
    EventRelayStore* EventRelay() const noexcept { return s->eventRelay.get(); }
    WebhookQueueStore* WebhookQueue() const noexcept { return s->webhookQueue.get(); }
  };

  explicit Metered(PgStore* s) : store(s), raw{s}, set(raw, &recorder) {}

  void SetRecording(bool on) noexcept override { recorder.SetEnabled(on); }
  bool Recording() const noexcept override { return recorder.Enabled(); }
  void SetObserver(CallObserver* observer) noexcept override { recorder.SetObserver(observer); }
  CallFigures Calls() const override { return recorder.Figures(); }
  pg::PoolFigures Pool() const noexcept override { return store->pool->Figures(); }

  callRecorder recorder;
  PgStore* store;
  Raw raw;
  meteredSet set;
};

}  // namespace velk::storage

// Store interfaces that record every call (its name, latency and outcome) in a callRecorder
// and hand it, unchanged, to the store beneath. Package-private: PgStore and its units hand
// these out in place of the PostgreSQL stores.
#pragma once

#include "storage/metering/call_recorder.hpp"
#include "storage/metering/store_calls.hpp"
#include "storage/postgres/substores.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/admin.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/stores.hpp"
#include "velk/storage/unit.hpp"

namespace velk::storage {

// One recording class per interface of the list (meteredRepoStore, ...), with one method per
// call.
// clang-format off
#define VELK_METERED_STORE(store, calls)                                                   \
  class metered##store final : public store {                                              \
   public:                                                                                 \
    metered##store(store* inner, callRecorder* rec) noexcept : inner_(inner), rec_(rec) {} \
    calls                                                                                  \
                                                                                           \
   private:                                                                                \
    store* inner_;                                                                         \
    callRecorder* rec_;                                                                    \
  };
// Both params and args carry their own parentheses, so inner_->name args expands to a complete
// call. The lambda captures by reference, which works because Record runs it before returning. A
// call added to the list gets its CallID, its name and this method together, and an override that
// does not match the interface fails to compile.
#define VELK_METERED_CALL(ret, name, params, args)                           \
  ret name params override {                                                 \
    return rec_->Record(CallID::k##name, [&] { return inner_->name args; }); \
  }
// clang-format on
VELK_STORE_CALLS(VELK_METERED_STORE, VELK_METERED_CALL)
#undef VELK_METERED_CALL
#undef VELK_METERED_STORE

// The recording interfaces of one store set, over the stores that `src` hands out (anything
// with the accessors of UnitStores).
struct meteredSet {
  // Each accessor is called once, here, and the pointer it returns is kept for the life of the
  // set. The stores of src must therefore exist by now and outlive the set, and a store replaced
  // later would not be noticed. src itself is not kept. The one recorder is shared by these
  // interfaces, so their calls land in the same figures.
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
        webhookQueue(src.WebhookQueue(), rec),
        lifecycle(src.OperationLifecycle(), rec) {}

  // The recording stores are held by value and handed out by address, so a set must stay where it
  // is while callers hold pointers into it.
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
  // A wrapper of its own even where the store beneath is the same object as that of leases,
  // because each wrapper implements a single interface.
  meteredLeaseRecoveryStore leaseRecovery;
  meteredOperationQueueStore opQueue;
  meteredOperationHeartbeatStore opHeartbeats;
  meteredOperationClaimStore opClaims;
  meteredLeaseCleaningStore leaseCleaning;
  meteredBranchWatchAdminStore watchAdmin;
  meteredProviderDeliveryAdminStore deliveryAdmin;
  meteredEventRelayStore eventRelay;
  meteredWebhookQueueStore webhookQueue;
  meteredOperationLifecycleStore lifecycle;
};

// A unit of work whose stores record their calls; nested units are made by the unit beneath,
// which records them too.
class meteredUnit final : public UnitStores {
 public:
  // The set asks the inner unit for its stores here, so that unit must be ready to hand them out
  // before it is wrapped.
  meteredUnit(UnitStores& inner, callRecorder* rec) noexcept : inner_(inner), set_(inner, rec) {}
  // Points into set_, so the caller must not use it after this unit is gone. The same goes for the
  // other accessors.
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
  OperationLifecycleStore* OperationLifecycle() noexcept override { return &set_.lifecycle; }
  // Passed on without Record, so this wrapper adds no count or latency for the nested unit as a
  // whole. The function is given whatever stores the inner unit makes for it, not those of set_.
  Error Transact(const Context& ctx, UnitFn fn) override { return inner_.Transact(ctx, fn); }

 private:
  // Borrowed: both this reference and the store pointers in set_ rely on the inner unit outliving
  // this object.
  UnitStores& inner_;
  meteredSet set_;
};

// The recording of calls: the accessors hand out the recording interfaces of `set`, each over
// the PostgreSQL store that the accessor returned before.
struct PgStore::Metered final : public StoreMetrics {
  // The stores beneath, under the accessor names meteredSet reads.
  struct Raw {
    // Borrowed from Metered, which is built for this same store.
    PgStore* s;
    // Reads the member directly and not through the accessor of PgStore, which hands out the
    // recording interface; going through that would wrap the recorder around itself.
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
    // The lease store implements three interfaces (leases, recovery and cleaning), so three
    // wrappers end at one object and the pointer is converted to the base asked for.
    LeaseRecoveryStore* LeaseRecovery() const noexcept { return s->leases.get(); }
    OperationQueueStore* OperationQueue() const noexcept { return s->ops.get(); }
    OperationHeartbeatStore* OperationHeartbeats() const noexcept { return s->ops.get(); }
    // The operation store likewise stands behind four accessors: operations, queue, heartbeats and
    // claims. A change to its state is seen through each of them.
    OperationClaimStore* OperationClaims() const noexcept { return s->ops.get(); }
    LeaseCleaningStore* LeaseCleaning() const noexcept { return s->leases.get(); }
    BranchWatchAdminStore* BranchWatchAdmin() const noexcept { return s->watches.get(); }
    ProviderDeliveryAdminStore* ProviderDeliveryAdmin() const noexcept {
      // The same object as ProviderDeliveries returns, seen through its admin interface.
      return s->deliveries.get();
    }
    EventRelayStore* EventRelay() const noexcept { return s->eventRelay.get(); }
    WebhookQueueStore* WebhookQueue() const noexcept { return s->webhookQueue.get(); }
    OperationLifecycleStore* OperationLifecycle() const noexcept { return s->lifecycle.get(); }
  };

  // Building the set reads the store members of s through raw, so PgStore must have created them
  // before it makes its Metered.
  explicit Metered(PgStore* s) : store(s), raw{s}, set(raw, &recorder) {}

  // Turning recording off keeps the figures gathered so far. While it is off the observer is not
  // called either, but a failed call is still reported to the unit of work running on the thread.
  void SetRecording(bool on) noexcept override { recorder.SetEnabled(on); }
  bool Recording() const noexcept override { return recorder.Enabled(); }
  // Null stops the notifications. A call in progress may already have loaded the old pointer, so
  // an observer must stay alive until the calls running at the time of the change have finished.
  void SetObserver(CallObserver* observer) noexcept override { recorder.SetObserver(observer); }
  CallFigures Calls() const override { return recorder.Figures(); }
  // Comes straight from the pool and not from the recorder, so it does not depend on whether
  // recording is on.
  pg::PoolFigures Pool() const noexcept override { return store->pool->Figures(); }

  // Must be declared before set, whose wrappers keep its address: members are built in this order
  // and destroyed in reverse, so the recorder outlives them.
  callRecorder recorder;
  PgStore* store;
  // Also declared before set, since the constructor passes it on to be read while set is being
  // built.
  Raw raw;
  meteredSet set;
};

}  // namespace velk::storage

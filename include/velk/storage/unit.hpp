// A unit of work: several store calls in one transaction, so that a change and the outbox event
// that announces it are stored together or not at all. PgStore::Transact begins a transaction
// on one pooled connection and hands the caller's function the store interfaces bound to it;
// the transaction commits when the function returns success and rolls back when it returns an
// error or throws.
//
// Inside a unit:
//   - Every call of the ten store contracts and of the recovery interfaces may be made, through
//     the UnitStores the function receives (not through the PgStore's own accessors, whose calls
//     run outside the unit, each on a connection of its own). Waiters, migrations, Ping and
//     Close are not part of a unit.
//   - A call that begins a transaction of its own (AcquireAvailableLease) gets a nested one, a
//     savepoint, and keeps its all-or-nothing promise.
//   - Calls whose contract turns a refused write into an answer (CreateOperation repeated with
//     its idempotency key, CreateRepo and SaveLease on an existing id) run under a savepoint of
//     their own: the refusal undoes only that call, and the unit goes on.
//   - Any other call that fails on the server leaves the transaction aborted: every later call
//     of the unit fails at once, without a round trip, with ErrUnitFailed, whose text names the
//     first failure, and the unit cannot commit (its commit is refused with ErrUnitFailed too).
//     So does a call under a savepoint of its own whose savepoint could not be released (its
//     context ended between its statement and the release): it reports its failure, and what it
//     wrote is never committed with the unit. To go on after a call that may fail, make it in a
//     nested unit (UnitStores::Transact): its failure rolls back to the nested unit's start and
//     leaves the enclosing unit usable.
//   - The context bounds the whole unit. When it ends before the commit, the unit rolls back and
//     returns the context's error, whatever the function returned.
//   - Claims stay held until the unit ends: a row picked with SKIP LOCKED inside a unit is passed
//     over by other pickers until then, and comes back queued if the unit rolls back. So do the
//     queue's wake-ups: they are sent when the unit commits.
//
// A UnitStores is valid only while the function it was handed to runs, on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/export.hpp"
#include "velk/storage/admin.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage {

// A call made in a unit whose transaction an earlier call's failure left aborted, and the commit
// of such a unit (nothing was committed). The text names the call that failed first.
VELK_EXPORT inline constexpr Sentinel ErrUnitFailed{"unit of work failed"};
// A unit's COMMIT whose answer never came back (the connection died, or the context ended while
// it was on its way): it may or may not have committed, and the caller must read the state
// back to know. The cause stays reachable beneath it.
VELK_EXPORT inline constexpr Sentinel ErrCommitOutcomeUnknown{"commit outcome unknown"};
// PgStore::TransactWithRetry ran the unit as many times as it was allowed, and the server
// refused the last run for a conflict too (the refusal stays reachable beneath it).
VELK_EXPORT inline constexpr Sentinel ErrUnitRetriesExhausted{"unit of work retries exhausted"};

// How a unit sees the changes other transactions commit while it runs.
enum class UnitIsolation {
  // Each statement sees what was committed before it began (the default).
  ReadCommitted,
  // Every statement sees the snapshot taken at the unit's first statement; a write to a row that
  // another transaction changed since fails with SQLSTATE 40001.
  RepeatableRead,
  // As if the units ran one after another; the server refuses (40001) a unit that could not be
  // placed so.
  Serializable,
};

struct UnitOptions {
  UnitIsolation Isolation = UnitIsolation::ReadCommitted;
};

// How PgStore::TransactWithRetry reruns a unit that the server refused with a serialization
// failure (40001) or a deadlock (40P01).
struct UnitRetry {
  // Runs in all, the first included.
  int MaxAttempts = 5;
  // The pause before the second run; it doubles for each further run, up to MaxBackoff, and each
  // pause is drawn at random between half of it and all of it.
  Duration FirstBackoff = std::chrono::milliseconds(5);
  Duration MaxBackoff = std::chrono::milliseconds(500);
};

class UnitStores;

// A reference to the caller's function, valid for the call it is passed to; it allocates
// nothing. Any callable taking UnitStores& and returning Error converts to it.
class VELK_EXPORT UnitFn {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, UnitFn> &&
           std::is_invocable_r_v<Error, F&, UnitStores&>) UnitFn(F&& fn)
  noexcept  // NOLINT(google-explicit-constructor, bugprone-forwarding-reference-overload)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* obj, UnitStores& stores) -> Error {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(obj), stores);
        }) {}

  Error operator()(UnitStores& stores) const { return call_(obj_, stores); }

 private:
  void* obj_;
  Error (*call_)(void*, UnitStores&);
};

// The store interfaces bound to one unit's transaction.
class VELK_EXPORT UnitStores {
 public:
  virtual RepoStore* Repos() noexcept = 0;
  virtual WorkspaceLeaseStore* WorkspaceLeases() noexcept = 0;
  virtual OperationStore* Operations() noexcept = 0;
  virtual OperationEventStore* OperationEvents() noexcept = 0;
  virtual BranchWatchStore* BranchWatches() noexcept = 0;
  virtual RevisionCursorStore* RevisionCursors() noexcept = 0;
  virtual ProviderDeliveryStore* ProviderDeliveries() noexcept = 0;
  virtual AgentRunInputStore* AgentRunInputs() noexcept = 0;
  virtual WebhookDeliveryStore* WebhookDeliveries() noexcept = 0;
  virtual ProviderConfigStore* ProviderConfigs() noexcept = 0;
  virtual LeaseRecoveryStore* LeaseRecovery() noexcept = 0;
  virtual OperationQueueStore* OperationQueue() noexcept = 0;
  virtual OperationHeartbeatStore* OperationHeartbeats() noexcept = 0;
  virtual OperationClaimStore* OperationClaims() noexcept = 0;
  virtual LeaseCleaningStore* LeaseCleaning() noexcept = 0;
  virtual BranchWatchAdminStore* BranchWatchAdmin() noexcept = 0;
  virtual ProviderDeliveryAdminStore* ProviderDeliveryAdmin() noexcept = 0;
  virtual EventRelayStore* EventRelay() noexcept = 0;
  virtual WebhookQueueStore* WebhookQueue() noexcept = 0;
  virtual OperationLifecycleStore* OperationLifecycle() noexcept = 0;

  // A nested unit: runs `fn` under a savepoint of this unit. Its success keeps what it did as
  // part of this unit (committed or not with it); its error or exception undoes only what it
  // did, and this unit stays usable. Returns what `fn` returned, or why the savepoint could not
  // be taken or released.
  virtual Error Transact(const Context& ctx, UnitFn fn) = 0;

 protected:
  UnitStores() = default;
  UnitStores(const UnitStores&) = default;
  UnitStores& operator=(const UnitStores&) = default;
  ~UnitStores() = default;
};

// True when `err` carries a serialization failure (40001) or a deadlock (40P01) from the server:
// the whole unit may succeed when run again.
VELK_EXPORT bool IsRetryableUnitError(const Error& err);

}  // namespace velk::storage

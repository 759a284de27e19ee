// What a production worker needs beyond the lease and operation contracts: recovering claims
// whose holder died (expired leases, stale running operations), heartbeats that keep a long
// operation from being taken for dead, returning cleaned workspaces, a lease release that
// cannot free someone else's lease, claiming operations in batches, and waiting for work
// without polling. These are interfaces of their own, so that the existing store interfaces and
// their fakes stay as they are; the PostgreSQL stores implement them and PgStore hands them out.
// Implementations must allow concurrent calls; an OperationWaiter is used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/model.hpp"
#include "velk/export.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage {

// A renewal or fenced release of a lease that its caller no longer holds: the slot is not
// leased, its lease has expired, or it was reclaimed and acquired again since.
VELK_EXPORT inline constexpr Sentinel ErrLeaseNotHeld{"workspace lease not held"};

// A call that needs the recovery migration on a schema without it (or with an older version of
// it): apply RecoveryMigration() with PgStore::ApplyMigration and call again. Nothing changed.
VELK_EXPORT inline constexpr Sentinel ErrRecoveryMigrationMissing{"recovery migration not applied"};

// A lease as its holder knows it: the slot and the generation of the acquisition that handed
// it out. Each move of a slot into "leased" makes a new generation, so the pair names one
// acquisition, where the slot id alone names every acquisition of that slot.
struct HeldLease {
  core::WorkspaceLease Lease{};
  std::int64_t Generation = 0;
  bool operator==(const HeldLease&) const = default;
};

// Expiry, renewal and fencing of workspace leases. The calls that return or take a generation
// need the recovery migration (RecoveryMigration() in migration_texts.hpp) on top of the initial
// one.
class VELK_EXPORT LeaseRecoveryStore {
 public:
  virtual ~LeaseRecoveryStore() = default;
  // AcquireAvailableLease that also returns the acquisition's generation.
  virtual Result<std::optional<HeldLease>> AcquireHeldLease(const Context& ctx,
                                                            const std::string& repoID, Time now,
                                                            Duration ttl) = 0;
  // Moves the expiry of a leased slot to now + ttl while its lease has not expired at `now`;
  // otherwise ErrLeaseNotHeld (ErrLeaseNotFound for an unknown id). Whoever holds the slot.
  virtual Result<core::WorkspaceLease> RenewLease(const Context& ctx, const std::string& id,
                                                  Time now, Duration ttl) = 0;
  // RenewLease fenced by the generation: refused as well when the slot was acquired again.
  virtual Result<HeldLease> RenewHeldLease(const Context& ctx, const HeldLease& lease, Time now,
                                           Duration ttl) = 0;
  // Moves up to `limit` leased slots whose expiry is at or before `now` to "dirty" (what their
  // workspace holds is unknown) and returns them, earliest expiry first. Slots that another
  // call has locked are skipped, never waited for.
  virtual Result<std::vector<core::WorkspaceLease>> ReclaimExpiredLeases(const Context& ctx,
                                                                         Time now,
                                                                         std::int64_t limit) = 0;
  // ReleaseLease fenced by the generation: ErrLeaseNotHeld when the slot is no longer leased
  // under that generation (released, reclaimed, or reclaimed and acquired again).
  virtual Result<core::WorkspaceLease> ReleaseHeldLease(const Context& ctx, const HeldLease& lease,
                                                        const LeaseRelease& release) = 0;
};

// Claiming queued operations in batches, and failing operations whose worker went silent.
class VELK_EXPORT OperationQueueStore {
 public:
  virtual ~OperationQueueStore() = default;
  // Claims up to `limit` of the oldest queued operations (creation order) in one statement and
  // returns them running, in that order; each operation goes to at most one caller. Empty when
  // nothing is queued or every queued row is being claimed by another caller.
  virtual Result<std::vector<core::Operation>> PickQueuedOperations(const Context& ctx, Time now,
                                                                    std::int64_t limit) = 0;
  // The same among agent runs only.
  virtual Result<std::vector<core::Operation>> PickQueuedAgentRunOperations(const Context& ctx,
                                                                            Time now,
                                                                            std::int64_t limit) = 0;
  // Running operations whose last sign of life is before `runningSince`, oldest first. The
  // last sign of life is the later of the last change (UpdatedAt) and the last heartbeat
  // (OperationHeartbeatStore); needs the recovery migration.
  virtual Result<std::vector<core::Operation>> ListStaleOperations(const Context& ctx,
                                                                   Time runningSince,
                                                                   std::int64_t limit) = 0;
  // Moves up to `limit` of those to "failed" (updated at `now`) and returns the ones it moved,
  // oldest first. Compare-and-set on "running": an operation that moved on or heartbeated
  // meanwhile is left alone, and a worker that finishes one of them later is refused ("no
  // longer in state").
  virtual Result<std::vector<core::Operation>> FailStaleOperations(const Context& ctx,
                                                                   Time runningSince, Time now,
                                                                   std::int64_t limit) = 0;
  // The end of a claimed operation in one statement: a compare-and-set from "running", where
  // SucceedOperation and FailOperation first read the state. Refused with ErrInvalidOperation
  // ("no longer in state running") when it is not running, ErrOperationNotFound for an unknown
  // id; the explaining read happens only then.
  virtual Result<core::Operation> SucceedRunningOperation(const Context& ctx, const std::string& id,
                                                          Time now) = 0;
  virtual Result<core::Operation> FailRunningOperation(const Context& ctx, const std::string& id,
                                                       Time now) = 0;
};

// Liveness of claimed operations: the worker running a long operation says it is alive, so
// that the stale calls of OperationQueueStore leave the operation to it. Needs the recovery
// migration.
class VELK_EXPORT OperationHeartbeatStore {
 public:
  virtual ~OperationHeartbeatStore() = default;
  // Records `now` as the operation's last heartbeat (a heartbeat never moves it back, and
  // UpdatedAt is left alone), in one statement that is a compare-and-set on "running".
  // Refused with ErrInvalidOperation ("no longer in state running") when it is not running
  // (failed as stale, cancelled, finished): its worker should stop. ErrOperationNotFound for an
  // unknown id.
  virtual Error HeartbeatOperation(const Context& ctx, const std::string& id, Time now) = 0;
};

// Holding a batch of claimed operations: a worker that claimed several keeps every one of them
// alive in one round trip while it works on one at a time, and hands back at once those it will
// not start (no workspace free, shutting down), so that the stale sweep never fails an
// operation that was merely waiting in a live worker's hands and another worker can take it
// now. Needs the recovery migration.
class VELK_EXPORT OperationClaimStore {
 public:
  virtual ~OperationClaimStore() = default;
  // HeartbeatOperation for every id, in one statement: each row a compare-and-set on "running".
  // Returns the ids refused (not running, or unknown), in the order given; empty when every one
  // was alive. Its worker should stop working on a refused one. Blank ids are refused with
  // ErrInvalidOperation before any statement; no ids, no statement.
  virtual Result<std::vector<std::string>> HeartbeatOperations(const Context& ctx,
                                                               std::span<const std::string> ids,
                                                               Time now) = 0;
  // Moves a running operation back to "queued" (updated at `now`, its heartbeat forgotten), in
  // one statement that is a compare-and-set on "running", and returns it. It keeps its place in
  // the queue (creation order), so the next pick takes it first, and waiting workers are woken
  // when the change commits. Refused with ErrInvalidOperation ("no longer in state running")
  // when it is not running; ErrOperationNotFound for an unknown id.
  virtual Result<core::Operation> GiveBackOperation(const Context& ctx, const std::string& id,
                                                    Time now) = 0;
  // GiveBackOperation for every id, in one statement. Returns the ids refused (not running, or
  // unknown), in the order given.
  virtual Result<std::vector<std::string>> GiveBackOperations(const Context& ctx,
                                                              std::span<const std::string> ids,
                                                              Time now) = 0;
};

// Returning cleaned workspaces to the pool. Expired leases reclaimed and releases marked dirty
// leave slots "dirty"; a cleaner lists them, cleans each workspace and marks it cleaned. Two
// cleaners of one repository are the caller's to keep apart: listing claims nothing.
class VELK_EXPORT LeaseCleaningStore {
 public:
  virtual ~LeaseCleaningStore() = default;
  // Up to `limit` dirty slots of the repository, longest dirty first (then by id).
  virtual Result<std::vector<core::WorkspaceLease>> ListDirtyLeases(const Context& ctx,
                                                                    const std::string& repoID,
                                                                    std::int64_t limit) = 0;
  // Moves a dirty slot to "available", in one statement that is a compare-and-set on "dirty",
  // and returns it. Refused with ErrInvalidLease ("lease ... is leased, not dirty") from any
  // other state, so that a slot is never made available under its holder;
  // ErrLeaseNotFound for an unknown id. `now` is recorded as the slot's last change.
  virtual Result<core::WorkspaceLease> MarkLeaseCleaned(const Context& ctx, const std::string& id,
                                                        Time now) = 0;
};

// Waits for queued work on a connection of its own. Used by one thread at a time.
class VELK_EXPORT OperationWaiter {
 public:
  virtual ~OperationWaiter() = default;
  // Returns (empty error) when an operation may be waiting: one was queued since the waiter was
  // made or since the last Wait returned, or the notification connection was lost and made
  // again, so that announcements may have been missed. Callers check the queue after every
  // return, and before the first Wait. Returns the context's error when it ends first.
  //
  // The context may have no deadline: a connection that died without a word (the server's
  // host gone) is found by a probe within listen_probe_interval + listen_probe_timeout + 1 s
  // of its last sign of life (30 s + 10 s + 1 s unless the connection string says otherwise),
  // and Wait then returns as for any lost connection, once it is made again. While the server
  // stays unreachable Wait keeps trying to connect until the context ends; a caller that must
  // do something else meanwhile (report its health, stop) passes a context it cancels or one
  // with a deadline, and calls Wait again after checking the queue.
  virtual Error Wait(const Context& ctx) = 0;
};

}  // namespace velk::storage

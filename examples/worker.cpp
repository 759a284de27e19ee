// A worker: claims queued operations in batches, leases a workspace for each, does the work,
// finishes the operation and records its event in one unit of work, and releases the lease.
// Between batches it returns what dead workers left behind (expired leases, silent operations)
// and, with nothing queued, sleeps on the waiter instead of polling.
// Usage: VELK_DATABASE_URL=postgres://... worker
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "services/core/internal/storage/migration.hpp"
#include "services/core/internal/storage/pg_store.hpp"

using namespace velk;
using namespace velk::storage;
using namespace std::chrono_literals;

namespace {

constexpr Duration kLeaseTTL = 15min;
constexpr Duration kStaleAfter = 30min;  // a running operation unchanged this long is dead
constexpr std::int64_t kBatch = 10;

void logError(const char* what, const Error& err) {
  std::fprintf(stderr, "worker: %s: %s\n", what, err.Message().c_str());
}

// The work itself, in the leased workspace; true when it succeeded. Long work renews its lease
// with RenewHeldLease before the lease's expiry and stops when the renewal is refused.
bool runOperation(const core::Operation& op, const HeldLease& workspace) {
  std::printf("worker: %s %s in %s\n", op.Type.value.c_str(), op.ID.c_str(),
              workspace.Lease.Path.c_str());
  return true;
}

}  // namespace

int main() {
  const char* dsn = std::getenv("VELK_DATABASE_URL");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr, "worker: set VELK_DATABASE_URL\n");
    return 2;
  }
  const Context ctx = Background();
  auto opened = NewPgStore(ctx, dsn, InitialMigration());
  if (!opened) {
    logError("open", opened.error());
    return 1;
  }
  PgStore& store = **opened;
  // Lease generations and the announcement of queued operations.
  if (Error err = store.ApplyMigration(ctx, RecoveryMigration())) {
    logError("migrate", err);
    return 1;
  }
  // Made before the first look at the queue, so that no submission falls between the two.
  auto waiter = store.NewOperationWaiter(ctx);
  if (!waiter) {
    logError("waiter", waiter.error());
    return 1;
  }
  OperationQueueStore& queue = *store.OperationQueue();
  LeaseRecoveryStore& leases = *store.LeaseRecovery();

  for (;;) {
    const Time now = Time::Now();
    // Claims whose holder died: expired leases become dirty, silent operations failed.
    if (auto r = leases.ReclaimExpiredLeases(ctx, now, 100); !r) logError("reclaim", r.error());
    if (auto r = queue.FailStaleOperations(ctx, now.Add(-kStaleAfter), now, 100); !r) {
      logError("fail stale", r.error());
    }

    auto claimed = queue.PickQueuedOperations(ctx, now, kBatch);
    if (!claimed) logError("claim", claimed.error());
    if (!claimed || claimed->empty()) {
      // Nothing queued: sleep until a submission, or a minute for the next recovery sweep.
      auto [wait, cancel] = WithTimeout(ctx, 1min);
      const Error err = (*waiter)->Wait(wait);
      cancel();
      if (err && !Is(err, ErrDeadlineExceeded)) logError("wait", err);
      continue;
    }

    for (const core::Operation& op : *claimed) {
      auto lease = leases.AcquireHeldLease(ctx, op.RepoID, Time::Now(), kLeaseTTL);
      if (!lease || !lease->has_value()) {
        // No workspace free (or no answer): give the operation up rather than hold it.
        if (!lease) logError("lease", lease.error());
        if (auto r = queue.FailRunningOperation(ctx, op.ID, Time::Now()); !r) {
          logError("fail", r.error());
        }
        continue;
      }
      const HeldLease held = **lease;

      const bool ok = runOperation(op, held);

      const Time end = Time::Now();
      const OperationEvent ev{.OperationID = op.ID,
                              .Event = {.ID = op.ID + (ok ? ".succeeded" : ".failed"),
                                        .Type = ok ? "operation.succeeded" : "operation.failed",
                                        .Subject = op.ID,
                                        .Payload = R"({"worker":"example"})",
                                        .CreatedAt = end},
                              .PublishedAt = std::nullopt};
      // The end and its event are stored together or not at all: a worker that dies between
      // the two leaves neither, and the operation to the stale sweep, never an end that no
      // event announces nor an event for an end that did not happen.
      std::optional<core::Operation> finished;
      const Error err = store.Transact(ctx, [&](UnitStores& unit) -> Error {
        OperationQueueStore& q = *unit.OperationQueue();
        // Refused when a recoverer declared the operation dead meanwhile: its failure stands,
        // and this worker announces nothing.
        auto done = ok ? q.SucceedRunningOperation(ctx, op.ID, end)
                       : q.FailRunningOperation(ctx, op.ID, end);
        if (!done) return done.error();
        finished = *done;
        return unit.OperationEvents()->AppendEvent(ctx, ev);
      });
      if (err) logError("finish", err);

      // Fenced: refused (ErrLeaseNotHeld) if the lease expired and the slot changed hands.
      const LeaseRelease release{
          .OperationState = err ? core::OperationState::Failed() : finished->State, .Dirty = !ok};
      if (auto r = leases.ReleaseHeldLease(ctx, held, release); !r) {
        logError("release", r.error());
      }
    }
  }
}

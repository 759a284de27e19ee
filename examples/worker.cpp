// A worker: claims queued operations in batches and keeps only those it can start, that is
// those it leased a workspace for; the others go back to the queue at once, for another worker.
// It runs the kept ones one after another, heartbeating every operation it holds and renewing
// every lease while the work runs, finishes each operation and records its event in one unit of
// work, and releases the lease. Between batches it returns what dead workers left behind
// (expired leases, silent operations) and, with nothing queued, sleeps on the waiter instead of
// polling. SIGINT or SIGTERM stops it: the work in hand ends, the rest goes back to the queue.
// Started with --cleaner it also cleans dirty workspaces and returns them to the pool; run one
// cleaner per deployment.
// Usage: VELK_DATABASE_URL=postgres://... worker
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <velk/storage/migration_texts.hpp>
#include <velk/storage/pg_store.hpp>

using namespace velk;
using namespace velk::storage;
using namespace std::chrono_literals;

namespace {

constexpr Duration kLeaseTTL = 15min;
constexpr Duration kStaleAfter = 30min;  // a running operation silent this long is dead
// Long work says it is alive this often: well within both the lease and the stale threshold.
constexpr Duration kHeartbeatEvery = 5min;
constexpr std::int64_t kBatch = 10;

void logError(const char* what, const Error& err) {
  std::fprintf(stderr, "worker: %s: %s\n", what, err.Message().c_str());
}

// The work itself, in the leased workspace; true when it succeeded. Long work calls stillOurs()
// between its steps, at least every kHeartbeatEvery, and stops when it returns false: the lease
// or the operation was taken from this worker (reclaimed as expired, failed as stale).
bool runOperation(const core::Operation& op, const HeldLease& workspace,
                  const std::function<bool()>& stillOurs) {
  std::printf("worker: %s %s in %s\n", op.Type.value.c_str(), op.ID.c_str(),
              workspace.Lease.Path.c_str());
  return stillOurs();
}

// Makes a dirty workspace fit for the next operation (a fresh checkout, say); true when done.
bool cleanWorkspace(const core::WorkspaceLease& slot) {
  std::printf("worker: cleaning %s\n", slot.Path.c_str());
  return true;
}

// Dirty slots go back to the pool once cleaned. One cleaner per deployment: listing claims
// nothing, so two cleaners would clean the same workspace at once.
void cleanDirtyWorkspaces(const Context& ctx, PgStore& store) {
  auto repos = store.Repos()->ListRepos(ctx);
  if (!repos) {
    logError("list repos", repos.error());
    return;
  }
  for (const core::Repo& repo : *repos) {
    auto dirty = store.LeaseCleaning()->ListDirtyLeases(ctx, repo.ID, kBatch);
    if (!dirty) {
      logError("list dirty", dirty.error());
      continue;
    }
    for (const core::WorkspaceLease& slot : *dirty) {
      if (!cleanWorkspace(slot)) continue;
      if (auto r = store.LeaseCleaning()->MarkLeaseCleaned(ctx, slot.ID, Time::Now()); !r) {
        logError("mark cleaned", r.error());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* dsn = std::getenv("VELK_DATABASE_URL");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr, "worker: set VELK_DATABASE_URL\n");
    return 2;
  }
  const bool cleaner = argc > 1 && std::string_view(argv[1]) == "--cleaner";
  // SIGINT and SIGTERM end `ctx`: a thread of its own waits for them (blocked everywhere else).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto [ctx, stop] = WithCancel(Background());
  std::thread([stopSignals, stop = stop] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stop();
  }).detach();

  auto opened = NewPgStore(ctx, dsn, InitialMigration());
  if (!opened) {
    logError("open", opened.error());
    return 1;
  }
  PgStore& store = **opened;
  // Lease generations, heartbeats and the announcement of queued operations.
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
  OperationClaimStore& claims = *store.OperationClaims();
  LeaseRecoveryStore& leases = *store.LeaseRecovery();

  while (!ctx.Done()) {
    const Time now = Time::Now();
    // Claims whose holder died: expired leases become dirty, silent operations failed.
    if (auto r = leases.ReclaimExpiredLeases(ctx, now, 100); !r) logError("reclaim", r.error());
    if (auto r = queue.FailStaleOperations(ctx, now.Add(-kStaleAfter), now, 100); !r) {
      logError("fail stale", r.error());
    }
    if (cleaner) cleanDirtyWorkspaces(ctx, store);

    auto claimed = queue.PickQueuedOperations(ctx, now, kBatch);
    if (!claimed) logError("claim", claimed.error());
    if (!claimed || claimed->empty()) {
      // Nothing queued: sleep until a submission, or a minute for the next recovery sweep.
      auto [wait, cancel] = WithTimeout(ctx, 1min);
      const Error err = (*waiter)->Wait(wait);
      cancel();
      if (err && !Is(err, ErrDeadlineExceeded) && !ctx.Done()) logError("wait", err);
      continue;
    }

    // Keep what can start: the operations a workspace was leased for. The rest goes back to the
    // queue now, in its old place, rather than waiting here for the stale sweep to fail it.
    struct Held {
      core::Operation op;
      HeldLease lease;
    };
    std::vector<Held> held;
    std::vector<std::string> giveBack;
    for (const core::Operation& op : *claimed) {
      auto lease = leases.AcquireHeldLease(ctx, op.RepoID, Time::Now(), kLeaseTTL);
      if (!lease) logError("lease", lease.error());
      if (lease && lease->has_value()) {
        held.push_back({op, **lease});
      } else {
        giveBack.push_back(op.ID);
      }
    }
    const auto giveBackNow = [&](const std::vector<std::string>& ids) {
      if (ids.empty()) return;
      // Also when stopping: a context of its own, so that the give-back still goes out.
      auto [back, cancel] = WithTimeout(Background(), 10s);
      auto refused = claims.GiveBackOperations(back, ids, Time::Now());
      cancel();
      if (!refused) logError("give back", refused.error());
    };
    giveBackNow(giveBack);

    for (std::size_t i = 0; i < held.size(); ++i) {
      if (ctx.Done()) {
        // Stopping: what was not started goes back, its workspace to the pool.
        std::vector<std::string> rest;
        for (std::size_t j = i; j < held.size(); ++j) {
          rest.push_back(held[j].op.ID);
          auto [end, cancel] = WithTimeout(Background(), 10s);
          const LeaseRelease release{.OperationState = core::OperationState::Cancelled()};
          if (auto r = leases.ReleaseHeldLease(end, held[j].lease, release); !r) {
            logError("release", r.error());
          }
          cancel();
        }
        giveBackNow(rest);
        break;
      }
      const core::Operation& op = held[i].op;
      HeldLease& workspace = held[i].lease;

      // Renews every lease still held (fenced: refused once the slot was reclaimed) and
      // heartbeats every operation still held in one call, so that none that waits its turn is
      // taken for dead; false when this operation or its workspace was taken away.
      const auto stillOurs = [&] {
        const Time at = Time::Now();
        std::vector<std::string> ids;
        bool ours = true;
        for (std::size_t j = i; j < held.size(); ++j) {
          ids.push_back(held[j].op.ID);
          auto renewed = leases.RenewHeldLease(ctx, held[j].lease, at, kLeaseTTL);
          if (renewed) {
            held[j].lease = *renewed;
          } else {
            logError("renew", renewed.error());
            if (j == i) ours = false;
          }
        }
        auto refused = claims.HeartbeatOperations(ctx, ids, at);
        if (!refused) {
          logError("heartbeat", refused.error());
          return false;
        }
        for (const std::string& id : *refused) {
          if (id == op.ID) ours = false;
        }
        return ours;
      };
      const bool ok = runOperation(op, workspace, stillOurs);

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

      // Fenced: refused (ErrLeaseNotHeld) if the lease expired and the slot changed hands. Work
      // that failed or was taken from this worker leaves its workspace dirty, for the cleaner.
      const LeaseRelease release{
          .OperationState = !err && finished ? finished->State : core::OperationState::Failed(),
          .Dirty = !ok || err || !finished};
      auto [releaseCtx, cancel] = WithTimeout(Background(), 10s);
      if (auto r = leases.ReleaseHeldLease(releaseCtx, workspace, release); !r) {
        logError("release", r.error());
      }
      cancel();
    }
  }
  std::fprintf(stderr, "worker: stopped\n");
  return 0;
}

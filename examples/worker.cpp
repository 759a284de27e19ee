// A worker on the runtime: what it writes is its handlers. The operation runner claims queued
// operations for its free slots, leases a workspace for the handlers that need one, keeps every
// claim and lease alive while the handlers run, ends each operation with its event, and sleeps on
// the waiter when nothing is due. The maintainer reclaims what dead workers left (expired leases,
// silent operations) and cleans dirty workspaces, in one worker of the deployment at a time.
// SIGINT or SIGTERM stops it: running handlers get 20 s to finish, the rest goes back to the
// queue.
// Usage: VELK_DATABASE_URL=postgres://... worker
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <velk/runtime/maintenance.hpp>
#include <velk/runtime/operation_runner.hpp>
#include <velk/storage/migration_texts.hpp>
#include <velk/storage/pg_store.hpp>

using namespace velk;
using namespace velk::runtime;
using namespace std::chrono_literals;

namespace {

// An agent run in its leased workspace. Long work checks job.Ctx between its steps and returns
// once it ended: the operation was taken from this worker, or the worker is stopping.
HandlerResult runAgent(Job& job) {
  std::printf("worker: agent run %s in %s\n", job.Operation().ID.c_str(),
              job.Workspace->Lease.Path.c_str());
  if (job.Ctx.Done()) return HandlerResult::Retry("interrupted");
  return HandlerResult::Succeed();
}

HandlerResult fetch(Job& job) {
  std::printf("worker: fetch %s\n", job.Operation().ID.c_str());
  return HandlerResult::Succeed();
}

// Makes a dirty workspace fit for the next operation (a fresh checkout, say); true when done.
bool cleanWorkspace(const core::WorkspaceLease& slot) {
  std::printf("worker: cleaning %s\n", slot.Path.c_str());
  return true;
}

}  // namespace

int main() {
  const char* dsn = std::getenv("VELK_DATABASE_URL");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr, "worker: set VELK_DATABASE_URL\n");
    return 2;
  }
  // SIGINT and SIGTERM are taken by sigwait below (blocked in every thread).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const Context ctx = Background();
  auto opened = storage::NewPgStore(ctx, dsn, storage::InitialMigration());
  if (!opened) {
    std::fprintf(stderr, "worker: open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  storage::PgStore& store = **opened;
  for (auto migration : {storage::RecoveryMigration(), storage::OutboundMigration(),
                         storage::LifecycleMigration(), storage::BatchAttemptsMigration()}) {
    if (Error err = store.ApplyMigration(ctx, migration)) {
      std::fprintf(stderr, "worker: migrate: %s\n", err.Message().c_str());
      return 1;
    }
  }

  const storage::RetryPolicy retry{.BaseDelay = 5s, .MaxDelay = 10min, .MaxAttempts = 5};
  OperationRunner runner(
      {.Lifecycle = store.OperationLifecycle(),
       .Leases = store.LeaseRecovery(),
       .NewWaiter = [&store](const Context& c) { return store.NewOperationWaiter(c); }},
      {.Worker = "worker-" + std::to_string(getpid()), .Concurrency = 4});
  runner.Handle(core::OperationType::AgentRun(), runAgent,
                {.NeedsWorkspace = true, .Retry = retry});
  runner.Handle(core::OperationType::Fetch(), fetch, {.Concurrency = 2, .Retry = retry});

  Maintainer maintainer({.Lock = store.NewLeaderLock("maintenance"),
                         .Leases = store.LeaseRecovery(),
                         .Lifecycle = store.OperationLifecycle(),
                         .Repos = store.Repos(),
                         .Cleaning = store.LeaseCleaning()},
                        {.Retry = retry, .CleanWorkspace = cleanWorkspace});
  if (Error err = maintainer.Start()) {
    std::fprintf(stderr, "worker: %s\n", err.Message().c_str());
    return 1;
  }
  if (Error err = runner.Start(ctx)) {
    std::fprintf(stderr, "worker: %s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  const StopReport stopped = runner.Stop(20s);
  maintainer.Stop();
  std::fprintf(stderr, "worker: stopped (%lld handlers left behind)\n",
               static_cast<long long>(stopped.Abandoned));
  return 0;
}

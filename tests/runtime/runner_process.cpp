// A runner process for the runtime tests: an operation runner and a maintainer over the schema
// of VELK_DATABASE_URL, with one handler per operation type that behaves as the test needs:
//   fetch      works RT_WORK_MS in steps, returns early (retry) when its context ends
//   agent_run  the same in a leased workspace
//   clone      throws
//   commit     ignores its context: sleeps RT_IGNORE_MS, then succeeds
//   push       never returns
// It writes one line per event on standard output: "ready", "begin ID ATTEMPT", "end ID",
// "leader 0|1", "round BEGIN_NS END_NS" (monotonic clock, shared by the processes of a host),
// "stopped FINISHED INTERRUPTED ABANDONED GIVEN_BACK", then its runtime figures, each line of the
// exposition prefixed "metric ". SIGTERM or SIGINT: Stop(RT_STOP_MS).
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "velk/runtime/maintenance.hpp"
#include "velk/runtime/operation_runner.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

using namespace velk;
using namespace velk::runtime;
using namespace std::chrono_literals;

namespace {

// Handler threads, maintainer callbacks and main all print, so one lock keeps each line whole for
// the process that parses them.
std::mutex outMu;

template <typename... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  std::lock_guard lock(outMu);
  fmt::print("{}\n", fmt::format(f, std::forward<Args>(args)...));
  // A pipe is fully buffered by default: without the flush a reader would wait for "begin" lines
  // that have already happened, and SIGKILL would lose them.
  std::fflush(stdout);
}

// Unset and empty both give the fallback. Text that is not a number gives 0, because strtol finds
// no digits. RT_CONCURRENCY is read through this too, with only the count used.
std::chrono::milliseconds envMs(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return std::chrono::milliseconds(v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10)
                                                              : fallback);
}

std::int64_t monoNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// WaitUntil is true when the context ends before the work time is up. That path prints no "end",
// so a "begin" without an "end" marks an interrupted attempt. With 300 ms of work, a handler 100
// ms in when a 150 ms stop begins still needs 200 ms and is interrupted.
HandlerResult work(Job& job, std::chrono::milliseconds total) {
  say("begin {} {}", job.Operation().ID, job.Claimed.Claim.Attempt);
  if (job.Ctx.WaitUntil(Clock::now() + total)) return HandlerResult::Retry("interrupted");
  say("end {}", job.Operation().ID);
  return HandlerResult::Succeed();
}

}  // namespace

int main() {
  // Blocked before any thread exists, because new threads inherit the mask. A thread with these
  // signals unblocked could take one, and its default action would end the process without the
  // "stopped" line. sigwait below also needs them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const Context ctx = Background();
  auto opened = storage::OpenPgStore(ctx, std::getenv("VELK_DATABASE_URL"));
  if (!opened) {
    fmt::print(stderr, "runner_process: open: {}\n", opened.error().Message());
    return 1;
  }
  storage::PgStore& store = **opened;
  const auto workMs = envMs("RT_WORK_MS", 200);
  const auto ignoreMs = envMs("RT_IGNORE_MS", 500);
  // Two attempts and short delays let a throwing handler go from queued to failed quickly.
  const storage::RetryPolicy retry{.BaseDelay = 20ms, .MaxDelay = 50ms, .MaxAttempts = 2};
  const Duration stale = envMs("RT_STALE_MS", 1500);
  // Declared before the runner and the maintainer, which both keep a pointer to it, so it is
  // destroyed after them.
  RuntimeMetrics figures;

  OperationRunner runner(
      {.Lifecycle = store.OperationLifecycle(),
       .Leases = store.LeaseRecovery(),
       .NewWaiter = [&store](const Context& c) { return store.NewOperationWaiter(c); }},
      {.Worker = fmt::format("worker-{}", ::getpid()),
       .Concurrency = static_cast<int>(envMs("RT_CONCURRENCY", 4).count()),
       .StaleAfter = stale,
       .LeaseTTL = envMs("RT_LEASE_MS", 1500),
       .AbandonAfter = envMs("RT_ABANDON_MS", 500),
       .Metrics = &figures});
  runner.Handle(core::OperationType::Fetch(), [&](Job& j) { return work(j, workMs); },
                {.Retry = retry});
  runner.Handle(core::OperationType::AgentRun(), [&](Job& j) { return work(j, workMs); },
                {.NeedsWorkspace = true, .Retry = retry});
  runner.Handle(core::OperationType::Clone(),
                [](Job& j) -> HandlerResult {
                  say("begin {} {}", j.Operation().ID, j.Claimed.Claim.Attempt);
                  throw std::runtime_error("boom in " + j.Operation().ID);
                },
                {.Retry = retry});
  runner.Handle(core::OperationType::Commit(),
                [&](Job& j) {
                  say("begin {} {}", j.Operation().ID, j.Claimed.Claim.Attempt);
                  // A plain sleep cannot be cut short by the context. With 1500 ms here, a 100 ms
                  // stop and 2500 ms of AbandonAfter, the handler returns after the deadline but
                  // before it is abandoned, and its success is recorded.
                  std::this_thread::sleep_for(ignoreMs);
                  say("end {}", j.Operation().ID);
                  return HandlerResult::Succeed();
                },
                {.Retry = retry});
  // The lambda captures nothing, so a thread left behind at the stop holds no reference to main's
  // locals through it.
  runner.Handle(core::OperationType::Push(),
                [](Job& j) -> HandlerResult {
                  say("begin {} {}", j.Operation().ID, j.Claimed.Claim.Attempt);
                  while (true) std::this_thread::sleep_for(1h);
                },
                {.Retry = retry});

  std::unique_ptr<Maintainer> maintainer;
  // The default of 0 means no maintainer; tests opt in with a positive interval.
  if (const auto every = envMs("RT_MAINTAIN_MS", 0); every.count() > 0) {
    // The fixed lock name makes runners on one schema compete for a single leadership.
    // CleanWorkspace reports success without touching the disk, so reclaimed leases can become
    // available though their paths need not exist.
    maintainer = std::make_unique<Maintainer>(
        MaintenanceStores{.Lock = store.NewLeaderLock("runtime-test"),
                          .Leases = store.LeaseRecovery(),
                          .Lifecycle = store.OperationLifecycle(),
                          .Repos = store.Repos(),
                          .Cleaning = store.LeaseCleaning()},
        MaintenanceOptions{.Interval = every,
                           .StaleAfter = stale,
                           .Retry = retry,
                           .CleanWorkspace = [](const core::WorkspaceLease&) { return true; },
                           .OnRound =
                               [](const MaintenanceRound& r) {
                                 say("round {} {}", monoNanos(r.Began), monoNanos(r.Ended));
                               },
                           .OnLeadership = [](bool now) { say("leader {}", now ? 1 : 0); },
                           .Metrics = &figures});
    if (Error err = maintainer->Start()) {
      fmt::print(stderr, "runner_process: maintenance: {}\n", err.Message());
      return 1;
    }
  }
  if (Error err = runner.Start(ctx)) {
    fmt::print(stderr, "runner_process: start: {}\n", err.Message());
    return 1;
  }
  // Threads are already running here, so a "leader", "round" or "begin" line may come before this
  // one.
  say("ready");
  int sig = 0;
  // A signal that arrived during startup stayed pending and is taken here at once.
  sigwait(&stopSignals, &sig);
  const StopReport r = runner.Stop(envMs("RT_STOP_MS", 1000));
  if (maintainer) maintainer->Stop();
  say("stopped {} {} {} {}", r.Finished, r.Interrupted, r.Abandoned, r.GivenBack);
  // Rendered after both stops, so the figures include what the stop itself ended or gave back.
  const std::string text = RenderRuntimeMetrics(figures);
  // Prints each newline-terminated line except the # ones. For "# TYPE x\nx 1\n" the first newline
  // is at 8 and that line is skipped; the next runs from 9 to 12 and gives "metric x 1"; the
  // search from 13 finds nothing and ends the loop.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    if (text[at] != '#') say("metric {}", text.substr(at, nl - at));
  }
  return 0;
}

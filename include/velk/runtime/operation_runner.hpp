// The operation runner: runs a handler for each claimed operation, by operation type, under a
// concurrency limit, and does around it what every worker needs:
//   - claims sized to the free slots (overall and of each type that has a limit of its own), so
//     that it never holds an operation it cannot start;
//   - a leased workspace for handlers that ask for one (fenced by its generation); an operation
//     for which no workspace is free goes back to the queue at once, unstarted;
//   - heartbeats of every claim it holds, in one call, and renewals of the leases it holds, at a
//     third of their thresholds;
//   - the handler's context ends when its operation was taken away (a heartbeat, renewal or end
//     refused: failed as stale, cancelled, claimed again) or when a stop's deadline passed;
//   - the handler's result ends the attempt: succeeded, retried under the handler's policy, or
//     failed for good; an exception is a failed attempt (retried under the policy) with its
//     text. Each end writes the operation's event in the same statement;
//   - it sleeps on the operation waiter, until the next due instant of a waiting operation at
//     the latest, and when every slot is busy until one frees; it never polls;
//   - a slot frees when its handler returns: the next claim goes out while the ends of the
//     handlers that returned are written, in one call per kind (at most Concurrency of them
//     wait to be written; beyond that the runner waits before it claims).
//
// Execution is at least once: a runner that dies mid-handler leaves its claims to the stale
// rescue (maintenance.hpp), which makes them due again, so a handler may run twice for one
// operation. Its end is fenced: a late end of a claim that was rescued is refused and changes
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/model.hpp"
#include "velk/export.hpp"
#include "velk/runtime/metrics.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/retry_policy.hpp"

namespace velk::runtime {

// What a handler is given. Valid while the handler runs.
struct Job {
  // Ends when the operation was taken from this runner or the stop's deadline passed: the
  // handler should return soon after, its work then counts for nothing.
  Context Ctx;
  const storage::ClaimedOperation& Claimed;
  // The leased workspace, for a handler registered with NeedsWorkspace.
  const storage::HeldLease* Workspace = nullptr;
  const core::Operation& Operation() const noexcept { return Claimed.Operation; }
};

// How a handler's attempt ends.
struct HandlerResult {
  enum class Kind { Succeed, Retry, Fail };
  Kind Outcome = Kind::Succeed;
  std::string Error{};

  static HandlerResult Succeed() { return {}; }
  // A failed attempt, due again under the handler's retry policy while attempts are left.
  static HandlerResult Retry(std::string error) { return {Kind::Retry, std::move(error)}; }
  // Failed for good, whatever attempts are left.
  static HandlerResult Fail(std::string error) { return {Kind::Fail, std::move(error)}; }
};

using Handler = std::function<HandlerResult(Job&)>;

struct HandlerOptions {
  // Lease a workspace of the operation's repository before the handler starts; released clean
  // after a success, dirty otherwise.
  bool NeedsWorkspace = false;
  // At most this many of this type at once (0: only the runner's limit).
  int Concurrency = 0;
  storage::RetryPolicy Retry{};
};

// The store interfaces a runner uses; they must outlive it.
struct OperationRunnerStores {
  storage::OperationLifecycleStore* Lifecycle = nullptr;
  // Needed only by handlers with NeedsWorkspace.
  storage::LeaseRecoveryStore* Leases = nullptr;
  // Makes the waiter that wakes the dispatcher (PgStore::NewOperationWaiter).
  std::function<Result<std::unique_ptr<storage::OperationWaiter>>(const Context&)> NewWaiter{};
};

struct OperationRunnerOptions {
  // Recorded with each attempt. Not blank.
  std::string Worker{};
  // Handlers running at once.
  int Concurrency = 4;
  // The stale threshold that the maintenance rescue applies: claims are heartbeated at a third
  // of it.
  Duration StaleAfter = std::chrono::seconds(60);
  // The lease of a workspace: renewed at a third of it.
  Duration LeaseTTL = std::chrono::seconds(60);
  // The longest sleep without a wake-up: a safety net should an announcement be lost.
  Duration IdleWait = std::chrono::seconds(30);
  // After a give-back for want of a workspace, how long before claiming that type again.
  Duration WorkspaceRetry = std::chrono::seconds(1);
  // After a stop's deadline ended the handlers' contexts, how long they have to return before
  // they are left behind (their claims given back).
  Duration AbandonAfter = std::chrono::seconds(1);
  // Store calls made on the way out (give-backs, ends after the deadline) give up after this.
  Duration ShutdownCallTimeout = std::chrono::seconds(2);
  RuntimeMetrics* Metrics = nullptr;
};

// What a Stop saw.
struct StopReport {
  // Handlers that returned before the deadline.
  std::int64_t Finished = 0;
  // Handlers whose context the deadline ended, that returned within AbandonAfter.
  std::int64_t Interrupted = 0;
  // Handlers still running after AbandonAfter: their threads are detached and their results
  // will be ignored.
  std::int64_t Abandoned = 0;
  // Claims given back by the stop (interrupted or abandoned handlers).
  std::int64_t GivenBack = 0;
};

class VELK_EXPORT OperationRunner {
 public:
  OperationRunner(OperationRunnerStores stores, OperationRunnerOptions options);
  // Stops with a zero deadline if still running.
  ~OperationRunner();
  OperationRunner(const OperationRunner&) = delete;
  OperationRunner& operator=(const OperationRunner&) = delete;

  // Registers the handler of a type, before Start. Operations of types without a handler are
  // never claimed.
  void Handle(const core::OperationType& type, Handler handler, HandlerOptions options = {});
  // Makes the waiter and starts claiming on threads of the runner. An error when the options
  // do not hold (no handler, a blank worker, a limit below 1, an invalid policy) or no waiter
  // could be made.
  Error Start(const Context& ctx);
  // Stops claiming at once, lets running handlers finish until `deadline` (from now), then
  // ends their contexts and, after AbandonAfter, leaves behind those still running. Every claim
  // not ended by its handler goes back to the queue unstarted (not counted as an attempt).
  // Returns within deadline + AbandonAfter + 2 * ShutdownCallTimeout at the worst (a server
  // that does not answer), deadline + AbandonAfter + one round trip otherwise.
  StopReport Stop(Duration deadline);
  // Blocks until Stop was called (from another thread or a signal handler thread) and returned.
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velk::runtime

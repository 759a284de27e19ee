// Maintenance by one instance at a time: the instance that holds the leader lock
// (storage/leader.hpp) reclaims expired workspace leases, rescues stale running operations
// (made due again under the retry policy, or failed once their attempts are used up), rescues
// stalled webhook deliveries, cleans dirty workspaces through the user's hook and prunes history
// past its retention. Every instance runs a Maintainer; the others try the lock each round and
// take over when its holder's session ends.
//
// Takeover: a holder that dies (SIGKILL included) loses its session when the server sees its
// connection close, at once on a live host; the lock is then taken by the next round of another
// instance, within Interval plus one round trip. A holder whose host vanished without closing
// its connection is found by the server's TCP keepalive (tcp_keepalives_idle, _interval, _count
// on the server), which then bounds the takeover. A holder checks its lock before each round and
// stops maintaining as soon as the check fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/model.hpp"
#include "velk/export.hpp"
#include "velk/runtime/metrics.hpp"
#include "velk/storage/leader.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/retention.hpp"
#include "velk/storage/retry_policy.hpp"
#include "velk/storage/stores.hpp"

namespace velk::runtime {

// The stores maintenance uses (they must outlive it); a step whose store is absent is skipped.
struct MaintenanceStores {
  std::unique_ptr<storage::LeaderLock> Lock;  // PgStore::NewLeaderLock
  storage::LeaseRecoveryStore* Leases = nullptr;
  storage::OperationLifecycleStore* Lifecycle = nullptr;
  // Cleaning: the repositories whose dirty workspaces are cleaned.
  storage::RepoStore* Repos = nullptr;
  storage::LeaseCleaningStore* Cleaning = nullptr;
  storage::RetentionStore* Retention = nullptr;
  // Rescue of deliveries left "sending" without a claim (the contract's pick).
  storage::WebhookQueueStore* Webhooks = nullptr;
};

// What a round did, as the OnRound hook is told.
struct MaintenanceRound {
  Clock::time_point Began{};
  Clock::time_point Ended{};
  std::int64_t LeasesReclaimed = 0;
  std::int64_t OperationsRescued = 0;
  std::int64_t WorkspacesCleaned = 0;
  std::int64_t DeliveriesRescued = 0;
  std::int64_t RowsPruned = 0;
  std::int64_t Errors = 0;
};

struct MaintenanceOptions {
  // Time between rounds, and between tries of the lock by the instances that do not hold it.
  Duration Interval = std::chrono::seconds(5);
  // A running operation silent for this long is rescued: give it at least three heartbeat
  // periods of the runners (OperationRunnerOptions::StaleAfter is the same figure).
  Duration StaleAfter = std::chrono::seconds(60);
  storage::RetryPolicy Retry{};
  // A delivery "sending" without a claim, unchanged this long, is made due again.
  Duration StalledAfter = std::chrono::minutes(10);
  // Rows each step takes per round.
  std::int64_t BatchLimit = 100;
  // Makes a dirty workspace fit for use again; true when it did. Absent: no cleaning.
  std::function<bool(const core::WorkspaceLease&)> CleanWorkspace{};
  // History older than this is pruned (operations, events, webhook deliveries), once every
  // RetentionEvery. Absent: no pruning.
  std::optional<Duration> RetainFor{};
  Duration RetentionEvery = std::chrono::minutes(10);
  // Told after each round this instance ran as leader, and of each change of leadership
  // (true: taken). Called on the maintainer's thread; must be quick.
  std::function<void(const MaintenanceRound&)> OnRound{};
  std::function<void(bool)> OnLeadership{};
  RuntimeMetrics* Metrics = nullptr;
};

class VELK_EXPORT Maintainer {
 public:
  Maintainer(MaintenanceStores stores, MaintenanceOptions options);
  // Stops if still running.
  ~Maintainer();
  Maintainer(const Maintainer&) = delete;
  Maintainer& operator=(const Maintainer&) = delete;

  // Runs rounds on a thread of its own. An error when there is no lock or the options do not
  // hold.
  Error Start();
  // Ends the round in progress (its store calls are cut short) and gives the lock up. Returns
  // once the thread ended.
  void Stop();
  bool Leader() const noexcept;
  // One round now on the calling thread, whoever leads: for a single instance that runs
  // maintenance itself, and for tests. Not while started.
  MaintenanceRound RunOnce(const Context& ctx);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velk::runtime

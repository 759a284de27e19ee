// Queue health: one snapshot of how deep each queue is, how long its oldest ready item has
// waited and how many claims look stuck, read from the live rows only (queued and running
// operations, unpublished events, deliveries not yet finished, leases) through the partial and
// ordering indexes, so that it costs the same however much history the tables hold. Ages are
// measured on the server's clock, the one clock every instance shares. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/export.hpp"

namespace velk::storage {

// The default silence after which a running operation counts as stale: the snapshot's default,
// velkctl's stats and ops stale, and the exporter's; the worker example sweeps with the same
// value. One value, so that the figure an alert watches counts what the sweep would fail.
inline constexpr Duration kDefaultStaleAfter = std::chrono::minutes(30);
// The default time after which a delivery in "sending" counts as stalled: the snapshot's default,
// velkctl's stats and the exporter's.
inline constexpr Duration kDefaultSendingStaleAfter = std::chrono::minutes(15);

struct QueueHealthOptions {
  // A running operation with neither a state change nor a heartbeat for longer than this counts
  // as stale (the same test as ListStaleOperations).
  Duration RunningStaleAfter = kDefaultStaleAfter;
  // A delivery in "sending" unchanged for longer than this counts as stalled.
  Duration SendingStaleAfter = kDefaultSendingStaleAfter;
};

// Ages are in seconds, 0 when the queue holds no such item.
struct QueueHealthSnapshot {
  // Operations.
  std::int64_t OperationsQueued = 0;
  std::int64_t OperationsRunning = 0;
  double OldestQueuedOperationAgeSeconds = 0;
  std::int64_t OperationsRunningStale = 0;  // beyond QueueHealthOptions::RunningStaleAfter
  // The event outbox: live events not yet published (waiting for a retry included), and the age
  // of the oldest. Dead letters are not pending (they have a figure of their own below); without
  // the outbound migration, which sets events aside as dead, every unpublished event is pending.
  std::int64_t EventsPending = 0;
  double OldestPendingEventAgeSeconds = 0;
  // Webhook deliveries by live status, and the dead letters.
  std::int64_t DeliveriesPending = 0;
  std::int64_t DeliveriesRetryable = 0;
  std::int64_t DeliveriesSending = 0;
  double OldestDueDeliveryAgeSeconds = 0;  // since the earliest next attempt that is due
  // In "sending", unchanged beyond QueueHealthOptions::SendingStaleAfter, and not under a claim
  // that has yet to expire (a live claim is its sender's, whatever the length of its lease).
  std::int64_t DeliveriesSendingStale = 0;
  // Workspace leases by state, and leases still leased after their expiry.
  std::int64_t LeasesAvailable = 0;
  std::int64_t LeasesLeased = 0;
  std::int64_t LeasesDirty = 0;
  std::int64_t LeasesError = 0;
  std::int64_t LeasesExpiredStillLeased = 0;

  // Claimed publishing and the fenced webhook queue; present once the outbound migration is
  // applied.
  struct Outbound {
    std::int64_t EventsClaimed = 0;        // held by a relay, claim not yet expired
    std::int64_t EventsClaimsExpired = 0;  // claimed, past the claim's expiry
    std::int64_t EventsDead = 0;           // dead letters (not published)
    std::int64_t DeliveriesDead = 0;
    std::int64_t DeliveriesClaimsExpired = 0;  // sending, past the claim's expiry
  };
  std::optional<Outbound> OutboundFigures;

  // Operations waiting for their due instant (OperationLifecycle()); present once the lifecycle
  // migration is applied. Read through the waiting operations' partial index.
  struct Lifecycle {
    // Failed an attempt with attempts left (or rescued from a lost worker): due again later.
    std::int64_t OperationsWaitingRetry = 0;
    // Submitted to run later, or made due again by an operator, with no attempt counted since.
    std::int64_t OperationsScheduled = 0;
    // How late the most overdue waiting operation is (now past its due instant, on the server's
    // clock); 0 when none is due. Due work that nobody claims makes it climb.
    double OldestDueAgeSeconds = 0;
  };
  std::optional<Lifecycle> LifecycleFigures;
};

class VELK_EXPORT QueueHealthStore {
 public:
  virtual ~QueueHealthStore() = default;
  // One snapshot: four short read-only statements, each on a pooled connection (a fifth,
  // simpler one for stale operations without the recovery migration). The context bounds it
  // like any call. The outbound figures are absent without the outbound migration, the
  // lifecycle figures without the lifecycle migration.
  virtual Result<QueueHealthSnapshot> ReadQueueHealth(const Context& ctx,
                                                      const QueueHealthOptions& options) = 0;
};

}  // namespace velk::storage

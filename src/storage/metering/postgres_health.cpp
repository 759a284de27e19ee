// pgQueueHealthStore: the queue health snapshot. Every count and age reads a partial or
// ordering index over the live rows (queued/running/waiting operations, unpublished events,
// deliveries not finished, leased slots), never the history of finished ones; the bench prints the
// plans.
#include <memory>
#include <string_view>

#include "storage/postgres/substores.hpp"

namespace velk::storage {

// Initial schema. Counts and minima over an index's leading (state, created_at) range, the
// pending-events partial index and the pending-deliveries partial index; the lease table holds
// one row per slot, no history.
const std::string_view kQueueHealthSQL =
    "SELECT "
    "(SELECT count(*) FROM operations WHERE state = 'queued'), "
    "(SELECT count(*) FROM operations WHERE state = 'running'), "
    "COALESCE((SELECT (EXTRACT(EPOCH FROM now() - min(created_at)) * 1e6)::bigint "
    "FROM operations WHERE state = 'queued'), 0), "
    "(SELECT count(*) FROM operation_events WHERE published_at IS NULL), "
    "COALESCE((SELECT (EXTRACT(EPOCH FROM now() - min(created_at)) * 1e6)::bigint "
    "FROM operation_events WHERE published_at IS NULL), 0), "
    "(SELECT count(*) FROM webhook_deliveries WHERE status IN ('pending', 'retryable') "
    "AND status = 'pending'), "
    "(SELECT count(*) FROM webhook_deliveries WHERE status IN ('pending', 'retryable') "
    "AND status = 'retryable'), "
    "(SELECT count(*) FROM webhook_deliveries WHERE status = 'sending'), "
    "COALESCE((SELECT (GREATEST(EXTRACT(EPOCH FROM now() - min(next_attempt_at)), 0) * "
    "1e6)::bigint "
    "FROM webhook_deliveries WHERE status IN ('pending', 'retryable') "
    "AND next_attempt_at <= now()), 0), "
    "(SELECT count(*) FROM webhook_deliveries WHERE status = 'sending' "
    "AND updated_at < now() - $1::bigint * interval '1 microsecond'), "
    "(SELECT count(*) FROM workspace_leases WHERE state = 'available'), "
    "(SELECT count(*) FROM workspace_leases WHERE state = 'leased'), "
    "(SELECT count(*) FROM workspace_leases WHERE state = 'dirty'), "
    "(SELECT count(*) FROM workspace_leases WHERE state = 'error'), "
    "(SELECT count(*) FROM workspace_leases WHERE state = 'leased' AND expires_at < now())";

// Running operations with neither a state change nor a heartbeat within the threshold: the
// test of ListStaleOperations, over the running-operations partial index. Needs the recovery
// migration (heartbeat_at); without it the state change alone counts.
const std::string_view kStaleRunningSQL =
    "SELECT count(*) FROM operations WHERE state = 'running' "
    "AND updated_at < now() - $1::bigint * interval '1 microsecond' "
    "AND (heartbeat_at IS NULL OR heartbeat_at < now() - $1::bigint * interval '1 microsecond')";
constexpr std::string_view kStaleRunningNoHeartbeatSQL =
    "SELECT count(*) FROM operations WHERE state = 'running' "
    "AND updated_at < now() - $1::bigint * interval '1 microsecond'";

// Outbound migration: claims of events and deliveries, and dead letters, over its partial
// indexes (claimable events, dead events, due-or-claimed deliveries, dead deliveries). It also
// reads what the initial statement cannot tell apart without the migration's columns: pending
// events are the live ones (a dead letter is not pending, and must not keep the oldest age
// climbing), and a delivery in "sending" under a claim that has not expired is its sender's, not
// stale, however long the claim's lease ($1: the stale threshold in microseconds).
const std::string_view kOutboundHealthSQL =
    "SELECT "
    "(SELECT count(*) FROM operation_events WHERE published_at IS NULL AND dead_at IS NULL), "
    "COALESCE((SELECT (EXTRACT(EPOCH FROM now() - min(created_at)) * 1e6)::bigint "
    "FROM operation_events WHERE published_at IS NULL AND dead_at IS NULL), 0), "
    "(SELECT count(*) FROM webhook_deliveries WHERE status = 'sending' "
    "AND claim_expires_at IS NULL AND updated_at < now() - $1::bigint * interval '1 microsecond') "
    "+ (SELECT count(*) FROM webhook_deliveries WHERE status IN ('pending', 'retryable', "
    "'sending') AND status = 'sending' AND claim_expires_at <= now() "
    "AND updated_at < now() - $1::bigint * interval '1 microsecond'), "
    "(SELECT count(*) FROM operation_events WHERE published_at IS NULL AND dead_at IS NULL "
    "AND claim_expires_at > now()), "
    "(SELECT count(*) FROM operation_events WHERE published_at IS NULL AND dead_at IS NULL "
    "AND claim_expires_at <= now()), "
    "(SELECT count(*) FROM operation_events WHERE dead_at IS NOT NULL AND published_at IS NULL), "
    "(SELECT count(*) FROM webhook_deliveries WHERE status = 'dead'), "
    "(SELECT count(*) FROM webhook_deliveries WHERE status IN ('pending', 'retryable', 'sending') "
    "AND status = 'sending' AND claim_expires_at <= now())";

// Lifecycle migration: waiting operations, over its partial index on (due_at, id) WHERE state =
// 'waiting'. An attempt counted against a retry policy (attempt above attempt_base) makes a
// waiting operation a retry; none, a scheduled run. The oldest due age is read from the least
// due_at, the index's first entry.
constexpr std::string_view kLifecycleHealthSQL =
    "SELECT "
    "(SELECT count(*) FROM operations WHERE state = 'waiting' AND attempt > attempt_base), "
    "(SELECT count(*) FROM operations WHERE state = 'waiting' AND attempt <= attempt_base), "
    "COALESCE((SELECT (GREATEST(EXTRACT(EPOCH FROM now() - min(due_at)), 0) * 1e6)::bigint "
    "FROM operations WHERE state = 'waiting' AND due_at <= now()), 0)";

namespace {

bool isUndefinedColumn(const Error& err) {
  const auto* rec = err.As<pg::ServerError>();
  return rec != nullptr && rec->code == "42703";
}

class pgQueueHealthStore final : public QueueHealthStore {
 public:
  explicit pgQueueHealthStore(pg::Executor* pool) noexcept : pool(pool) {}

  Result<QueueHealthSnapshot> ReadQueueHealth(const Context& ctx,
                                              const QueueHealthOptions& options) override {
    const auto micros = [](Duration d) {
      return static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    QueueHealthSnapshot s;
    // Ages travel as whole microseconds.
    std::int64_t queuedAge = 0, eventAge = 0, dueAge = 0;
    pg::Row row = pool->QueryRow(ctx, kQueueHealthSQL, {micros(options.SendingStaleAfter)});
    const pg::Dest dests[] = {&s.OperationsQueued,
                              &s.OperationsRunning,
                              &queuedAge,
                              &s.EventsPending,
                              &eventAge,
                              &s.DeliveriesPending,
                              &s.DeliveriesRetryable,
                              &s.DeliveriesSending,
                              &dueAge,
                              &s.DeliveriesSendingStale,
                              &s.LeasesAvailable,
                              &s.LeasesLeased,
                              &s.LeasesDirty,
                              &s.LeasesError,
                              &s.LeasesExpiredStillLeased};
    if (Error err = row.Scan(dests)) {
      return std::unexpected(Wrapf(err, "queue health: {}", err));
    }
    s.OldestQueuedOperationAgeSeconds = static_cast<double>(queuedAge) / 1e6;
    s.OldestPendingEventAgeSeconds = static_cast<double>(eventAge) / 1e6;
    s.OldestDueDeliveryAgeSeconds = static_cast<double>(dueAge) / 1e6;

    const std::int64_t running = micros(options.RunningStaleAfter);
    pg::Row stale = pool->QueryRow(ctx, kStaleRunningSQL, {running});
    Error err = stale.Scan({&s.OperationsRunningStale});
    if (err && isUndefinedColumn(err)) {
      stale = pool->QueryRow(ctx, kStaleRunningNoHeartbeatSQL, {running});
      err = stale.Scan({&s.OperationsRunningStale});
    }
    if (err) return std::unexpected(Wrapf(err, "queue health: stale operations: {}", err));

    QueueHealthSnapshot::Outbound o;
    std::int64_t livePending = 0, livePendingAge = 0, sendingStale = 0;
    pg::Row out = pool->QueryRow(ctx, kOutboundHealthSQL, {micros(options.SendingStaleAfter)});
    err = out.Scan({&livePending, &livePendingAge, &sendingStale, &o.EventsClaimed,
                    &o.EventsClaimsExpired, &o.EventsDead, &o.DeliveriesDead,
                    &o.DeliveriesClaimsExpired});
    if (!err) {
      s.OutboundFigures = o;
      s.EventsPending = livePending;
      s.OldestPendingEventAgeSeconds = static_cast<double>(livePendingAge) / 1e6;
      s.DeliveriesSendingStale = sendingStale;
    } else if (!isUndefinedColumn(err)) {
      return std::unexpected(Wrapf(err, "queue health: outbound: {}", err));
    }

    QueueHealthSnapshot::Lifecycle l;
    std::int64_t overdue = 0;
    pg::Row lc = pool->QueryRow(ctx, kLifecycleHealthSQL);
    err = lc.Scan({&l.OperationsWaitingRetry, &l.OperationsScheduled, &overdue});
    if (!err) {
      l.OldestDueAgeSeconds = static_cast<double>(overdue) / 1e6;
      s.LifecycleFigures = l;
    } else if (!isUndefinedColumn(err)) {
      return std::unexpected(Wrapf(err, "queue health: waiting operations: {}", err));
    }
    return s;
  }

  pg::Executor* pool;
};

}  // namespace

std::unique_ptr<QueueHealthStore> newPgQueueHealthStore(pg::Executor* pool) {
  return std::make_unique<pgQueueHealthStore>(pool);
}

}  // namespace velk::storage

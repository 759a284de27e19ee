// Call recording, error classification and the rendering of a store set's metrics.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/exposition.hpp"
#include "storage/metering/call_recorder.hpp"
#include "storage/postgres/substores.hpp"
#include "velk/base/context.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/unit.hpp"

namespace velk::storage {

namespace {

struct namedSentinel {
  const Sentinel* sentinel;
  std::string_view name;
};

#define VELK_SENTINEL(s) \
  namedSentinel {        \
    &s, #s               \
  }
// The answers of the stores, named as in their headers, then the client's own.
const std::array kSentinels = {
    VELK_SENTINEL(ErrInvalidRepo),          VELK_SENTINEL(ErrRepoAlreadyExists),
    VELK_SENTINEL(ErrRepoNotFound),         VELK_SENTINEL(ErrInvalidLease),
    VELK_SENTINEL(ErrLeaseAlreadyExists),   VELK_SENTINEL(ErrLeaseNotFound),
    VELK_SENTINEL(ErrInvalidOperation),     VELK_SENTINEL(ErrOperationAlreadyExists),
    VELK_SENTINEL(ErrOperationNotFound),    VELK_SENTINEL(ErrAgentRunInputNotFound),
    VELK_SENTINEL(ErrInvalidAgentRunInput), VELK_SENTINEL(ErrInvalidProviderConfig),
    VELK_SENTINEL(ErrLeaseNotHeld),         VELK_SENTINEL(ErrRecoveryMigrationMissing),
    VELK_SENTINEL(ErrEventClaimNotHeld),    VELK_SENTINEL(ErrDeliveryClaimNotHeld),
    VELK_SENTINEL(ErrDeliveryNotFound),     VELK_SENTINEL(ErrNotDeadLetter),
    VELK_SENTINEL(ErrInvalidClaim),         VELK_SENTINEL(ErrOutboundMigrationMissing),
    VELK_SENTINEL(ErrUnitFailed),           VELK_SENTINEL(pg::ErrNoRows),
    VELK_SENTINEL(pg::ErrPoolClosed),       VELK_SENTINEL(pg::ErrTxDone),
    VELK_SENTINEL(pg::ErrTxCommitRollback), VELK_SENTINEL(pg::ErrTxNestedOpen),
};
#undef VELK_SENTINEL

}  // namespace

std::pair<std::string_view, std::string> classifyCallError(const Error& err) {
  for (const auto& s : kSentinels) {
    if (err.Is(*s.sentinel)) {
      std::string_view name = s.name;
      if (name.starts_with("pg::")) name.remove_prefix(4);
      return {"sentinel", std::string(name)};
    }
  }
  if (err.Is(ErrCanceled)) return {"context", "canceled"};
  if (err.Is(ErrDeadlineExceeded)) return {"context", "deadline_exceeded"};
  if (err.Is(pg::ErrConnect)) return {"connection", "connect"};
  const auto* rec = err.As<pg::ServerError>();
  // A backend ended by the server (57P..) or a connection exception (class 08) loses the
  // session as surely as a dropped socket.
  if (err.Is(pg::ErrConnLost) ||
      (rec != nullptr && (rec->code.starts_with("57P") || rec->code.starts_with("08")))) {
    return {"connection", "lost"};
  }
  if (rec != nullptr && rec->code.size() >= 2) return {"server", rec->code.substr(0, 2)};
  return {"other", ""};
}

void callRecorder::finish(CallID id, Duration elapsed, const Error* err) noexcept {
  const auto i = static_cast<std::size_t>(id);
  slot& s = slots_[i];
  s.count.fetch_add(1, std::memory_order_relaxed);
  s.latency.Observe(elapsed);
  std::pair<std::string_view, std::string> kind{"ok", ""};
  if (err != nullptr) {
    try {
      kind = classifyCallError(*err);
      std::lock_guard lock(mu_);
      ++errors_[{i, kind.first, kind.second}];
    } catch (...) {
      // Out of memory while counting an error: the call's own outcome stands.
    }
  }
  if (CallObserver* o = observer_.load(std::memory_order_acquire)) {
    o->OnCall(CallRecord{
        .Call = kCallNames[i],
        .Start = std::chrono::system_clock::now() -
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed),
        .Elapsed = elapsed,
        .Kind = kind.first,
        .Code = kind.second});
  }
}

CallFigures callRecorder::Figures() const {
  CallFigures f;
  for (std::size_t i = 0; i < kCallCount; ++i) {
    const std::uint64_t n = slots_[i].count.load(std::memory_order_relaxed);
    if (n == 0) continue;
    f.Calls.push_back(CallFigure{kCallNames[i], n, slots_[i].latency.Snapshot()});
  }
  std::lock_guard lock(mu_);
  for (const auto& [key, n] : errors_) {
    const auto& [i, kind, code] = key;
    f.Errors.push_back(CallErrorFigure{kCallNames[i], std::string(kind), code, n});
  }
  return f;
}

namespace {

constexpr std::array<std::string_view, pg::kDiscardCauses> kDiscardNames = {"broken", "killed",
                                                                            "read_only", "context"};

// A family with one sample and no labels.
void single(metrics::TextWriter& w, std::string_view name, std::string_view type,
            std::string_view help, double value) {
  w.Family(name, type, help);
  w.Sample(name, value);
}

void renderPool(metrics::TextWriter& w, const pg::PoolFigures& p) {
  single(w, "velk_pool_max_connections", "gauge", "Upper bound of open connections of the pool.",
         p.max_conns);
  w.Family("velk_pool_connections", "gauge", "Open connections of the pool by state.");
  w.Sample("velk_pool_connections", {{"state", "idle"}}, p.idle_conns);
  w.Sample("velk_pool_connections", {{"state", "in_use"}}, p.in_use_conns);
  single(w, "velk_pool_waiting_callers", "gauge",
         "Callers waiting now for a connection to be free.", p.waiting_callers);
  w.Family("velk_pool_wait_seconds", "histogram",
           "Time callers waited for a connection when none was free.");
  w.Histogram("velk_pool_wait_seconds", {}, p.wait_seconds);
  single(w, "velk_pool_connects_total", "counter", "Connections made.", p.connects_total);
  single(w, "velk_pool_connect_failures_total", "counter", "Connection attempts that failed.",
         p.connect_failures_total);
  w.Family("velk_pool_discarded_connections_total", "counter",
           "Connections closed instead of reused, by cause.");
  for (int i = 0; i < pg::kDiscardCauses; ++i) {
    w.Sample("velk_pool_discarded_connections_total", {{"cause", kDiscardNames[i]}},
             static_cast<double>(p.discarded_total[i]));
  }
  single(w, "velk_pool_cancel_requests_total", "counter",
         "Cancel requests sent for calls whose context ended.", p.cancel_requests_total);
  w.Family("velk_pool_statement_cache_lookups_total", "counter",
           "Parameterised statements found prepared (hit) or prepared first (miss).");
  w.Sample("velk_pool_statement_cache_lookups_total", {{"result", "hit"}},
           static_cast<double>(p.statement_cache_hits_total));
  w.Sample("velk_pool_statement_cache_lookups_total", {{"result", "miss"}},
           static_cast<double>(p.statement_cache_misses_total));
  single(w, "velk_pool_statement_cache_disabled", "gauge",
         "1 when statements go unprepared (statement_cache=off, or turned off behind a pooler).",
         p.statement_cache_off ? 1 : 0);
}

void renderCalls(metrics::TextWriter& w, const CallFigures& c) {
  w.Family("velk_store_calls_total", "counter", "Store calls made, by call.");
  for (const auto& f : c.Calls) {
    w.Sample("velk_store_calls_total", {{"call", f.Call}}, static_cast<double>(f.Count));
  }
  w.Family("velk_store_call_duration_seconds", "histogram", "Latency of store calls, by call.");
  for (const auto& f : c.Calls) {
    w.Histogram("velk_store_call_duration_seconds", {{"call", f.Call}}, f.Latency);
  }
  w.Family("velk_store_call_errors_total", "counter",
           "Store calls that failed, by call, kind (sentinel, server, context, connection, "
           "other) and code (sentinel name, SQLSTATE class, ...).");
  for (const auto& e : c.Errors) {
    w.Sample("velk_store_call_errors_total", {{"call", e.Call}, {"kind", e.Kind}, {"code", e.Code}},
             static_cast<double>(e.Count));
  }
}

void renderHealth(metrics::TextWriter& w, const QueueHealthSnapshot& h) {
  single(w, "velk_operations_queued", "gauge", "Operations waiting in the queue.",
         h.OperationsQueued);
  single(w, "velk_operations_running", "gauge", "Operations being worked on.", h.OperationsRunning);
  single(w, "velk_operations_oldest_queued_age_seconds", "gauge",
         "How long the oldest queued operation has waited; 0 when none is queued.",
         h.OldestQueuedOperationAgeSeconds);
  single(w, "velk_operations_running_stale", "gauge",
         "Running operations with no change and no heartbeat within the threshold.",
         h.OperationsRunningStale);
  single(w, "velk_events_pending", "gauge",
         "Live outbox events not yet published (dead letters are counted apart).", h.EventsPending);
  single(w, "velk_events_oldest_pending_age_seconds", "gauge",
         "Age of the oldest live unpublished event; 0 when none is pending.",
         h.OldestPendingEventAgeSeconds);
  w.Family("velk_webhook_deliveries", "gauge", "Webhook deliveries not yet finished, by status.");
  w.Sample("velk_webhook_deliveries", {{"status", "pending"}},
           static_cast<double>(h.DeliveriesPending));
  w.Sample("velk_webhook_deliveries", {{"status", "retryable"}},
           static_cast<double>(h.DeliveriesRetryable));
  w.Sample("velk_webhook_deliveries", {{"status", "sending"}},
           static_cast<double>(h.DeliveriesSending));
  if (h.OutboundFigures) {
    w.Sample("velk_webhook_deliveries", {{"status", "dead"}},
             static_cast<double>(h.OutboundFigures->DeliveriesDead));
  }
  single(w, "velk_webhook_deliveries_oldest_due_age_seconds", "gauge",
         "How long the earliest due delivery has been due; 0 when none is due.",
         h.OldestDueDeliveryAgeSeconds);
  single(w, "velk_webhook_deliveries_sending_stale", "gauge",
         "Deliveries in sending unchanged for longer than the threshold, not under a live claim.",
         h.DeliveriesSendingStale);
  w.Family("velk_workspace_leases", "gauge", "Workspace lease slots by state.");
  w.Sample("velk_workspace_leases", {{"state", "available"}},
           static_cast<double>(h.LeasesAvailable));
  w.Sample("velk_workspace_leases", {{"state", "leased"}}, static_cast<double>(h.LeasesLeased));
  w.Sample("velk_workspace_leases", {{"state", "dirty"}}, static_cast<double>(h.LeasesDirty));
  w.Sample("velk_workspace_leases", {{"state", "error"}}, static_cast<double>(h.LeasesError));
  single(w, "velk_workspace_leases_expired", "gauge",
         "Leases still leased after their expiry (the holder may be gone).",
         h.LeasesExpiredStillLeased);
  if (const auto& o = h.OutboundFigures) {
    single(w, "velk_events_claimed", "gauge", "Unpublished events held by a relay's live claim.",
           o->EventsClaimed);
    single(w, "velk_events_dead", "gauge", "Events set aside as dead letters.", o->EventsDead);
    w.Family("velk_claims_expired", "gauge",
             "Claims past their expiry not yet taken over, by queue.");
    w.Sample("velk_claims_expired", {{"queue", "events"}},
             static_cast<double>(o->EventsClaimsExpired));
    w.Sample("velk_claims_expired", {{"queue", "webhook_deliveries"}},
             static_cast<double>(o->DeliveriesClaimsExpired));
  }
}

}  // namespace

std::string RenderPrometheus(const MetricsSnapshot& s) {
  metrics::TextWriter w;
  single(w, "velk_up", "gauge", "1 when the database answered the snapshot of the queues.",
         s.Up ? 1 : 0);
  single(w, "velk_scrape_duration_seconds", "gauge", "Time taken to read the snapshot.",
         s.ScrapeSeconds);
  renderPool(w, s.Pool);
  renderCalls(w, s.Calls);
  if (s.Health) renderHealth(w, *s.Health);
  return w.Take();
}

}  // namespace velk::storage

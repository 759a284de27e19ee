// The rendering of a store set's metrics in the text exposition format.
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/exposition.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/health.hpp"
#include "velk/storage/metrics.hpp"

namespace velk::storage {

namespace {

// Writes one metrics snapshot as Prometheus text. RenderPrometheus passes a single writer through
// the pool, call and queue health renderers in turn, and the output keeps that order. Each
// renderer opens a family with its type and help and then writes the samples of that family before
// opening the next, an order that must be kept when adding metrics. Nothing is queried or counted
// here, and optional parts that the snapshot lacks are left out, not written as zero.
constexpr std::array<std::string_view, pg::kDiscardCauses> kDiscardNames = {"broken", "killed",
                                                                            "read_only", "context"};

// A family with one sample and no labels.
void single(metrics::textWriter& w, std::string_view name, std::string_view type,
            std::string_view help, double value) {
  // The header has to come before the sample. A family with several samples cannot be written
  // through repeated calls of this helper, as each call would write the header again.
  w.Family(name, type, help);
  w.Sample(name, value);
}

void renderPool(metrics::textWriter& w, const pg::PoolFigures& p) {
  single(w, "velk_pool_max_connections", "gauge", "Upper bound of open connections of the pool.",
         p.max_conns);
  // The two states are labels of one family, so their sum is the number of open connections, to be
  // compared with the maximum above.
  w.Family("velk_pool_connections", "gauge", "Open connections of the pool by state.");
  w.Sample("velk_pool_connections", {{"state", "idle"}}, p.idle_conns);
  w.Sample("velk_pool_connections", {{"state", "in_use"}}, p.in_use_conns);
  single(w, "velk_pool_waiting_callers", "gauge",
         "Callers waiting now for a connection to be free.", p.waiting_callers);
  w.Family("velk_pool_wait_seconds", "histogram",
           "Time callers waited for a connection when none was free.");
  // The empty braces mean no labels: there is one histogram for the whole pool.
  w.Histogram("velk_pool_wait_seconds", {}, p.wait_seconds);
  single(w, "velk_pool_connects_total", "counter", "Connections made.", p.connects_total);
  single(w, "velk_pool_connect_failures_total", "counter", "Connection attempts that failed.",
         p.connect_failures_total);
  w.Family("velk_pool_discarded_connections_total", "counter",
           "Connections closed instead of reused, by cause.");
  // The index is shared by kDiscardNames and discarded_total, so i = 2 writes the count under
  // read_only. The names must keep the order of the causes in the pool; a cause added there
  // without a name here would compile and get an empty label.
  for (int i = 0; i < pg::kDiscardCauses; ++i) {
    w.Sample("velk_pool_discarded_connections_total", {{"cause", kDiscardNames[i]}},
             static_cast<double>(p.discarded_total[i]));
  }
  single(w, "velk_pool_cancel_requests_total", "counter",
         "Cancel requests sent for calls whose context ended.", p.cancel_requests_total);
  w.Family("velk_pool_statement_cache_lookups_total", "counter",
           "Parameterised statements found prepared (hit) or prepared first (miss).");
  // Hits and misses are two results of one family, so the hit rate is hit divided by the sum of
  // both: 90 hits and 10 misses give 0.9.
  w.Sample("velk_pool_statement_cache_lookups_total", {{"result", "hit"}},
           static_cast<double>(p.statement_cache_hits_total));
  w.Sample("velk_pool_statement_cache_lookups_total", {{"result", "miss"}},
           static_cast<double>(p.statement_cache_misses_total));
  single(w, "velk_pool_statement_cache_disabled", "gauge",
         "1 when statements go unprepared (statement_cache=off, or turned off behind a pooler).",
         p.statement_cache_off ? 1 : 0);
}

// Goes over the calls twice, once for the counts and once for the latencies, because the lines of
// one family must stay together. With no calls recorded the headers are still written, without
// samples.
void renderCalls(metrics::textWriter& w, const CallFigures& c) {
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
    // A unique violation in a call appears with kind server and code 23. For kind other the
    // classifier gives an empty code, and the label is written all the same.
    w.Sample("velk_store_call_errors_total", {{"call", e.Call}, {"kind", e.Kind}, {"code", e.Code}},
             static_cast<double>(e.Count));
  }
  // Skips both families, headers included, when there are no ends to report. Figures lists the
  // named operation types even at zero, so its answers do get past this test.
  if (!c.OperationEnds.empty()) {
    w.Family("velk_operation_retries_total", "counter",
             "Attempts ended to be retried later (a worker's retry, the stale rescue), by "
             "operation type.");
    for (const auto& e : c.OperationEnds) {
      w.Sample("velk_operation_retries_total", {{"type", e.Type}}, static_cast<double>(e.Retries));
    }
    w.Family("velk_operation_failures_total", "counter",
             "Operations failed for good, by operation type and reason (permanent: the handler's "
             "permanent error; attempts_exhausted: no attempts left under the retry policy).");
    // Two samples per type, one for each reason, written even at zero. Adding the reasons gives
    // the operations of that type that failed for good: 3 permanent and 2 exhausted make 5.
    for (const auto& e : c.OperationEnds) {
      w.Sample("velk_operation_failures_total", {{"type", e.Type}, {"reason", "permanent"}},
               static_cast<double>(e.FailedPermanent));
      w.Sample("velk_operation_failures_total",
               {{"type", e.Type}, {"reason", "attempts_exhausted"}},
               static_cast<double>(e.FailedAttemptsExhausted));
    }
  }
}

// Most of these are gauges of the queues as they stood at the snapshot, so unlike the counters
// above they can go down between two renderings.
void renderHealth(metrics::textWriter& w, const QueueHealthSnapshot& h) {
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
  // Finished deliveries are not among the statuses, so the sum over the labels is the open backlog
  // and not a total of deliveries made.
  w.Family("velk_webhook_deliveries", "gauge", "Webhook deliveries not yet finished, by status.");
  w.Sample("velk_webhook_deliveries", {{"status", "pending"}},
           static_cast<double>(h.DeliveriesPending));
  w.Sample("velk_webhook_deliveries", {{"status", "retryable"}},
           static_cast<double>(h.DeliveriesRetryable));
  w.Sample("velk_webhook_deliveries", {{"status", "sending"}},
           static_cast<double>(h.DeliveriesSending));
  // Belongs to the family opened above, so it has to be written here, before the next family
  // starts, and not with the other outbound figures further down. Without those figures the dead
  // status is absent, which differs from a count of 0.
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
  // A family of its own and not a fifth state: an expired lease here is still leased, so a sum
  // over the states would count it twice.
  single(w, "velk_workspace_leases_expired", "gauge",
         "Leases still leased after their expiry (the holder may be gone).",
         h.LeasesExpiredStillLeased);
  // Binds the optional itself and tests it, so the families inside appear together or not at all.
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
  // Tested apart from the outbound figures, so either group can be present without the other.
  if (const auto& l = h.LifecycleFigures) {
    w.Family("velk_operations_waiting", "gauge",
             "Operations waiting for their due instant, by reason (retry: a failed attempt with "
             "attempts left; scheduled: submitted to run later or retried by an operator).");
    // A waiting operation is counted under one reason, so the two samples add up to the waiting
    // operations.
    w.Sample("velk_operations_waiting", {{"reason", "retry"}},
             static_cast<double>(l->OperationsWaitingRetry));
    w.Sample("velk_operations_waiting", {{"reason", "scheduled"}},
             static_cast<double>(l->OperationsScheduled));
    single(w, "velk_operations_oldest_due_age_seconds", "gauge",
           "How late the most overdue waiting operation is; 0 when none is due.",
           l->OldestDueAgeSeconds);
  }
}

}  // namespace

std::string RenderPrometheus(const MetricsSnapshot& s) {
  metrics::textWriter w;
  // Written whatever else the snapshot holds, so a reader can tell a database that did not answer
  // (0) from one whose queues are empty.
  single(w, "velk_up", "gauge", "1 when the database answered the snapshot of the queues.",
         s.Up ? 1 : 0);
  single(w, "velk_scrape_duration_seconds", "gauge", "Time taken to read the snapshot.",
         s.ScrapeSeconds);
  renderPool(w, s.Pool);
  renderCalls(w, s.Calls);
  // Without a health snapshot the queue families are missing, while the pool and call figures
  // above are still given. Writing zeros instead would look like empty queues.
  if (s.Health) renderHealth(w, *s.Health);
  // Hands over the finished text; the writer is local, so each rendering starts from nothing.
  return w.Take();
}

}  // namespace velk::storage

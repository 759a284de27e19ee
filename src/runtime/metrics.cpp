// The runners' figures in the text exposition format.
#include "velk/runtime/metrics.hpp"

#include <string_view>

#include "base/exposition.hpp"

namespace velk::runtime {

namespace {

// Renders the runners' atomic counters and gauges, plus one histogram, as a single metrics text.
// For each metric a family line with its type and help is written first, then its samples, since
// the format expects a family's samples to follow its header as one group. The values are read one
// by one with relaxed loads while runners go on counting, so the text is not a snapshot of one
// instant.
template <typename T>
void single(metrics::textWriter& w, std::string_view name, std::string_view type,
            std::string_view help, const std::atomic<T>& value) {
  w.Family(name, type, help);
  w.Sample(name, static_cast<double>(value.load(std::memory_order_relaxed)));
}

// Samples are doubles, which hold whole counts exactly up to 2^53.
template <typename T>
double load(const std::atomic<T>& v) {
  return static_cast<double>(v.load(std::memory_order_relaxed));
}

}  // namespace

// Only reads the figures, so it may be called while the runners update them. Metric names and
// label values are what scrapers match on; changing one breaks the queries that use it.
std::string RenderRuntimeMetrics(const RuntimeMetrics& m) {
  metrics::textWriter w;
  // Set to the configured concurrency when the operation runner starts, not a count of live
  // threads.
  single(w, "velk_runtime_slots", "gauge", "Handler slots of the operation runner.", m.Slots);
  single(w, "velk_runtime_slots_busy", "gauge", "Handler slots running a handler now.",
         m.SlotsBusy);
  w.Family("velk_runtime_handler_duration_seconds", "histogram",
           "How long operation handlers ran.");
  w.Histogram("velk_runtime_handler_duration_seconds", {}, m.HandlerDuration.Snapshot());
  w.Family("velk_runtime_operations_total", "counter",
           "Operations the runner claimed and how their claims ended.");
  // Claims and their outcomes share a family, so summing over `event` counts work twice: 10
  // claimed, 8 succeeded and 2 retried add up to 20.
  w.Sample("velk_runtime_operations_total", {{"event", "claimed"}}, load(m.OperationsClaimed));
  w.Sample("velk_runtime_operations_total", {{"event", "given_back"}}, load(m.OperationsGivenBack));
  w.Sample("velk_runtime_operations_total", {{"event", "succeeded"}}, load(m.OperationsSucceeded));
  w.Sample("velk_runtime_operations_total", {{"event", "retried"}}, load(m.OperationsRetried));
  w.Sample("velk_runtime_operations_total", {{"event", "failed"}}, load(m.OperationsFailed));
  w.Sample("velk_runtime_operations_total", {{"event", "taken_away"}}, load(m.OperationsTakenAway));
  // Abandoned handlers are also taken off the busy gauge, though their threads may still run.
  single(w, "velk_runtime_handlers_abandoned_total", "counter",
         "Handlers still running after a stop's deadline and grace, left behind.",
         m.HandlersAbandoned);
  w.Family("velk_runtime_events_total", "counter", "Outbox events through the relay runner.");
  w.Sample("velk_runtime_events_total", {{"event", "claimed"}}, load(m.EventsClaimed));
  w.Sample("velk_runtime_events_total", {{"event", "published"}}, load(m.EventsPublished));
  w.Sample("velk_runtime_events_total", {{"event", "released"}}, load(m.EventsReleased));
  w.Family("velk_runtime_deliveries_total", "counter",
           "Webhook deliveries through the sender runner.");
  w.Sample("velk_runtime_deliveries_total", {{"event", "claimed"}}, load(m.DeliveriesClaimed));
  w.Sample("velk_runtime_deliveries_total", {{"event", "succeeded"}}, load(m.DeliveriesSucceeded));
  w.Sample("velk_runtime_deliveries_total", {{"event", "retried"}}, load(m.DeliveriesRetried));
  w.Sample("velk_runtime_deliveries_total", {{"event", "dead"}}, load(m.DeliveriesDead));
  w.Sample("velk_runtime_deliveries_total", {{"event", "refused"}},
           load(m.DeliveryOutcomesRefused));
  single(w, "velk_runtime_leader", "gauge", "1 while this process holds the maintenance lock.",
         m.Leader);
  // Grows by one on each change either way: taking the lock and losing it again adds 2.
  single(w, "velk_runtime_leader_changes_total", "counter",
         "Times this process took or lost the maintenance lock.", m.LeaderChanges);
  single(w, "velk_runtime_maintenance_rounds_total", "counter", "Maintenance rounds run as leader.",
         m.MaintenanceRounds);
  // Fed by the maintainer's log(), so a failed try for the leader lock counts here too, even
  // though no round ran.
  single(w, "velk_runtime_maintenance_errors_total", "counter", "Maintenance steps that failed.",
         m.MaintenanceErrors);
  return w.Take();
}

}  // namespace velk::runtime

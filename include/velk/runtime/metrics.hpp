// The figures of the runners of one process: slots in use, handler durations, claims,
// give-backs, retries and failures, the relay's and the sender's outcomes, and leadership. Every
// figure is a relaxed atomic (updated without a lock, read at any time); RenderRuntimeMetrics
// writes them in the text exposition format that RenderPrometheus uses (names prefixed
// velk_runtime_), to be served beside the store's figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "velk/base/histogram.hpp"
#include "velk/export.hpp"

namespace velk::runtime {

struct RuntimeMetrics {
  // Operation runner.
  std::atomic<std::int64_t> SlotsBusy{0};
  std::atomic<std::int64_t> Slots{0};
  metrics::LatencyHistogram HandlerDuration;
  std::atomic<std::uint64_t> OperationsClaimed{0};
  std::atomic<std::uint64_t> OperationsGivenBack{0};
  std::atomic<std::uint64_t> OperationsSucceeded{0};
  std::atomic<std::uint64_t> OperationsRetried{0};
  std::atomic<std::uint64_t> OperationsFailed{0};
  // Ends, heartbeats and renewals refused because the claim or lease was no longer held.
  std::atomic<std::uint64_t> OperationsTakenAway{0};
  std::atomic<std::uint64_t> HandlersAbandoned{0};
  // Relay runner.
  std::atomic<std::uint64_t> EventsClaimed{0};
  std::atomic<std::uint64_t> EventsPublished{0};
  std::atomic<std::uint64_t> EventsReleased{0};
  // Sender runner.
  std::atomic<std::uint64_t> DeliveriesClaimed{0};
  std::atomic<std::uint64_t> DeliveriesSucceeded{0};
  std::atomic<std::uint64_t> DeliveriesRetried{0};
  std::atomic<std::uint64_t> DeliveriesDead{0};
  std::atomic<std::uint64_t> DeliveryOutcomesRefused{0};
  // Maintenance.
  std::atomic<std::int64_t> Leader{0};
  std::atomic<std::uint64_t> LeaderChanges{0};
  std::atomic<std::uint64_t> MaintenanceRounds{0};
  std::atomic<std::uint64_t> MaintenanceErrors{0};
};

VELK_EXPORT std::string RenderRuntimeMetrics(const RuntimeMetrics& m);

}  // namespace velk::runtime

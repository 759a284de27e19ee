// Metrics of a store set: the figures of its pool, of every store call (count, latency, errors
// by kind) and a hook for the caller's own tracing, plus one call that renders them, with a
// queue health snapshot, in the text exposition format (version 0.0.4). Thread-safe: figures
// are read at any time without holding a call up.
//
// Every call of the store interfaces handed out by a PgStore (its accessors and the stores of
// its units of work) is recorded under its own name (CreateOperation, ...). An outcome is "ok"
// or an error of one kind:
//   sentinel    the store's answer, named by its sentinel (ErrOperationNotFound, ...)
//   server      a server error, by SQLSTATE class (23: integrity, 40: transaction rollback, ...)
//   context     the caller's context ended (canceled, deadline_exceeded)
//   connection  no connection could be made (connect) or it was lost during the call (lost)
//   other       anything else (a value refused by the client, ...)
// Nothing of a call's SQL or parameter values is recorded or handed to an observer: they may
// hold secrets or personal data.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/histogram.hpp"
#include "velk/base/time.hpp"
#include "velk/export.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/health.hpp"

namespace velk::storage {

// What an observer is told about one finished call. The views are valid during OnCall only.
struct CallRecord {
  std::string_view Call;  // e.g. "CreateOperation"
  std::chrono::system_clock::time_point Start;
  Duration Elapsed{};
  std::string_view Kind;  // "ok", "sentinel", "server", "context", "connection", "other"
  std::string_view Code;  // the sentinel's name, the SQLSTATE class, ...; empty for "ok"
  bool Ok() const noexcept { return Kind == "ok"; }
};

// The caller's tracing hook, invoked once per call on the calling thread after the call
// returned. It must be quick and must not throw; it must outlive its registration.
class VELK_EXPORT CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void OnCall(const CallRecord& record) noexcept = 0;
};

struct CallFigure {
  std::string_view Call;
  std::uint64_t Count = 0;
  metrics::HistogramSnapshot Latency;
};

struct CallErrorFigure {
  std::string_view Call;
  std::string Kind;
  std::string Code;
  std::uint64_t Count = 0;
};

// The type labels of OperationEndFigure: the five operation types, and "other" for a type
// outside them, so that the series stay bounded.
inline constexpr std::array<std::string_view, 6> kOperationTypeLabels = {
    "clone", "fetch", "commit", "push", "agent_run", "other"};

// Ends of operations made through the lifecycle calls of this store set (OperationLifecycle()),
// counted from their answers when they return (an end inside a unit of work that then rolls
// back is counted too).
struct OperationEndFigure {
  std::string_view Type;  // one of kOperationTypeLabels
  // Attempts that ended to be retried later: a worker's RetryClaim(s) with attempts left, and
  // the stale rescue's retries.
  std::uint64_t Retries = 0;
  // Failed for good by a permanent error (FailClaim, FailClaims).
  std::uint64_t FailedPermanent = 0;
  // Failed for good with no attempts left under the retry policy (RetryClaim(s), the stale
  // rescue).
  std::uint64_t FailedAttemptsExhausted = 0;
};

// The calls made at least once, in a fixed order, and their errors.
struct CallFigures {
  std::vector<CallFigure> Calls;
  std::vector<CallErrorFigure> Errors;
  // One per label of kOperationTypeLabels but "other", always; "other" once counted.
  std::vector<OperationEndFigure> OperationEnds;
};

class VELK_EXPORT StoreMetrics {
 public:
  virtual ~StoreMetrics() = default;
  // Call recording is on from the start; off, a call costs one relaxed load more than the
  // store beneath.
  virtual void SetRecording(bool on) noexcept = 0;
  virtual bool Recording() const noexcept = 0;
  // Replaces the observer (nullptr: none). Calls already running may still report to the
  // previous one: keep it alive until the calls that were running have returned.
  virtual void SetObserver(CallObserver* observer) noexcept = 0;
  virtual CallFigures Calls() const = 0;
  virtual pg::PoolFigures Pool() const noexcept = 0;
};

// Everything one rendering shows. `Up` is false when the snapshot of the queues could not be
// read; the pool and call figures are shown either way.
struct MetricsSnapshot {
  pg::PoolFigures Pool;
  CallFigures Calls;
  std::optional<QueueHealthSnapshot> Health;
  bool Up = false;
  // How long reading the snapshot took, in seconds.
  double ScrapeSeconds = 0;
};

// The snapshot in the text exposition format, every name prefixed velk_.
VELK_EXPORT std::string RenderPrometheus(const MetricsSnapshot& snapshot);

}  // namespace velk::storage

// Call recording: the error classification and the per-call figures behind StoreMetrics.
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "storage/metering/call_recorder.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/stores.hpp"
#include "velk/storage/unit.hpp"

namespace velk::storage {

namespace {

// Turns finished store calls into counters and reads them back as one set of figures. For each
// recorded call finish bumps the count and the latency, sorts an error into a kind and code
// through classifyCallError, counts it under the lock and then tells the observer. The ends of
// operations take a separate path through countEnd, which picks a row by operation type and a
// column by how the attempt ended. Figures reads these counters one after another while calls may
// go on, so its answer is not a picture of a single instant.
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
    VELK_SENTINEL(ErrInvalidRepo),
    VELK_SENTINEL(ErrRepoAlreadyExists),
    VELK_SENTINEL(ErrRepoNotFound),
    VELK_SENTINEL(ErrInvalidLease),
    VELK_SENTINEL(ErrLeaseAlreadyExists),
    VELK_SENTINEL(ErrLeaseNotFound),
    VELK_SENTINEL(ErrInvalidOperation),
    VELK_SENTINEL(ErrOperationAlreadyExists),
    VELK_SENTINEL(ErrOperationNotFound),
    VELK_SENTINEL(ErrAgentRunInputNotFound),
    VELK_SENTINEL(ErrInvalidAgentRunInput),
    VELK_SENTINEL(ErrInvalidProviderConfig),
    VELK_SENTINEL(ErrLeaseNotHeld),
    VELK_SENTINEL(ErrRecoveryMigrationMissing),
    VELK_SENTINEL(ErrEventClaimNotHeld),
    VELK_SENTINEL(ErrDeliveryClaimNotHeld),
    VELK_SENTINEL(ErrDeliveryNotFound),
    VELK_SENTINEL(ErrNotDeadLetter),
    VELK_SENTINEL(ErrInvalidClaim),
    VELK_SENTINEL(ErrOutboundMigrationMissing),
    VELK_SENTINEL(ErrUnitFailed),
    VELK_SENTINEL(ErrClaimNotHeld),
    VELK_SENTINEL(ErrLifecycleMigrationMissing),
    VELK_SENTINEL(pg::ErrNoRows),
    VELK_SENTINEL(pg::ErrPoolClosed),
    VELK_SENTINEL(pg::ErrTxDone),
    VELK_SENTINEL(pg::ErrTxCommitRollback),
    VELK_SENTINEL(pg::ErrTxNestedOpen),
};
#undef VELK_SENTINEL

}  // namespace

// The first match wins, so the order runs from the most specific answer to the least: sentinels,
// context, connection, server, other. The kind returned is a view of a string literal, which is
// why it can be kept in the keys of errors_ without a copy.
std::pair<std::string_view, std::string> classifyCallError(const Error& err) {
  for (const auto& s : kSentinels) {
    if (err.Is(*s.sentinel)) {
      std::string_view name = s.name;
      // The macro spells the name as written in the table, so pg::ErrNoRows loses its first four
      // characters and is reported as ErrNoRows.
      if (name.starts_with("pg::")) name.remove_prefix(4);
      return {"sentinel", std::string(name)};
    }
  }
  // Tested before the server's code, so that an error carrying both a cancellation and SQLSTATE
  // 57014 counts as context, not as server class 57.
  if (err.Is(ErrCanceled)) return {"context", "canceled"};
  if (err.Is(ErrDeadlineExceeded)) return {"context", "deadline_exceeded"};
  if (err.Is(pg::ErrConnect)) return {"connection", "connect"};
  // Null when the error carries no server error, hence the null tests below.
  const auto* rec = err.As<pg::ServerError>();
  // A backend ended by the server (57P..) or a connection exception (class 08) loses the
  // session as surely as a dropped socket.
  if (err.Is(pg::ErrConnLost) ||
      (rec != nullptr && (rec->code.starts_with("57P") || rec->code.starts_with("08")))) {
    return {"connection", "lost"};
  }
  // The class is the first two characters: 23505 gives 23, and 57014 gives 57 since it does not
  // start with 57P. Keeping just the class limits the number of distinct series.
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
      // Done before taking the lock, so that other failing calls do not wait while strings are
      // built.
      kind = classifyCallError(*err);
      // Released at the end of the try block, before the observer runs, so an observer may call
      // Figures without deadlocking on mu_.
      std::lock_guard lock(mu_);
      ++errors_[{i, kind.first, kind.second}];
    } catch (...) {
      // Out of memory while counting an error: the call's own outcome stands.
    }
  }
  // The acquire pairs with the release in SetObserver, so whatever was written to the observer
  // before it was set is visible here.
  if (CallObserver* o = observer_.load(std::memory_order_acquire)) {
    // The start is worked back from the wall clock: a call that ends at 12:00:10 after 2 s gets
    // 12:00:08. The elapsed time itself comes from the steady clock.
    o->OnCall(CallRecord{
        .Call = kCallNames[i],
        .Start = std::chrono::system_clock::now() -
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed),
        .Elapsed = elapsed,
        .Kind = kind.first,
        .Code = kind.second});
  }
}

// The search stops at the last label without comparing it, so an unknown type lands there. With
// five types and the catch-all, that is index 5, and the result is in range for ends_ in either
// case.
std::size_t operationTypeIndex(std::string_view type) noexcept {
  std::size_t i = 0;
  while (i + 1 < kOperationTypeLabels.size() && kOperationTypeLabels[i] != type) ++i;
  return i;
}

void callRecorder::countEnd(CallID id, const MovedOperation& moved) noexcept {
  // Failed for good by the handler's word, or because no attempts were left.
  static constexpr std::size_t kFailClaim = callIndex("FailClaim");
  // callIndex answers kCallCount for a name not in the list, which equals no call's id. If one of
  // these calls is renamed, change the string too, or its failures would be counted as attempts
  // exhausted.
  static constexpr std::size_t kFailClaims = callIndex("FailClaims");
  std::size_t kind = 0;
  if (moved.Outcome == kAttemptRetrying) {
    kind = 0;
  } else if (moved.Outcome == kAttemptFailed) {
    const auto i = static_cast<std::size_t>(id);
    // A failed outcome from FailClaim goes to column 1 (permanent); the same outcome from
    // RetryClaim or the stale rescue goes to column 2 (no attempts left).
    kind = (i == kFailClaim || i == kFailClaims) ? 1 : 2;
  } else {
    return;
  }
  ends_[operationTypeIndex(moved.Status.Operation.Type.value)][kind].fetch_add(
      1, std::memory_order_relaxed);
}

CallFigures callRecorder::Figures() const {
  CallFigures f;
  for (std::size_t i = 0; i < kCallCount; ++i) {
    const std::uint64_t n = slots_[i].count.load(std::memory_order_relaxed);
    // Calls not yet made are left out, so the answer holds no empty histograms.
    if (n == 0) continue;
    f.Calls.push_back(CallFigure{kCallNames[i], n, slots_[i].latency.Snapshot()});
  }
  for (std::size_t t = 0; t < kOperationTypeLabels.size(); ++t) {
    const OperationEndFigure e{
        .Type = kOperationTypeLabels[t],
        .Retries = ends_[t][0].load(std::memory_order_relaxed),
        .FailedPermanent = ends_[t][1].load(std::memory_order_relaxed),
        .FailedAttemptsExhausted = ends_[t][2].load(std::memory_order_relaxed)};
    const bool other = t + 1 == kOperationTypeLabels.size();
    // The named types are listed even at zero, so their series exist from the start; the catch-all
    // appears once it has something to count.
    if (other && e.Retries + e.FailedPermanent + e.FailedAttemptsExhausted == 0) continue;
    f.OperationEnds.push_back(e);
  }
  // Needed for errors_ alone, as the figures above are read without mu_. The map's order groups
  // the errors by call, then kind, then code.
  std::lock_guard lock(mu_);
  for (const auto& [key, n] : errors_) {
    const auto& [i, kind, code] = key;
    f.Errors.push_back(CallErrorFigure{kCallNames[i], std::string(kind), code, n});
  }
  return f;
}

}  // namespace velk::storage

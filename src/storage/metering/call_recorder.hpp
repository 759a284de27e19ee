// The recording of store calls behind StoreMetrics: per call a count and a latency histogram
// in relaxed atomics (no lock on the success path), errors by kind in a map under a lock (the
// rare path), and the caller's observer. Package-private.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "velk/base/error.hpp"
#include "velk/base/histogram.hpp"
#include "velk/storage/metrics.hpp"

namespace velk::storage {

// clang-format off
enum class CallID : std::uint16_t {
  kCreateRepo,
  kGetRepo,
  kListRepos,
  kUpdateRepo,
  kAcquireAvailableLease,
  kGetLease,
  kListLeases,
  kReleaseLease,
  kSaveLease,
  kCancelOperation,
  kCreateOperation,
  kFailOperation,
  kGetOperation,
  kListOperations,
  kPickQueuedAgentRunOperation,
  kPickQueuedOperation,
  kStartOperation,
  kSucceedOperation,
  kAppendEvent,
  kListEvents,
  kListPendingEvents,
  kMarkPublished,
  kFindBranchWatch,
  kUpsertBranchWatch,
  kGetRevisionCursor,
  kUpsertRevisionCursor,
  kRecordOnce,
  kCreateAgentRunInput,
  kGetAgentRunInput,
  kEnqueueDelivery,
  kGetDelivery,
  kPickPendingDeliveries,
  kRecordOutcome,
  kStartDelivery,
  kGetProviderConfig,
  kListProviderConfigs,
  kSaveProviderConfig,
  kAcquireHeldLease,
  kRenewLease,
  kRenewHeldLease,
  kReclaimExpiredLeases,
  kReleaseHeldLease,
  kPickQueuedOperations,
  kPickQueuedAgentRunOperations,
  kListStaleOperations,
  kFailStaleOperations,
  kSucceedRunningOperation,
  kFailRunningOperation,
  kHeartbeatOperation,
  kListDirtyLeases,
  kMarkLeaseCleaned,
  kListBranchWatches,
  kDeleteDelivery,
  kClaimEvents,
  kMarkEventPublished,
  kMarkEventsPublished,
  kReleaseEventClaim,
  kListDeadEvents,
  kRequeueDeadEvent,
  kClaimDeliveries,
  kRecordClaimedOutcome,
  kRescueStalledDeliveries,
  kListDeadDeliveries,
  kRequeueDeadDelivery,
  kHeartbeatOperations,
  kGiveBackOperation,
  kGiveBackOperations,
};
inline constexpr std::size_t kCallCount = 67;
// The names of the calls, indexed by CallID.
inline constexpr std::array<std::string_view, kCallCount> kCallNames = {
    "CreateRepo",
    "GetRepo",
    "ListRepos",
    "UpdateRepo",
    "AcquireAvailableLease",
    "GetLease",
    "ListLeases",
    "ReleaseLease",
    "SaveLease",
    "CancelOperation",
    "CreateOperation",
    "FailOperation",
    "GetOperation",
    "ListOperations",
    "PickQueuedAgentRunOperation",
    "PickQueuedOperation",
    "StartOperation",
    "SucceedOperation",
    "AppendEvent",
    "ListEvents",
    "ListPendingEvents",
    "MarkPublished",
    "FindBranchWatch",
    "UpsertBranchWatch",
    "GetRevisionCursor",
    "UpsertRevisionCursor",
    "RecordOnce",
    "CreateAgentRunInput",
    "GetAgentRunInput",
    "EnqueueDelivery",
    "GetDelivery",
    "PickPendingDeliveries",
    "RecordOutcome",
    "StartDelivery",
    "GetProviderConfig",
    "ListProviderConfigs",
    "SaveProviderConfig",
    "AcquireHeldLease",
    "RenewLease",
    "RenewHeldLease",
    "ReclaimExpiredLeases",
    "ReleaseHeldLease",
    "PickQueuedOperations",
    "PickQueuedAgentRunOperations",
    "ListStaleOperations",
    "FailStaleOperations",
    "SucceedRunningOperation",
    "FailRunningOperation",
    "HeartbeatOperation",
    "ListDirtyLeases",
    "MarkLeaseCleaned",
    "ListBranchWatches",
    "DeleteDelivery",
    "ClaimEvents",
    "MarkEventPublished",
    "MarkEventsPublished",
    "ReleaseEventClaim",
    "ListDeadEvents",
    "RequeueDeadEvent",
    "ClaimDeliveries",
    "RecordClaimedOutcome",
    "RescueStalledDeliveries",
    "ListDeadDeliveries",
    "RequeueDeadDelivery",
    "HeartbeatOperations",
    "GiveBackOperation",
    "GiveBackOperations",
};
// clang-format on

// The kind and code of a failed call's error (see metrics.hpp).
std::pair<std::string_view, std::string> classifyCallError(const Error& err);

// The unit of work whose function runs on this thread, told of every call that fails there, so
// that a unit left unusable by a call can name that call. Set by the unit for as long as its
// function runs (a nested unit sets its own and puts the outer one back).
class unitCallWatcher {
 public:
  virtual void CallFailed(CallID id, const Error& err) noexcept = 0;
  static unitCallWatcher*& Current() noexcept {
    thread_local unitCallWatcher* current = nullptr;
    return current;
  }

 protected:
  ~unitCallWatcher() = default;
};

class callRecorder {
 public:
  // Runs `call` and records it under `id` when recording is on.
  template <typename F>
  std::invoke_result_t<F&> Record(CallID id, F&& call) {
    if (!enabled_.load(std::memory_order_relaxed)) {
      auto result = call();
      if (const Error* err = failure(result)) tellUnit(id, *err);
      return result;
    }
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    const Error* err = failure(result);
    finish(id, std::chrono::steady_clock::now() - start, err);
    if (err != nullptr) tellUnit(id, *err);
    return result;
  }

  void SetEnabled(bool on) noexcept { enabled_.store(on, std::memory_order_relaxed); }
  bool Enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
  void SetObserver(CallObserver* observer) noexcept {
    observer_.store(observer, std::memory_order_release);
  }
  CallFigures Figures() const;

 private:
  static const Error* failure(const Error& err) noexcept { return err ? &err : nullptr; }
  template <typename T>
  static const Error* failure(const Result<T>& r) noexcept {
    return r ? nullptr : &r.error();
  }
  void finish(CallID id, Duration elapsed, const Error* err) noexcept;
  static void tellUnit(CallID id, const Error& err) noexcept {
    if (unitCallWatcher* unit = unitCallWatcher::Current()) unit->CallFailed(id, err);
  }

  // One cache line or more per call, so that threads busy with different calls do not share.
  struct alignas(64) slot {
    std::atomic<std::uint64_t> count{0};
    metrics::LatencyHistogram latency;
  };
  std::array<slot, kCallCount> slots_;
  std::atomic<bool> enabled_{true};
  std::atomic<CallObserver*> observer_{nullptr};
  mutable std::mutex mu_;
  std::map<std::tuple<std::size_t, std::string_view, std::string>, std::uint64_t> errors_;
};

}  // namespace velk::storage

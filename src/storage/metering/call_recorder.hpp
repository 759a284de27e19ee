// The recording of store calls behind StoreMetrics: per call a count and a latency histogram
// in relaxed atomics (no lock on the success path), errors by kind in a map under a lock (the
// rare path), the caller's observer, and the ends of operations that the lifecycle calls
// report (retries and failures for good, by operation type) in relaxed atomics. Package-private.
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

#include "storage/metering/store_calls.hpp"
#include "velk/base/error.hpp"
#include "velk/base/histogram.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/metrics.hpp"

namespace velk::storage {

// The calls, numbered in the order of the list.
#define VELK_CALL_SKIP_STORE(store, calls) calls
#define VELK_CALL_ID(ret, name, params, args) k##name,
enum class CallID : std::uint16_t { VELK_STORE_CALLS(VELK_CALL_SKIP_STORE, VELK_CALL_ID) };
#undef VELK_CALL_ID

// The names of the calls, indexed by CallID.
#define VELK_CALL_NAME(ret, name, params, args) std::string_view(#name),
inline constexpr std::array kCallNames = {VELK_STORE_CALLS(VELK_CALL_SKIP_STORE, VELK_CALL_NAME)};
#undef VELK_CALL_NAME
#undef VELK_CALL_SKIP_STORE
inline constexpr std::size_t kCallCount = kCallNames.size();

// The position of the call named `name` in the list; kCallCount when the list has none.
constexpr std::size_t callIndex(std::string_view name) {
  for (std::size_t i = 0; i < kCallNames.size(); ++i) {
    if (kCallNames[i] == name) return i;
  }
  return kCallCount;
}

// The position in kOperationTypeLabels of an operation type: one of the five, or "other", so
// that the series stay bounded whatever a row holds.
std::size_t operationTypeIndex(std::string_view type) noexcept;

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
    countEnds(id, result);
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

  // The ends that a lifecycle call reports in its answer; other answers count nothing.
  template <typename R>
  void countEnds(CallID, const R&) noexcept {}
  void countEnds(CallID id, const Result<MovedOperation>& r) noexcept {
    if (r) countEnd(id, *r);
  }
  void countEnds(CallID id, const Result<BatchEnd>& r) noexcept {
    if (!r) return;
    for (const MovedOperation& m : r->Moved) countEnd(id, m);
  }
  void countEnds(CallID id, const Result<std::vector<MovedOperation>>& r) noexcept {
    if (!r) return;
    for (const MovedOperation& m : *r) countEnd(id, m);
  }
  void countEnd(CallID id, const MovedOperation& moved) noexcept;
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
  // By type label (kOperationTypeLabels): retries, failures for good by a permanent error,
  // failures for good with no attempts left.
  std::array<std::array<std::atomic<std::uint64_t>, 3>, kOperationTypeLabels.size()> ends_{};
};

}  // namespace velk::storage

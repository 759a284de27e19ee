// Counters and latency histograms that many threads update at once and a reader copies at any
// time: every figure is a relaxed atomic, so recording never takes a lock and reading never
// holds a writer up. A copy taken while writers run may show a count one observation ahead of
// its sum (each figure is exact on its own); the exposition format tolerates that.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velk::metrics {

// The upper bounds, in seconds, of the latency buckets: from 100 µs (a cached statement on a
// local server) to 10 s (a call held up by a lock or a lost server), roughly 1-2.5-5 per decade.
inline constexpr std::array<double, 16> kLatencyBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0,  10.0};

// A copy of a histogram: counts per bucket (not cumulative; the last is above every bound), the
// number of observations and their sum in seconds.
struct HistogramSnapshot {
  std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};
  std::uint64_t count = 0;
  double sum_seconds = 0;
};

// A latency histogram over kLatencyBounds. Thread-safe, lock-free.
class LatencyHistogram {
 public:
  void Observe(std::chrono::nanoseconds d) noexcept {
    const double s = std::chrono::duration<double>(d).count();
    std::size_t i = 0;
    while (i < kLatencyBounds.size() && s > kLatencyBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    const auto ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    sum_ns_.fetch_add(ns, std::memory_order_relaxed);
  }

  HistogramSnapshot Snapshot() const noexcept {
    HistogramSnapshot s;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    }
    s.count = count_.load(std::memory_order_relaxed);
    s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
    return s;
  }

  std::uint64_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace velk::metrics

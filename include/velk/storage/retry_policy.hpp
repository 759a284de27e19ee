// When to try again after a failed attempt: exponential backoff with full jitter, a cap on the
// delay and a maximum number of attempts. A plain value whose calls are pure functions of their
// arguments (the randomness comes in as an argument); thread-safe.
#pragma once

#include <cstdint>

#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/export.hpp"

namespace velk::storage {

struct VELK_EXPORT RetryPolicy {
  // The ceiling of the delay after the first failed attempt; it doubles with each further one.
  Duration BaseDelay = std::chrono::seconds(1);
  // No delay is longer than this.
  Duration MaxDelay = std::chrono::minutes(5);
  // Attempts in all, the first included; after this many failures the work is dead.
  std::int64_t MaxAttempts = 8;

  // Empty when BaseDelay > 0, MaxDelay >= BaseDelay and MaxAttempts >= 1; otherwise an error
  // that names the field.
  Error Validate() const;

  // The longest delay after `failedAttempts` failures (counted from 1):
  // min(MaxDelay, BaseDelay * 2^(failedAttempts - 1)), without overflow for any count. Values
  // below 1 count as 1.
  Duration Ceiling(std::int64_t failedAttempts) const noexcept;

  // Full jitter: the ceiling scaled by `unit`, a uniform draw from [0, 1) (clamped into that
  // range), so that callers that failed together spread out instead of retrying together.
  Duration Backoff(std::int64_t failedAttempts, double unit) const noexcept;

  // True when `failedAttempts` failures used up the attempts: the work goes dead.
  bool Exhausted(std::int64_t failedAttempts) const noexcept {
    return failedAttempts >= MaxAttempts;
  }
};

// A uniform draw from [0, 1) for RetryPolicy::Backoff, from a generator of the calling thread
// seeded from the system's random source.
VELK_EXPORT double JitterUnit() noexcept;

}  // namespace velk::storage

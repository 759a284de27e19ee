// RetryPolicy: exponential backoff with full jitter.
#include "velk/storage/retry_policy.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "velk/storage/outbound.hpp"

namespace velk::storage {

// Turns a count of failed attempts into a wait: Ceiling doubles the base delay up to the maximum,
// and Backoff scales that by a unit from 0 to below 1, such as JitterUnit gives. Validate reports
// bad settings but isn't called by the others.
Error RetryPolicy::Validate() const {
  if (BaseDelay <= Duration::zero()) {
    return Wrapf(ErrInvalidClaim, "{}: retry base delay must be positive", ErrInvalidClaim);
  }
  if (MaxDelay < BaseDelay) {
    return Wrapf(ErrInvalidClaim, "{}: retry max delay must be at least the base delay",
                 ErrInvalidClaim);
  }
  if (MaxAttempts < 1) {
    return Wrapf(ErrInvalidClaim, "{}: retry max attempts must be positive", ErrInvalidClaim);
  }
  return {};
}

Duration RetryPolicy::Ceiling(std::int64_t failedAttempts) const noexcept {
  const Duration base = std::max(BaseDelay, Duration::zero());
  const Duration cap = std::max(MaxDelay, Duration::zero());
  if (base >= cap) return cap;
  // Doubling stops at the cap, so the product never overflows.
  Duration d = base;
  for (std::int64_t n = 1; n < failedAttempts && d < cap; ++n) {
    // With a base of 1s and a cap of 10s, failures 1 to 5 give 1, 2, 4, 8 and 10s: 8 exceeds half
    // the cap.
    d = d > cap / 2 ? cap : d * 2;
  }
  return std::min(d, cap);
}

Duration RetryPolicy::Backoff(std::int64_t failedAttempts, double unit) const noexcept {
  if (!(unit >= 0.0)) unit = 0.0;  // NaN as well
  if (unit >= 1.0) unit = std::nextafter(1.0, 0.0);
  const Duration ceiling = Ceiling(failedAttempts);
  return Duration(static_cast<Duration::rep>(static_cast<double>(ceiling.count()) * unit));
}

double JitterUnit() noexcept {
  // One generator per thread, so calls need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace velk::storage

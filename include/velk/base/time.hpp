// Instants: a point in time at nanosecond resolution together with the zone offset it is shown
// in. The zero value is the first instant of year 1, UTC (IsZero). Plain value; thread-safe.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "velk/export.hpp"

namespace velk {

using Duration = std::chrono::nanoseconds;

class VELK_EXPORT Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr std::int64_t kUnixToYear1 = 62135596800;

  // The zero instant.
  constexpr Time() noexcept = default;

  // The wall clock, in UTC.
  static Time Now() noexcept;
  // An instant from Unix seconds and nanoseconds (normalised), shown at `offset_seconds` east
  // of UTC.
  static Time Unix(std::int64_t sec, std::int64_t nsec, std::int32_t offset_seconds = 0) noexcept;
  static Time UnixNano(std::int64_t nanos) noexcept;
  // From civil fields in UTC (month 1-12); fields out of range are normalised.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   std::int32_t offset_seconds = 0) noexcept;

  constexpr bool IsZero() const noexcept { return sec_ == -kUnixToYear1 && nsec_ == 0; }

  constexpr std::int64_t UnixSeconds() const noexcept { return sec_; }
  constexpr std::int32_t Nanosecond() const noexcept { return nsec_; }
  constexpr std::int32_t OffsetSeconds() const noexcept { return offset_; }
  // Nanoseconds since the Unix epoch; only meaningful between the years 1678 and 2262.
  std::int64_t UnixNanos() const noexcept;

  // The same instant shown in UTC / at another offset.
  constexpr Time UTC() const noexcept { return In(0); }
  constexpr Time In(std::int32_t offset_seconds) const noexcept {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }

  // Same point in time, whatever the zones.
  constexpr bool Equal(const Time& o) const noexcept { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  constexpr bool Before(const Time& o) const noexcept { return Compare(o) < 0; }
  constexpr bool After(const Time& o) const noexcept { return Compare(o) > 0; }
  constexpr std::strong_ordering Compare(const Time& o) const noexcept {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  // Field-wise equality: same instant and same offset (Equal ignores the offset).
  constexpr bool operator==(const Time&) const noexcept = default;

  Time Add(Duration d) const noexcept;
  // this - o; saturates at the largest and smallest duration.
  Duration Sub(const Time& o) const noexcept;
  // Rounds down towards the zero instant to a multiple of `d` (d > 0), as a count from year 1.
  Time Truncate(Duration d) const noexcept;

  // Civil fields in the instant's own offset.
  struct Civil {
    int year, month, day, hour, minute, second, nanosecond;
  };
  Civil Fields() const noexcept;

  // "2006-01-02 15:04:05.999999999 -0700 MST": fraction without trailing zeros; zone name UTC
  // for offset zero, otherwise the numeric offset again.
  std::string String() const;
  // RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
  // "2026-12-15T10:56:36.123456789Z".
  std::string RFC3339Nano() const;
  // Parses RFC 3339 (with optional fraction and 'Z' or a numeric offset). Refuses a text whose
  // instant falls outside the years 0000-9999 in UTC, so that every accepted instant prints.
  static bool ParseRFC3339(std::string_view text, Time& out) noexcept;

 private:
  std::int64_t sec_ = -kUnixToYear1;  // seconds since the Unix epoch
  std::int32_t nsec_ = 0;             // [0, 1e9)
  std::int32_t offset_ = 0;           // seconds east of UTC, for display
};

}  // namespace velk

// `{}` prints Time::String().
template <>
struct fmt::formatter<velk::Time> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const velk::Time& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};

/*
 * Keeps an instant as seconds since 1970 in UTC, nanoseconds within the second and a display
 * offset. Constructors and arithmetic go through Unix, which brings the nanoseconds into 0 to
 * 999999999; later code relies on that range. The offset matters only when calendar fields are
 * read or a time is built from them, so differences ignore it. Formatting derives the fields from
 * a day count, and parsing checks the text before it builds the instant through Date.
 */
#include "velk/base/time.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace velk {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 for a proleptic Gregorian date (month 1-12).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For 1970-01-01 the year is 1969, the era 4, the year of era 369 and this day 306; the day of
  // era is then 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct civilDate {
  std::int64_t y;
  unsigned m, d;
};

// The inverse of DaysFromCivil. Day 0 gives era 4, day of era 135080, year of era 369, day 306 and
// month index 10, which is January; the year then moves on from 1969 to 1970.
constexpr civilDate CivilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // count as the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Division in C++ rounds towards zero; this rounds down, so -1 nanosecond belongs to second -1 and
// not to second 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Fractional seconds as ".ddd" with trailing zeros dropped; empty for zero.
void AppendFraction(fmt::memory_buffer& out, std::int32_t nsec) {
  if (nsec == 0) return;
  char digits[10];
  // Writes nine digits and no terminating NUL, so the length is tracked in n. With 120000000 the
  // result is ".12"; leading zeros stay, as 5 gives ".000000005".
  fmt::format_to_n(digits, 9, "{:09d}", nsec);
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, digits + n);
}

}  // namespace

Time Time::Unix(std::int64_t sec, std::int64_t nsec, std::int32_t offset_seconds) noexcept {
  Time t;
  // The carry must be taken before nsec is reduced. With nsec = -1 the second drops by one and
  // nsec becomes 999999999.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::UnixNano(std::int64_t nanos) noexcept {
  return Unix(0, nanos);
}

Time Time::Now() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                std::int32_t offset_seconds) noexcept {
  // Normalise the month into [1, 12], carrying into the year.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  // Month 13 carries into January of the next year, and month 0 goes back to December of the year
  // before.
  std::int64_t y = year + FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added to the first of the month, so day 0 is the last day of the previous month and
  // day 32 runs on into a later one.
  std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  std::int64_t secs =
      days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{min} * 60 + sec - offset_seconds;
  return Unix(secs, nsec, offset_seconds);
}

// The result fits in 64 bits only for instants within about 292 years of 1970.
std::int64_t Time::UnixNanos() const noexcept {
  return sec_ * kNanosPerSecond + nsec_;
}

Time Time::Add(Duration d) const noexcept {
  std::int64_t n = d.count();
  // For a negative duration both quotient and remainder are zero or negative; Unix borrows a
  // second where needed and the offset is kept.
  Time t = Unix(sec_ + n / kNanosPerSecond, std::int64_t{nsec_} + n % kNanosPerSecond, offset_);
  return t;
}

Duration Time::Sub(const Time& o) const noexcept {
  // Saturates at the limits of a duration (about 292 years either way).
  __extension__ using Int128 = __int128;
  const Int128 d = static_cast<Int128>(sec_ - o.sec_) * kNanosPerSecond + (nsec_ - o.nsec_);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (d > kMax) return Duration(kMax);
  if (d < kMin) return Duration(kMin);
  return Duration(static_cast<std::int64_t>(d));
}

Time Time::Truncate(Duration d) const noexcept {
  const std::int64_t dn = d.count();
  if (dn <= 0) return *this;
  Time t = *this;
  // A step that divides one second evenly cannot change the seconds: with 1 ms, 123456789 loses
  // 456789 and becomes 123000000.
  if (kNanosPerSecond % dn == 0) {
    t.nsec_ -= static_cast<std::int32_t>(nsec_ % dn);
    return t;
  }
  // General case: count from the zero instant in 128 bits.
  __extension__ using Int128 = __int128;
  Int128 abs = static_cast<Int128>(sec_ + kUnixToYear1) * kNanosPerSecond + nsec_;
  abs -= abs % dn;
  t.sec_ = static_cast<std::int64_t>(abs / kNanosPerSecond) - kUnixToYear1;
  t.nsec_ = static_cast<std::int32_t>(abs % kNanosPerSecond);
  return t;
}

Time::Civil Time::Fields() const noexcept {
  const std::int64_t local = sec_ + offset_;
  const std::int64_t days = FloorDiv(local, 86400);
  // Because the day was rounded down, this lies in 0 to 86399 before 1970 too: local second -1 is
  // 23:59:59 on 1969-12-31.
  const std::int64_t rem = local - days * 86400;
  const civilDate ymd = CivilFromDays(days);
  return Civil{static_cast<int>(ymd.y),
               static_cast<int>(ymd.m),
               static_cast<int>(ymd.d),
               static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60),
               nsec_};
}

std::string Time::String() const {
  const Civil c = Fields();
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year,
                 c.month, c.day, c.hour, c.minute, c.second);
  AppendFraction(out, nsec_);
  // The sign is kept apart because the hours alone would lose it: -1800 seconds has 0 hours and
  // prints as -0030.
  const char sign = offset_ < 0 ? '-' : '+';
  const std::int32_t abs_off = std::abs(offset_);
  fmt::format_to(std::back_inserter(out), " {}{:02d}{:02d}", sign, abs_off / 3600,
                 abs_off / 60 % 60);
  // The zone's name follows the numeric offset; without a name the offset is repeated, so 7200
  // gives "+0200 +0200".
  if (offset_ == 0) {
    fmt::format_to(std::back_inserter(out), " UTC");
  } else {
    fmt::format_to(std::back_inserter(out), " {}{:02d}{:02d}", sign, abs_off / 3600,
                   abs_off / 60 % 60);
  }
  return fmt::to_string(out);
}

std::string Time::RFC3339Nano() const {
  const Civil c = UTC().Fields();
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year,
                 c.month, c.day, c.hour, c.minute, c.second);
  AppendFraction(out, nsec_);
  out.push_back('Z');
  return fmt::to_string(out);
}

bool Time::ParseRFC3339(std::string_view s, Time& out) noexcept {
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test stands before the first direct index, so short input returns early without
  // reading past the end.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table of days. Second 60 is refused, so leap
  // seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  std::size_t pos = 19;
  int nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, which cuts the fraction off instead of
      // rounding it.
      if (n < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return false;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; n < 9; ++n) nsec *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return false;
    }
    if (oh > 23 || om > 59) return false;
    // The sign is read before pos moves past the offset; -05:30 gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  // Midnight on 1 January of year 0000 at +01:00 falls in year -1 in UTC and is refused below; out
  // is written only on success.
  const Time t = Date(y, mo, d, h, mi, se, nsec, offset);
  // RFC 3339 has four-digit years only: an offset that carries the instant out of 0000-9999 in
  // UTC names a time that RFC3339Nano could not write back.
  if (const int utc_year = t.UTC().Fields().year; utc_year < 0 || utc_year > 9999) return false;
  out = t;
  return true;
}

}  // namespace velk

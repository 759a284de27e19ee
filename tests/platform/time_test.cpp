/*
 * Checks an instant type with nanosecond precision that also carries a zone offset. Date,
 * UnixNano, Now and ParseRFC3339 create values, and String and RFC3339Nano print them, the first
 * in the value's own offset and the second in UTC. Equal compares instants only, while == also
 * looks at the offset.
 */
#include "velk/base/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroIsYearOneUtc) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::Date(1, 1, 1, 0, 0, 0, 0).IsZero());
  EXPECT_FALSE(zero.Add(1ns).IsZero());
  EXPECT_FALSE(Time::UnixNano(0).IsZero());
  EXPECT_TRUE(zero.In(3600).IsZero());
}

TEST(TimeTest, TextForms) {
  struct Case {
    Time t;
    const char* plain;
    const char* rfc3339;
  };
  // Trailing zeros of the fraction are dropped, so 120000000 ns prints as .12. With an offset the
  // two forms differ: 23:59:59.5 at -0530 is 05:29:59.5 on the next day in UTC.
  const Case cases[] = {
      {Time::Date(2026, 12, 15, 10, 56, 36, 123456789), "2026-12-15 10:56:36.123456789 +0000 UTC",
       "2026-12-15T10:56:36.123456789Z"},
      {Time::Date(2026, 12, 15, 10, 56, 36, 120000000), "2026-12-15 10:56:36.12 +0000 UTC",
       "2026-12-15T10:56:36.12Z"},
      {Time::Date(2026, 12, 15, 10, 56, 36, 0), "2026-12-15 10:56:36 +0000 UTC",
       "2026-12-15T10:56:36Z"},
      {Time::Date(2000, 2, 29, 23, 59, 59, 1000), "2000-02-29 23:59:59.000001 +0000 UTC",
       "2000-02-29T23:59:59.000001Z"},
      {Time::Date(2026, 1, 1, 1, 30, 0, 5, 3600), "2026-01-01 01:30:00.000000005 +0100 +0100",
       "2026-01-01T00:30:00.000000005Z"},
      {Time::Date(1969, 12, 31, 23, 59, 59, 500000000, -5 * 3600 - 1800),
       "1969-12-31 23:59:59.5 -0530 -0530", "1970-01-01T05:29:59.5Z"},
      {Time::UnixNano(-1), "1969-12-31 23:59:59.999999999 +0000 UTC",
       "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.String(), c.plain);
    EXPECT_EQ(fmt::format("{}", c.t), c.plain);
    EXPECT_EQ(c.t.RFC3339Nano(), c.rfc3339);
    Time parsed;
    ASSERT_TRUE(Time::ParseRFC3339(c.rfc3339, parsed)) << c.rfc3339;
    // Equal and not ==, because the text is in UTC and the parsed value doesn't carry the offset
    // of c.t.
    EXPECT_TRUE(parsed.Equal(c.t)) << c.rfc3339;
  }
}

TEST(TimeTest, ParseRejectsMalformed) {
  Time t;
  for (const char* bad :
       {"", "2026-12-15", "2026-13-01T00:00:00Z", "2026-12-15T10:56:36", "2026-12-15T10:56:36.Z",
        "2026-12-15T10:56:36Zjunk", "2023-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
        "2026-12-15T23:59:60Z", "2026-12-15T10:56:36+99:00", "2026-12-15T10:56:36+01:60",
        // In range as written, out of range in UTC: RFC3339Nano could not print them.
        "0000-01-01T00:20:52+01:30", "9999-12-31T23:30:00-01:00"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad, t)) << bad;
  }
  ASSERT_TRUE(Time::ParseRFC3339("2024-02-29T00:00:00Z", t));
  // Exactly on the lower limit: 01:30 minus 01:30 is 00:00 of year 0. The rejected 00:20:52 with
  // the same offset would fall in the year before.
  ASSERT_TRUE(Time::ParseRFC3339("0000-01-01T01:30:00+01:30", t));
  EXPECT_EQ(t.RFC3339Nano(), "0000-01-01T00:00:00Z");
  ASSERT_TRUE(Time::ParseRFC3339("9999-12-31T23:59:59.999999999Z", t));
  ASSERT_TRUE(Time::ParseRFC3339("2026-12-15T12:56:36+02:00", t));
  EXPECT_TRUE(t.Equal(Time::Date(2026, 12, 15, 10, 56, 36, 0)));
  EXPECT_EQ(t.OffsetSeconds(), 7200);
}

TEST(TimeTest, Truncate) {
  const Time t = Time::Date(2026, 12, 15, 10, 56, 36, 123456789);
  struct Case {
    Duration d;
    int nsec;
  };
  for (const Case& c :
       {Case{1us, 123456000}, Case{1ms, 123000000}, Case{1s, 0}, Case{1ns, 123456789}}) {
    EXPECT_EQ(t.Truncate(c.d).Nanosecond(), c.nsec);
    // None of these units is longer than a second, so only the fraction may change.
    EXPECT_EQ(t.Truncate(c.d).UnixSeconds(), t.UnixSeconds());
  }
  EXPECT_EQ(t.Truncate(1h).String(), "2026-12-15 10:00:00 +0000 UTC");
  // Before 1970 truncation still rounds towards year 1, not towards zero.
  EXPECT_EQ(Time::UnixNano(-1).Truncate(1us).String(), "1969-12-31 23:59:59.999999 +0000 UTC");
  EXPECT_TRUE(Time().Truncate(1us).IsZero());
}

TEST(TimeTest, ComparisonIgnoresZoneArithmeticAndUnix) {
  const Time utc = Time::Date(2026, 12, 15, 10, 0, 0, 0);
  const Time plus2 = utc.In(7200);
  EXPECT_TRUE(utc.Equal(plus2));
  EXPECT_FALSE(utc == plus2);
  EXPECT_EQ(plus2.UTC(), utc);
  EXPECT_EQ(plus2.String(), "2026-12-15 12:00:00 +0200 +0200");
  EXPECT_TRUE(utc.Before(utc.Add(1ns)));
  EXPECT_TRUE(utc.Add(-1500ms).Before(utc));
  EXPECT_EQ(utc.Add(90min).Sub(utc), 90min);
  // One nanosecond before 10:00:00 is 09:59:59.999999999, so the borrow must keep the nanosecond
  // part from going negative.
  EXPECT_EQ(utc.Add(-1ns).Nanosecond(), 999999999);
  EXPECT_EQ(Time::UnixNano(1734200000123456789).UnixNanos(), 1734200000123456789);
  // Spans past the range of a duration saturate instead of wrapping.
  EXPECT_EQ(Time::Now().Sub(Time()), Duration::max());
  // A 64-bit nanosecond count spans about 292 years, far less than the distance to year 1, so the
  // difference is clamped at the limit on its own side.
  EXPECT_EQ(Time().Sub(Time::Now()), Duration::min());
  const Time now = Time::Now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  EXPECT_GT(now.UnixSeconds(), 1'700'000'000);
}

}  // namespace
}  // namespace velk

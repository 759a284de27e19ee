// Parameters and destinations: every kind round-trips through the server, NULL included.
#include <cstdlib>
#include <limits>

#include "pg/internal.hpp"
#include "tests/pg/pg_fixture.hpp"

namespace velk::pg {
namespace {

using testing::PgTest;

// A type made for State(): it carries a string member, which the tests read back, and the
// kStringState flag.
struct Kind {
  std::string value;
  static constexpr bool kStringState = true;
};

class ValuesTest : public PgTest {};

TEST_F(ValuesTest, TextIntegerAndStateRoundTrip) {
  const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), 0, -1};
  for (std::int64_t v : extremes) {
    std::int64_t got = 1;
    ASSERT_FALSE(pool_->QueryRow(ctx_, "SELECT $1::bigint", {v}).Scan({&got}));
    EXPECT_EQ(got, v);
  }
  // int2 and int4 columns read into the 64-bit destination.
  std::int64_t small = 0, medium = 0;
  ASSERT_FALSE(
      pool_->QueryRow(ctx_, "SELECT (-7)::int2, 2147483647::int4").Scan({&small, &medium}));
  EXPECT_EQ(small, -7);
  EXPECT_EQ(medium, 2147483647);

  const std::string texts[] = {"", "plain", "quote ' and \" and \\ and\nnewline", "ünïcødé ✓"};
  // One parameter goes to three destination kinds. got starts as "x" so that the empty text has to
  // be written, and opt must then hold an empty string, not nullopt.
  for (const std::string& t : texts) {
    std::string got = "x";
    Kind state;
    std::optional<std::string> opt;
    ASSERT_FALSE(pool_->QueryRow(ctx_, "SELECT $1::text, $1::text, $1::text", {t})
                     .Scan({&got, State(&state), &opt}));
    EXPECT_EQ(got, t);
    EXPECT_EQ(state.value, t);
    EXPECT_EQ(opt, std::optional<std::string>(t));
  }
}

// A DateStyle from the environment reaches the server as a startup setting; instants must still
// read back.
TEST_F(ValuesTest, InstantsReadBackWhateverDateStyleTheEnvironmentAsksFor) {
  // The variable is set only around MustOpen, so pools opened later don't see it. In this style
  // PostgreSQL would print the day first, as in 15/12/2026, unlike the year-first forms tested
  // further down.
  setenv("PGDATESTYLE", "SQL, DMY", 1);
  auto pool = testing::MustOpen(testing::DatabaseURL());
  unsetenv("PGDATESTYLE");
  ASSERT_TRUE(pool);
  const Time want = Time::Date(2026, 12, 15, 10, 56, 36, 123456000);
  Time got;
  ASSERT_FALSE(pool->QueryRow(ctx_, "SELECT $1::timestamptz", {want}).Scan({&got}));
  EXPECT_EQ(got, want);
}

TEST_F(ValuesTest, InstantsComeBackInUTCTruncatedToMicroseconds) {
  // The 999999999 ns case must become .999999, since rounding up would carry into the next second.
  // With its offset of 19800 s it is 05:26:36 in UTC.
  const Time cases[] = {
      Time(),                                                  // the zero instant, year 1
      Time::Date(2026, 12, 15, 10, 56, 36, 123456789),         // nanoseconds: truncated
      Time::Date(2026, 12, 15, 10, 56, 36, 999999999, 19800),  // shown at +05:30
      Time::Date(1969, 12, 31, 23, 59, 59, 1000),
      Time::Date(9999, 12, 31, 23, 59, 59, 999999000),
  };
  for (const Time& t : cases) {
    SCOPED_TRACE(t.String());
    // timestamptz keeps microseconds and no zone, so the expected value is cut and moved to UTC
    // first. Time's == also compares the zone, which makes UTC() necessary here.
    const Time want = t.Truncate(std::chrono::microseconds(1)).UTC();
    Time got;
    std::optional<Time> opt;
    std::string text;
    ASSERT_FALSE(
        pool_->QueryRow(ctx_, "SELECT $1::timestamptz, $1::timestamptz, $1::timestamptz::text", {t})
            .Scan({&got, &opt, &text}));
    EXPECT_EQ(got, want) << got.String() << " from server text " << text;
    EXPECT_EQ(got.OffsetSeconds(), 0);
    ASSERT_TRUE(opt);
    EXPECT_EQ(*opt, want);
    // An instant stored in a table and read back is the same.
    std::optional<Time> param = t;
    Time stored;
    ASSERT_FALSE(
        pool_->QueryRow(ctx_, "WITH v(at) AS (VALUES ($1::timestamptz)) SELECT at FROM v", {param})
            .Scan({&stored}));
    EXPECT_EQ(stored, want);
  }
  // The server's clock reads as a current UTC instant.
  Time now;
  ASSERT_FALSE(pool_->QueryRow(ctx_, "SELECT now()").Scan({&now}));
  // The server's clock may run ahead or behind, hence the absolute difference and the one-minute
  // margin.
  EXPECT_LT(std::chrono::abs(now.Sub(Time::Now())), std::chrono::minutes(1));
}

TEST_F(ValuesTest, ByteStrings) {
  std::string json, text, bytea;
  ASSERT_FALSE(
      pool_
          ->QueryRow(ctx_, "SELECT $1::jsonb, $2::json, $2::text, '\\x00ff41'::bytea",
                     {Bytes{R"({"b": [1, 2], "a": "x"})"}, Bytes{R"({"k":1})"}})
          .Scan({ByteString(&json), ByteString(&text), ByteString(&text), ByteString(&bytea)}));
  EXPECT_EQ(json, R"({"a": "x", "b": [1, 2]})");  // JSONB's own normal form
  EXPECT_EQ(text, R"({"k":1})");
  // The length is given because the first byte is zero, and a plain literal would end there.
  EXPECT_EQ(bytea, std::string("\x00\xff\x41", 3));
  // JSON text binds to a JSONB column.
  ASSERT_TRUE(pool_->Exec(ctx_, "DROP TABLE IF EXISTS pg_doc; CREATE TABLE pg_doc (d JSONB)"));
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO pg_doc (d) VALUES ($1)", {Bytes{R"({"k": "v"})"}}));
  std::string k;
  ASSERT_FALSE(pool_->QueryRow(ctx_, "SELECT d->>'k' FROM pg_doc").Scan({&k}));
  EXPECT_EQ(k, "v");
}

TEST_F(ValuesTest, NullsAndMismatches) {
  std::string s = "keep";
  Kind state;
  std::int64_t i = 5;
  Time t;
  std::string bytes = "stale";
  std::optional<std::string> os = "stale";
  std::optional<Time> ot = Time::Now();

  // NULL parameters, and NULL into the destinations that allow it.
  ASSERT_FALSE(pool_
                   ->QueryRow(ctx_, "SELECT $1::jsonb, $2::text, $3::timestamptz",
                              {std::nullopt, std::optional<std::string>(), std::optional<Time>()})
                   .Scan({ByteString(&bytes), &os, &ot}));
  // ByteString turns NULL into an empty string, so it can't tell NULL from empty bytes. The
  // optionals can, and all three lose their old content.
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(os, std::nullopt);
  EXPECT_EQ(ot, std::nullopt);

  // NULL into every non-optional destination is an error naming the column, never a crash.
  const std::vector<Dest> strict = {&s, State(&state), &i, &t};
  // Each pass puts one strict destination in second place. Column 0 holds 'x' and scans fine, so
  // the error must name column 1, counted from zero.
  for (std::size_t col = 0; col < strict.size(); ++col) {
    std::vector<Dest> dests = {&s, &s};
    dests[1] = strict[col];
    Error err = pool_->QueryRow(ctx_, "SELECT 'x', NULL").Scan(dests);
    ASSERT_TRUE(err) << col;
    EXPECT_NE(err.Message().find("column 1"), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("NULL"), std::string::npos) << err.Message();
  }

  // Column-count and type mismatches, and a null destination pointer.
  EXPECT_TRUE(pool_->QueryRow(ctx_, "SELECT 1, 2").Scan({&i}));
  EXPECT_TRUE(pool_->QueryRow(ctx_, "SELECT 1").Scan({&i, &i}));
  EXPECT_TRUE(pool_->QueryRow(ctx_, "SELECT 'abc'::text").Scan({&i}));
  EXPECT_TRUE(pool_->QueryRow(ctx_, "SELECT 'abc'::text").Scan({&t}));
  // The cast gives the null a type, so that it is taken as a string destination.
  EXPECT_TRUE(
      pool_->QueryRow(ctx_, "SELECT 'abc'::text").Scan({static_cast<std::string*>(nullptr)}));
}

// Needs no server: the text forms go straight to ParseTimestamp and FormatTimestamp.
TEST(Timestamps, ServerTextForms) {
  struct Case {
    std::string text;
    Time want;
  };
  // The written offset is subtracted to reach UTC: 05:29:59 at +05:30 falls back to 23:59:59 on
  // the day before, and -00:19:32 adds 19 min 32 s. 1 BC becomes year 0, because the calendar the
  // server prints has no year 0.
  const Case cases[] = {
      {"0001-01-01 00:00:00+00", Time()},
      {"2024-02-29 23:59:59.5+00", Time::Date(2024, 2, 29, 23, 59, 59, 500000000)},
      {"2024-03-01 05:29:59.000001+05:30", Time::Date(2024, 2, 29, 23, 59, 59, 1000)},
      {"1900-01-01 00:00:00-00:19:32", Time::Date(1900, 1, 1, 0, 19, 32, 0)},
      {"12345-06-07 08:09:10+00", Time::Date(12345, 6, 7, 8, 9, 10, 0)},
      {"0001-12-31 00:00:00+00 BC", Time::Date(0, 12, 31, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Time got;
    ASSERT_TRUE(ParseTimestamp(c.text, got));
    EXPECT_EQ(got, c.want) << got.String();
  }
  // infinity has no Time value, and the form is strict: a space and not T between date and time,
  // time and offset both present, no stray text at the end.
  for (std::string_view bad : {"infinity", "2024-01-01", "2024-13-01 00:00:00+00",
                               "2024-01-01T00:00:00Z", "2024-01-01 00:00:00+00 junk"}) {
    Time got;
    EXPECT_FALSE(ParseTimestamp(bad, got)) << bad;
  }
  EXPECT_EQ(FormatTimestamp(Time()), "0001-01-01 00:00:00+00");
  // 6789 ns is cut to 6 microseconds, and 03:04:05 at +3600 s becomes 02:04:05 in UTC. A whole
  // second, as above, gets no fraction.
  EXPECT_EQ(FormatTimestamp(Time::Date(2026, 1, 2, 3, 4, 5, 6789, 3600)),
            "2026-01-02 02:04:05.000006+00");
}

}  // namespace
}  // namespace velk::pg

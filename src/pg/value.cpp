// Parameter texts and scanning of text-format results into destinations.
#include <charconv>
#include <cstring>
#include <type_traits>

#include "pg/internal.hpp"
#include "velk/pg/server_error.hpp"

namespace velk::pg {

namespace {

// Type OIDs of the server's built-in types that the destinations care about.
constexpr Oid kByteaOid = 17;
// The three integer widths are the only column types an int64 destination takes; a numeric or text
// column is refused even when it holds plain digits.
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
// Instant destinations take both types. A timestamp without time zone carries no offset in its
// text, so it is read as UTC.
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;

// libpq ends its messages with a newline, which would break up the one-line error text built from
// them.
std::string TrimmedMessage(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq returns null for a field the server did not send; here it becomes an empty string, so
// absent and empty look the same afterwards.
std::string Field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v != nullptr ? v : "";
}

// Reads at most `max` digits from `pos` and succeeds if there were at least `min`. Both `pos` and
// `v` change even on failure, so a caller has to give up rather than try another form. A `max` of
// 9 or less keeps `v` within a 32-bit int.
bool Digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max, int& v) {
  std::size_t n = 0;
  v = 0;
  while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= min;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The server's hex output of bytea ("\x0a1b") as bytes.
bool DecodeByteaHex(std::string_view s, std::string& out) {
  // The even length also guarantees that s[i + 1] exists in the loop. "\x0a1b" has 6 characters
  // and gives 2 bytes; "\x" alone gives an empty string.
  if (!s.starts_with("\\x") || s.size() % 2 != 0) return false;
  out.clear();
  out.reserve((s.size() - 2) / 2);
  for (std::size_t i = 2; i < s.size(); i += 2) {
    const int hi = HexValue(s[i]);
    const int lo = HexValue(s[i + 1]);
    // The bytes decoded before the bad digit stay in `out`, so its content means nothing after a
    // false return.
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Unwraps the destinations that are structs, so that ScanRow can make one null check for every
// kind.
template <typename T>
const void* DestPointer(const T& d) {
  if constexpr (std::is_same_v<T, StateDest>) {
    return d.text;
  } else if constexpr (std::is_same_v<T, BytesDest>) {
    return d.bytes;
  } else {
    return d;
  }
}

// Names the destination in scan errors. A kind added to Dests needs a branch here and in ScanRow,
// where an unmatched type that compiles would write nothing and still report success.
template <typename T>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<T, std::string*>) return "text";
  if constexpr (std::is_same_v<T, StateDest>) return "string-typed state";
  if constexpr (std::is_same_v<T, std::int64_t*>) return "int64";
  if constexpr (std::is_same_v<T, BytesDest>) return "byte string";
  if constexpr (std::is_same_v<T, Time*>) return "instant";
  if constexpr (std::is_same_v<T, std::optional<std::string>*>) return "optional text";
  if constexpr (std::is_same_v<T, std::optional<Time>*>) return "optional instant";
  return "unknown";
}

}  // namespace

// Writes `t` in UTC with a terminating NUL, cutting the text if it does not fit. `size` must be at
// least 1, since size - 1 would wrap at zero.
void FormatTimestampTo(const Time& t, char* buf, std::size_t size) {
  const Time::Civil c = t.UTC().Fields();
  // Digits below a microsecond are cut, not rounded: 1999 ns becomes 1.
  const int micros = c.nanosecond / 1000;
  int year = c.year;
  // The server has no year zero, so year 0 is written as 0001 BC and year -43 as 0044 BC.
  const bool bc = year <= 0;
  if (bc) year = 1 - year;
  fmt::format_to_n_result<char*> r;
  if (micros == 0) {
    r = fmt::format_to_n(buf, size - 1, "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}+00{}", year,
                         c.month, c.day, c.hour, c.minute, c.second, bc ? " BC" : "");
  } else {
    r = fmt::format_to_n(buf, size - 1, "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00{}",
                         year, c.month, c.day, c.hour, c.minute, c.second, micros, bc ? " BC" : "");
  }
  *r.out = '\0';
}

std::string FormatTimestamp(const Time& t) {
  // With a four-digit year the longest text, fraction and BC included, has 32 characters, which
  // leaves room for longer years.
  char buf[48];
  FormatTimestampTo(t, buf, sizeof buf);
  return buf;
}

// Reads the server's ISO output in one pass, with fraction, offset and BC optional. `out` is
// written only on success. Other date styles and "infinity" fail at the first Digits call or
// separator that does not match.
bool ParseTimestamp(std::string_view s, Time& out) noexcept {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  auto expect = [&](char ch) {
    if (pos >= s.size() || s[pos] != ch) return false;
    ++pos;
    return true;
  };
  if (!Digits(s, pos, 4, 9, year) || !expect('-') || !Digits(s, pos, 2, 2, month) || !expect('-') ||
      !Digits(s, pos, 2, 2, day) || !expect(' ') || !Digits(s, pos, 2, 2, hour) || !expect(':') ||
      !Digits(s, pos, 2, 2, minute) || !expect(':') || !Digits(s, pos, 2, 2, second)) {
    return false;
  }
  int nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, which keeps `nanos` below one second.
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return false;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with n = 1, and eight more steps
    // make 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0, os = 0;
    if (!Digits(s, pos, 2, 2, oh)) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!Digits(s, pos, 2, 2, om)) return false;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!Digits(s, pos, 2, 2, os)) return false;
      }
    }
    // The sign covers all the parts: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600 seconds.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  // Undoes the year shift of FormatTimestampTo: 44 BC becomes -43. `pos` never passes the end of
  // `s`, so substr cannot throw here.
  if (s.substr(pos) == " BC") {
    year = 1 - year;
    pos = s.size();
  }
  // Leftover text fails the parse. Hour 24 and second 60 are let through to Time::Date; the time
  // fields need no lower bound because Digits reads no sign.
  if (pos != s.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 ||
      minute > 59 || second > 60) {
    return false;
  }
  out = Time::Date(year, month, day, hour, minute, second, nanos, offset).UTC();
  return true;
}

Error ResultError(const PGresult* res) {
  if (res == nullptr) return Errorf("pg: no result");
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  // Errors that libpq raises itself, such as a lost connection, have no SQLSTATE; they become
  // plain errors without a ServerError payload.
  if (code == nullptr) {
    std::string msg = TrimmedMessage(PQresultErrorMessage(res));
    return Errorf("pg: {}", msg.empty() ? std::string("statement failed") : msg);
  }
  ServerError rec;
  // This form stays in English whatever the server's message language; older servers do not send
  // it, hence the fallback.
  rec.severity = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (rec.severity.empty()) rec.severity = Field(res, PG_DIAG_SEVERITY);
  rec.code = code;
  rec.message = Field(res, PG_DIAG_MESSAGE_PRIMARY);
  rec.detail = Field(res, PG_DIAG_MESSAGE_DETAIL);
  rec.hint = Field(res, PG_DIAG_MESSAGE_HINT);
  rec.schema_name = Field(res, PG_DIAG_SCHEMA_NAME);
  rec.table_name = Field(res, PG_DIAG_TABLE_NAME);
  rec.column_name = Field(res, PG_DIAG_COLUMN_NAME);
  rec.constraint_name = Field(res, PG_DIAG_CONSTRAINT_NAME);
  return MakeServerError(std::move(rec));
}

// Fills the destinations from left to right and stops at the first failure, so earlier ones are
// already overwritten by then. The caller must have checked that `row` is in range.
Error ScanRow(const PGresult* res, int row, Dests dests) {
  const int ncols = PQnfields(res);
  if (static_cast<std::size_t>(ncols) != dests.size()) {
    return Errorf("pg: scan: {} destinations for {} columns", dests.size(), ncols);
  }
  for (int col = 0; col < ncols; ++col) {
    const bool null = PQgetisnull(res, row, col) != 0;
    // A NULL also reads as empty text, so only `null` tells the two apart. The view points into
    // `res`, and destinations take copies.
    const std::string_view text(PQgetvalue(res, row, col),
                                static_cast<std::size_t>(PQgetlength(res, row, col)));
    const Oid type = PQftype(res, col);
    auto fail = [&](std::string_view kind, std::string_view why) {
      return Errorf("pg: scan column {} ({}) into {}: {}", col, PQfname(res, col), kind, why);
    };
    auto read_time = [&](std::string_view kind, Time& out) -> Error {
      if (type != kTimestamptzOid && type != kTimestampOid) {
        return fail(kind, fmt::format("unsupported column type OID {}", type));
      }
      if (!ParseTimestamp(text, out)) return fail(kind, fmt::format("cannot parse \"{}\"", text));
      return {};
    };
    // The lambda is instantiated once for each destination type; `if constexpr` drops the other
    // branches, which would not compile for it.
    Error err = std::visit(
        [&](auto dest) -> Error {
          using T = decltype(dest);
          constexpr std::string_view kind = KindName<T>();
          if (DestPointer(dest) == nullptr) return fail(kind, "null destination pointer");
          if constexpr (std::is_same_v<T, std::string*>) {
            if (null) return fail(kind, "NULL into a non-optional destination");
            dest->assign(text);
          } else if constexpr (std::is_same_v<T, StateDest>) {
            if (null) return fail(kind, "NULL into a non-optional destination");
            dest.text->assign(text);
          } else if constexpr (std::is_same_v<T, std::int64_t*>) {
            if (null) return fail(kind, "NULL into a non-optional destination");
            if (type != kInt8Oid && type != kInt4Oid && type != kInt2Oid) {
              return fail(kind, fmt::format("unsupported column type OID {}", type));
            }
            std::int64_t v = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // from_chars stops at the first character it cannot use, so the end check refuses
            // trailing text; `ec` reports overflow.
            if (ec != std::errc() || ptr != text.data() + text.size()) {
              return fail(kind, fmt::format("cannot parse \"{}\"", text));
            }
            *dest = v;
          } else if constexpr (std::is_same_v<T, BytesDest>) {
            // Unlike the other non-optional destinations, this one accepts NULL, which then cannot
            // be told from an empty value.
            if (null) {
              dest.bytes->clear();
            } else if (type == kByteaOid) {
              // Only the hex output format is understood; a session set to the escape format fails
              // here.
              if (!DecodeByteaHex(text, *dest.bytes)) return fail(kind, "malformed bytea text");
            } else {
              dest.bytes->assign(text);
            }
          } else if constexpr (std::is_same_v<T, Time*>) {
            if (null) return fail(kind, "NULL into a non-optional destination");
            return read_time(kind, *dest);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>*>) {
            if (null) {
              dest->reset();
            } else {
              dest->emplace(text);
            }
          } else if constexpr (std::is_same_v<T, std::optional<Time>*>) {
            if (null) {
              dest->reset();
              return {};
            }
            Time t;
            // On failure the optional keeps its previous value.
            if (auto e = read_time(kind, t)) return e;
            *dest = t;
          }
          return {};
        },
        dests[static_cast<std::size_t>(col)]);
    if (err) return err;
  }
  return {};
}

}  // namespace velk::pg

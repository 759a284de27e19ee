// Helpers the PostgreSQL stores share: error classifiers, NULL conversions, identifiers and the
// row-scanner contract.
#pragma once

#include <concepts>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/value.hpp"

namespace velk::storage {

// ---- error classifiers, NULL conversions, identifiers ----

// True when err is, or wraps, the client's no-rows error, or its text mentions "no rows".
bool isNoRows(const Error& err);
// The constraint named by a unique violation (SQLSTATE 23505) found anywhere in err's chain.
std::pair<std::string, bool> uniqueViolationConstraint(const Error& err);
bool isUniqueViolation(const Error& err);
// "<what>: <err>" for the calls that need the recovery migration, except that an undefined
// column (SQLSTATE 42703: a column the migration adds) becomes ErrRecoveryMigrationMissing with
// the text of recoveryMigrationMissingText(), keeping the server's record.
Error wrapRecoveryError(const Error& err, std::string_view what);
// "recovery migration not applied: apply it with PgStore::ApplyMigration(ctx, ...)".
std::string recoveryMigrationMissingText();
// The same for the calls that need the outbound migration: ErrOutboundMigrationMissing with
// the text of outboundMigrationMissingText().
Error wrapOutboundError(const Error& err, std::string_view what);
// "outbound migration not applied: apply it with PgStore::ApplyMigration(ctx, ...) or ...".
std::string outboundMigrationMissingText();
// The empty text becomes NULL; anything else passes unchanged (no trimming).
pg::Param nullableString(std::string_view value);
// An absent instant becomes NULL; a present one is sent in UTC.
pg::Param nullableTime(const std::optional<Time>& value);
// The names of the fields whose value is empty, in the order given, joined by ", "; empty when
// every field is set. Used for the "required fields missing" details.
std::string missingFields(
    std::initializer_list<std::pair<std::string_view, const std::string*>> fields);
// 32 lowercase hex digits from 16 bytes of the OS's cryptographic source; aborts the process if
// the source fails.
std::string newID();
// The server's text form of a one-dimensional text array holding `items`, for a `$n::text[]`
// parameter: each element double-quoted, with backslashes and quotes escaped.
std::string textArrayLiteral(std::span<const std::string> items);

// ---- row scanner ----

// Anything that copies the current row into a list of destinations: the client's single-row
// result (pg::Row), its row cursor (pg::Rows) and the checks' test double.
template <typename S>
concept repoScanner = requires(S& s, pg::Dests dests) {
  { s.Scan(dests) } -> std::same_as<Error>;
};

// Reads every row of a list query with `scan` (one of the scan functions below). A failed scan
// is wrapped as "<scanWhat>: ..."; an error that ended the iteration early is returned as it
// stands, so that a list cut short is never handed back as complete. The cursor closes on
// every exit when `rows` goes out of scope.
template <typename Scan>
auto scanAll(pg::Rows& rows, Scan scan, std::string_view scanWhat)
    -> Result<std::vector<typename std::invoke_result_t<Scan&, pg::Rows&>::value_type>> {
  std::vector<typename std::invoke_result_t<Scan&, pg::Rows&>::value_type> out;
  while (rows.Next()) {
    auto item = scan(rows);
    if (!item) {
      const Error& err = item.error();
      return std::unexpected(Wrapf(err, "{}: {}", scanWhat, err));
    }
    out.push_back(std::move(*item));
  }
  if (Error err = rows.Err()) return std::unexpected(std::move(err));
  return out;
}

}  // namespace velk::storage

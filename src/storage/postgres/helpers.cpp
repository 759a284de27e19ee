/*
 * Turns failures of PostgreSQL calls into errors callers can tell apart, and prepares values for
 * statements. The classifiers look for a server record in the error chain and compare its
 * SQLSTATE; the two migration wrappers share one routine and differ only in the sentinel and
 * advice they pass. The rest are conversions to parameters, a check for empty fields and an id
 * generator. No state is kept between calls.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "storage/postgres/helpers.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/recovery.hpp"

namespace velk::storage {

bool isNoRows(const Error& err) {
  if (!err) return false;
  if (err.Is(pg::ErrNoRows)) return true;
  // Also catches a no-rows condition that reached us as text only.
  return err.Message().find("no rows") != std::string::npos;
}

std::pair<std::string, bool> uniqueViolationConstraint(const Error& err) {
  const auto* record = err.As<pg::ServerError>();
  // Test the flag, not the name, for a match: the name is passed on as the record holds it, even
  // if empty.
  if (record == nullptr || record->code != "23505") return {"", false};
  return {record->constraint_name, true};
}

bool isUniqueViolation(const Error& err) {
  return uniqueViolationConstraint(err).second;
}

namespace {

// "<what>: <err>", except that an undefined column (SQLSTATE 42703: the statement names one that
// a later migration adds) becomes `missing` with `text`, keeping the server's record.
Error wrapMigrationError(const Error& err, std::string_view what, const Sentinel& missing,
                         const std::string& text) {
  const auto* record = err.As<pg::ServerError>();
  if (record == nullptr || record->code != "42703") return Wrapf(err, "{}: {}", what, err);
  // The new message leaves out the text of err; the server's own details survive only in the
  // copied record.
  return Error::WithPayload(fmt::format("{}: {}", what, text), *record, Error(missing));
}

}  // namespace

Error wrapRecoveryError(const Error& err, std::string_view what) {
  return wrapMigrationError(err, what, ErrRecoveryMigrationMissing, recoveryMigrationMissingText());
}

std::string recoveryMigrationMissingText() {
  return fmt::format("{}: apply it with PgStore::ApplyMigration(ctx, RecoveryMigration())",
                     ErrRecoveryMigrationMissing);
}

Error wrapOutboundError(const Error& err, std::string_view what) {
  return wrapMigrationError(err, what, ErrOutboundMigrationMissing, outboundMigrationMissingText());
}

std::string outboundMigrationMissingText() {
  return fmt::format(
      "{}: apply it with PgStore::ApplyMigration(ctx, OutboundMigration()) or velkctl migrate up",
      ErrOutboundMigrationMissing);
}

pg::Param nullableString(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return value;
}

pg::Param nullableTime(const std::optional<Time>& value) {
  if (!value) return std::nullopt;
  return value->UTC();
}

std::string missingFields(
    std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
  std::string missing;
  for (const auto& [name, value] : fields) {
    if (!value->empty()) continue;
    // Testing the result rather than the position avoids a leading comma when earlier fields are
    // set: with a set and b, c empty, the result is "b, c".
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

std::string newID() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got until all 16 are filled.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "newID: read random bytes: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Byte i fills characters 2i and 2i+1, high half first: 0xA7 becomes "a7".
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return id;
}

std::string textArrayLiteral(std::span<const std::string> items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    // Quoting every element keeps commas, braces, empty strings and the word NULL as plain text;
    // no items at all gives {}.
    out += '"';
    for (char c : items[i]) {
      // The element a"b becomes "a\"b" in the literal.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace velk::storage

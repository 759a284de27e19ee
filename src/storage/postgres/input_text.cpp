// Readings of text that comes from outside the process: the Up and Down blocks of a migration
// file, the search_path setting and an event's payload. Kept apart from the stores so that the
// fuzz targets compile only these.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/trim.hpp"
#include "storage/migrate/migration_apply.hpp"
#include "storage/postgres/substores.hpp"
#include "velk/storage/migrator.hpp"

namespace velk::storage {

namespace {
constexpr std::string_view kUpMarker = "-- +goose Up";
constexpr std::string_view kDownMarker = "-- +goose Down";
constexpr std::string_view kBeginMarker = "-- +goose StatementBegin";
constexpr std::string_view kEndMarker = "-- +goose StatementEnd";

// The trimmed statements between the first begin and end markers after `section`; empty when a
// marker is missing or out of order.
std::string sectionBlock(std::string_view content, std::string_view section) {
  const auto at = content.find(section);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = content.substr(at);
  const auto b = rest.find(kBeginMarker);
  const auto e = rest.find(kEndMarker);
  if (b == std::string_view::npos || e == std::string_view::npos || b >= e) return {};
  const auto start = b + kBeginMarker.size();
  return TrimSpace(rest.substr(start, e - start));
}
}  // namespace

std::string extractUpBlock(std::string_view content) {
  return sectionBlock(content, kUpMarker);
}

std::string MigrationDownBlock(std::string_view text) {
  return sectionBlock(text, kDownMarker);
}

namespace {
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The names of a search_path setting in order, read as the server splits an identifier list;
// an empty or unterminated name is left out.
std::vector<std::string> searchPathNames(std::string_view s) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    std::string name;
    bool whole = true;
    if (i < s.size() && s[i] == '"') {
      whole = false;
      for (++i; i < s.size(); ++i) {
        if (s[i] != '"') {
          name += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == '"') {
          name += '"';
          ++i;
        } else {
          whole = true;
          ++i;
          break;
        }
      }
    } else {
      for (; i < s.size() && s[i] != ',' && !isBlank(s[i]); ++i) {
        // The server folds only ASCII letters of an unquoted name.
        const char c = s[i];
        name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    if (whole && !name.empty()) names.push_back(std::move(name));
    // Anything up to the next comma is not part of a name the server would have accepted.
    while (i < s.size() && s[i] != ',') ++i;
    if (i < s.size()) ++i;
  }
  return names;
}
}  // namespace

std::string searchPathSchemaToCreate(std::string_view setting, std::string_view user) {
  bool namesUser = false;
  for (std::string& name : searchPathNames(setting)) {
    if (name == "$user") {
      namesUser = true;
      continue;
    }
    // pg_catalog, pg_temp and the like are the server's: never one to create.
    if (name.starts_with("pg_")) continue;
    return std::move(name);
  }
  return namesUser ? std::string(user) : std::string();
}

Result<std::string> validateAndNormalizePayload(std::string_view payload) {
  if (payload.empty()) return std::string("{}");

  // accept() runs the full parser (UTF-8 and trailing text included) without building a
  // document, so a deeply nested payload costs no recursion and no allocation per node. Once
  // the text is known to be one valid JSON value, its first significant character tells its
  // kind.
  const auto invalid = [] {
    return std::unexpected(
        Wrapf(ErrInvalidOperation, "{}: payload must be a valid JSON object", ErrInvalidOperation));
  };
  // The parser takes a NUL byte for the end of its input, and the client would cut the text
  // there as well: a payload with one must not pass as the object before it.
  if (payload.find('\0') != std::string_view::npos) return invalid();
  if (!nlohmann::json::accept(payload.begin(), payload.end())) return invalid();
  const std::size_t first = payload.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return invalid();
  if (payload[first] == 'n') {
    return std::unexpected(
        Wrapf(ErrInvalidOperation, "{}: payload cannot be null", ErrInvalidOperation));
  }
  if (payload[first] != '{') return invalid();
  // Stored as sent: key order and blanks are the caller's.
  return std::string(payload);
}

}  // namespace velk::storage

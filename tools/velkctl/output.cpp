/*
 * Collects result rows once and renders them as aligned text or a JSON array, and converts
 * durations and instants to and from the forms users type and read. Each added row is stored
 * twice, as strings and as a JSON object, so the two outputs stay in step. Both duration parsers
 * share one routine that works in milliseconds.
 */
#include "tools/velkctl/output.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace velk::ctl {

// Extra cells are dropped and missing ones become an empty string and null, so each row has
// exactly one cell per column. Text() relies on that when it indexes the widths by cell.
void Table::Add(std::vector<std::pair<std::string, nlohmann::json>> cells) {
  std::vector<std::string> row;
  nlohmann::json obj = nlohmann::json::object();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i < cells.size()) {
      row.push_back(std::move(cells[i].first));
      obj[columns_[i].key] = std::move(cells[i].second);
    } else {
      row.emplace_back();
      obj[columns_[i].key] = nullptr;
    }
  }
  rows_.push_back(std::move(row));
  json_.push_back(std::move(obj));
}

std::string Table::Text() const {
  std::vector<std::size_t> width(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) width[i] = columns_[i].header.size();
  for (const auto& row : rows_) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      l += cells[i];
      // The width is the maximum over the header and all rows, so this unsigned subtraction cannot
      // wrap. With width 5, "abc" gets 5 - 3 + 2 = 4 spaces.
      if (i + 1 < cells.size()) l.append(width[i] - cells[i].size() + 2, ' ');
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l;
    out += '\n';
  };
  std::vector<std::string> headers;
  for (const Column& c : columns_) headers.push_back(c.header);
  line(headers);
  for (const auto& row : rows_) line(row);
  return out;
}

nlohmann::json Table::Json() const {
  return json_;
}

namespace {

// The sum of the terms of `text`, counted in milliseconds; "ms" is a unit only when `millis`.
std::optional<Duration> parseDuration(std::string_view text, bool millis) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;  // milliseconds
  std::size_t i = 0;
  while (i < text.size()) {
    std::int64_t n = 0;
    const std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
      // Checked before multiplying, so that n * 10 plus a digit still fits in 64 bits.
      if (n > std::numeric_limits<std::int64_t>::max() / 10 - 9) return std::nullopt;
      n = n * 10 + (text[i] - '0');
      ++i;
    }
    // Rejects a unit without a number and a number without a unit, such as "30".
    if (i == start || i == text.size()) return std::nullopt;
    std::int64_t unit = 0;
    switch (text[i]) {
      case 's':
        unit = 1000;
        break;
      case 'm':
        unit = 60 * 1000;
        // Without `millis`, "500ms" reads as 500 minutes, then fails because "s" has no digits
        // before it.
        if (millis && i + 1 < text.size() && text[i + 1] == 's') {
          unit = 1;
          ++i;
        }
        break;
      case 'h':
        unit = 3600 * 1000;
        break;
      case 'd':
        unit = 86400 * 1000;
        break;
      case 'w':
        unit = 7 * 86400 * 1000;
        break;
      default:
        return std::nullopt;
    }
    ++i;
    // Past a century nothing is left to keep; refusing it keeps the arithmetic in range.
    constexpr std::int64_t kMax = 100LL * 366 * 86400 * 1000;
    // Dividing first keeps n * unit from overflowing.
    if (n > kMax / unit || total + n * unit > kMax) return std::nullopt;
    total += n * unit;
  }
  if (total <= 0) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(total));
}

}  // namespace

std::optional<Duration> ParseDuration(std::string_view text) {
  return parseDuration(text, false);
}

std::optional<Duration> ParseTimeout(std::string_view text) {
  return parseDuration(text, true);
}

std::string DurationText(Duration d) {
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return "0s";
  constexpr std::pair<std::int64_t, const char*> units[] = {
      {7LL * 86400 * 1000, "w"}, {86400LL * 1000, "d"}, {3600LL * 1000, "h"},
      {60LL * 1000, "m"},        {1000, "s"},           {1, "ms"}};
  std::string out;
  // Goes from largest to smallest and skips units that don't fit: 5400000 ms gives "1h", leaving
  // 1800000, which gives "30m".
  for (const auto& [size, name] : units) {
    if (ms < size) continue;
    out += std::to_string(ms / size) + name;
    ms %= size;
  }
  return out;
}

std::string TimeText(const std::optional<Time>& t) {
  return t ? t->RFC3339Nano() : std::string("-");
}

nlohmann::json TimeJson(const std::optional<Time>& t) {
  return t ? nlohmann::json(t->RFC3339Nano()) : nlohmann::json(nullptr);
}

}  // namespace velk::ctl

// What velkctl prints: one result as an aligned table (for people) or as JSON (for scripts),
// from the same rows. Durations as the tool reads them ("30d", "1h30m").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velk/base/time.hpp"

namespace velk::ctl {

// A table with a header row; every row has one cell per column. Each row is also kept as a
// JSON object keyed by the column's JSON name, with typed values.
class Table {
 public:
  struct Column {
    std::string header;  // shown on a terminal
    std::string key;     // the JSON member name
  };
  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
  // Cells in column order: the text shown and the JSON value.
  void Add(std::vector<std::pair<std::string, nlohmann::json>> cells);
  std::size_t Size() const noexcept { return rows_.size(); }
  std::string Text() const;
  nlohmann::json Json() const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
  nlohmann::json json_ = nlohmann::json::array();
};

// "30d", "12h", "30m", "45s", "2w" and sums of them ("1h30m"); positive only.
std::optional<Duration> ParseDuration(std::string_view text);
// ParseDuration, and milliseconds too ("500ms", "1s500ms"): for timeouts.
std::optional<Duration> ParseTimeout(std::string_view text);
// A duration as ParseDuration reads it, in the largest units that hold it whole ("30m",
// "1h30m"); milliseconds as ParseTimeout reads them.
std::string DurationText(Duration d);

// An instant as RFC 3339 in UTC, or "-" / null when absent.
std::string TimeText(const std::optional<Time>& t);
nlohmann::json TimeJson(const std::optional<Time>& t);

}  // namespace velk::ctl

// Writes metrics in the text exposition format of version 0.0.4: one HELP and one TYPE line per
// family, then its samples, label values escaped, histograms as cumulative _bucket series with
// an le label, _sum and _count. Names are the caller's (constants of this code, never input);
// label values and help texts may hold anything and are escaped. Not thread-safe: one writer
// per rendering.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "velk/base/histogram.hpp"

namespace velk::metrics {

using Label = std::pair<std::string_view, std::string_view>;

class textWriter {
 public:
  // Starts a family: its HELP and TYPE lines ("counter", "gauge", "histogram").
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the current family (`name` may carry a suffix such as _total).
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  // The _bucket, _sum and _count series of a histogram whose family is `name`.
  void Histogram(std::string_view name, std::initializer_list<Label> labels,
                 const HistogramSnapshot& h);

  const std::string& Text() const noexcept { return out_; }
  std::string Take() noexcept { return std::move(out_); }

 private:
  void Labels(std::initializer_list<Label> labels, std::string_view le = {});
  std::string out_;
};

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: integers without a fraction, +Inf/-Inf/NaN as the format spells them.
std::string FormatValue(double value);

// The content type of the format, for the HTTP answer.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace velk::metrics

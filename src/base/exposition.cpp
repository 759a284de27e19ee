/*
 * Renders metrics by appending to one string owned by the writer: a family's header lines, then
 * its samples. Plain samples and histogram series share the same label code, which escapes the
 * values. Text comes out in call order, so a family's header has to be written before its samples.
 */
#include "base/exposition.hpp"

#include <cmath>

#include <fmt/format.h>

namespace velk::metrics {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      // Escaping the backslash itself keeps a literal backslash followed by n distinct from an
      // escaped line feed.
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers go through an integer, so 3.0 prints as 3. The size limit keeps the cast within
  // the range of long long, and NaN and the infinities have already returned above.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return fmt::format("{}", value);
}

void textWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help),
                 name, type);
}

// An empty le means that the series has no such label; with no labels either, the braces are left
// out altogether.
void textWriter::Labels(std::initializer_list<Label> labels, std::string_view le) {
  if (labels.size() == 0 && le.empty()) return;
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out_ += ',';
    first = false;
    fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", k, EscapeLabelValue(v));
  }
  if (!le.empty()) {
    if (!first) out_ += ',';
    fmt::format_to(std::back_inserter(out_), "le=\"{}\"", le);
  }
  out_ += '}';
}

void textWriter::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  out_ += name;
  Labels(labels);
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

void textWriter::Histogram(std::string_view name, std::initializer_list<Label> labels,
                           const HistogramSnapshot& h) {
  // Buckets hold separate counts and are summed on the way: counts 2, 3, 1 are written as 2, 5, 6.
  std::uint64_t cumulative = 0;
  // The loop runs one step past the bounds for the +Inf bucket, so the snapshot needs one more
  // bucket than there are bounds.
  for (std::size_t i = 0; i <= kLatencyBounds.size(); ++i) {
    cumulative += h.buckets[i];
    const std::string le =
        i < kLatencyBounds.size() ? fmt::format("{}", kLatencyBounds[i]) : std::string("+Inf");
    fmt::format_to(std::back_inserter(out_), "{}_bucket", name);
    Labels(labels, le);
    fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
  }
  // The count is the total of the buckets, so that the +Inf bucket and _count agree even when
  // the copy was taken while observations went on.
  fmt::format_to(std::back_inserter(out_), "{}_sum", name);
  Labels(labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", FormatValue(h.sum_seconds));
  fmt::format_to(std::back_inserter(out_), "{}_count", name);
  Labels(labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
}

}  // namespace velk::metrics

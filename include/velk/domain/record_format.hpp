// Printing of plain records: `{}` gives the field values in braces separated by blanks
// ("{v1 v2}"), `{:+}` the same with field names ("{ID:v1 Name:v2}"). A record opts in by
// specialising RecordFields with its fields in declaration order. Absent optionals print
// "<nil>", JSON values their compact text, nested records follow the outer form. Thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

namespace velk::core {

template <typename Record, typename Member>
struct Field {
  std::string_view name;
  Member Record::*member;
};
// Spelled out for compilers without deduction for aggregates.
template <typename Record, typename Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;

// Specialise with `static constexpr std::tuple kFields{Field{"ID", &X::ID}, ...};`.
template <typename Record>
struct RecordFields;

template <typename T>
concept FormattedRecord = requires {
  RecordFields<T>::kFields;
};

namespace detail {

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <typename Out, typename Record>
Out FormatRecord(Out out, const Record& record, bool with_names);

template <typename Out, typename V>
Out FormatValue(Out out, const V& v, bool with_names) {
  if constexpr (kIsOptional<V>) {
    if (!v) return fmt::format_to(out, "<nil>");
    return FormatValue(out, *v, with_names);
  } else if constexpr (FormattedRecord<V>) {
    return FormatRecord(out, v, with_names);
  } else if constexpr (requires {
                         typename V::error_handler_t;
                         v.dump();
                       }) {
    // A JSON value: compact text; invalid UTF-8 is replaced rather than thrown.
    return fmt::format_to(out, "{}", v.dump(-1, ' ', false, V::error_handler_t::replace));
  } else {
    return fmt::format_to(out, "{}", v);
  }
}

template <typename Out, typename Record>
Out FormatRecord(Out out, const Record& record, bool with_names) {
  *out++ = '{';
  bool first = true;
  const auto one = [&](const auto& field) {
    if (!first) *out++ = ' ';
    first = false;
    if (with_names) out = fmt::format_to(out, "{}:", field.name);
    out = FormatValue(out, record.*(field.member), with_names);
  };
  std::apply([&](const auto&... fields) { (one(fields), ...); }, RecordFields<Record>::kFields);
  *out++ = '}';
  return out;
}

}  // namespace detail
}  // namespace velk::core

template <velk::core::FormattedRecord T>
struct fmt::formatter<T> {
  bool with_names = false;

  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      with_names = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a record");
    return it;
  }

  template <typename FormatContext>
  auto format(const T& record, FormatContext& ctx) const {
    return velk::core::detail::FormatRecord(ctx.out(), record, with_names);
  }
};

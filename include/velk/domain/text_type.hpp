// Distinct text types: a base for string-typed states and identifiers. Each type holds any
// text, compares exactly (case-sensitive, no trimming) with its own kind and with plain text,
// and never converts implicitly to or from another. Plain value; thread-safe.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velk::core {

template <typename Derived>
struct TextType {
  // Lets the database client read a column straight into `value`.
  static constexpr bool kStringState = true;

  std::string value;

  TextType() = default;
  explicit TextType(std::string text) : value(std::move(text)) {}
  explicit TextType(std::string_view text) : value(text) {}
  explicit TextType(const char* text) : value(text) {}

  bool Empty() const noexcept { return value.empty(); }

  friend bool operator==(const Derived& a, const Derived& b) noexcept { return a.value == b.value; }
  friend bool operator==(const Derived& a, std::string_view b) noexcept { return a.value == b; }
  friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) noexcept {
    return a.value <=> b.value;
  }
};

template <typename T>
concept TextTypeKind = std::derived_from<T, TextType<T>>;

// For std::hash specialisations of text types.
struct TextTypeHash {
  template <TextTypeKind T>
  std::size_t operator()(const T& t) const noexcept {
    return std::hash<std::string_view>{}(t.value);
  }
};

}  // namespace velk::core

// `{}` prints the text unchanged.
template <velk::core::TextTypeKind T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const T& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.value, ctx);
  }
};

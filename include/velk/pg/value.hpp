// Statement parameters and scan destinations of the PostgreSQL client. Plain values;
// thread-compatible.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "velk/base/time.hpp"

namespace velk::pg {

// A byte string parameter (for example JSON text bound to a JSONB column).
struct Bytes {
  std::string data;
};

// One statement parameter: NULL, text, 64-bit integer, instant or byte string.
class Param {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t, Time, Bytes>;

  Param(std::nullopt_t) noexcept {}                  // NOLINT(google-explicit-constructor): NULL
  Param(std::string v) : v_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  Param(std::string_view v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  Param(const char* v) : v_(std::string(v)) {}       // NOLINT(google-explicit-constructor)
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Param(I v)
      : v_(static_cast<std::int64_t>(v)) {}   // NOLINT(google-explicit-constructor)
  Param(Time v) : v_(v) {}                    // NOLINT(google-explicit-constructor)
  Param(Bytes v) : v_(std::move(v)) {}        // NOLINT(google-explicit-constructor)
  Param(const std::optional<std::string>& v)  // NOLINT(google-explicit-constructor)
  {
    if (v) v_ = *v;
  }
  Param(const std::optional<Time>& v) {  // NOLINT(google-explicit-constructor)
    if (v) v_ = *v;
  }

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const Value& value() const noexcept { return v_; }

 private:
  Value v_;
};

// Destination kinds of a scan. A string-typed state is read through its underlying text; a
// byte string destination reads NULL as empty.
struct StateDest {
  std::string* text;
};
struct BytesDest {
  std::string* bytes;
};

using Dest = std::variant<std::string*, StateDest, std::int64_t*, BytesDest, Time*,
                          std::optional<std::string>*, std::optional<Time>*>;

// Types that hold a string-typed state expose their text as a public `value` member and say
// so with `static constexpr bool kStringState = true`.
template <typename T>
concept StringState = T::kStringState && requires(T& t) {
  { t.value } -> std::same_as<std::string&>;
};

template <StringState T>
Dest State(T* state) noexcept {
  return StateDest{&state->value};
}
inline Dest ByteString(std::string* bytes) noexcept {
  return BytesDest{bytes};
}

using Params = std::span<const Param>;
using Dests = std::span<const Dest>;

}  // namespace velk::pg

// Error values: an empty Error means success; a full one carries its message text, the
// sentinel it stands for (compared by identity), the error it wraps and, optionally, a typed
// payload (such as a server error record). Immutable and cheap to copy; thread-safe to share.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "velk/export.hpp"

namespace velk {

// A named error value with static storage. Errors made from it compare equal to it through
// any depth of wrapping; the text is only for display.
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view text) noexcept : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  constexpr std::string_view Text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// [[nodiscard]] and the export attribute cannot stand in one declaration: one each.
class [[nodiscard]] Error;
class VELK_EXPORT Error {
 public:
  // Success.
  Error() noexcept = default;
  // The bare sentinel, so that `return ErrNoRows;` works.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // A new error with the given text and nothing wrapped.
  static Error New(std::string message);
  // An error with the full text `message` that wraps `cause` (which stays reachable for Is/As).
  static Error Wrap(Error cause, std::string message);
  // An error that is `sentinel` (Is matches it) and wraps `cause`, with the full text `message`:
  // a sentinel of its own for a caller to match, with the reason kept reachable beneath it.
  static Error WrapAs(const Sentinel& sentinel, Error cause, std::string message);
  // An error with a typed payload that As<T> finds through any wrapping.
  template <typename T>
  static Error WithPayload(std::string message, T payload, Error cause = {}) {
    return Error(std::make_shared<const Node>(
        std::move(message), nullptr, std::move(cause.node_),
        std::shared_ptr<const void>(std::make_shared<const T>(std::move(payload))), &typeid(T)));
  }

  // True when this is a failure.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool Ok() const noexcept { return node_ == nullptr; }

  // The full message; empty for success.
  const std::string& Message() const noexcept;
  // The directly wrapped error (success when nothing is wrapped).
  Error Unwrap() const;

  // True when this error, or any error it wraps, is `sentinel`.
  bool Is(const Sentinel& sentinel) const noexcept;
  // True when this error, or any error it wraps, is `target`: the same sentinel, or the very
  // same error value. Success is only ever `Is` success.
  bool Is(const Error& target) const noexcept;

  // The first payload of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const noexcept {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload_type != nullptr && *n->payload_type == typeid(T)) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    Node(std::string m, const Sentinel* s, std::shared_ptr<const Node> c,
         std::shared_ptr<const void> p = nullptr, const std::type_info* t = nullptr)
        : message(std::move(m)),
          sentinel(s),
          cause(std::move(c)),
          payload(std::move(p)),
          payload_type(t) {}
    std::string message;
    const Sentinel* sentinel;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type;
  };

  explicit Error(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline bool Is(const Error& err, const Sentinel& sentinel) noexcept {
  return err.Is(sentinel);
}
inline bool Is(const Error& err, const Error& target) noexcept {
  return err.Is(target);
}
template <typename T>
const T* As(const Error& err) noexcept {
  return err.template As<T>();
}

// A plain error from a format: Errorf("storage: nil context").
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// An error that wraps `cause`, with the full text given by the format; the format places the
// cause's text itself, as in Wrapf(cause, "create repo: {}", cause).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velk

// `{}` prints the message, or "<nil>" for success.
template <>
struct fmt::formatter<velk::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const velk::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        err ? std::string_view(err.Message()) : std::string_view("<nil>"), ctx);
  }
};

template <>
struct fmt::formatter<velk::Sentinel> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const velk::Sentinel& s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(s.Text(), ctx);
  }
};

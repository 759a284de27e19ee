// Cancellation and deadlines passed first to every store call. A Context is a cheap, copyable
// handle to shared state; all operations are thread-safe. A default-constructed Context is the
// absent (nil) context: IsNil() is true and callers are expected to reject it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "velk/base/error.hpp"
#include "velk/export.hpp"

namespace velk {

VELK_EXPORT inline constexpr Sentinel ErrCanceled{"context canceled"};
VELK_EXPORT inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;

class Context;
// Cancels its context (and the contexts derived from it). Idempotent; safe from any thread.
using CancelFunc = std::function<void()>;

namespace detail {
struct contextState;
}

class VELK_EXPORT Context {
 public:
  // The absent context.
  Context() noexcept = default;

  // The root context: never canceled, no deadline.
  static Context Background();

  bool IsNil() const noexcept { return state_ == nullptr; }

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const noexcept;

  // True once canceled or past the deadline.
  bool Done() const noexcept;

  // Success while not done; ErrCanceled or ErrDeadlineExceeded afterwards.
  Error Err() const;

  // Blocks until the context is done or `until` passes; returns Done().
  bool WaitUntil(Clock::time_point until) const;
  // Blocks until the context is done. A background context would block forever.
  void Wait() const;

  // Runs `fn` once when the context is canceled (explicitly or through a parent; deadlines
  // are observed through Deadline(), not through this). Runs it at once if already canceled.
  // The returned handle unregisters on destruction; `fn` may run on the canceling thread, and
  // may still be running (or about to run) there when the handle is destroyed, so `fn` must
  // own what it touches (capture shared or weak pointers, not references).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    Registration(std::shared_ptr<detail::contextState> s, std::uint64_t id) noexcept
        : state_(std::move(s)), id_(id) {}
    std::shared_ptr<detail::contextState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::contextState> s) noexcept : state_(std::move(s)) {}

  std::shared_ptr<detail::contextState> state_;
};

inline Context Background() {
  return Context::Background();
}

// A child that is done when the parent is, or when cancel is called. A nil parent counts as
// background.
VELK_EXPORT std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child with a deadline on the monotonic clock (the earlier of its own and the parent's).
VELK_EXPORT std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                        Clock::time_point deadline);
// A timeout beyond what the clock can hold (such as nanoseconds::max()) means no deadline.
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                  std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return WithDeadline(parent, now);
  if (timeout >= Clock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + timeout);
}

}  // namespace velk

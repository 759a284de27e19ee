/*
 * Carries cancellation and deadlines down a tree of contexts. Each child registers a callback with
 * its parent, so canceling a context cancels its descendants, while the parent is untouched. A
 * passed deadline is noticed by comparing with the clock when someone asks or waits; callbacks run
 * only through a cancel. The state's mutex guards the callbacks and pairs with the condition
 * variable that waiters sleep on.
 */
#include "velk/base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace velk::detail {

struct contextState {
  std::optional<Clock::time_point> deadline;
  bool cancelable = false;

  std::atomic<bool> canceled{false};
  // Why it ended, fixed when canceled: a deadline that had already passed, or the cancel.
  std::atomic<bool> deadline_passed_at_cancel{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::uint64_t next_id = 1;                                 // guarded by mu

  // Keeps the parent's registration alive as long as this context exists.
  Context::Registration parent_link;

  // Only the first call has an effect. The callbacks are moved out under the lock but run after it
  // is released, since they lock other states and may drop registrations. From then on, destroying
  // a Registration no longer stops its callback.
  void Cancel() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (canceled.load()) return;
      // Stored before the canceled flag, so whoever sees the flag set also finds the reason
      // settled.
      deadline_passed_at_cancel.store(deadline.has_value() && Clock::now() >= *deadline);
      canceled.store(true);
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

}  // namespace velk::detail

namespace velk {

using detail::contextState;

Context Context::Background() {
  static const std::shared_ptr<contextState> root = std::make_shared<contextState>();
  return Context(root);
}

std::optional<Clock::time_point> Context::Deadline() const noexcept {
  return state_ ? state_->deadline : std::nullopt;
}

bool Context::Done() const noexcept {
  if (!state_) return false;
  if (state_->canceled.load(std::memory_order_acquire)) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Error Context::Err() const {
  if (!state_) return {};
  // Whichever came first wins: a cancel before the deadline stays a cancel.
  if (state_->canceled.load(std::memory_order_acquire)) {
    return state_->deadline_passed_at_cancel.load() ? Error(ErrDeadlineExceeded)
                                                    : Error(ErrCanceled);
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return {};
}

// With a deadline in 2 s and until in 5 s, it wakes after about 2 s and returns true. False means
// that until came first, or that there is no state.
bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_) return false;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->canceled.load(); });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  if (!state_) return;
  if (state_->deadline) {
    WaitUntil(*state_->deadline);
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->canceled.load(); });
}

// If the context is already canceled, fn runs at once on the calling thread, outside the lock.
// Otherwise the caller must keep the Registration, because destroying it removes the callback.
Context::Registration Context::OnCancel(std::function<void()> fn) const {
  if (!state_ || !state_->cancelable) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->canceled.load()) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Takes over the old registration and removes its callback at the end of this block.
    Registration dead(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (state_ && id_ != 0) {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
}

namespace {

std::shared_ptr<contextState> MakeChild(const Context& parent,
                                        std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<contextState>();
  state->cancelable = true;
  auto parent_deadline = parent.Deadline();
  // The earlier deadline wins: with 10 s left on the parent, a request for 30 s still gives 10 s.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  state->deadline = deadline;
  // Weak, so that the callback kept by the parent does not keep the child alive.
  std::weak_ptr<contextState> weak = state;
  // Comes after the deadline is set, because a parent that is already canceled runs this at once
  // and Cancel reads the deadline.
  state->parent_link = parent.OnCancel([weak] {
    if (auto s = weak.lock()) s->Cancel();
  });
  return state;
}

CancelFunc CancelOf(const std::shared_ptr<contextState>& state) {
  return [weak = std::weak_ptr<contextState>(state)] {
    if (auto s = weak.lock()) s->Cancel();
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = MakeChild(parent, std::nullopt);
  // Made before the state is moved into the Context, which leaves the local pointer null.
  auto cancel = CancelOf(state);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = MakeChild(parent, deadline);
  auto cancel = CancelOf(state);
  return {Context(std::move(state)), std::move(cancel)};
}

}  // namespace velk

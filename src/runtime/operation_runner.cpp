// The operation runner: a dispatcher thread that claims and starts handlers, handler threads
// (one per running handler, kept idle for a while after it returns so that the next handler
// starts without a new thread), an ender thread that ends what the handlers returned in
// batches, and a keeper thread that heartbeats claims and renews leases.
//
// A slot frees when its handler returns, not when its end is written: the dispatcher claims
// for it while the ender writes the ends of the last handlers, so that claims and ends go to
// the server side by side. At most Concurrency returned handlers wait for their ends; beyond
// that the dispatcher waits for the ender.
#include "velk/runtime/operation_runner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velk::runtime {

namespace {

using storage::ClaimedOperation;
using storage::OperationClaim;

// Store calls of the runner's own (claims, ends, heartbeats) give up after this outside a stop.
constexpr Duration kCallTimeout = std::chrono::seconds(30);
// With a backlog, how long the dispatcher waits for half the slots to free before it claims.
constexpr Duration kGatherFor = std::chrono::milliseconds(2);
// How long a handler thread waits for the next handler before it ends.
constexpr Duration kIdleThreadKeep = std::chrono::seconds(5);

struct registration {
  Handler handler;
  HandlerOptions options;
};

void countUp(RuntimeMetrics* m, std::atomic<std::uint64_t> RuntimeMetrics::*figure,
             std::uint64_t n = 1) {
  if (m != nullptr && n > 0) (m->*figure).fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

struct OperationRunner::State : std::enable_shared_from_this<OperationRunner::State> {
  // One running handler. Shared with its thread, which may outlive the runner when left behind.
  struct slot {
    ClaimedOperation claimed;
    std::optional<storage::HeldLease> lease;  // guarded by mu: renewals update it
    // The lease as the handler sees it, never written while the handler runs.
    std::optional<storage::HeldLease> workspace;
    const registration* reg = nullptr;
    Context ctx;
    CancelFunc cancel;
    // Guarded by mu.
    bool returned = false;     // the handler returned (or threw)
    bool takenAway = false;    // a heartbeat, renewal or end was refused
    bool interrupted = false;  // the stop's deadline ended its context
    bool abandoned = false;    // left behind by the stop
  };

  // A handler's result, waiting for the ender.
  struct ended {
    std::shared_ptr<slot> s;
    HandlerResult result;
    bool interrupted = false;
    bool takenAway = false;
  };

  OperationRunnerStores stores;
  OperationRunnerOptions options;
  std::map<std::string, registration> handlers;

  std::mutex mu;
  std::condition_variable cv;
  // Every claim held, by operation id: handlers running and handlers returned whose end is not
  // yet written.
  std::map<std::string, std::shared_ptr<slot>> running;
  // Handlers running (started, not returned, not left behind), by type.
  std::map<std::string, int> busyByType;
  std::map<std::string, Clock::time_point> heldBackUntil;  // types waiting for a workspace
  bool started = false;
  // Written under mu; read without it too, by the store calls' contexts (callContext).
  std::atomic<bool> stopping{false};
  bool stopped = false;
  bool keeperStop = false;
  std::condition_variable endCv;
  std::vector<ended> finished;  // returned handlers not yet ended, in the order they returned
  bool enderStop = false;
  CancelFunc cancelEnds;      // the ender's store calls in flight
  CancelFunc wakeDispatcher;  // ends the dispatcher's current sleep
  bool wakeRequested = false;
  StopReport report;

  // Handlers handed to idle handler threads, not yet taken.
  std::deque<std::shared_ptr<slot>> jobs;
  int idleThreads = 0;
  bool threadsQuit = false;  // the runner stopped: idle handler threads end
  std::condition_variable jobCv;

  std::unique_ptr<storage::OperationWaiter> waiter;
  std::thread dispatcher;
  std::thread keeper;
  std::thread ender;

  RuntimeMetrics* metrics() const noexcept { return options.Metrics; }

  // Handlers running, of every type. Under mu.
  int active() const {
    int n = 0;
    for (const auto& [type, busy] : busyByType) n += busy;
    return n;
  }

  void log(std::string_view what, const Error& err) const {
    fmt::print(stderr, "operation runner {}: {}: {}\n", options.Worker, what, err.Message());
  }

  Context callContext(CancelFunc& cancel) const {
    auto [ctx, c] =
        WithTimeout(Background(), stopping ? options.ShutdownCallTimeout : kCallTimeout);
    cancel = std::move(c);
    return ctx;
  }

  void wake() {
    wakeRequested = true;
    if (wakeDispatcher) wakeDispatcher();
  }

  // ---- dispatching ----

  void dispatch() {
    bool backlog = false;  // the last round came back full: more is likely queued
    while (true) {
      int free = 0;
      {
        std::unique_lock lock(mu);
        // A slot is free when no handler runs in it and the ends waiting to be written leave
        // room.
        const auto freeSlots = [&] {
          return std::min(options.Concurrency - active(),
                          2 * options.Concurrency - static_cast<int>(running.size()));
        };
        cv.wait(lock, [&] { return stopping || freeSlots() > 0; });
        if (stopping) return;
        if (backlog) {
          // While work keeps coming, one claim for half the slots beats one per slot; the
          // moment is short against a handler's run, so that a lone slot is not left idle.
          const int half = (options.Concurrency + 1) / 2;
          cv.wait_for(lock, kGatherFor, [&] { return stopping || freeSlots() >= half; });
          if (stopping) return;
        }
        free = freeSlots();
        wakeRequested = false;
      }
      bool full = false;
      const std::int64_t got = claimRound(free, full);
      backlog = got > 0 && full;
      if (got < 0 || !full) sleep();
    }
  }

  // Claims for the free slots, one request for the types limited by the runner alone and one
  // per type with a limit of its own; starts what it claimed. Returns how many it claimed (-1 on
  // an error); `full` when every request came back full, so that more may be queued.
  std::int64_t claimRound(int free, bool& full) {
    struct request {
      std::vector<core::OperationType> types;
      int limit = 0;
    };
    std::vector<request> requests;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      request shared;
      for (const auto& [type, reg] : handlers) {
        if (auto it = heldBackUntil.find(type); it != heldBackUntil.end() && it->second > now) {
          continue;
        }
        if (reg.options.Concurrency > 0) {
          const int room = std::min(free, reg.options.Concurrency - busyByType[type]);
          if (room > 0) requests.push_back({{core::OperationType{type}}, room});
        } else {
          shared.types.push_back(core::OperationType{type});
        }
      }
      if (!shared.types.empty()) {
        shared.limit = free;
        requests.push_back(std::move(shared));
      }
    }
    full = !requests.empty();
    std::int64_t total = 0;
    for (const request& r : requests) {
      const int limit = std::min(r.limit, free);
      if (limit <= 0) {
        full = false;
        break;
      }
      CancelFunc cancel;
      const Context ctx = callContext(cancel);
      auto claimed = stores.Lifecycle->ClaimOperations(
          ctx, {.Now = Time::Now(), .Limit = limit, .Worker = options.Worker, .Types = r.types});
      cancel();
      if (!claimed) {
        log("claim", claimed.error());
        return -1;
      }
      countUp(metrics(), &RuntimeMetrics::OperationsClaimed, claimed->size());
      total += static_cast<std::int64_t>(claimed->size());
      if (static_cast<int>(claimed->size()) < limit) full = false;
      free -= static_cast<int>(claimed->size());
      start(std::move(*claimed));
    }
    return total;
  }

  // Starts a handler for each claim; gives back at once what cannot start (stopping, no
  // workspace free).
  void start(std::vector<ClaimedOperation> claimed) {
    std::vector<OperationClaim> giveBack;
    for (ClaimedOperation& c : claimed) {
      const registration* reg = nullptr;
      {
        std::lock_guard lock(mu);
        if (auto it = handlers.find(c.Operation.Type.value); it != handlers.end() && !stopping) {
          reg = &it->second;
        }
      }
      if (reg == nullptr) {
        giveBack.push_back(c.Claim);
        continue;
      }
      std::optional<storage::HeldLease> lease;
      if (reg->options.NeedsWorkspace) {
        CancelFunc cancel;
        const Context ctx = callContext(cancel);
        auto got =
            stores.Leases->AcquireHeldLease(ctx, c.Operation.RepoID, Time::Now(), options.LeaseTTL);
        cancel();
        if (!got) log("lease a workspace", got.error());
        if (!got || !got->has_value()) {
          std::lock_guard lock(mu);
          heldBackUntil[c.Operation.Type.value] = Clock::now() + options.WorkspaceRetry;
          giveBack.push_back(c.Claim);
          continue;
        }
        lease = std::move(**got);
      }
      launch(std::move(c), std::move(lease), reg);
    }
    giveBackClaims(giveBack);
  }

  void giveBackClaims(std::span<const OperationClaim> claims) {
    if (claims.empty()) return;
    CancelFunc cancel;
    const Context ctx = callContext(cancel);
    auto refused = stores.Lifecycle->GiveBackClaims(ctx, claims, Time::Now());
    cancel();
    if (!refused) {
      log("give back", refused.error());
      return;
    }
    countUp(metrics(), &RuntimeMetrics::OperationsGivenBack, claims.size() - refused->size());
  }

  void launch(ClaimedOperation claimed, std::optional<storage::HeldLease> lease,
              const registration* reg);

  // Sleeps until a wake-up: an announcement, the next due instant, a type held back for want
  // of a workspace may claim again, a slot frees, or the stop.
  void sleep() {
    Clock::time_point until = Clock::now() + options.IdleWait;
    {
      CancelFunc cancel;
      const Context ctx = callContext(cancel);
      auto due = stores.Lifecycle->NextDueAt(ctx);
      cancel();
      if (!due) {
        log("next due", due.error());
        until = std::min(until, Clock::now() + std::chrono::seconds(1));
      } else if (due->has_value()) {
        const auto in = (*due)->Sub(Time::Now());
        until = std::min(until, Clock::now() + std::max(in, Duration::zero()));
      }
    }
    std::pair<Context, CancelFunc> wait;
    {
      std::lock_guard lock(mu);
      for (const auto& [type, at] : heldBackUntil) until = std::min(until, at);
      if (stopping || wakeRequested) return;
      wait = WithDeadline(Background(), until);
      wakeDispatcher = wait.second;
    }
    const Error err = waiter->Wait(wait.first);
    {
      std::lock_guard lock(mu);
      wakeDispatcher = nullptr;
    }
    wait.second();
    if (err && !wait.first.Done()) {
      log("wait", err);
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return stopping.load(); });
    }
  }

  // ---- running ----

  void runHandler(const std::shared_ptr<slot>& s) {
    Job job{
        .Ctx = s->ctx, .Claimed = s->claimed, .Workspace = s->workspace ? &*s->workspace : nullptr};
    const auto began = Clock::now();
    HandlerResult result;
    try {
      result = s->reg->handler(job);
    } catch (const std::exception& e) {
      result = HandlerResult::Retry(fmt::format("handler threw: {}", e.what()));
    } catch (...) {
      result = HandlerResult::Retry("handler threw a value that is not an exception");
    }
    if (metrics() != nullptr) metrics()->HandlerDuration.Observe(Clock::now() - began);
    finish(s, std::move(result));
  }

  // The handler's thread hands its result to the ender and frees the slot.
  void finish(const std::shared_ptr<slot>& s, HandlerResult result) {
    std::lock_guard lock(mu);
    s->returned = true;
    if (s->abandoned) return;  // the stop gave its claim back already
    --busyByType[s->claimed.Operation.Type.value];
    if (metrics() != nullptr) metrics()->SlotsBusy.fetch_sub(1, std::memory_order_relaxed);
    finished.push_back({.s = s,
                        .result = std::move(result),
                        .interrupted = s->interrupted,
                        .takenAway = s->takenAway});
    endCv.notify_one();
    cv.notify_all();
  }

  // A handler thread: runs its first handler, then those handed to it while it waits idle.
  void handlerThread(std::shared_ptr<slot> s) {
    while (true) {
      runHandler(s);
      s.reset();
      std::unique_lock lock(mu);
      ++idleThreads;
      jobCv.wait_for(lock, kIdleThreadKeep, [&] { return threadsQuit || !jobs.empty(); });
      --idleThreads;
      if (jobs.empty()) return;
      s = std::move(jobs.front());
      jobs.pop_front();
    }
  }

  // ---- ending ----

  // Ends what finished while the last batch was being ended: one store call per kind of end,
  // so that a round trip is paid per batch, not per operation.
  void endLoop() {
    std::unique_lock lock(mu);
    while (true) {
      endCv.wait(lock, [&] { return enderStop || !finished.empty(); });
      if (enderStop) return;  // what is left goes to the stale rescue
      std::vector<ended> batch = std::exchange(finished, {});
      auto [ctx, cancel] =
          WithTimeout(Background(), stopping ? options.ShutdownCallTimeout : kCallTimeout);
      cancelEnds = cancel;
      lock.unlock();
      endBatch(ctx, batch);
      lock.lock();
      cancelEnds = nullptr;
      cancel();
    }
  }

  void endBatch(const Context& ctx, std::vector<ended>& batch) {
    const Time now = Time::Now();
    std::vector<core::OperationState> states(batch.size(), core::OperationState::Failed());
    std::vector<OperationClaim> giveBack;
    std::vector<std::size_t> givenBackAt;
    std::vector<OperationClaim> succeed;
    std::vector<storage::ClaimEnd> fail;
    // Retries by registration: each has a policy of its own.
    std::map<const registration*, std::vector<storage::ClaimEnd>> retry;
    std::map<std::string, std::size_t> at;  // batch index by operation id
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const ended& e = batch[i];
      const OperationClaim& claim = e.s->claimed.Claim;
      const bool ok = e.result.Outcome == HandlerResult::Kind::Succeed;
      if (e.takenAway) {
        countUp(metrics(), &RuntimeMetrics::OperationsTakenAway);
      } else if (e.interrupted && !ok) {
        // Cut short by the stop, not failed by it: back to the queue, not counted as an attempt.
        giveBack.push_back(claim);
        givenBackAt.push_back(i);
      } else {
        at[claim.ID] = i;
        if (ok) {
          succeed.push_back(claim);
        } else if (e.result.Outcome == HandlerResult::Kind::Fail) {
          fail.push_back({.Claim = claim, .Error = e.result.Error});
        } else {
          retry[e.s->reg].push_back({.Claim = claim, .Error = e.result.Error});
        }
      }
    }
    if (!giveBack.empty()) {
      auto refused = stores.Lifecycle->GiveBackClaims(ctx, giveBack, now);
      if (!refused) {
        log("give back", refused.error());
      } else {
        countUp(metrics(), &RuntimeMetrics::OperationsGivenBack, giveBack.size() - refused->size());
        for (std::size_t k = 0; k < giveBack.size(); ++k) {
          if (std::ranges::find(*refused, giveBack[k]) == refused->end()) {
            states[givenBackAt[k]] = core::OperationState::Queued();
          }
        }
      }
      std::lock_guard lock(mu);
      report.GivenBack += static_cast<std::int64_t>(giveBack.size());
    }
    const auto tally = [&](Result<storage::BatchEnd> moved) {
      if (!moved) {
        // Left running: the stale rescue makes them due again.
        log("end", moved.error());
        return;
      }
      for (const storage::MovedOperation& m : moved->Moved) {
        if (auto it = at.find(m.Status.Operation.ID); it != at.end()) {
          states[it->second] = m.Status.Operation.State;
        }
        countUp(metrics(),
                m.Outcome == storage::kAttemptSucceeded  ? &RuntimeMetrics::OperationsSucceeded
                : m.Outcome == storage::kAttemptRetrying ? &RuntimeMetrics::OperationsRetried
                                                         : &RuntimeMetrics::OperationsFailed);
      }
      countUp(metrics(), &RuntimeMetrics::OperationsTakenAway, moved->Refused.size());
    };
    if (!succeed.empty()) tally(stores.Lifecycle->SucceedClaims(ctx, succeed, now));
    if (!fail.empty()) tally(stores.Lifecycle->FailClaims(ctx, fail, now));
    for (const auto& [reg, ends] : retry) {
      tally(stores.Lifecycle->RetryClaims(ctx, ends, reg->options.Retry, now));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const ended& e = batch[i];
      const bool ok = e.result.Outcome == HandlerResult::Kind::Succeed;
      std::optional<storage::HeldLease> lease;
      {
        std::lock_guard lock(mu);
        lease = e.s->lease;
      }
      if (lease) {
        // Whatever a failed or cut short handler left in the workspace is unknown: dirty.
        const storage::LeaseRelease release{.OperationState = states[i],
                                            .Dirty = !ok || e.takenAway};
        if (auto r = stores.Leases->ReleaseHeldLease(ctx, *lease, release); !r) {
          log("release workspace", r.error());
        }
      }
      e.s->cancel();
    }
    std::lock_guard lock(mu);
    for (const ended& e : batch) {
      if (e.s->abandoned) continue;
      running.erase(e.s->claimed.Claim.ID);
      if (e.interrupted) {
        ++report.Interrupted;
      } else {
        ++report.Finished;
      }
    }
    wake();
    cv.notify_all();
  }

  // ---- keeping claims alive ----

  void keep() {
    const Duration every = std::min(options.StaleAfter, options.LeaseTTL) / 3;
    std::unique_lock lock(mu);
    while (!keeperStop) {
      cv.wait_for(lock, every, [&] { return keeperStop; });
      if (keeperStop) return;
      std::vector<std::shared_ptr<slot>> held;
      for (const auto& [id, s] : running) {
        if (!s->returned && !s->takenAway) held.push_back(s);
      }
      lock.unlock();
      heartbeat(held);
      lock.lock();
    }
  }

  void takeAway(const std::shared_ptr<slot>& s) {
    {
      std::lock_guard lock(mu);
      if (s->returned) return;
      s->takenAway = true;
    }
    s->cancel();
  }

  void heartbeat(const std::vector<std::shared_ptr<slot>>& held) {
    if (held.empty()) return;
    std::vector<OperationClaim> claims;
    for (const auto& s : held) claims.push_back(s->claimed.Claim);
    CancelFunc cancel;
    const Context ctx = callContext(cancel);
    const Time now = Time::Now();
    auto refused = stores.Lifecycle->HeartbeatClaims(ctx, claims, now);
    if (!refused) {
      log("heartbeat", refused.error());
    } else {
      for (const OperationClaim& r : *refused) {
        for (const auto& s : held) {
          if (s->claimed.Claim == r) takeAway(s);
        }
      }
    }
    for (const auto& s : held) {
      std::optional<storage::HeldLease> lease;
      {
        std::lock_guard lock(mu);
        if (s->returned) continue;
        lease = s->lease;
      }
      if (!lease) continue;
      auto renewed = stores.Leases->RenewHeldLease(ctx, *lease, now, options.LeaseTTL);
      if (renewed) {
        std::lock_guard lock(mu);
        if (!s->returned) s->lease = *renewed;
      } else if (Is(renewed.error(), storage::ErrLeaseNotHeld)) {
        takeAway(s);
      } else {
        log("renew workspace", renewed.error());
      }
    }
    cancel();
  }
};

void OperationRunner::State::launch(ClaimedOperation claimed,
                                    std::optional<storage::HeldLease> lease,
                                    const registration* reg) {
  auto s = std::make_shared<slot>();
  s->claimed = std::move(claimed);
  s->lease = lease;
  s->workspace = std::move(lease);
  s->reg = reg;
  auto [ctx, cancel] = WithCancel(Background());
  s->ctx = ctx;
  s->cancel = cancel;
  if (metrics() != nullptr) metrics()->SlotsBusy.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu);
    running[s->claimed.Claim.ID] = s;
    ++busyByType[s->claimed.Operation.Type.value];
    if (idleThreads > static_cast<int>(jobs.size())) {
      jobs.push_back(std::move(s));
      jobCv.notify_one();
      return;
    }
  }
  // The thread owns the state too: a handler left behind by a stop may return after the runner
  // is gone, and then touches nothing but its slot and the state.
  std::thread([self = shared_from_this(), s = std::move(s)]() mutable {
    self->handlerThread(std::move(s));
  }).detach();
}

OperationRunner::OperationRunner(OperationRunnerStores stores, OperationRunnerOptions options)
    : state_(std::make_shared<State>()) {
  state_->stores = std::move(stores);
  state_->options = std::move(options);
}

OperationRunner::~OperationRunner() {
  bool running = false;
  {
    std::lock_guard lock(state_->mu);
    running = state_->started && !state_->stopped;
  }
  if (running) Stop(Duration::zero());
}

void OperationRunner::Handle(const core::OperationType& type, Handler handler,
                             HandlerOptions options) {
  std::lock_guard lock(state_->mu);
  state_->handlers[type.value] = registration{std::move(handler), options};
}

Error OperationRunner::Start(const Context& ctx) {
  State& s = *state_;
  const OperationRunnerOptions& o = s.options;
  if (s.stores.Lifecycle == nullptr || !s.stores.NewWaiter) {
    return Errorf("operation runner: the lifecycle store and a waiter maker are needed");
  }
  if (o.Worker.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Errorf("operation runner: a worker name is needed");
  }
  if (o.Concurrency < 1 || o.StaleAfter <= Duration::zero() || o.LeaseTTL <= Duration::zero()) {
    return Errorf("operation runner: concurrency, stale threshold and lease must be positive");
  }
  {
    std::lock_guard lock(s.mu);
    if (s.started) return Errorf("operation runner: started already");
    if (s.handlers.empty()) return Errorf("operation runner: no handler registered");
    for (const auto& [type, reg] : s.handlers) {
      if (Error err = reg.options.Retry.Validate()) {
        return Wrapf(err, "operation runner: retry policy of {}: {}", type, err);
      }
      if (reg.options.NeedsWorkspace && s.stores.Leases == nullptr) {
        return Errorf("operation runner: {} needs a workspace and no lease store was given", type);
      }
    }
  }
  auto waiter = s.stores.NewWaiter(ctx);
  if (!waiter) return Wrapf(waiter.error(), "operation runner: {}", waiter.error());
  s.waiter = std::move(*waiter);
  if (o.Metrics != nullptr) o.Metrics->Slots.store(o.Concurrency, std::memory_order_relaxed);
  std::lock_guard lock(s.mu);
  s.started = true;
  s.dispatcher = std::thread([st = state_] { st->dispatch(); });
  s.keeper = std::thread([st = state_] { st->keep(); });
  s.ender = std::thread([st = state_] { st->endLoop(); });
  return {};
}

StopReport OperationRunner::Stop(Duration deadline) {
  State& s = *state_;
  const auto until = Clock::now() + std::max(deadline, Duration::zero());
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopped || s.stopping) return s.report;
    s.stopping = true;
    s.report = {};  // counts what the stop saw
    s.wake();
    s.cv.notify_all();
  }
  if (s.dispatcher.joinable()) s.dispatcher.join();
  std::unique_lock lock(s.mu);
  s.cv.wait_until(lock, until, [&] { return s.running.empty(); });
  if (!s.running.empty()) {
    // The deadline passed: the handlers still running are told to stop.
    for (const auto& [id, sl] : s.running) {
      if (!sl->returned) sl->interrupted = true;
    }
    for (const auto& [id, sl] : s.running) sl->cancel();
    s.cv.wait_for(lock, s.options.AbandonAfter, [&] {
      return std::ranges::all_of(s.running, [](const auto& e) { return e.second->returned; });
    });
    // Those that ignore their context are left behind: their claims go back now, and their
    // workspaces to the cleaner.
    std::vector<OperationClaim> claims;
    std::vector<storage::HeldLease> leases;
    for (auto it = s.running.begin(); it != s.running.end();) {
      const auto& sl = it->second;
      if (sl->returned) {
        ++it;
        continue;
      }
      sl->abandoned = true;
      claims.push_back(sl->claimed.Claim);
      if (sl->lease) leases.push_back(*sl->lease);
      --s.busyByType[sl->claimed.Operation.Type.value];
      if (s.metrics() != nullptr) {
        s.metrics()->SlotsBusy.fetch_sub(1, std::memory_order_relaxed);
        s.metrics()->HandlersAbandoned.fetch_add(1, std::memory_order_relaxed);
      }
      ++s.report.Abandoned;
      it = s.running.erase(it);
    }
    s.report.GivenBack += static_cast<std::int64_t>(claims.size());
    lock.unlock();
    s.giveBackClaims(claims);
    for (const storage::HeldLease& l : leases) {
      CancelFunc cancel;
      const Context ctx = s.callContext(cancel);
      const storage::LeaseRelease release{.OperationState = core::OperationState::Queued(),
                                          .Dirty = true};
      if (auto r = s.stores.Leases->ReleaseHeldLease(ctx, l, release); !r) {
        s.log("release workspace", r.error());
      }
      cancel();
    }
    lock.lock();
    // Handlers that returned are ending their claims, each call bounded.
    s.cv.wait_for(lock, s.options.ShutdownCallTimeout + std::chrono::milliseconds(100),
                  [&] { return s.running.empty(); });
  }
  s.keeperStop = true;
  s.enderStop = true;
  s.threadsQuit = true;
  s.jobCv.notify_all();
  // Ends still in flight after the bounded wait are cut short: left to the stale rescue.
  if (s.cancelEnds) s.cancelEnds();
  s.cv.notify_all();
  s.endCv.notify_all();
  lock.unlock();
  if (s.keeper.joinable()) s.keeper.join();
  if (s.ender.joinable()) s.ender.join();
  lock.lock();
  s.stopped = true;
  s.cv.notify_all();
  return s.report;
}

void OperationRunner::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->stopped; });
}

}  // namespace velk::runtime

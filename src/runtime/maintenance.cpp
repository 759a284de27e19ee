// The maintainer: a thread that tries the leader lock each interval and, while it holds it,
// runs the maintenance steps.
#include "velk/runtime/maintenance.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace velk::runtime {

// Holds what the maintenance thread and its owner share, and does the work. Each turn of run()
// makes a fresh context, tries the lock, and calls round() only when the lock is held; then it
// sleeps for the interval or until a stop. The mutex guards the stop flag and the current round's
// cancel function while the thread runs, and the leader flag is atomic so that it can be read
// without the mutex. A failed step is logged and counted, and the steps after it still run.
struct Maintainer::State {
  MaintenanceStores stores;
  MaintenanceOptions options;
  std::atomic<bool> leader{false};
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  CancelFunc cancelRound;
  std::thread thread;
  Clock::time_point nextPrune{};

  void log(std::string_view what, const Error& err) {
    fmt::print(stderr, "maintenance: {}: {}\n", what, err.Message());
    if (options.Metrics != nullptr) {
      options.Metrics->MaintenanceErrors.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void setLeader(bool now) {
    // The exchange yields the old value, so a repeated answer ends here: figures and callback see
    // changes only, not every interval.
    if (leader.exchange(now) == now) return;
    if (options.Metrics != nullptr) {
      options.Metrics->Leader.store(now ? 1 : 0, std::memory_order_relaxed);
      options.Metrics->LeaderChanges.fetch_add(1, std::memory_order_relaxed);
    }
    if (options.OnLeadership) options.OnLeadership(now);
  }

  // A null store skips its step. One `now` serves the cutoffs: with StaleAfter at 60 s, a round at
  // 12:00:00 passes 11:59:00 as the stale limit.
  MaintenanceRound round(const Context& ctx) {
    MaintenanceRound r{.Began = Clock::now()};
    const Time now = Time::Now();
    if (stores.Leases != nullptr) {
      auto got = stores.Leases->ReclaimExpiredLeases(ctx, now, options.BatchLimit);
      if (got) {
        r.LeasesReclaimed = static_cast<std::int64_t>(got->size());
      } else {
        log("reclaim expired leases", got.error());
        ++r.Errors;
      }
    }
    if (stores.Lifecycle != nullptr) {
      auto got = stores.Lifecycle->RescueStaleOperations(ctx, now.Add(-options.StaleAfter),
                                                         options.Retry, now, options.BatchLimit);
      if (got) {
        r.OperationsRescued = static_cast<std::int64_t>(got->size());
      } else {
        log("rescue stale operations", got.error());
        ++r.Errors;
      }
    }
    if (stores.Webhooks != nullptr) {
      auto got = stores.Webhooks->RescueStalledDeliveries(
          ctx, now.Add(-options.StalledAfter), now, options.BatchLimit, options.Retry.MaxAttempts);
      if (got) {
        r.DeliveriesRescued = static_cast<std::int64_t>(got->size());
      } else {
        log("rescue stalled deliveries", got.error());
        ++r.Errors;
      }
    }
    if (options.CleanWorkspace && stores.Repos != nullptr && stores.Cleaning != nullptr) {
      clean(ctx, r);
    }
    if (options.RetainFor && stores.Retention != nullptr && Clock::now() >= nextPrune) {
      // Set before pruning, so a failed prune also waits out RetentionEvery instead of being tried
      // again next round.
      nextPrune = Clock::now() + options.RetentionEvery;
      const storage::PruneRequest req{.Before = now.Add(-*options.RetainFor)};
      // The three prunes share a signature, so one loop calls them through member pointers; if one
      // fails, the others still run.
      for (auto prune :
           {&storage::RetentionStore::PruneOperations, &storage::RetentionStore::PruneEvents,
            &storage::RetentionStore::PruneWebhookDeliveries}) {
        auto got = (stores.Retention->*prune)(ctx, req);
        if (got) {
          r.RowsPruned += got->Rows;
        } else {
          log("prune", got.error());
          ++r.Errors;
        }
      }
    }
    r.Ended = Clock::now();
    if (options.Metrics != nullptr) {
      options.Metrics->MaintenanceRounds.fetch_add(1, std::memory_order_relaxed);
    }
    return r;
  }

  // BatchLimit applies per repository: with a limit of 100 and 3 repositories, one pass may clean
  // 300 workspaces. A failed listing for one repository moves on to the next.
  void clean(const Context& ctx, MaintenanceRound& r) {
    auto repos = stores.Repos->ListRepos(ctx);
    if (!repos) {
      log("list repositories", repos.error());
      ++r.Errors;
      return;
    }
    for (const core::Repo& repo : *repos) {
      auto dirty = stores.Cleaning->ListDirtyLeases(ctx, repo.ID, options.BatchLimit);
      if (!dirty) {
        log("list dirty workspaces", dirty.error());
        ++r.Errors;
        continue;
      }
      for (const core::WorkspaceLease& slot : *dirty) {
        // Checked before each slot, so that a stop need not wait for the whole list.
        if (ctx.Done()) return;
        // A slot is marked only after its cleaning succeeded; a false result leaves it unmarked
        // and is not counted as an error.
        if (!options.CleanWorkspace(slot)) continue;
        if (auto m = stores.Cleaning->MarkLeaseCleaned(ctx, slot.ID, Time::Now()); m) {
          ++r.WorkspacesCleaned;
        } else {
          log("mark cleaned", m.error());
          ++r.Errors;
        }
      }
    }
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stop) {
      auto [ctx, cancel] = WithCancel(Background());
      // Published under the mutex, so that Stop() can cancel store calls already under way.
      cancelRound = cancel;
      lock.unlock();
      // The lock first: a holder whose session is gone stops at once.
      auto held = stores.Lock->TryAcquire(ctx);
      if (!held) log("leader lock", held.error());
      // An error counts as not holding the lock, so leadership is dropped and no round runs.
      setLeader(held && *held);
      if (held && *held) {
        const MaintenanceRound r = round(ctx);
        if (options.OnRound) options.OnRound(r);
      }
      cancel();
      lock.lock();
      cancelRound = nullptr;
      // The predicate is tested before sleeping, so a stop requested during the round ends the
      // loop without waiting out the interval.
      cv.wait_for(lock, options.Interval, [&] { return stop; });
    }
    // Released first, so that the store call and the leadership callback run without the mutex.
    lock.unlock();
    stores.Lock->Release();
    setLeader(false);
  }
};

Maintainer::Maintainer(MaintenanceStores stores, MaintenanceOptions options)
    : state_(std::make_unique<State>()) {
  state_->stores = std::move(stores);
  state_->options = std::move(options);
}

Maintainer::~Maintainer() {
  Stop();
}

Error Maintainer::Start() {
  if (!state_->stores.Lock) return Errorf("maintenance: a leader lock is needed");
  if (state_->options.Interval <= Duration::zero() ||
      state_->options.StaleAfter <= Duration::zero() || state_->options.BatchLimit < 1) {
    return Errorf("maintenance: interval, stale threshold and batch limit must be positive");
  }
  if (Error err = state_->options.Retry.Validate()) {
    return Wrapf(err, "maintenance: retry policy: {}", err);
  }
  // Stop() joins the thread, which makes it no longer joinable, so a stopped maintainer can be
  // started again.
  if (state_->thread.joinable()) return Errorf("maintenance: started already");
  state_->stop = false;
  // The thread borrows a raw pointer to the state; the destructor's Stop() joins it before the
  // state is freed.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
  return {};
}

// Harmless without a running thread. It must not be called from the callbacks, which run on the
// thread being joined.
void Maintainer::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    if (state_->cancelRound) state_->cancelRound();
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

bool Maintainer::Leader() const noexcept {
  return state_->leader.load();
}

// Runs a round on the caller's thread without trying the lock, changing leadership or calling
// OnRound. It shares the prune schedule with the thread.
MaintenanceRound Maintainer::RunOnce(const Context& ctx) {
  return state_->round(ctx);
}

}  // namespace velk::runtime

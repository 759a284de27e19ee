/*
 * Runs worker and writer threads against one store, kills the primary under them and works out
 * which acknowledged calls the new primary no longer knows. Each thread writes its
 * acknowledgements to its own vector without locking, while the times and counters all threads
 * need sit in Shared behind one mutex. The threads are stopped and joined before the counters are
 * read, the vectors merged and the new primary queried. Errors end up as text in the returned
 * figures, and counts gathered before an error stay there.
 */
#include "tests/failover/failover_load.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::failover {
namespace {

enum class Kind { Submit, Append, Pick, Succeed };

// One call the layer acknowledged.
struct Ack {
  Kind kind;
  std::string id;  // the operation's (the event's for an append)
  // The start tells whether a call began before or after the death, and the end gives the order in
  // which acknowledgements came back.
  Clock::time_point start, end;
};

constexpr const char* kRepo = "repo-f";

// What every thread shares: the moment of the death, the first write acknowledged after it,
// the call clock and the error samples.
class Shared {
 public:
  // Keeps a reference, so the options must outlive this object.
  explicit Shared(const LoadOptions& opt) : opt_(opt) {}

  // Runs `call` under the call deadline; counts a failure (with a sample of its text).
  template <typename F>
  auto Call(F&& call, Clock::time_point& start) {
    // The deadline starts just before the clock is read, and the call itself runs outside the
    // mutex; holding the lock across it would let one thread at a time talk to the database.
    auto [ctx, cancel] = WithTimeout(Background(), opt_.deadline);
    start = Clock::now();
    auto result = call(ctx);
    const auto took = Clock::now() - start;
    cancel();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::lock_guard lock(mu_);
    longestMs_ = std::max(longestMs_, ms);
    // A second of slack separates a deadline that was honoured a little late from one that was
    // ignored: with 3000 ms, a call counts from just over 4000 ms.
    if (took > opt_.deadline + 1s) ++overDeadline_;
    return result;
  }
  // Before or after the kill by when the failure came back.
  void Failed(const Error& err) {
    std::lock_guard lock(mu_);
    const bool after = killStarted_;
    ++(after ? failedAfter_ : failedBefore_);
    // Such a refusal is also part of failedAfter_, so the two counts must not be added up.
    if (after && err.Is(storage::ErrInvalidOperation)) ++refusedNotRunning_;
    // The set folds equal texts together, and cutting them at 240 bytes keeps the log short. Once
    // eight are held, new texts are dropped while the counters go on.
    if (samples_.size() < 8) samples_.insert(err.Message().substr(0, 240));
  }
  // A write acknowledged: the first one among calls started after the death ends the wait.
  void Acked(Clock::time_point start, Clock::time_point end) {
    std::lock_guard lock(mu_);
    // The test is on the start, since a call begun earlier may have been answered by the old
    // primary. Threads can get the lock in another order than their calls returned, so the
    // smallest end wins: 900 ms reported first is replaced by 850 ms.
    if (dead_ && start > death_ && (!firstWrite_ || end < *firstWrite_)) firstWrite_ = end;
  }
  // Set before the kill command, unlike the death itself, so that calls failing while the command
  // runs already count as after the kill.
  void KillStarts() {
    std::lock_guard lock(mu_);
    killStarted_ = true;
  }
  // Time and flag change under one lock, so no thread can see dead_ set with death_ still at its
  // default.
  void Dead() {
    std::lock_guard lock(mu_);
    death_ = Clock::now();
    dead_ = true;
  }
  bool WroteAfterDeath() {
    std::lock_guard lock(mu_);
    return firstWrite_.has_value();
  }
  void Fill(Figures& f) {
    std::lock_guard lock(mu_);
    // With no write after the death the field keeps its initial -1.
    if (firstWrite_) {
      f.toFirstWriteMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(*firstWrite_ - death_).count();
    }
    f.failedBefore = failedBefore_;
    f.failedAfter = failedAfter_;
    f.refusedNotRunning = refusedNotRunning_;
    f.longestCallMs = longestMs_;
    f.deadlineMs = opt_.deadline.count();
    f.overDeadline = overDeadline_;
    f.errorSamples.assign(samples_.begin(), samples_.end());
  }
  Clock::time_point death() {
    std::lock_guard lock(mu_);
    return death_;
  }
  void Pause() const { std::this_thread::sleep_for(opt_.backoff); }

 private:
  const LoadOptions& opt_;
  std::mutex mu_;
  bool killStarted_ = false, dead_ = false;
  Clock::time_point death_{};
  std::optional<Clock::time_point> firstWrite_;
  int failedBefore_ = 0, failedAfter_ = 0, refusedNotRunning_ = 0, overDeadline_ = 0;
  long long longestMs_ = 0;
  std::set<std::string> samples_;
};

// Drains the queue until told to stop. The flag is read between batches, so a batch already picked
// is worked through first. The vector belongs to this thread alone, hence no lock around it.
void worker(storage::OperationQueueStore& queue, const LoadOptions& opt, Shared& shared,
            std::atomic<bool>& stop, std::vector<Ack>& acks) {
  while (!stop.load()) {
    Clock::time_point start;
    auto picked = shared.Call(
        [&](const Context& c) { return queue.PickQueuedOperations(c, Time::Now(), opt.pickBatch); },
        start);
    if (!picked) {
      shared.Failed(picked.error());
      shared.Pause();
      continue;
    }
    const auto end = Clock::now();
    // An empty pick changed nothing in the database, so it is neither recorded nor taken as the
    // first write after the death. The short sleep keeps idle workers from spinning.
    if (picked->empty()) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    shared.Acked(start, end);
    // The whole batch is recorded before any success is tried. The picks share one start and end,
    // which are copied here because the loop below reuses start.
    for (const core::Operation& op : *picked) acks.push_back({Kind::Pick, op.ID, start, end});
    for (const core::Operation& op : *picked) {
      auto done = shared.Call(
          [&](const Context& c) { return queue.SucceedRunningOperation(c, op.ID, Time::Now()); },
          start);
      if (!done) {
        // Left as it is: the operation is running, or its claim was lost with the old primary.
        shared.Failed(done.error());
        shared.Pause();
        // Moves on to the next operation of the same batch, so one failed success does not leave
        // the rest unprocessed.
        continue;
      }
      acks.push_back({Kind::Succeed, op.ID, start, Clock::now()});
      shared.Acked(start, acks.back().end);
    }
  }
}

// Submits operations one after another, each followed by its event. The id sequence makes every
// acknowledged row easy to find again in the comparison.
void writer(storage::PgStore& store, Shared& shared, std::atomic<bool>& stop,
            std::vector<Ack>& acks) {
  // The number advances after a failure too. A failed call may still have been committed, so using
  // its id again could collide with a row that exists.
  for (int n = 0; !stop.load(); ++n) {
    const std::string id = fmt::format("sub-{:06}", n);
    Clock::time_point start;
    auto created = shared.Call(
        [&](const Context& c) {
          return store.Operations()->CreateOperation(c, {.ID = id,
                                                         .RepoID = kRepo,
                                                         .Type = core::OperationType::Fetch(),
                                                         .State = core::OperationState::Queued(),
                                                         .CreatedBy = "writer"});
        },
        start);
    if (!created) {
      shared.Failed(created.error());
      shared.Pause();
      // Skips the event as well, since its operation may not exist.
      continue;
    }
    acks.push_back({Kind::Submit, id, start, Clock::now()});
    shared.Acked(start, acks.back().end);
    const std::string ev = "ev-" + id;
    // This call returns a bare Error, which is true on failure, the reverse of the results tested
    // with ! above.
    const Error err = shared.Call(
        [&](const Context& c) {
          return store.OperationEvents()->AppendEvent(
              c,
              {.OperationID = id,
               .Event = {
                   .ID = ev, .Type = "operation.queued", .Subject = id, .Payload = R"({"n":1})"}});
        },
        start);
    if (err) {
      shared.Failed(err);
      shared.Pause();
      continue;
    }
    acks.push_back({Kind::Append, ev, start, Clock::now()});
    shared.Acked(start, acks.back().end);
  }
}

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The comparison of what was acknowledged with what the new primary holds.
Error compare(const std::string& dsn, std::vector<Ack> acks, Clock::time_point death, Figures& f) {
  // Reads through a pool of its own, opened on the connection string of the new primary, so the
  // answer does not depend on where the store under test was connected.
  auto pool = pg::Pool::Open(dsn);
  if (!pool) return pool.error();
  std::map<std::string, std::string> state;
  {
    auto rows = (*pool)->Query(Background(), "SELECT id, state FROM operations");
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::string id, st;
      if (Error err = rows->Scan({&id, &st})) return err;
      state.emplace(std::move(id), std::move(st));
    }
  }
  std::set<std::string> events;
  {
    auto rows = (*pool)->Query(Background(), "SELECT id FROM operation_events");
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::string id;
      if (Error err = rows->Scan({&id})) return err;
      events.insert(std::move(id));
    }
  }
  // The cap of twelve is shared by all kinds of loss and limits the samples, not the counts.
  auto sample = [&](const std::string& what) {
    if (f.lossSamples.size() < 12) f.lossSamples.push_back(what);
  };

  // The list arrives grouped by thread, yet one operation may have been picked by two workers.
  // Sorting by return time puts its history in order.
  std::sort(acks.begin(), acks.end(), [](const Ack& a, const Ack& b) { return a.end < b.end; });
  // Per operation, its acknowledged picks and successes in the order they returned.
  std::map<std::string, std::vector<const Ack*>> transitions;
  for (const Ack& a : acks) {
    if (a.start > death) ++f.acksAfterDeath;
    switch (a.kind) {
      case Kind::Submit:
        ++f.submissions;
        // A row's presence is enough, whatever its state, because workers may have moved the
        // operation on since.
        if (!state.contains(a.id)) {
          ++f.lostSubmissions;
          sample("submission " + a.id);
        }
        break;
      case Kind::Append:
        ++f.appends;
        if (!events.contains(a.id)) {
          ++f.lostAppends;
          sample("append " + a.id);
        }
        break;
      case Kind::Pick:
        ++f.picks;
        transitions[a.id].push_back(&a);
        break;
      case Kind::Succeed:
        ++f.succeeds;
        transitions[a.id].push_back(&a);
        break;
    }
  }
  for (const auto& [id, list] : transitions) {
    const auto it = state.find(id);
    // An operation with no row gets the label missing, which then fails the checks below for picks
    // and successes alike.
    const std::string now = it == state.end() ? "missing" : it->second;
    int picks = 0;
    const Ack* firstPick = nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Ack& a = *list[i];
      // Looks at the entries after this one. For pick, success, pick with the row now succeeded,
      // the first pick and the success count as lost and the second pick stands, giving one lost
      // pick, one lost success and a double pick.
      const bool pickedAgainLater =
          std::any_of(list.begin() + static_cast<std::ptrdiff_t>(i) + 1, list.end(),
                      [](const Ack* b) { return b->kind == Kind::Pick; });
      if (a.kind == Kind::Pick) {
        if (++picks == 1) firstPick = &a;
        // Running or succeeded both show that the claim survived, so a last pick is lost just when
        // the row is queued again or gone.
        if (pickedAgainLater || now == "queued" || now == "missing") {
          ++f.lostPicks;
          sample(fmt::format("pick {} (now {})", id, now));
        }
      } else if (pickedAgainLater || now != "succeeded") {
        ++f.lostSucceeds;
        sample(fmt::format("success {} (now {})", id, now));
      }
    }
    // Counted once per operation, however often it was handed out: three picks add one. The side
    // is chosen by the first pick's start, compared with the moment of death.
    if (picks > 1) {
      // The server handed the operation out again: its first claim was gone. A failover
      // explains that only for a claim the old primary acknowledged.
      ++(firstPick->start < death ? f.doublePicksOfLostPicks : f.doublePicksOther);
      sample(fmt::format("picked {} times: {}", picks, id));
    }
  }
  // Operations with an acknowledged pick or success were judged above. What remains here was
  // claimed in the database although no worker got the answer.
  for (const auto& [id, st] : state) {
    if (st == "running" && !transitions.contains(id)) ++f.claimsUnanswered;
  }
  return Error();
}

}  // namespace

// Works in a strict order: schema, repository, backlog, load, kill, failover, join, comparison. An
// error during setup returns at once, before any thread exists.
Figures RunFailover(Cluster& cluster, const std::string& mode, const LoadOptions& opt) {
  Figures f;
  f.mode = mode;
  if (!cluster.error().empty()) {
    f.error = "cluster: " + cluster.error();
    return f;
  }
  auto opened = storage::NewPgStore(Background(),
                                    cluster.ClientDSN(opt.connectTimeoutSeconds, opt.workers + 2),
                                    storage::InitialMigration());
  if (!opened) {
    f.error = "open store: " + opened.error().Message();
    return f;
  }
  std::unique_ptr<storage::PgStore> store = std::move(*opened);
  // Applied on top of the initial migration given to the store above, and before the load starts.
  if (Error err = store->ApplyMigration(Background(), storage::RecoveryMigration())) {
    f.error = "recovery migration: " + err.Message();
    return f;
  }
  // The backlog and the writer's submissions both carry this repository's id, so it is created
  // before either.
  if (Error err =
          store->Repos()->CreateRepo(Background(), {.ID = kRepo,
                                                    .Name = kRepo,
                                                    .RemoteURL = "ssh://example.invalid/f.git",
                                                    .DefaultBranch = "main",
                                                    .WorkspaceRoot = "/workspaces/f"})) {
    f.error = "create repo: " + err.Message();
    return f;
  }
  {
    // Seeded straight into the table: a backlog, not part of what the writer submits.
    auto pool = pg::Pool::Open(cluster.ClientDSN(opt.connectTimeoutSeconds, 1));
    if (!pool) {
      f.error = "seed: " + pool.error().Message();
      return f;
    }
    // Creation times start an hour back and rise by 1 ms per row, so 4000 rows span 4 s and are
    // older than anything the writer submits. The seed- prefix keeps the ids apart from the
    // writer's sub- ids.
    auto seeded = (*pool)->Exec(
        Background(),
        fmt::format("INSERT INTO operations (id, repo_id, type, state, created_by, created_at) "
                    "SELECT format('seed-%s', lpad(i::text, 6, '0')), '{}', 'clone', 'queued', "
                    "'seed', now() - interval '1 hour' + i * interval '1 ms' "
                    "FROM generate_series(1, {}) AS i",
                    kRepo, opt.seeded));
    if (!seeded) {
      f.error = "seed: " + seeded.error().Message();
      return f;
    }
  }

  // These three are declared outside the block that owns the threads, which use them by reference
  // until they are joined.
  Shared shared(opt);
  std::atomic<bool> stop{false};
  // One slot per worker and a last one for the writer, nine by default. The outer vector gets its
  // full size now, because growing it later would invalidate the references the threads hold.
  std::vector<std::vector<Ack>> acks(static_cast<std::size_t>(opt.workers) + 1);
  {
    // The destructor of jthread joins, so leaving this block waits for the threads.
    std::vector<std::jthread> threads;
    for (int w = 0; w < opt.workers; ++w) {
      // The index is captured by value; a reference would follow the loop variable and send
      // workers to the wrong slot.
      threads.emplace_back([&, w] {
        worker(*store->OperationQueue(), opt, shared, stop, acks[static_cast<std::size_t>(w)]);
      });
    }
    threads.emplace_back([&] { writer(*store, shared, stop, acks.back()); });

    if (opt.beforeKill) {
      // The lead is taken out of the load time: with the defaults the hook is called after 800 ms
      // and the kill follows 700 ms after it returns. The lead must therefore not exceed before.
      std::this_thread::sleep_for(opt.before - opt.beforeKillLead);
      // An error from the hook does not stop the kill; it is kept and takes precedence over later
      // errors in the chain below.
      f.error = opt.beforeKill();
      std::this_thread::sleep_for(opt.beforeKillLead);
    } else {
      std::this_thread::sleep_for(opt.before);
    }
    // The kill is bracketed by two marks: failures count as after from the first, while the time
    // to the first write runs from the second, once the command has returned.
    shared.KillStarts();
    const bool killed = cluster.KillPrimary();
    shared.Dead();
    if (!f.error.empty()) {
      f.error = "before the kill: " + f.error;
    } else if (!killed) {
      f.error = "kill the primary: " + cluster.error();
    } else if (!cluster.AfterDeath()) {
      f.error = "fail over: " + cluster.error();
    } else if (!WaitFor(opt.giveUp, [&] { return shared.WroteAfterDeath(); })) {
      f.error = fmt::format("no write acknowledged within {} s of the primary's death",
                            opt.giveUp.count() / 1000);
    } else {
      std::this_thread::sleep_for(opt.after);
    }
    // Has to be set before the block ends, on the failure paths too, or the joins would wait
    // forever.
    stop = true;
  }
  // The threads have ended, so the counters are final.
  shared.Fill(f);
  f.note = cluster.Note();
  store->Close();
  // A failed run returns with its call counters and note filled in, but with no comparison and so
  // no loss figures.
  if (!f.error.empty()) return f;

  std::vector<Ack> all;
  for (auto& v : acks) std::move(v.begin(), v.end(), std::back_inserter(all));
  if (Error err = compare(cluster.NewPrimaryDSN(), std::move(all), shared.death(), f)) {
    f.error = "read the new primary: " + err.Message();
  }
  return f;
}

// The mode prefixes each line of figures, so output from several runs stays readable when mixed or
// filtered. Note, samples and error add lines only when present.
std::string Describe(const Figures& f) {
  std::string s = fmt::format(
      "[{}] acknowledged: {} submissions, {} appends, {} picks, {} successes\n"
      "[{}] lost: {} submissions, {} appends, {} picks, {} successes; double picks: {} after "
      "a lost pick, {} other; {} claims running with no answer; {} acknowledged after the death\n"
      "[{}] death to first acknowledged write: {} ms; failed calls: {} before the kill, {} "
      "after ({} refused as no longer running); longest call {} ms (deadline {} ms), {} past "
      "it by over 1 s\n",
      f.mode, f.submissions, f.appends, f.picks, f.succeeds, f.mode, f.lostSubmissions,
      f.lostAppends, f.lostPicks, f.lostSucceeds, f.doublePicksOfLostPicks, f.doublePicksOther,
      f.claimsUnanswered, f.acksAfterDeath, f.mode, f.toFirstWriteMs, f.failedBefore, f.failedAfter,
      f.refusedNotRunning, f.longestCallMs, f.deadlineMs, f.overDeadline);
  if (!f.note.empty()) s += fmt::format("[{}] {}\n", f.mode, f.note);
  for (const std::string& e : f.errorSamples) s += fmt::format("[{}]   error: {}\n", f.mode, e);
  for (const std::string& l : f.lossSamples) s += fmt::format("[{}]   lost: {}\n", f.mode, l);
  if (!f.error.empty()) s += fmt::format("[{}] RUN FAILED: {}\n", f.mode, f.error);
  return s;
}

}  // namespace velk::failover

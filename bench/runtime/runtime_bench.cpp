// The runtime against the loops it replaces, on the server of VELK_TEST_DATABASE_URL (run by
// scripts/bench-runtime through scripts/with-postgres), each side in a fresh schema:
//   1. drain: N queued operations drained by no-op handlers through an OperationRunner of C
//      slots, against the raw batch drain at the same concurrency (C threads, each claiming up
//      to 10 with ClaimOperations and ending them in one SucceedClaims); goal >= 0.9x. That loop
//      holds up to 10 C claims while it works one of each; for scale, two raw loops that hold
//      no more than the runner's C are measured too (C threads claiming 1 each, and one thread
//      claiming C), value rows;
//   2. latency: with an idle runner, the time from the start of a submission (CreateOperation)
//      to its handler's start, median and 99th percentile over 200 submissions; goal median
//      <= 5 ms;
//   3. relay: N pending events published by a RelayRunner (batch 100, no-op publisher) against
//      the claimed relay drain (ClaimEvents(100), MarkEventsPublished) on one thread; goal
//      >= 0.9x.
// Each comparison runs its two sides alternately, --reps times (3), and compares medians.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velk/pg/pool.hpp"
#include "velk/runtime/operation_runner.hpp"
#include "velk/runtime/outbound_runners.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

using namespace velk;
using namespace velk::runtime;
using namespace std::chrono_literals;

namespace {

const Context ctx = Background();

[[noreturn]] void die(std::string_view what, const Error& err) {
  fmt::print(stderr, "runtime_bench: {}: {}\n", what, err.Message());
  std::exit(1);
}

std::string url() {
  const char* u = std::getenv("VELK_TEST_DATABASE_URL");
  if (u == nullptr || *u == '\0') {
    fmt::print(stderr, "runtime_bench: set VELK_TEST_DATABASE_URL (scripts/with-postgres)\n");
    std::exit(2);
  }
  return u;
}

// A fresh schema with every migration, and a store on it.
struct Schema {
  std::unique_ptr<pg::Pool> admin;
  std::string name;
  std::unique_ptr<storage::PgStore> store;

  explicit Schema(int n) {
    const std::string base = url();
    auto pool = pg::Pool::Open(base);
    if (!pool) die("admin pool", pool.error());
    admin = std::move(*pool);
    name = fmt::format("velk_rtbench_{}_{}", ::getpid(), n);
    if (auto r = admin->Exec(ctx, fmt::format("CREATE SCHEMA {}", name)); !r) {
      die("schema", r.error());
    }
    const std::string dsn =
        base + (base.find('?') == std::string::npos ? "?" : "&") + "search_path=" + name;
    auto opened = storage::NewPgStore(ctx, dsn, storage::InitialMigration());
    if (!opened) die("open", opened.error());
    store = std::move(*opened);
    for (auto m : {storage::RecoveryMigration(), storage::OutboundMigration(),
                   storage::LifecycleMigration(), storage::BatchAttemptsMigration()}) {
      if (Error err = store->ApplyMigration(ctx, m)) die("migrate", err);
    }
    sql("INSERT INTO " + name +
        ".repos (id, name, remote_url, default_branch, workspace_root) "
        "VALUES ('repo-b', 'b', 'ssh://example.invalid/b', 'main', '/w')");
    warm();
  }
  // Makes every connection of the store's pool, as a service that has run for a while has
  // them: each side's timed part drains and does not connect (a connection took about 20 ms
  // on the loopback here, a tenth of a relay drain). A unit holds its connection while it runs.
  void warm() {
    const int n = store->Metrics()->Pool().max_conns;
    std::vector<std::thread> units;
    for (int i = 0; i < n; ++i) {
      units.emplace_back([this] {
        const Error err = store->Transact(ctx, [](storage::UnitStores& u) -> Error {
          if (auto due = u.OperationLifecycle()->NextDueAt(ctx); !due) return due.error();
          std::this_thread::sleep_for(100ms);
          return {};
        });
        if (err) die("warm the pool", err);
      });
    }
    for (auto& t : units) t.join();
    if (const int open = store->Metrics()->Pool().open_conns; open != n) {
      fmt::print(stderr, "runtime_bench: warmed {} of {} connections\n", open, n);
      std::exit(1);
    }
  }
  ~Schema() {
    store.reset();
    (void)admin->Exec(ctx, fmt::format("DROP SCHEMA {} CASCADE", name));
  }
  void sql(const std::string& text) {
    if (auto r = admin->Exec(ctx, text); !r) {
      die("sql", r.error());
    }
  }
  void queued(int n) {
    sql(fmt::format(
        "INSERT INTO {}.operations (id, repo_id, type, state, created_by, created_at, updated_at) "
        "SELECT 'op-' || g, 'repo-b', 'fetch', 'queued', 'bench', "
        "now() + g * interval '1 microsecond', now() FROM generate_series(0, {}) AS g",
        name, n - 1));
    sql("ANALYZE " + name + ".operations");
  }
  void pendingEvents(int n) {
    sql(fmt::format(
        "INSERT INTO {}.operation_events (id, operation_id, type, subject, payload, created_at) "
        "SELECT 'ev-' || g, NULL, 'operation.started', 's', '{{\"n\":1}}', "
        "now() - interval '1 day' + g * interval '1 microsecond' FROM generate_series(0, {}) g",
        name, n - 1));
    sql("ANALYZE " + name + ".operation_events");
  }
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- 1. drain ----

// `workers` threads, each claiming up to `batch` and ending them in one SucceedClaims.
double rawDrain(int n, int workers, int batch) {
  Schema s(1);
  s.queued(n);
  storage::OperationLifecycleStore& lc = *s.store->OperationLifecycle();
  std::atomic<int> done{0};
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      while (done.load() < n) {
        auto got = lc.ClaimOperations(
            ctx, {.Now = Time::Now(), .Limit = batch, .Worker = fmt::format("raw-{}", w)});
        if (!got) die("claim", got.error());
        if (got->empty()) break;
        std::vector<storage::OperationClaim> claims;
        for (const auto& c : *got) claims.push_back(c.Claim);
        auto ended = lc.SucceedClaims(ctx, claims, Time::Now());
        if (!ended) die("succeed", ended.error());
        done += static_cast<int>(ended->Moved.size());
      }
    });
  }
  for (auto& t : threads) t.join();
  return n / seconds(Clock::now() - began);
}

double runtimeDrain(int n, int workers) {
  Schema s(2);
  s.queued(n);
  storage::PgStore& pg = *s.store;
  RuntimeMetrics m;
  OperationRunner runner(
      {.Lifecycle = pg.OperationLifecycle(),
       .NewWaiter = [&pg](const Context& c) { return pg.NewOperationWaiter(c); }},
      {.Worker = "runtime", .Concurrency = workers, .Metrics = &m});
  runner.Handle(core::OperationType::Fetch(), [](Job&) { return HandlerResult::Succeed(); });
  // Timed from Start's return: Start opens the waiter's own connection, which the raw loop
  // does not have. The dispatcher's first claim is on its way by then.
  if (Error err = runner.Start(ctx)) die("start", err);
  const auto began = Clock::now();
  while (m.OperationsSucceeded.load() < static_cast<std::uint64_t>(n)) {
    std::this_thread::sleep_for(1ms);
  }
  const double rate = n / seconds(Clock::now() - began);
  runner.Stop(1s);
  return rate;
}

// ---- 2. latency ----

std::pair<double, double> latency(int samples) {
  Schema s(3);
  storage::PgStore& pg = *s.store;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point started{};
  OperationRunner runner(
      {.Lifecycle = pg.OperationLifecycle(),
       .NewWaiter = [&pg](const Context& c) { return pg.NewOperationWaiter(c); }},
      {.Worker = "latency", .Concurrency = 4});
  runner.Handle(core::OperationType::Fetch(), [&](Job&) {
    {
      std::lock_guard lock(mu);
      started = Clock::now();
    }
    cv.notify_all();
    return HandlerResult::Succeed();
  });
  if (Error err = runner.Start(ctx)) die("start", err);
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(20ms);  // idle: the runner is asleep on its waiter
    {
      std::lock_guard lock(mu);
      started = {};
    }
    const auto submitted = Clock::now();
    auto r = pg.Operations()->CreateOperation(ctx, {.ID = fmt::format("lat-{}", i),
                                                    .RepoID = "repo-b",
                                                    .Type = core::OperationType::Fetch(),
                                                    .State = core::OperationState::Queued(),
                                                    .CreatedBy = "bench"});
    if (!r) die("submit", r.error());
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return started != Clock::time_point{}; })) {
      fmt::print(stderr, "runtime_bench: a submission never reached its handler\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(started - submitted).count());
  }
  runner.Stop(1s);
  std::ranges::sort(ms);
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// ---- 3. relay ----

double rawRelay(int n) {
  Schema s(4);
  s.pendingEvents(n);
  storage::EventRelayStore& relay = *s.store->EventRelay();
  int done = 0;
  const auto began = Clock::now();
  while (done < n) {
    auto got = relay.ClaimEvents(
        ctx, {.Now = Time::Now(), .LeaseFor = 60s, .Limit = 100, .MaxAttempts = 8});
    if (!got) die("claim events", got.error());
    if (got->empty()) break;
    std::vector<storage::EventClaim> claims;
    for (const auto& e : *got) claims.push_back(e.Claim);
    auto marked = relay.MarkEventsPublished(ctx, claims, Time::Now());
    if (!marked) die("mark", marked.error());
    done += static_cast<int>(marked->Published.size());
  }
  return n / seconds(Clock::now() - began);
}

double runtimeRelay(int n) {
  Schema s(5);
  s.pendingEvents(n);
  storage::PgStore& pg = *s.store;
  RuntimeMetrics m;
  RelayRunner relay({.Relay = pg.EventRelay(),
                     .NewWaiter = [&pg](const Context& c) { return pg.NewEventWaiter(c); }},
                    {.Batch = 100, .Metrics = &m},
                    [](const Context&, const std::vector<storage::RelayEvent>& batch) {
                      return std::vector<Error>(batch.size());
                    });
  // Timed from Start's return, as the drain above.
  if (Error err = relay.Start(ctx)) die("start relay", err);
  const auto began = Clock::now();
  while (m.EventsPublished.load() < static_cast<std::uint64_t>(n)) {
    std::this_thread::sleep_for(1ms);
  }
  const double rate = n / seconds(Clock::now() - began);
  relay.Stop();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  int n = 5000;
  int workers = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--reps=")) reps = std::stoi(a.substr(7));
    if (a.starts_with("--ops=")) n = std::stoi(a.substr(6));
    if (a.starts_with("--workers=")) workers = std::stoi(a.substr(10));
  }
  std::vector<double> raw, rt, rawR, rtR, rawOnes, rawOneThread;
  for (int r = 0; r < reps; ++r) {
    // The side that runs first alternates.
    if (r % 2 == 0) {
      raw.push_back(rawDrain(n, workers, 10));
      rawOnes.push_back(rawDrain(n, workers, 1));
      rawOneThread.push_back(rawDrain(n, 1, workers));
      rt.push_back(runtimeDrain(n, workers));
      rawR.push_back(rawRelay(n));
      rtR.push_back(runtimeRelay(n));
    } else {
      rt.push_back(runtimeDrain(n, workers));
      rawOneThread.push_back(rawDrain(n, 1, workers));
      rawOnes.push_back(rawDrain(n, workers, 1));
      raw.push_back(rawDrain(n, workers, 10));
      rtR.push_back(runtimeRelay(n));
      rawR.push_back(rawRelay(n));
    }
  }
  const auto [p50, p99] = latency(200);
  fmt::print("{:<44} {:>12} {:>12} {:>8}  goal\n",
             "comparison (medians of " + std::to_string(reps) + ")", "runtime", "raw", "ratio");
  fmt::print("{:<44} {:>12.0f} {:>12.0f} {:>8.2f}  >= 0.90\n",
             fmt::format("drain, {} no-op ops, {} slots (ops/s)", n, workers), median(rt),
             median(raw), median(rt) / median(raw));
  fmt::print("{:<44} {:>12.0f} {:>12.0f} {:>8.2f}  (value)\n",
             fmt::format("  raw holding {0}: {0} threads claiming 1", workers), median(rt),
             median(rawOnes), median(rt) / median(rawOnes));
  fmt::print("{:<44} {:>12.0f} {:>12.0f} {:>8.2f}  (value)\n",
             fmt::format("  raw holding {0}: 1 thread claiming {0}", workers), median(rt),
             median(rawOneThread), median(rt) / median(rawOneThread));
  fmt::print("{:<44} {:>12.0f} {:>12.0f} {:>8.2f}  >= 0.90\n",
             fmt::format("relay, {} events, batch 100 (events/s)", n), median(rtR), median(rawR),
             median(rtR) / median(rawR));
  fmt::print("{:<44} {:>12.2f} {:>12} {:>8}  <= 5 ms\n", "submission to handler, median (ms)", p50,
             "", "");
  fmt::print("{:<44} {:>12.2f}\n", "submission to handler, p99 (ms)", p99);
  return 0;
}

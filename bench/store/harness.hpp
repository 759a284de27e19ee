// The harness that the sections of store_bench share: the bare client, the admin connection,
// the rows the calls work on, the timed runs through Google Benchmark and the result table.
// The sections and what each measures are listed in main.cpp.
#pragma once

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "storage/metering/call_recorder.hpp"
#include "storage/postgres/statements.hpp"
#include "storage/postgres/substores.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/retention.hpp"
#include "velk/storage/stores.hpp"

namespace storebench {

using velk::Background;
using velk::Time;
using namespace velk::storage;
namespace core = velk::core;

constexpr int kMaxThreads = 8;
constexpr const char* kRepo = "bench-repo";
constexpr const char* kPayload = R"({"step":1,"note":"bench"})";

[[noreturn]] void Die(const std::string& msg);

std::string BaseURL();

std::string WithParam(std::string url, std::string_view param);

// ---- bare libpq ----

// One connection with its own prepared statements, named in the order first used.
struct Bare {
  PGconn* pg = nullptr;
  std::map<const char*, std::string> names;  // keyed by the statement text's address

  void Open(const std::string& url) {
    pg = PQconnectdb(url.c_str());
    if (PQstatus(pg) != CONNECTION_OK) Die(fmt::format("connect: {}", PQerrorMessage(pg)));
    // Notices (a schema that does not exist yet, a drop that cascades) are not results.
    PQsetNoticeProcessor(
        pg, [](void*, const char*) {}, nullptr);
  }
  ~Bare() {
    if (pg != nullptr) PQfinish(pg);
  }

  // Runs `sql` prepared with text parameters; the result must have succeeded.
  PGresult* Exec(std::string_view sql, std::initializer_list<const char*> params) {
    auto it = names.find(sql.data());
    if (it == names.end()) {
      std::string name = fmt::format("b{}", names.size() + 1);
      PGresult* r = PQprepare(pg, name.c_str(), std::string(sql).c_str(),
                              static_cast<int>(params.size()), nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        Die(fmt::format("prepare: {}", msg));
      }
      PQclear(r);
      it = names.emplace(sql.data(), std::move(name)).first;
    }
    PGresult* r = PQexecPrepared(pg, it->second.c_str(), static_cast<int>(params.size()),
                                 params.begin(), nullptr, nullptr, 0);
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      std::string msg = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(msg);
    }
    return r;
  }
  void Simple(const char* sql) {
    PGresult* r = PQexec(pg, sql);
    const ExecStatusType st = PQresultStatus(r);
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) throw std::runtime_error(msg);
  }
};

// Copies every value of the result into strings, as a minimal client would, and returns the
// number of rows.
int CopyOut(PGresult* r);

// Affected-row count of a command result.
int Affected(PGresult* r);

// ---- shared state ----

extern std::string g_url;
extern std::unique_ptr<PgStore> g_store;
extern Bare g_admin;
extern std::array<Bare, kMaxThreads> g_bare;
extern std::atomic<std::int64_t> g_run;  // makes the ids of every timed run distinct

void Sql(const std::string& sql);

std::string Scalar(const std::string& sql);

std::unique_ptr<PgStore> OpenStore(const std::string& url, const std::string& migration);

// Opens every connection of a store's pool before timing.
void Warm(PgStore& store, int conns);

std::string Now();

// ---- the hot calls ----

struct Ids {
  std::int64_t run;
  int tid;
  std::int64_t i;
  std::string operator()(std::string_view prefix) const {
    return fmt::format("{}-{}-{}-{}", prefix, run, tid, i);
  }
};

struct Call {
  std::string name;
  std::int64_t iters1, iters8;  // iterations per thread at 1 and at 8 threads
  // Run by thread 0 before the timed loop, given the run's number, the thread count and the
  // calls each thread is about to make.
  std::function<void(std::int64_t run, int threads, std::int64_t perThread)> setup;
  // One call; returns an error text, or the empty text.
  std::function<std::string(const Ids&, std::int64_t perThread)> store;
  std::function<std::string(Bare&, const Ids&, std::int64_t perThread)> bare;
};

void InsertQueued(std::int64_t n, std::string_view prefix);

void InsertPendingEvents(std::int64_t n, std::string_view prefix, bool published = false);

void InsertDeliveries(std::int64_t n, std::string_view prefix, std::string_view status);

// Events claimed under token 1 until an hour from now (named prefix || 0..n-1).
void InsertClaimedEvents(std::int64_t n, std::string_view prefix);

void InsertDeadEvents(std::int64_t n, std::string_view prefix);

// Deliveries in "sending": under claim token 1 until an hour from now, or (unclaimed) as the
// contract's pick leaves them, unchanged for a day.
void InsertSendingDeliveries(std::int64_t n, std::string_view prefix, bool claimed);

std::string Later(std::chrono::nanoseconds d);

ClaimRequest BenchClaim();

std::string Err(const velk::Error& e);

// A drain through `store` by `workers` threads: each picks with PickQueuedOperation and ends
// what it picked with SucceedOperation until the queue is empty. Timed from the moment every
// worker is ready; dies naming `who` at the first failed call.
struct StoreDrainFigures {
  std::int64_t done = 0;
  double opsPerSec = 0;
  double maxCallMs = 0;  // the slowest pick + succeed of any worker
};
StoreDrainFigures DrainThroughStore(PgStore& store, int workers, std::string_view who);

// Runs `workers` threads from one start, each calling `step(worker, err)` until it returns 0
// (nothing left) or a negative count (failed, with `err` set: the run dies with the first such
// error once every thread ended). Returns the seconds from the start to the last thread's end.
double TimedSteps(int workers, std::string_view who,
                  const std::function<std::int64_t(int worker, std::string& err)>& step);

// ---- timed runs through Google Benchmark ----

struct RunKey {
  std::string section, call, side;
  int threads;
  auto operator<=>(const RunKey&) const = default;
};

extern std::map<RunKey, std::vector<double>> g_times;  // ns per call of every repetition
extern std::mutex g_times_mu;
extern std::map<std::string, RunKey> g_names;  // benchmark name -> key
extern bool g_failed;

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        g_failed = true;
        continue;
      }
      auto it = g_names.find(run.run_name.function_name);
      if (it == g_names.end()) continue;
      std::lock_guard lock(g_times_mu);
      g_times[it->second].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void Register(const RunKey& key, int rep, std::int64_t iters,
              std::function<void(benchmark::State&)> fn);

// Runs one side of one call: thread 0 prepares the tables, the loop starts together.
template <bool kStore>
void RunCall(benchmark::State& state, const Call& call) {
  const int tid = state.thread_index();
  const std::int64_t per = state.max_iterations;
  static std::atomic<std::int64_t> run_of_this_invocation;
  if (tid == 0) {
    const std::int64_t run = ++g_run;
    call.setup(run, state.threads(), per);
    run_of_this_invocation = run;
  }
  std::int64_t i = 0;
  std::int64_t run = 0;
  for (auto _ : state) {
    if (i == 0) run = run_of_this_invocation.load();
    std::string err;
    try {
      const Ids ids{run, tid, i};
      err = kStore ? call.store(ids, per)
                   : call.bare(g_bare[static_cast<std::size_t>(tid)], ids, per);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) {
      state.SkipWithError(fmt::format("{}: {}", call.name, err).c_str());
      break;
    }
    ++i;
  }
}

double Median(std::vector<double> v);

// ---- the result table ----

struct Line {
  std::string section, call;
  int threads;
  double value, reference, ratio;
  std::string goal;
  bool met;
};
extern std::vector<Line> g_lines;

// ---- the sections (one file each under bench/store/) ----

// percall.cpp: the hot calls, each with its store side and its bare side, and the check that
// both sides send the same statements.
std::vector<Call> Calls();
void CheckSameStatements(const std::vector<Call>& calls);
// drain.cpp: the queue drain against pgbench, and the batch claims and batch drains.
void RunDrain(int reps);
void RunBatch(int reps);
// outbound.cpp: event and delivery claims, the relay drain against the contract's.
void RunOutbound(int reps);
// unit.cpp: a unit of work against its two calls made separately.
void RunUnit(int reps, benchmark::BenchmarkReporter* reporter);
// recording.cpp: the cost of recording calls.
void RunRecording(const std::vector<Call>& calls, int reps, benchmark::BenchmarkReporter* reporter);
// growth.cpp: the claims, the pending list and the queue health snapshot over a small and a
// large history.
void RunGrowth(int reps, const std::string& migration, benchmark::BenchmarkReporter* reporter);
// memory.cpp: the resident size after many calls.
void RunMemory();
// sync_standby.cpp: the drain on a primary with a synchronous standby against an asynchronous one.
void RunSyncStandby(int reps, const std::string& migration);
// retention.cpp: the drain while a prune runs, its lock waits, and the steady-state sizes.
void RunRetention(int reps);
// tls.cpp: verified TLS against plain, per new connection and per call on a warm pool.
void RunTLS(int reps);
// lifecycle.cpp: the batch end against one end per operation, and the claim of due work over
// many waiting operations not yet due.
void RunLifecycle(int reps, const std::string& migration);

}  // namespace storebench

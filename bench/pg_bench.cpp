// The pool against raw libpq on the same server in the same run: a single-row parameterised
// select and the operation-queue claim, at 1 and 8 threads, with the ratios pool/raw printed at
// the end. Needs VELK_TEST_DATABASE_URL (run through scripts/with-postgres).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "velk/pg/pool.hpp"

namespace {

using velk::Background;
using velk::Time;
using velk::pg::Pool;

// The column order here is the order of the pointers PoolSelect hands to Scan, so a column added
// or moved has to change in both places.
constexpr std::string_view kSelect =
    "SELECT id, repo_id, type, state, created_by, created_at FROM bench_operations WHERE id=$1";
// The claim of the operation queue. The benchmark claims with state $2 equal to $1 so that the
// queue never drains: every call still locks, updates and returns one row.
constexpr std::string_view kClaim =
    "WITH candidate AS ( SELECT id FROM bench_operations WHERE state=$1 ORDER BY created_at, id "
    "FOR UPDATE SKIP LOCKED LIMIT 1 ) UPDATE bench_operations AS op SET state=$2, updated_at=$3 "
    "FROM candidate WHERE op.id=candidate.id RETURNING op.id, op.repo_id, op.type, op.state, "
    "op.idempotency_key, op.created_by, op.created_at, op.updated_at";

// Must match the upper bound of generate_series in ResetQueue. The select benchmarks build their
// ids from it, op1 to op64, and a larger value would ask for ids that have no row.
constexpr int kRows = 64;

// Ends the process with status 2 when the variable is unset or empty, so callers get a non-empty
// string and check nothing themselves.
std::string URL() {
  const char* url = std::getenv("VELK_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "VELK_TEST_DATABASE_URL is not set\n");
    std::exit(2);
  }
  return url;
}

// Commits do not wait for the disk on either side: the figure is the client's cost.
std::string RawURL() {
  std::string url = URL();
  url += url.find('?') == std::string::npos ? '?' : '&';
  // The value is percent-encoded because it sits inside a URL; libpq decodes it to -c
  // synchronous_commit=off and passes it to the server at connect time.
  return url + "options=-c%20synchronous_commit%3Doff";
}

// The static is initialised once, on the first call, and all benchmark threads then share the one
// pool. Its limit of 8 connections equals the highest thread count in VELK_BENCH, so each thread
// can hold one.
Pool& SharedPool() {
  static std::unique_ptr<Pool> pool = [] {
    std::string url = URL();
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "pool_max_conns=8&synchronous_commit=off";
    auto p = Pool::Open(url);
    if (!p) {
      std::fprintf(stderr, "open: %s\n", p.error().Message().c_str());
      std::exit(2);
    }
    return std::move(*p);
  }();
  return *pool;
}

// A fresh queue for every claim benchmark, so that dead row versions of one run do not slow
// the next.
void ResetQueue() {
  // created_at rises by 1 ms per row, which gives the claim's ORDER BY a definite order with op1
  // first. idempotency_key is not inserted and stays NULL.
  auto r = SharedPool().Exec(
      Background(),
      "DROP TABLE IF EXISTS bench_operations;"
      "CREATE TABLE bench_operations (id TEXT PRIMARY KEY, repo_id TEXT NOT NULL,"
      " type TEXT NOT NULL, state TEXT NOT NULL, idempotency_key TEXT, created_by TEXT NOT NULL,"
      " created_at TIMESTAMPTZ NOT NULL DEFAULT now(), updated_at TIMESTAMPTZ NOT NULL DEFAULT "
      "now());"
      "INSERT INTO bench_operations (id, repo_id, type, state, created_by, created_at)"
      " SELECT 'op' || i, 'repo', 'clone', 'queued', 'bench', now() + i * interval '1 ms'"
      " FROM generate_series(1, 64) AS i");
  if (!r) {
    std::fprintf(stderr, "setup: %s\n", r.error().Message().c_str());
    std::exit(2);
  }
  // VACUUM cannot run in a transaction block, and statements sent together in one string share
  // one, so it needs an Exec of its own.
  r = SharedPool().Exec(Background(), "VACUUM ANALYZE bench_operations");
  if (!r) {
    std::fprintf(stderr, "vacuum: %s\n", r.error().Message().c_str());
    std::exit(2);
  }
}

void Setup() {
  ResetQueue();
  // Open all eight connections before timing.
  std::vector<velk::pg::Tx> txs;
  // The transactions are kept in txs until the function returns. If each ended at once, the pool
  // could hand out the same connection eight times.
  for (int i = 0; i < 8; ++i) {
    auto tx = SharedPool().Begin(Background());
    if (tx) txs.push_back(std::move(*tx));
  }
}

struct Row {
  std::string id, repo_id, type, state, created_by;
  // Optional because idempotency_key is nullable and is NULL in the rows ResetQueue inserts.
  std::optional<std::string> key;
  Time created_at, updated_at;
};

void PoolSelect(benchmark::State& state) {
  Pool& pool = SharedPool();
  Row row;
  // Threads start on neighbouring rows: thread 0 at op1, thread 7 at op8. Each then walks on its
  // own and wraps, so i = 63 gives op64 and i = 64 gives op1 again.
  int i = state.thread_index();
  for (auto _ : state) {
    const std::string id = "op" + std::to_string(i++ % kRows + 1);
    auto err =
        pool.QueryRow(Background(), kSelect, {id})
            .Scan({&row.id, &row.repo_id, &row.type, &row.state, &row.created_by, &row.created_at});
    if (err) state.SkipWithError(err.Message().c_str());
  }
}

void PoolClaim(benchmark::State& state) {
  // Only one thread rebuilds the table. The library holds all threads at the start of the timed
  // loop until the last one arrives, so no claim runs before the rebuild is done.
  if (state.thread_index() == 0) ResetQueue();
  Pool& pool = SharedPool();
  Row row;
  for (auto _ : state) {
    auto err = pool.QueryRow(Background(), kClaim, {"queued", "queued", Time::Now()})
                   .Scan({&row.id, &row.repo_id, &row.type, &row.state, &row.key, &row.created_by,
                          &row.created_at, &row.updated_at});
    // SKIP LOCKED passes over rows held by other threads, so a claim may return nothing. That is
    // counted as an ordinary call.
    if (err && !err.Is(velk::pg::ErrNoRows)) state.SkipWithError(err.Message().c_str());
  }
}

// Raw libpq: one connection per thread, blocking calls, values copied out of the result.
struct RawConn {
  RawConn() : pg(PQconnectdb(RawURL().c_str())) {}
  ~RawConn() { PQfinish(pg); }
  PGconn* pg;
};

// Takes ownership of res and clears it on the success and the error path alike; callers must not
// use it afterwards.
void CopyOut(PGresult* res, benchmark::State& state) {
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    state.SkipWithError(PQresultErrorMessage(res));
  } else {
    std::string v;
    // A claim may return no row, and PQgetvalue needs a valid row number, hence the PQntuples
    // test.
    for (int c = 0; c < PQnfields(res) && PQntuples(res) > 0; ++c) v.assign(PQgetvalue(res, 0, c));
    benchmark::DoNotOptimize(v);
  }
  PQclear(res);
}

template <bool kPrepared, bool kClaimStmt>
void Raw(benchmark::State& state) {
  if (kClaimStmt && state.thread_index() == 0) ResetQueue();
  // Connecting and preparing happen before the loop and stay out of the timed part. A prepared
  // statement belongs to its connection, so every thread prepares its own "s".
  RawConn conn;
  const std::string sql(kClaimStmt ? kClaim : kSelect);
  const int nparams = kClaimStmt ? 3 : 1;
  if (kPrepared) {
    PGresult* res = PQprepare(conn.pg, "s", sql.c_str(), nparams, nullptr);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) state.SkipWithError(PQresultErrorMessage(res));
    PQclear(res);
  }
  int i = state.thread_index();
  for (auto _ : state) {
    std::string a, b, c;
    if constexpr (kClaimStmt) {
      a = "queued";
      b = "queued";
      c = Time::Now().RFC3339Nano();
    } else {
      a = "op" + std::to_string(i++ % kRows + 1);
    }
    // The array has room for the claim's three parameters; nparams tells libpq how many to read.
    // For the select it is 1, and the empty b and c are not sent.
    const char* values[3] = {a.c_str(), b.c_str(), c.c_str()};
    PGresult* res = kPrepared ? PQexecPrepared(conn.pg, "s", nparams, values, nullptr, nullptr, 0)
                              : PQexecParams(conn.pg, sql.c_str(), nparams, nullptr, values,
                                             nullptr, nullptr, 0);
    CopyOut(res, state);
  }
}

// Keeps the median time per iteration of each benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        // Repetitions(5) makes the library add a median run, the only kind kept here. The key has
        // the form PoolSelect/threads:8, which PrintRatios builds again from its parts.
        times_[run.run_name.function_name + "/" + run.run_name.threads] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nratios pool/raw (median real time per call):\n");
    for (const char* stmt : {"Select", "Claim"}) {
      for (const char* threads : {"threads:1", "threads:8"}) {
        auto get = [&](std::string_view kind) {
          auto it = times_.find(fmt::format("{}{}/{}", kind, stmt, threads));
          return it == times_.end() ? 0.0 : it->second;
        };
        const double pool = get("Pool");
        const double prepared = get("RawPrepared");
        const double unprepared = get("RawUnprepared");
        // A missing median reads as 0, for instance when a command-line filter left a benchmark
        // out. The row is then dropped, which also avoids dividing by zero.
        if (pool == 0 || prepared == 0 || unprepared == 0) continue;
        std::printf("  %-6s %-9s pool/raw_prepared=%.3f  pool/raw_unprepared=%.3f\n", stmt, threads,
                    pool / prepared, pool / unprepared);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Real time is used because a blocked client spends its wait for the server off the CPU.
#define VELK_BENCH(fn, name)                                                          \
  BENCHMARK(fn)->Name(name)->UseRealTime()->Threads(1)->Repetitions(5)->MinTime(0.4); \
  BENCHMARK(fn)->Name(name)->UseRealTime()->Threads(8)->Repetitions(5)->MinTime(0.4)

VELK_BENCH(PoolSelect, "PoolSelect");
// The extra parentheses keep the preprocessor from splitting the template arguments at the comma.
VELK_BENCH((Raw<true, false>), "RawPreparedSelect");
VELK_BENCH((Raw<false, false>), "RawUnpreparedSelect");
VELK_BENCH(PoolClaim, "PoolClaim");
VELK_BENCH((Raw<true, true>), "RawPreparedClaim");
VELK_BENCH((Raw<false, true>), "RawUnpreparedClaim");

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Has to come before the benchmarks run: the select ones do not create the table and rely on the
  // rows made here.
  Setup();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

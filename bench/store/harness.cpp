// The shared harness of store_bench (harness.hpp).
#include "bench/store/harness.hpp"

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace storebench {

// std::exit runs the destructors of static objects but does not unwind the stack, so a caller's
// locals are never destroyed. The drains below therefore join their threads before they call this.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "store_bench: %s\n", msg.c_str());
  std::exit(1);
}

std::string BaseURL() {
  const char* url = std::getenv("VELK_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') Die("VELK_TEST_DATABASE_URL is not set");
  return url;
}

// The first parameter opens the query and later ones extend it: "db" with "a=1" gives "db?a=1",
// and adding "b=2" to that gives "db?a=1&b=2". The text goes in unescaped.
std::string WithParam(std::string url, std::string_view param) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + std::string(param);
}

// The result stays the caller's to clear. Columns after the sixteenth are not copied, and each row
// overwrites the one before it.
int CopyOut(PGresult* r) {
  // The strings keep their capacity from call to call, so repeated copies seldom allocate, and
  // each benchmark thread has its own set.
  thread_local std::array<std::string, 16> cols;
  const int rows = PQntuples(r);
  const int n = std::min(PQnfields(r), 16);
  for (int i = 0; i < rows; ++i) {
    for (int c = 0; c < n; ++c) {
      // Passing the length keeps embedded zero bytes; an SQL NULL arrives as an empty string.
      cols[static_cast<std::size_t>(c)].assign(PQgetvalue(r, i, c), PQgetlength(r, i, c));
    }
  }
  // Without this the compiler could drop copies that nothing reads.
  benchmark::DoNotOptimize(cols);
  return rows;
}

int Affected(PGresult* r) {
  // libpq gives the count as text, empty for a command that has none, which atoi turns into 0.
  return std::atoi(PQcmdTuples(r));
}
std::string g_url;
std::unique_ptr<PgStore> g_store;
Bare g_admin;
// RunCall picks the entry by thread index, so no two benchmark threads use one PGconn at the same
// time.
std::array<Bare, kMaxThreads> g_bare;
std::atomic<std::int64_t> g_run{0};  // makes the ids of every timed run distinct

// Every statement runs on the one admin session, so a SET made here still holds for later Sql and
// Scalar calls.
void Sql(const std::string& sql) {
  try {
    g_admin.Simple(sql.c_str());
  } catch (const std::exception& e) {
    Die(fmt::format("{}: {}", sql.substr(0, 80), e.what()));
  }
}

std::string Scalar(const std::string& sql) {
  PGresult* r = PQexec(g_admin.pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
    // Copied before PQclear, which frees the text it points to. The message is empty when the
    // query succeeded but did not return exactly one row.
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    Die(fmt::format("{}: {}", sql.substr(0, 80), msg));
  }
  std::string v = PQgetvalue(r, 0, 0);
  PQclear(r);
  return v;
}

std::unique_ptr<PgStore> OpenStore(const std::string& url, const std::string& migration) {
  auto store = NewPgStore(Background(), url, migration);
  if (!store) Die(fmt::format("open store: {}", store.error().Message()));
  return std::move(*store);
}

void Warm(PgStore& store, int conns) {
  std::vector<std::thread> ts;
  // The threads ping together because pings made in turn could all be served by a single
  // connection.
  std::barrier sync(conns);
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      sync.arrive_and_wait();
      for (int k = 0; k < 20; ++k) (void)store.Ping(Background());
    });
  }
  for (auto& t : ts) t.join();
}

std::string Now() {
  return Time::Now().UTC().RFC3339Nano();
}

// generate_series includes both ends, hence n - 1: n = 3 gives prefix0 to prefix2, and n = 0 gives
// no rows. The microsecond steps give each row its own created_at, in id order.
void InsertQueued(std::int64_t n, std::string_view prefix) {
  Sql(fmt::format(
      "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
      "SELECT '{}' || g, '{}', 'clone', 'queued', 'bench', now() + g * interval '1 microsecond', "
      "now() FROM generate_series(0, {}) AS g",
      prefix, kRepo, n - 1));
}

// The last value is spliced in as an SQL expression, not a quoted string, so that now() is
// evaluated by the server.
void InsertPendingEvents(std::int64_t n, std::string_view prefix, bool published) {
  Sql(fmt::format(
      "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
      "published_at) SELECT '{}' || g, 'op-' || g, 'operation.started', 'op-' || g, '{}', "
      "now() - interval '1 day' + g * interval '1 microsecond', {} "
      "FROM generate_series(0, {}) AS g",
      prefix, kPayload, published ? "now()" : "NULL", n - 1));
}

// The prefix is in the event id too: prefix "x" with g = 3 gives delivery x3 for event ev-x3.
// Attempt times start a day back, so the rows are already due.
void InsertDeliveries(std::int64_t n, std::string_view prefix, std::string_view status) {
  Sql(fmt::format(
      "INSERT INTO webhook_deliveries (id, event_id, subscription_id, status, attempt_count, "
      "next_attempt_at, last_status_code, last_error, created_at, updated_at) "
      "SELECT '{0}' || g, 'ev-{0}' || g, 'sub-1', '{1}', 0, "
      "now() - interval '1 day' + g * interval '1 microsecond', 0, '', now(), now() "
      "FROM generate_series(0, {2}) AS g",
      prefix, status, n - 1));
}

void InsertClaimedEvents(std::int64_t n, std::string_view prefix) {
  Sql(fmt::format(
      "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
      "claim_token, claim_expires_at) SELECT '{}' || g, 'op-' || g, 'operation.started', "
      "'op-' || g, '{}', now() - interval '1 day' + g * interval '1 microsecond', 1, "
      "now() + interval '1 hour' FROM generate_series(0, {}) AS g",
      prefix, kPayload, n - 1));
}

// The attempt count of 10 equals MaxAttempts in kBenchClaim. The dead_at values rise by a
// microsecond per row, starting an hour ago.
void InsertDeadEvents(std::int64_t n, std::string_view prefix) {
  Sql(fmt::format(
      "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
      "attempt_count, last_error, dead_at) SELECT '{}' || g, 'op-' || g, 'operation.started', "
      "'op-' || g, '{}', now() - interval '1 day' + g * interval '1 microsecond', 10, 'gone', "
      "now() - interval '1 hour' + g * interval '1 microsecond' FROM generate_series(0, {}) AS g",
      prefix, kPayload, n - 1));
}

// An unclaimed row gets token 0 and a NULL expiry.
void InsertSendingDeliveries(std::int64_t n, std::string_view prefix, bool claimed) {
  Sql(fmt::format(
      "INSERT INTO webhook_deliveries (id, event_id, subscription_id, status, attempt_count, "
      "next_attempt_at, last_status_code, last_error, created_at, updated_at, claim_token, "
      "claim_expires_at) SELECT '{0}' || g, 'ev-{0}' || g, 'sub-1', 'sending', 0, "
      "now() - interval '1 day', 0, '', now() - interval '1 day', "
      "now() - interval '1 day' + g * interval '1 microsecond', {1}, {2} "
      "FROM generate_series(0, {3}) AS g",
      prefix, claimed ? 1 : 0, claimed ? "now() + interval '1 hour'" : "NULL", n - 1));
}

std::string Later(std::chrono::nanoseconds d) {
  return Time::Now().UTC().Add(d).RFC3339Nano();
}

const ClaimRequest kBenchClaim{
    .LeaseFor = std::chrono::minutes(5), .Limit = 100, .MaxAttempts = 10};

// Fills in Now on a copy at each call, so a lease is counted from the claim and not from program
// start.
ClaimRequest BenchClaim() {
  ClaimRequest r = kBenchClaim;
  r.Now = Time::Now();
  return r;
}

// Callers take an empty text as success, so an error without a message must still yield some text.
std::string Err(const velk::Error& e) {
  return e.Message().empty() ? std::string("error") : e.Message();
}
std::map<RunKey, std::vector<double>> g_times;  // ns per call of every repetition
std::mutex g_times_mu;
std::map<std::string, RunKey> g_names;  // benchmark name -> key
bool g_failed = false;

// The name carries the repetition but the key does not, so rep0 and rep1 of one call land in the
// same g_times vector. Collector finds the key by this exact name.
void Register(const RunKey& key, int rep, std::int64_t iters,
              std::function<void(benchmark::State&)> fn) {
  const std::string name =
      fmt::format("{}/{}/{}/t{}/rep{}", key.section, key.call, key.side, key.threads, rep);
  g_names[name] = key;
  // The iteration count is fixed so that RunCall can tell setup how many calls each thread will
  // make. Real time is used because waiting on the server costs no CPU time here.
  benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); })
      ->Threads(key.threads)
      ->Iterations(iters)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

// Sorts its own copy, leaving the caller's order alone. {3, 1, 2} gives 2; {1, 2, 3, 10} gives (2
// + 3) / 2 = 2.5; no values give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
std::vector<Line> g_lines;

double TimedSteps(int workers, std::string_view who,
                  const std::function<std::int64_t(int worker, std::string& err)>& step) {
  std::mutex mu;
  std::string failure;
  // The extra place is for the calling thread, which starts the clock once all workers have
  // arrived.
  std::barrier start(workers + 1);
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, w] {
      start.arrive_and_wait();
      for (;;) {
        std::string err;
        const std::int64_t n = step(w, err);
        if (n < 0) {
          // Only this worker stops; the others go on until their own step returns 0 or fails.
          std::lock_guard lock(mu);
          failure = err;
          return;
        }
        if (n == 0) return;
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!failure.empty()) Die(fmt::format("{}: {}", who, failure));
  return secs;
}

StoreDrainFigures DrainThroughStore(PgStore& store, int workers, std::string_view who) {
  std::atomic<std::int64_t> done{0};
  std::mutex mu;
  std::string failure;
  double maxMs = 0;
  std::barrier start(workers + 1);
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&] {
      OperationStore* ops = store.Operations();
      // Kept per thread and merged once at the end, so the timed loop takes no shared lock.
      double localMax = 0;
      start.arrive_and_wait();
      while (true) {
        const auto t0 = std::chrono::steady_clock::now();
        auto picked = ops->PickQueuedOperation(Background(), Time::Now());
        std::string err;
        if (!picked) {
          err = Err(picked.error());
        } else if (!picked->has_value()) {
          // Leaves the loop rather than the thread, so that localMax is still merged below. The
          // empty pick itself is not timed.
          break;
        } else if (auto ok = ops->SucceedOperation(Background(), (*picked)->ID, Time::Now()); !ok) {
          err = Err(ok.error());
        }
        if (!err.empty()) {
          std::lock_guard lock(mu);
          failure = err;
          return;
        }
        localMax = std::max(localMax, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count());
        ++done;
      }
      std::lock_guard lock(mu);
      maxMs = std::max(maxMs, localMax);
    });
  }
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read without the lock, since every worker has been joined.
  if (!failure.empty()) Die(fmt::format("{}: {}", who, failure));
  return {done.load(), static_cast<double>(done.load()) / secs, maxMs};
}

}  // namespace storebench

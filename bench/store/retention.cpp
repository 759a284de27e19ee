// Section 11, retention: the drain while a prune runs, the longest lock wait meanwhile, and the
// sizes of a steady state.
#include <optional>
#include <regex>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "bench/store/harness.hpp"

namespace storebench {

namespace {

constexpr std::int64_t kHistoryOps = 500000;  // each with one published event: 10^6 rows
// Long enough that the drain lasts about as long as the paced prune.
constexpr std::int64_t kRetentionQueue = 100000;
constexpr int kPruneDuty = 33;  // percent of the prune's time spent in batches
constexpr int kRetentionWorkers = 8;

void SeedHistory() {
  Sql("TRUNCATE operations, operation_events");
  Sql(fmt::format(
      "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
      "SELECT 'h' || g, '{}', 'clone', 'succeeded', 'bench', now() - interval '41 days', "
      "now() - interval '40 days' FROM generate_series(0, {}) AS g",
      kRepo, kHistoryOps - 1));
  Sql(fmt::format(
      "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
      "published_at) SELECT 'he' || g, 'h' || g, 'operation.succeeded', 'h' || g, '{}', "
      "now() - interval '40 days', now() - interval '40 days' FROM generate_series(0, {}) AS g",
      kPayload, kHistoryOps - 1));
  Sql("VACUUM ANALYZE operations");
  Sql("VACUUM ANALYZE operation_events");
}

// Samples pg_stat_activity every 5 ms from a connection of its own and bounds every heavyweight
// lock wait of a drain statement (every client statement of this database but the prune's, which
// reads by ctid; autovacuum's workers are not clients). A wait is one statement (pid and
// query_start) seen waiting on a Lock in consecutive samples. It began after the sample before
// the first that saw it, and after its statement started; it ended before the first sample that
// no longer saw it. The smaller of the two spans is kept as the wait's bound:
//   min(end - start of the sample before, the statement's age at the last sight + end - that sight)
// so that neither a statement's run before it waited nor a sampler kept off a core makes a wait
// look longer than the samples allow. Also kept: the longest statement age seen while waiting
// (the bound this sampler used before, an upper bound of the same waits that counts the time
// before each wait too), what the longest wait waited for, and the longest among the waits that
// the prune's backend blocked in any of their samples (pg_blocking_pids).
class LockWaitSampler {
 public:
  LockWaitSampler() {
    conn_.Open(g_url);
    thread_ = std::thread([this] { run(); });
  }
  ~LockWaitSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double MaxMs() const { return max_; }
  // The longest statement age seen while waiting (see above).
  double MaxAgeMs() const { return maxAge_; }
  // The longest wait, how many there were, what the longest waited for and the oldest age, for
  // the section's log.
  std::string Summary() const {
    return fmt::format(
        "longest lock wait {:.1f} ms ({} waits in {} samples; longest: {}; its blocker at each "
        "sample: [{}]; oldest waiting statement {:.1f} ms)",
        max_, waits_, samples_, what_, fmt::join(blockers_, "; "), maxAge_);
  }
  // The same bound, among the waits whose blocker was the prune's backend.
  double MaxOnPruneMs() const { return maxOnPrune_; }
  int WaitsOnPrune() const { return onPrune_; }

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Open {
    std::optional<Instant> before;  // the read of the sample before the first sight, if any
    Instant lastSight;              // the read of the last sample that saw it
    int lastSample = 0;             // the number of that sample
    double ageMs = 0;               // the statement's age at the last sight
    std::string what;
    std::vector<std::string> blockers;  // what the blockers were doing, one entry a sample
    bool onPrune = false;
  };

  static double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  }

  // Closes `w`, which the sample read at [.., end] no longer saw.
  void close(const Open& w, Instant end) {
    double bound = w.ageMs + Ms(end - w.lastSight);
    if (w.before) bound = std::min(bound, Ms(end - *w.before));
    ++waits_;
    if (bound > max_) {
      max_ = bound;
      what_ = w.what;
      blockers_ = w.blockers;
    }
    if (w.onPrune) {
      ++onPrune_;
      maxOnPrune_ = std::max(maxOnPrune_, bound);
    }
  }

  void run() {
    std::map<std::pair<std::string, std::string>, Open> open;  // by pid and query_start
    std::optional<Instant> lastRead;  // the read of the sample before; none before the first
    while (!stop_.load()) {
      // The sample's view of pg_stat_activity is taken between `read` and `done`.
      const Instant read = std::chrono::steady_clock::now();
      PGresult* r =
          PQexec(conn_.pg,
                 "SELECT a.pid::text, a.query_start::text, "
                 "extract(epoch FROM clock_timestamp() - a.query_start) * 1000, "
                 "a.wait_event || ': ' || left(regexp_replace(a.query, '\\s+', ' ', 'g'), 60), "
                 "EXISTS (SELECT 1 FROM pg_stat_activity AS b WHERE b.pid = "
                 "ANY(x.blockers) AND b.query LIKE '%ctid%')::int, "
                 "(SELECT string_agg(b.pid || ' ' || coalesce(b.wait_event_type || ':' || "
                 "b.wait_event, 'running') || ' ' || b.state || ' ' || "
                 "round((extract(epoch FROM clock_timestamp() - b.query_start) * 1000)::numeric, "
                 "1) || ' ms ' || left(regexp_replace(b.query, '\\s+', ' ', 'g'), 24), ', ') "
                 "FROM pg_stat_activity AS b WHERE b.pid = ANY(x.blockers)) "
                 "FROM pg_stat_activity AS a CROSS JOIN LATERAL "
                 "(SELECT pg_blocking_pids(a.pid) AS blockers) AS x "
                 "WHERE a.wait_event_type = 'Lock' "
                 "AND a.datname = current_database() AND a.pid <> pg_backend_pid() "
                 "AND a.backend_type = 'client backend' AND a.query NOT LIKE '%ctid%'");
      const Instant done = std::chrono::steady_clock::now();
      if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        const std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        Die("lock wait sampler: " + msg);
      }
      ++samples_;
      for (int i = 0; i < PQntuples(r); ++i) {
        const auto key =
            std::make_pair(std::string(PQgetvalue(r, i, 0)), std::string(PQgetvalue(r, i, 1)));
        const double age = std::atof(PQgetvalue(r, i, 2));
        maxAge_ = std::max(maxAge_, age);
        auto [it, fresh] = open.try_emplace(key);
        if (fresh) {
          // None when the first sample saw it: then only the statement's age bounds its start.
          it->second.before = lastRead;
          it->second.what = PQgetvalue(r, i, 3);
        }
        it->second.lastSample = samples_;
        it->second.lastSight = read;
        it->second.ageMs = age;
        if (std::string_view(PQgetvalue(r, i, 4)) == "1") it->second.onPrune = true;
        it->second.blockers.emplace_back(PQgetvalue(r, i, 5));
      }
      PQclear(r);
      for (auto it = open.begin(); it != open.end();) {
        if (it->second.lastSample == samples_) {
          ++it;
          continue;
        }
        close(it->second, done);
        it = open.erase(it);
      }
      lastRead = read;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Still waiting at the stop: bounded by now.
    const Instant end = std::chrono::steady_clock::now();
    for (const auto& [key, w] : open) close(w, end);
  }

  Bare conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  double max_ = 0, maxAge_ = 0, maxOnPrune_ = 0;
  int waits_ = 0, samples_ = 0, onPrune_ = 0;
  std::string what_;
  std::vector<std::string> blockers_;
};

// Lock waits as the server itself times them. With log_lock_waits on, a backend that has waited
// deadlock_timeout for a heavyweight lock logs "process N still waiting for ... after X ms", and
// logs "process N acquired ... after X ms" when it gets the lock: its exact wait. deadlock_timeout
// is lowered to kLoggedWaitMs for the section, so every wait that long is in the log, and the
// section reads the server's JSON log back (it needs logging_collector on at the server's start,
// which scripts/bench sets). The samples above bound each wait from the outside, and their bound
// grows with every stretch that the sampler itself is kept off a core; these figures do not.
// Counted: client backends' statements other than the prune's (which read by ctid).
class ServerLockWaits {
 public:
  static constexpr int kLoggedWaitMs = 10;

  ServerLockWaits() {
    if (Scalar("SHOW logging_collector") != "on") {
      Die("retention: the lock waits are read from the server's JSON log, which needs "
          "logging_collector = on at the server's start (scripts/bench sets it)");
    }
    Sql("ALTER SYSTEM SET log_destination = 'stderr,jsonlog'");
    Sql("ALTER SYSTEM SET log_lock_waits = on");
    Sql(fmt::format("ALTER SYSTEM SET deadlock_timeout = '{}ms'", kLoggedWaitMs));
    // One file for the whole section: no rotation by size or age meanwhile.
    Sql("ALTER SYSTEM SET log_rotation_size = 0");
    Sql("ALTER SYSTEM SET log_rotation_age = 0");
    Sql("SELECT pg_reload_conf()");
    for (int i = 0; (file_ = Scalar("SELECT pg_current_logfile('jsonlog')")).empty(); ++i) {
      if (i == 200) Die("retention: the server opened no JSON log after a reload");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ServerLockWaits() {
    for (const char* guc : {"log_destination", "log_lock_waits", "deadlock_timeout",
                            "log_rotation_size", "log_rotation_age"}) {
      Sql(fmt::format("ALTER SYSTEM RESET {}", guc));
    }
    Sql("SELECT pg_reload_conf()");
  }
  ServerLockWaits(const ServerLockWaits&) = delete;
  ServerLockWaits& operator=(const ServerLockWaits&) = delete;

  struct Figures {
    double maxMs = 0;  // the longest logged wait; 0 when none lasted kLoggedWaitMs
    int waits = 0;     // how many lasted kLoggedWaitMs or more
    int over50 = 0;    // how many lasted 50 ms or more
    std::string what;  // the longest: its lock, the holder and the statement
  };

  // The next Read starts from here.
  void Mark() { from_ = Size(); }

  // The waits logged since Mark. A marker logged now, after the statements whose waits are
  // wanted have returned, is the last line to wait for: the log's writer keeps the order in
  // which backends log.
  Figures Read() {
    const std::string marker = fmt::format("velk bench mark {}", ++marks_);
    Sql(fmt::format("DO $$ BEGIN RAISE LOG '{}'; END $$", marker));
    std::string text;
    for (int i = 0;; ++i) {
      text = Tail();
      if (text.find(marker) != std::string::npos) break;
      if (i == 200) Die("retention: the server's JSON log did not show the bench's marker");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    static const std::regex kWait(
        R"(^process (\d+) (acquired|still waiting for) (.+) after ([0-9.]+) ms$)");
    struct Wait {
      double ms = 0;
      bool acquired = false;
      std::string holder;  // logged with the first line of a wait only
      std::string statement;
    };
    // By pid and lock: the last line seen, so that "acquired" replaces "still waiting".
    std::map<std::pair<std::string, std::string>, Wait> waits;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!entry.is_object()) Die("retention: a line of the server's JSON log is not JSON");
      const std::string message = entry.value("message", "");
      std::smatch m;
      if (entry.value("backend_type", "") != "client backend" ||
          !std::regex_match(message, m, kWait)) {
        continue;
      }
      std::string statement = entry.value("statement", "");
      if (statement.find("ctid") != std::string::npos) continue;
      Wait& w = waits[{m[1].str(), m[3].str()}];
      w.ms = std::atof(m[4].str().c_str());
      w.acquired = m[2].str() == "acquired";
      if (const std::string detail = entry.value("detail", ""); !detail.empty()) w.holder = detail;
      w.statement = std::move(statement);
    }
    Figures f;
    for (const auto& [key, w] : waits) {
      ++f.waits;
      if (w.ms >= 50) ++f.over50;
      if (w.ms > f.maxMs) {
        f.maxMs = w.ms;
        f.what = fmt::format("{}{} ({}; {})", w.acquired ? "" : "still waiting: ", key.second,
                             w.holder, w.statement.substr(0, 60));
      }
    }
    return f;
  }

  static std::string Summary(const Figures& f) {
    if (f.waits == 0) return fmt::format("server: no lock wait reached {} ms", kLoggedWaitMs);
    return fmt::format(
        "server: {} lock waits of {} ms or more, {} of 50 ms or more, longest "
        "{:.1f} ms ({})",
        f.waits, kLoggedWaitMs, f.over50, f.maxMs, f.what);
  }

 private:
  // The log from the mark to its end, in one round trip.
  std::string Tail() {
    static constexpr char kTailSQL[] =
        "SELECT f = $1, pg_read_file(f, $2::bigint, (pg_stat_file(f)).size - $2::bigint) "
        "FROM pg_current_logfile('jsonlog') AS f";
    const std::string from = std::to_string(from_);
    PGresult* r = nullptr;
    try {
      r = g_admin.Exec(kTailSQL, {file_.c_str(), from.c_str()});
    } catch (const std::exception& e) {
      Die(fmt::format("retention: reading the server's JSON log: {}", e.what()));
    }
    const bool same = std::string_view(PQgetvalue(r, 0, 0)) == "t";
    std::string text = PQgetvalue(r, 0, 1);
    PQclear(r);
    if (!same) Die("retention: the server's JSON log was rotated during the section");
    return text;
  }

  static std::int64_t Size() {
    return std::atoll(Scalar("SELECT (pg_stat_file(pg_current_logfile('jsonlog'))).size").c_str());
  }

  std::string file_;
  std::int64_t from_ = 0;
  int marks_ = 0;
};

// How many times autovacuum has vacuumed and analyzed the two pruned tables so far: a drain's
// log line says whether autovacuum ran beside it.
std::string AutovacuumCounts() {
  return Scalar(
      "SELECT string_agg(relname || ' ' || autovacuum_count || '/' || autoanalyze_count, ', ' "
      "ORDER BY relname) FROM pg_stat_user_tables "
      "WHERE relname IN ('operations', 'operation_events')");
}

// The drain's two statements as the server timed them, from pg_stat_statements (reset before
// each drain; it shows the pick's constant limit as one more parameter, which the match undoes):
// the slowest pick, and the slowest end, whose time includes its lock wait. A pick locks each
// row that it finds claimed since its snapshot before it skips it, so a pick that runs long holds
// the rows of the workers that claimed meanwhile, and their ends wait for it.
struct StatementTimes {
  double pickMaxMs = 0, pickMeanMs = 0, pickBuffers = 0, endMaxMs = 0;
  long long picks = 0;

  static void Reset() { (void)Scalar("SELECT pg_stat_statements_reset()::text"); }

  static StatementTimes Read() {
    // $1 the pick's text, $2 the end's.
    static constexpr std::string_view kSQL =
        "SELECT coalesce(max(max_exec_time) FILTER (WHERE p), 0), "
        "coalesce(sum(total_exec_time) FILTER (WHERE p) / nullif(sum(calls) FILTER (WHERE p), 0), "
        "0), coalesce(sum(shared_blks_hit + shared_blks_read) FILTER (WHERE p)::float8 / "
        "nullif(sum(calls) FILTER (WHERE p), 0), 0), "
        "coalesce(max(max_exec_time) FILTER (WHERE e), 0), coalesce(sum(calls) FILTER (WHERE p), "
        "0) FROM (SELECT *, regexp_replace(query, 'LIMIT \\$[0-9]+ \\)', 'LIMIT 1 )') = $1 AS p, "
        "query = $2 AS e FROM pg_stat_statements "
        "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())) AS s";
    const std::string pick(kPickQueuedOperationSQL), end(kTransitionOperationSQL);
    PGresult* r = nullptr;
    try {
      r = g_admin.Exec(kSQL, {pick.c_str(), end.c_str()});
    } catch (const std::exception& e) {
      Die(fmt::format("retention: pg_stat_statements: {}", e.what()));
    }
    StatementTimes t;
    t.pickMaxMs = std::atof(PQgetvalue(r, 0, 0));
    t.pickMeanMs = std::atof(PQgetvalue(r, 0, 1));
    t.pickBuffers = std::atof(PQgetvalue(r, 0, 2));
    t.endMaxMs = std::atof(PQgetvalue(r, 0, 3));
    t.picks = std::atoll(PQgetvalue(r, 0, 4));
    PQclear(r);
    if (t.picks == 0) Die("retention: pg_stat_statements counted no pick during the drain");
    return t;
  }

  std::string Summary() const {
    return fmt::format(
        "server: slowest pick {:.1f} ms (mean {:.2f} ms, {:.1f} buffers, over {} picks), slowest "
        "end {:.1f} ms",
        pickMaxMs, pickMeanMs, pickBuffers, picks, endMaxMs);
  }
};

// What watches each drain, started before it and ended after it: the server's log of lock
// waits, autovacuum's counts, the statements' times and the sampler.
class DrainWatch {
 public:
  explicit DrainWatch(ServerLockWaits& log) : log_(log) {
    log_.Mark();
    autovacuumBefore_ = AutovacuumCounts();
    StatementTimes::Reset();
    sampler_.emplace();
  }
  // Stops the sampler and reads the rest back.
  void End() {
    sampler_->Stop();
    times = StatementTimes::Read();
    server = log_.Read();
  }
  const LockWaitSampler& Sampler() const { return *sampler_; }
  // The part of the drain's log line that every drain has.
  std::string Line() const {
    return fmt::format("autovacuum runs (vacuum/analyze) {} before and {} after; {}; {}; {}",
                       autovacuumBefore_, AutovacuumCounts(), ServerLockWaits::Summary(server),
                       times.Summary(), sampler_->Summary());
  }

  StatementTimes times;
  ServerLockWaits::Figures server;

 private:
  ServerLockWaits& log_;
  std::string autovacuumBefore_;
  std::optional<LockWaitSampler> sampler_;
};

struct DrainFigures {
  double opsPerSec = 0;
  double maxCallMs = 0;  // the slowest pick + succeed of any worker
};

// Drains what is queued with `workers` threads (PickQueuedOperation, then SucceedOperation).
DrainFigures DrainQueued(int workers) {
  const StoreDrainFigures d = DrainThroughStore(*g_store, workers, "retention drain");
  return {d.opsPerSec, d.maxCallMs};
}

std::int64_t Bytes(const char* table) {
  return std::atoll(Scalar(fmt::format("SELECT pg_total_relation_size('{}')", table)).c_str());
}

}  // namespace

void RunRetention(int reps) {
  std::vector<double> quiet, pruning, pruneRate, waits, quietWaits, pruneWaits, ages, callMs;
  std::vector<double> serverWaits, serverQuietWaits, picksMs, quietPicksMs;
  ServerLockWaits serverLog;
  Sql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  for (int rep = 0; rep < reps; ++rep) {
    SeedHistory();
    // Quiet: the history present, nothing pruned.
    InsertQueued(kRetentionQueue, fmt::format("rq{}-", rep));
    Sql("ANALYZE operations");
    DrainFigures q;
    {
      DrainWatch watch(serverLog);
      q = DrainQueued(kRetentionWorkers);
      watch.End();
      std::printf("retention rep=%d quiet: %.0f ops/s, slowest call %.1f ms, %s\n", rep,
                  q.opsPerSec, q.maxCallMs, watch.Line().c_str());
      quietWaits.push_back(watch.Sampler().MaxMs());
      serverQuietWaits.push_back(watch.server.maxMs);
      quietPicksMs.push_back(watch.times.pickMaxMs);
    }
    // Pruning: the same drain while PruneOperations removes the history. It starts from the
    // table that the quiet drain started from, seeded afresh: left as the quiet drain left it, it
    // would hold a dead row version for each of that drain's claims and ends (unvacuumed, a
    // longer walk for every pick; vacuumed, free space that the quiet drain did not have), and
    // the two drains would differ by more than the prune.
    SeedHistory();
    InsertQueued(kRetentionQueue, fmt::format("rp{}-", rep));
    Sql("ANALYZE operations");
    std::atomic<bool> pruneDone{false};
    velk::Result<velk::storage::PruneResult> pruned;
    double pruneSecs = 0;
    DrainWatch watch(serverLog);
    std::thread pruner([&] {
      const auto t0 = std::chrono::steady_clock::now();
      // Paced as `velkctl prune --duty 33` paces it: after each batch a pause twice as long,
      // so that on two cores the prune's backend takes a third of one core at most.
      auto last = std::chrono::steady_clock::now();
      pruned = g_store->Retention()->PruneOperations(
          Background(), {.Before = Time::Now().Add(-std::chrono::hours(24 * 30)),
                         .DryRun = false,
                         .BatchPages = 0,
                         .Progress = [&](const velk::storage::PruneResult&) {
                           const auto took = std::chrono::steady_clock::now() - last;
                           std::this_thread::sleep_for(took * (100 - kPruneDuty) / kPruneDuty);
                           last = std::chrono::steady_clock::now();
                         }});
      pruneSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      pruneDone = true;
    });
    const DrainFigures p = DrainQueued(kRetentionWorkers);
    const bool overlapped = !pruneDone.load();
    pruner.join();
    watch.End();
    const LockWaitSampler& sampler = watch.Sampler();
    if (!pruned) Die("prune: " + Err(pruned.error()));
    if (pruned->Rows != kHistoryOps || pruned->RelatedRows != kHistoryOps) {
      Die(fmt::format("prune removed {} operations and {} events, not {} each", pruned->Rows,
                      pruned->RelatedRows, kHistoryOps));
    }
    const double rate = static_cast<double>(pruned->Rows + pruned->RelatedRows) / pruneSecs;
    std::printf(
        "retention rep=%d pruning: %.0f ops/s, slowest call %.1f ms; prune %lld+%lld rows in "
        "%.1f s (%.0f rows/s, %lld batches)%s; %s; waits on the prune: %d, longest %.1f ms\n",
        rep, p.opsPerSec, p.maxCallMs, static_cast<long long>(pruned->Rows),
        static_cast<long long>(pruned->RelatedRows), pruneSecs, rate,
        static_cast<long long>(pruned->Batches),
        overlapped ? "" : " (ended before the drain: the drain's end ran without it)",
        watch.Line().c_str(), sampler.WaitsOnPrune(), sampler.MaxOnPruneMs());
    std::fflush(stdout);
    quiet.push_back(q.opsPerSec);
    pruning.push_back(p.opsPerSec);
    pruneRate.push_back(rate);
    waits.push_back(sampler.MaxMs());
    serverWaits.push_back(watch.server.maxMs);
    picksMs.push_back(watch.times.pickMaxMs);
    pruneWaits.push_back(sampler.MaxOnPruneMs());
    ages.push_back(sampler.MaxAgeMs());
    callMs.push_back(p.maxCallMs);
  }
  const double qm = Median(quiet), pm = Median(pruning);
  g_lines.push_back({"retention drain", "drain with PruneOperations(1M rows)", kRetentionWorkers,
                     pm, qm, pm / qm, ">= 0.80", pm / qm >= 0.80});
  g_lines.push_back({"retention drain", "prune rows/s (value) during the drain", 1,
                     Median(pruneRate), 0, 0, "-", true});
  const double w = *std::max_element(serverWaits.begin(), serverWaits.end());
  g_lines.push_back({"retention locks", "longest drain lock wait during the prune",
                     kRetentionWorkers, w, 50, w / 50, "< 50 ms", w < 50});
  const double sw = *std::max_element(waits.begin(), waits.end());
  g_lines.push_back({"retention locks", "sampled bound of that wait (value)", kRetentionWorkers, sw,
                     50, sw / 50, "-", true});
  const double pw = *std::max_element(pruneWaits.begin(), pruneWaits.end());
  g_lines.push_back({"retention locks", "longest drain lock wait blocked by the prune",
                     kRetentionWorkers, pw, 50, pw / 50, "< 50 ms", pw < 50});
  const double qw = *std::max_element(serverQuietWaits.begin(), serverQuietWaits.end());
  g_lines.push_back({"retention locks", "longest drain lock wait, no prune (value)",
                     kRetentionWorkers, qw, 50, qw / 50, "-", true});
  const double qsw = *std::max_element(quietWaits.begin(), quietWaits.end());
  g_lines.push_back({"retention locks", "sampled bound of that wait, no prune (value)",
                     kRetentionWorkers, qsw, 50, qsw / 50, "-", true});
  const double pick = *std::max_element(picksMs.begin(), picksMs.end());
  g_lines.push_back({"retention locks", "slowest pick during the prune (server, value)",
                     kRetentionWorkers, pick, 50, pick / 50, "-", true});
  const double qpick = *std::max_element(quietPicksMs.begin(), quietPicksMs.end());
  g_lines.push_back({"retention locks", "slowest pick, no prune (server, value)", kRetentionWorkers,
                     qpick, 50, qpick / 50, "-", true});
  const double age = *std::max_element(ages.begin(), ages.end());
  g_lines.push_back({"retention locks", "oldest waiting drain statement during the prune (value)",
                     kRetentionWorkers, age, 50, age / 50, "-", true});
  g_lines.push_back({"retention locks", "slowest pick+succeed during the prune (value, ms)",
                     kRetentionWorkers, Median(callMs), 0, 0, "-", true});

  // Steady state: rounds of submit, drain, prune, and the VACUUM that autovacuum would run.
  Sql("TRUNCATE operations, operation_events");
  constexpr int kRounds = 6;
  constexpr std::int64_t kSteadyQueue = 20000;
  std::vector<std::int64_t> sizes;
  for (int round = 0; round < kRounds; ++round) {
    const std::string prefix = fmt::format("s{}-", round);
    InsertQueued(kSteadyQueue, prefix);
    Sql(fmt::format(
        "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at, "
        "published_at) SELECT 'e' || id, id, 'operation.queued', id, '{}', now(), now() "
        "FROM operations WHERE id LIKE '{}%'",
        kPayload, prefix));
    (void)DrainQueued(kRetentionWorkers);
    const velk::storage::PruneRequest req{
        .Before = Time::Now(), .DryRun = false, .BatchPages = 0, .Progress = {}};
    auto ops = g_store->Retention()->PruneOperations(Background(), req);
    auto events = g_store->Retention()->PruneEvents(Background(), req);
    if (!ops || !events) Die("steady prune: " + Err(ops ? events.error() : ops.error()));
    if (ops->Rows != kSteadyQueue) {
      Die(fmt::format("steady round {} pruned {} operations, not {}", round, ops->Rows,
                      kSteadyQueue));
    }
    Sql("VACUUM operations");
    Sql("VACUUM operation_events");
    sizes.push_back(Bytes("operations") + Bytes("operation_events"));
    std::printf(
        "retention steady round=%d: pruned %lld operations + %lld events, tables and "
        "indexes %lld bytes\n",
        round, static_cast<long long>(ops->Rows),
        static_cast<long long>(ops->RelatedRows + events->Rows),
        static_cast<long long>(sizes.back()));
    std::fflush(stdout);
  }
  // The first rounds fill the free space that the later ones reuse: growth is judged over the
  // second half of the run.
  const double grow = static_cast<double>(sizes.back()) / static_cast<double>(sizes[kRounds / 2]);
  g_lines.push_back(
      {"retention size",
       fmt::format("operations+events after round {} vs round {}", kRounds, kRounds / 2 + 1), 8,
       static_cast<double>(sizes.back()), static_cast<double>(sizes[kRounds / 2]), grow, "<= 1.05",
       grow <= 1.05});
  Sql("TRUNCATE operations, operation_events");
}

}  // namespace storebench

// The stores against the server's own limit, measured side by side in one run:
//   1. per-call: each hot store call against exactly the same statements sent through bare
//      libpq (prepared statements, one connection per thread), at 1 and 8 threads, the
//      repetitions of the two sides interleaved, medians compared;
//   2. queue drain: 20,000 queued operations drained by 1, 2, 4 and 8 workers through the store
//      against pgbench running the same three statements with as many clients;
//   3. batch claim and batch drain: the same 20,000 operations claimed 100 at a time
//      (PickQueuedOperations) against one at a time, and drained (batch claim, then
//      SucceedRunningOperation for each) against the single-claim drain of section 2, at 1 and
//      8 workers;
//   4. outbound: ClaimEvents(100) and ClaimDeliveries(100) claims per second over 20,000 rows, at
//      1 and 4 callers, and the relay drain (claim 100, mark the batch in one statement) against
//      the drain built on the outbox contract (ListPendingEvents(100), MarkPublished each), with
//      the events each drain published more than once (the outbound calls are in section 1 too);
//   5. growth: the claims and the pending list with 1,000 and with 1,000,000 history rows;
//   6. memory: the resident size after 10,000 and after 1,000,000 store calls;
//   7. unit of work: a claimed operation's end and its event in one unit (Transact) against the
//      same two calls made separately, at 1 and 8 threads, with a store Ping (one round trip)
//      timed beside them: the unit should cost no more than the two calls plus that round trip.
//   8. sync standby: the drain of section 2 (5,000 operations) on a primary of the bench's own
//      with a streaming standby made by pg_basebackup, the standby synchronous
//      (synchronous_standby_names naming it, synchronous_commit = on) against asynchronous, at 1
//      and 8 workers, at least three repetitions interleaved (both servers on this machine, fsync
//      off: the cost measured is the standby's confirmation of each commit, not a disk's).
//   9. recording: GetOperation and CreateOperation with the recording of store calls on against
//      off, at 1 and 8 threads, interleaved (the side that runs first alternates), medians
//      compared: the recording should cost at most 2% of a call;
//  10. queue health: the snapshot (PgStore::Health) with 1,000 and with 1,000,000 history rows,
//      its plans printed; under 10 ms at 1,000,000;
//  11. retention: 1,000,000 history rows (500,000 ended operations 40 days old, each with a
//      published event) pruned by PruneOperations, paced to a third of its time, while 8
//      workers drain 100,000 queued operations, against the same drain with the history
//      present and no prune; the longest lock wait of a drain statement meanwhile, sampled from
//      pg_stat_activity every 5 ms; and a steady state of six rounds (submit 20,000 operations
//      with an event each, drain them with 8 workers, prune what ended, VACUUM as autovacuum
//      would), whose table and index sizes must stop growing (last round against round 4).
//  12. tls: verified TLS (sslmode=verify-full, a CA and a server certificate made with openssl,
//      the server's ssl turned on for the section and off after it) against plain connections
//      to the same server: per new connection (a pool opened, a ping, closed) and per GetRepo
//      on a warm pool of one connection, interleaved, medians.
//  13. lifecycle: in a schema of its own with the lifecycle migration, the batch drain that ends
//      each batch in one statement (ClaimOperations(100), SucceedClaims) against the batch drain
//      of section 3 (one compare-and-set per operation), at 1 and 8 workers, goal 2x at 8; and
//      ClaimOperations of due work with 1,000,000 waiting operations not yet due against 1,000,
//      its plan printed: an index, never a scan of the table.
// Prints one table and writes it as JSON to the path given with --json=PATH. Needs
// VELK_TEST_DATABASE_URL (run through scripts/with-postgres, as scripts/bench does) and a
// server with pg_stat_statements loaded: before timing, every call's statements are read back
// from the server for both sides and must be the same texts.
//
// Each section is a file of its own beside this one (percall.cpp, drain.cpp for 2 and 3,
// outbound.cpp, growth.cpp for 5 and 10, memory.cpp, unit.cpp, sync_standby.cpp, recording.cpp,
// retention.cpp, tls.cpp, lifecycle.cpp), over the shared harness (harness.hpp): the bare
// client, the admin connection, the timed runs and the result table. --sections=percall,drain,...
// picks sections by name.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/store/harness.hpp"

namespace storebench {
namespace {

struct Section {
  const char* name;
  const char* value;      // what `value` holds
  const char* reference;  // what `reference` holds
  const char* ratio;
};
constexpr Section kSections[] = {
    {"per call", "store us/call", "bare us/call", "store/bare"},
    {"queue drain", "store ops/s", "pgbench ops/s", "store/pgbench"},
    {"batch claim", "batch ops/s", "single ops/s", "batch/single"},
    {"batch drain", "batch ops/s", "single ops/s", "batch/single"},
    {"growth", "1M rows us/call", "1k rows us/call", "1M/1k"},
    {"memory", "RSS KiB @1M", "RSS KiB @10k", "1M/10k"},
    {"outbound claim", "claimed/s", "goal/s", "claimed/goal"},
    {"relay drain", "claimed ev/s", "contract ev/s", "claimed/contract"},
    {"relay repeats", "claimed repeats", "contract repeats", "-"},
    {"unit of work", "unit us/call", "separate us/call", "unit/separate"},
    {"sync standby", "sync ops/s", "async ops/s", "sync/async"},
    {"recording", "on us/call", "off us/call", "on/off"},
    {"queue health", "1M rows us/call", "1k rows us/call", "1M/1k"},
    {"retention drain", "pruning ops/s", "quiet ops/s", "pruning/quiet"},
    {"retention locks", "longest wait ms", "limit ms", "wait/limit"},
    {"retention size", "bytes last round", "bytes mid-run", "last/mid-run"},
    {"tls", "tls us", "plain us", "tls/plain"},
    {"batch end", "batch end ops/s", "each end ops/s", "batch/each"},
    {"due claim", "1M waiting us/call", "1k waiting us/call", "1M/1k"},
};

}  // namespace
}  // namespace storebench

using namespace storebench;

int main(int argc, char** argv) {
  std::string json_path;
  int reps = 7;
  int drain_reps = 1;
  std::set<std::string> sections = {"percall",   "drain",     "batch", "outbound",
                                    "growth",    "memory",    "unit",  "sync",
                                    "recording", "retention", "tls",   "lifecycle"};
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--json=")) {
      json_path = std::string(a.substr(7));
    } else if (a.starts_with("--reps=")) {
      reps = std::atoi(argv[i] + 7);
    } else if (a.starts_with("--drain_reps=")) {
      drain_reps = std::atoi(argv[i] + 13);
    } else if (a.starts_with("--sections=")) {
      sections.clear();
      std::string_view rest = a.substr(11);
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        sections.emplace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else {
      args.push_back(argv[i]);
    }
  }
  int bargc = static_cast<int>(args.size());
  benchmark::Initialize(&bargc, args.data());

  // Commits do not wait for the disk on any side (store, bare, pgbench): the figures are the
  // clients' costs, not the disk's.
  g_url = BaseURL();
  g_admin.Open(g_url);
  Sql("ALTER DATABASE " + Scalar("SELECT quote_ident(current_database())") +
      " SET synchronous_commit = off");
  PQfinish(g_admin.pg);
  g_admin.pg = nullptr;
  g_admin.Open(g_url);

  // The initial migration compiled into the library, made from the installed file at build time.
  const std::string migration(InitialMigration());
  g_store = OpenStore(WithParam(g_url, "pool_max_conns=8"), migration);
  // The outbound calls need their migration; the other calls run on the same schema.
  if (velk::Error err = g_store->ApplyMigration(Background(), OutboundMigration())) {
    Die(fmt::format("outbound migration: {}", err.Message()));
  }
  Warm(*g_store, kMaxThreads);
  for (auto& b : g_bare) b.Open(g_url);
  Sql(
      fmt::format("INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
                  "VALUES ('{}', 'bench', 'https://git.example.test/bench.git', 'main', '/w') "
                  "ON CONFLICT DO NOTHING",
                  kRepo));

  const std::vector<Call> calls = Calls();
  CheckSameStatements(calls);

  // Interleaved: every repetition runs both sides of each call and thread count back to back,
  // store first in even repetitions and bare first in odd ones, so that neither side always
  // runs on the heels of a setup or of the other.
  for (int rep = 0; rep < reps && sections.contains("percall"); ++rep) {
    for (const Call& c : calls) {
      for (int threads : {1, kMaxThreads}) {
        const std::int64_t iters = threads == 1 ? c.iters1 : c.iters8;
        for (int k = 0; k < 2; ++k) {
          if ((k == 0) == (rep % 2 == 0)) {
            Register({"percall", c.name, "store", threads}, rep, iters,
                     [&c](benchmark::State& s) { RunCall<true>(s, c); });
          } else {
            Register({"percall", c.name, "bare", threads}, rep, iters,
                     [&c](benchmark::State& s) { RunCall<false>(s, c); });
          }
        }
      }
    }
  }
  Collector collector;
  if (sections.contains("percall")) benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::ClearRegisteredBenchmarks();
  if (g_failed) Die("a benchmark failed (see above)");

  for (const Call& c : calls) {
    if (!sections.contains("percall")) break;
    for (int threads : {1, kMaxThreads}) {
      const auto& st = g_times[{"percall", c.name, "store", threads}];
      const auto& bt = g_times[{"percall", c.name, "bare", threads}];
      if (st.empty() && bt.empty()) continue;  // left out by --benchmark_filter
      if (st.empty() || bt.empty()) Die(c.name + ": one side has no timed run");
      const double s = Median(st);
      const double b = Median(bt);
      const double ratio = b > 0 ? s / b : 0;
      g_lines.push_back({"per call", c.name, threads, s, b, ratio, "<= 1.10", ratio <= 1.10});
    }
  }

  if (sections.contains("recording")) RunRecording(calls, reps, &collector);

  if (sections.contains("drain")) RunDrain(drain_reps);
  if (sections.contains("batch")) RunBatch(drain_reps);
  if (sections.contains("outbound")) RunOutbound(drain_reps);

  if (sections.contains("growth")) RunGrowth(reps, migration, &collector);

  if (sections.contains("memory")) RunMemory();
  if (sections.contains("unit")) RunUnit(reps, &collector);
  if (sections.contains("sync")) RunSyncStandby(std::max(3, drain_reps), migration);
  if (sections.contains("retention")) RunRetention(drain_reps);
  if (sections.contains("tls")) RunTLS(reps);
  if (sections.contains("lifecycle")) RunLifecycle(drain_reps, migration);

  // ---- print and write ----
  for (const Section& sec : kSections) {
    bool any = false;
    for (const Line& l : g_lines) any = any || l.section == sec.name;
    if (!any) continue;
    std::printf("\n%-12s %-38s %7s %16s %16s %14s %8s\n", sec.name, "call", "threads", sec.value,
                sec.reference, sec.ratio, "goal");
    for (const Line& l : g_lines) {
      if (l.section != sec.name) continue;
      // A row with no goal ("-") is a measurement only.
      std::printf("%-12s %-38s %7d %16.2f %16.2f %14.3f %8s %s\n", "", l.call.c_str(), l.threads,
                  l.value, l.reference, l.ratio, l.goal.c_str(),
                  l.goal == "-" ? "" : (l.met ? "met" : "MISSED"));
    }
  }
  if (!json_path.empty()) {
    nlohmann::json j = nlohmann::json::array();
    for (const Line& l : g_lines) {
      j.push_back({{"section", l.section},
                   {"call", l.call},
                   {"threads", l.threads},
                   {"value", l.value},
                   {"reference", l.reference},
                   {"ratio", l.ratio},
                   {"goal", l.goal},
                   {"met", l.met}});
    }
    std::ofstream out(json_path);
    out << j.dump(2) << "\n";
    if (!out) Die("cannot write " + json_path);
  }
  g_store->Close();
  benchmark::Shutdown();
  return 0;
}

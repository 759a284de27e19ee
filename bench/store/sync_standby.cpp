// Section 8, sync standby: the drain on a primary with a synchronous standby against an
// asynchronous one.
#include "bench/store/harness.hpp"

#include "tests/failover/replication_fixture.hpp"

namespace storebench {

namespace {

// A smaller queue than section 2's: one worker waiting for the standby at each commit is slow.
constexpr std::int64_t kPairDrainOps = 5000;

// Operations per second that `workers` threads drain from a fresh queue of kPairDrainOps on the
// pair's primary (PickQueuedOperation, then SucceedOperation, as in section 2).
double PairDrain(velk::pg::Pool& admin, PgStore& store, int workers) {
  for (const std::string& sql :
       {std::string("TRUNCATE operations"),
        fmt::format("INSERT INTO operations (id, repo_id, type, state, created_by, created_at, "
                    "updated_at) SELECT 'r' || g, '{}', 'clone', 'queued', 'bench', now() + g * "
                    "interval '1 microsecond', now() FROM generate_series(0, {}) AS g",
                    kRepo, kPairDrainOps - 1),
        std::string("VACUUM ANALYZE operations")}) {
    if (auto r = admin.Exec(Background(), sql); !r) Die(sql + ": " + r.error().Message());
  }
  const StoreDrainFigures d = DrainThroughStore(store, workers, "sync standby drain");
  std::int64_t succeeded = -1;
  if (velk::Error err =
          admin.QueryRow(Background(), "SELECT count(*) FROM operations WHERE state = 'succeeded'")
              .Scan({&succeeded});
      err || succeeded != kPairDrainOps) {
    Die(fmt::format("sync standby drain with {} workers: {} of {} succeeded {}", workers, succeeded,
                    kPairDrainOps, err.Message()));
  }
  return d.opsPerSec;
}

// Makes the pair's standby synchronous or not, and waits until the primary counts it so.
void SetSyncStandby(int primaryPort, bool sync) {
  namespace f = velk::failover;
  for (const std::string& sql :
       {std::string(sync ? "ALTER SYSTEM SET synchronous_standby_names = 'standby'"
                         : "ALTER SYSTEM RESET synchronous_standby_names"),
        std::string("SELECT pg_reload_conf()")}) {
    if (auto [out, ok] = f::Psql(primaryPort, sql); !ok) Die(sql + ": " + out);
  }
  const std::string want = sync ? "sync\n" : "async\n";
  if (!f::WaitFor(std::chrono::seconds(30), [&] {
        return f::Psql(primaryPort, "SELECT sync_state FROM pg_stat_replication").first == want;
      })) {
    Die(fmt::format("the standby did not turn {}", sync ? "synchronous" : "asynchronous"));
  }
}

}  // namespace

void RunSyncStandby(int reps, const std::string& migration) {
  namespace f = velk::failover;
  // Asynchronous to begin with; synchronous_standby_names is then switched on the primary.
  f::ReplicatedPair pair(f::Replication::Async);
  if (!pair.error().empty()) Die("sync standby: " + pair.error());
  const std::string dsn = f::HostDSN(pair.primaryPort());
  std::unique_ptr<PgStore> store = OpenStore(dsn + " pool_max_conns=8", migration);
  auto admin = velk::pg::Pool::Open(dsn + " pool_max_conns=1");
  if (!admin) Die("sync standby: " + admin.error().Message());
  if (auto r = (*admin)->Exec(
          Background(),
          fmt::format("INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
                      "VALUES ('{}', 'bench', 'https://git.example.test/bench.git', 'main', "
                      "'/w')",
                      kRepo));
      !r) {
    Die("sync standby: " + r.error().Message());
  }
  Warm(*store, kMaxThreads);
  for (int workers : {1, kMaxThreads}) {
    std::vector<double> sync, async;
    for (int rep = 0; rep < reps; ++rep) {
      for (int k = 0; k < 2; ++k) {
        const bool syncSide = (k == 0) == (rep % 2 == 0);
        SetSyncStandby(pair.primaryPort(), syncSide);
        (syncSide ? sync : async).push_back(PairDrain(**admin, *store, workers));
      }
      std::printf("sync standby workers=%d rep=%d sync=%.0f async=%.0f ops/s\n", workers, rep,
                  sync.back(), async.back());
      std::fflush(stdout);
    }
    const double s = Median(sync), a = Median(async);
    g_lines.push_back(
        {"sync standby", "PickQueuedOperation+SucceedOperation", workers, s, a, s / a, "-", true});
  }
  store->Close();
}

}  // namespace storebench

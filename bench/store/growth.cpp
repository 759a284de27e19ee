// Sections 5 and 10, growth and queue health: the claims, the pending list and the queue health
// snapshot with 1,000 and with 1,000,000 history rows.
#include "bench/store/harness.hpp"

namespace storebench {

namespace {

// ---- growth ----

constexpr std::int64_t kSmallHistory = 1000;
// A thousand times the small history, so a call whose cost grows with the table goes far past the
// 1.50 limit, while an index lookup hardly changes.
constexpr std::int64_t kLargeHistory = 1000000;

// The schema name is used twice: in the search_path of the store's URL and by InSchema for setup
// statements. Both must name the same schema, or the store would not see the rows loaded for it.
struct Grown {
  std::string schema;
  std::unique_ptr<PgStore> store;
};
// The registered benchmarks hold references to these elements, so the stores must stay open until
// the runs are over.
std::array<Grown, 2> g_grown;  // small, large

// Ends by setting the path to public and not to its earlier value, so calls must not be nested:
// after an inner call the rest of the outer one would work in the wrong schema.
void InSchema(const std::string& schema, const std::function<void()>& fn) {
  Sql("SET search_path TO " + schema);
  fn();
  Sql("SET search_path TO public");
}

void LoadHistory(Grown& g, std::int64_t n, const std::string& migration) {
  Sql("DROP SCHEMA IF EXISTS " + g.schema + " CASCADE");
  Sql("CREATE SCHEMA " + g.schema);
  // The schema has to exist by now, because the migration creates its tables through this
  // search_path.
  g.store = OpenStore(WithParam(g_url, "pool_max_conns=2&search_path=" + g.schema), migration);
  const auto t0 = std::chrono::steady_clock::now();
  // The states cycle with g: 1 gives failed, 2 cancelled, 3 succeeded; the added 1 is there
  // because PostgreSQL arrays start at 1. None is queued, so a pick has to get past all of them. A
  // million rows 1 ms apart span about 17 minutes, so even the newest is nearly 30 days old.
  InSchema(g.schema, [&] {
    Sql(
        fmt::format("INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
                    "VALUES ('{}', 'bench', 'https://git.example.test/bench.git', 'main', '/w')",
                    kRepo));
    // Terminal operations, published events and delivered webhooks, all older than the live
    // set.
    Sql(fmt::format(
        "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) "
        "SELECT 'h' || g, '{}', 'clone', (ARRAY['succeeded','failed','cancelled'])[1 + g % 3], "
        "'bench', now() - interval '30 days' + g * interval '1 millisecond', now() "
        "FROM generate_series(1, {}) AS g",
        kRepo, n));
    InsertPendingEvents(n, "h", true);
    InsertDeliveries(n, "h", "succeeded");
    // Twice what ListPendingEvents(100) asks for. That call has no setup of its own and lives off
    // these rows in every repetition.
    InsertPendingEvents(200, "live");
    Sql("VACUUM ANALYZE");
  });
  std::printf("growth: %s loaded with %lld history rows per table in %.1f s\n", g.schema.c_str(),
              static_cast<long long>(n),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::fflush(stdout);
}

// Plain EXPLAIN plans the statement without executing it, so the claim statements can be shown
// without taking a row. The parameters go as text and the server infers their types.
void Explain(const std::string& schema, std::string_view sql,
             std::initializer_list<const char*> params) {
  InSchema(schema, [&] {
    const std::string text = "EXPLAIN " + std::string(sql);
    PGresult* r = PQexecParams(g_admin.pg, text.c_str(), static_cast<int>(params.size()), nullptr,
                               params.begin(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
    std::printf("\nEXPLAIN (%s) %s\n", schema.c_str(), std::string(sql).c_str());
    for (int i = 0; i < PQntuples(r); ++i) std::printf("  %s\n", PQgetvalue(r, i, 0));
    PQclear(r);
  });
}

// setup runs before the timed loop of each benchmark. call returns an empty string on success and
// otherwise the text of the failure. iters is fixed so that setup can provide enough rows for the
// whole run.
struct GrowthCall {
  std::string name;
  std::int64_t iters;
  std::function<void(Grown&)> setup;
  std::function<std::string(PgStore&)> call;
};

std::vector<GrowthCall> GrowthCalls() {
  return {
      GrowthCall{
          .name = "PickQueuedOperation",
          .iters = 500,
          .setup =
              [](Grown& g) {
                // Earlier repetitions leave claimed live rows, so they are deleted and vacuumed
                // away. 500 iterations take one operation each from the 1000 inserted, so the
                // queue never runs dry.
                InSchema(g.schema, [] {
                  Sql("DELETE FROM operations WHERE id LIKE 'live%'");
                  InsertQueued(1000, "live");
                  Sql("VACUUM operations");
                });
              },
          .call = [](PgStore& s) -> std::string {
            auto r = s.Operations()->PickQueuedOperation(Background(), Time::Now());
            if (!r) return Err(r.error());
            // History ids start with h, so the prefix shows that the pick found a row of the live
            // set.
            return r->has_value() && (*r)->ID.starts_with("live") ? "" : "no live operation";
          },
      },
      GrowthCall{
          .name = "ListPendingEvents(100)",
          .iters = 500,
          .setup = [](Grown&) {},
          .call = [](PgStore& s) -> std::string {
            auto r = s.OperationEvents()->ListPendingEvents(Background(), 100);
            if (!r) return Err(r.error());
            // A shorter list would be cheaper to read and spoil the comparison, so it counts as a
            // failure.
            return r->size() == 100 ? "" : "short list";
          },
      },
      GrowthCall{
          .name = "PickPendingDeliveries(100)",
          .iters = 20,
          .setup =
              [](Grown& g) {
                InSchema(g.schema, [] {
                  Sql("DELETE FROM webhook_deliveries WHERE id LIKE 'live%'");
                  // 20 iterations of 100 use 2000 deliveries; the spare 100 keep the last batch
                  // full.
                  InsertDeliveries(2100, "live", "pending");
                  Sql("VACUUM webhook_deliveries");
                });
              },
          .call = [](PgStore& s) -> std::string {
            auto r =
                s.WebhookDeliveries()->PickPendingDeliveries(Background(), 100, Time::Now().UTC());
            if (!r) return Err(r.error());
            return r->size() == 100 ? "" : "short batch";
          },
      },
  };
}

// ---- queue health ----

// The snapshot over the growth schemas (both migrations applied first, so that every figure is
// read), small against large; under 10 ms with 1,000,000 history rows.
void RunQueueHealth(int reps, benchmark::BenchmarkReporter* reporter) {
  // The migrations change the schemas, so this runs after the growth figures have been taken. The
  // new VACUUM ANALYZE then gives the planner statistics for the changed tables.
  for (Grown& g : g_grown) {
    for (std::string_view m : {RecoveryMigration(), OutboundMigration()}) {
      if (velk::Error err = g.store->ApplyMigration(Background(), m)) {
        Die(fmt::format("queue health: migration: {}", err.Message()));
      }
    }
    InSchema(g.schema, [] { Sql("VACUUM ANALYZE"); });
  }
  const std::string threshold = std::to_string(15LL * 60 * 1000000);
  Explain("growth_large", kQueueHealthSQL, {threshold.c_str()});
  Explain("growth_large", kStaleRunningSQL, {threshold.c_str()});
  Explain("growth_large", kOutboundHealthSQL, {threshold.c_str()});
  std::fflush(stdout);
  for (int rep = 0; rep < reps; ++rep) {
    for (int size = 0; size < 2; ++size) {
      Grown& g = g_grown[static_cast<std::size_t>(size)];
      // The same four-part key looks up the times after the run, so a change here must be made
      // there too.
      Register({"health", "ReadQueueHealth", size == 0 ? "small" : "large", 1}, rep, 100,
               [&g](benchmark::State& st) {
                 for (auto _ : st) {
                   auto h = g.store->Health()->ReadQueueHealth(Background(), {});
                   // A snapshot without the outbound figures would have done less work than the
                   // one to be measured, so it fails the benchmark.
                   if (!h || !h->OutboundFigures) {
                     st.SkipWithError(h ? "outbound figures missing"
                                        : ("ReadQueueHealth: " + Err(h.error())).c_str());
                     break;
                   }
                 }
               });
    }
  }
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::ClearRegisteredBenchmarks();
  if (g_failed) Die("a benchmark failed (see above)");
  const double small = Median(g_times[{"health", "ReadQueueHealth", "small", 1}]);
  const double large = Median(g_times[{"health", "ReadQueueHealth", "large", 1}]);
  // The verdict rests on the large time alone, in microseconds: 10000 is the 10 ms of the label.
  // The ratio is reported only.
  g_lines.push_back({"queue health", "ReadQueueHealth", 1, large, small,
                     small > 0 ? large / small : 0, "< 10 ms", large < 10000});
}

}  // namespace

// Growth and queue health over two schemas with small and large histories.
void RunGrowth(int reps, const std::string& migration, benchmark::BenchmarkReporter* reporter) {
  // The Explain calls and the DROP statements spell these names out again and must change with
  // them.
  g_grown[0].schema = "growth_small";
  g_grown[1].schema = "growth_large";
  LoadHistory(g_grown[0], kSmallHistory, migration);
  LoadHistory(g_grown[1], kLargeHistory, migration);
  const std::string now = Now();
  // Planned before any benchmark has run its setup, so operations holds only history and no queued
  // row.
  Explain("growth_large", kPickQueuedOperationSQL, {"queued", "running", now.c_str()});
  Explain("growth_large", kListPendingEventsSQL, {"100"});
  Explain("growth_large", kPickPendingDeliveriesSQL, {now.c_str(), "100", now.c_str()});
  std::fflush(stdout);
  const std::vector<GrowthCall> gcalls = GrowthCalls();
  for (int rep = 0; rep < reps; ++rep) {
    for (const GrowthCall& c : gcalls) {
      for (int size = 0; size < 2; ++size) {
        Grown& g = g_grown[static_cast<std::size_t>(size)];
        Register({"growth", c.name, size == 0 ? "small" : "large", 1}, rep, c.iters,
                 [&c, &g](benchmark::State& st) {
                   c.setup(g);
                   for (auto _ : st) {
                     if (std::string err = c.call(*g.store); !err.empty()) {
                       st.SkipWithError(fmt::format("{}: {}", c.name, err).c_str());
                       break;
                     }
                   }
                 });
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks(reporter);
  // Without this, the run inside RunQueueHealth would repeat all the growth benchmarks.
  benchmark::ClearRegisteredBenchmarks();
  if (g_failed) Die("a benchmark failed (see above)");
  for (const GrowthCall& c : gcalls) {
    const double small = Median(g_times[{"growth", c.name, "small", 1}]);
    const double large = Median(g_times[{"growth", c.name, "large", 1}]);
    const double ratio = small > 0 ? large / small : 0;
    // The large time comes first. 30 against 25 gives 1.20 and passes; exactly 1.50 does not.
    g_lines.push_back({"growth", c.name, 1, large, small, ratio, "< 1.50", ratio < 1.50});
  }
  RunQueueHealth(reps, reporter);
  // The stores close first, so that none of their connections is still working in a schema when it
  // is dropped.
  for (Grown& g : g_grown) g.store->Close();
  Sql("DROP SCHEMA growth_small CASCADE");
  Sql("DROP SCHEMA growth_large CASCADE");
}

}  // namespace storebench

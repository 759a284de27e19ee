// Section 7, unit of work: a claimed operation's end and its event in one unit against the same
// two calls made separately.
#include "bench/store/harness.hpp"

namespace storebench {

namespace {

// The end of a running operation and its event: in one unit, made separately, and a store Ping
// for the round trip that the unit may add.
std::vector<Call> UnitCalls() {
  auto setup = [](std::int64_t run, int threads, std::int64_t perThread) {
    Sql("TRUNCATE operations, operation_events");
    Sql(
        fmt::format("INSERT INTO operations (id, repo_id, type, state, created_by) "
                    "SELECT 'u-{}-' || t || '-' || i, '{}', 'clone', 'running', 'bench' "
                    "FROM generate_series(0, {}) AS t, generate_series(0, {}) AS i",
                    run, kRepo, threads - 1, perThread - 1));
    Sql("VACUUM ANALYZE operations, operation_events");
  };
  auto event = [](const Ids& id) {
    return OperationEvent{.OperationID = id("u"),
                          .Event = {.ID = id("ue"),
                                    .Type = "operation.succeeded",
                                    .Subject = id("u"),
                                    .Payload = kPayload}};
  };
  std::vector<Call> calls;
  calls.push_back(Call{
      .name = "unit",
      .iters1 = 400,
      .iters8 = 100,
      .setup = setup,
      .store = [event](const Ids& id, std::int64_t) -> std::string {
        const std::string op = id("u");
        const OperationEvent ev = event(id);
        const velk::Error err = g_store->Transact(Background(), [&](UnitStores& unit) {
          auto done = unit.OperationQueue()->SucceedRunningOperation(Background(), op, Time::Now());
          if (!done) return done.error();
          return unit.OperationEvents()->AppendEvent(Background(), ev);
        });
        return err ? Err(err) : "";
      },
      .bare = nullptr,
  });
  calls.push_back(Call{
      .name = "separate",
      .iters1 = 400,
      .iters8 = 100,
      .setup = setup,
      .store = [event](const Ids& id, std::int64_t) -> std::string {
        const std::string op = id("u");
        auto done =
            g_store->OperationQueue()->SucceedRunningOperation(Background(), op, Time::Now());
        if (!done) return Err(done.error());
        const velk::Error err = g_store->OperationEvents()->AppendEvent(Background(), event(id));
        return err ? Err(err) : "";
      },
      .bare = nullptr,
  });
  calls.push_back(Call{
      .name = "ping",
      .iters1 = 800,
      .iters8 = 200,
      .setup = [](std::int64_t, int, std::int64_t) {},
      .store = [](const Ids&, std::int64_t) -> std::string {
        const velk::Error err = g_store->Ping(Background());
        return err ? Err(err) : "";
      },
      .bare = nullptr,
  });
  return calls;
}

}  // namespace

// The three sides interleaved as the per-call section does, the first side rotating with the
// repetition; medians compared.
void RunUnit(int reps, benchmark::BenchmarkReporter* reporter) {
  const std::vector<Call> calls = UnitCalls();
  for (int rep = 0; rep < reps; ++rep) {
    for (int threads : {1, kMaxThreads}) {
      for (std::size_t k = 0; k < calls.size(); ++k) {
        const Call& c = calls[(k + static_cast<std::size_t>(rep)) % calls.size()];
        Register({"unit", "SucceedRunning+AppendEvent", c.name, threads}, rep,
                 threads == 1 ? c.iters1 : c.iters8,
                 [&c](benchmark::State& s) { RunCall<true>(s, c); });
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::ClearRegisteredBenchmarks();
  if (g_failed) Die("a benchmark failed (see above)");
  for (int threads : {1, kMaxThreads}) {
    const auto& ut = g_times[{"unit", "SucceedRunning+AppendEvent", "unit", threads}];
    const auto& st = g_times[{"unit", "SucceedRunning+AppendEvent", "separate", threads}];
    const auto& pt = g_times[{"unit", "SucceedRunning+AppendEvent", "ping", threads}];
    if (ut.empty() && st.empty() && pt.empty()) continue;  // left out by --benchmark_filter
    if (ut.empty() || st.empty() || pt.empty()) Die("unit of work: a side has no timed run");
    const double u = Median(ut), sep = Median(st), ping = Median(pt);
    std::printf("unit of work threads=%d: unit %.2f us, separate %.2f us, ping %.2f us\n", threads,
                u, sep, ping);
    // Within the two calls plus one round trip (a Ping through the same pool).
    const double limit = (sep + ping) / sep;
    g_lines.push_back({"unit of work", "SucceedRunning+AppendEvent", threads, u, sep, u / sep,
                       fmt::format("<= {:.2f}", limit), u / sep <= limit});
  }
}

}  // namespace storebench

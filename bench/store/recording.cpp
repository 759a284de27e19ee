// Section 9, recording: store calls with the recording of calls on against off.
#include "bench/store/harness.hpp"

namespace storebench {

namespace {

// Nanoseconds per call of a call that does nothing, made through a callRecorder on `threads`
// threads at once (wall time over the calls of one thread).
double RecordAloneNs(bool enabled, int threads) {
  callRecorder rec;
  rec.SetEnabled(enabled);
  constexpr std::int64_t kCalls = 2000000;
  std::barrier start(threads + 1);
  std::vector<std::jthread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      start.arrive_and_wait();
      for (std::int64_t i = 0; i < kCalls; ++i) {
        velk::Error err = rec.Record(CallID::kGetOperation, [] { return velk::Error(); });
        benchmark::DoNotOptimize(err);
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  ts.clear();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(kCalls);
}

}  // namespace

// GetOperation and CreateOperation of the per-call section, with the store set's recording of
// calls switched on or off by the setup (thread 0, before the loop starts), the two sides
// interleaved and the first alternating with the repetition; medians compared.
void RunRecording(const std::vector<Call>& calls, int reps,
                  benchmark::BenchmarkReporter* reporter) {
  std::vector<Call> sides;
  for (const Call& c : calls) {
    if (c.name != "GetOperation" && c.name != "CreateOperation") continue;
    for (bool on : {true, false}) {
      Call side = c;
      side.setup = [setup = c.setup, on](std::int64_t run, int threads, std::int64_t per) {
        g_store->Metrics()->SetRecording(on);
        setup(run, threads, per);
      };
      sides.push_back(std::move(side));
    }
  }
  if (sides.size() != 4) Die("recording: GetOperation or CreateOperation missing");
  // The recording alone, around a call that does nothing: what switching it on adds to every
  // call, measured without the server's noise. 1 thread, and 2 (one per core here) on the same
  // call's counters; on and off interleaved, five times, medians.
  for (int threads : {1, 2}) {
    std::vector<double> on, off;
    for (int rep = 0; rep < 10; ++rep) {
      const bool enabled = (rep % 2 == 0) == (rep / 2 % 2 == 0);
      (enabled ? on : off).push_back(RecordAloneNs(enabled, threads));
    }
    // In nanoseconds (the row's unit, unlike the others'); off is a relaxed load beside a call
    // that the compiler removes, so the ratio column gives the difference on minus off instead.
    const double a = Median(on), b = Median(off);
    std::printf("recording alone threads=%d: on %.1f ns, off %.1f ns per call\n", threads, a, b);
    g_lines.push_back(
        {"recording", "no-op call, ns (on - off in ratio)", threads, a, b, a - b, "-", true});
  }
  for (int rep = 0; rep < reps; ++rep) {
    for (std::size_t c = 0; c < sides.size(); c += 2) {
      for (int threads : {1, kMaxThreads}) {
        for (int k = 0; k < 2; ++k) {
          // k == 0 runs first: "on" first in even repetitions, "off" first in odd ones.
          const std::size_t which = c + static_cast<std::size_t>((k + rep) % 2);
          const Call& side = sides[which];
          Register({"recording", side.name, which % 2 == 0 ? "on" : "off", threads}, rep,
                   threads == 1 ? side.iters1 : side.iters8,
                   [&side](benchmark::State& st) { RunCall<true>(st, side); });
        }
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::ClearRegisteredBenchmarks();
  g_store->Metrics()->SetRecording(true);
  if (g_failed) Die("a benchmark failed (see above)");
  for (std::size_t c = 0; c < sides.size(); c += 2) {
    for (int threads : {1, kMaxThreads}) {
      const auto& on = g_times[{"recording", sides[c].name, "on", threads}];
      const auto& off = g_times[{"recording", sides[c].name, "off", threads}];
      if (on.empty() && off.empty()) continue;  // left out by --benchmark_filter
      if (on.empty() || off.empty()) Die(sides[c].name + ": recording: a side has no timed run");
      const double a = Median(on), b = Median(off);
      const double ratio = b > 0 ? a / b : 0;
      g_lines.push_back(
          {"recording", sides[c].name, threads, a, b, ratio, "<= 1.02", ratio <= 1.02});
    }
  }
}

}  // namespace storebench

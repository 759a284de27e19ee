// The figures of a failover: N failovers in each mode (a fresh primary and standby each time),
// each under the load of failover_load.hpp, then one table per mode.
// Usage: failover_figures [--runs=N] [--orchestrated=M] [--modes=async,sync,pg_auto_failover]
//                         [--default-timers]
// --runs: failovers per replication mode (default 10); --orchestrated: failovers with
// pg_auto_failover (default 1); --default-timers: pg_auto_failover with its own failure
// detection timers instead of the shortened ones. Every run's figures are printed as they come;
// the summary follows. Exit status 1 when a run could not be made, or a synchronous run lost
// acknowledged work or handed an operation out twice.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tests/failover/failover_load.hpp"
#include "tests/failover/replication_fixture.hpp"

namespace {

using namespace velk::failover;

// Takes the vector by value, so sorting leaves the caller's order alone. An even count gives the
// mean of the middle two in integer arithmetic: 10 and 15 give 12. An empty vector gives -1, the
// same mark the table uses for a missing maximum.
long long Median(std::vector<long long> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Totals over the runs of one mode. Counts are summed, while the two vectors keep one entry per
// completed run so that a median and a maximum can be taken at the end.
struct Summary {
  int runs = 0, failedRuns = 0;
  long long submissions = 0, appends = 0, picks = 0, succeeds = 0;
  long long lostSubmissions = 0, lostAppends = 0, lostPicks = 0, lostSucceeds = 0;
  long long doubleLost = 0, doubleOther = 0, failedAfter = 0, overDeadline = 0;
  int runsWithLoss = 0;
  std::vector<long long> toFirstWrite, failedPerRun;
  long long longestCall = 0;
  std::vector<std::string> notes;

  // A run with an error raises runs and failedRuns but adds no figures, because its counts may
  // stop half way and would distort the sums and medians.
  void Add(const Figures& f) {
    ++runs;
    if (!f.error.empty()) {
      ++failedRuns;
      return;
    }
    submissions += f.submissions;
    appends += f.appends;
    picks += f.picks;
    succeeds += f.succeeds;
    lostSubmissions += f.lostSubmissions;
    lostAppends += f.lostAppends;
    lostPicks += f.lostPicks;
    lostSucceeds += f.lostSucceeds;
    doubleLost += f.doublePicksOfLostPicks;
    doubleOther += f.doublePicksOther;
    failedAfter += f.failedAfter;
    overDeadline += f.overDeadline;
    // Counts runs, not losses: a run that lost five writes adds one.
    if (f.lostWrites() > 0) ++runsWithLoss;
    toFirstWrite.push_back(f.toFirstWriteMs);
    failedPerRun.push_back(f.failedAfter);
    longestCall = std::max(longestCall, f.longestCallMs);
    if (!f.note.empty()) notes.push_back(f.note);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 10, orchestrated = 1;
  bool defaultTimers = false;
  std::string modes = "async,sync,pg_auto_failover";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--runs=")) {
      // The offsets 7, 15 and 8 are the lengths of the option prefixes, equals sign included, and
      // must change together with them.
      runs = std::atoi(argv[i] + 7);
    } else if (a.starts_with("--orchestrated=")) {
      orchestrated = std::atoi(argv[i] + 15);
    } else if (a.starts_with("--modes=")) {
      modes = std::string(a.substr(8));
    } else if (a == "--default-timers") {
      defaultTimers = true;
    } else {
      std::fprintf(stderr,
                   "usage: failover_figures [--runs=N] [--orchestrated=M] "
                   "[--modes=async,sync,pg_auto_failover] [--default-timers]\n");
      // Bad usage exits with 2, so a caller can tell it from a failed measurement, which exits
      // with 1.
      return 2;
    }
  }
  // The commas around both texts force a whole-word match; without them a search for sync would
  // also hit async. A blank after a comma in --modes would prevent the match.
  const auto wanted = [&](std::string_view m) {
    return ("," + modes + ",").find(fmt::format(",{},", m)) != std::string::npos;
  };

  std::vector<std::pair<std::string, Summary>> table;
  const auto started = std::chrono::steady_clock::now();
  // The modes run in this fixed order whatever the order in --modes, and a count of zero or less
  // skips a mode: --runs=0 leaves just the orchestrated one.
  for (const auto& [name, count] : std::vector<std::pair<std::string, int>>{
           {"async", runs}, {"sync", runs}, {"pg_auto_failover", orchestrated}}) {
    if (!wanted(name) || count <= 0) continue;
    Summary s;
    for (int r = 0; r < count; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      Figures f;
      // Each pair lives inside its branch, so it is destroyed before the elapsed time is read
      // below; that is how the printed seconds come to include teardown.
      if (name == "pg_auto_failover") {
        ManagedPair pair(defaultTimers);
        f = RunFailover(pair, name);
        // The state has to be read here, while the pair still exists, and it is added to the error
        // so that it reaches the log through Describe.
        if (!f.error.empty()) f.error += "\n" + pair.State();
      } else {
        ReplicatedPair pair(name == "sync" ? Replication::Sync : Replication::Async);
        f = RunFailover(pair, name);
      }
      const auto took =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
      std::printf("--- %s run %d of %d (%lld s with setup and teardown)\n%s", name.c_str(), r + 1,
                  count, static_cast<long long>(took.count()), Describe(f).c_str());
      // A run is long and stdout is buffered when redirected, so the flush makes each result
      // visible at once and keeps it if a later run aborts.
      std::fflush(stdout);
      s.Add(f);
    }
    table.emplace_back(name, std::move(s));
  }

  bool bad = false;
  std::printf("\n=== failover figures (%lld s in all)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  std::printf(
      "| mode | runs | acknowledged (submissions / appends / picks / successes) | lost "
      "(submissions / appends / picks / successes) | runs with a loss | double picks (after a "
      "lost pick / other) | death to first write, median / max ms | failed calls per run, "
      "median / max | longest call ms | past deadline |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [name, s] : table) {
    const auto& fr = s.failedPerRun;
    // The run count shown is that of completed runs, for example 9 (1 could not run) out of ten.
    // The string made by fmt::format lives until the whole call has ended, so its c_str stays
    // valid for printf.
    std::printf(
        "| %s | %d%s | %lld / %lld / %lld / %lld | %lld / %lld / %lld / %lld | %d | %lld / %lld "
        "| %lld / %lld | %lld / %lld | %lld | %lld |\n",
        name.c_str(), s.runs - s.failedRuns,
        s.failedRuns > 0 ? fmt::format(" ({} could not run)", s.failedRuns).c_str() : "",
        s.submissions, s.appends, s.picks, s.succeeds, s.lostSubmissions, s.lostAppends,
        s.lostPicks, s.lostSucceeds, s.runsWithLoss, s.doubleLost, s.doubleOther,
        Median(s.toFirstWrite),
        s.toFirstWrite.empty() ? -1
                               : *std::max_element(s.toFirstWrite.begin(), s.toFirstWrite.end()),
        Median(fr), fr.empty() ? -1 : *std::max_element(fr.begin(), fr.end()), s.longestCall,
        s.overDeadline);
    for (const std::string& n : s.notes) std::printf("  %s: %s\n", name.c_str(), n.c_str());
    // Asynchronous replication may lose acknowledged work, so such losses are reported for it but
    // do not fail the program. The other two modes are held to zero.
    const bool synchronous = name != "async";
    // These three count against every mode, async included: a run that failed, a double pick the
    // death does not explain, and a call far past its deadline.
    if (s.failedRuns > 0 || s.doubleOther > 0 || s.overDeadline > 0 ||
        (synchronous &&
         (s.lostSubmissions + s.lostAppends + s.lostPicks + s.lostSucceeds + s.doubleLost > 0))) {
      bad = true;
    }
  }
  return bad ? 1 : 0;
}

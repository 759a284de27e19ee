// Sections 2 and 3: the queue drain through the store against pgbench, and batch claims and
// batch drains against single ones.
#include "bench/store/harness.hpp"

#include <unistd.h>

namespace storebench {

namespace {

// ---- queue drain ----

constexpr std::int64_t kDrainOps = 20000;

// Gives each run the same start: TRUNCATE drops the old rows without leaving dead versions behind,
// and ANALYZE tells the planner about the new ones.
void ResetDrainQueue() {
  Sql("TRUNCATE operations");
  InsertQueued(kDrainOps, "d");
  Sql("VACUUM ANALYZE operations");
}

// Both counts are needed. Zero rows left would also be true of an empty table, so the succeeded
// ones must come to exactly kDrainOps, compared as text.
void CheckDrained(const char* who, int workers) {
  const std::string left = Scalar("SELECT count(*) FROM operations WHERE state <> 'succeeded'");
  const std::string done = Scalar("SELECT count(*) FROM operations WHERE state = 'succeeded'");
  if (left != "0" || done != std::to_string(kDrainOps)) {
    Die(fmt::format("{} with {} workers left {} operations undone, {} succeeded", who, workers,
                    left, done));
  }
}

// Operations per second drained through the store by `workers` threads.
double StoreDrain(int workers) {
  ResetDrainQueue();
  const StoreDrainFigures d = DrainThroughStore(*g_store, workers, "store drain");
  CheckDrained("store drain", workers);
  return d.opsPerSec;
}

// Empty until the first PgbenchDrain writes the script; later calls reuse the file, and RunDrain
// removes it at the end.
std::string g_pgbench_script;

// Within single quotes the shell treats only the quote itself specially. It is written by closing
// the string, adding an escaped quote and opening it again: a'b becomes 'a'\''b'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A statement of the store in a pgbench script: its parameters $1, $2, ... become the variables
// named in `vars`, in order.
std::string PgbenchStatement(std::string_view sql, std::initializer_list<std::string_view> vars) {
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // A dollar sign with no digit after it is copied as it stands.
    if (sql[i] != '$' || i + 1 == sql.size() || std::isdigit(sql[i + 1]) == 0) {
      out += sql[i];
      continue;
    }
    std::size_t n = 0;
    while (i + 1 < sql.size() && std::isdigit(sql[i + 1]) != 0) n = n * 10 + (sql[++i] - '0');
    // The whole number has been read by now, so $12 is not taken for $1 followed by a 2. Numbers
    // count from 1: with the variables q, r, now, $3 becomes :now, while $0 and $4 end the run.
    if (n == 0 || n > vars.size()) Die(fmt::format("pgbench script: no variable for ${}", n));
    out += ':';
    out += vars.begin()[n - 1];
  }
  return out;
}

// The same three statements as the store's pick and transition, with as many clients.
double PgbenchDrain(int clients) {
  if (g_pgbench_script.empty()) {
    g_pgbench_script = fmt::format("/tmp/velk_drain_{}.sql", getpid());
    // The stream closes at the end of this block, which flushes the script before pgbench opens
    // it.
    std::ofstream out(g_pgbench_script);
    // \gset ends a statement and stores the columns of its row in variables of the same names.
    // That is where :id and :state come from; the other variables are set with -D on the command
    // line.
    out << PgbenchStatement(kPickQueuedOperationSQL, {"q", "r", "now"}) << "\n\\gset\n"
        << PgbenchStatement(kGetOperationSQL, {"id"}) << "\n\\gset\n"
        << PgbenchStatement(kTransitionOperationSQL, {"id", "state", "s", "now"}) << ";\n";
    if (!out) Die("cannot write " + g_pgbench_script);
  }
  ResetDrainQueue();
  const char* env = std::getenv("VELK_PGBENCH");
  const std::string pgbench = env != nullptr && *env != '\0' ? env : "pgbench";
  // -t counts transactions per client, so the client count must divide kDrainOps. 8 clients run
  // 2500 each and drain all 20000, but 3 would run 6666 each, leave 2 behind and fail
  // CheckDrained. The script path, program and URL go through the shell and are quoted for it.
  const std::string cmd = fmt::format(
      "{} -n -M prepared -c {} -j {} -t {} -f {} -D q=queued -D r=running -D s=succeeded "
      "-D now={} {} 2>&1",
      ShellQuote(pgbench), clients, clients, kDrainOps / clients, ShellQuote(g_pgbench_script),
      Now(), ShellQuote(g_url));
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) Die("cannot run pgbench");
  std::string output;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) output += buf.data();
  const int status = pclose(p);
  double tps = 0;
  const auto at = output.find("tps = ");
  // The 6 skips the length of "tps = ", and atof stops at the first character that is not part of
  // the number. Without that text tps stays 0, which the next check treats as a failure.
  if (at != std::string::npos) tps = std::atof(output.c_str() + at + 6);
  if (status != 0 || tps <= 0) Die(fmt::format("pgbench failed ({}):\n{}", status, output));
  CheckDrained("pgbench", clients);
  return tps;
}

// ---- batch claim and batch drain ----

constexpr std::int64_t kBatch = 100;

// Operations per second that `workers` threads take off a fresh queue of kDrainOps, each thread
// calling `step` until it reports nothing left; `step` returns how many it handled, or -1 with
// `err` set.
double Drain(
    int workers, const char* who,
    const std::function<std::int64_t(OperationStore*, OperationQueueStore*, std::string&)>& step,
    bool succeeded) {
  // Steps run on several threads at once, hence the atomic counter. It adds up what the steps
  // report, and a -1 for an error must not lower it.
  ResetDrainQueue();
  std::atomic<std::int64_t> done{0};
  const double secs = TimedSteps(workers, who, [&](int, std::string& err) {
    const std::int64_t n = step(g_store->Operations(), g_store->OperationQueue(), err);
    if (n > 0) done += n;
    return n;
  });
  // A full drain is checked by its succeeded rows. A run that only claims leaves rows in running,
  // so the count must match as well: an operation claimed twice would leave no row behind but
  // bring done to 20001.
  if (succeeded) {
    CheckDrained(who, workers);
  } else if (const std::string left = Scalar("SELECT count(*) FROM operations WHERE state <> "
                                             "'running'");
             left != "0" || done.load() != kDrainOps) {
    Die(fmt::format("{} with {} workers left {} operations unclaimed", who, workers, left));
  }
  return static_cast<double>(done.load()) / secs;
}

// The result has two layers: an error becomes -1, while a success without an operation becomes 0
// and tells the thread that the queue is empty.
std::int64_t ClaimOne(OperationStore* ops, OperationQueueStore*, std::string& err) {
  auto picked = ops->PickQueuedOperation(Background(), Time::Now());
  if (!picked) {
    err = Err(picked.error());
    return -1;
  }
  return picked->has_value() ? 1 : 0;
}

// A short batch still returns its size, so the thread asks once more and stops only on an empty
// one.
std::int64_t ClaimBatch(OperationStore*, OperationQueueStore* queue, std::string& err) {
  auto picked = queue->PickQueuedOperations(Background(), Time::Now(), kBatch);
  if (!picked) {
    err = Err(picked.error());
    return -1;
  }
  return static_cast<std::int64_t>(picked->size());
}

// Claims up to 100 operations in one call, then ends them one at a time, so a full batch costs 101
// calls. If one of them fails, the step returns -1 and the operations it had already ended are not
// added to the count.
std::int64_t DrainBatch(OperationStore*, OperationQueueStore* queue, std::string& err) {
  auto picked = queue->PickQueuedOperations(Background(), Time::Now(), kBatch);
  if (!picked) {
    err = Err(picked.error());
    return -1;
  }
  for (const core::Operation& op : *picked) {
    if (auto ok = queue->SucceedRunningOperation(Background(), op.ID, Time::Now()); !ok) {
      err = Err(ok.error());
      return -1;
    }
  }
  return static_cast<std::int64_t>(picked->size());
}

}  // namespace

void RunDrain(int reps) {
  // All four counts divide kDrainOps evenly, as PgbenchDrain needs.
  for (int workers : {1, 2, 4, 8}) {
    std::vector<double> store, bench;
    for (int rep = 0; rep < reps; ++rep) {
      store.push_back(StoreDrain(workers));
      bench.push_back(PgbenchDrain(workers));
      std::printf("drain workers=%d rep=%d store=%.0f ops/s pgbench=%.0f ops/s\n", workers, rep,
                  store.back(), bench.back());
      std::fflush(stdout);
    }
    // The ratio is store over pgbench, so a value above 1 means the store is faster.
    const double s = Median(store), b = Median(bench);
    g_lines.push_back({"queue drain", "PickQueuedOperation+SucceedOperation", workers, s, b, s / b,
                       ">= 0.90", s / b >= 0.90});
  }
  // One script serves all worker counts, so it can go only after the last of them.
  std::remove(g_pgbench_script.c_str());
}

// Batch claims (PickQueuedOperations of 100) against single claims (PickQueuedOperation), and
// the drain with batch claims and one-statement successes against the drain of section 2
// (PickQueuedOperation, SucceedOperation), repetitions interleaved with the side that goes
// first alternating.
void RunBatch(int reps) {
  for (int workers : {1, kMaxThreads}) {
    std::vector<double> claimBatch, claimOne, drainBatch, drainOne;
    for (int rep = 0; rep < reps; ++rep) {
      const bool batchFirst = rep % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        // Exactly one side runs for each k. In repetition 0 the batch side runs at k = 0 and the
        // single side at k = 1; in repetition 1 the order is reversed. Every vector therefore
        // gains one figure per repetition.
        if ((k == 0) == batchFirst) {
          claimBatch.push_back(Drain(workers, "batch claim", ClaimBatch, false));
          drainBatch.push_back(Drain(workers, "batch drain", DrainBatch, true));
        } else {
          claimOne.push_back(Drain(workers, "single claim", ClaimOne, false));
          drainOne.push_back(StoreDrain(workers));
        }
      }
      std::printf(
          "batch workers=%d rep=%d claim batch=%.0f single=%.0f ops/s, drain batch=%.0f "
          "single=%.0f ops/s\n",
          workers, rep, claimBatch.back(), claimOne.back(), drainBatch.back(), drainOne.back());
      std::fflush(stdout);
    }
    const double cb = Median(claimBatch), co = Median(claimOne);
    const double db = Median(drainBatch), dO = Median(drainOne);
    // Judged on the absolute batch rate; the ratio to single claims is only reported. The drain
    // below is judged on its ratio.
    g_lines.push_back({"batch claim", "PickQueuedOperations(100)", workers, cb, co, cb / co,
                       ">= 20000/s", cb >= 20000});
    g_lines.push_back({"batch drain", "PickQueuedOperations(100)+SucceedRunning", workers, db, dO,
                       db / dO, ">= 2.00", db / dO >= 2.0});
  }
}

}  // namespace storebench

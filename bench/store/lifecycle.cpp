// Section 12, lifecycle: in a schema of its own with the lifecycle migration (whose trigger
// counts the attempts of every claim, the contract's batch pick included, so that both sides pay
// for it), the batch drain that ends each batch in one statement (ClaimOperations(100), then
// SucceedClaims) against the batch drain of section 3 (PickQueuedOperations(100), then
// SucceedRunningOperation for each: one compare-and-set per operation), at 1 and 8 workers, and
// as a value against the same drain with each end and its event in one unit; and
// the claim of due work with 1,000,000 waiting operations not yet due against 1,000, its plan
// printed, which must read an index and never scan the table.
#include "velk/storage/lifecycle.hpp"
#include "bench/store/harness.hpp"
#include "storage/lifecycle/lifecycle_statements.hpp"

namespace storebench {

namespace {

constexpr const char* kSchema = "bench_lifecycle";
constexpr std::int64_t kDrainOps = 20000;
constexpr std::int64_t kBatch = 100;

std::unique_ptr<PgStore> g_lc;
std::string g_lcURL, g_lcMigration;

void InLifecycleSchema(const std::function<void()>& fn) {
  Sql(fmt::format("SET search_path TO {}", kSchema));
  fn();
  Sql("SET search_path TO public");
}

void Prepare(const std::string& migration) {
  Sql(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", kSchema));
  Sql(fmt::format("CREATE SCHEMA {}", kSchema));
  g_lcURL = WithParam(g_url, fmt::format("pool_max_conns={}&search_path={}", kMaxThreads, kSchema));
  g_lcMigration = migration;
  g_lc = OpenStore(g_lcURL, migration);
  for (std::string_view m :
       {RecoveryMigration(), OutboundMigration(), LifecycleMigration(), BatchAttemptsMigration()}) {
    if (velk::Error err = g_lc->ApplyMigration(Background(), m)) {
      Die(fmt::format("lifecycle schema: migration: {}", err.Message()));
    }
  }
  InLifecycleSchema([] {
    Sql(
        fmt::format("INSERT INTO repos (id, name, remote_url, default_branch, workspace_root) "
                    "VALUES ('{}', 'bench', 'https://git.example.test/bench.git', 'main', '/w')",
                    kRepo));
  });
  Warm(*g_lc, kMaxThreads);
}

void ResetQueue() {
  InLifecycleSchema([] {
    // The events too: a drain's event ids repeat in the next one, where the batch end's insert
    // would find each taken and skip it.
    Sql("TRUNCATE operations, operation_events CASCADE");
    InsertQueued(kDrainOps, "d");
    Sql("VACUUM ANALYZE operations");
    // operation_attempts is left unanalyzed: statistics of the table while empty make every
    // connection plan the attempt trigger's update as a scan, kept while the drain fills the
    // table with 20,000 rows, so that each end reads all the attempts before it (a live table
    // holds its history, and autovacuum analyzes it as it grows).
  });
}

// Operations per second that `workers` threads drain off a fresh queue of kDrainOps, each
// calling `step` until it reports nothing left (`step` returns how many it ended, or -1 with
// `err` set); every operation must end succeeded.
double Drain(int workers, const char* who,
             const std::function<std::int64_t(PgStore&, int, std::string&)>& step) {
  ResetQueue();
  std::atomic<std::int64_t> done{0};
  const double secs = TimedSteps(workers, who, [&](int w, std::string& err) {
    const std::int64_t n = step(*g_lc, w, err);
    if (n > 0) done += n;
    return n;
  });
  InLifecycleSchema([&] {
    const std::string ok = Scalar("SELECT count(*) FROM operations WHERE state = 'succeeded'");
    const std::string attempts = Scalar(
        "SELECT count(*) FROM operation_attempts WHERE outcome = 'succeeded' AND attempt = 1");
    if (done.load() != kDrainOps || ok != std::to_string(kDrainOps) || attempts != ok) {
      Die(fmt::format("{} with {} workers: {} ended, {} succeeded, {} attempts recorded", who,
                      workers, done.load(), ok, attempts));
    }
  });
  return static_cast<double>(done.load()) / secs;
}

// Today's batch drain: a batch pick, then `end` for each operation picked.
std::int64_t PickAndEndEach(PgStore& s, std::string& err,
                            const std::function<velk::Error(const core::Operation&)>& end) {
  auto picked = s.OperationQueue()->PickQueuedOperations(Background(), Time::Now(), kBatch);
  if (!picked) {
    err = Err(picked.error());
    return -1;
  }
  for (const core::Operation& op : *picked) {
    if (const velk::Error e = end(op)) {
      err = Err(e);
      return -1;
    }
  }
  return static_cast<std::int64_t>(picked->size());
}

// One compare-and-set per operation.
std::int64_t PickAndSucceedEach(PgStore& s, int, std::string& err) {
  return PickAndEndEach(s, err, [&](const core::Operation& op) {
    auto ok = s.OperationQueue()->SucceedRunningOperation(Background(), op.ID, Time::Now());
    return ok ? velk::Error() : ok.error();
  });
}

// As a worker that announces its ends writes it: each operation's compare-and-set and its event
// in one unit, as the batch end appends one per operation in its statement.
std::int64_t PickAndSucceedEachInAUnit(PgStore& s, int, std::string& err) {
  return PickAndEndEach(s, err, [&](const core::Operation& op) {
    const OperationEvent ev{.OperationID = op.ID,
                            .Event = {.ID = op.ID + "-succeeded",
                                      .Type = "operation.succeeded",
                                      .Subject = op.ID,
                                      .Payload = kPayload}};
    return s.Transact(Background(), [&](UnitStores& unit) {
      auto done = unit.OperationQueue()->SucceedRunningOperation(Background(), op.ID, Time::Now());
      if (!done) return done.error();
      return unit.OperationEvents()->AppendEvent(Background(), ev);
    });
  });
}

// The batch end: a claim of 100, then the whole batch succeeded in one statement.
std::int64_t ClaimAndSucceedBatch(PgStore& s, int worker, std::string& err) {
  OperationLifecycleStore* lc = s.OperationLifecycle();
  auto claimed = lc->ClaimOperations(
      Background(),
      {.Now = Time::Now(), .Limit = kBatch, .Worker = fmt::format("bench-{}", worker)});
  if (!claimed) {
    err = Err(claimed.error());
    return -1;
  }
  if (claimed->empty()) return 0;
  std::vector<OperationClaim> claims;
  claims.reserve(claimed->size());
  for (const ClaimedOperation& c : *claimed) claims.push_back(c.Claim);
  auto ended = lc->SucceedClaims(Background(), claims, Time::Now());
  if (!ended) {
    err = Err(ended.error());
    return -1;
  }
  if (!ended->Refused.empty()) {
    err = fmt::format("{} claims refused", ended->Refused.size());
    return -1;
  }
  return static_cast<std::int64_t>(ended->Moved.size());
}

// The batch end against today's batch drain (the goal's row), and as a value against the same
// drain with each end's event appended in its unit: the batch end's statement appends one too.
// The three sides take turns, the first rotating from one repetition to the next. Each side
// drains once untimed first at each number of workers: a connection plans a prepared statement
// afresh for its first five calls, and without the warm-up the side that went first with 8
// workers paid that for seven new connections (a fifth of each connection's batch calls).
void RunBatchEnd(int reps) {
  for (int workers : {1, kMaxThreads}) {
    struct Side {
      const char* who;
      std::int64_t (*step)(PgStore&, int, std::string&);
      std::vector<double> rates;
    };
    std::array<Side, 3> sides{{{"batch end drain", ClaimAndSucceedBatch, {}},
                               {"batch drain", PickAndSucceedEach, {}},
                               {"batch drain with events", PickAndSucceedEachInAUnit, {}}}};
    for (const Side& side : sides) (void)Drain(workers, side.who, side.step);
    for (int rep = 0; rep < reps; ++rep) {
      for (int k = 0; k < 3; ++k) {
        Side& side = sides[(rep + k) % 3];
        side.rates.push_back(Drain(workers, side.who, side.step));
      }
      std::printf(
          "batch end workers=%d rep=%d batch end=%.0f ops/s one per operation=%.0f ops/s "
          "one unit with its event per operation=%.0f ops/s\n",
          workers, rep, sides[0].rates.back(), sides[1].rates.back(), sides[2].rates.back());
      std::fflush(stdout);
    }
    const double b = Median(sides[0].rates), e = Median(sides[1].rates), u = Median(sides[2].rates);
    // The goal is the 8 workers' row; at one worker the row is a measurement.
    const bool goal = workers == kMaxThreads;
    g_lines.push_back({"batch end", "ClaimOperations(100)+SucceedClaims", workers, b, e, b / e,
                       goal ? ">= 2.00" : "-", !goal || b / e >= 2.0});
    g_lines.push_back({"batch end", "the same against a unit with its event (value)", workers, b, u,
                       b / u, "-", true});
  }
}

// ---- the claim of due work over many waiting operations not yet due ----

constexpr std::int64_t kFewWaiting = 1000;
constexpr std::int64_t kManyWaiting = 1000000;
constexpr std::int64_t kDueClaims = 300;
// Claims made before the timed ones on the store's fresh connections.
constexpr std::int64_t kWarmClaims = 20;

// `n` waiting operations due from a day on, and (kWarmClaims + kDueClaims) * 10 due ones (one
// call claims 10).
void LoadWaiting(std::int64_t n) {
  InLifecycleSchema([n] {
    Sql("TRUNCATE operations CASCADE");
    Sql(fmt::format(
        "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at, "
        "due_at) SELECT 'w' || g, '{}', 'fetch', 'waiting', 'bench', now(), now(), "
        "now() + interval '1 day' + g * interval '1 millisecond' FROM generate_series(1, {}) AS g",
        kRepo, n));
    Sql(fmt::format(
        "INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at, "
        "due_at) SELECT 'due' || g, '{}', 'fetch', 'waiting', 'bench', now(), now(), "
        "now() - interval '1 hour' + g * interval '1 microsecond' "
        "FROM generate_series(1, {}) AS g",
        kRepo, (kWarmClaims + kDueClaims) * 10));
    Sql("VACUUM ANALYZE operations");
  });
  // Connections of their own for each load: the server keeps one plan of the claim per
  // connection once its first calls showed that planning each call gains nothing, and compares
  // later plans with the costs those first calls saw. Connections that made their first claims
  // on a small table would plan every claim on the large one afresh for thousands of calls (a
  // live table grows slowly beside connections that come and go; this one is swapped at once).
  g_lc->Close();
  g_lc = OpenStore(g_lcURL, g_lcMigration);
  OperationLifecycleStore* lc = g_lc->OperationLifecycle();
  for (std::int64_t i = 0; i < kWarmClaims; ++i) {
    auto claimed =
        lc->ClaimOperations(Background(), {.Now = Time::Now(), .Limit = 10, .Worker = "warm"});
    if (!claimed || claimed->size() != 10) Die("due claim: warming the connection");
  }
}

// Microseconds per ClaimOperations(10) of due work, over kDueClaims calls.
double TimeDueClaims() {
  OperationLifecycleStore* lc = g_lc->OperationLifecycle();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < kDueClaims; ++i) {
    auto claimed =
        lc->ClaimOperations(Background(), {.Now = Time::Now(), .Limit = 10, .Worker = "bench"});
    if (!claimed) Die(fmt::format("due claim: {}", Err(claimed.error())));
    if (claimed->size() != 10) Die(fmt::format("due claim: {} claimed", claimed->size()));
    for (const ClaimedOperation& c : *claimed) {
      if (!c.Claim.ID.starts_with("due")) Die("due claim took " + c.Claim.ID + ", not yet due");
    }
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return us / static_cast<double>(kDueClaims);
}

// The claim's plan with the large set loaded (for all types: the types' parameter NULL); true
// when no step scans the operations table.
bool ExplainClaim() {
  bool indexed = true;
  InLifecycleSchema([&] {
    const std::string now = Now();
    const std::string text = "EXPLAIN " + std::string(kClaimOperationsSQL);
    const char* params[] = {now.c_str(), "10", "bench", nullptr};
    PGresult* r = PQexecParams(g_admin.pg, text.c_str(), 4, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
    std::printf("\nEXPLAIN (%s, %lld waiting not yet due) %s\n", kSchema,
                static_cast<long long>(kManyWaiting), std::string(kClaimOperationsSQL).c_str());
    for (int i = 0; i < PQntuples(r); ++i) {
      const std::string line = PQgetvalue(r, i, 0);
      std::printf("  %s\n", line.c_str());
      if (line.find("Seq Scan on operations") != std::string::npos) indexed = false;
    }
    PQclear(r);
  });
  return indexed;
}

void RunDueClaims(int reps) {
  std::vector<double> few, many;
  bool indexed = true;
  for (const std::int64_t n : {kFewWaiting, kManyWaiting}) {
    auto& out = n == kFewWaiting ? few : many;
    for (int rep = 0; rep < reps; ++rep) {
      LoadWaiting(n);
      if (n == kManyWaiting && rep == 0) indexed = ExplainClaim();
      out.push_back(TimeDueClaims());
    }
    std::printf("due claim: %lld waiting not yet due: %.1f us per ClaimOperations(10)\n",
                static_cast<long long>(n), Median(out));
    std::fflush(stdout);
  }
  const double m = Median(many), f = Median(few);
  g_lines.push_back({"due claim", "ClaimOperations(10), index plan", 1, m, f, m / f, "<= 1.50",
                     indexed && m / f <= 1.5});
  if (!indexed) std::printf("due claim: the plan scans the operations table\n");
}

}  // namespace

void RunLifecycle(int reps, const std::string& migration) {
  Prepare(migration);
  RunBatchEnd(reps);
  RunDueClaims(std::max(3, reps));
  g_lc->Close();
  g_lc.reset();
  Sql(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", kSchema));
}

}  // namespace storebench

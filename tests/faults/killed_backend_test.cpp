// Killed backends: eight workers use the queue, the leases and the outbox while another thread
// terminates random backends of their pool every few tens of milliseconds. No work is lost or
// handed out twice, every outcome a caller was not told is accounted for, no call outlasts its
// deadline by more than a second, and the pool serves calls normally once the storm is over.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/faults/faults_fixture.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::faults {
namespace {

using storage::PgStore;

// Runs store calls from eight threads while their database sessions are being terminated, then
// reconciles what the callers saw with what the tables hold. The store's sessions carry the schema
// name as application_name, and each test hands that name to BackendKiller, while the final counts
// go through the schema's admin pool. A failed write is ambiguous: completions and releases are
// settled by reading the row back, appends by meeting their own duplicate key. Failed claims are
// only counted, and that count bounds the rows left running or leased. Workers are joined before
// the killer stops, and the tables are compared after that.
constexpr int kWorkers = 8;
// Must not exceed 10000, because ids have four digits and the final patterns match exactly four.
// For 10000 itself, lpad would cut the number to 1000 and repeat an id, while fmt's {:04} would
// give five digits.
constexpr int kItems = 2000;
// Retries of one call whose outcome a dead connection hid; far more than a storm needs.
constexpr int kMaxAttempts = 50;
// A worker that is still busy after this long has met a fault the test does not expect.
constexpr auto kWallLimit = 120s;

// gtest builds a new fixture object for each test, so counters, samples and the longest call of
// one storm do not leak into the next.
class KilledBackends : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, which is why the tests dereference
  // store_ without checking it.
  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    app_ = schema_.name();
    // The pool is as large as the number of workers, so eight concurrent calls can each have a
    // connection.
    auto store = storage::NewPgStore(
        Background(),
        DSNWith(schema_, fmt::format("application_name={}&pool_max_conns={}", app_, kWorkers)),
        velk::testing::InitialMigration());
    ASSERT_TRUE(store) << errorOf(store).Message();
    store_ = std::move(*store);
    ASSERT_FALSE(
        store_->Repos()->CreateRepo(Background(), {.ID = "repo-a",
                                                   .Name = "Repo A",
                                                   .RemoteURL = "ssh://example.invalid/a.git",
                                                   .DefaultBranch = "main",
                                                   .WorkspaceRoot = "/workspaces/a"}));
  }

  // The argument is pasted right after the schema name, so it may carry a WHERE clause as well as
  // a table name; pass only literals. The result starts at -1, which count(*) cannot return.
  std::int64_t count(const std::string& fromWhere) {
    std::int64_t n = -1;
    const Error err = schema_.admin()
                          .QueryRow(Background(), fmt::format("SELECT count(*) FROM \"{}\".{}",
                                                              schema_.name(), fromWhere))
                          .Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  // Runs `body(worker)` on eight threads at once and joins them.
  template <typename F>
  void runWorkers(F body) {
    // The vector's destructor joins the threads before `body` goes out of scope, so capturing it
    // by reference is sound. The index is captured by value because the loop goes on changing it.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) workers.emplace_back([&body, w] { body(w); });
  }

  // Takes mu_, which is not recursive, so a caller must not already hold it. The set keeps up to
  // five distinct messages; repeats do not use up the room.
  void checkErrorSeen(const Error& err) {
    EXPECT_FALSE(err.Message().empty());
    std::lock_guard lock(mu_);
    if (samples_.size() < 5) samples_.insert(err.Message());
  }

  // Reads samples_ without the lock, so call it only after runWorkers has joined its threads.
  void printSamples() {
    for (const std::string& s : samples_) std::printf("  error seen: %s\n", s.c_str());
  }

  // Declared before store_ and therefore destroyed after it: the store goes away while its schema
  // object still exists.
  velk::testing::PgSchema schema_;
  std::string app_;
  std::unique_ptr<PgStore> store_;
  // Calls made through this clock are timed across all workers. With a 2000 ms deadline, the
  // closing check of each test allows the longest one 3000 ms.
  CallClock clock_{2000ms};
  // Guards samples_ and also the pickedBy and holders maps inside the tests.
  std::mutex mu_;
  std::set<std::string> samples_;
};

// Looked at between items, so a call or retry loop in progress is not cut short. Workers that
// leave early show up later as rows to drain or as totals below kItems.
bool pastWallLimit(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start > kWallLimit;
}

// Accounts for each operation as either handed to a caller or claimed by a pick whose answer was
// lost. The ids handed out are kept in pickedBy and compared with the rows still running at the
// end.
TEST_F(KilledBackends, QueueEveryOperationOnceEachSucceededOrClaimDied) {
  // generate_series includes both ends, so 0 to 1999 yields 2000 rows, op-0000 to op-1999.
  auto seeded = schema_.admin().Exec(
      Background(),
      fmt::format("INSERT INTO \"{}\".operations (id, repo_id, type, state, created_by) "
                  "SELECT format('op-%s', lpad(i::text, 4, '0')), 'repo-a', 'clone', 'queued', "
                  "'seed' FROM generate_series(0, {}) AS i",
                  schema_.name(), kItems - 1));
  ASSERT_TRUE(seeded) << errorOf(seeded).Message();
  storage::OperationStore& ops = *store_->Operations();

  std::map<std::string, int> pickedBy;  // guarded by mu_
  std::atomic<int> pickErrors{0}, succeedHidden{0}, otherErrors{0};
  const auto start = std::chrono::steady_clock::now();
  // Drives one picked operation to succeeded. After an error it reads the row: succeeded means the
  // failed call had committed, running means it had not and the call is repeated.
  auto succeed = [&](const std::string& id) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      auto done =
          clock_([&](const Context& c) { return ops.SucceedOperation(c, id, Time::Now()); });
      if (done) return;
      checkErrorSeen(done.error());
      otherErrors.fetch_add(1);
      // The answer may have died after the server committed: read the row to know.
      for (int read = 0; read < kMaxAttempts; ++read) {
        auto cur = clock_([&](const Context& c) { return ops.GetOperation(c, id); });
        // A failed read says nothing about the row, so it is simply read again, without being
        // counted as an error.
        if (!cur) continue;
        if (cur->State == core::OperationState::Succeeded()) {
          succeedHidden.fetch_add(1);
          return;
        }
        // The fatal form returns from this lambda only; the worker then goes on to pick its next
        // operation.
        ASSERT_EQ(cur->State, core::OperationState::Running()) << id;
        break;
      }
    }
    ADD_FAILURE() << "could not succeed " << id;
  };
  {
    BackendKiller killer(schema_.admin(), app_);
    runWorkers([&](int w) {
      while (!pastWallLimit(start)) {
        auto got =
            clock_([&](const Context& c) { return ops.PickQueuedOperation(c, Time::Now()); });
        if (!got) {
          // The claim may have committed, but without an answer the worker has no id to look up.
          // It is counted here and settled against the running rows at the end.
          checkErrorSeen(got.error());
          pickErrors.fetch_add(1);
          continue;
        }
        // An empty queue ends this worker, although a claim still in flight elsewhere may roll
        // back and queue its row again. The drain after the storm picks those up.
        if (!got->has_value()) return;
        const std::string id = (*got)->ID;
        EXPECT_EQ((*got)->State, core::OperationState::Running());
        {
          // The scope ends before succeed() runs, because that may call checkErrorSeen, which
          // locks the same mutex. On a duplicate, emplace keeps the old entry, so the message can
          // name the first worker.
          std::lock_guard lock(mu_);
          auto [it, fresh] = pickedBy.emplace(id, w);
          EXPECT_TRUE(fresh) << id << " picked by worker " << it->second << " and worker " << w;
        }
        succeed(id);
      }
    });
    // Stopped before the drain, where a single failed call ends the test.
    killer.Stop();
    std::printf("killed %d backends; %d pick errors, %d other errors, %d hidden succeeds\n",
                killer.kills(), pickErrors.load(), otherErrors.load(), succeedHidden.load());
    EXPECT_GT(killer.kills(), 0) << "the storm never hit a backend";
    EXPECT_EQ(killer.failures(), 0);
  }
  printSamples();

  // After the storm every call succeeds; what is left queued (claims rolled back) drains.
  for (;;) {
    auto got = clock_([&](const Context& c) { return ops.PickQueuedOperation(c, Time::Now()); });
    ASSERT_TRUE(got) << got.error().Message();
    if (!got->has_value()) break;
    std::lock_guard lock(mu_);
    // Worker -1 marks operations drained here. A failed insert means the id had already been
    // handed to someone.
    EXPECT_TRUE(pickedBy.emplace((*got)->ID, -1).second) << (*got)->ID << " picked twice";
    auto done = ops.SucceedOperation(Background(), (*got)->ID, Time::Now());
    ASSERT_TRUE(done) << done.error().Message();
  }

  EXPECT_EQ(count("operations"), kItems);
  EXPECT_EQ(count("operations WHERE id ~ '^op-[0-9]{4}$'"), kItems);
  EXPECT_EQ(count("operations WHERE state NOT IN ('succeeded', 'running')"), 0);
  // Running: claimed on the server, but the answer died with the connection.
  auto running = schema_.admin().Query(
      Background(),
      fmt::format("SELECT id FROM \"{}\".operations WHERE state='running'", schema_.name()));
  ASSERT_TRUE(running) << running.error().Message();
  int claimsDied = 0;
  while (running->Next()) {
    std::string id;
    ASSERT_FALSE(running->Scan({&id}));
    EXPECT_FALSE(pickedBy.contains(id)) << id << " was handed to a worker and is still running";
    ++claimsDied;
  }
  std::printf("%d operations succeeded, %d running because their claim died\n", kItems - claimsDied,
              claimsDied);
  // An upper bound, not an equality: a pick can also fail without having claimed anything.
  EXPECT_LE(claimsDied, pickErrors.load());
  // The two groups must cover everything without overlap: with 3 claims lost, pickedBy has to hold
  // 1997 ids.
  EXPECT_EQ(pickedBy.size() + claimsDied, static_cast<std::size_t>(kItems));
  EXPECT_LE(clock_.longest(), clock_.deadline() + 1s);
  std::printf("longest call: %lld ms\n", static_cast<long long>(clock_.longest().count()));
}

// Tracks who holds which slot while leases are taken and given back, then balances the slots:
// those not available at the end must be explained by failed acquisitions.
TEST_F(KilledBackends, LeasesNeverHeldTwiceAndLostAcquiresCounted) {
  // Twice the number of workers, so some slots can be lost to unanswered acquisitions before
  // workers begin to find none.
  constexpr int kSlots = 16;
  storage::WorkspaceLeaseStore& leases = *store_->WorkspaceLeases();
  for (int s = 0; s < kSlots; ++s) {
    ASSERT_FALSE(leases.SaveLease(Background(), {.ID = fmt::format("lease-{:02}", s),
                                                 .RepoID = "repo-a",
                                                 .Slot = fmt::format("slot-{:02}", s),
                                                 .Path = fmt::format("/workspaces/a/{}", s),
                                                 .State = core::WorkspaceState::Available()}));
  }

  std::map<std::string, int> holders;  // slot -> worker, guarded by mu_
  std::atomic<int> next{0}, acquired{0}, acquireErrors{0}, empties{0}, releaseHidden{0};
  const auto start = std::chrono::steady_clock::now();
  {
    BackendKiller killer(schema_.admin(), app_);
    runWorkers([&](int w) {
      // The shared counter gives each number to one worker, and a number is spent whether or not a
      // slot was acquired. Stopping at the wall limit leaves numbers uncounted, which the sum
      // after the storm reveals.
      for (int seq = next++; seq < kItems && !pastWallLimit(start); seq = next++) {
        // A distinct instant per acquisition: its expiry tells this holding from any other.
        const Time now = Time::Unix(1'800'000'000 + seq, 0);
        // The instants passed span 1999 seconds, less than the one-hour lease, so no earlier
        // holding has run out by the time any later call names.
        auto got = clock_([&](const Context& c) {
          return leases.AcquireAvailableLease(c, "repo-a", now, std::chrono::hours(1));
        });
        if (!got) {
          checkErrorSeen(got.error());
          acquireErrors.fetch_add(1);
          continue;
        }
        if (!got->has_value()) {
          empties.fetch_add(1);
          continue;
        }
        acquired.fetch_add(1);
        const core::WorkspaceLease lease = **got;
        {
          std::lock_guard lock(mu_);
          auto [it, fresh] = holders.emplace(lease.Slot, w);
          EXPECT_TRUE(fresh) << lease.Slot << " held by worker " << it->second << " and " << w;
        }
        {
          // Erased before the release is sent. Once the release commits, another worker may
          // acquire the slot, and an entry still present would look like a double holding.
          std::lock_guard lock(mu_);
          holders.erase(lease.Slot);
        }
        bool released = false;
        for (int attempt = 0; attempt < kMaxAttempts && !released; ++attempt) {
          auto r = clock_([&](const Context& c) {
            return leases.ReleaseLease(c, lease.ID,
                                       {.OperationState = core::OperationState::Succeeded()});
          });
          if (r) {
            released = true;
            break;
          }
          checkErrorSeen(r.error());
          // The release names only the lease id, so repeating it blindly could hit a holding that
          // another worker has taken since. The row is read first to see whose it is.
          for (int read = 0; read < kMaxAttempts; ++read) {
            auto cur = clock_([&](const Context& c) { return leases.GetLease(c, lease.ID); });
            if (!cur) continue;
            // Still this holding (same expiry): the release did not happen; try again.
            if (cur->State == core::WorkspaceState::Leased() && cur->ExpiresAt == lease.ExpiresAt)
              break;
            // The row is no longer leased, or is leased with another expiry, so the release did
            // commit. Numbers 10 and 11, for example, pass instants one second apart and can be
            // told apart this way.
            releaseHidden.fetch_add(1);
            released = true;
            break;
          }
        }
        EXPECT_TRUE(released) << lease.ID;
      }
    });
    killer.Stop();
    std::printf(
        "killed %d backends; %d acquired, %d acquire errors, %d found none, %d hidden releases\n",
        killer.kills(), acquired.load(), acquireErrors.load(), empties.load(),
        releaseHidden.load());
    EXPECT_GT(killer.kills(), 0) << "the storm never hit a backend";
    EXPECT_EQ(killer.failures(), 0);
  }
  printSamples();
  // Each number ends in exactly one of the three counters.
  EXPECT_EQ(acquired + acquireErrors + empties, kItems);

  // Leased now: acquisitions the server committed whose answer died. Nothing frees them.
  const std::int64_t lost = count("workspace_leases WHERE state='leased'");
  std::printf("%lld slots leased by acquisitions whose answer was lost\n",
              static_cast<long long>(lost));
  EXPECT_LE(lost, acquireErrors.load());
  EXPECT_EQ(count("workspace_leases"), kSlots);
  // No slot may be in a third state: with 3 lost, 13 must be available.
  EXPECT_EQ(count("workspace_leases WHERE state='available'") + lost, kSlots);

  // After the storm: a slot is acquired and released with no error.
  if (lost < kSlots) {
    auto got = clock_([&](const Context& c) {
      return leases.AcquireAvailableLease(c, "repo-a", Time::Now(), std::chrono::hours(1));
    });
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    auto r = leases.ReleaseLease(Background(), (*got)->ID,
                                 {.OperationState = core::OperationState::Succeeded()});
    EXPECT_TRUE(r) << errorOf(r).Message();
  }
  EXPECT_LE(clock_.longest(), clock_.deadline() + 1s);
  std::printf("longest call: %lld ms\n", static_cast<long long>(clock_.longest().count()));
}

// Relies on ids chosen by the caller: resending the same id cannot store a second event, so a lost
// answer is settled by the retry itself.
TEST_F(KilledBackends, OutboxNoEventLostOrDuplicated) {
  storage::OperationEventStore& events = *store_->OperationEvents();
  std::atomic<int> next{0}, appendHidden{0}, errors{0};
  const auto start = std::chrono::steady_clock::now();
  auto append = [&](const std::string& id) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      const Error err = clock_([&](const Context& c) {
        return events.AppendEvent(
            c, {.Event = {.ID = id, .Type = "op.test", .Subject = "s", .Payload = R"({"n":1})"}});
      });
      if (!err) return true;
      const auto* record = err.As<pg::ServerError>();
      // PostgreSQL reports a unique violation as 23505. Each id belongs to one worker, so a
      // collision can only come from its own earlier attempt, never on attempt 0.
      if (record != nullptr && record->code == "23505") {
        // The id exists: an earlier attempt was stored though its answer was lost.
        EXPECT_GT(attempt, 0) << id << " existed before its first append";
        appendHidden.fetch_add(1);
        return true;
      }
      checkErrorSeen(err);
      errors.fetch_add(1);
    }
    return false;
  };
  {
    BackendKiller killer(schema_.admin(), app_);
    runWorkers([&](int) {
      for (int seq = next++; seq < kItems && !pastWallLimit(start); seq = next++) {
        const std::string id = fmt::format("ev-{:04}", seq);
        EXPECT_TRUE(append(id)) << id;
        bool marked = false;
        // There is no read-back here: the same id is marked until a call reports success, so a
        // mark that was stored but not answered has to be accepted when repeated.
        for (int attempt = 0; attempt < kMaxAttempts && !marked; ++attempt) {
          auto r =
              clock_([&](const Context& c) { return events.MarkPublished(c, id, Time::Now()); });
          marked = r.has_value();
          if (!marked) {
            checkErrorSeen(r.error());
            errors.fetch_add(1);
          }
        }
        EXPECT_TRUE(marked) << id;
      }
    });
    killer.Stop();
    std::printf("killed %d backends; %d errors, %d appends stored with a lost answer\n",
                killer.kills(), errors.load(), appendHidden.load());
    EXPECT_GT(killer.kills(), 0) << "the storm never hit a backend";
    EXPECT_EQ(killer.failures(), 0);
  }
  printSamples();

  // After the storm: an append and its publication succeed at the first attempt.
  EXPECT_FALSE(clock_([&](const Context& c) {
    return events.AppendEvent(
        c, {.Event = {.ID = "ev-after", .Type = "op.test", .Subject = "s", .Payload = "{}"}});
  }));
  auto marked =
      clock_([&](const Context& c) { return events.MarkPublished(c, "ev-after", Time::Now()); });
  EXPECT_TRUE(marked) << errorOf(marked).Message();

  // The extra row is ev-after, which the four-digit pattern below leaves out: 2001 rows in total,
  // 2000 matching. A lost event would lower both counts.
  EXPECT_EQ(count("operation_events"), kItems + 1);
  EXPECT_EQ(count("operation_events WHERE id ~ '^ev-[0-9]{4}$'"), kItems);
  EXPECT_EQ(count("operation_events WHERE published_at IS NULL"), 0);
  EXPECT_LE(clock_.longest(), clock_.deadline() + 1s);
  std::printf("longest call: %lld ms\n", static_cast<long long>(clock_.longest().count()));
}

}  // namespace
}  // namespace velk::faults

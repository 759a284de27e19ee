// A restarting server: the throwaway cluster is stopped and started again while eight workers
// create and read operations. During the outage calls fail with the store's wrapped errors and
// none outlasts its deadline by more than a second; afterwards the same pool serves every call
// again, each dead connection fails at most one call, and nothing reported created is missing.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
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
#include "velk/storage/pg_store.hpp"

namespace velk::faults {
namespace {

constexpr int kWorkers = 8;

// Runs a shell command; returns its output and whether it exited with 0.
std::pair<std::string, bool> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", false};
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  const int status = ::pclose(p);
  return {out, status == 0};
}

// The cluster of the server the tests use: "<version> <name>" from pg_lsclusters, found by the
// port in PGPORT; empty when this process cannot control it.
std::string findCluster(std::string& why) {
  const char* port = std::getenv("PGPORT");
  if (port == nullptr) {
    why = "PGPORT is not set (not inside scripts/with-postgres)";
    return "";
  }
  auto [out, ok] = run("pg_lsclusters --no-header");
  if (!ok) {
    why = "pg_lsclusters failed: " + out;
    return "";
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string version, name, p;
    f >> version >> name >> p;
    if (p == port) return version + " " + name;
  }
  why = fmt::format("no cluster on port {} in: {}", port, out);
  return "";
}

TEST(ServerRestart, PoolRecoversWithoutHangsOrLostWork) {
  std::string why;
  const std::string cluster = findCluster(why);
  if (cluster.empty()) GTEST_SKIP() << "cannot control the server: " << why;

  velk::testing::PgSchema schema;
  ASSERT_TRUE(schema.ok());
  auto opened = storage::NewPgStore(
      Background(), DSNWith(schema, fmt::format("pool_max_conns={}&connect_timeout=2", kWorkers)),
      velk::testing::InitialMigration());
  ASSERT_TRUE(opened) << errorOf(opened).Message();
  std::unique_ptr<storage::PgStore> store = std::move(*opened);
  ASSERT_FALSE(store->Repos()->CreateRepo(Background(), {.ID = "repo-a",
                                                         .Name = "Repo A",
                                                         .RemoteURL = "ssh://x.invalid/a",
                                                         .DefaultBranch = "main",
                                                         .WorkspaceRoot = "/w/a"}));
  storage::OperationStore& ops = *store->Operations();

  // Phases: 0 before the stop, 1 from the stop until the server answers again, 2 after.
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  std::array<std::atomic<int>, 3> oks{}, errs{};
  std::array<std::atomic<bool>, kWorkers> okAfter{};
  std::mutex mu;
  std::set<std::string> created;  // reported created; guarded by mu
  std::set<std::string> samples;  // guarded by mu
  CallClock clock(1000ms);

  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; !stop.load(); ++i) {
          const int p = phase.load();
          const std::string id = fmt::format("op-{}-{}", w, i);
          auto r = clock([&](const Context& c) {
            return ops.CreateOperation(c, {.ID = id,
                                           .RepoID = "repo-a",
                                           .Type = core::OperationType::Fetch(),
                                           .State = core::OperationState::Queued(),
                                           .CreatedBy = "w"});
          });
          if (r) {
            oks[p].fetch_add(1);
            if (p == 2) okAfter[w] = true;
            std::lock_guard lock(mu);
            created.insert(id);
            continue;
          }
          errs[phase.load()].fetch_add(1);
          const std::string m = r.error().Message();
          EXPECT_TRUE(m.starts_with("create operation: ")) << m;
          {
            std::lock_guard lock(mu);
            if (samples.size() < 6) samples.insert(m);
          }
          std::this_thread::sleep_for(5ms);
        }
      });
    }

    std::this_thread::sleep_for(300ms);
    phase = 1;
    auto [stopOut, stopped] = run("pg_ctlcluster " + cluster + " stop -m fast");
    EXPECT_TRUE(stopped) << stopOut;
    std::this_thread::sleep_for(1s);
    auto [startOut, started] = run("pg_ctlcluster " + cluster + " start");
    EXPECT_TRUE(started) << startOut;
    // The server answers again once the admin pool can run a statement (its own idle
    // connections died with the server, so a few attempts may fail first).
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = schema.admin().Exec(Background(), "SELECT 1").has_value();
      if (!up) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(up) << "the server did not come back";
    phase = 2;
    // Every worker gets a call through again, with a generous bound for a loaded machine.
    for (int i = 0; i < 300; ++i) {
      bool all = true;
      for (const auto& a : okAfter) all = all && a.load();
      if (all) break;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
  }

  std::printf("before: %d ok %d failed; outage: %d ok %d failed; after: %d ok %d failed\n",
              oks[0].load(), errs[0].load(), oks[1].load(), errs[1].load(), oks[2].load(),
              errs[2].load());
  for (const std::string& s : samples) std::printf("  error seen: %s\n", s.c_str());
  std::printf("longest call: %lld ms\n", static_cast<long long>(clock.longest().count()));

  EXPECT_GT(oks[0].load(), 0);
  EXPECT_EQ(errs[0].load(), 0);
  EXPECT_GT(errs[1].load(), 0) << "the outage was never seen";
  for (int w = 0; w < kWorkers; ++w) EXPECT_TRUE(okAfter[w].load()) << "worker " << w;
  // Each connection that died with the server may fail one call, no more.
  EXPECT_LE(errs[2].load(), kWorkers);
  EXPECT_LE(clock.longest(), clock.deadline() + 1s);

  // Calls in a row on the same pool all succeed, and nothing reported created is missing.
  for (int i = 0; i < 20; ++i) {
    auto got = ops.GetOperation(Background(), "op-0-0");
    ASSERT_TRUE(got) << got.error().Message();
  }
  auto listed = ops.ListOperations(Background(), "repo-a");
  ASSERT_TRUE(listed) << listed.error().Message();
  std::set<std::string> stored;
  for (const auto& op : *listed) stored.insert(op.ID);
  for (const std::string& id : created) EXPECT_TRUE(stored.contains(id)) << id << " lost";
}

}  // namespace
}  // namespace velk::faults

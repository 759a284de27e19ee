// The runtime with real processes (runner_process, beside this test): a runner killed with
// SIGKILL mid-handlers, SIGTERM under load, two runners sharing maintenance, and handlers that
// throw, ignore their context or never return.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/outbound/outbound_fixture.hpp"
#include "velk/storage/lifecycle.hpp"

namespace velk::runtime {
namespace {

using namespace std::chrono_literals;
using outbound::Child;

std::string RunnerPath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "runner_process" : (self.parent_path() / "runner_process").string();
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The value of a figure from the "metric NAME VALUE" lines a runner wrote at its stop; -1 when
// absent.
double Figure(const std::vector<std::string>& lines, const std::string& name) {
  for (const auto& l : lines) {
    const auto f = Fields(l);
    if (f.size() == 3 && f[0] == "metric" && f[1] == name) return std::stod(f[2]);
  }
  return -1;
}

std::size_t CountPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

class RunnerProcessTest : public outbound::OutboundProcessTest {
 protected:
  void SetUp() override {
    OutboundProcessTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::RecoveryMigration()));
    ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::LifecycleMigration()));
    ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::BatchAttemptsMigration()));
    ASSERT_FALSE(store_->Repos()->CreateRepo(ctx_, {.ID = "repo-a",
                                                    .Name = "Repo A",
                                                    .RemoteURL = "ssh://example.invalid/a.git",
                                                    .DefaultBranch = "main",
                                                    .WorkspaceRoot = "/workspaces/a"}));
  }

  void submit(const std::string& id, core::OperationType type) {
    auto r = store_->Operations()->CreateOperation(ctx_, {.ID = id,
                                                          .RepoID = "repo-a",
                                                          .Type = std::move(type),
                                                          .State = core::OperationState::Queued(),
                                                          .CreatedBy = "tester"});
    ASSERT_TRUE(r) << outbound::errorOf(r).Message();
  }

  void slots(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("slot-{}", i);
      ASSERT_FALSE(
          store_->WorkspaceLeases()->SaveLease(ctx_, {.ID = id,
                                                      .RepoID = "repo-a",
                                                      .Slot = id,
                                                      .Path = "/workspaces/" + id,
                                                      .State = core::WorkspaceState::Available()}));
    }
  }

  std::unique_ptr<Child> runner(std::map<std::string, std::string> env) {
    env["VELK_DATABASE_URL"] = schema_.DSN();
    auto c = std::make_unique<Child>(RunnerPath(), env);
    EXPECT_TRUE(c->WaitForLines(1, 20s)) << "the runner did not start";
    return c;
  }

  std::int64_t ops(const std::string& state) {
    return count(fmt::format("operations WHERE state = '{}'", state));
  }

  storage::OperationStatus status(const std::string& id) {
    auto s = store_->OperationLifecycle()->GetOperationStatus(ctx_, id);
    EXPECT_TRUE(s) << outbound::errorOf(s).Message();
    return s ? *s : storage::OperationStatus{};
  }

  // Operations whose handler began, from a runner's "begin" lines.
  static std::int64_t claimedBefore(const std::vector<std::string>& lines) {
    return static_cast<std::int64_t>(CountPrefix(lines, "begin"));
  }

  // Waits until the child wrote a line starting with `prefix`.
  bool waitFor(Child& c, std::string_view prefix, std::chrono::milliseconds limit) {
    return eventually([&] { return CountPrefix(c.Lines(), prefix) > 0; }, limit);
  }
};

// Killed mid-handlers, the runner leaves its claims and workspaces to maintenance: a second
// runner's maintainer rescues the operations (due again) and reclaims the leases (dirty, then
// cleaned), and every operation ends exactly once, with one success among its attempts.
TEST_F(RunnerProcessTest, SigkillMidHandlersEndsEveryOperationOnceAfterTheRescue) {
  constexpr int kOps = 12;
  slots(4);
  for (int i = 0; i < kOps; ++i)
    submit(fmt::format("op-{:02}", i), core::OperationType::AgentRun());
  auto a = runner({{"RT_WORK_MS", "400"}, {"RT_STALE_MS", "800"}, {"RT_LEASE_MS", "800"}});
  ASSERT_TRUE(eventually([&] { return CountPrefix(a->Lines(), "begin") >= 6; }, 20s));
  a->Kill(SIGKILL);
  ASSERT_NE(a->Wait(5s), -1);
  EXPECT_GT(ops("running"), 0) << "the kill should leave operations mid-handler";
  EXPECT_GT(count("workspace_leases WHERE state = 'leased'"), 0);

  auto b = runner({{"RT_WORK_MS", "50"},
                   {"RT_STALE_MS", "800"},
                   {"RT_LEASE_MS", "800"},
                   {"RT_MAINTAIN_MS", "100"}});
  ASSERT_TRUE(eventually([&] { return ops("succeeded") == kOps; }, 60s))
      << "succeeded " << ops("succeeded") << ", running " << ops("running") << ", waiting "
      << ops("waiting");
  for (int i = 0; i < kOps; ++i) {
    const std::string id = fmt::format("op-{:02}", i);
    auto attempts = store_->OperationLifecycle()->ListAttempts(ctx_, id);
    ASSERT_TRUE(attempts) << outbound::errorOf(attempts).Message();
    std::map<std::string, int> outcomes;
    for (const auto& at : *attempts) ++outcomes[at.Outcome];
    EXPECT_EQ(outcomes[std::string(storage::kAttemptSucceeded)], 1) << id;
    EXPECT_EQ(outcomes[std::string(storage::kAttemptRunning)], 0) << id;
  }
  // One succeeded event per operation: the end was announced once.
  EXPECT_EQ(count("operation_events WHERE type = 'operation.succeeded'"), kOps);
  // The dead runner's workspaces were reclaimed and cleaned; none is left leased to nobody.
  ASSERT_TRUE(
      eventually([&] { return count("workspace_leases WHERE state = 'available'") == 4; }, 10s))
      << "leased " << count("workspace_leases WHERE state = 'leased'") << ", dirty "
      << count("workspace_leases WHERE state = 'dirty'");
  b->Kill(SIGTERM);
  EXPECT_NE(b->Wait(10s), -1);
}

// SIGTERM under load: handlers that finish before the deadline end as usual, the others are
// interrupted and go back to the queue; nothing fails, nothing stays running, the process exits
// within deadline + AbandonAfter + a round trip, and a second runner finishes the rest.
TEST_F(RunnerProcessTest, SigtermUnderLoadLosesAndFailsNothing) {
  constexpr int kOps = 30;
  for (int i = 0; i < kOps; ++i) submit(fmt::format("op-{:02}", i), core::OperationType::Fetch());
  auto a = runner({{"RT_WORK_MS", "300"},
                   {"RT_CONCURRENCY", "4"},
                   {"RT_STOP_MS", "150"},
                   {"RT_ABANDON_MS", "500"}});
  ASSERT_TRUE(eventually([&] { return CountPrefix(a->Lines(), "end") >= 4; }, 20s));
  const auto signalled = std::chrono::steady_clock::now();
  a->Kill(SIGTERM);
  ASSERT_NE(a->Wait(10s), -1);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 150ms + 500ms + 1s)
      << "exit took " << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(ops("running"), 0);
  EXPECT_EQ(ops("failed"), 0);
  EXPECT_EQ(ops("waiting"), 0) << "an interrupted handler was counted as a failed attempt";
  EXPECT_EQ(ops("succeeded") + ops("queued"), kOps);
  const auto lines = a->Lines();
  ASSERT_EQ(CountPrefix(lines, "stopped"), 1u);
  // Never more handlers at once than slots: at most 4 begun and not ended.
  int open = 0;
  int most = 0;
  for (const auto& l : lines) {
    if (l.starts_with("begin")) most = std::max(most, ++open);
    if (l.starts_with("end")) --open;
  }
  EXPECT_LE(most, 4);
  // The figures agree with the table: every claim ended as a success or a give-back. A claim
  // that the stop overtook before its handler began is given back unstarted, so the claims
  // (not the handlers begun) are what the queued rows are counted against.
  const double succeeded = Figure(lines, R"(velk_runtime_operations_total{event="succeeded"})");
  const double givenBack = Figure(lines, R"(velk_runtime_operations_total{event="given_back"})");
  const double claimed = Figure(lines, R"(velk_runtime_operations_total{event="claimed"})");
  EXPECT_EQ(succeeded, static_cast<double>(ops("succeeded")));
  EXPECT_EQ(givenBack, static_cast<double>(ops("queued")) - (kOps - claimed));
  EXPECT_EQ(claimed, succeeded + givenBack);
  EXPECT_LE(static_cast<double>(claimedBefore(lines)), claimed);
  EXPECT_EQ(Figure(lines, "velk_runtime_handler_duration_seconds_count"),
            static_cast<double>(claimedBefore(lines)));
  EXPECT_EQ(Figure(lines, "velk_runtime_slots_busy"), 0);

  auto b = runner({{"RT_WORK_MS", "10"}});
  EXPECT_TRUE(eventually([&] { return ops("succeeded") == kOps; }, 30s));
  b->Kill(SIGTERM);
  EXPECT_NE(b->Wait(10s), -1);
}

// Two runners with maintainers: rounds run in one of them at a time (the other only tries the
// lock), and when the leader is killed the other takes over within the interval and a round
// trip.
TEST_F(RunnerProcessTest, MaintenanceRunsInOneRunnerAndMovesWhenTheLeaderDies) {
  const std::map<std::string, std::string> env = {{"RT_MAINTAIN_MS", "100"}};
  auto a = runner(env);
  auto b = runner(env);
  ASSERT_TRUE(eventually(
      [&] { return CountPrefix(a->Lines(), "round") + CountPrefix(b->Lines(), "round") >= 10; },
      20s));
  const bool aLeads = CountPrefix(a->Lines(), "leader 1") == 1;
  Child& leader = aLeads ? *a : *b;
  Child& other = aLeads ? *b : *a;
  EXPECT_EQ(CountPrefix(leader.Lines(), "leader 1"), 1u);
  EXPECT_EQ(CountPrefix(other.Lines(), "leader 1"), 0u);
  EXPECT_EQ(CountPrefix(other.Lines(), "round"), 0u) << "the follower ran maintenance";

  leader.Kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_NE(leader.Wait(5s), -1);
  ASSERT_TRUE(waitFor(other, "leader 1", 10s)) << "no takeover";
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, 100ms + 1s) << "takeover took " << std::chrono::duration<double>(took).count()
                              << " s";
  ASSERT_TRUE(waitFor(other, "round", 5s));
  // Observed, not assumed: no round of one process overlaps a round of the other.
  std::vector<std::pair<std::int64_t, std::int64_t>> ra, rb;
  for (auto [child, out] : {std::pair{a.get(), &ra}, std::pair{b.get(), &rb}}) {
    for (const auto& l : child->Lines()) {
      const auto f = Fields(l);
      if (f.size() == 3 && f[0] == "round") out->push_back({std::stoll(f[1]), std::stoll(f[2])});
    }
  }
  for (const auto& x : ra) {
    for (const auto& y : rb) {
      EXPECT_TRUE(x.second < y.first || y.second < x.first) << "rounds overlap";
    }
  }
  other.Kill(SIGTERM);
  EXPECT_NE(other.Wait(10s), -1);
}

// A handler that throws is a failed attempt with the exception's text, retried under its
// policy and failed once the attempts are used up, and the process lives on. At the stop, a
// handler that ignores its context and returns within AbandonAfter is recorded as it ended; one
// that never returns is left behind and its operation goes back to the queue, and the process
// exits within deadline + AbandonAfter + a round trip.
TEST_F(RunnerProcessTest, ThrowingIgnoringAndNeverReturningHandlers) {
  submit("throws", core::OperationType::Clone());
  submit("ignores", core::OperationType::Commit());
  submit("forever", core::OperationType::Push());
  auto a = runner({{"RT_IGNORE_MS", "1500"}, {"RT_STOP_MS", "100"}, {"RT_ABANDON_MS", "2500"}});
  ASSERT_TRUE(eventually([&] { return ops("failed") == 1; }, 20s));
  const auto thrown = status("throws");
  EXPECT_EQ(thrown.Operation.State, core::OperationState::Failed());
  EXPECT_EQ(thrown.AttemptsCounted, 2);
  EXPECT_NE(thrown.LastError.find("boom in throws"), std::string::npos) << thrown.LastError;
  ASSERT_TRUE(eventually(
      [&] {
        const auto l = a->Lines();
        return std::ranges::count(l, std::string("begin ignores 1")) == 1 &&
               std::ranges::count(l, std::string("begin forever 1")) == 1;
      },
      10s));
  const auto signalled = std::chrono::steady_clock::now();
  a->Kill(SIGTERM);
  ASSERT_NE(a->Wait(10s), -1);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 100ms + 2500ms + 1s);
  const auto lines = a->Lines();
  EXPECT_EQ(CountPrefix(lines, "stopped 0 1 1 1"), 1u) << lines.back();
  EXPECT_EQ(status("ignores").Operation.State, core::OperationState::Succeeded());
  const auto forever = status("forever");
  EXPECT_EQ(forever.Operation.State, core::OperationState::Queued());
  EXPECT_EQ(forever.AttemptsCounted, 0) << "a give-back counts no attempt";
}

}  // namespace
}  // namespace velk::runtime

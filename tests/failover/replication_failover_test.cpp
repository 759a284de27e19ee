// Failover on real streaming replication, under load (tests/failover/failover_load.hpp): a
// standby made by pg_basebackup, asynchronous or synchronous, promoted by hand after the
// primary is stopped with -m immediate; and a failover orchestrated by pg_auto_failover.
// Every call ends within its deadline; nothing is handed to two workers unless its first pick
// was acknowledged by the old primary and lost with it; with a synchronous standby nothing
// acknowledged is lost and nothing is picked twice. The losses of the asynchronous mode are
// printed, not hidden.
//
// The standby cut off before the kill makes the losses certain: in asynchronous mode the
// primary goes on acknowledging what the standby never receives, and the comparison must find
// those writes missing (which shows that it sees a loss when there is one); in synchronous mode
// the primary cannot acknowledge a commit the standby did not confirm: callers wait until their
// deadline, the cancel ends the wait on a commit the server has made locally, and the layer
// reports that call failed, never done. Nothing acknowledged is lost.
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/failover/failover_load.hpp"
#include "tests/failover/replication_fixture.hpp"

namespace velk::failover {
namespace {

// What holds in every mode.
void ExpectCommon(const Figures& f) {
  EXPECT_EQ(f.overDeadline, 0) << "a call outlasted its deadline by more than a second";
  EXPECT_LE(f.longestCallMs, f.deadlineMs + 1000);
  EXPECT_EQ(f.doublePicksOther, 0) << "an operation was handed out twice with no lost claim";
  EXPECT_GT(f.picks, 0);
  EXPECT_GT(f.submissions, 0);
  EXPECT_GE(f.toFirstWriteMs, 0);
  EXPECT_GT(f.acksAfterDeath, 0) << "the clients did not go on after the failover";
  EXPECT_LE(f.doublePicksOfLostPicks, f.lostPicks);
}

struct Case {
  const char* name;
  Replication mode;
  // The standby cut off before the kill, for longer than a call's deadline.
  bool cut;
};

// The test's name in CTest's listing.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ReplicationFailover : public ::testing::TestWithParam<Case> {};

TEST_P(ReplicationFailover, AcknowledgedWorkAcrossPromotion) {
  const Case& c = GetParam();
  ReplicatedPair pair(c.mode);
  ASSERT_TRUE(pair.error().empty()) << pair.error();
  LoadOptions opt;
  if (c.cut) {
    // Longer than a call's deadline: a caller waiting for the standby gives up before the kill.
    opt.before = opt.deadline + 2s;
    opt.beforeKillLead = opt.deadline + 1s;
    opt.beforeKill = [&] { return pair.CutReplication(); };
    // A backlog the workers are still draining at the cut, however fast the machine: picks of
    // operations the standby has are then lost and handed out again.
    opt.seeded = 20000;
  }
  const Figures f = RunFailover(pair, c.name, opt);
  std::printf("%s", Describe(f).c_str());
  ASSERT_TRUE(f.error.empty()) << f.error;
  ExpectCommon(f);
  if (!c.cut) {
    EXPECT_EQ(f.failedBefore, 0) << "calls failed before the primary died";
  }
  if (c.mode == Replication::Sync) {
    EXPECT_EQ(f.lostWrites(), 0) << "a synchronous standby lost acknowledged work";
    EXPECT_EQ(f.doublePicks(), 0);
    // Cut off, the primary acknowledges nothing more: its callers fail at their deadline.
    if (c.cut) {
      EXPECT_GT(f.failedBefore, 0);
    }
  } else if (c.cut) {
    // What the primary acknowledged after the cut is missing, and what the workers had picked
    // there is queued again on the new primary and picked a second time.
    EXPECT_GT(f.lostSubmissions, 0);
    EXPECT_GT(f.lostPicks, 0);
    EXPECT_GT(f.doublePicksOfLostPicks, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplicationFailover,
                         ::testing::Values(Case{"async", Replication::Async, false},
                                           Case{"sync", Replication::Sync, false},
                                           Case{"async_cut", Replication::Async, true},
                                           Case{"sync_cut", Replication::Sync, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// pg_auto_failover: two nodes with the synchronous standby the manager sets up, the primary
// node killed; the manager promotes the secondary and the clients follow.
TEST(OrchestratedFailover, ManagerPromotesTheSecondaryAndNothingAcknowledgedIsLost) {
  ManagedPair pair;
  ASSERT_TRUE(pair.error().empty()) << pair.error();
  const Figures f = RunFailover(pair, "pg_auto_failover");
  std::printf("%s", Describe(f).c_str());
  ASSERT_TRUE(f.error.empty()) << f.error << "\n" << pair.State();
  ExpectCommon(f);
  EXPECT_EQ(f.failedBefore, 0) << "calls failed before the primary died";
  EXPECT_EQ(f.lostWrites(), 0);
  EXPECT_EQ(f.doublePicks(), 0);
}

}  // namespace
}  // namespace velk::failover

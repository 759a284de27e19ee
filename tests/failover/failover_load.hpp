// One failover under load, and what it cost. Eight workers drain the queue (a batch pick, then
// a compare-and-set success for each operation picked) while a writer submits operations and
// appends one event for each; every thread records each call the layer acknowledged, with when
// it started and when it returned. All of them share one store opened once, before the
// failover, on the cluster's two-host connection string, and keep calling through it. Mid-run
// the primary dies and the cluster fails over; once a write has been acknowledged by the new
// primary the load runs a little longer, then stops, and what was acknowledged is compared
// with what the new primary holds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/failover/replication_fixture.hpp"

namespace velk::failover {

struct LoadOptions {
  int workers = 8;
  // Operations queued before the load starts, so that every worker has work at the kill.
  int seeded = 4000;
  // Operations a worker asks for in one pick.
  int pickBatch = 2;
  // Load before the primary dies, and after the first write acknowledged by the new primary.
  std::chrono::milliseconds before{1500};
  std::chrono::milliseconds after{1000};
  // Each call's deadline, and the connect_timeout of the connection string.
  std::chrono::milliseconds deadline{3000};
  int connectTimeoutSeconds = 2;
  // Called this long before the kill, while the load runs (for example to cut the standby off
  // the primary); returns an error text, empty on success.
  std::function<std::string()> beforeKill;
  std::chrono::milliseconds beforeKillLead{700};
  // A caller's pause after a failed call.
  std::chrono::milliseconds backoff{20};
  // The run gives up when no write has been acknowledged this long after the death.
  std::chrono::milliseconds giveUp{120000};
};

struct Figures {
  std::string mode;
  // Run by the cluster: how the failover went (empty for a failover by hand).
  std::string note;
  // Set when the run could not be made (setup, the kill or the promotion failed); the figures
  // are then not meaningful.
  std::string error;

  // Calls acknowledged by the layer.
  int submissions = 0;
  int appends = 0;
  int picks = 0;  // operations handed to a worker
  int succeeds = 0;
  // Acknowledged, yet missing on the new primary. A pick is missing when the operation is
  // queued again there, or when it was handed out again later; a success, when the operation
  // is not succeeded there, or was handed out again after it.
  int lostSubmissions = 0;
  int lostAppends = 0;
  int lostPicks = 0;
  int lostSucceeds = 0;
  // Operations handed to two workers. Those whose first pick was acknowledged by the old
  // primary and lost with it, and any other (which no failover excuses).
  int doublePicksOfLostPicks = 0;
  int doublePicksOther = 0;
  // Running on the new primary with no pick acknowledged: claims whose answer was lost.
  int claimsUnanswered = 0;
  // Acknowledged calls that started after the death (all of them answered by the new primary).
  int acksAfterDeath = 0;

  // From the primary's death (the kill command returned) to the first write acknowledged among
  // the calls that started after it; -1 when none was.
  long long toFirstWriteMs = -1;
  // Calls that returned an error, before the kill and from the kill on (by when they returned).
  int failedBefore = 0;
  int failedAfter = 0;
  // Of those from the kill on, refusals of a success whose operation is no longer running.
  int refusedNotRunning = 0;
  // The longest call, and the calls that outlasted their deadline by more than a second.
  long long longestCallMs = 0;
  long long deadlineMs = 0;
  int overDeadline = 0;
  // A few distinct error texts, and the first few ids of each kind of loss.
  std::vector<std::string> errorSamples;
  std::vector<std::string> lossSamples;

  int lostWrites() const { return lostSubmissions + lostAppends + lostPicks + lostSucceeds; }
  int doublePicks() const { return doublePicksOfLostPicks + doublePicksOther; }
};

// Sets up the store on a cluster that is up (cluster.error() empty), runs the load, fails over
// and compares. Never throws; a failure to run is reported in Figures::error.
Figures RunFailover(Cluster& cluster, const std::string& mode, const LoadOptions& opt = {});

// One line per figure, for a log.
std::string Describe(const Figures& f);

}  // namespace velk::failover

// Relays that die and relays whose backends die. A relay process (examples/relay) killed with
// SIGKILL mid-batch loses nothing: another relay publishes its claimed events once the claims
// expire, and the only repeats are events the dead relay had published and not yet marked, at
// most one batch. Four relays whose backends are terminated every few tens of milliseconds
// publish every event exactly once: a mark whose answer was lost is repeated under its token
// and never marks twice, and a claim whose answer was lost comes back after its expiry.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/faults/faults_fixture.hpp"
#include "tests/outbound/outbound_fixture.hpp"

namespace velk::outbound {
namespace {

using storage::EventClaim;
using storage::RelayEvent;

constexpr int kBatch = 100;

class RelayProcessTest : public OutboundProcessTest {
 protected:
  void seedEvents(int n) {
    exec(fmt::format(
        "INSERT INTO \"{}\".operation_events (id, operation_id, type, subject, payload, "
        "created_at) SELECT format('ev-%s', lpad(i::text, 4, '0')), 'op-1', 'operation.started', "
        "'op-1', '{{\"n\":1}}', now() - interval '1 hour' + i * interval '1 millisecond' "
        "FROM generate_series(0, {}) AS i",
        schema_.name(), n - 1));
  }

  std::map<std::string, std::string> relayEnv(int publishDelayMs) {
    return {{"VELK_DATABASE_URL", schema_.DSN()},
            {"VELK_RELAY_BATCH", std::to_string(kBatch)},
            {"VELK_RELAY_LEASE_MS", "2000"},
            {"VELK_RELAY_PUBLISH_DELAY_MS", std::to_string(publishDelayMs)}};
  }

  static std::vector<std::string> idsIn(const std::vector<std::string>& lines) {
    std::vector<std::string> ids;
    for (const std::string& line : lines) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (!j.is_discarded()) ids.push_back(j.value("id", ""));
    }
    return ids;
  }
};

TEST_F(RelayProcessTest, RelayKilledMidBatchLosesNothingAndRepeatsAtMostOneBatch) {
  constexpr int kEvents = 1000;
  seedEvents(kEvents);

  std::vector<std::string> dead;
  {
    Child a(ExamplePath("velk_relay_example"), relayEnv(5));
    // Past its first batch (published and marked) and well into its second.
    ASSERT_TRUE(a.WaitForLines(kBatch + 20, 60s)) << "the relay published too little";
    a.Kill(SIGKILL);
    ASSERT_NE(a.Wait(10s), -1);
    dead = idsIn(a.Lines());
  }
  const std::int64_t markedByDead = count("operation_events WHERE published_at IS NOT NULL");
  EXPECT_GE(markedByDead, kBatch);
  EXPECT_LT(markedByDead, static_cast<std::int64_t>(dead.size())) << "killed between batches";

  // Another relay, started at once: the dead relay's claims hold for two seconds, then pass.
  Child b(ExamplePath("velk_relay_example"), relayEnv(0));
  ASSERT_TRUE(
      eventually([&] { return count("operation_events WHERE published_at IS NULL") == 0; }, 60s))
      << count("operation_events WHERE published_at IS NULL") << " events still pending";
  b.Kill(SIGTERM);
  EXPECT_EQ(b.Wait(15s), 0) << "the relay did not stop cleanly";
  const std::vector<std::string> live = idsIn(b.Lines());

  std::multiset<std::string> all(dead.begin(), dead.end());
  all.insert(live.begin(), live.end());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(kEvents))
      << "an event was never published";
  EXPECT_EQ(std::set<std::string>(live.begin(), live.end()).size(), live.size())
      << "the live relay published an event twice";
  const std::set<std::string> deadSet(dead.begin(), dead.end());
  int repeats = 0;
  for (const std::string& id : live) repeats += deadSet.contains(id) ? 1 : 0;
  // Repeats are the dead relay's published but unmarked events: all from its last batch.
  EXPECT_EQ(repeats, static_cast<std::int64_t>(dead.size()) - markedByDead);
  EXPECT_LE(repeats, kBatch);
  // Its lost claims were counted, one attempt each, and every event ended published.
  const std::int64_t lost = count(fmt::format(
      "operation_events WHERE attempt_count = 1 AND last_error = '{}'", storage::kEventClaimLost));
  EXPECT_GE(lost, repeats);
  EXPECT_LE(lost, kBatch);
  EXPECT_EQ(count("operation_events WHERE dead_at IS NOT NULL"), 0);
  RecordProperty("dead_relay_published", static_cast<int>(dead.size()));
  RecordProperty("repeats", repeats);
  RecordProperty("lost_claims", static_cast<int>(lost));
  std::printf(
      "dead relay published %zu (marked %lld), live relay %zu; %d repeats, %lld lost claims\n",
      dead.size(), static_cast<long long>(markedByDead), live.size(), repeats,
      static_cast<long long>(lost));
}

// Four relays in this process while a thread terminates random backends of their pool.
TEST_F(RelayProcessTest, BackendsKilledDuringClaimsAndMarksNothingLostOrPublishedTwice) {
  constexpr int kEvents = 2000;
  constexpr int kRelays = 4;
  constexpr auto kWallLimit = 120s;
  seedEvents(kEvents);
  const std::string app = schema_.name();
  auto opened = storage::NewPgStore(
      ctx_,
      faults::DSNWith(schema_, fmt::format("application_name={}&pool_max_conns={}", app, kRelays)),
      "");
  ASSERT_TRUE(opened) << errorOf(opened).Message();
  storage::EventRelayStore& relay = *(*opened)->EventRelay();

  std::mutex mu;
  std::map<std::string, int> published;  // guarded by mu
  std::atomic<int> claimErrors{0}, markErrors{0}, repeatedMarks{0};
  std::atomic<bool> storming{true};
  const auto start = std::chrono::steady_clock::now();
  auto runRelay = [&] {
    for (;;) {
      if (std::chrono::steady_clock::now() - start > kWallLimit) {
        ADD_FAILURE() << "relay still busy after the wall limit";
        return;
      }
      // The lease outlasts a mark repeated through the storm on a loaded machine (a relay
      // slower than its lease has its events taken over and published again); claims whose
      // answer was lost come back after it.
      auto got = relay.ClaimEvents(
          Background(), {.Now = Time::Now(), .LeaseFor = 15s, .Limit = 25, .MaxAttempts = 100});
      if (!got) {
        claimErrors.fetch_add(1);
        continue;
      }
      if (got->empty()) {
        // Lost claims come back when they expire; stop once nothing is left at all.
        if (!storming && count("operation_events WHERE published_at IS NULL") == 0) return;
        std::this_thread::sleep_for(50ms);
        continue;
      }
      std::this_thread::sleep_for(5ms);  // the publish
      std::vector<EventClaim> claims;
      {
        std::lock_guard lock(mu);
        for (const RelayEvent& e : *got) {
          ++published[e.Event.Event.ID];
          claims.push_back(e.Claim);
        }
      }
      // Repeated until answered; fenced, so a repeat of a mark that was committed is refused
      // as already published and marks nothing.
      for (int attempt = 0;; ++attempt) {
        auto marked = relay.MarkEventsPublished(Background(), claims, Time::Now());
        if (!marked) {
          markErrors.fetch_add(1);
          ASSERT_LT(attempt, 50) << marked.error().Message();
          continue;
        }
        for (const auto& r : marked->Refused) {
          EXPECT_GT(attempt, 0) << r.Reason.Message();
          EXPECT_TRUE(r.Reason.Message().find("already published") != std::string::npos)
              << r.Reason.Message();
          repeatedMarks.fetch_add(1);
        }
        break;
      }
    }
  };
  {
    faults::BackendKiller killer(schema_.admin(), app);
    std::vector<std::jthread> relays;
    for (int w = 0; w < kRelays; ++w) relays.emplace_back(runRelay);
    // The storm lasts until every event was handed to a relay at least once (claims whose
    // answer was lost come back after their expiry, under the storm too); then the relays
    // finish.
    for (auto waited = 0ms; waited < 60s; waited += 50ms) {
      {
        std::lock_guard lock(mu);
        if (published.size() == static_cast<std::size_t>(kEvents)) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    killer.Stop();
    storming = false;
    EXPECT_GT(killer.kills(), 0) << "the storm never hit a backend";
    std::printf("killed %d backends\n", killer.kills());
  }
  std::printf("%d claim errors, %d mark errors, %d marks found already made on repeat\n",
              claimErrors.load(), markErrors.load(), repeatedMarks.load());
  EXPECT_EQ(published.size(), static_cast<std::size_t>(kEvents));
  for (const auto& [id, n] : published) EXPECT_EQ(n, 1) << id << " published " << n << " times";
  EXPECT_EQ(count("operation_events WHERE published_at IS NULL"), 0);
  EXPECT_EQ(count("operation_events WHERE dead_at IS NOT NULL"), 0);
  RecordProperty("claim_errors", claimErrors.load());
  RecordProperty("mark_errors", markErrors.load());
}

}  // namespace
}  // namespace velk::outbound

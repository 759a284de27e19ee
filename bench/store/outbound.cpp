// Section 4, outbound: event and delivery claims, and the relay drain against the drain built
// on the outbox contract.
#include "bench/store/harness.hpp"

namespace storebench {

namespace {

constexpr std::int64_t kOutboundItems = 20000;

// Runs `step` on `workers` threads started together until each reports nothing left; returns
// the seconds it took. `step` returns how many it handled, or -1 with `err` set.
void ResetEvents() {
  // Each timed run starts from the same 20,000 pending rows. The vacuum and the fresh planner
  // statistics come before the clock starts, so no side pays for them.
  Sql("TRUNCATE operation_events");
  InsertPendingEvents(kOutboundItems, "ob");
  Sql("VACUUM ANALYZE operation_events");
}

// The comparison is on text, so the SQL must return one plain integer. A mismatch ends the whole
// benchmark.
void CheckAll(const char* who, const std::string& sql, std::int64_t want) {
  const std::string got = Scalar(sql);
  if (got != std::to_string(want)) Die(fmt::format("{}: {} gave {}, not {}", who, sql, got, want));
}

}  // namespace

// Claims per second of ClaimEvents(100) and ClaimDeliveries(100) over 20,000 rows; the relay
// drain (claim 100, mark the batch in one statement) against the drain built on the outbox
// contract (ListPendingEvents(100), then MarkPublished for each event listed), with the events
// each drain published more than once.
void RunOutbound(int reps) {
  for (int workers : {1, 4}) {
    std::vector<double> claimEv, claimDel, drainClaimed, drainContract;
    std::int64_t repeatsClaimed = 0, repeatsContract = 0;
    for (int rep = 0; rep < reps; ++rep) {
      ResetEvents();
      std::atomic<std::int64_t> claimed{0};
      double secs = TimedSteps(workers, "claim events", [&](int, std::string& err) -> std::int64_t {
        auto r = g_store->EventRelay()->ClaimEvents(Background(), BenchClaim());
        if (!r) {
          err = Err(r.error());
          return -1;
        }
        claimed += static_cast<std::int64_t>(r->size());
        return static_cast<std::int64_t>(r->size());
      });
      // Nothing is marked in this run, so the sum is 20,000 only if no event was missed and none
      // was claimed a second time before the run ended.
      if (claimed != kOutboundItems) Die("claim events: claimed " + std::to_string(claimed));
      claimEv.push_back(static_cast<double>(kOutboundItems) / secs);

      Sql("TRUNCATE webhook_deliveries");
      InsertDeliveries(kOutboundItems, "ob", "pending");
      Sql("VACUUM ANALYZE webhook_deliveries");
      // The counter is shared with the event claims above; without this reset the check below
      // would see 40,000.
      claimed = 0;
      secs = TimedSteps(workers, "claim deliveries", [&](int, std::string& err) -> std::int64_t {
        auto r = g_store->WebhookQueue()->ClaimDeliveries(Background(), BenchClaim());
        if (!r) {
          err = Err(r.error());
          return -1;
        }
        claimed += static_cast<std::int64_t>(r->size());
        return static_cast<std::int64_t>(r->size());
      });
      if (claimed != kOutboundItems) Die("claim deliveries: claimed " + std::to_string(claimed));
      claimDel.push_back(static_cast<double>(kOutboundItems) / secs);

      // The two drains, the side that goes first alternating.
      for (int k = 0; k < 2; ++k) {
        ResetEvents();
        std::atomic<std::int64_t> published{0};
        // In repetition 0 the claimed drain runs at k = 0 and the contract drain at k = 1; in
        // repetition 1 the order is reversed.
        if ((k == 0) == (rep % 2 == 0)) {
          secs = TimedSteps(workers, "claimed drain", [&](int, std::string& err) -> std::int64_t {
            auto r = g_store->EventRelay()->ClaimEvents(Background(), BenchClaim());
            if (!r) {
              err = Err(r.error());
              return -1;
            }
            // An empty claim ends this worker's part without sending a mark for no events.
            if (r->empty()) return 0;
            std::vector<EventClaim> claims;
            claims.reserve(r->size());
            for (const RelayEvent& e : *r) claims.push_back(e.Claim);
            auto m = g_store->EventRelay()->MarkEventsPublished(Background(), claims, Time::Now());
            // One refused claim fails the run, even if the rest of the batch was marked, and the
            // first refusal's reason is the one reported.
            if (!m || !m->Refused.empty()) {
              err = m ? m->Refused[0].Reason.Message() : Err(m.error());
              return -1;
            }
            published += static_cast<std::int64_t>(claims.size());
            return static_cast<std::int64_t>(claims.size());
          });
          drainClaimed.push_back(static_cast<double>(kOutboundItems) / secs);
          // Batches are counted as they are marked, so anything above the number of rows is a
          // repeat: 20,300 published adds 300. Repeats are summed over the repetitions, unlike the
          // rates, which are medians.
          repeatsClaimed += published - kOutboundItems;
        } else {
          secs = TimedSteps(workers, "contract drain", [&](int, std::string& err) -> std::int64_t {
            auto r = g_store->OperationEvents()->ListPendingEvents(Background(), 100);
            if (!r) {
              err = Err(r.error());
              return -1;
            }
            // Listing and marking are separate calls, so a batch that a second worker lists before
            // it is marked is counted by both. The rate below still divides 20,000 by the time, so
            // repeated work lowers it and never raises it.
            for (const OperationEvent& e : *r) {
              auto m =
                  g_store->OperationEvents()->MarkPublished(Background(), e.Event.ID, Time::Now());
              if (!m) {
                err = Err(m.error());
                return -1;
              }
            }
            published += static_cast<std::int64_t>(r->size());
            return static_cast<std::int64_t>(r->size());
          });
          drainContract.push_back(static_cast<double>(kOutboundItems) / secs);
          repeatsContract += published - kOutboundItems;
        }
        // The published count could reach 20,000 through repeats while some events stay pending,
        // so the table itself is asked.
        CheckAll("drain", "SELECT count(*) FROM operation_events WHERE published_at IS NULL", 0);
      }
      std::printf(
          "outbound workers=%d rep=%d claim events=%.0f/s deliveries=%.0f/s, drain claimed=%.0f "
          "contract=%.0f ev/s\n",
          workers, rep, claimEv.back(), claimDel.back(), drainClaimed.back(), drainContract.back());
      std::fflush(stdout);
    }
    const double ce = Median(claimEv), cd = Median(claimDel);
    // The reference here is a fixed goal, not a second measurement: a median of 30,000 claims per
    // second gives the ratio 1.5.
    g_lines.push_back({"outbound claim", "ClaimEvents(100)", workers, ce, 20000, ce / 20000,
                       ">= 1.00", ce >= 20000});
    g_lines.push_back({"outbound claim", "ClaimDeliveries(100)", workers, cd, 20000, cd / 20000,
                       ">= 1.00", cd >= 20000});
    const double dc = Median(drainClaimed), dk = Median(drainContract);
    g_lines.push_back({"relay drain", "ClaimEvents(100)+MarkEventsPublished", workers, dc, dk,
                       dc / dk, ">= 3.00", dc / dk >= 3.0});
    // The ratio is a constant 0 because the contract side may have no repeats to divide by. The
    // goal looks at the claimed drain alone; the contract count is shown for comparison.
    g_lines.push_back({"relay repeats", "events published more than once", workers,
                       static_cast<double>(repeatsClaimed), static_cast<double>(repeatsContract), 0,
                       "== 0", repeatsClaimed == 0});
  }
}

}  // namespace storebench

// Database check of the webhook delivery queue, through the public interface only: enqueue and
// its deduplication, the batch pick, the single claim and the retry outcomes.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "storage_checks/check_runner.hpp"
#include "storage_checks/checks.hpp"
#include "storage_checks/harness.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/model.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage_test {

// Walks two deliveries through the queue. Delivery a is enqueued twice, taken by the batch pick,
// then gets a retryable and a final outcome. Delivery b is enqueued later and goes through the
// single claim, first too early and then when due. The steps build on each other's stored state,
// so their order matters, and the pick expects a store with no other due delivery.
void TestPostgresWebhookDeliveryStoreRecordsRetryState(check::T& t) {
  using namespace std::chrono_literals;
  auto store = openTestStore(t);
  const Context ctx = Background();
  storage::WebhookDeliveryStore* deliveries = store->WebhookDeliveries();

  const core::WebhookDelivery a{
      .ID = "delivery-1",
      .EventID = "event-1",
      .SubscriptionID = "sub-1",
      .Status = core::WebhookDeliveryStatus::Pending(),
  };
  const core::WebhookDelivery b{
      .ID = "delivery-B",
      .EventID = "event-B",
      .SubscriptionID = "sub-B",
      .Status = core::WebhookDeliveryStatus::Pending(),
  };

  auto first = deliveries->EnqueueDelivery(ctx, a);
  // Later lines dereference the result without another check, so they rely on Fatalf ending the
  // test here.
  if (!first) t.Fatalf("first enqueue: {}", first.error());
  if (!first->Created) t.Fatalf("expected Created = true for first enqueue");
  if (first->Delivery.Status != core::WebhookDeliveryStatus::Pending()) {
    t.Fatalf("expected status pending, got {}", first->Delivery.Status);
  }

  // Enqueuing the same delivery again must succeed rather than fail: the result carries the stored
  // delivery, with Created = false.
  auto second = deliveries->EnqueueDelivery(ctx, a);
  if (!second) t.Fatalf("second enqueue: {}", second.error());
  if (second->Created) t.Fatalf("expected Created = false for duplicate enqueue");
  if (second->Delivery.ID != a.ID) {
    t.Fatalf("expected return existing delivery ID {}, got {}", a.ID, second->Delivery.ID);
  }

  // The limit of 10 leaves room for extra rows, so a size of 1 shows that the duplicate enqueue
  // added none. The time lies a minute ahead, a margin over the moment a was enqueued.
  auto picked = deliveries->PickPendingDeliveries(ctx, 10, Time::Now().Add(1min));
  if (!picked) t.Fatalf("pick pending: {}", picked.error());
  if (picked->size() != 1) t.Fatalf("expected 1 picked delivery, got {}", picked->size());
  if ((*picked)[0].ID != a.ID) t.Fatalf("expected picked ID {}, got {}", a.ID, (*picked)[0].ID);
  if ((*picked)[0].Status != core::WebhookDeliveryStatus::Sending()) {
    t.Fatalf("expected status to transition to sending, got {}", (*picked)[0].Status);
  }

  // Reads the row again, because the pick could return the new status without having stored it.
  auto gotA = deliveries->GetDelivery(ctx, a.ID);
  if (!gotA) t.Fatalf("get delivery: {}", gotA.error());
  if (gotA->Status != core::WebhookDeliveryStatus::Sending()) {
    t.Fatalf("expected DB status to be sending, got {}", gotA->Status);
  }

  // One fixed instant for all of b's steps, so that due or not due depends on the offsets alone
  // and not on how fast the test runs.
  const Time base = Time::Now().UTC();

  // Enqueued only after the batch pick, which would otherwise have returned two deliveries.
  auto enqueuedB = deliveries->EnqueueDelivery(ctx, b);
  if (!enqueuedB) t.Fatalf("enqueue delivery-B: {}", enqueuedB.error());
  if (!enqueuedB->Created) t.Fatalf("expected delivery-B to be created");

  // An hour before base, b is not yet due. That is no error: the call succeeds with an empty
  // optional.
  auto early = deliveries->StartDelivery(ctx, b.ID, base.Add(-1h));
  if (!early) t.Fatalf("start delivery-B (not due): {}", early.error());
  if (early->has_value()) {
    t.Fatalf("expected StartDelivery for not-yet-due delivery-B to return ok=false");
  }
  if (const core::WebhookDelivery zero = early->value_or(core::WebhookDelivery{});
      !zero.ID.empty()) {
    t.Fatalf("expected zero delivery for not-yet-due StartDelivery, got {}", zero.ID);
  }

  // Moves b's next attempt to base - 1min, so a claim at base finds it due. This also leaves b
  // retryable, so the claim below starts from that status and not from pending.
  auto due = deliveries->RecordOutcome(ctx, b.ID, core::WebhookDeliveryStatus::Retryable(), 500,
                                       "simulated failure", base.Add(-1min), base);
  if (!due) t.Fatalf("make delivery-B due via RecordOutcome: {}", due.error());

  // The batch pick left a in sending, so a second claim must come back empty, again without an
  // error.
  auto sendingA = deliveries->StartDelivery(ctx, a.ID, base);
  if (!sendingA) t.Fatalf("start already-sending delivery: {}", sendingA.error());
  if (sendingA->has_value()) {
    t.Fatalf("expected StartDelivery for already-sending delivery-A to return ok=false");
  }

  auto startedB = deliveries->StartDelivery(ctx, b.ID, base);
  if (!startedB) t.Fatalf("start delivery-B (now due): {}", startedB.error());
  if (!startedB->has_value()) {
    t.Fatalf("expected StartDelivery for due delivery-B to return ok=true");
  }
  // The first star opens the result, the second the optional. The reference points into startedB.
  const core::WebhookDelivery& claimed = **startedB;
  if (claimed.ID != "delivery-B") {
    t.Fatalf("expected claimed delivery ID delivery-B, got {}", claimed.ID);
  }
  if (claimed.Status != core::WebhookDeliveryStatus::Sending()) {
    t.Fatalf("expected claimed delivery status sending, got {}", claimed.Status);
  }

  // Claiming b must leave the other row as it was.
  auto stillA = deliveries->GetDelivery(ctx, a.ID);
  if (!stillA) t.Fatalf("get delivery-A: {}", stillA.error());
  if (stillA->Status != core::WebhookDeliveryStatus::Sending()) {
    t.Fatalf("expected delivery-A status to remain sending, got {}", stillA->Status);
  }

  // PostgreSQL timestamps hold microseconds. Without the truncation, a time ending in .123456789 s
  // would come back without its last three digits and fail the Equal check below.
  const Time next = Time::Now().Add(1h).Truncate(1us);
  auto retry = deliveries->RecordOutcome(ctx, a.ID, core::WebhookDeliveryStatus::Retryable(), 500,
                                         "internal error", next, Time::Now());
  if (!retry) t.Fatalf("record retryable outcome: {}", retry.error());
  if (retry->Status != core::WebhookDeliveryStatus::Retryable()) {
    t.Fatalf("expected status retryable, got {}", retry->Status);
  }
  if (retry->AttemptCount != 1) t.Fatalf("expected attempt count 1, got {}", retry->AttemptCount);
  if (!retry->NextAttemptAt.Equal(next)) {
    t.Fatalf("expected next attempt at {}, got {}", next, retry->NextAttemptAt);
  }
  if (retry->LastStatusCode != 500) {
    t.Fatalf("expected status code 500, got {}", retry->LastStatusCode);
  }
  if (retry->LastError != "internal error") {
    t.Fatalf("expected last error 'internal error', got {}", retry->LastError);
  }

  // Recorded straight after the retryable outcome, with no pick or claim between, so the count
  // going from 1 to 2 comes from RecordOutcome itself. A zero Time is passed because no further
  // attempt follows.
  auto done = deliveries->RecordOutcome(ctx, a.ID, core::WebhookDeliveryStatus::Succeeded(), 200,
                                        "", Time{}, Time::Now());
  if (!done) t.Fatalf("record succeeded outcome: {}", done.error());
  if (done->Status != core::WebhookDeliveryStatus::Succeeded()) {
    t.Fatalf("expected status succeeded, got {}", done->Status);
  }
  if (done->AttemptCount != 2) t.Fatalf("expected attempt count 2, got {}", done->AttemptCount);

  // An unknown ID is an error here, unlike the empty optional StartDelivery gives for a delivery
  // it cannot claim.
  if (deliveries->GetDelivery(ctx, "non-existent")) {
    t.Fatalf("expected error for non-existent delivery");
  }
}

}  // namespace velk::storage_test

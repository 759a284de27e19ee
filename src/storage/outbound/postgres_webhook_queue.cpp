// pgWebhookQueueStore: claims on webhook deliveries that expire and are fenced by a token, the
// rescue of deliveries that the contract's pick left in "sending", and dead letters (the
// outbound migration's columns of webhook_deliveries).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/trim.hpp"
#include "storage/metering/metered.hpp"
#include "storage/outbound/postgres_outbound.hpp"
#include "storage/postgres/statements.hpp"

namespace velk::storage {

namespace {

// Checks the arguments, runs one SQL statement with positional parameters and scans the returned
// rows into ClaimedDelivery values. A worker first calls ClaimDeliveries, then hands the claim it
// got to RecordClaimedOutcome. The two single-row writes, recording an outcome and requeueing a
// dead letter, take "no row" as a refusal: they read the delivery again through getDelivery and
// turn its present state into a specific error. The store shares nothing between calls but the
// pool pointer, so claims live in the table and with the caller.
constexpr std::string_view kStatusSending = "sending";
constexpr std::string_view kStatusDead = "dead";

// The column order is the one scanClaimedDelivery expects; a change here needs the same change
// there.
constexpr std::string_view kGetClaimedDeliverySQL =
    "SELECT id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at "
    "FROM webhook_deliveries WHERE id=$1";

// Wraps ErrInvalidClaim so that callers can match on it, while the text names the argument at
// fault.
Error invalid(std::string_view what) {
  return Wrapf(ErrInvalidClaim, "{}: {}", ErrInvalidClaim, what);
}

// Shared path of the calls that return many rows. A failed query is wrapped with the caller's own
// label, a row that can't be scanned with a fixed one.
Result<std::vector<ClaimedDelivery>> queryDeliveries(pg::Executor* pool, const Context& ctx,
                                                     std::string_view sql, pg::Params params,
                                                     std::string_view what) {
  auto rows = pool->Query(ctx, sql, params);
  if (!rows) return std::unexpected(wrapOutboundError(rows.error(), what));
  return scanAll(
      *rows, [](pg::Rows& r) { return scanClaimedDelivery(r); }, "scan webhook delivery");
}

// The delivery as stored now, or ErrDeliveryNotFound.
Result<ClaimedDelivery> getDelivery(pg::Executor* pool, const Context& ctx, const std::string& id) {
  // The row isn't checked by itself: a failed query and an absent row both show up as the error of
  // the scan.
  pg::Row row = pool->QueryRow(ctx, kGetClaimedDeliverySQL, {id});
  auto current = scanClaimedDelivery(row);
  if (current) return current;
  const Error& err = current.error();
  // Only the absent row becomes ErrDeliveryNotFound. Any other error keeps its cause, so a lost
  // connection isn't reported as a missing delivery.
  if (isNoRows(err)) {
    return std::unexpected(Wrapf(ErrDeliveryNotFound, "{}: {}", ErrDeliveryNotFound, id));
  }
  return std::unexpected(Wrapf(err, "get webhook delivery: {}", err));
}

}  // namespace

Result<std::vector<ClaimedDelivery>> pgWebhookQueueStore::ClaimDeliveries(
    const Context& ctx, const ClaimRequest& request) {
  if (Error err = validateClaimRequest(request)) return std::unexpected(std::move(err));
  // Start and end of the lease come from this one instant: with a LeaseFor of 30s, a Now of
  // 12:00:00 sends 12:00:30 as the end.
  const Time now = request.Now.UTC();
  // The order is that of $1 to $7 in kClaimDeliveriesSQL, so an entry can't be moved or inserted
  // without editing the statement.
  const pg::Param params[] = {now,
                              now.Add(request.LeaseFor),
                              request.Limit,
                              request.MaxAttempts,
                              kDeliveryClaimLost,
                              kStatusDead,
                              kStatusSending};
  return queryDeliveries(pool, ctx, kClaimDeliveriesSQL, params, "claim deliveries");
}

Result<ClaimedDelivery> pgWebhookQueueStore::RecordClaimedOutcome(const Context& ctx,
                                                                  const DeliveryClaim& claim,
                                                                  const DeliveryOutcome& outcome,
                                                                  Time now) {
  // The trimmed id is used for the write, the second read and the messages, so all three speak of
  // the same row.
  const std::string id = TrimSpace(claim.DeliveryID);
  if (id.empty()) return std::unexpected(invalid("delivery id is required"));
  if (claim.Token <= 0) return std::unexpected(invalid("token must be positive"));
  const bool retry = outcome.Status == core::WebhookDeliveryStatus::Retryable();
  // An outcome must end the attempt, so a status such as "sending" is refused before the database
  // is asked.
  if (!retry && outcome.Status != core::WebhookDeliveryStatus::Succeeded() &&
      outcome.Status != DeadDeliveryStatus()) {
    return std::unexpected(Wrapf(ErrInvalidClaim,
                                 "{}: outcome status {} is not succeeded, retryable or dead",
                                 ErrInvalidClaim, Quote(outcome.Status.value)));
  }
  // Only a retryable outcome carries a next attempt. For succeeded or dead, outcome.NextAttemptAt
  // is ignored and NULL is sent.
  const std::optional<Time> next =
      retry ? std::optional<Time>(outcome.NextAttemptAt.UTC()) : std::nullopt;
  // The id, the token and the "sending" status go into the same statement as the new values, so no
  // separate read has to come before the write.
  pg::Row row = pool->QueryRow(ctx, kRecordClaimedOutcomeSQL,
                               {id, claim.Token, outcome.Status.value, next, outcome.StatusCode,
                                outcome.LastError, now.UTC(), kStatusSending});
  auto recorded = scanClaimedDelivery(row);
  if (recorded) return recorded;
  const Error& err = recorded.error();
  // Only "no row" means the write was refused. Other errors leave here, before they could be
  // explained as a lost claim.
  if (!isNoRows(err)) return std::unexpected(wrapOutboundError(err, "record claimed outcome"));

  // A separate read after the refused write: the row may have changed in between, so the result
  // serves only to choose the error and never to try the write again.
  auto current = getDelivery(pool, ctx, id);
  if (!current) return std::unexpected(current.error());
  const core::WebhookDelivery& d = current->Delivery;
  if (d.Status != kStatusSending) {
    return std::unexpected(Wrapf(ErrDeliveryClaimNotHeld, "{}: delivery {} is {}, not {}",
                                 ErrDeliveryClaimNotHeld, id, d.Status, kStatusSending));
  }
  // Comes before the token comparison: without an expiry there is no claim whose token could be
  // named as the newer one.
  if (!current->ClaimExpiresAt) {
    return std::unexpected(Wrapf(ErrDeliveryClaimNotHeld,
                                 "{}: delivery {} is sending under no claim",
                                 ErrDeliveryClaimNotHeld, id));
  }
  // If the caller holds token 7 and the row now has 8, the message reads "was claimed again (claim
  // 8, held 7)".
  if (current->Claim.Token != claim.Token) {
    return std::unexpected(Wrapf(ErrDeliveryClaimNotHeld,
                                 "{}: delivery {} was claimed again (claim {}, held {})",
                                 ErrDeliveryClaimNotHeld, id, current->Claim.Token, claim.Token));
  }
  // Reached when the row is sending, has an expiry and bears the caller's token, though the write
  // matched nothing; the second read can't name a closer reason.
  return std::unexpected(Wrapf(ErrDeliveryClaimNotHeld, "{}: delivery {} changed under the call",
                               ErrDeliveryClaimNotHeld, id));
}

Result<std::vector<ClaimedDelivery>> pgWebhookQueueStore::RescueStalledDeliveries(
    const Context& ctx, Time stalledSince, Time now, std::int64_t limit, std::int64_t maxAttempts) {
  // Both bounds are checked here because this call takes plain numbers and so doesn't pass through
  // validateClaimRequest.
  if (limit <= 0) return std::unexpected(invalid("limit must be positive"));
  if (maxAttempts <= 0) return std::unexpected(invalid("max attempts must be positive"));
  const pg::Param params[] = {stalledSince.UTC(), now.UTC(),        limit,
                              maxAttempts,        kDeliveryStalled, kStatusDead};
  return queryDeliveries(pool, ctx, kRescueStalledDeliveriesSQL, params,
                         "rescue stalled deliveries");
}

Result<std::vector<ClaimedDelivery>> pgWebhookQueueStore::ListDeadDeliveries(const Context& ctx,
                                                                             std::int64_t limit) {
  if (limit <= 0) return std::unexpected(invalid("limit must be positive"));
  const pg::Param params[] = {kStatusDead, limit};
  return queryDeliveries(pool, ctx, kListDeadDeliveriesSQL, params, "list dead deliveries");
}

Result<ClaimedDelivery> pgWebhookQueueStore::RequeueDeadDelivery(const Context& ctx,
                                                                 const std::string& id, Time now) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) return std::unexpected(invalid("delivery id is required"));
  pg::Row row = pool->QueryRow(ctx, kRequeueDeadDeliverySQL, {trimmed, now.UTC(), kStatusDead});
  auto requeued = scanClaimedDelivery(row);
  if (requeued) return requeued;
  const Error& err = requeued.error();
  if (!isNoRows(err)) return std::unexpected(wrapOutboundError(err, "requeue dead delivery"));
  // Tells an unknown id, which gives ErrDeliveryNotFound, from a delivery that exists but wasn't
  // requeued, which gives ErrNotDeadLetter with its current status.
  auto current = getDelivery(pool, ctx, trimmed);
  if (!current) return std::unexpected(current.error());
  return std::unexpected(Wrapf(ErrNotDeadLetter, "{}: delivery {} is {}", ErrNotDeadLetter, trimmed,
                               current->Delivery.Status));
}

// The caller owns the store but not the pool, which has to stay alive for as long as the store is
// used.
std::unique_ptr<WebhookQueueStore> PgStore::makeWebhookQueue(pg::Pool* pool) {
  return std::make_unique<pgWebhookQueueStore>(pool);
}

// Hands out the entry in the metered set, not a bare pgWebhookQueueStore. The pointer belongs to
// this PgStore and must not be deleted or used after it.
WebhookQueueStore* PgStore::WebhookQueue() const noexcept {
  return &metered->set.webhookQueue;
}

}  // namespace velk::storage

// Package-private: the PostgreSQL implementations of the outbound interfaces (outbound.hpp) and
// the row scanners they share with the in-package tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/postgres/helpers.hpp"
#include "velk/storage/outbound.hpp"

namespace velk::storage {

// Reads the seven outbox columns followed by claim_token, claim_expires_at, attempt_count,
// last_error, next_attempt_at, dead_at. Instants come back in UTC.
template <repoScanner S>
Result<RelayEvent> scanRelayEvent(S& scanner) {
  RelayEvent r;
  OperationEvent& ev = r.Event;
  // A NULL operation id lands in this optional and leaves ev.OperationID at its default; only a
  // stored value is moved across.
  std::optional<std::string> operationID;
  // Any of these instants may be NULL. The optionals keep "no such instant" apart from a real time
  // until the utc helper below has converted them.
  std::optional<Time> publishedAt, claimExpires, nextAttempt, deadAt;
  // Filled by position, so the order must match the column list of the statement: seven event
  // columns, then six relay columns, thirteen in all. Swapping two of the same type, such as
  // claimExpires and nextAttempt, would still compile and scan but exchange their meaning.
  const pg::Dest dests[] = {&operationID,
                            &ev.Event.ID,
                            &ev.Event.Type,
                            &ev.Event.Subject,
                            pg::ByteString(&ev.Event.Payload),
                            &ev.Event.CreatedAt,
                            &publishedAt,
                            &r.Claim.Token,
                            &claimExpires,
                            &r.AttemptCount,
                            &r.LastError,
                            &nextAttempt,
                            &deadAt};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  const auto utc = [](const std::optional<Time>& t) {
    return t ? std::optional<Time>(t->UTC()) : std::nullopt;
  };
  if (operationID) ev.OperationID = std::move(*operationID);
  ev.Event.CreatedAt = ev.Event.CreatedAt.UTC();
  ev.PublishedAt = utc(publishedAt);
  // The claim repeats the event's id beside its token, so a caller can hand r.Claim back as it is
  // to the calls that take an EventClaim.
  r.Claim.EventID = ev.Event.ID;
  r.ClaimExpiresAt = utc(claimExpires);
  r.NextAttemptAt = utc(nextAttempt);
  r.DeadAt = utc(deadAt);
  return r;
}

// Reads the ten delivery columns followed by claim_token and claim_expires_at.
template <repoScanner S>
Result<ClaimedDelivery> scanClaimedDelivery(S& scanner) {
  ClaimedDelivery c;
  core::WebhookDelivery& d = c.Delivery;
  std::optional<Time> claimExpires;
  // Twelve targets in the column order of kGetClaimedDeliverySQL: ten of the delivery, then two of
  // the claim. A statement that returns the columns in another order can't use this scanner.
  const pg::Dest dests[] = {
      &d.ID,           &d.EventID,       &d.SubscriptionID, pg::State(&d.Status),
      &d.AttemptCount, &d.NextAttemptAt, &d.LastStatusCode, &d.LastError,
      &d.CreatedAt,    &d.UpdatedAt,     &c.Claim.Token,    &claimExpires};
  // The scan error goes back unwrapped, because getDelivery and the single-row writes test it with
  // isNoRows to tell a missing row from a failure.
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  d.NextAttemptAt = d.NextAttemptAt.UTC();
  d.CreatedAt = d.CreatedAt.UTC();
  d.UpdatedAt = d.UpdatedAt.UTC();
  c.Claim.DeliveryID = d.ID;
  // Stays empty for NULL, which RecordClaimedOutcome reads as "sending under no claim".
  if (claimExpires) c.ClaimExpiresAt = claimExpires->UTC();
  return c;
}

// Keeps no claim state of its own: the executor is its only field, and the claim travels with the
// caller as an EventClaim.
class pgEventRelayStore final : public EventRelayStore {
 public:
  explicit pgEventRelayStore(pg::Executor* pool) noexcept : pool(pool) {}
  Result<std::vector<RelayEvent>> ClaimEvents(const Context& ctx,
                                              const ClaimRequest& request) override;
  Result<RelayEvent> MarkEventPublished(const Context& ctx, const EventClaim& claim,
                                        Time now) override;
  Result<EventMarkResult> MarkEventsPublished(const Context& ctx,
                                              std::span<const EventClaim> claims,
                                              Time now) override;
  Result<RelayEvent> ReleaseEventClaim(const Context& ctx, const EventClaim& claim,
                                       const EventRetry& retry, Time now) override;
  Result<std::vector<RelayEvent>> ListDeadEvents(const Context& ctx, std::int64_t limit) override;
  Result<RelayEvent> RequeueDeadEvent(const Context& ctx, const std::string& eventID,
                                      Time now) override;

  // Why a fenced write matched no row, read afresh.
  Error explainRefused(const Context& ctx, const EventClaim& claim);

  // Borrowed, not owned: the pool must outlive this store.
  pg::Executor* pool;
};

// RecordClaimedOutcome is the one call here that needs a claim. The rescue goes by times and
// limits, and the dead letter calls by a limit or an id.
class pgWebhookQueueStore final : public WebhookQueueStore {
 public:
  explicit pgWebhookQueueStore(pg::Executor* pool) noexcept : pool(pool) {}
  Result<std::vector<ClaimedDelivery>> ClaimDeliveries(const Context& ctx,
                                                       const ClaimRequest& request) override;
  Result<ClaimedDelivery> RecordClaimedOutcome(const Context& ctx, const DeliveryClaim& claim,
                                               const DeliveryOutcome& outcome, Time now) override;
  // stalledSince and now have the same type, so swapped arguments compile; the cutoff comes first.
  // A limit or maxAttempts of zero or less is refused with ErrInvalidClaim.
  Result<std::vector<ClaimedDelivery>> RescueStalledDeliveries(const Context& ctx,
                                                               Time stalledSince, Time now,
                                                               std::int64_t limit,
                                                               std::int64_t maxAttempts) override;
  Result<std::vector<ClaimedDelivery>> ListDeadDeliveries(const Context& ctx,
                                                          std::int64_t limit) override;
  Result<ClaimedDelivery> RequeueDeadDelivery(const Context& ctx, const std::string& id,
                                              Time now) override;

  // Borrowed from the PgStore that builds this object through makeWebhookQueue, and used by each
  // call without a null check.
  pg::Executor* pool;
};

// Validation shared by both stores; ErrInvalidClaim with the field's name.
Error validateClaimRequest(const ClaimRequest& request);

}  // namespace velk::storage

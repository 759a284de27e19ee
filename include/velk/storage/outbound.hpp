// What the outbound side needs beyond the outbox and webhook delivery contracts: relays that
// claim events so that each is published by one of them, senders whose claims on deliveries
// expire when they die and are fenced by a token when they come back late, dead letters for
// work that keeps failing, and waiting for appended events without polling. Interfaces of
// their own beside the store contracts, whose calls keep their behaviour; the PostgreSQL stores
// implement them and PgStore hands them out. They need the outbound migration
// (OutboundMigration() in migration_texts.hpp) on top of the initial one; without it every call
// that reaches the server fails with ErrOutboundMigrationMissing and changes nothing.
//
// Claims are at most once at a time: a claim is a row lock taken with SKIP LOCKED and an expiry
// written in the same statement. A claim whose holder died is taken again once its expiry has
// passed, which counts as an attempt, so that work that kills every holder goes dead instead of
// cycling. Each claim of a row makes a new token; marks, releases and outcomes name the token
// they hold and are refused once the row was claimed again, published, or moved on.
//
// Instants are the caller's (`now`), as everywhere in this layer: every instance should read
// the same clock. Implementations must allow concurrent calls; an EventWaiter is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/model.hpp"
#include "velk/export.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage {

// A mark or release of an event whose claim the caller no longer holds: it was claimed again
// after the caller's claim expired, it is published or dead, or its claim was released.
VELK_EXPORT inline constexpr Sentinel ErrEventClaimNotHeld{"event claim not held"};
// An outcome for a delivery whose claim the caller no longer holds: claimed again after the
// caller's claim expired, no longer sending, or sending under no claim.
VELK_EXPORT inline constexpr Sentinel ErrDeliveryClaimNotHeld{"webhook delivery claim not held"};
// An unknown delivery id in a call of the webhook queue.
VELK_EXPORT inline constexpr Sentinel ErrDeliveryNotFound{"webhook delivery not found"};
// A requeue of an event or delivery that is not dead.
VELK_EXPORT inline constexpr Sentinel ErrNotDeadLetter{"not a dead letter"};
// A malformed argument of a claim, mark, release, outcome or list call.
VELK_EXPORT inline constexpr Sentinel ErrInvalidClaim{"invalid claim"};
// A call of these interfaces on a schema without the outbound migration (or NewEventWaiter,
// whose announcements it makes): apply OutboundMigration() and call again. Nothing changed;
// the server's record (SQLSTATE 42703, a column the migration adds) stays in the error of a
// call that reached the server. Text: "<call>: outbound migration not applied: apply it with
// PgStore::ApplyMigration(ctx, OutboundMigration()) or velkctl migrate up".
VELK_EXPORT inline constexpr Sentinel ErrOutboundMigrationMissing{"outbound migration not applied"};

// The last error written when a claim expired in its holder's hands and was taken again.
inline constexpr std::string_view kEventClaimLost = "relay lost: claim expired before a mark";
inline constexpr std::string_view kDeliveryClaimLost =
    "sender lost: claim expired before an outcome";
// The last error written by RescueStalledDeliveries.
inline constexpr std::string_view kDeliveryStalled =
    "sender lost: sending without a claim since the last change";

// The status of a delivery that will not be tried again until it is requeued. Outside the
// delivery contract's values: its pick and start never take it.
inline core::WebhookDeliveryStatus DeadDeliveryStatus() {
  return core::WebhookDeliveryStatus{"dead"};
}

// What a claim call takes. `Now` is the claim's instant; the claim expires at Now + LeaseFor.
// `MaxAttempts`: a row whose expired claim is taken again goes dead instead when that lost
// attempt is its MaxAttempts-th.
struct ClaimRequest {
  Time Now{};
  Duration LeaseFor{};
  std::int64_t Limit = 0;
  std::int64_t MaxAttempts = 0;
};

// ---- events ----

// One claim of one event: what a relay shows to mark or release it.
struct EventClaim {
  std::string EventID{};
  std::int64_t Token = 0;
  bool operator==(const EventClaim&) const = default;
};

// An outbox event with its publishing state.
struct RelayEvent {
  OperationEvent Event{};
  // The latest claim (token 0: never claimed).
  EventClaim Claim{};
  // Set while a relay holds the claim (also once it expired, until it is taken again).
  std::optional<Time> ClaimExpiresAt{};
  // Failed publishes, expired claims included.
  std::int64_t AttemptCount = 0;
  std::string LastError{};
  // Not claimable before this instant (absent: at once).
  std::optional<Time> NextAttemptAt{};
  // Set when the event went dead.
  std::optional<Time> DeadAt{};
  bool operator==(const RelayEvent&) const = default;
};

// A claim that a batch mark refused, with the reason (ErrEventClaimNotHeld, or
// ErrOperationNotFound for an unknown event).
struct RefusedEventClaim {
  EventClaim Claim{};
  Error Reason{};
};

// The answer of a batch mark: the claims it marked, and those it refused (which it left as they
// were), each in the order given.
struct EventMarkResult {
  std::vector<EventClaim> Published{};
  std::vector<RefusedEventClaim> Refused{};
};

// A failed publish, for ReleaseEventClaim.
struct EventRetry {
  std::string LastError{};
  // Not claimable before this instant; with MaxAttempts reached the event goes dead instead.
  Time NextAttemptAt{};
  std::int64_t MaxAttempts = 0;
};

// Claimed publishing of the event outbox.
class VELK_EXPORT EventRelayStore {
 public:
  virtual ~EventRelayStore() = default;
  // Claims up to Limit unpublished, live events that are due and not held under an unexpired
  // claim, oldest first (creation order), in one statement, and returns them in that order, each
  // with a new token. Events whose expired claim is taken again count an attempt (last error
  // kEventClaimLost); one that reaches MaxAttempts that way goes dead and is not returned.
  virtual Result<std::vector<RelayEvent>> ClaimEvents(const Context& ctx,
                                                      const ClaimRequest& request) = 0;
  // Marks a claimed event published at `now` and ends its claim. Refused with
  // ErrEventClaimNotHeld, changing nothing, when the event was claimed again, is published or
  // dead, or its claim was released; ErrOperationNotFound for an unknown id. A claim that
  // expired but was not taken again is still its holder's to mark.
  virtual Result<RelayEvent> MarkEventPublished(const Context& ctx, const EventClaim& claim,
                                                Time now) = 0;
  // The same for many claims in one statement; each is marked or refused on its own.
  virtual Result<EventMarkResult> MarkEventsPublished(const Context& ctx,
                                                      std::span<const EventClaim> claims,
                                                      Time now) = 0;
  // Ends a claim after a failed publish: counts the attempt, records the error and makes the
  // event claimable again from NextAttemptAt, or dead when the attempt was the MaxAttempts-th.
  // Refused as MarkEventPublished is.
  virtual Result<RelayEvent> ReleaseEventClaim(const Context& ctx, const EventClaim& claim,
                                               const EventRetry& retry, Time now) = 0;
  // Dead events, earliest death first.
  virtual Result<std::vector<RelayEvent>> ListDeadEvents(const Context& ctx,
                                                         std::int64_t limit) = 0;
  // Puts a dead event back: alive, no attempts counted, claimable from `now`. ErrNotDeadLetter
  // when it is not dead, ErrOperationNotFound for an unknown id.
  virtual Result<RelayEvent> RequeueDeadEvent(const Context& ctx, const std::string& eventID,
                                              Time now) = 0;
};

// Waits for appended events on a connection of its own. Used by one thread at a time.
class VELK_EXPORT EventWaiter {
 public:
  virtual ~EventWaiter() = default;
  // Returns (empty error) when an event may be waiting: one was appended since the waiter was
  // made or since the last Wait returned, or the notification connection was lost and made
  // again. Callers claim after every return, and before the first Wait; events that become due
  // later (retries, expired claims) announce nothing, so give each wait a deadline. Returns the
  // context's error when it ends first.
  //
  // A connection that died without a word (the server's host gone) is found by a probe within
  // listen_probe_interval + listen_probe_timeout + 1 s of its last sign of life (30 s + 10 s +
  // 1 s unless the connection string says otherwise), and Wait then returns as for any lost
  // connection, once it is made again, so that the caller claims. The silence is counted across
  // calls: deadlines shorter than the probe interval do not put the probe off. While the server
  // stays unreachable each Wait keeps trying to connect until its deadline.
  virtual Error Wait(const Context& ctx) = 0;
};

// ---- webhook deliveries ----

// One claim of one delivery.
struct DeliveryClaim {
  std::string DeliveryID{};
  std::int64_t Token = 0;
  bool operator==(const DeliveryClaim&) const = default;
};

// A delivery with its claim.
struct ClaimedDelivery {
  core::WebhookDelivery Delivery{};
  DeliveryClaim Claim{};
  // Set while a sender holds the claim (also once it expired, until it is taken again).
  std::optional<Time> ClaimExpiresAt{};
  bool operator==(const ClaimedDelivery&) const = default;
};

// The end of one attempt. Status is Succeeded(), Retryable() (due again at NextAttemptAt) or
// DeadDeliveryStatus(); each counts the attempt.
struct DeliveryOutcome {
  core::WebhookDeliveryStatus Status{};
  std::int64_t StatusCode = 0;
  std::string LastError{};
  Time NextAttemptAt{};
};

// A delivery queue whose claims expire and are fenced.
class VELK_EXPORT WebhookQueueStore {
 public:
  virtual ~WebhookQueueStore() = default;
  // Claims up to Limit deliveries, earliest first by the instant they became claimable: pending
  // or retryable ones whose next attempt is due, and sending ones whose claim expired (each such
  // one counts a lost attempt, last error kDeliveryClaimLost, and goes dead instead when that
  // was its MaxAttempts-th). In one statement; each comes back sending with a new token.
  virtual Result<std::vector<ClaimedDelivery>> ClaimDeliveries(const Context& ctx,
                                                               const ClaimRequest& request) = 0;
  // Records the outcome of a claimed attempt at `now` and ends the claim, from "sending" under
  // the caller's token only. ErrDeliveryClaimNotHeld (changing nothing) otherwise,
  // ErrDeliveryNotFound for an unknown id, ErrInvalidClaim for an outcome outside the three.
  virtual Result<ClaimedDelivery> RecordClaimedOutcome(const Context& ctx,
                                                       const DeliveryClaim& claim,
                                                       const DeliveryOutcome& outcome,
                                                       Time now) = 0;
  // Deliveries that the contract's pick or start put in "sending" (they carry no claim) and that
  // have not changed since before `stalledSince`: up to `limit` of them are made due at `now`
  // (retryable), count the attempt (last error kDeliveryStalled) and are returned, oldest change
  // first; one whose attempt was its maxAttempts-th goes dead instead.
  virtual Result<std::vector<ClaimedDelivery>> RescueStalledDeliveries(
      const Context& ctx, Time stalledSince, Time now, std::int64_t limit,
      std::int64_t maxAttempts) = 0;
  // Dead deliveries, earliest last change first.
  virtual Result<std::vector<ClaimedDelivery>> ListDeadDeliveries(const Context& ctx,
                                                                  std::int64_t limit) = 0;
  // Puts a dead delivery back: pending, no attempts counted, due at `now`. ErrNotDeadLetter
  // when it is not dead, ErrDeliveryNotFound for an unknown id.
  virtual Result<ClaimedDelivery> RequeueDeadDelivery(const Context& ctx, const std::string& id,
                                                      Time now) = 0;
};

}  // namespace velk::storage

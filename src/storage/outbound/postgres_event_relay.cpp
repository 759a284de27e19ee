// pgEventRelayStore: claimed publishing of the event outbox (the outbound migration's columns
// of operation_events), the event waiter, and the helpers the webhook queue shares.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/trim.hpp"
#include "storage/metering/metered.hpp"
#include "storage/outbound/postgres_outbound.hpp"
#include "storage/postgres/announcement_waiter.hpp"
#include "storage/postgres/statements.hpp"

namespace velk::storage {

namespace {

// Selects by id alone, with no condition on token or state, so that after a refused write the
// event is still found and the refusal can be explained. The rows go through scanRelayEvent, so
// the column list has to stay in step with what that function reads.
constexpr std::string_view kGetRelayEventSQL =
    "SELECT operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at "
    "FROM operation_events WHERE id=$1";

// Has to be the same name the trigger announces on; with a different one the waiter would listen
// and hear nothing.
constexpr std::string_view kAppendedChannel = "velk_event_appended";
// The schema whose outbox the waiter serves, and whether its operation_events table has the
// trigger that announces appended events (made by the outbound migration).
constexpr std::string_view kEventWaiterSchemaSQL =
    "SELECT current_schema(), EXISTS ( SELECT 1 FROM pg_catalog.pg_trigger "
    "WHERE tgrelid = to_regclass('operation_events') "
    "AND tgname = 'tr_operation_events_notify_appended' )::text";

// ErrInvalidClaim goes in twice: as the wrapped error, which callers can test for, and as the
// start of the message text.
Error invalid(std::string_view what) {
  return Wrapf(ErrInvalidClaim, "{}: {}", ErrInvalidClaim, what);
}

// Hands back the trimmed id through the second argument, and callers send that one to the
// database: " ev-1 " is looked up as "ev-1". The argument is overwritten even when the check
// fails. The smallest token accepted is 1.
Error requireEventClaim(const EventClaim& claim, std::string& trimmed) {
  trimmed = TrimSpace(claim.EventID);
  if (trimmed.empty()) return invalid("event_id is required");
  if (claim.Token <= 0) return invalid("token must be positive");
  return {};
}

// The caller's label marks only a failure of the query itself; a row that cannot be read is
// reported as "scan relay event" whichever statement ran.
Result<std::vector<RelayEvent>> queryRelayEvents(pg::Executor* pool, const Context& ctx,
                                                 std::string_view sql, pg::Params params,
                                                 std::string_view what) {
  auto rows = pool->Query(ctx, sql, params);
  if (!rows) return std::unexpected(wrapOutboundError(rows.error(), what));
  return scanAll(
      *rows, [](pg::Rows& r) { return scanRelayEvent(r); }, "scan relay event");
}

// The state of an event that a fenced write refused, as far as it explains the refusal.
struct eventState {
  // Zero never equals the token of a claim that passed requireEventClaim, since those are
  // positive.
  std::int64_t token = 0;
  std::optional<Time> claimExpiresAt;
  std::optional<Time> publishedAt;
  std::optional<Time> deadAt;
};

// The order of the tests decides which reason is given when several hold. With a caller holding
// token 7 and a row that is at token 8 and already published, the answer is "already published",
// because a final state says more than a lost claim.
Error explainEvent(const EventClaim& claim, const std::string& id,
                   const std::optional<eventState>& current) {
  if (!current) {
    return Wrapf(ErrOperationNotFound, "{}: event {} not found", ErrOperationNotFound, id);
  }
  if (current->publishedAt) {
    return Wrapf(ErrEventClaimNotHeld, "{}: event {} already published at {}", ErrEventClaimNotHeld,
                 id, current->publishedAt->UTC());
  }
  if (current->deadAt) {
    return Wrapf(ErrEventClaimNotHeld, "{}: event {} is dead since {}", ErrEventClaimNotHeld, id,
                 current->deadAt->UTC());
  }
  if (current->token != claim.Token) {
    // The row's token is printed first and the caller's second: a row at 8 and a caller with 7
    // give "claim 8, held 7".
    return Wrapf(ErrEventClaimNotHeld, "{}: event {} was claimed again (claim {}, held {})",
                 ErrEventClaimNotHeld, id, current->token, claim.Token);
  }
  if (!current->claimExpiresAt) {
    return Wrapf(ErrEventClaimNotHeld, "{}: event {} claim {} was released", ErrEventClaimNotHeld,
                 id, claim.Token);
  }
  // Reached when the row still carries the caller's token and an expiry, and is neither published
  // nor dead. The expiry is tested for presence only, not compared with a time, so nothing in the
  // row names a more exact reason.
  return Wrapf(ErrEventClaimNotHeld, "{}: event {} changed under the call", ErrEventClaimNotHeld,
               id);
}

}  // namespace

Error validateClaimRequest(const ClaimRequest& request) {
  if (request.Limit <= 0) return invalid("limit must be positive");
  if (request.LeaseFor <= Duration::zero()) return invalid("lease must be positive");
  if (request.MaxAttempts <= 0) return invalid("max attempts must be positive");
  return {};
}

Result<std::vector<RelayEvent>> pgEventRelayStore::ClaimEvents(const Context& ctx,
                                                               const ClaimRequest& request) {
  if (Error err = validateClaimRequest(request)) return std::unexpected(std::move(err));
  // One reading of the time serves both as the present and as the base of the lease: 12:00:00 with
  // a lease of 30 seconds gives an expiry of 12:00:30.
  const Time now = request.Now.UTC();
  const pg::Param params[] = {now, now.Add(request.LeaseFor), request.Limit, request.MaxAttempts,
                              kEventClaimLost};
  return queryRelayEvents(pool, ctx, kClaimEventsSQL, params, "claim events");
}

// Called after a write matched no row, and returns an error on every path. The read is a separate
// statement, so the row may have changed since the refusal; the result is an explanation and not a
// basis for another write. The claim must carry the trimmed id.
Error pgEventRelayStore::explainRefused(const Context& ctx, const EventClaim& claim) {
  pg::Row row = pool->QueryRow(ctx, kGetRelayEventSQL, {claim.EventID});
  auto current = scanRelayEvent(row);
  if (!current) {
    const Error& err = current.error();
    if (isNoRows(err)) return explainEvent(claim, claim.EventID, std::nullopt);
    return Wrapf(err, "get event: {}", err);
  }
  return explainEvent(claim, claim.EventID,
                      eventState{.token = current->Claim.Token,
                                 .claimExpiresAt = current->ClaimExpiresAt,
                                 .publishedAt = current->Event.PublishedAt,
                                 .deadAt = current->DeadAt});
}

Result<RelayEvent> pgEventRelayStore::MarkEventPublished(const Context& ctx,
                                                         const EventClaim& claim, Time now) {
  std::string id;
  if (Error err = requireEventClaim(claim, id)) return std::unexpected(std::move(err));
  // A refused claim shows up as no row, which is kept apart from a real database failure below.
  // Only the former leads to the second read.
  pg::Row row = pool->QueryRow(ctx, kMarkEventPublishedSQL, {id, claim.Token, now.UTC()});
  auto marked = scanRelayEvent(row);
  if (marked) return marked;
  const Error& err = marked.error();
  if (!isNoRows(err)) return std::unexpected(wrapOutboundError(err, "mark event published"));
  return std::unexpected(explainRefused(ctx, {.EventID = id, .Token = claim.Token}));
}

// Claims are judged one by one in the database, so a call can succeed with some of them refused. A
// malformed or repeated claim is different: it fails the whole call before anything is written.
Result<EventMarkResult> pgEventRelayStore::MarkEventsPublished(const Context& ctx,
                                                               std::span<const EventClaim> claims,
                                                               Time now) {
  EventMarkResult result;
  if (claims.empty()) return result;
  std::vector<std::string> ids;
  ids.reserve(claims.size());
  // Tokens 7 and 9 become "{7,9}". Each token stands at the same position as its id in ids, and
  // that pairing must be kept.
  std::string tokens = "{";
  std::set<std::string_view> seen;
  for (const EventClaim& claim : claims) {
    std::string id;
    if (Error err = requireEventClaim(claim, id)) return std::unexpected(std::move(err));
    ids.push_back(std::move(id));
    if (tokens.size() > 1) tokens += ',';
    tokens += std::to_string(claim.Token);
  }
  tokens += '}';
  // Ids are compared after trimming, so "ev-1" and " ev-1 " count as twice, even with different
  // tokens. The refusals below are keyed by id alone and could not tell two claims on one event
  // apart. The set holds views into ids, which must not change while it is in use.
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) {
      return std::unexpected(
          Wrapf(ErrInvalidClaim, "{}: event {} given twice", ErrInvalidClaim, id));
    }
  }

  auto rows = pool->Query(ctx, kMarkEventsPublishedSQL, {textArrayLiteral(ids), tokens, now.UTC()});
  if (!rows) return std::unexpected(wrapOutboundError(rows.error(), "mark events published"));
  std::set<std::string> refused;
  while (rows->Next()) {
    EventClaim claim;
    std::int64_t found = 0;
    eventState state;
    if (Error err = rows->Scan({&claim.EventID, &claim.Token, &found, &state.token,
                                &state.claimExpiresAt, &state.publishedAt, &state.deadAt})) {
      return std::unexpected(Wrapf(err, "scan refused claim: {}", err));
    }
    // A zero in found means that the event does not exist, which gives "not found" instead of a
    // reason drawn from empty columns.
    Error reason = explainEvent(claim, claim.EventID,
                                found != 0 ? std::optional<eventState>(state) : std::nullopt);
    // Copies the id before the next line moves the claim away.
    refused.insert(claim.EventID);
    result.Refused.push_back({.Claim = std::move(claim), .Reason = std::move(reason)});
  }
  // The loop also ends when reading breaks off. Without this check, refusals not yet read would be
  // counted as published below.
  if (Error err = rows->Err()) return std::unexpected(std::move(err));
  // The statement returns only refusals, so every claim it did not name is taken as published.
  // Claims A, B and C with B refused give A and C, in the caller's order and with trimmed ids.
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (!refused.contains(ids[i])) result.Published.push_back({ids[i], claims[i].Token});
  }
  return result;
}

// Follows the same path as MarkEventPublished: one fenced write, then a read to explain it if no
// row came back.
Result<RelayEvent> pgEventRelayStore::ReleaseEventClaim(const Context& ctx, const EventClaim& claim,
                                                        const EventRetry& retry, Time now) {
  std::string id;
  if (Error err = requireEventClaim(claim, id)) return std::unexpected(std::move(err));
  if (retry.MaxAttempts <= 0) return std::unexpected(invalid("max attempts must be positive"));
  pg::Row row = pool->QueryRow(
      ctx, kReleaseEventClaimSQL,
      {id, claim.Token, retry.LastError, retry.NextAttemptAt.UTC(), retry.MaxAttempts, now.UTC()});
  auto released = scanRelayEvent(row);
  if (released) return released;
  const Error& err = released.error();
  if (!isNoRows(err)) return std::unexpected(wrapOutboundError(err, "release event claim"));
  return std::unexpected(explainRefused(ctx, {.EventID = id, .Token = claim.Token}));
}

Result<std::vector<RelayEvent>> pgEventRelayStore::ListDeadEvents(const Context& ctx,
                                                                  std::int64_t limit) {
  // Zero is reported as a mistake and not answered with an empty list.
  if (limit <= 0) return std::unexpected(invalid("limit must be positive"));
  const pg::Param params[] = {limit};
  return queryRelayEvents(pool, ctx, kListDeadEventsSQL, params, "list dead events");
}

// Takes an id and no token, so no claim is checked. When no row comes back, a second read tells a
// missing event from one that is not dead.
Result<RelayEvent> pgEventRelayStore::RequeueDeadEvent(const Context& ctx,
                                                       const std::string& eventID, Time now) {
  const std::string id = TrimSpace(eventID);
  if (id.empty()) return std::unexpected(invalid("event_id is required"));
  pg::Row row = pool->QueryRow(ctx, kRequeueDeadEventSQL, {id, now.UTC()});
  auto requeued = scanRelayEvent(row);
  if (requeued) return requeued;
  const Error& err = requeued.error();
  if (!isNoRows(err)) return std::unexpected(wrapOutboundError(err, "requeue dead event"));
  pg::Row current = pool->QueryRow(ctx, kGetRelayEventSQL, {id});
  auto ev = scanRelayEvent(current);
  if (!ev) {
    const Error& readErr = ev.error();
    if (isNoRows(readErr)) {
      return std::unexpected(
          Wrapf(ErrOperationNotFound, "{}: event {} not found", ErrOperationNotFound, id));
    }
    return std::unexpected(Wrapf(readErr, "get event: {}", readErr));
  }
  return std::unexpected(Wrapf(ErrNotDeadLetter, "{}: event {} is {}", ErrNotDeadLetter, id,
                               ev->Event.PublishedAt ? "published" : "alive"));
}

// The store works through this pointer on each call, so the pool has to outlive it.
std::unique_ptr<EventRelayStore> PgStore::makeEventRelay(pg::Pool* pool) {
  return std::make_unique<pgEventRelayStore>(pool);
}

EventRelayStore* PgStore::EventRelay() const noexcept {
  // Points into the metered set that this PgStore holds: the caller does not own it, and metered
  // must be set before the call.
  return &metered->set.eventRelay;
}

// The caller owns the waiter, which is opened on this store's pool. The schema query and the
// migration error go in together, since announcements depend on the trigger being there.
Result<std::unique_ptr<EventWaiter>> PgStore::NewEventWaiter(const Context& ctx) {
  return openSchemaWaiter<EventWaiter>(
      ctx, pool.get(),
      {"event", kAppendedChannel, kEventWaiterSchemaSQL, &ErrOutboundMigrationMissing,
       outboundMigrationMissingText});
}

}  // namespace velk::storage

// The statements of the store calls that the benchmarks time against a bare client: the stores
// send these texts and the bench's bare-client side sends the same ones, so a statement changed
// here is the statement both sides time. Package-private: not installed, no part of the API.
#pragma once

#include <string_view>

namespace velk::storage {

// The operation store (postgres_operation.cpp).
inline constexpr std::string_view kCreateOperationSQL =
    "INSERT INTO operations (id, repo_id, type, state, idempotency_key, created_by) "
    "VALUES ($1, $2, $3, $4, $5, $6) "
    "RETURNING id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at";

inline constexpr std::string_view kGetOperationSQL =
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM operations WHERE id=$1";

// SKIP LOCKED: a row another picker is claiming is passed over, never waited for.
inline constexpr std::string_view kPickQueuedOperationSQL =
    "WITH candidate AS ( SELECT id FROM operations WHERE state=$1 ORDER BY created_at, id "
    "FOR UPDATE SKIP LOCKED LIMIT 1 ) "
    "UPDATE operations AS op SET state=$2, updated_at=$3 FROM candidate "
    "WHERE op.id=candidate.id "
    "RETURNING op.id, op.repo_id, op.type, op.state, op.idempotency_key, op.created_by, "
    "op.created_at, op.updated_at";

// The state in the WHERE clause makes read-then-update a compare-and-set.
inline constexpr std::string_view kTransitionOperationSQL =
    "UPDATE operations SET state=$3, updated_at=$4 WHERE id=$1 AND state=$2 "
    "RETURNING id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at";

// The workspace lease store (postgres_lease.cpp).
// SKIP LOCKED: a slot another acquirer holds is passed over, never waited for.
inline constexpr std::string_view kAcquireLeaseSQL =
    "WITH candidate AS ( SELECT id FROM workspace_leases WHERE repo_id=$1 AND state=$2 "
    "ORDER BY slot FOR UPDATE SKIP LOCKED LIMIT 1 ) "
    "UPDATE workspace_leases AS lease SET state=$3, expires_at=$4, updated_at=now() "
    "FROM candidate WHERE lease.id=candidate.id "
    "RETURNING lease.id, lease.repo_id, lease.slot, lease.path, lease.state, lease.expires_at";

// The state guard makes a second release of the same lease fail instead of overwriting.
inline constexpr std::string_view kReleaseLeaseSQL =
    "UPDATE workspace_leases SET state=$2, expires_at=NULL, updated_at=now() "
    "WHERE id=$1 AND state=$3 RETURNING id, repo_id, slot, path, state, expires_at";

// The operation event store (postgres_event.cpp).
// The insert holds its operation's row (FOR KEY SHARE) until it commits, so that retention,
// which locks the operations it removes FOR UPDATE SKIP LOCKED, passes over an operation whose
// event is being appended instead of removing it under the new event. An append that had to
// wait for a removal that went through (the operation, seen by this statement, is gone once its
// lock is granted) inserts nothing: the event would name an operation that no longer exists.
// Events for operations never stored here (or none) are inserted as before.
inline constexpr std::string_view kAppendEventSQL =
    "WITH seen AS ( SELECT count(*) AS n FROM operations WHERE id=$2 ), "
    "held AS ( SELECT count(*) AS n FROM ( SELECT 1 FROM operations WHERE id=$2 FOR KEY SHARE ) "
    "AS op ) "
    "INSERT INTO operation_events (id, operation_id, type, subject, payload, created_at) "
    "SELECT $1, $2, $3, $4, $5::jsonb, $6::timestamptz FROM seen, held WHERE seen.n = held.n";

inline constexpr std::string_view kListPendingEventsSQL =
    "SELECT operation_id, id, type, subject, payload, created_at, published_at "
    "FROM operation_events WHERE published_at IS NULL ORDER BY created_at, id LIMIT $1";

inline constexpr std::string_view kMarkPublishedSQL =
    "UPDATE operation_events SET published_at=$2 WHERE id=$1 "
    "RETURNING operation_id, id, type, subject, payload, created_at, published_at";

// The provider delivery store (postgres_branch.cpp).
// Only a clash on (provider, dedupe_key) is absorbed; any other violation is an error.
inline constexpr std::string_view kRecordDeliverySQL =
    "INSERT INTO provider_deliveries (id, provider, delivery_id, dedupe_key, event_id, repo_id, "
    "branch, revision, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
    "ON CONFLICT (provider, dedupe_key) DO NOTHING";

// The webhook delivery store (postgres_webhook.cpp).
inline constexpr std::string_view kEnqueueDeliverySQL =
    "INSERT INTO webhook_deliveries (id, event_id, subscription_id, status, attempt_count, "
    "next_attempt_at, last_status_code, last_error, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "ON CONFLICT (event_id, subscription_id) DO NOTHING";

// SKIP LOCKED: deliveries another picker holds are passed over, never waited for.
inline constexpr std::string_view kPickPendingDeliveriesSQL =
    "WITH selected AS ( SELECT id FROM webhook_deliveries "
    "WHERE status IN ('pending', 'retryable') AND next_attempt_at <= $1 "
    "ORDER BY next_attempt_at ASC, id ASC LIMIT $2 FOR UPDATE SKIP LOCKED ) "
    "UPDATE webhook_deliveries SET status = 'sending', updated_at = $3 "
    "FROM selected WHERE webhook_deliveries.id = selected.id "
    "RETURNING webhook_deliveries.id, event_id, subscription_id, status, attempt_count, "
    "next_attempt_at, last_status_code, last_error, created_at, updated_at";

// The provider config store (postgres_provider_config.cpp).
// created_at is written only by the insert, so a later save keeps the first one.
inline constexpr std::string_view kSaveProviderConfigSQL =
    "INSERT INTO provider_configs (id, endpoint, credential_ref, capabilities, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, now(), now()) "
    "ON CONFLICT (id) DO UPDATE SET endpoint = EXCLUDED.endpoint, "
    "credential_ref = EXCLUDED.credential_ref, capabilities = EXCLUDED.capabilities, "
    "updated_at = now() "
    "RETURNING id, endpoint, credential_ref, capabilities, created_at, updated_at";

// The event relay (postgres_event_relay.cpp; outbound migration).
// Claimable: unpublished, alive, due, and not held under an unexpired claim. The row lock of
// SKIP LOCKED keeps claimers apart while they run; the expiry written with the new token keeps
// later claimers off once the claim commits (they re-check the condition on the row they lock).
// A claim that expired in a relay's hands counts as an attempt, and the attempt that reaches
// $4 makes the event dead instead of claimed. SET expressions read the row as it was.
// The instant and the limit of the search are read through sub-selects, so that a call's own
// plan costs what the generic one does and the server keeps the generic plan: given plainly, a
// claim of 100 planned with its values looked a quarter of the generic plan's cost (884 against
// 3,756 beside 100,000 published events), and the server planned the statement afresh on every
// call. The update names the candidates as an array as well, so that it reads them through the
// primary key whatever a plan guesses of their number: joined alone, both plans hash-joined a
// scan of the whole table (20,000 live events), the generic one guessing a tenth of the table
// for an unknown limit.
inline constexpr std::string_view kClaimEventsSQL =
    "WITH candidate AS ( SELECT id FROM operation_events "
    "WHERE published_at IS NULL AND dead_at IS NULL "
    "AND (claim_expires_at IS NULL OR claim_expires_at <= (SELECT $1::timestamptz)) "
    "AND (next_attempt_at IS NULL OR next_attempt_at <= (SELECT $1::timestamptz)) "
    "ORDER BY created_at, id FOR UPDATE SKIP LOCKED LIMIT (SELECT $3::bigint) ), "
    "claimed AS ( UPDATE operation_events AS ev SET claim_token = ev.claim_token + 1, "
    "attempt_count = ev.attempt_count + (ev.claim_expires_at IS NOT NULL)::int, "
    "last_error = CASE WHEN ev.claim_expires_at IS NULL THEN ev.last_error ELSE $5 END, "
    "dead_at = CASE WHEN ev.claim_expires_at IS NOT NULL AND ev.attempt_count + 1 >= $4 "
    "THEN $1::timestamptz END, "
    "claim_expires_at = CASE WHEN ev.claim_expires_at IS NOT NULL AND ev.attempt_count + 1 >= $4 "
    "THEN NULL ELSE $2::timestamptz END "
    "FROM candidate WHERE ev.id = candidate.id "
    "AND ev.id = ANY(ARRAY(SELECT id FROM candidate)) "
    "RETURNING ev.operation_id, ev.id, ev.type, ev.subject, ev.payload, ev.created_at, "
    "ev.published_at, ev.claim_token, ev.claim_expires_at, ev.attempt_count, ev.last_error, "
    "ev.next_attempt_at, ev.dead_at ) "
    "SELECT operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at "
    "FROM claimed WHERE dead_at IS NULL ORDER BY created_at, id";

// The fence of every write under a claim: the token, a claim still open, and a live event. An
// expired claim that nobody took again passes: its holder is the only one that published.
inline constexpr std::string_view kMarkEventPublishedSQL =
    "UPDATE operation_events SET published_at=$3, claim_expires_at=NULL "
    "WHERE id=$1 AND claim_token=$2 AND claim_expires_at IS NOT NULL "
    "AND published_at IS NULL AND dead_at IS NULL "
    "RETURNING operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at";

// One statement for the batch: the update marks the claims that pass the fence, and the select
// returns only the refused ones, with the row as the statement found it to explain each.
inline constexpr std::string_view kMarkEventsPublishedSQL =
    "WITH claim AS ( SELECT c.id, c.token, c.ord "
    "FROM unnest($1::text[], $2::bigint[]) WITH ORDINALITY AS c(id, token, ord) ), "
    "marked AS ( UPDATE operation_events AS ev SET published_at=$3, claim_expires_at=NULL "
    "FROM claim WHERE ev.id = claim.id AND ev.claim_token = claim.token "
    "AND ev.claim_expires_at IS NOT NULL AND ev.published_at IS NULL AND ev.dead_at IS NULL "
    "RETURNING ev.id ) "
    "SELECT claim.id, claim.token, (cur.id IS NOT NULL)::int, coalesce(cur.claim_token, 0), "
    "cur.claim_expires_at, cur.published_at, cur.dead_at "
    "FROM claim LEFT JOIN marked ON marked.id = claim.id "
    "LEFT JOIN operation_events AS cur ON cur.id = claim.id "
    "WHERE marked.id IS NULL ORDER BY claim.ord";

inline constexpr std::string_view kReleaseEventClaimSQL =
    "UPDATE operation_events SET attempt_count = attempt_count + 1, last_error=$3, "
    "next_attempt_at=$4, claim_expires_at=NULL, "
    "dead_at = CASE WHEN attempt_count + 1 >= $5 THEN $6::timestamptz END "
    "WHERE id=$1 AND claim_token=$2 AND claim_expires_at IS NOT NULL "
    "AND published_at IS NULL AND dead_at IS NULL "
    "RETURNING operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at";

inline constexpr std::string_view kListDeadEventsSQL =
    "SELECT operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at "
    "FROM operation_events WHERE dead_at IS NOT NULL AND published_at IS NULL "
    "ORDER BY dead_at, id LIMIT $1";

inline constexpr std::string_view kRequeueDeadEventSQL =
    "UPDATE operation_events SET dead_at=NULL, attempt_count=0, next_attempt_at=$2, "
    "claim_expires_at=NULL "
    "WHERE id=$1 AND dead_at IS NOT NULL AND published_at IS NULL "
    "RETURNING operation_id, id, type, subject, payload, created_at, published_at, claim_token, "
    "claim_expires_at, attempt_count, last_error, next_attempt_at, dead_at";

// The webhook queue (postgres_webhook_queue.cpp; outbound migration).
// Due deliveries and expired claims ordered on one key, spelled as the migration's
// ix_webhook_deliveries_claim_due so that the scan reads the index in order and stops at the
// first key past $1. Sending rows of the contract's pick have no expiry, so no key: they are
// the rescue's. An expired claim taken again counts the lost attempt, and the attempt that
// reaches $4 makes the delivery dead instead of claimed. SET expressions read the row as it was.
// As in the event claim above, the instant and the limit of the search are read through
// sub-selects and the update names the candidates as an array too: given plainly, the server
// planned every call afresh, and its generic plan hash-joined a scan of every delivery (20,000
// pending) to update the candidates. The index condition still stops at the instant.
inline constexpr std::string_view kClaimDeliveriesSQL =
    "WITH candidate AS ( SELECT id, "
    "CASE WHEN status = 'sending' THEN claim_expires_at ELSE next_attempt_at END AS due_at "
    "FROM webhook_deliveries WHERE status IN ('pending', 'retryable', 'sending') "
    "AND (CASE WHEN status = 'sending' THEN claim_expires_at ELSE next_attempt_at END) "
    "<= (SELECT $1::timestamptz) "
    "ORDER BY (CASE WHEN status = 'sending' THEN claim_expires_at ELSE next_attempt_at END), id "
    "FOR UPDATE SKIP LOCKED LIMIT (SELECT $3::bigint) ), "
    "claimed AS ( UPDATE webhook_deliveries AS d SET claim_token = d.claim_token + 1, "
    "status = CASE WHEN d.status = 'sending' AND d.attempt_count + 1 >= $4 THEN $6 ELSE $7 END, "
    "attempt_count = d.attempt_count + (d.status = 'sending')::int, "
    "last_error = CASE WHEN d.status = 'sending' THEN $5 ELSE d.last_error END, "
    "claim_expires_at = CASE WHEN d.status = 'sending' AND d.attempt_count + 1 >= $4 "
    "THEN NULL ELSE $2::timestamptz END, "
    "updated_at = $1 "
    "FROM candidate WHERE d.id = candidate.id AND d.id = ANY(ARRAY(SELECT id FROM candidate)) "
    "RETURNING d.id, d.event_id, d.subscription_id, d.status, d.attempt_count, d.next_attempt_at, "
    "d.last_status_code, d.last_error, d.created_at, d.updated_at, d.claim_token, "
    "d.claim_expires_at, candidate.due_at ) "
    "SELECT id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at "
    "FROM claimed WHERE status = $7 ORDER BY due_at, id";

// Fenced: the token, and "sending" under a claim. A retryable outcome sets the next attempt;
// the others keep it.
inline constexpr std::string_view kRecordClaimedOutcomeSQL =
    "UPDATE webhook_deliveries SET status=$3, attempt_count = attempt_count + 1, "
    "next_attempt_at = coalesce($4, next_attempt_at), last_status_code=$5, last_error=$6, "
    "updated_at=$7, claim_expires_at=NULL "
    "WHERE id=$1 AND claim_token=$2 AND status=$8 AND claim_expires_at IS NOT NULL "
    "RETURNING id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at";

inline constexpr std::string_view kListDeadDeliveriesSQL =
    "SELECT id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at "
    "FROM webhook_deliveries WHERE status = $1 ORDER BY updated_at, id LIMIT $2";

inline constexpr std::string_view kRequeueDeadDeliverySQL =
    "UPDATE webhook_deliveries SET status='pending', attempt_count=0, next_attempt_at=$2, "
    "updated_at=$2, claim_expires_at=NULL WHERE id=$1 AND status=$3 "
    "RETURNING id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at";

// SKIP LOCKED: a sender recording its outcome right now holds the row and keeps it; the status
// and the missing claim are checked again on the row the update locks. The instant and the
// limit of the search are read through sub-selects and the state is spelled, for one generic
// plan over the partial index of unclaimed sending deliveries (as the operation queue's sweeps,
// postgres_operation_queue.cpp). $2: now; $4: maximum attempts; $5: the error; $6: dead.
inline constexpr std::string_view kRescueStalledDeliveriesSQL =
    "WITH stalled AS ( SELECT id, updated_at AS last_change FROM webhook_deliveries "
    "WHERE status = 'sending' AND claim_expires_at IS NULL "
    "AND updated_at < (SELECT $1::timestamptz) "
    "ORDER BY updated_at, id FOR UPDATE SKIP LOCKED LIMIT (SELECT $3::bigint) ), "
    "rescued AS ( UPDATE webhook_deliveries AS d SET "
    "status = CASE WHEN d.attempt_count + 1 >= $4 THEN $6 ELSE 'retryable' END, "
    "attempt_count = d.attempt_count + 1, next_attempt_at = $2, last_error = $5, updated_at = $2 "
    "FROM stalled WHERE d.id = stalled.id AND d.id = ANY(ARRAY(SELECT id FROM stalled)) "
    "AND d.status = 'sending' AND d.claim_expires_at IS NULL "
    "RETURNING d.id, d.event_id, d.subscription_id, d.status, d.attempt_count, d.next_attempt_at, "
    "d.last_status_code, d.last_error, d.created_at, d.updated_at, d.claim_token, "
    "d.claim_expires_at, stalled.last_change ) "
    "SELECT id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at, claim_token, claim_expires_at "
    "FROM rescued ORDER BY last_change, id";

}  // namespace velk::storage

// The statements of the lifecycle store (postgres_lifecycle.cpp), in one place. Every state is
// spelled as a literal, so that the planner matches the partial indexes whose predicates name
// them (a parameter would not prove the predicate of a generic plan). Package-private.
//
// Attempts are counted and closed by the schema's triggers on every move into and out of
// "running" (the lifecycle migration's row trigger, or with the batch attempts migration the row
// trigger and a statement trigger that writes the attempts of a whole statement at once); these
// statements only move the state, under the claim's token, and hand the error of an ending
// attempt over in end_error.
#pragma once

#include <string_view>

namespace velk::storage {

// The columns every status answer reads, in scanOperationStatus's order.
#define VELK_LIFECYCLE_STATUS                                                       \
  "id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at, " \
  "attempt, attempt - attempt_base, due_at, coalesce(last_error, ''), coalesce(claimed_by, '')"

// The same from an UPDATE's RETURNING, with the outcome of the attempt that ended (the
// contract's state names, "retrying" for a move to "waiting").
#define VELK_LIFECYCLE_RETURNING                                                          \
  "RETURNING op.id, op.repo_id, op.type, op.state, op.idempotency_key, op.created_by, "   \
  "op.created_at, op.updated_at, op.attempt, op.attempt_base, op.due_at, op.last_error, " \
  "op.claimed_by, CASE op.state WHEN 'waiting' THEN 'retrying' ELSE op.state END AS outcome"

#define VELK_LIFECYCLE_MOVED                                                        \
  "id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at, " \
  "attempt, attempt - attempt_base, due_at, coalesce(last_error, ''), "             \
  "coalesce(claimed_by, ''), outcome"

// The events that announce the rows of `moved`, appended by the same statement: one per end
// (its id names the operation, the attempt and the outcome, so that a repeated append of the
// same end adds nothing), created at the caller's instant ($NOW is spliced in by each
// statement as its own parameter).
#define VELK_LIFECYCLE_EVENTS(now)                                                          \
  "events AS ( INSERT INTO operation_events "                                               \
  "(id, operation_id, type, subject, payload, created_at) "                                 \
  "SELECT m.id || '.' || m.attempt || '.' || m.outcome, m.id, 'operation.' || m.outcome, "  \
  "m.id, jsonb_strip_nulls(jsonb_build_object('attempt', m.attempt, "                       \
  "'worker', coalesce(m.claimed_by, ''), "                                                  \
  "'error', CASE WHEN m.outcome IN ('failed', 'retrying') THEN coalesce(m.last_error, '') " \
  "END, 'due_at', m.due_at)), " now                                                         \
  "::timestamptz FROM moved AS m "                                                          \
  "ON CONFLICT (id) DO NOTHING RETURNING 1 ) "

// The state after a failed attempt under a retry policy ($max attempts, $base and $cap delays
// in microseconds): waiting while the attempts counted, this one included, are below the
// maximum, failed otherwise. The delay is full jitter under min(cap, base * 2^(counted - 1)),
// from the caller's instant.
#define VELK_LIFECYCLE_RETRY_SET(max, base, cap, now)                       \
  "state = CASE WHEN op.attempt - op.attempt_base < " max                   \
  " THEN 'waiting' ELSE 'failed' END, "                                     \
  "due_at = CASE WHEN op.attempt - op.attempt_base < " max " THEN " now     \
  "::timestamptz + "                                                        \
  "floor(least(" cap "::float8, " base                                      \
  "::float8 * power(2::float8, "                                            \
  "greatest(least(op.attempt - op.attempt_base, 64), 1) - 1)) * random()) " \
  "* interval '1 microsecond' END"

// In an update that moves rows into or out of "running": asks the batch attempts migration's
// triggers to write the attempts of the statement's rows in one statement after it, instead of
// one per row (a setting of the transaction, set by this sub-select before the first row
// changes, and set back by the statement trigger). Without that migration nothing reads it.
#define VELK_LIFECYCLE_BY_STATEMENT \
  "AND (SELECT set_config('velk.attempts_by_statement', 'on', true)) = 'on' "

// The claim: up to $2 queued operations (in creation order, through ix_operations_state_ordering)
// and up to $2 waiting ones due at $1 (in due order, through ix_operations_waiting_due; the
// index condition stops at $1, so rows not yet due are never read), each locked with SKIP
// LOCKED; the $2 that came due first move to "running" under worker $3. Rows locked and not
// taken are let go when the statement's transaction ends. $4: the types, NULL for all. The
// update names the picked ids as an array as well, so that it reads them through the primary
// key whatever the generic plan guesses of the CTE's size (joined alone, a plan made while the
// table was small hash-joins a scan of the whole table). The limit, the instant and the types
// are read through sub-selects: given as plain parameters, every call's own plan (which sees a
// limit of a few rows, nothing due and no types) looked far cheaper than the generic one, so
// that the server planned the statement afresh on every call: 0.3 ms of a claim of 4 that then
// ran for as long again, and 0.25 ms of a claim of 10 among 10^6 waiting operations.
inline constexpr std::string_view kClaimOperationsSQL =
    "WITH queued AS ( SELECT id, created_at AS due FROM operations WHERE state = 'queued' "
    "AND ((SELECT $4::text[]) IS NULL OR type = ANY((SELECT $4::text[])::text[])) "
    "ORDER BY created_at, id LIMIT (SELECT $2::bigint) FOR UPDATE SKIP LOCKED ), "
    "waiting AS ( SELECT id, due_at AS due FROM operations WHERE state = 'waiting' "
    "AND due_at <= (SELECT $1::timestamptz) AND ((SELECT $4::text[]) IS NULL OR type = ANY((SELECT "
    "$4::text[])::text[])) "
    "ORDER BY due_at, id LIMIT (SELECT $2::bigint) FOR UPDATE SKIP LOCKED ), "
    "due AS ( SELECT id, due FROM queued UNION ALL SELECT id, due FROM waiting ), "
    "picked AS ( SELECT id, due FROM due ORDER BY due, id LIMIT (SELECT $2::bigint) ), "
    "claimed AS ( UPDATE operations AS op SET state = 'running', updated_at = $1, "
    "claimed_by = $3 FROM picked WHERE op.id = picked.id AND op.id = ANY(ARRAY(SELECT id FROM "
    "picked)) "
    "AND op.state IN ('queued', 'waiting') " VELK_LIFECYCLE_BY_STATEMENT
    "RETURNING op.*, picked.due ) "
    "SELECT " VELK_LIFECYCLE_STATUS " FROM claimed ORDER BY due, id";

// The claims of a batch call: ids $1, attempts $2, and for the ends the errors $3, in the order
// given. The held ones are locked in id order before they change, so that two batches over the
// same operations cannot deadlock; the lock re-reads a row another transaction changed, so each
// row is a compare-and-set on "running" under its attempt, and the row stays so until the
// transaction ends. The update then reads the locked ids through the primary key and checks
// nothing again. Joined to the locked rows instead, the generic plan (which guesses one locked
// row) read every running operation through their partial index, compared each with every id
// given, and looped over the locked rows for each row it kept: half of a batch end of 100 beside
// 800 running (5.1 ms against 10.9 ms, EXPLAIN ANALYZE of the prepared statement). An error
// given is found by the row's place among the locked ids.
#define VELK_LIFECYCLE_LOCKED                                                     \
  "locked AS ( SELECT op.id, op.attempt, req.err FROM operations AS op JOIN req " \
  "ON req.id = op.id AND req.attempt = op.attempt WHERE op.state = 'running' "    \
  "ORDER BY op.id FOR NO KEY UPDATE OF op ) "
#define VELK_LIFECYCLE_REQ                                                                    \
  "WITH req AS ( SELECT r.id, r.attempt, r.err, r.ord FROM unnest($1::text[], $2::bigint[], " \
  "$3::text[]) WITH ORDINALITY AS r(id, attempt, err, ord) ), "
#define VELK_LIFECYCLE_HELD "WHERE op.id = ANY(ARRAY(SELECT id FROM locked)) "
#define VELK_LIFECYCLE_HELD_MOVED VELK_LIFECYCLE_HELD VELK_LIFECYCLE_BY_STATEMENT
#define VELK_LIFECYCLE_LOCKED_ERR                                            \
  "(ARRAY(SELECT err FROM locked ORDER BY id))[array_position(ARRAY(SELECT " \
  "id FROM locked ORDER BY id), op.id)]"
// The refused claims, in the order given.
#define VELK_LIFECYCLE_REFUSED                                                \
  "SELECT req.id, req.attempt FROM req LEFT JOIN moved ON moved.id = req.id " \
  "AND moved.attempt = req.attempt WHERE moved.id IS NULL ORDER BY req.ord"

// $4: now. GREATEST keeps a late heartbeat with an earlier instant from moving it back.
inline constexpr std::string_view kHeartbeatClaimsSQL = VELK_LIFECYCLE_REQ VELK_LIFECYCLE_LOCKED
    ", "
    "moved AS ( UPDATE operations AS op SET heartbeat_at = GREATEST(op.heartbeat_at, "
    "$4) " VELK_LIFECYCLE_HELD "RETURNING op.id, op.attempt ) " VELK_LIFECYCLE_REFUSED;

// Back to "queued" (the trigger closes the attempt as given back and leaves it uncounted);
// every row given back announces the queue, as the insert of a queued operation does.
inline constexpr std::string_view kGiveBackClaimsSQL = VELK_LIFECYCLE_REQ VELK_LIFECYCLE_LOCKED
    ", "
    "moved AS ( UPDATE operations AS op SET state = 'queued', updated_at = $4, "
    "heartbeat_at = NULL " VELK_LIFECYCLE_HELD_MOVED
    "RETURNING op.id, op.attempt, pg_notify('velk_operation_queued', current_schema()) AS woken "
    ") " VELK_LIFECYCLE_REFUSED;

// The ends answer every claim given, in order: whether it moved, then the moved row's status
// and outcome (empty for a refused one).
#define VELK_LIFECYCLE_ANSWER                                                                    \
  "SELECT req.id, req.attempt, (moved.id IS NOT NULL)::int, coalesce(moved.repo_id, ''), "       \
  "coalesce(moved.type, ''), coalesce(moved.state, ''), moved.idempotency_key, "                 \
  "coalesce(moved.created_by, ''), moved.created_at, moved.updated_at, "                         \
  "coalesce(moved.attempt - moved.attempt_base, 0), moved.due_at, "                              \
  "coalesce(moved.last_error, ''), coalesce(moved.claimed_by, ''), coalesce(moved.outcome, '') " \
  "FROM req LEFT JOIN moved ON moved.id = req.id AND moved.attempt = req.attempt "               \
  "ORDER BY req.ord"

// $4: now.
inline constexpr std::string_view kSucceedClaimsSQL = VELK_LIFECYCLE_REQ VELK_LIFECYCLE_LOCKED
    ", "
    "moved AS ( UPDATE operations AS op SET state = 'succeeded', updated_at = "
    "$4 " VELK_LIFECYCLE_HELD_MOVED VELK_LIFECYCLE_RETURNING " ), " VELK_LIFECYCLE_EVENTS("$4")
        VELK_LIFECYCLE_ANSWER;

// $4: now.
inline constexpr std::string_view kFailClaimsSQL = VELK_LIFECYCLE_REQ VELK_LIFECYCLE_LOCKED
    ", "
    "moved AS ( UPDATE operations AS op SET state = 'failed', updated_at = $4, "
    "end_error = " VELK_LIFECYCLE_LOCKED_ERR " " VELK_LIFECYCLE_HELD_MOVED VELK_LIFECYCLE_RETURNING
    " ), " VELK_LIFECYCLE_EVENTS("$4") VELK_LIFECYCLE_ANSWER;

// $4: now; $5: maximum attempts; $6, $7: base and cap delays in microseconds. A move to
// "waiting" announces the queue, so that an idle worker asks again when the next one is due.
inline constexpr std::string_view kRetryClaimsSQL =
    VELK_LIFECYCLE_REQ VELK_LIFECYCLE_LOCKED ", "
    "moved AS ( UPDATE operations AS op SET "
    VELK_LIFECYCLE_RETRY_SET("$5", "$6", "$7", "$4") ", updated_at = $4, "
    "end_error = " VELK_LIFECYCLE_LOCKED_ERR " " VELK_LIFECYCLE_HELD_MOVED VELK_LIFECYCLE_RETURNING
    ", pg_notify('velk_operation_queued', current_schema()) AS woken ), "
    VELK_LIFECYCLE_EVENTS("$4") VELK_LIFECYCLE_ANSWER;

// Stale: as the contract's stale search judges it (the later of the last change and the last
// heartbeat before $1), oldest first, up to $2, rows another call holds skipped; a heartbeat
// that committed after the snapshot is seen when the row is locked, and the row, checked
// again, is no longer stale. $3: now; $4: maximum attempts; $5, $6: base and cap delays in
// microseconds; $7: the error recorded. The instant and the limit of the search are read
// through sub-selects, and the update names its rows as an array, for one generic plan that
// reads the partial index and the primary key (as the operation queue's sweeps,
// postgres_operation_queue.cpp).
inline constexpr std::string_view kRescueStaleSQL =
    "WITH stale AS ( SELECT id, GREATEST(updated_at, heartbeat_at) AS last_sign FROM operations "
    "WHERE state = 'running' AND updated_at < (SELECT $1::timestamptz) "
    "AND (heartbeat_at IS NULL OR heartbeat_at < (SELECT $1::timestamptz)) "
    "ORDER BY GREATEST(updated_at, heartbeat_at), id FOR UPDATE SKIP LOCKED "
    "LIMIT (SELECT $2::bigint) ), "
    "moved AS ( UPDATE operations AS op SET " VELK_LIFECYCLE_RETRY_SET("$4", "$5", "$6", "$3")
    ", updated_at = $3, end_error = $7 FROM stale WHERE op.id = stale.id "
    "AND op.id = ANY(ARRAY(SELECT id FROM stale)) "
    "AND op.state = 'running' " VELK_LIFECYCLE_BY_STATEMENT VELK_LIFECYCLE_RETURNING
    ", stale.last_sign, pg_notify('velk_operation_queued', current_schema()) AS woken ), "
    VELK_LIFECYCLE_EVENTS("$3") "SELECT " VELK_LIFECYCLE_MOVED
    " FROM moved ORDER BY last_sign, id";

// CreateOperation's insert, waiting until $7. A taken id or key inserts nothing and the caller
// tells which, as CreateOperation does; no error, so that a unit goes on.
inline constexpr std::string_view kScheduleOperationSQL =
    "INSERT INTO operations (id, repo_id, type, state, idempotency_key, created_by, due_at) "
    "VALUES ($1, $2, $3, 'waiting', $4, $5, $6) ON CONFLICT DO NOTHING "
    "RETURNING id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at";

inline constexpr std::string_view kGetByKeySQL =
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM operations WHERE idempotency_key = $1";

inline constexpr std::string_view kOperationExistsSQL =
    "SELECT count(*) FROM operations WHERE id = $1";

// $1: id; $2: now.
inline constexpr std::string_view kCancelWaitingSQL =
    "WITH moved AS ( UPDATE operations AS op SET state = 'cancelled', updated_at = $2, "
    "due_at = NULL WHERE op.id = $1 AND op.state = 'waiting' " VELK_LIFECYCLE_RETURNING
    " ), " VELK_LIFECYCLE_EVENTS("$2") "SELECT " VELK_LIFECYCLE_MOVED " FROM moved";

// $1: id; $2: due; $3: now. The attempts are counted afresh from here.
inline constexpr std::string_view kRetryFailedSQL =
    "WITH moved AS ( UPDATE operations AS op SET state = 'waiting', due_at = $2, "
    "updated_at = $3, attempt_base = op.attempt WHERE op.id = $1 AND op.state = "
    "'failed' " VELK_LIFECYCLE_RETURNING
    ", pg_notify('velk_operation_queued', current_schema()) AS woken ) "
    "SELECT " VELK_LIFECYCLE_MOVED " FROM moved";

// The first entry of ix_operations_waiting_due.
inline constexpr std::string_view kNextDueSQL =
    "SELECT min(due_at) FROM operations WHERE state = 'waiting'";

inline constexpr std::string_view kGetStatusSQL =
    "SELECT " VELK_LIFECYCLE_STATUS " FROM operations WHERE id = $1";

// One row with a NULL attempt for an operation that has none; no row for an unknown id.
inline constexpr std::string_view kListAttemptsSQL =
    "SELECT coalesce(a.attempt, 0), a.started_at, a.ended_at, coalesce(a.outcome, ''), "
    "coalesce(a.error, ''), coalesce(a.worker, '') FROM operations AS o "
    "LEFT JOIN operation_attempts AS a ON a.operation_id = o.id WHERE o.id = $1 "
    "ORDER BY a.attempt";

#undef VELK_LIFECYCLE_ANSWER
#undef VELK_LIFECYCLE_REFUSED
#undef VELK_LIFECYCLE_HELD
#undef VELK_LIFECYCLE_HELD_MOVED
#undef VELK_LIFECYCLE_BY_STATEMENT
#undef VELK_LIFECYCLE_LOCKED_ERR
#undef VELK_LIFECYCLE_REQ
#undef VELK_LIFECYCLE_LOCKED
#undef VELK_LIFECYCLE_RETRY_SET
#undef VELK_LIFECYCLE_EVENTS
#undef VELK_LIFECYCLE_MOVED
#undef VELK_LIFECYCLE_RETURNING
#undef VELK_LIFECYCLE_STATUS

}  // namespace velk::storage

// pgOperationStore, batch and recovery side: claiming many queued operations in one statement,
// keeping a claimed batch alive and handing back what a worker will not start, and finding and
// failing running operations whose worker stopped reporting.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/trim.hpp"
#include "storage/postgres/helpers.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

namespace {

constexpr std::string_view kStateQueued = "queued";
constexpr std::string_view kStateRunning = "running";
constexpr std::string_view kStateFailed = "failed";

// The pick of one operation, for up to $2 of them; the outer select returns them in creation
// order, which UPDATE ... RETURNING does not promise.
//
// Every statement here that searches with a limit, and the sweeps of the lifecycle, webhook and
// lease stores, reads its limit and its instant through sub-selects and spells the states and
// the type it searches for, so that one generic plan serves every call and finds the rows through
// the indexes. Given as parameters, a call's own plan (which sees a limit of a few rows and the
// share of the table in the state asked for) always looked cheaper than the generic one, and
// the server planned every call afresh; the generic plan, had it been kept, scanned the whole
// table (a state given as a parameter cannot match the partial index of running operations,
// and the update hash-joined every row for an unknown limit). The update also names its rows as
// an array, so that it reads them through the primary key whatever a plan guesses of their
// number.
constexpr std::string_view kPickQueuedOperationsSQL =
    "WITH candidate AS ( SELECT id FROM operations WHERE state='queued' ORDER BY created_at, id "
    "FOR UPDATE SKIP LOCKED LIMIT (SELECT $2::bigint) ), "
    "claimed AS ( UPDATE operations AS op SET state=$1, updated_at=$3 FROM candidate "
    "WHERE op.id=candidate.id AND op.id = ANY(ARRAY(SELECT id FROM candidate)) "
    "RETURNING op.id, op.repo_id, op.type, op.state, op.idempotency_key, op.created_by, "
    "op.created_at, op.updated_at ) "
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM claimed ORDER BY created_at, id";

constexpr std::string_view kPickQueuedAgentRunOperationsSQL =
    "WITH candidate AS ( SELECT id FROM operations WHERE state='queued' AND type='agent_run' "
    "ORDER BY created_at, id FOR UPDATE SKIP LOCKED LIMIT (SELECT $2::bigint) ), "
    "claimed AS ( UPDATE operations AS op SET state=$1, updated_at=$3 FROM candidate "
    "WHERE op.id=candidate.id AND op.id = ANY(ARRAY(SELECT id FROM candidate)) "
    "RETURNING op.id, op.repo_id, op.type, op.state, op.idempotency_key, op.created_by, "
    "op.created_at, op.updated_at ) "
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM claimed ORDER BY created_at, id";

// Stale: the last sign of life, the later of the last change and the last heartbeat
// (GREATEST skips a NULL heartbeat), is before $1; up to $2 of them. Spelled as two
// comparisons so that the partial index on (updated_at, id) of running operations narrows the
// search.
constexpr std::string_view kListStaleOperationsSQL =
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM operations WHERE state='running' AND updated_at < (SELECT $1::timestamptz) "
    "AND (heartbeat_at IS NULL OR heartbeat_at < (SELECT $1::timestamptz)) "
    "ORDER BY GREATEST(updated_at, heartbeat_at), id LIMIT (SELECT $2::bigint)";

// Compare-and-set on "running" through the row lock: a transition that read "running" and
// updates with state=running in its WHERE clause waits for this statement and then finds the
// row failed, so a late success is refused rather than overwriting the failure. Rows locked by
// a transition or a heartbeat in flight are skipped: that worker is alive. A heartbeat that
// committed after this statement's snapshot is seen when the row is locked, and the row,
// checked again, is no longer stale. $3: the failed state; $4: now.
constexpr std::string_view kFailStaleOperationsSQL =
    "WITH stale AS ( SELECT id, GREATEST(updated_at, heartbeat_at) AS last_sign FROM operations "
    "WHERE state='running' AND updated_at < (SELECT $1::timestamptz) "
    "AND (heartbeat_at IS NULL OR heartbeat_at < (SELECT $1::timestamptz)) "
    "ORDER BY GREATEST(updated_at, heartbeat_at), id FOR UPDATE SKIP LOCKED "
    "LIMIT (SELECT $2::bigint) ), "
    "failed AS ( UPDATE operations AS op SET state=$3, updated_at=$4 FROM stale "
    "WHERE op.id=stale.id AND op.id = ANY(ARRAY(SELECT id FROM stale)) AND op.state='running' "
    "RETURNING op.id, op.repo_id, op.type, op.state, op.idempotency_key, op.created_by, "
    "op.created_at, op.updated_at, stale.last_sign ) "
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM failed ORDER BY last_sign, id";

// The transition statement, with "running" as the expected state.
constexpr std::string_view kFinishRunningSQL =
    "UPDATE operations SET state=$3, updated_at=$4 WHERE id=$1 AND state=$2 "
    "RETURNING id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at";

// Compare-and-set on "running" in one statement; GREATEST skips a NULL (no heartbeat yet) and
// keeps a late heartbeat with an earlier instant from moving the stored one back.
constexpr std::string_view kHeartbeatOperationSQL =
    "UPDATE operations SET heartbeat_at=GREATEST(heartbeat_at, $3) WHERE id=$1 AND state=$2";

// The batch forms lock their rows in id order before changing them, so that two batches over
// the same operations (a heartbeat and a give-back of one worker's threads) cannot deadlock;
// the lock re-reads the state of a row that another transaction changed meanwhile, so each row
// is a compare-and-set on "running". The final select returns the refused ids in the order
// given.
constexpr std::string_view kHeartbeatOperationsSQL =
    "WITH req AS ( SELECT c.id, c.ord FROM unnest($1::text[]) WITH ORDINALITY AS c(id, ord) ), "
    "locked AS ( SELECT op.id FROM operations AS op WHERE op.id IN (SELECT id FROM req) "
    "AND op.state=$2 ORDER BY op.id FOR NO KEY UPDATE ), "
    "beat AS ( UPDATE operations AS op SET heartbeat_at=GREATEST(op.heartbeat_at, $3) "
    "FROM locked WHERE op.id=locked.id AND op.state=$2 RETURNING op.id ) "
    "SELECT req.id FROM req LEFT JOIN beat ON beat.id=req.id WHERE beat.id IS NULL "
    "ORDER BY req.ord";

// Back to "queued" under the compare-and-set on "running"; every row given back also announces
// the queue (the notifications of one transaction fold into one, sent when it commits), as the
// insert of a queued operation does.
constexpr std::string_view kGiveBackOperationSQL =
    "WITH back AS ( UPDATE operations SET state=$3, updated_at=$4, heartbeat_at=NULL "
    "WHERE id=$1 AND state=$2 "
    "RETURNING id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at, "
    "pg_notify('velk_operation_queued', current_schema()) AS woken ) "
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM back";

constexpr std::string_view kGiveBackOperationsSQL =
    "WITH req AS ( SELECT c.id, c.ord FROM unnest($1::text[]) WITH ORDINALITY AS c(id, ord) ), "
    "locked AS ( SELECT op.id FROM operations AS op WHERE op.id IN (SELECT id FROM req) "
    "AND op.state=$2 ORDER BY op.id FOR NO KEY UPDATE ), "
    "back AS ( UPDATE operations AS op SET state=$3, updated_at=$4, heartbeat_at=NULL "
    "FROM locked WHERE op.id=locked.id AND op.state=$2 "
    "RETURNING op.id, pg_notify('velk_operation_queued', current_schema()) AS woken ) "
    "SELECT req.id FROM req LEFT JOIN back ON back.id=req.id WHERE back.id IS NULL "
    "ORDER BY req.ord";

Error requireLimit(std::int64_t limit) {
  if (limit <= 0) {
    return Wrapf(ErrInvalidOperation, "{}: limit must be positive", ErrInvalidOperation);
  }
  return {};
}

// The ids of a batch call, trimmed; ErrInvalidOperation for a blank one.
Result<std::vector<std::string>> trimmedIDs(std::span<const std::string> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    out.push_back(TrimSpace(id));
    if (out.back().empty()) {
      return std::unexpected(Wrapf(ErrInvalidOperation, "{}: id is required", ErrInvalidOperation));
    }
  }
  return out;
}

// Runs a batch statement over `ids` and reads the refused ids it returns.
Result<std::vector<std::string>> refusedIDs(pg::Executor* pool, const Context& ctx,
                                            std::string_view sql, std::span<const std::string> ids,
                                            std::initializer_list<pg::Param> rest,
                                            std::string_view what) {
  auto trimmed = trimmedIDs(ids);
  if (!trimmed) return std::unexpected(trimmed.error());
  if (trimmed->empty()) return std::vector<std::string>{};
  std::vector<pg::Param> params;
  params.reserve(rest.size() + 1);
  params.emplace_back(textArrayLiteral(*trimmed));
  params.insert(params.end(), rest.begin(), rest.end());
  auto rows = pool->Query(ctx, sql, pg::Params(params.data(), params.size()));
  if (!rows) return std::unexpected(wrapRecoveryError(rows.error(), what));
  return scanAll(
      *rows,
      [](pg::Rows& r) -> Result<std::string> {
        std::string id;
        if (Error err = r.Scan({&id})) return std::unexpected(std::move(err));
        return id;
      },
      what);
}

Error wrapError(const Error& err, std::string_view what) {
  return Wrapf(err, "{}: {}", what, err);
}

Result<std::vector<core::Operation>> queryOperations(
    pg::Executor* pool, const Context& ctx, std::string_view sql, pg::Params params,
    std::string_view what, Error (*wrap)(const Error&, std::string_view) = wrapError) {
  auto rows = pool->Query(ctx, sql, params);
  if (!rows) return std::unexpected(wrap(rows.error(), what));
  return scanAll(
      *rows, [](pg::Rows& r) { return scanOperation(r); }, "scan operation");
}

}  // namespace

Result<std::vector<core::Operation>> pgOperationStore::PickQueuedOperations(const Context& ctx,
                                                                            Time now,
                                                                            std::int64_t limit) {
  if (Error err = requireLimit(limit)) return std::unexpected(std::move(err));
  const pg::Param params[] = {kStateRunning, limit, now.UTC()};
  return queryOperations(pool, ctx, kPickQueuedOperationsSQL, params, "pick queued operations");
}

Result<std::vector<core::Operation>> pgOperationStore::PickQueuedAgentRunOperations(
    const Context& ctx, Time now, std::int64_t limit) {
  if (Error err = requireLimit(limit)) return std::unexpected(std::move(err));
  const pg::Param params[] = {kStateRunning, limit, now.UTC()};
  return queryOperations(pool, ctx, kPickQueuedAgentRunOperationsSQL, params,
                         "pick queued agent_run operations");
}

Result<std::vector<core::Operation>> pgOperationStore::ListStaleOperations(const Context& ctx,
                                                                           Time runningSince,
                                                                           std::int64_t limit) {
  if (Error err = requireLimit(limit)) return std::unexpected(std::move(err));
  const pg::Param params[] = {runningSince.UTC(), limit};
  return queryOperations(pool, ctx, kListStaleOperationsSQL, params, "list stale operations",
                         wrapRecoveryError);
}

Result<std::vector<core::Operation>> pgOperationStore::FailStaleOperations(const Context& ctx,
                                                                           Time runningSince,
                                                                           Time now,
                                                                           std::int64_t limit) {
  if (Error err = requireLimit(limit)) return std::unexpected(std::move(err));
  const pg::Param params[] = {runningSince.UTC(), limit, kStateFailed, now.UTC()};
  return queryOperations(pool, ctx, kFailStaleOperationsSQL, params, "fail stale operations",
                         wrapRecoveryError);
}

Result<core::Operation> pgOperationStore::finishRunning(const Context& ctx, const std::string& id,
                                                        const core::OperationState& next,
                                                        Time now) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidOperation, "{}: id is required", ErrInvalidOperation));
  }
  pg::Row row =
      pool->QueryRow(ctx, kFinishRunningSQL, {trimmed, kStateRunning, next.value, now.UTC()});
  auto op = scanOperation(row);
  if (op) return op;
  const Error& err = op.error();
  if (!isNoRows(err)) return std::unexpected(Wrapf(err, "transition operation: {}", err));
  // Refused: an unknown id, or an operation that is not (or no longer) running.
  auto current = GetOperation(ctx, trimmed);
  if (!current) return std::unexpected(current.error());
  return std::unexpected(Wrapf(ErrInvalidOperation, "{}: {} no longer in state {}",
                               ErrInvalidOperation, trimmed, kStateRunning));
}

Error pgOperationStore::HeartbeatOperation(const Context& ctx, const std::string& id, Time now) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) {
    return Wrapf(ErrInvalidOperation, "{}: id is required", ErrInvalidOperation);
  }
  auto affected = pool->Exec(ctx, kHeartbeatOperationSQL, {trimmed, kStateRunning, now.UTC()});
  if (!affected) return wrapRecoveryError(affected.error(), "heartbeat operation");
  if (*affected == 1) return {};
  // Refused: an unknown id, or an operation that is not (or no longer) running.
  auto current = GetOperation(ctx, trimmed);
  if (!current) return current.error();
  return Wrapf(ErrInvalidOperation, "{}: {} no longer in state {}", ErrInvalidOperation, trimmed,
               kStateRunning);
}

Result<std::vector<std::string>> pgOperationStore::HeartbeatOperations(
    const Context& ctx, std::span<const std::string> ids, Time now) {
  return refusedIDs(pool, ctx, kHeartbeatOperationsSQL, ids, {kStateRunning, now.UTC()},
                    "heartbeat operations");
}

Result<core::Operation> pgOperationStore::GiveBackOperation(const Context& ctx,
                                                            const std::string& id, Time now) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidOperation, "{}: id is required", ErrInvalidOperation));
  }
  pg::Row row =
      pool->QueryRow(ctx, kGiveBackOperationSQL, {trimmed, kStateRunning, kStateQueued, now.UTC()});
  auto op = scanOperation(row);
  if (op) return op;
  const Error& err = op.error();
  if (!isNoRows(err)) return std::unexpected(wrapRecoveryError(err, "give back operation"));
  // Refused: an unknown id, or an operation that is not (or no longer) running.
  auto current = GetOperation(ctx, trimmed);
  if (!current) return std::unexpected(current.error());
  return std::unexpected(Wrapf(ErrInvalidOperation, "{}: {} no longer in state {}",
                               ErrInvalidOperation, trimmed, kStateRunning));
}

Result<std::vector<std::string>> pgOperationStore::GiveBackOperations(
    const Context& ctx, std::span<const std::string> ids, Time now) {
  return refusedIDs(pool, ctx, kGiveBackOperationsSQL, ids,
                    {kStateRunning, kStateQueued, now.UTC()}, "give back operations");
}

Result<core::Operation> pgOperationStore::SucceedRunningOperation(const Context& ctx,
                                                                  const std::string& id, Time now) {
  return finishRunning(ctx, id, core::OperationState::Succeeded(), now);
}

Result<core::Operation> pgOperationStore::FailRunningOperation(const Context& ctx,
                                                               const std::string& id, Time now) {
  return finishRunning(ctx, id, core::OperationState::Failed(), now);
}

}  // namespace velk::storage

// pgOperationStore: operations in the operations table, submitted idempotently and worked off
// as a durable queue. Claims and state changes are compare-and-set: a pick locks the oldest
// queued row with SKIP LOCKED, and a transition updates only while the state it read is still
// stored.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/trim.hpp"
#include "storage/postgres/statements.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

namespace {

// Operations enter through CreateOperation as queued, leave the queue through one of the two pick
// methods or a direct state change, and end through the succeed, fail and cancel methods. Those
// and StartOperation share transition, which reads the current state, asks the state machine, and
// then updates on condition of the state it read. No method opens a transaction: each write is one
// statement that returns the resulting row. Losing a race therefore shows up as a missing row,
// which the pick methods report as an empty optional and transition reports as an error.
constexpr std::string_view kStateQueued = "queued";
constexpr std::string_view kStateRunning = "running";
constexpr std::string_view kTypeAgentRun = "agent_run";
// Must equal the index name in the database schema, because CreateOperation compares it with the
// violated constraint. If the two differed, a repeated key sent with a new id would be answered as
// an existing operation error instead of with the stored operation.
constexpr std::string_view kIdempotencyIndex = "ux_operations_idempotency";

}  // namespace

// Takes a copy, so the defaults and trimming show only in the returned operation. The idempotency
// key is optional; one made of blanks becomes empty and then counts as no key at all.
Result<core::Operation> normalizeOperation(core::Operation op) {
  op.ID = TrimSpace(op.ID);
  op.RepoID = TrimSpace(op.RepoID);
  op.IdempotencyKey = TrimSpace(op.IdempotencyKey);
  op.CreatedBy = TrimSpace(op.CreatedBy);

  const std::string missing = missingFields({
      {"id", &op.ID},
      {"repo_id", &op.RepoID},
      {"created_by", &op.CreatedBy},
  });
  if (!missing.empty()) {
    return std::unexpected(Wrapf(ErrInvalidOperation, "{}: required fields missing: {}",
                                 ErrInvalidOperation, missing));
  }
  if (!op.Type.Valid()) {
    return std::unexpected(Wrapf(ErrInvalidOperation, "{}: unsupported type {}",
                                 ErrInvalidOperation, Quote(op.Type.value)));
  }
  // The default has to come before the check, or an operation without a state would be refused.
  // Any other state is rejected, so a new operation cannot skip the queue by being created as
  // running.
  if (op.State.Empty()) op.State = core::OperationState::Queued();
  if (op.State != kStateQueued) {
    return std::unexpected(Wrapf(ErrInvalidOperation, "{}: create state must be {}, got {}",
                                 ErrInvalidOperation, Quote(kStateQueued), Quote(op.State.value)));
  }
  return op;
}

namespace {

constexpr std::string_view kGetOperationByKeySQL =
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM operations WHERE idempotency_key=$1";

// The id breaks ties between operations created at the same instant, which keeps the list order
// stable from call to call.
constexpr std::string_view kListOperationsSQL =
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at "
    "FROM operations WHERE repo_id=$1 ORDER BY created_at, id";

// Choosing, locking and updating happen in one statement, so no other picker can claim the row in
// between. With A queued at 10:00 and B at 10:01, a first picker locks A and a concurrent second
// one skips it and takes B instead of waiting. The returned columns carry the op prefix because
// candidate also has an id column.
constexpr std::string_view kPickQueuedAgentRunOperationSQL =
    "WITH candidate AS ( SELECT id FROM operations WHERE state=$1 AND type=$2 "
    "ORDER BY created_at, id FOR UPDATE SKIP LOCKED LIMIT 1 ) "
    "UPDATE operations AS op SET state=$3, updated_at=$4 FROM candidate "
    "WHERE op.id=candidate.id "
    "RETURNING op.id, op.repo_id, op.type, op.state, op.idempotency_key, op.created_by, "
    "op.created_at, op.updated_at";

}  // namespace

// Does no trimming or empty check of its own: CreateOperation passes a key that normalizeOperation
// has trimmed and that it has found to be non-empty.
Result<core::Operation> pgOperationStore::getByIdempotencyKey(const Context& ctx,
                                                              const std::string& key) {
  pg::Row row = pool->QueryRow(ctx, kGetOperationByKeySQL, {key});
  auto op = scanOperation(row);
  if (!op) {
    const Error& err = op.error();
    if (isNoRows(err)) {
      return std::unexpected(
          Wrapf(ErrOperationNotFound, "{}: idempotency_key {}", ErrOperationNotFound, key));
    }
    return std::unexpected(Wrapf(err, "get operation by idempotency key: {}", err));
  }
  return op;
}

// Inserts first and looks up only after a clash, so two simultaneous submissions cannot both find
// the key free. With op1 stored under key k1, sending op2 with k1 or op1 with k1 returns op1 and
// Created false, while op1 with k2, a key not yet stored, gives ErrOperationAlreadyExists.
Result<OperationCreateResult> pgOperationStore::CreateOperation(const Context& ctx,
                                                                const core::Operation& op) {
  auto normalized = normalizeOperation(op);
  if (!normalized) return std::unexpected(normalized.error());
  const core::Operation& o = *normalized;

  // An empty key goes through nullableString to be stored as NULL. PostgreSQL unique indexes by
  // default treat NULLs as distinct, so operations without a key do not clash with each other.
  pg::Row row = pool->QueryRow(
      ctx, kCreateOperationSQL,
      {o.ID, o.RepoID, o.Type.value, o.State.value, nullableString(o.IdempotencyKey), o.CreatedBy});
  auto created = scanOperation(row);
  if (created) return OperationCreateResult{.Operation = std::move(*created), .Created = true};

  const Error& err = created.error();
  // The constraint name is needed as well as the kind of error, because a taken key and a taken id
  // lead to different answers.
  const auto [constraint, unique] = uniqueViolationConstraint(err);
  if (!unique) return std::unexpected(Wrapf(err, "create operation: {}", err));

  const auto alreadyExists = [&] {
    return std::unexpected(
        Wrapf(ErrOperationAlreadyExists, "{}: {}", ErrOperationAlreadyExists, o.ID));
  };
  // Without a key there is nothing to recognise a repeat by, so even an identical resubmission is
  // refused.
  if (o.IdempotencyKey.empty()) return alreadyExists();

  if (constraint == kIdempotencyIndex) {
    // A repeated key: answered with the stored operation, whatever else the request says.
    auto existing = getByIdempotencyKey(ctx, o.IdempotencyKey);
    // The insert and this lookup are separate statements. If the stored operation is deleted
    // between them, the caller gets ErrOperationNotFound from the lookup.
    if (!existing) return std::unexpected(existing.error());
    return OperationCreateResult{.Operation = std::move(*existing), .Created = false};
  }

  // The server checks the primary key before the key's index, so a submission repeated with
  // its own id as well as its key fails on the id. It is a repeat only when the operation under
  // the key is the one under the id; a key naming another operation, or a lookup that fails,
  // leaves the taken id as the answer.
  auto existing = getByIdempotencyKey(ctx, o.IdempotencyKey);
  if (!existing || existing->ID != o.ID) return alreadyExists();
  return OperationCreateResult{.Operation = std::move(*existing), .Created = false};
}

Result<core::Operation> pgOperationStore::GetOperation(const Context& ctx, const std::string& id) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidOperation, "{}: id is required", ErrInvalidOperation));
  }

  pg::Row row = pool->QueryRow(ctx, kGetOperationSQL, {trimmed});
  auto op = scanOperation(row);
  if (!op) {
    const Error& err = op.error();
    // The sentinel also reaches callers of the state-changing methods, since transition returns
    // this error unchanged.
    if (isNoRows(err)) {
      return std::unexpected(Wrapf(ErrOperationNotFound, "{}: {}", ErrOperationNotFound, trimmed));
    }
    return std::unexpected(Wrapf(err, "get operation: {}", err));
  }
  return op;
}

Result<std::vector<core::Operation>> pgOperationStore::ListOperations(const Context& ctx,
                                                                      const std::string& repoID) {
  const std::string trimmed = TrimSpace(repoID);
  if (trimmed.empty()) {
    return std::unexpected(
        Wrapf(ErrInvalidOperation, "{}: repo_id is required", ErrInvalidOperation));
  }

  auto rows = pool->Query(ctx, kListOperationsSQL, {trimmed});
  if (!rows) {
    const Error& err = rows.error();
    return std::unexpected(Wrapf(err, "list operations: {}", err));
  }
  return scanAll(
      *rows, [](pg::Rows& r) { return scanOperation(r); }, "scan operation");
}

// No type is passed to the statement, so agent_run operations can be claimed here as well as
// through PickQueuedAgentRunOperation. The returned operation is already running and needs no
// StartOperation call.
Result<std::optional<core::Operation>> pgOperationStore::PickQueuedOperation(const Context& ctx,
                                                                             Time now) {
  pg::Row row =
      pool->QueryRow(ctx, kPickQueuedOperationSQL, {kStateQueued, kStateRunning, now.UTC()});
  auto op = scanOperation(row);
  if (!op) {
    const Error& err = op.error();
    // The queue is empty, or every queued operation is being claimed by another picker.
    if (isNoRows(err)) return std::optional<core::Operation>();
    return std::unexpected(Wrapf(err, "pick queued operation: {}", err));
  }
  return std::optional<core::Operation>(std::move(*op));
}

// An empty optional does not mean that the whole queue is empty: operations of other types may
// still be waiting.
Result<std::optional<core::Operation>> pgOperationStore::PickQueuedAgentRunOperation(
    const Context& ctx, Time now) {
  pg::Row row = pool->QueryRow(ctx, kPickQueuedAgentRunOperationSQL,
                               {kStateQueued, kTypeAgentRun, kStateRunning, now.UTC()});
  auto op = scanOperation(row);
  if (!op) {
    const Error& err = op.error();
    if (isNoRows(err)) return std::optional<core::Operation>();
    return std::unexpected(Wrapf(err, "pick queued agent_run operation: {}", err));
  }
  return std::optional<core::Operation>(std::move(*op));
}

// The read and the update are not in one transaction; the expected state passed to the update
// closes that gap. If one caller starts and another cancels an operation that both read as queued,
// the first update wins and the second finds no matching row. Nothing is retried, so the losing
// caller must read again and decide.
Result<core::Operation> pgOperationStore::transition(const Context& ctx, const std::string& id,
                                                     const core::OperationState& next, Time now) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidOperation, "{}: id is required", ErrInvalidOperation));
  }

  auto current = GetOperation(ctx, trimmed);
  if (!current) return std::unexpected(current.error());
  // The same value serves the state machine check and the update's condition. Reading the state
  // afresh for the update would let through a move that was never checked.
  const core::OperationState from = current->State;
  if (!from.CanTransitionTo(next)) {
    return std::unexpected(Wrapf(ErrInvalidOperation, "{}: cannot transition {} from {} to {}",
                                 ErrInvalidOperation, trimmed, from, next));
  }

  pg::Row row =
      pool->QueryRow(ctx, kTransitionOperationSQL, {trimmed, from.value, next.value, now.UTC()});
  auto op = scanOperation(row);
  if (!op) {
    const Error& err = op.error();
    // Another caller moved the operation on between the read and the update.
    if (isNoRows(err)) {
      return std::unexpected(Wrapf(ErrInvalidOperation, "{}: {} no longer in state {}",
                                   ErrInvalidOperation, trimmed, from));
    }
    return std::unexpected(Wrapf(err, "transition operation: {}", err));
  }
  return op;
}

// Moves one operation chosen by the caller, where the pick methods choose for themselves. If a
// picker claims it between the read and the update, the state condition makes this call fail.
Result<core::Operation> pgOperationStore::StartOperation(const Context& ctx, const std::string& id,
                                                         Time now) {
  return transition(ctx, id, core::OperationState::Running(), now);
}

Result<core::Operation> pgOperationStore::SucceedOperation(const Context& ctx,
                                                           const std::string& id, Time now) {
  return transition(ctx, id, core::OperationState::Succeeded(), now);
}

// Records the outcome of the operation only. The workspace slot is not touched here and has to be
// given back through ReleaseLease, which turns a clean failure into the error state.
Result<core::Operation> pgOperationStore::FailOperation(const Context& ctx, const std::string& id,
                                                        Time now) {
  return transition(ctx, id, core::OperationState::Failed(), now);
}

// Cancelling follows the state machine like every other move: from queued or running, never
// out of a terminal state.
Result<core::Operation> pgOperationStore::CancelOperation(const Context& ctx, const std::string& id,
                                                          Time now) {
  return transition(ctx, id, core::OperationState::Cancelled(), now);
}

}  // namespace velk::storage

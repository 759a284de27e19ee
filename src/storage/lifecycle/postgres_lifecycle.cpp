// pgOperationLifecycleStore: attempts with tokens, retries, scheduled runs and batch ends over
// the operations table and the lifecycle migration's columns. Every call is one statement;
// the ends append their events in it. The attempts themselves are counted and closed by the
// migration's trigger, so that the contract's picks and ends keep the history too.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/trim.hpp"
#include "base/utf8.hpp"
#include "storage/lifecycle/lifecycle_statements.hpp"
#include "storage/lifecycle/postgres_lifecycle.hpp"
#include "storage/metering/metered.hpp"
#include "storage/postgres/substores.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::storage {

// Works in two passes: the text is first rebuilt with valid characters only, then cut if it is too
// long. The result holds at most kMaxAttemptErrorBytes bytes, with the mark included. Text that is
// valid and short enough comes back unchanged.
std::string BoundAttemptError(std::string_view text) {
  // Invalid bytes and NULs become U+FFFD: the server refuses both in a text value, and one
  // worker's binary error must not fail a whole batch.
  std::string clean;
  // Only a first guess at the size: U+FFFD takes three bytes in UTF-8, so replacing can make the
  // text longer. "a", one bad byte, "b" goes from 3 bytes to 5.
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = 0;
    const std::size_t n = DecodeRune(text, i, r);
    // A length of 0 still moves on by one byte, otherwise the loop would stay on the same bad byte
    // forever. A NUL decodes with a real length, so that length is skipped.
    if (n == 0 || r == 0) {
      AppendRune(clean, U'\uFFFD');
      i += n == 0 ? 1 : n;
      continue;
    }
    clean.append(text.substr(i, n));
    i += n;
  }
  // Measured on the cleaned text, not on the input, because the replacements above may have pushed
  // it over the limit.
  if (clean.size() <= kMaxAttemptErrorBytes) return clean;
  // Cut at the last character boundary that leaves room for the mark.
  std::size_t keep = kMaxAttemptErrorBytes - kErrorTextCutMark.size();
  while (keep > 0 && (static_cast<unsigned char>(clean[keep]) & 0xC0) == 0x80) --keep;
  // clean[keep] now starts a character, so the prefix ends with a whole one. If keep was 10 and a
  // three-byte character began at 9, the loop stepped back to 9 and that character is dropped
  // entirely.
  clean.resize(keep);
  clean.append(kErrorTextCutMark);
  return clean;
}

namespace {

// "<what>: <err>", except that a column or table the lifecycle migration adds (SQLSTATE 42703,
// 42P01) becomes ErrLifecycleMigrationMissing, keeping the server's record.
Error wrapLifecycleError(const Error& err, std::string_view what) {
  // An error without a server record, or with any other SQLSTATE, keeps its own text and stays
  // matchable as the cause.
  const auto* record = err.As<pg::ServerError>();
  if (record == nullptr || (record->code != "42703" && record->code != "42P01")) {
    return Wrapf(err, "{}: {}", what, err);
  }
  // The result matches ErrLifecycleMigrationMissing instead of err. The text of err is left out of
  // the message; its details survive in the attached record.
  return Error::WithPayload(
      fmt::format("{}: {}: apply it with PgStore::ApplyMigration(ctx, LifecycleMigration()) or "
                  "velkctl migrate up",
                  what, ErrLifecycleMigrationMissing),
      *record, Error(ErrLifecycleMigrationMissing));
}

// The sentinel is both the wrapped cause and the start of the message, so callers can match it and
// the log line still reads in full.
Error invalid(std::string_view why) {
  return Wrapf(ErrInvalidOperation, "{}: {}", ErrInvalidOperation, why);
}

// An absent time stays absent and does not turn into a zero time.
std::optional<Time> utc(const std::optional<Time>& t) {
  return t ? std::optional<Time>(t->UTC()) : std::nullopt;
}

// Reads the status columns (VELK_LIFECYCLE_STATUS).
template <repoScanner S>
Result<OperationStatus> scanStatus(S& scanner, std::string* outcome = nullptr) {
  OperationStatus s;
  core::Operation& op = s.Operation;
  // The key and the due time may be NULL, so they go through optionals. A NULL key leaves
  // IdempotencyKey empty.
  std::optional<std::string> key;
  std::optional<Time> due;
  std::string ignored;
  // Filled by position: the order must stay that of the status columns in the statements. A column
  // added there needs its destination here and a new count below.
  const pg::Dest dests[] = {&op.ID,
                            &op.RepoID,
                            pg::State(&op.Type),
                            pg::State(&op.State),
                            &key,
                            &op.CreatedBy,
                            &op.CreatedAt,
                            &op.UpdatedAt,
                            &s.Attempt,
                            &s.AttemptsCounted,
                            &due,
                            &s.LastError,
                            &s.Worker,
                            outcome != nullptr ? outcome : &ignored};
  // The outcome is the last destination, so a statement without that column is read by passing 13
  // of the 14. The ignored string only fills the slot.
  const std::size_t n = outcome != nullptr ? 14 : 13;
  if (Error err = scanner.Scan(pg::Dests(dests, n))) return std::unexpected(std::move(err));
  if (key) op.IdempotencyKey = std::move(*key);
  op.CreatedAt = op.CreatedAt.UTC();
  op.UpdatedAt = op.UpdatedAt.UTC();
  s.DueAt = utc(due);
  return s;
}

// For statements that return the status columns followed by the outcome as a fourteenth column, as
// the rescue and the moves by id do.
Result<MovedOperation> scanMoved(pg::Rows& r) {
  MovedOperation m;
  auto status = scanStatus(r, &m.Outcome);
  if (!status) return std::unexpected(status.error());
  m.Status = std::move(*status);
  return m;
}

// The claims of a batch call, trimmed; ErrInvalidOperation for a blank id.
Result<std::vector<std::string>> claimIDs(std::span<const OperationClaim> claims) {
  std::vector<std::string> ids;
  ids.reserve(claims.size());
  for (const OperationClaim& c : claims) {
    // One id per claim, in the order of the claims: bigintArrayLiteral walks the same span, so
    // element i of both arrays belongs to the same claim.
    ids.push_back(TrimSpace(c.ID));
    // One blank id refuses the whole batch, before a statement has run.
    if (ids.back().empty()) return std::unexpected(invalid("id is required"));
  }
  return ids;
}

// Attempts 3 and 1 give "{3,1}"; no claims give "{}". Numbers need no quoting in an array literal.
std::string bigintArrayLiteral(std::span<const OperationClaim> claims) {
  std::string out = "{";
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{}", claims[i].Attempt);
  }
  out += '}';
  return out;
}

// The statements take delays as whole microseconds. The cast truncates towards zero, so 1,999 ns
// gives 1.
std::int64_t micros(Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Reports a policy that fails its own validation as ErrInvalidOperation, with the validation text
// kept in the message. Callers run it before their statement, so a bad policy changes no row.
Error checkPolicy(const RetryPolicy& policy) {
  if (Error err = policy.Validate())
    return Wrapf(ErrInvalidOperation, "{}: {}", ErrInvalidOperation, err);
  return {};
}

// Together with errorsOf this splits the ends into two parallel vectors, both in the order of the
// ends.
std::vector<OperationClaim> claimsOf(std::span<const ClaimEnd> ends) {
  std::vector<OperationClaim> out;
  out.reserve(ends.size());
  for (const ClaimEnd& e : ends) out.push_back(e.Claim);
  return out;
}

// An end without an error text still gives an element, an empty string, so that the errors stay
// aligned with the claims.
std::vector<std::string> errorsOf(std::span<const ClaimEnd> ends) {
  std::vector<std::string> out;
  out.reserve(ends.size());
  for (const ClaimEnd& e : ends) out.push_back(BoundAttemptError(e.Error));
  return out;
}

// Runs a statement whose rows are refused claims (id, attempt).
Result<std::vector<OperationClaim>> refusedClaims(pg::Executor* pool, const Context& ctx,
                                                  std::string_view sql,
                                                  std::span<const OperationClaim> claims, Time now,
                                                  std::string_view what) {
  auto ids = claimIDs(claims);
  if (!ids) return std::unexpected(ids.error());
  // An empty batch has nothing to refuse and is answered without asking the server.
  if (ids->empty()) return std::vector<OperationClaim>{};
  // The third parameter is the place of the error texts in endClaims. It is NULL here, which
  // leaves the instant as the fourth parameter in both helpers.
  const pg::Param params[] = {textArrayLiteral(*ids), bigintArrayLiteral(claims), std::nullopt,
                              now.UTC()};
  auto rows = pool->Query(ctx, sql, params);
  if (!rows) return std::unexpected(wrapLifecycleError(rows.error(), what));
  return scanAll(
      *rows,
      [](pg::Rows& r) -> Result<OperationClaim> {
        OperationClaim c;
        if (Error err = r.Scan({&c.ID, &c.Attempt})) return std::unexpected(std::move(err));
        return c;
      },
      what);
}

}  // namespace

// Checks the request, runs the claiming statement and reads each row as a claim with its
// operation. The attempt number in the claim is the token the worker must present later to
// heartbeat, give back or end it.
Result<std::vector<ClaimedOperation>> pgOperationLifecycleStore::ClaimOperations(
    const Context& ctx, const OperationClaimRequest& request) {
  if (request.Limit < 1) return std::unexpected(invalid("limit must be positive"));
  const std::string worker = TrimSpace(request.Worker);
  if (worker.empty()) return std::unexpected(invalid("worker is required"));
  // A request without types sends NULL, which is not the same as an empty array.
  pg::Param types = std::nullopt;
  if (!request.Types.empty()) {
    std::vector<std::string> names;
    names.reserve(request.Types.size());
    for (const core::OperationType& t : request.Types) {
      if (!t.Valid()) {
        // A single unsupported type refuses the whole request; it is not skipped, so the caller
        // never gets claims for a narrower filter than it asked for.
        return std::unexpected(invalid(fmt::format("unsupported type {}", Quote(t.value))));
      }
      names.push_back(t.value);
    }
    types = textArrayLiteral(names);
  }
  const pg::Param params[] = {request.Now.UTC(), request.Limit, worker, std::move(types)};
  auto rows = pool->Query(ctx, kClaimOperationsSQL, params);
  if (!rows) return std::unexpected(wrapLifecycleError(rows.error(), "claim operations"));
  return scanAll(
      *rows,
      [](pg::Rows& r) -> Result<ClaimedOperation> {
        auto s = scanStatus(r);
        if (!s) return std::unexpected(s.error());
        // The initialisers run in the order written: the id is copied into the claim before the
        // operation is moved out. The other way round the claim could end up with an emptied id.
        return ClaimedOperation{.Claim = {.ID = s->Operation.ID, .Attempt = s->Attempt},
                                .Operation = std::move(s->Operation),
                                .AttemptsCounted = s->AttemptsCounted};
      },
      "claim operations");
}

// The result lists the claims that were refused, not those that were kept alive. An empty list
// means no refusal.
Result<std::vector<OperationClaim>> pgOperationLifecycleStore::HeartbeatClaims(
    const Context& ctx, std::span<const OperationClaim> claims, Time now) {
  return refusedClaims(pool, ctx, kHeartbeatClaimsSQL, claims, now, "heartbeat claims");
}

// Same path and same answer as HeartbeatClaims; only the statement and the label in errors differ.
Result<std::vector<OperationClaim>> pgOperationLifecycleStore::GiveBackClaims(
    const Context& ctx, std::span<const OperationClaim> claims, Time now) {
  return refusedClaims(pool, ctx, kGiveBackClaimsSQL, claims, now, "give back claims");
}

// Shared by the three batch ends. The statement answers with a row per claim, refused ones too,
// and the moved column decides whether the row goes to Moved or to Refused. A refused claim is
// therefore part of a successful result, not an error.
Result<BatchEnd> pgOperationLifecycleStore::endClaims(const Context& ctx, std::string_view sql,
                                                      std::span<const OperationClaim> claims,
                                                      std::span<const std::string> errors,
                                                      std::span<const pg::Param> rest,
                                                      std::string_view what) {
  auto ids = claimIDs(claims);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return BatchEnd{};
  std::vector<pg::Param> params;
  params.reserve(3 + rest.size());
  params.emplace_back(textArrayLiteral(*ids));
  params.emplace_back(bigintArrayLiteral(claims));
  // Empty errors mean the end carries none, as for SucceedClaims, and are sent as NULL. An empty
  // list of ends never gets here, since the check on ids has already returned.
  if (errors.empty()) {
    params.emplace_back(std::nullopt);
  } else {
    params.emplace_back(textArrayLiteral(errors));
  }
  // What is specific to one end starts at the fourth parameter. For RetryClaims that makes now the
  // fourth, MaxAttempts the fifth, and the base and maximum delays the sixth and seventh.
  params.insert(params.end(), rest.begin(), rest.end());
  auto rows = pool->Query(ctx, sql, pg::Params(params.data(), params.size()));
  if (!rows) return std::unexpected(wrapLifecycleError(rows.error(), what));
  BatchEnd out;
  while (rows->Next()) {
    OperationClaim claim;
    std::int64_t moved = 0;
    MovedOperation m;
    OperationStatus& s = m.Status;
    core::Operation& op = s.Operation;
    std::optional<std::string> key;
    std::optional<Time> created, updated, due;
    // Not the column order of scanStatus: the claim's id and attempt and the moved flag come
    // first. The succeed, fail and retry statements must all return these fifteen columns in this
    // order.
    const pg::Dest dests[] = {&claim.ID,    &claim.Attempt,      &moved,
                              &op.RepoID,   pg::State(&op.Type), pg::State(&op.State),
                              &key,         &op.CreatedBy,       &created,
                              &updated,     &s.AttemptsCounted,  &due,
                              &s.LastError, &s.Worker,           &m.Outcome};
    if (Error err = rows->Scan(dests)) {
      return std::unexpected(Wrapf(err, "{}: {}", what, err));
    }
    // For a refused claim only the id and attempt are used; whatever else was read from the row is
    // dropped.
    if (moved == 0) {
      out.Refused.push_back(std::move(claim));
      continue;
    }
    // The row carries id and attempt once, as the claim, so the status takes both from there.
    op.ID = claim.ID;
    if (key) op.IdempotencyKey = std::move(*key);
    if (created) op.CreatedAt = created->UTC();
    if (updated) op.UpdatedAt = updated->UTC();
    s.Attempt = claim.Attempt;
    s.DueAt = utc(due);
    out.Moved.push_back(std::move(m));
  }
  // Next also returns false when reading fails. Without this check a result that broke off halfway
  // would pass for a complete, shorter one.
  if (Error err = rows->Err()) return std::unexpected(wrapLifecycleError(err, what));
  return out;
}

Result<BatchEnd> pgOperationLifecycleStore::SucceedClaims(const Context& ctx,
                                                          std::span<const OperationClaim> claims,
                                                          Time now) {
  const pg::Param rest[] = {now.UTC()};
  return endClaims(ctx, kSucceedClaimsSQL, claims, {}, rest, "succeed claims");
}

Result<BatchEnd> pgOperationLifecycleStore::FailClaims(const Context& ctx,
                                                       std::span<const ClaimEnd> ends, Time now) {
  // The two vectors own the data that endClaims sees through spans, so they must live until it
  // returns.
  const std::vector<OperationClaim> claims = claimsOf(ends);
  const std::vector<std::string> errors = errorsOf(ends);
  const pg::Param rest[] = {now.UTC()};
  return endClaims(ctx, kFailClaimsSQL, claims, errors, rest, "fail claims");
}

Result<BatchEnd> pgOperationLifecycleStore::RetryClaims(const Context& ctx,
                                                        std::span<const ClaimEnd> ends,
                                                        const RetryPolicy& policy, Time now) {
  // Comes first, so a bad policy is refused even when there are no ends.
  if (Error err = checkPolicy(policy)) return std::unexpected(std::move(err));
  const std::vector<OperationClaim> claims = claimsOf(ends);
  const std::vector<std::string> errors = errorsOf(ends);
  // The order is fixed by the statement: now, the attempt limit, the base delay, the maximum
  // delay.
  const pg::Param rest[] = {now.UTC(), policy.MaxAttempts, micros(policy.BaseDelay),
                            micros(policy.MaxDelay)};
  return endClaims(ctx, kRetryClaimsSQL, claims, errors, rest, "retry claims");
}

// Turns the answer of a batch of one into a plain result. The batch has already run when this is
// called; what is left is to unpack the moved operation or explain the refusal.
Result<MovedOperation> pgOperationLifecycleStore::single(const Context& ctx, Result<BatchEnd> end,
                                                         const OperationClaim& claim,
                                                         std::string_view what) {
  if (!end) return std::unexpected(end.error());
  if (!end->Moved.empty()) return std::move(end->Moved.front());
  // Refused: an unknown id, or a claim that is no longer the operation's current one.
  auto status = GetOperationStatus(ctx, claim.ID);
  // An unknown id leaves here as ErrOperationNotFound, so ErrClaimNotHeld is only given for an
  // operation that exists.
  if (!status) return std::unexpected(status.error());
  // Names both attempts to show why the claim lost: a claim of attempt 2 on an operation already
  // at attempt 3, for example. The state comes from a second statement and may be newer than the
  // refusal.
  return std::unexpected(Wrapf(ErrClaimNotHeld,
                               "{}: {}: operation {} is {} at attempt {}, the claim names {}", what,
                               ErrClaimNotHeld, TrimSpace(claim.ID), status->Operation.State.value,
                               status->Attempt, claim.Attempt));
}

// The span views the caller's claim without copying it, which is enough because the batch call
// finishes before this one returns.
Result<MovedOperation> pgOperationLifecycleStore::SucceedClaim(const Context& ctx,
                                                               const OperationClaim& claim,
                                                               Time now) {
  return single(ctx, SucceedClaims(ctx, std::span(&claim, 1), now), claim, "succeed claim");
}

Result<MovedOperation> pgOperationLifecycleStore::FailClaim(const Context& ctx, const ClaimEnd& end,
                                                            Time now) {
  return single(ctx, FailClaims(ctx, std::span(&end, 1), now), end.Claim, "fail claim");
}

Result<MovedOperation> pgOperationLifecycleStore::RetryClaim(const Context& ctx,
                                                             const ClaimEnd& end,
                                                             const RetryPolicy& policy, Time now) {
  return single(ctx, RetryClaims(ctx, std::span(&end, 1), policy, now), end.Claim, "retry claim");
}

// Works without claims: the operations are picked by the statement from runningSince, at most
// limit of them, so there is no list of refusals. The caller gets only what was moved.
Result<std::vector<MovedOperation>> pgOperationLifecycleStore::RescueStaleOperations(
    const Context& ctx, Time runningSince, const RetryPolicy& policy, Time now,
    std::int64_t limit) {
  if (limit < 1) return std::unexpected(invalid("limit must be positive"));
  if (Error err = checkPolicy(policy)) return std::unexpected(std::move(err));
  // The order differs from RetryClaims: the cut-off and the limit come first, then now and the
  // policy, and kWorkerLost last.
  const pg::Param params[] = {
      runningSince.UTC(),      limit,      now.UTC(), policy.MaxAttempts, micros(policy.BaseDelay),
      micros(policy.MaxDelay), kWorkerLost};
  auto rows = pool->Query(ctx, kRescueStaleSQL, params);
  if (!rows) return std::unexpected(wrapLifecycleError(rows.error(), "rescue stale operations"));
  return scanAll(*rows, scanMoved, "rescue stale operations");
}

// Tries the insert first and looks for the reason only when no row comes back. This way the usual
// case costs one statement, and the conflict is decided by the server, not by an earlier read.
Result<OperationCreateResult> pgOperationLifecycleStore::ScheduleOperation(
    const Context& ctx, const core::Operation& op, Time dueAt) {
  auto normalized = normalizeOperation(op);
  if (!normalized) return std::unexpected(normalized.error());
  const core::Operation& o = *normalized;
  pg::Row row = pool->QueryRow(
      ctx, kScheduleOperationSQL,
      {o.ID, o.RepoID, o.Type.value, nullableString(o.IdempotencyKey), o.CreatedBy, dueAt.UTC()});
  auto created = scanOperation(row);
  if (created) {
    created->CreatedAt = created->CreatedAt.UTC();
    created->UpdatedAt = created->UpdatedAt.UTC();
    return OperationCreateResult{.Operation = std::move(*created), .Created = true};
  }
  // Only the absence of a row means a conflict; any other error ends the call here.
  if (!isNoRows(created.error())) {
    return std::unexpected(wrapLifecycleError(created.error(), "schedule operation"));
  }
  // Nothing inserted: the id or the key is taken. As CreateOperation answers: a repeated key
  // gets the operation stored under it, unless the id is taken by another operation (the
  // server checks the id first).
  const auto alreadyExists = [&] {
    return std::unexpected(
        Wrapf(ErrOperationAlreadyExists, "{}: {}", ErrOperationAlreadyExists, o.ID));
  };
  // Without a key only the id can be the one taken.
  if (o.IdempotencyKey.empty()) return alreadyExists();
  pg::Row keyed = pool->QueryRow(ctx, kGetByKeySQL, {o.IdempotencyKey});
  auto existing = scanOperation(keyed);
  if (!existing) {
    // Nobody holds the key, so it was the id that stood in the way.
    if (isNoRows(existing.error())) return alreadyExists();
    return std::unexpected(
        Wrapf(existing.error(), "get operation by idempotency key: {}", existing.error()));
  }
  // Say B is scheduled with a key already held by A. If B exists too, the answer is
  // ErrOperationAlreadyExists; if not, the caller gets A. When the holder has the requested id, it
  // is the same operation and needs no second look.
  if (existing->ID != o.ID) {
    std::int64_t taken = 0;
    if (Error err = pool->QueryRow(ctx, kOperationExistsSQL, {o.ID}).Scan({&taken})) {
      return std::unexpected(Wrapf(err, "schedule operation: {}", err));
    }
    if (taken != 0) return alreadyExists();
  }
  existing->CreatedAt = existing->CreatedAt.UTC();
  existing->UpdatedAt = existing->UpdatedAt.UTC();
  // The stored operation may have another id than op; Created set to false tells the caller that
  // nothing new was scheduled.
  return OperationCreateResult{.Operation = std::move(*existing), .Created = false};
}

namespace {

// The answer of a one-row move by id: the row, or ErrOperationNotFound / ErrInvalidOperation
// (not in `from`) read from the operation's status.
template <typename Store>
Result<MovedOperation> movedByID(Store& store, pg::Executor* pool, const Context& ctx,
                                 std::string_view sql, const std::string& id,
                                 std::initializer_list<pg::Param> rest, std::string_view from,
                                 std::string_view what) {
  // The id is the first parameter, and the values in rest follow from the second on.
  std::vector<pg::Param> params{pg::Param(id)};
  params.insert(params.end(), rest.begin(), rest.end());
  auto rows = pool->Query(ctx, sql, pg::Params(params.data(), params.size()));
  if (!rows) return std::unexpected(wrapLifecycleError(rows.error(), what));
  auto moved = scanAll(*rows, scanMoved, what);
  if (!moved) return std::unexpected(moved.error());
  // At most one row is expected, as the move is by id. No row means the id is unknown or the
  // operation is not in the state the move starts from; the status read below tells which.
  if (!moved->empty()) {
    MovedOperation m = std::move(moved->front());
    m.Outcome.clear();  // no attempt ended
    return m;
  }
  auto status = store.GetOperationStatus(ctx, id);
  if (!status) return std::unexpected(status.error());
  return std::unexpected(Wrapf(ErrInvalidOperation, "{}: {}: operation {} is {}, not {}", what,
                               ErrInvalidOperation, id, status->Operation.State.value, from));
}

}  // namespace

// The trimmed id goes both to the statement and into the error text. An operation that is not
// waiting is left as it is and reported with its present state.
Result<MovedOperation> pgOperationLifecycleStore::CancelWaitingOperation(const Context& ctx,
                                                                         const std::string& id,
                                                                         Time now) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) return std::unexpected(invalid("id is required"));
  return movedByID(*this, pool, ctx, kCancelWaitingSQL, trimmed, {now.UTC()}, "waiting",
                   "cancel waiting operation");
}

Result<MovedOperation> pgOperationLifecycleStore::RetryFailedOperation(const Context& ctx,
                                                                       const std::string& id,
                                                                       Time dueAt, Time now) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) return std::unexpected(invalid("id is required"));
  // The due time comes before now, so the statement sees them as its second and third parameters;
  // swapping them would still compile.
  return movedByID(*this, pool, ctx, kRetryFailedSQL, trimmed, {dueAt.UTC(), now.UTC()}, "failed",
                   "retry failed operation");
}

// A NULL from the server gives an empty optional, which is a normal answer. A missing row would be
// an error, so the statement has to return one in every case.
Result<std::optional<Time>> pgOperationLifecycleStore::NextDueAt(const Context& ctx) {
  std::optional<Time> due;
  if (Error err = pool->QueryRow(ctx, kNextDueSQL).Scan({&due})) {
    return std::unexpected(wrapLifecycleError(err, "next due instant"));
  }
  return utc(due);
}

// Also used by single and movedByID to explain a move that did not happen, so the
// ErrOperationNotFound made here is what their callers see for an unknown id.
Result<OperationStatus> pgOperationLifecycleStore::GetOperationStatus(const Context& ctx,
                                                                      const std::string& id) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) return std::unexpected(invalid("id is required"));
  pg::Row row = pool->QueryRow(ctx, kGetStatusSQL, {trimmed});
  auto status = scanStatus(row);
  if (status) return status;
  if (isNoRows(status.error())) {
    return std::unexpected(Wrapf(ErrOperationNotFound, "{}: {}", ErrOperationNotFound, trimmed));
  }
  return std::unexpected(wrapLifecycleError(status.error(), "get operation status"));
}

// Tells an unknown id from an operation without attempts in one statement: the first gives no row,
// the second a single row with number 0. The caller gets ErrOperationNotFound or an empty list
// accordingly.
Result<std::vector<OperationAttempt>> pgOperationLifecycleStore::ListAttempts(
    const Context& ctx, const std::string& id) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) return std::unexpected(invalid("id is required"));
  auto rows = pool->Query(ctx, kListAttemptsSQL, {trimmed});
  if (!rows) return std::unexpected(wrapLifecycleError(rows.error(), "list attempts"));
  bool found = false;
  std::vector<OperationAttempt> out;
  while (rows->Next()) {
    // Set before the row can be skipped, since the row numbered 0 also proves that the operation
    // exists.
    found = true;
    OperationAttempt a;
    // Both times may be NULL. EndedAt then stays empty, while StartedAt keeps its default value.
    std::optional<Time> started, ended;
    if (Error err = rows->Scan({&a.Number, &started, &ended, &a.Outcome, &a.Error, &a.Worker})) {
      return std::unexpected(Wrapf(err, "list attempts: {}", err));
    }
    if (a.Number == 0) continue;  // the operation has none
    if (started) a.StartedAt = started->UTC();
    a.EndedAt = utc(ended);
    out.push_back(std::move(a));
  }
  // Has to come before the check on found, or a read that failed before the first row would be
  // reported as an unknown id.
  if (Error err = rows->Err()) return std::unexpected(wrapLifecycleError(err, "list attempts"));
  if (!found) {
    return std::unexpected(Wrapf(ErrOperationNotFound, "{}: {}", ErrOperationNotFound, trimmed));
  }
  return out;
}

// The caller owns the store but not the pool: the store goes on using the pointer in each call, so
// the pool must outlive it.
std::unique_ptr<OperationLifecycleStore> PgStore::makeOperationLifecycle(pg::Pool* pool) {
  return std::make_unique<pgOperationLifecycleStore>(pool);
}

// Points into an object held through metered, so ownership stays there and the caller must not
// delete it.
OperationLifecycleStore* PgStore::OperationLifecycle() const noexcept {
  return &metered->set.lifecycle;
}

}  // namespace velk::storage

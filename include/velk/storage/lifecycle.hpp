// Operations that fail and come back: every claim is an attempt with a token, the end of an
// attempt records its outcome, error and worker, a failed attempt may wait and be due again
// under a retry policy, an operation may be submitted to run at a later instant, and a batch of
// claimed operations is ended in one statement.
//
// An interface of its own beside the operation contract, whose calls and statements keep their
// behaviour: the contract's pick takes only "queued" operations, so an operation waiting for
// its due instant ("waiting", WaitingOperationState()) is taken only by ClaimOperations here.
// The contract's own pick and start count attempts too (the schema counts every move into
// "running"), so a token handed out here is never reused, whichever call made the claim.
//
// Needs the lifecycle migration (LifecycleMigration() in migration_texts.hpp) on top of the
// recovery and outbound ones; without it every call that reaches the server fails with
// ErrLifecycleMigrationMissing and changes nothing. The batch attempts migration
// (BatchAttemptsMigration()) after it changes no answer: it makes batch claims and ends cheaper
// by writing their attempts once per statement.
//
// Ends made through this interface append, in the same statement, the outbox event that
// announces them (ids "<operation id>.<attempt>.<outcome>", types "operation.succeeded",
// "operation.failed", "operation.retrying", "operation.cancelled"; the payload is a JSON object
// with "attempt", "worker", and "error" and "due_at" where they apply), so that no end goes
// unannounced, including the ones the layer makes on its own (the stale rescue). Inside a unit
// of work they commit or roll back with the unit.
//
// Instants are the caller's (`now`, `dueAt`), as everywhere in this layer: a waiting operation
// is claimed only by a caller whose `now` is at or past its due instant. Implementations must
// allow concurrent calls.
//
// What the PostgreSQL store (PgStore::OperationLifecycle()) adds to the above:
// - A give-back, this interface's or the contract's, closes its attempt as given back and adds
//   one to the uncounted attempts: its number stays used, it counts against no policy.
// - The contract's pick and start name no worker: their attempts' Worker is empty.
// - ClaimOperations locks up to Limit queued and up to Limit due waiting rows and takes the
//   Limit that came due first; the others are let go when its transaction ends (at once
//   outside a unit of work), so a concurrent claimer may pass over them meanwhile.
// - A move to "waiting" or back to "queued" is announced on the operation waiter's channel, so
//   that an idle worker wakes and asks NextDueAt again. RetryFailedOperation ends no attempt
//   and appends no event; a cancelled operation that was never claimed is announced as
//   "<id>.0.cancelled".
// - BoundAttemptError also replaces bytes that are not UTF-8, and NULs, with U+FFFD: the
//   server stores neither in a text.
// - An operation that was running when the migration was applied is at attempt 0: its end
//   counts no attempt and records none.
#pragma once

#include <cstddef>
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
#include "velk/storage/retry_policy.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage {

// A fenced call (heartbeat, give-back, end) whose claim is no longer the operation's current
// one: the operation left "running", or it was claimed again (a later attempt) since.
VELK_EXPORT inline constexpr Sentinel ErrClaimNotHeld{"operation claim not held"};
// A call of this interface on a schema without the lifecycle migration: apply
// LifecycleMigration() and call again. Nothing changed.
VELK_EXPORT inline constexpr Sentinel ErrLifecycleMigrationMissing{
    "lifecycle migration not applied"};

// The longest error text an attempt keeps, in bytes. A longer one is cut at a character
// boundary so that, with kErrorTextCutMark appended, it fits.
inline constexpr std::size_t kMaxAttemptErrorBytes = 2048;
inline constexpr std::string_view kErrorTextCutMark = " [cut]";
// The error the stale rescue records for an attempt whose worker stopped giving signs of life.
inline constexpr std::string_view kWorkerLost = "worker lost";

// The state of an operation that waits for its due instant: submitted to run later, or failed
// an attempt with attempts left. Outside the contract's five states: its calls never take it.
inline core::OperationState WaitingOperationState() {
  return core::OperationState{"waiting"};
}

// Outcomes of an attempt, as OperationAttempt::Outcome reads.
inline constexpr std::string_view kAttemptRunning = "running";
inline constexpr std::string_view kAttemptSucceeded = "succeeded";
inline constexpr std::string_view kAttemptFailed = "failed";         // for good
inline constexpr std::string_view kAttemptRetrying = "retrying";     // failed, due again later
inline constexpr std::string_view kAttemptGivenBack = "given_back";  // returned unstarted
inline constexpr std::string_view kAttemptCancelled = "cancelled";

// One claim of an operation: its id and the attempt that the claim is. The pair is the token
// that every fenced call names.
struct OperationClaim {
  std::string ID{};
  std::int64_t Attempt = 0;
  bool operator==(const OperationClaim&) const = default;
};

// The end of one claim, with the error of a failed attempt (ignored by a success).
struct ClaimEnd {
  OperationClaim Claim{};
  std::string Error{};
  bool operator==(const ClaimEnd&) const = default;
};

// What ClaimOperations takes. Operations of any type when Types is empty.
struct OperationClaimRequest {
  Time Now{};
  std::int64_t Limit = 0;
  // Who runs the claims: recorded with each attempt. Not blank.
  std::string Worker{};
  std::vector<core::OperationType> Types{};
};

// An operation as this interface knows it beyond the contract's fields.
struct OperationStatus {
  core::Operation Operation{};
  // The current (or last) attempt's number: the token of the current claim while running.
  // Counts every claim ever made; never goes back.
  std::int64_t Attempt = 0;
  // The attempts that count against a retry policy: those since the operation was submitted or
  // last made due again by RetryFailedOperation.
  std::int64_t AttemptsCounted = 0;
  // Set while the operation waits.
  std::optional<Time> DueAt{};
  // The last failed attempt's error; empty when none failed.
  std::string LastError{};
  // The worker of the current (or last) claim; empty when never claimed through this interface.
  std::string Worker{};
  bool operator==(const OperationStatus&) const = default;
};

// A claimed operation: the claim to name in later calls, and the operation as it is now.
struct ClaimedOperation {
  OperationClaim Claim{};
  core::Operation Operation{};
  // AttemptsCounted of OperationStatus, this claim included.
  std::int64_t AttemptsCounted = 0;
  bool operator==(const ClaimedOperation&) const = default;
};

// An operation that an end, a rescue, a cancel or an operator's retry moved.
struct MovedOperation {
  OperationStatus Status{};
  // The outcome recorded for the attempt that ended (kAttempt...); empty when no attempt ended
  // (a cancel of a waiting operation, an operator's retry).
  std::string Outcome{};
  bool operator==(const MovedOperation&) const = default;
};

// The answer of a batch call: the rows it moved, in the order given, and the claims it refused
// (not running under that attempt, or unknown), in the order given.
struct BatchEnd {
  std::vector<MovedOperation> Moved{};
  std::vector<OperationClaim> Refused{};
  bool operator==(const BatchEnd&) const = default;
};

// One attempt of an operation.
struct OperationAttempt {
  std::int64_t Number = 0;
  Time StartedAt{};
  std::optional<Time> EndedAt{};
  std::string Outcome{};  // kAttempt...
  std::string Error{};
  std::string Worker{};
  bool operator==(const OperationAttempt&) const = default;
};

class VELK_EXPORT OperationLifecycleStore {
 public:
  virtual ~OperationLifecycleStore() = default;

  // ---- claims ----

  // Claims up to `Limit` operations, queued ones and waiting ones due at `Now`, oldest due
  // first (a queued operation is due at its creation), in one statement; each is moved to
  // "running" as a new attempt under `Worker` and goes to at most one caller. Rows another
  // caller is claiming are skipped, never waited for. ErrInvalidOperation for a Limit below 1 or
  // a blank Worker.
  virtual Result<std::vector<ClaimedOperation>> ClaimOperations(
      const Context& ctx, const OperationClaimRequest& request) = 0;
  // Records `now` as the last heartbeat of every claim still held, in one statement; returns
  // the claims refused, in the order given (empty when all are held). No claims, no statement.
  virtual Result<std::vector<OperationClaim>> HeartbeatClaims(
      const Context& ctx, std::span<const OperationClaim> claims, Time now) = 0;
  // Returns held claims to the queue unstarted (outcome kAttemptGivenBack, not counted against
  // a retry policy), in one statement; they keep their place. Returns the claims refused.
  virtual Result<std::vector<OperationClaim>> GiveBackClaims(const Context& ctx,
                                                             std::span<const OperationClaim> claims,
                                                             Time now) = 0;

  // ---- ends, each in one statement with its events ----

  // "running" under the claim to "succeeded".
  virtual Result<BatchEnd> SucceedClaims(const Context& ctx, std::span<const OperationClaim> claims,
                                         Time now) = 0;
  // "running" under the claim to "failed" for good, whatever attempts are left (a permanent
  // error), recording the error.
  virtual Result<BatchEnd> FailClaims(const Context& ctx, std::span<const ClaimEnd> ends,
                                      Time now) = 0;
  // A failed attempt: with attempts left under `policy` (AttemptsCounted below MaxAttempts)
  // the operation waits, due at now + policy's backoff (with jitter) for the attempts counted;
  // without, it fails. Records the error either way. ErrInvalidOperation for a policy that
  // does not validate.
  virtual Result<BatchEnd> RetryClaims(const Context& ctx, std::span<const ClaimEnd> ends,
                                       const RetryPolicy& policy, Time now) = 0;
  // The one-claim forms: the moved operation, or ErrClaimNotHeld when refused
  // (ErrOperationNotFound for an unknown id).
  virtual Result<MovedOperation> SucceedClaim(const Context& ctx, const OperationClaim& claim,
                                              Time now) = 0;
  virtual Result<MovedOperation> FailClaim(const Context& ctx, const ClaimEnd& end, Time now) = 0;
  virtual Result<MovedOperation> RetryClaim(const Context& ctx, const ClaimEnd& end,
                                            const RetryPolicy& policy, Time now) = 0;

  // Running operations whose last sign of life (the later of the last change and the last
  // heartbeat) is before `runningSince`: up to `limit` of them, oldest first, end their
  // attempt with kWorkerLost and wait to be retried under `policy`, or fail when no attempts
  // are left. Rows another call holds are skipped. Returns what it moved.
  virtual Result<std::vector<MovedOperation>> RescueStaleOperations(const Context& ctx,
                                                                    Time runningSince,
                                                                    const RetryPolicy& policy,
                                                                    Time now,
                                                                    std::int64_t limit) = 0;

  // ---- scheduling ----

  // CreateOperation for an operation that waits until `dueAt`: the same checks, and the same
  // answer to a repeated submission with its idempotency key (the operation stored under it,
  // Created false, whatever its state).
  virtual Result<OperationCreateResult> ScheduleOperation(const Context& ctx,
                                                          const core::Operation& op,
                                                          Time dueAt) = 0;
  // A waiting operation to "cancelled". ErrInvalidOperation when it is not waiting,
  // ErrOperationNotFound for an unknown id.
  virtual Result<MovedOperation> CancelWaitingOperation(const Context& ctx, const std::string& id,
                                                        Time now) = 0;
  // An operator's retry: a failed operation waits again, due at `dueAt`, with its attempts
  // counted afresh (its attempt numbers go on). ErrInvalidOperation when it is not failed.
  virtual Result<MovedOperation> RetryFailedOperation(const Context& ctx, const std::string& id,
                                                      Time dueAt, Time now) = 0;
  // The earliest due instant among waiting operations, so that an idle worker can sleep until
  // then; nullopt when none waits. Read through an index.
  virtual Result<std::optional<Time>> NextDueAt(const Context& ctx) = 0;

  // ---- reading ----

  virtual Result<OperationStatus> GetOperationStatus(const Context& ctx, const std::string& id) = 0;
  // Every attempt of the operation, first first. ErrOperationNotFound for an unknown id.
  virtual Result<std::vector<OperationAttempt>> ListAttempts(const Context& ctx,
                                                             const std::string& id) = 0;
};

// `text` cut to kMaxAttemptErrorBytes as the store keeps it (see above for what it cleans).
VELK_EXPORT std::string BoundAttemptError(std::string_view text);

}  // namespace velk::storage

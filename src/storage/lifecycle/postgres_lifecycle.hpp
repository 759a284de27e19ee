// Package-private: the PostgreSQL implementation of the lifecycle interface (lifecycle.hpp),
// made by PgStore over its pool and by a unit of work over its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/postgres/helpers.hpp"
#include "velk/storage/lifecycle.hpp"

namespace velk::storage {

// Declares the lifecycle calls that claim operations, keep or give back claims, end them and move
// waiting or failed operations, each answered through a Result. The object holds just a borrowed
// executor, so nothing is remembered between calls and what a caller needs to end a claim travels
// in the claim itself. The end calls come in a batch form answering with a BatchEnd and a
// one-claim form answering with a MovedOperation; endClaims yields the first, and single turns
// such an answer into the second.
class pgOperationLifecycleStore final : public OperationLifecycleStore {
 public:
  explicit pgOperationLifecycleStore(pg::Executor* pool) noexcept : pool(pool) {}

  Result<std::vector<ClaimedOperation>> ClaimOperations(
      const Context& ctx, const OperationClaimRequest& request) override;
  Result<std::vector<OperationClaim>> HeartbeatClaims(const Context& ctx,
                                                      std::span<const OperationClaim> claims,
                                                      Time now) override;
  Result<std::vector<OperationClaim>> GiveBackClaims(const Context& ctx,
                                                     std::span<const OperationClaim> claims,
                                                     Time now) override;
  Result<BatchEnd> SucceedClaims(const Context& ctx, std::span<const OperationClaim> claims,
                                 Time now) override;
  Result<BatchEnd> FailClaims(const Context& ctx, std::span<const ClaimEnd> ends,
                              Time now) override;
  // A retry can also end an operation for good: callRecorder counts a moved operation whose
  // outcome is failed, when it comes from this call, as having no attempts left.
  Result<BatchEnd> RetryClaims(const Context& ctx, std::span<const ClaimEnd> ends,
                               const RetryPolicy& policy, Time now) override;
  Result<MovedOperation> SucceedClaim(const Context& ctx, const OperationClaim& claim,
                                      Time now) override;
  Result<MovedOperation> FailClaim(const Context& ctx, const ClaimEnd& end, Time now) override;
  Result<MovedOperation> RetryClaim(const Context& ctx, const ClaimEnd& end,
                                    const RetryPolicy& policy, Time now) override;
  // Takes the retry policy as RetryClaims does, because a rescued operation may be reported as
  // retrying or as failed; callRecorder counts both outcomes from this answer.
  Result<std::vector<MovedOperation>> RescueStaleOperations(const Context& ctx, Time runningSince,
                                                            const RetryPolicy& policy, Time now,
                                                            std::int64_t limit) override;
  Result<OperationCreateResult> ScheduleOperation(const Context& ctx, const core::Operation& op,
                                                  Time dueAt) override;
  Result<MovedOperation> CancelWaitingOperation(const Context& ctx, const std::string& id,
                                                Time now) override;
  Result<MovedOperation> RetryFailedOperation(const Context& ctx, const std::string& id, Time dueAt,
                                              Time now) override;
  // There are three answers to tell apart: an error, success with an instant, and success with an
  // empty optional. Test the Result before looking into the optional.
  Result<std::optional<Time>> NextDueAt(const Context& ctx) override;
  Result<OperationStatus> GetOperationStatus(const Context& ctx, const std::string& id) override;
  Result<std::vector<OperationAttempt>> ListAttempts(const Context& ctx,
                                                     const std::string& id) override;

 private:
  // Runs one of the end statements over `claims` (with `errors`, empty for none, and the
  // statement's further parameters).
  Result<BatchEnd> endClaims(const Context& ctx, std::string_view sql,
                             std::span<const OperationClaim> claims,
                             std::span<const std::string> errors, std::span<const pg::Param> rest,
                             std::string_view what);
  // The one-claim answer: the moved row, or why it was refused.
  Result<MovedOperation> single(const Context& ctx, Result<BatchEnd> end,
                                const OperationClaim& claim, std::string_view what);

  // Borrowed, so the executor must outlive this object. It may be a transaction and not a pool, so
  // code here must not count on a statement being committed once it returns.
  pg::Executor* pool;
};

}  // namespace velk::storage

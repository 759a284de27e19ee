// Running operations that look dead, each with the last sign of life it was judged on, for
// operators and their tools (velkctl ops stale): the list of ListStaleOperations, and when each
// operation was last seen alive. An interface of its own, so that the recovery interfaces and
// their fakes stay as they are. Implementations must allow concurrent calls.
#pragma once

#include <cstdint>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/model.hpp"
#include "velk/export.hpp"

namespace velk::storage {

struct StaleOperation {
  core::Operation Operation{};
  // The later of the operation's last change (Operation.UpdatedAt) and its last heartbeat.
  Time LastSignOfLife{};
  bool operator==(const StaleOperation&) const = default;
};

class VELK_EXPORT StaleOperationReader {
 public:
  virtual ~StaleOperationReader() = default;
  // The running operations whose last sign of life is before `runningSince`, the oldest sign
  // first (then by id), at most `limit` (positive, else ErrInvalidOperation): the list and order
  // of OperationQueueStore::ListStaleOperations. Needs the recovery migration
  // (ErrRecoveryMigrationMissing without it). Error "list stale operations: ...".
  virtual Result<std::vector<StaleOperation>> ListStaleOperationsWithLastSign(
      const Context& ctx, Time runningSince, std::int64_t limit) = 0;
};

}  // namespace velk::storage

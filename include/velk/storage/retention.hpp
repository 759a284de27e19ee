// Retention: removing what grows without bound once nobody needs it. Each call deletes in
// bounded batches, each batch one short transaction (one statement, two for operations) over a
// range of the table's pages (a ctid range, read by a TID range scan), locking only rows that no
// one else holds (SKIP LOCKED) and re-checking every condition on the row it deletes, so that a
// batch never waits on or removes a live row: queued or running operations, unpublished events
// (claimed, due or dead), pending, retryable or sending webhook deliveries, and leases are never
// touched. A dry run counts what a run would remove and changes nothing. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/export.hpp"

namespace velk::storage {

// What a prune removed (or, in a dry run, would remove).
struct PruneResult {
  // Rows of the table the call names.
  std::int64_t Rows = 0;
  // Rows removed with them: the events and agent run inputs of pruned operations.
  std::int64_t RelatedRows = 0;
  // Statements run (page ranges visited); 1 for a dry run.
  std::int64_t Batches = 0;
};

struct PruneRequest {
  // Rows whose age-defining instant is before this one are removed.
  Time Before{};
  bool DryRun = false;
  // Pages per batch; 0 means kDefaultPruneBatchPages.
  std::int64_t BatchPages = 0;
  // Called after each batch with the totals so far (from the calling thread).
  std::function<void(const PruneResult&)> Progress{};
};

// 64 KiB of pages: a few hundred history rows per batch, milliseconds of work. Beside busy
// workers, their longest lock waits grew with the batch's length; a run of its own took about
// as long as with 64 pages (more round trips, each over fewer rows).
inline constexpr std::int64_t kDefaultPruneBatchPages = 8;

class VELK_EXPORT RetentionStore {
 public:
  virtual ~RetentionStore() = default;
  // Operations that ended (succeeded, failed, cancelled) before `Before` (their last change),
  // with their events and agent run input. An operation with an unpublished event (pending,
  // claimed or dead) is kept with its events until that event is published or requeued and
  // published.
  virtual Result<PruneResult> PruneOperations(const Context& ctx, const PruneRequest& request) = 0;
  // Events published before `Before`, whatever their operation's state.
  virtual Result<PruneResult> PruneEvents(const Context& ctx, const PruneRequest& request) = 0;
  // Webhook deliveries that succeeded or went dead before `Before` (their last change).
  virtual Result<PruneResult> PruneWebhookDeliveries(const Context& ctx,
                                                     const PruneRequest& request) = 0;
  // Provider delivery records made before `Before`. The dedupe of a redelivery needs its record:
  // the caller passes now minus the provider's redelivery window (or longer), which no
  // provider configuration records, so that only deliveries no provider will send again go.
  virtual Result<PruneResult> PruneProviderDeliveries(const Context& ctx,
                                                      const PruneRequest& request) = 0;
};

}  // namespace velk::storage

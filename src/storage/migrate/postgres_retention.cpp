// pgRetentionStore: pruning history in page-range batches. Each batch is one short transaction
// of its own (one statement; two for operations, see below): it locks the candidate rows of its
// pages with SKIP LOCKED (a row that someone holds is left for the next run, never waited for), and
// the DELETE re-checks every condition on the row it removes, so that a row that came alive, or
// changed, after the lock was read is kept. The ranges are read by a TID range scan, which touches
// only those pages: a batch costs the same at the start and at the end of a table, whatever the
// indexes.
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velk/pg/pool.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/retention.hpp"

namespace velk::storage {

namespace {

// The table's size in pages when the run starts; rows added past it are newer than any cutoff
// that makes sense, and the next run reaches them.
constexpr std::string_view kPagesSQL =
    "SELECT pg_relation_size(to_regclass(format('%I.%I', current_schema(), $1::text))) / "
    "current_setting('block_size')::bigint";

// Operations go in two statements of one transaction: the first locks the candidates of the
// page range ($1, $2: tids; $3: the cutoff) and the second, whose snapshot is taken after those
// locks, deletes those that still have no unpublished event. An append holds its operation's
// row (FOR KEY SHARE) until it commits, so an append in flight makes the lock pass the
// operation over, an append committed before the lock is seen by the second statement, and one
// that comes later waits for this transaction. In one statement the check for events would see
// the snapshot taken before the locks, and miss an event committed in between.
constexpr std::string_view kLockOperationsSQL =
    "SELECT ARRAY( SELECT ctid FROM operations WHERE ctid >= $1::tid AND ctid < $2::tid "
    "AND state IN ('succeeded', 'failed', 'cancelled') AND updated_at < $3 "
    "FOR UPDATE SKIP LOCKED )::text";

// $1: the locked rows' tids; $2: the cutoff, checked again.
constexpr std::string_view kPruneOperationsSQL =
    "WITH gone AS ( DELETE FROM operations AS o WHERE o.ctid = ANY($1::tid[]) "
    "AND o.state IN ('succeeded', 'failed', 'cancelled') AND o.updated_at < $2 "
    "AND NOT EXISTS (SELECT 1 FROM operation_events AS e "
    "WHERE e.operation_id = o.id AND e.published_at IS NULL) "
    "RETURNING o.id ), "
    "events AS ( DELETE FROM operation_events AS e USING gone "
    "WHERE e.operation_id = gone.id AND e.published_at IS NOT NULL RETURNING 1 ), "
    "inputs AS ( DELETE FROM agent_run_inputs AS a USING gone "
    "WHERE a.operation_id = gone.id RETURNING 1 ) "
    "SELECT (SELECT count(*) FROM gone), (SELECT count(*) FROM events) + "
    "(SELECT count(*) FROM inputs)";

constexpr std::string_view kCountOperationsSQL =
    "WITH gone AS ( SELECT o.id FROM operations AS o "
    "WHERE o.state IN ('succeeded', 'failed', 'cancelled') AND o.updated_at < $1 "
    "AND NOT EXISTS (SELECT 1 FROM operation_events AS e "
    "WHERE e.operation_id = o.id AND e.published_at IS NULL) ) "
    "SELECT (SELECT count(*) FROM gone), "
    "(SELECT count(*) FROM operation_events AS e JOIN gone ON e.operation_id = gone.id) + "
    "(SELECT count(*) FROM agent_run_inputs AS a JOIN gone ON a.operation_id = gone.id)";

constexpr std::string_view kPruneEventsSQL =
    "WITH gone AS ( DELETE FROM operation_events WHERE ctid = ANY(ARRAY( "
    "SELECT ctid FROM operation_events WHERE ctid >= $1::tid AND ctid < $2::tid "
    "AND published_at < $3 FOR UPDATE SKIP LOCKED )) "
    "AND published_at < $3 RETURNING 1 ) "
    "SELECT count(*), 0::bigint FROM gone";

constexpr std::string_view kCountEventsSQL =
    "SELECT count(*), 0::bigint FROM operation_events WHERE published_at < $1";

constexpr std::string_view kPruneWebhookDeliveriesSQL =
    "WITH gone AS ( DELETE FROM webhook_deliveries WHERE ctid = ANY(ARRAY( "
    "SELECT ctid FROM webhook_deliveries WHERE ctid >= $1::tid AND ctid < $2::tid "
    "AND status IN ('succeeded', 'dead') AND updated_at < $3 FOR UPDATE SKIP LOCKED )) "
    "AND status IN ('succeeded', 'dead') AND updated_at < $3 RETURNING 1 ) "
    "SELECT count(*), 0::bigint FROM gone";

constexpr std::string_view kCountWebhookDeliveriesSQL =
    "SELECT count(*), 0::bigint FROM webhook_deliveries "
    "WHERE status IN ('succeeded', 'dead') AND updated_at < $1";

constexpr std::string_view kPruneProviderDeliveriesSQL =
    "WITH gone AS ( DELETE FROM provider_deliveries WHERE ctid = ANY(ARRAY( "
    "SELECT ctid FROM provider_deliveries WHERE ctid >= $1::tid AND ctid < $2::tid "
    "AND created_at < $3 FOR UPDATE SKIP LOCKED )) "
    "AND created_at < $3 RETURNING 1 ) "
    "SELECT count(*), 0::bigint FROM gone";

constexpr std::string_view kCountProviderDeliveriesSQL =
    "SELECT count(*), 0::bigint FROM provider_deliveries WHERE created_at < $1";

struct prunedTable {
  std::string_view what;
  std::string_view table;
  std::string_view batchSQL;
  std::string_view countSQL;
  // When set, each batch first locks its rows with this statement and batchSQL deletes the
  // locked ones, in one transaction.
  std::string_view lockSQL{};
};

constexpr prunedTable kOperations{"prune operations", "operations", kPruneOperationsSQL,
                                  kCountOperationsSQL, kLockOperationsSQL};
constexpr prunedTable kEvents{"prune events", "operation_events", kPruneEventsSQL, kCountEventsSQL};
constexpr prunedTable kWebhookDeliveries{"prune webhook deliveries", "webhook_deliveries",
                                         kPruneWebhookDeliveriesSQL, kCountWebhookDeliveriesSQL};
constexpr prunedTable kProviderDeliveries{"prune provider deliveries", "provider_deliveries",
                                          kPruneProviderDeliveriesSQL, kCountProviderDeliveriesSQL};

class pgRetentionStore final : public RetentionStore {
 public:
  explicit pgRetentionStore(pg::Pool* pool) : pool_(pool) {}

  Result<PruneResult> PruneOperations(const Context& ctx, const PruneRequest& request) override {
    return run(ctx, kOperations, request);
  }
  Result<PruneResult> PruneEvents(const Context& ctx, const PruneRequest& request) override {
    return run(ctx, kEvents, request);
  }
  Result<PruneResult> PruneWebhookDeliveries(const Context& ctx,
                                             const PruneRequest& request) override {
    return run(ctx, kWebhookDeliveries, request);
  }
  Result<PruneResult> PruneProviderDeliveries(const Context& ctx,
                                              const PruneRequest& request) override {
    return run(ctx, kProviderDeliveries, request);
  }

 private:
  Result<PruneResult> run(const Context& ctx, const prunedTable& p, const PruneRequest& request) {
    PruneResult total;
    if (request.BatchPages < 0) {
      return std::unexpected(Errorf("{}: batch of {} pages", p.what, request.BatchPages));
    }
    if (request.DryRun) {
      if (Error err = pool_->QueryRow(ctx, p.countSQL, {request.Before})
                          .Scan({&total.Rows, &total.RelatedRows})) {
        return std::unexpected(Wrapf(err, "{}: {}", p.what, err));
      }
      total.Batches = 1;
      if (request.Progress) request.Progress(total);
      return total;
    }
    std::int64_t pages = 0;
    if (Error err = pool_->QueryRow(ctx, kPagesSQL, {p.table}).Scan({&pages})) {
      return std::unexpected(Wrapf(err, "{}: {}", p.what, err));
    }
    const std::int64_t step = request.BatchPages > 0 ? request.BatchPages : kDefaultPruneBatchPages;
    for (std::int64_t lo = 0; lo < pages; lo += step) {
      const std::string from = fmt::format("({},0)", lo);
      const std::string to = fmt::format("({},0)", lo + step);
      std::int64_t rows = 0;
      std::int64_t related = 0;
      if (Error err = p.lockSQL.empty()
                          ? pool_->QueryRow(ctx, p.batchSQL, {from, to, request.Before})
                                .Scan({&rows, &related})
                          : lockedBatch(ctx, p, from, to, request.Before, rows, related)) {
        return std::unexpected(Wrapf(err, "{}: after {} rows in {} batches: {}", p.what, total.Rows,
                                     total.Batches, err));
      }
      total.Rows += rows;
      total.RelatedRows += related;
      ++total.Batches;
      if (request.Progress) request.Progress(total);
    }
    return total;
  }

  // One batch of a two-statement prune: lock, delete what is locked, commit.
  Error lockedBatch(const Context& ctx, const prunedTable& p, const std::string& from,
                    const std::string& to, Time before, std::int64_t& rows, std::int64_t& related) {
    auto tx = pool_->Begin(ctx, pg::TxOptions{.defer_begin = true});
    if (!tx) return tx.error();
    std::string locked;
    if (Error err = tx->QueryRow(ctx, p.lockSQL, {from, to, before}).Scan({&locked})) return err;
    if (locked != "{}") {
      if (Error err = tx->QueryRow(ctx, p.batchSQL, {locked, before}).Scan({&rows, &related})) {
        return err;
      }
    }
    return tx->Commit(ctx);
  }

  pg::Pool* pool_;
};

}  // namespace

std::unique_ptr<RetentionStore> PgStore::makeRetention(pg::Pool* pool) {
  return std::make_unique<pgRetentionStore>(pool);
}

RetentionStore* PgStore::Retention() const noexcept {
  return retention.get();
}

}  // namespace velk::storage

// What the operator's programs need beyond the stores' contracts: a store set opened without
// connecting (the exporter, which must start and stay up while its database is away), and the
// stale running operations with the last sign of life each was judged on (velkctl ops stale).
#include <memory>
#include <string_view>
#include <vector>

#include "storage/postgres/substores.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/liveness.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::storage {

namespace {

// The statement of ListStaleOperations with the sign it sorts by as a ninth column.
constexpr std::string_view kListStaleWithLastSignSQL =
    "SELECT id, repo_id, type, state, idempotency_key, created_by, created_at, updated_at, "
    "GREATEST(updated_at, heartbeat_at) "
    "FROM operations WHERE state='running' AND updated_at < (SELECT $1::timestamptz) "
    "AND (heartbeat_at IS NULL OR heartbeat_at < (SELECT $1::timestamptz)) "
    "ORDER BY GREATEST(updated_at, heartbeat_at), id LIMIT (SELECT $2::bigint)";

// A row scanner that reads an operation's columns and then the last sign of life.
struct withLastSign {
  pg::Rows& rows;
  Time* last;
  Error Scan(pg::Dests dests) {
    std::vector<pg::Dest> all(dests.begin(), dests.end());
    all.emplace_back(last);
    return rows.Scan(pg::Dests(all.data(), all.size()));
  }
};

class pgStaleOperationReader final : public StaleOperationReader {
 public:
  explicit pgStaleOperationReader(pg::Pool* pool) noexcept : pool_(pool) {}

  Result<std::vector<StaleOperation>> ListStaleOperationsWithLastSign(const Context& ctx,
                                                                      Time runningSince,
                                                                      std::int64_t limit) override {
    constexpr std::string_view what = "list stale operations";
    if (limit <= 0) {
      return std::unexpected(
          Wrapf(ErrInvalidOperation, "{}: limit must be positive", ErrInvalidOperation));
    }
    const pg::Param params[] = {runningSince.UTC(), limit};
    auto rows = pool_->Query(ctx, kListStaleWithLastSignSQL, params);
    if (!rows) return std::unexpected(wrapRecoveryError(rows.error(), what));
    return scanAll(
        *rows,
        [](pg::Rows& r) -> Result<StaleOperation> {
          StaleOperation s;
          withLastSign scanner{r, &s.LastSignOfLife};
          auto op = scanOperation(scanner);
          if (!op) return std::unexpected(op.error());
          s.Operation = std::move(*op);
          return s;
        },
        "scan operation");
  }

 private:
  pg::Pool* pool_;
};

}  // namespace

std::unique_ptr<StaleOperationReader> PgStore::makeStaleOperations(pg::Pool* pool) {
  return std::make_unique<pgStaleOperationReader>(pool);
}

StaleOperationReader* PgStore::StaleOperations() const noexcept {
  return staleOperations.get();
}

Result<std::unique_ptr<PgStore>> OpenPgStore(std::string_view dsn) {
  auto pool = pg::Pool::Open(dsn);
  if (!pool) return std::unexpected(Wrapf(pool.error(), "pgstore: open pool: {}", pool.error()));
  return std::make_unique<PgStore>(PgStore::Key{}, std::move(*pool));
}

}  // namespace velk::storage

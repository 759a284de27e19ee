// What provider webhooks teach about branches: watched branches (branch_watches), the last
// revision seen on a branch (revision_cursors) and the deliveries already received
// (provider_deliveries), recorded once per provider and dedupe key; also the listing of
// watches and the deletion of a delivery for operators. Values reach the server as the caller
// gave them; only the schema's constraints can refuse one.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/postgres/statements.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

namespace {

// A second upsert of the same watch keeps the stored id and creation instant, so every caller
// learns the first watch.
constexpr std::string_view kUpsertBranchWatchSQL =
    "INSERT INTO branch_watches (id, provider, repo_id, branch, created_at) "
    "VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (provider, repo_id, branch) DO UPDATE "
    "SET id = branch_watches.id, created_at = branch_watches.created_at "
    "RETURNING id, provider, repo_id, branch, created_at";

constexpr std::string_view kFindBranchWatchSQL =
    "SELECT id, provider, repo_id, branch, created_at FROM branch_watches "
    "WHERE provider=$1 AND repo_id=$2 AND branch=$3";

// Ordered by the columns of the table's key, so that the order is total and stable.
constexpr std::string_view kListAllBranchWatchesSQL =
    "SELECT id, provider, repo_id, branch, created_at FROM branch_watches "
    "ORDER BY repo_id, branch, provider";

constexpr std::string_view kListBranchWatchesSQL =
    "SELECT id, provider, repo_id, branch, created_at FROM branch_watches WHERE repo_id=$1 "
    "ORDER BY repo_id, branch, provider";

// The last write wins, whatever the instants: an older observation written later replaces a
// newer one.
constexpr std::string_view kUpsertRevisionCursorSQL =
    "INSERT INTO revision_cursors (repo_id, branch, revision, observed_at) "
    "VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (repo_id, branch) DO UPDATE "
    "SET revision = EXCLUDED.revision, observed_at = EXCLUDED.observed_at";

constexpr std::string_view kGetRevisionCursorSQL =
    "SELECT repo_id, branch, revision, observed_at FROM revision_cursors "
    "WHERE repo_id=$1 AND branch=$2";

constexpr std::string_view kFetchExistingDeliverySQL =
    "SELECT event_id, created_at FROM provider_deliveries WHERE provider=$1 AND dedupe_key=$2";

constexpr std::string_view kDeleteDeliverySQL =
    "DELETE FROM provider_deliveries WHERE provider=$1 AND dedupe_key=$2";

// How often RecordOnce inserts again when the delivery that refused its insert was deleted
// before it could be read: each further round needs another delete in that moment.
constexpr int kRecordAttempts = 3;

template <repoScanner S>
Result<core::BranchWatch> scanBranchWatch(S& scanner) {
  core::BranchWatch watch;
  const pg::Dest dests[] = {&watch.ID, &watch.Provider, &watch.RepoID, &watch.Branch,
                            &watch.CreatedAt};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  return watch;
}

template <repoScanner S>
Result<core::RevisionCursor> scanRevisionCursor(S& scanner) {
  core::RevisionCursor cursor;
  const pg::Dest dests[] = {&cursor.RepoID, &cursor.Branch, &cursor.Revision, &cursor.ObservedAt};
  if (Error err = scanner.Scan(dests)) return std::unexpected(std::move(err));
  return cursor;
}

}  // namespace

Result<core::BranchWatch> pgBranchWatchStore::UpsertBranchWatch(const Context& ctx,
                                                                const core::BranchWatch& watch) {
  pg::Row row =
      pool->QueryRow(ctx, kUpsertBranchWatchSQL,
                     {watch.ID, watch.Provider, watch.RepoID, watch.Branch, watch.CreatedAt});
  auto stored = scanBranchWatch(row);
  if (!stored) {
    const Error& err = stored.error();
    return std::unexpected(Wrapf(err, "upsert branch watch: {}", err));
  }
  return stored;
}

Result<std::optional<core::BranchWatch>> pgBranchWatchStore::FindBranchWatch(
    const Context& ctx, const std::string& provider, const std::string& repoID,
    const std::string& branch) {
  pg::Row row = pool->QueryRow(ctx, kFindBranchWatchSQL, {provider, repoID, branch});
  auto watch = scanBranchWatch(row);
  if (!watch) {
    const Error& err = watch.error();
    if (isNoRows(err)) return std::optional<core::BranchWatch>();
    return std::unexpected(Wrapf(err, "find branch watch: {}", err));
  }
  return std::optional<core::BranchWatch>(std::move(*watch));
}

Error pgRevisionCursorStore::UpsertRevisionCursor(const Context& ctx,
                                                  const core::RevisionCursor& cursor) {
  auto affected = pool->Exec(ctx, kUpsertRevisionCursorSQL,
                             {cursor.RepoID, cursor.Branch, cursor.Revision, cursor.ObservedAt});
  if (!affected) {
    const Error& err = affected.error();
    return Wrapf(err, "upsert revision cursor: {}", err);
  }
  return {};
}

Result<std::optional<core::RevisionCursor>> pgRevisionCursorStore::GetRevisionCursor(
    const Context& ctx, const std::string& repoID, const std::string& branch) {
  pg::Row row = pool->QueryRow(ctx, kGetRevisionCursorSQL, {repoID, branch});
  auto cursor = scanRevisionCursor(row);
  if (!cursor) {
    const Error& err = cursor.error();
    if (isNoRows(err)) return std::optional<core::RevisionCursor>();
    return std::unexpected(Wrapf(err, "get revision cursor: {}", err));
  }
  return std::optional<core::RevisionCursor>(std::move(*cursor));
}

Result<std::vector<core::BranchWatch>> pgBranchWatchStore::ListBranchWatches(
    const Context& ctx, const std::optional<std::string>& repoID) {
  auto rows = repoID ? pool->Query(ctx, kListBranchWatchesSQL, {*repoID})
                     : pool->Query(ctx, kListAllBranchWatchesSQL);
  if (!rows) {
    const Error& err = rows.error();
    return std::unexpected(Wrapf(err, "list branch watches: {}", err));
  }
  return scanAll(
      *rows, [](pg::Rows& r) { return scanBranchWatch(r); }, "scan branch watch");
}

Result<DeliveryResult> pgProviderDeliveryStore::RecordOnce(const Context& ctx,
                                                           const core::ProviderDelivery& delivery) {
  for (int attempt = 1;; ++attempt) {
    auto affected = pool->Exec(
        ctx, kRecordDeliverySQL,
        {delivery.ID, delivery.Provider, delivery.DeliveryID, delivery.DedupeKey, delivery.EventID,
         delivery.RepoID, delivery.Branch, delivery.Revision, delivery.CreatedAt});
    if (!affected) {
      const Error& err = affected.error();
      return std::unexpected(Wrapf(err, "record delivery: {}", err));
    }
    if (*affected == 1) return DeliveryResult{.First = true};

    // The unique constraint let another call insert first (that insert has committed, or ours
    // would have waited for it); report what it stored.
    DeliveryResult existing;
    pg::Row row =
        pool->QueryRow(ctx, kFetchExistingDeliverySQL, {delivery.Provider, delivery.DedupeKey});
    Error err = row.Scan({&existing.ExistingEventID, &existing.ExistingCreatedAt});
    if (!err) return existing;
    // Deleted (DeleteDelivery) between the insert and the read: ours may be the first now.
    if (!isNoRows(err) || attempt == kRecordAttempts) {
      return std::unexpected(Wrapf(err, "fetch existing delivery: {}", err));
    }
  }
}

Result<bool> pgProviderDeliveryStore::DeleteDelivery(const Context& ctx,
                                                     const std::string& provider,
                                                     const std::string& dedupeKey) {
  auto affected = pool->Exec(ctx, kDeleteDeliverySQL, {provider, dedupeKey});
  if (!affected) {
    const Error& err = affected.error();
    return std::unexpected(Wrapf(err, "delete delivery: {}", err));
  }
  return *affected > 0;
}

}  // namespace velk::storage

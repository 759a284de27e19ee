// pgWorkspaceLeaseStore, recovery side: acquisitions that return their generation, renewals,
// the reclaim of expired leases and releases fenced by the generation. The generation is made
// by a trigger of the recovery migration on every move into "leased", so the acquire statement
// of the lease contract makes new generations too.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/trim.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

namespace {

constexpr std::string_view kStateAvailable = "available";
constexpr std::string_view kStateLeased = "leased";
constexpr std::string_view kStateDirty = "dirty";

constexpr std::string_view kAcquireHeldLeaseSQL =
    "WITH candidate AS ( SELECT id FROM workspace_leases WHERE repo_id=$1 AND state=$2 "
    "ORDER BY slot FOR UPDATE SKIP LOCKED LIMIT 1 ) "
    "UPDATE workspace_leases AS lease SET state=$3, expires_at=$4, updated_at=now() "
    "FROM candidate WHERE lease.id=candidate.id "
    "RETURNING lease.id, lease.repo_id, lease.slot, lease.path, lease.state, lease.expires_at, "
    "lease.generation";

// A renewal waits for a reclaimer that holds the row (one statement at most) and then sees its
// outcome: a slot reclaimed meanwhile is no longer leased, and the renewal is refused. A lease
// saved without an expiry never expires, so it stays renewable.
constexpr std::string_view kRenewLeaseSQL =
    "UPDATE workspace_leases SET expires_at=$3, updated_at=now() "
    "WHERE id=$1 AND state=$4 AND (expires_at IS NULL OR expires_at > $2) "
    "RETURNING id, repo_id, slot, path, state, expires_at";

constexpr std::string_view kRenewHeldLeaseSQL =
    "UPDATE workspace_leases SET expires_at=$3, updated_at=now() "
    "WHERE id=$1 AND state=$4 AND generation=$5 AND (expires_at IS NULL OR expires_at > $2) "
    "RETURNING id, repo_id, slot, path, state, expires_at, generation";

// SKIP LOCKED: reclaimers pass over each other's rows and over rows an acquirer or a renewal
// holds. The outer select restores the order of expiry, which the update cleared. The state is
// spelled and the instant and the limit are read through sub-selects, for one generic plan over
// the partial index of leased slots (as the operation queue's sweeps,
// postgres_operation_queue.cpp). $3: the dirty state.
constexpr std::string_view kReclaimExpiredLeasesSQL =
    "WITH expired AS ( SELECT id, expires_at AS expired_at FROM workspace_leases "
    "WHERE state='leased' AND expires_at <= (SELECT $1::timestamptz) ORDER BY expires_at, id "
    "FOR UPDATE SKIP LOCKED LIMIT (SELECT $2::bigint) ), "
    "reclaimed AS ( UPDATE workspace_leases AS lease SET state=$3, expires_at=NULL, "
    "updated_at=now() FROM expired WHERE lease.id=expired.id "
    "AND lease.id = ANY(ARRAY(SELECT id FROM expired)) "
    "RETURNING lease.id, lease.repo_id, lease.slot, lease.path, lease.state, lease.expires_at, "
    "expired.expired_at ) "
    "SELECT id, repo_id, slot, path, state, expires_at FROM reclaimed ORDER BY expired_at, id";

// Only the acquisition named by the generation may release the slot.
constexpr std::string_view kReleaseHeldLeaseSQL =
    "UPDATE workspace_leases SET state=$2, expires_at=NULL, updated_at=now() "
    "WHERE id=$1 AND state=$3 AND generation=$4 "
    "RETURNING id, repo_id, slot, path, state, expires_at";

// Every statement that makes a slot dirty stamps updated_at, so it says since when it is dirty.
constexpr std::string_view kListDirtyLeasesSQL =
    "SELECT id, repo_id, slot, path, state, expires_at FROM workspace_leases "
    "WHERE repo_id=$1 AND state=$2 ORDER BY updated_at, id LIMIT $3";

// From "dirty" only: the state in the WHERE clause keeps a slot that was returned and acquired
// again meanwhile with its holder.
constexpr std::string_view kMarkLeaseCleanedSQL =
    "UPDATE workspace_leases SET state=$3, expires_at=NULL, updated_at=$4 "
    "WHERE id=$1 AND state=$2 RETURNING id, repo_id, slot, path, state, expires_at";

constexpr std::string_view kGetLeaseSQL =
    "SELECT id, repo_id, slot, path, state, expires_at FROM workspace_leases WHERE id=$1";

constexpr std::string_view kGetHeldLeaseSQL =
    "SELECT id, repo_id, slot, path, state, expires_at, generation FROM workspace_leases "
    "WHERE id=$1";

Error requireID(const std::string& trimmed) {
  if (trimmed.empty()) return Wrapf(ErrInvalidLease, "{}: id is required", ErrInvalidLease);
  return {};
}

Error requireTTL(Duration ttl) {
  if (ttl <= Duration::zero()) {
    return Wrapf(ErrInvalidLease, "{}: ttl must be positive", ErrInvalidLease);
  }
  return {};
}

}  // namespace

Error pgWorkspaceLeaseStore::explainNotHeld(const Context& ctx, const std::string& id,
                                            std::optional<std::int64_t> generation,
                                            std::optional<Time> now) {
  // Without a generation to compare, the lease columns alone: a renewal by id needs nothing of
  // the recovery migration.
  pg::Row row = pool->QueryRow(ctx, generation ? kGetHeldLeaseSQL : kGetLeaseSQL, {id});
  Result<HeldLease> current = std::unexpected(Error());
  if (generation) {
    current = scanHeldLease(row);
  } else if (auto lease = scanLease(row)) {
    current = HeldLease{.Lease = std::move(*lease)};
  } else {
    current = std::unexpected(lease.error());
  }
  if (!current) {
    const Error& err = current.error();
    if (isNoRows(err)) return Wrapf(ErrLeaseNotFound, "{}: {}", ErrLeaseNotFound, id);
    return wrapRecoveryError(err, "get lease");
  }
  const core::WorkspaceLease& lease = current->Lease;
  if (lease.State != kStateLeased) {
    return Wrapf(ErrLeaseNotHeld, "{}: lease {} is {}, not {}", ErrLeaseNotHeld, id, lease.State,
                 kStateLeased);
  }
  if (generation && current->Generation != *generation) {
    return Wrapf(ErrLeaseNotHeld, "{}: lease {} was acquired again (generation {}, held {})",
                 ErrLeaseNotHeld, id, current->Generation, *generation);
  }
  if (now && lease.ExpiresAt && !lease.ExpiresAt->After(*now)) {
    return Wrapf(ErrLeaseNotHeld, "{}: lease {} expired at {}", ErrLeaseNotHeld, id,
                 lease.ExpiresAt->UTC());
  }
  // Changed back between the refused update and this read (or, for a release, nothing here
  // explains it: a lease that is leased under the generation would have been released).
  return Wrapf(ErrLeaseNotHeld, "{}: lease {} changed under the call", ErrLeaseNotHeld, id);
}

Result<std::optional<HeldLease>> pgWorkspaceLeaseStore::AcquireHeldLease(const Context& ctx,
                                                                         const std::string& repoID,
                                                                         Time now, Duration ttl) {
  const std::string trimmed = TrimSpace(repoID);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: repo_id is required", ErrInvalidLease));
  }
  if (Error err = requireTTL(ttl)) return std::unexpected(std::move(err));

  const Time expires = now.UTC().Add(ttl);
  pg::Row row =
      pool->QueryRow(ctx, kAcquireHeldLeaseSQL, {trimmed, kStateAvailable, kStateLeased, expires});
  auto held = scanHeldLease(row);
  if (!held) {
    const Error& err = held.error();
    if (isNoRows(err)) return std::optional<HeldLease>();
    return std::unexpected(wrapRecoveryError(err, "acquire lease"));
  }
  return std::optional<HeldLease>(std::move(*held));
}

Result<core::WorkspaceLease> pgWorkspaceLeaseStore::RenewLease(const Context& ctx,
                                                               const std::string& id, Time now,
                                                               Duration ttl) {
  const std::string trimmed = TrimSpace(id);
  if (Error err = requireID(trimmed)) return std::unexpected(std::move(err));
  if (Error err = requireTTL(ttl)) return std::unexpected(std::move(err));

  const Time at = now.UTC();
  pg::Row row = pool->QueryRow(ctx, kRenewLeaseSQL, {trimmed, at, at.Add(ttl), kStateLeased});
  auto lease = scanLease(row);
  if (lease) return lease;
  const Error& err = lease.error();
  if (!isNoRows(err)) return std::unexpected(Wrapf(err, "renew lease: {}", err));
  return std::unexpected(explainNotHeld(ctx, trimmed, std::nullopt, at));
}

Result<HeldLease> pgWorkspaceLeaseStore::RenewHeldLease(const Context& ctx, const HeldLease& held,
                                                        Time now, Duration ttl) {
  const std::string trimmed = TrimSpace(held.Lease.ID);
  if (Error err = requireID(trimmed)) return std::unexpected(std::move(err));
  if (Error err = requireTTL(ttl)) return std::unexpected(std::move(err));

  const Time at = now.UTC();
  pg::Row row = pool->QueryRow(ctx, kRenewHeldLeaseSQL,
                               {trimmed, at, at.Add(ttl), kStateLeased, held.Generation});
  auto renewed = scanHeldLease(row);
  if (renewed) return renewed;
  const Error& err = renewed.error();
  if (!isNoRows(err)) return std::unexpected(wrapRecoveryError(err, "renew lease"));
  return std::unexpected(explainNotHeld(ctx, trimmed, held.Generation, at));
}

Result<std::vector<core::WorkspaceLease>> pgWorkspaceLeaseStore::ReclaimExpiredLeases(
    const Context& ctx, Time now, std::int64_t limit) {
  if (limit <= 0) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: limit must be positive", ErrInvalidLease));
  }
  auto rows = pool->Query(ctx, kReclaimExpiredLeasesSQL, {now.UTC(), limit, kStateDirty});
  if (!rows) {
    const Error& err = rows.error();
    return std::unexpected(Wrapf(err, "reclaim expired leases: {}", err));
  }
  return scanAll(
      *rows, [](pg::Rows& r) { return scanLease(r); }, "scan lease");
}

Result<core::WorkspaceLease> pgWorkspaceLeaseStore::ReleaseHeldLease(const Context& ctx,
                                                                     const HeldLease& held,
                                                                     const LeaseRelease& release) {
  const std::string trimmed = TrimSpace(held.Lease.ID);
  if (Error err = requireID(trimmed)) return std::unexpected(std::move(err));
  auto next = leaseStateForRelease(release);
  if (!next) return std::unexpected(next.error());

  pg::Row row = pool->QueryRow(ctx, kReleaseHeldLeaseSQL,
                               {trimmed, next->value, kStateLeased, held.Generation});
  auto lease = scanLease(row);
  if (lease) return lease;
  const Error& err = lease.error();
  if (!isNoRows(err)) return std::unexpected(wrapRecoveryError(err, "release lease"));
  // An expired lease that nobody reclaimed is still the holder's to release: no time check.
  return std::unexpected(explainNotHeld(ctx, trimmed, held.Generation, std::nullopt));
}

Result<std::vector<core::WorkspaceLease>> pgWorkspaceLeaseStore::ListDirtyLeases(
    const Context& ctx, const std::string& repoID, std::int64_t limit) {
  const std::string trimmed = TrimSpace(repoID);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: repo_id is required", ErrInvalidLease));
  }
  if (limit <= 0) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: limit must be positive", ErrInvalidLease));
  }
  auto rows = pool->Query(ctx, kListDirtyLeasesSQL, {trimmed, kStateDirty, limit});
  if (!rows) {
    const Error& err = rows.error();
    return std::unexpected(Wrapf(err, "list dirty leases: {}", err));
  }
  return scanAll(
      *rows, [](pg::Rows& r) { return scanLease(r); }, "scan lease");
}

Result<core::WorkspaceLease> pgWorkspaceLeaseStore::MarkLeaseCleaned(const Context& ctx,
                                                                     const std::string& id,
                                                                     Time now) {
  const std::string trimmed = TrimSpace(id);
  if (Error err = requireID(trimmed)) return std::unexpected(std::move(err));

  pg::Row row =
      pool->QueryRow(ctx, kMarkLeaseCleanedSQL, {trimmed, kStateDirty, kStateAvailable, now.UTC()});
  auto lease = scanLease(row);
  if (lease) return lease;
  const Error& err = lease.error();
  if (!isNoRows(err)) return std::unexpected(Wrapf(err, "mark lease cleaned: {}", err));
  // Refused: say why, or report that the slot does not exist.
  auto current = GetLease(ctx, trimmed);
  if (!current) return std::unexpected(current.error());
  return std::unexpected(Wrapf(ErrInvalidLease, "{}: lease {} is {}, not {}", ErrInvalidLease,
                               current->ID, current->State, kStateDirty));
}

}  // namespace velk::storage

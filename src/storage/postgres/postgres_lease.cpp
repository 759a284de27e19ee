// pgWorkspaceLeaseStore: the workspace slots of each repository in workspace_leases, handed
// out one caller at a time and released into the state the finished operation calls for.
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

// Slots move between four states kept as text in the state column. SaveLease adds a slot,
// AcquireAvailableLease turns an available one into a leased one with an expiry, and ReleaseLease
// writes the state that leaseStateForRelease derives from the finished operation. Arguments are
// trimmed and checked before the pool is used, so a bad one never reaches the server. Acquire and
// release both pass the state they expect as a statement parameter, and getting no row back is how
// they learn that no slot was in it.
constexpr std::string_view kStateAvailable = "available";
constexpr std::string_view kStateLeased = "leased";
constexpr std::string_view kStateDirty = "dirty";
constexpr std::string_view kStateError = "error";

}  // namespace

// The match is exact: "Leased" or " leased" is refused, and so is an empty state. normalizeLease
// trims the other text fields but not this one.
bool isValidWorkspaceState(const core::WorkspaceState& state) {
  const std::string& s = state.value;
  return s == kStateAvailable || s == kStateLeased || s == kStateDirty || s == kStateError;
}

// Works on its own copy, so the caller's lease keeps its original spelling and only the returned
// one is fit to store. An empty state gets no default here, and ExpiresAt passes through
// unchecked.
Result<core::WorkspaceLease> normalizeLease(core::WorkspaceLease lease) {
  lease.ID = TrimSpace(lease.ID);
  lease.RepoID = TrimSpace(lease.RepoID);
  lease.Slot = TrimSpace(lease.Slot);
  lease.Path = TrimSpace(lease.Path);

  // This has to follow the trimming: a path of blanks has become empty by now and is reported as
  // missing.
  const std::string missing = missingFields({
      {"id", &lease.ID},
      {"repo_id", &lease.RepoID},
      {"slot", &lease.Slot},
      {"path", &lease.Path},
  });
  if (!missing.empty()) {
    return std::unexpected(
        Wrapf(ErrInvalidLease, "{}: required fields missing: {}", ErrInvalidLease, missing));
  }
  if (!isValidWorkspaceState(lease.State)) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: unsupported state {}", ErrInvalidLease,
                                 Quote(lease.State.value)));
  }
  return lease;
}

// Maps an outcome to the slot's next state. With Dirty unset, "succeeded" and "cancelled" give
// available and "failed" gives error, while an unfinished state such as "running" is refused. With
// Dirty set the outcome is not looked at, so "failed" gives dirty, not error.
Result<core::WorkspaceState> leaseStateForRelease(const LeaseRelease& release) {
  // Dirt wins whatever the outcome: the workspace must be cleaned before anyone reuses it.
  if (release.Dirty) return core::WorkspaceState::Dirty();
  const std::string& op = release.OperationState.value;
  if (op == "succeeded" || op == "cancelled") return core::WorkspaceState::Available();
  if (op == "failed") return core::WorkspaceState::Error();
  return std::unexpected(Wrapf(ErrInvalidLease, "{}: unsupported release operation state {}",
                               ErrInvalidLease, Quote(op)));
}

namespace {

// A plain insert with no conflict clause: saving a known id again fails and leaves the stored slot
// as it was.
constexpr std::string_view kSaveLeaseSQL =
    "INSERT INTO workspace_leases (id, repo_id, slot, path, state, expires_at) "
    "VALUES ($1, $2, $3, $4, $5, $6)";

// scanLease reads the rows of this query and of kListLeasesSQL, so the two column lists must stay
// the same.
constexpr std::string_view kGetLeaseSQL =
    "SELECT id, repo_id, slot, path, state, expires_at FROM workspace_leases WHERE id=$1";

constexpr std::string_view kListLeasesSQL =
    "SELECT id, repo_id, slot, path, state, expires_at FROM workspace_leases WHERE repo_id=$1 "
    "ORDER BY slot";

}  // namespace

Error pgWorkspaceLeaseStore::SaveLease(const Context& ctx, const core::WorkspaceLease& lease) {
  auto normalized = normalizeLease(lease);
  if (!normalized) return normalized.error();
  const core::WorkspaceLease& l = *normalized;

  auto affected =
      pool->Exec(ctx, kSaveLeaseSQL,
                 {l.ID, l.RepoID, l.Slot, l.Path, l.State.value, nullableTime(l.ExpiresAt)});
  if (!affected) {
    const Error& err = affected.error();
    // No constraint name is checked, so a clash on any unique constraint of the table is reported
    // as a lease that already exists, under this lease's id.
    if (isUniqueViolation(err)) {
      return Wrapf(ErrLeaseAlreadyExists, "{}: {}", ErrLeaseAlreadyExists, l.ID);
    }
    return Wrapf(err, "save lease: {}", err);
  }
  return {};
}

Result<core::WorkspaceLease> pgWorkspaceLeaseStore::GetLease(const Context& ctx,
                                                             const std::string& id) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: id is required", ErrInvalidLease));
  }

  pg::Row row = pool->QueryRow(ctx, kGetLeaseSQL, {trimmed});
  auto lease = scanLease(row);
  if (!lease) {
    const Error& err = lease.error();
    // Absence gets its own sentinel, which ReleaseLease passes on when the slot it was asked to
    // release does not exist.
    if (isNoRows(err)) {
      return std::unexpected(Wrapf(ErrLeaseNotFound, "{}: {}", ErrLeaseNotFound, trimmed));
    }
    return std::unexpected(Wrapf(err, "get lease: {}", err));
  }
  return lease;
}

Result<std::vector<core::WorkspaceLease>> pgWorkspaceLeaseStore::ListLeases(
    const Context& ctx, const std::string& repoID) {
  const std::string trimmed = TrimSpace(repoID);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: repo_id is required", ErrInvalidLease));
  }

  // The filter is on repo_id alone, so an unknown repository is not told apart from one without
  // slots.
  auto rows = pool->Query(ctx, kListLeasesSQL, {trimmed});
  if (!rows) {
    const Error& err = rows.error();
    return std::unexpected(Wrapf(err, "list leases: {}", err));
  }
  return scanAll(
      *rows, [](pg::Rows& r) { return scanLease(r); }, "scan lease");
}

// There are three outcomes to tell apart: an error, an empty optional when no slot could be had,
// and a lease that is already committed as leased.
Result<std::optional<core::WorkspaceLease>> pgWorkspaceLeaseStore::AcquireAvailableLease(
    const Context& ctx, const std::string& repoID, Time now, Duration ttl) {
  const std::string trimmed = TrimSpace(repoID);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: repo_id is required", ErrInvalidLease));
  }
  // A zero or negative ttl would hand out a lease whose expiry has already been reached.
  if (ttl <= Duration::zero()) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: ttl must be positive", ErrInvalidLease));
  }

  // The transaction rolls back when `tx` is destroyed without a commit, on every exit.
  auto tx = pool->Begin(ctx);
  if (!tx) {
    const Error& err = tx.error();
    return std::unexpected(Wrapf(err, "begin lease acquire: {}", err));
  }

  // The expiry counts from the caller's clock, not the server's: with now at 12:00 UTC and a ttl
  // of five minutes, 12:05 UTC is stored.
  const Time expires = now.UTC().Add(ttl);
  pg::Row row =
      tx->QueryRow(ctx, kAcquireLeaseSQL, {trimmed, kStateAvailable, kStateLeased, expires});
  auto lease = scanLease(row);
  if (!lease) {
    const Error& err = lease.error();
    // Nothing available, or every available slot is held by a concurrent acquirer.
    if (isNoRows(err)) return std::optional<core::WorkspaceLease>();
    return std::unexpected(Wrapf(err, "acquire lease: {}", err));
  }

  // The lease is handed out only after the commit succeeds. Returning it earlier could let a
  // caller work in a slot that the table still shows as available.
  if (Error err = tx->Commit(ctx)) {
    return std::unexpected(Wrapf(err, "commit lease acquire: {}", err));
  }
  return std::optional<core::WorkspaceLease>(std::move(*lease));
}

Result<core::WorkspaceLease> pgWorkspaceLeaseStore::ReleaseLease(const Context& ctx,
                                                                 const std::string& id,
                                                                 const LeaseRelease& release) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidLease, "{}: id is required", ErrInvalidLease));
  }
  // The next state is settled before any write, so an unsupported outcome returns an error and the
  // slot stays leased.
  auto next = leaseStateForRelease(release);
  if (!next) return std::unexpected(next.error());

  pg::Row row = pool->QueryRow(ctx, kReleaseLeaseSQL, {trimmed, next->value, kStateLeased});
  auto lease = scanLease(row);
  if (lease) return lease;

  // No row came back, or the query failed. Only the first case goes on to the lookup below; a
  // server failure is returned at once.
  const Error& err = lease.error();
  if (!isNoRows(err)) return std::unexpected(Wrapf(err, "release lease: {}", err));

  // The guard refused: say why, or report that the slot does not exist.
  auto current = GetLease(ctx, trimmed);
  if (!current) return std::unexpected(current.error());
  // The state named here comes from a second, separate read, so it may differ from the one the
  // update met. If a slot is released twice, the second call typically reports that it is
  // available, not leased.
  return std::unexpected(Wrapf(ErrInvalidLease, "{}: lease {} is {}, not {}", ErrInvalidLease,
                               current->ID, current->State, kStateLeased));
}

}  // namespace velk::storage

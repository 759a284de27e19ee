// pgRepoStore: registered repositories in the repos table.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/trim.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

// Keeps repository records by trimming and checking them before each write and reading them back
// by id or as a full list. Create and update share normalizeRepo, so a stored record meets the
// same rules whichever way it was written. It edits its own copy, and the two writers use only
// that copy. The credential reference is the one field that may be empty, and it is then written
// as NULL. Duplicate ids and unknown ids come back as sentinel errors, while other server failures
// are wrapped with the name of the step.
Result<core::Repo> normalizeRepo(core::Repo repo) {
  repo.ID = TrimSpace(repo.ID);
  repo.Name = TrimSpace(repo.Name);
  repo.RemoteURL = TrimSpace(repo.RemoteURL);
  repo.DefaultBranch = TrimSpace(repo.DefaultBranch);
  repo.WorkspaceRoot = TrimSpace(repo.WorkspaceRoot);
  repo.CredentialRef = TrimSpace(repo.CredentialRef);

  const std::string missing = missingFields({
      {"id", &repo.ID},
      {"name", &repo.Name},
      {"remote_url", &repo.RemoteURL},
      {"default_branch", &repo.DefaultBranch},
      {"workspace_root", &repo.WorkspaceRoot},
  });
  if (!missing.empty()) {
    return std::unexpected(
        Wrapf(ErrInvalidRepo, "{}: required fields missing: {}", ErrInvalidRepo, missing));
  }
  return repo;
}

namespace {

constexpr std::string_view kCreateRepoSQL =
    "INSERT INTO repos (id, name, remote_url, default_branch, workspace_root, credential_ref) "
    "VALUES ($1, $2, $3, $4, $5, $6)";

// scanRepo reads this row and those of kListReposSQL, so a column added to one must be added to
// the other in the same place.
constexpr std::string_view kGetRepoSQL =
    "SELECT id, name, remote_url, default_branch, workspace_root, credential_ref FROM repos "
    "WHERE id=$1";

constexpr std::string_view kListReposSQL =
    "SELECT id, name, remote_url, default_branch, workspace_root, credential_ref FROM repos "
    "ORDER BY id";

// Replaces every field except the id, which only selects the row. The parameters follow the order
// of kCreateRepoSQL, so both writers pass the same list. The update time comes from the server's
// clock.
constexpr std::string_view kUpdateRepoSQL =
    "UPDATE repos SET name=$2, remote_url=$3, default_branch=$4, workspace_root=$5, "
    "credential_ref=$6, updated_at=now() WHERE id=$1";

}  // namespace

Error pgRepoStore::CreateRepo(const Context& ctx, const core::Repo& repo) {
  auto normalized = normalizeRepo(repo);
  if (!normalized) return normalized.error();
  const core::Repo& r = *normalized;

  auto affected = pool->Exec(ctx, kCreateRepoSQL,
                             {r.ID, r.Name, r.RemoteURL, r.DefaultBranch, r.WorkspaceRoot,
                              nullableString(r.CredentialRef)});
  if (!affected) {
    const Error& err = affected.error();
    // Any unique constraint on the table leads here, and the message names the id even if another
    // column caused the clash.
    if (isUniqueViolation(err)) {
      return Wrapf(ErrRepoAlreadyExists, "{}: {}", ErrRepoAlreadyExists, r.ID);
    }
    return Wrapf(err, "create repo: {}", err);
  }
  return {};
}

Result<core::Repo> pgRepoStore::GetRepo(const Context& ctx, const std::string& id) {
  const std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) {
    return std::unexpected(Wrapf(ErrInvalidRepo, "{}: id is required", ErrInvalidRepo));
  }

  pg::Row row = pool->QueryRow(ctx, kGetRepoSQL, {trimmed});
  auto repo = scanRepo(row);
  if (!repo) {
    const Error& err = repo.error();
    // Only a missing row becomes ErrRepoNotFound; a failed query or scan keeps its own error, so
    // an outage is not mistaken for an unregistered repository.
    if (isNoRows(err)) {
      return std::unexpected(Wrapf(ErrRepoNotFound, "{}: {}", ErrRepoNotFound, trimmed));
    }
    return std::unexpected(Wrapf(err, "get repo: {}", err));
  }
  return repo;
}

Result<std::vector<core::Repo>> pgRepoStore::ListRepos(const Context& ctx) {
  auto rows = pool->Query(ctx, kListReposSQL);
  if (!rows) {
    const Error& err = rows.error();
    return std::unexpected(Wrapf(err, "list repos: {}", err));
  }
  // The lambda adapts scanRepo to the cursor type; GetRepo uses the same function on a single row.
  return scanAll(
      *rows, [](pg::Rows& r) { return scanRepo(r); }, "scan repo");
}

// This is a full replacement, not a patch: the caller must supply all required fields, and leaving
// CredentialRef empty clears the stored reference. To change one field, read the repository, alter
// it and send it back whole.
Error pgRepoStore::UpdateRepo(const Context& ctx, const core::Repo& repo) {
  auto normalized = normalizeRepo(repo);
  if (!normalized) return normalized.error();
  const core::Repo& r = *normalized;

  auto affected = pool->Exec(ctx, kUpdateRepoSQL,
                             {r.ID, r.Name, r.RemoteURL, r.DefaultBranch, r.WorkspaceRoot,
                              nullableString(r.CredentialRef)});
  if (!affected) {
    const Error& err = affected.error();
    return Wrapf(err, "update repo: {}", err);
  }
  // PostgreSQL counts matched rows even when the new values equal the old ones, so zero means that
  // no repository has this id, not that nothing changed.
  if (*affected == 0) return Wrapf(ErrRepoNotFound, "{}: {}", ErrRepoNotFound, r.ID);
  return {};
}

}  // namespace velk::storage

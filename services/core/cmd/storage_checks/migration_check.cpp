// Guards the text of the initial migration: the stores rely on these tables, column
// definitions and index names, and on revision_cursors having no reference to repos.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/quote.hpp"
#include "storage_checks/check_runner.hpp"

namespace velk::storage_test {
namespace {

constexpr std::string_view kMigrationPath = "../../migrations/00001_initial.sql";

constexpr std::string_view kRequiredTables[] = {
    "CREATE TABLE IF NOT EXISTS repos",
    "CREATE TABLE IF NOT EXISTS workspace_leases",
    "CREATE TABLE IF NOT EXISTS operations",
    "CREATE TABLE IF NOT EXISTS operation_events",
    "CREATE TABLE IF NOT EXISTS revision_cursors",
    "CREATE TABLE IF NOT EXISTS branch_watches",
    "CREATE TABLE IF NOT EXISTS provider_deliveries",
    "CREATE TABLE IF NOT EXISTS provider_configs",
    "CREATE TABLE IF NOT EXISTS agent_run_inputs",
    "CREATE TABLE IF NOT EXISTS webhook_deliveries",
};

// The runs of blanks are part of each text: they pin the column layout.
constexpr std::string_view kRequiredSnippets[] = {
    "remote_url      TEXT NOT NULL",
    "default_branch  TEXT NOT NULL",
    "workspace_root  TEXT NOT NULL",
    "credential_ref  TEXT",
    "state       TEXT NOT NULL",
    "expires_at  TIMESTAMPTZ",
    "UNIQUE (repo_id, slot)",
    "type             TEXT NOT NULL CHECK (type IN ('clone', 'fetch', 'commit', 'push', "
    "'agent_run'))",
    "state            TEXT NOT NULL CHECK (state IN ('queued', 'running', 'succeeded', "
    "'failed', 'cancelled'))",
    "idempotency_key  TEXT CHECK (idempotency_key IS NULL OR btrim(idempotency_key) <> '')",
    "operation_id",
    "ALTER TABLE revision_cursors DROP CONSTRAINT IF EXISTS revision_cursors_repo_id_fkey",
    "UNIQUE (provider, repo_id, branch)",
    "UNIQUE (provider, dedupe_key)",
    "published_at  TIMESTAMPTZ",
    "CREATE INDEX IF NOT EXISTS ix_operation_events_operation_ordering",
    "CREATE INDEX IF NOT EXISTS ix_operation_events_pending_ordering",
    "UNIQUE (event_id, subscription_id)",
    "CREATE INDEX IF NOT EXISTS ix_webhook_deliveries_pending",
    "CREATE TABLE IF NOT EXISTS provider_configs",
    "endpoint        TEXT NOT NULL CHECK (btrim(endpoint) <> '')",
    "credential_ref  TEXT",
    "capabilities    BIGINT NOT NULL CHECK (capabilities >= 0)",
};

// Cursors are recorded for repositories that have no row in repos.
constexpr std::string_view kForbiddenRevisionCursorFK =
    "CREATE TABLE IF NOT EXISTS revision_cursors (\n"
    "    repo_id      TEXT NOT NULL REFERENCES repos(id)";

// A system error's text with a lower-case first letter, like every other error text here.
std::string ErrnoText(int code) {
  std::string text = std::error_code(code, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

struct fileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Reads the whole file; on failure returns false and describes it as "<op> <path>: <cause>".
bool ReadWholeFile(std::string_view path, std::string& content, std::string& error) {
  const std::string p(path);
  errno = 0;
  std::unique_ptr<std::FILE, fileCloser> file(std::fopen(p.c_str(), "rb"));
  if (!file) {
    error = "open " + p + ": " + ErrnoText(errno);
    return false;
  }
  content.clear();
  char buf[1 << 14];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    content.append(buf, n);
    if (n == sizeof buf) continue;
    if (std::ferror(file.get())) {
      error = "read " + p + ": " + ErrnoText(errno != 0 ? errno : EIO);
      return false;
    }
    return true;
  }
}

}  // namespace

void TestInitialMigrationSupportsStoreBoundary(velk::check::T& t) {
  std::string text;
  std::string error;
  if (!ReadWholeFile(kMigrationPath, text, error)) {
    t.Fatalf("cannot read migration file: {}", error);
  }

  for (const std::string_view head : kRequiredTables) {
    if (text.find(head) == std::string::npos) {
      t.Errorf("migration missing required table definition: {}", velk::Quote(head));
    }
  }
  for (const std::string_view snippet : kRequiredSnippets) {
    if (text.find(snippet) == std::string::npos) {
      t.Errorf("migration missing required column snippet: {}", velk::Quote(snippet));
    }
  }
  if (text.find(kForbiddenRevisionCursorFK) != std::string::npos) {
    t.Errorf("migration contains forbidden revision cursor FK snippet: {}",
             velk::Quote(kForbiddenRevisionCursorFK));
  }
}

}  // namespace velk::storage_test

// The database harness of the checks: every database check gets a private schema on the server
// named by VELK_TEST_DATABASE_URL, a store set migrated inside it, and a clean-up that drops
// the schema. Failures are reported through the check handle and attributed to the caller.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "storage_checks/check_runner.hpp"
#include "velk/base/context.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::storage_test {

inline constexpr std::string_view kDatabaseURLEnv = "VELK_TEST_DATABASE_URL";
inline constexpr std::string_view kSkipMessage =
    "VELK_TEST_DATABASE_URL not set; skipping Postgres integration test";
inline constexpr std::string_view kMigrationPath = "../../migrations/00001_initial.sql";

// Creates schema "velk_storage_test_<unix nanos>" through an administration pool, registers a
// clean-up that drops it (5 s deadline; a failure is only logged) and closes that pool, and
// returns `dsn` rewritten so that every connection lands in the schema. Fatal on failure.
std::string isolatedPostgresDSN(check::T& t, const Context& ctx, const std::string& dsn,
                                std::source_location caller = std::source_location::current());

// Rewrites a connection string so that it sets search_path to `schema`: URL form gets the
// query parameter (keys sorted, one search_path), anything else gets " search_path=<schema>".
std::string postgresDSNWithSearchPath(
    check::T& t, const std::string& dsn, const std::string& schema,
    std::source_location caller = std::source_location::current());

// The opening of every database check: skips without VELK_TEST_DATABASE_URL, makes the private
// schema, reads the migration file and opens the store set on it. The store closes when the
// returned pointer goes out of scope, which happens before the schema's clean-up runs.
std::unique_ptr<storage::PgStore> openTestStore(
    check::T& t, std::source_location caller = std::source_location::current());

// Reads a whole file; the error text follows "open <path>: <reason>".
Result<std::string> readFile(const std::string& path);

}  // namespace velk::storage_test

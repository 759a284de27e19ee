// The database harness: connection-string rewriting and the order of exit actions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "storage_checks/check_runner.hpp"
#include "storage_checks/harness.hpp"
#include "tests/storage/store_fixture.hpp"

namespace velk::storage_test {
namespace {

using namespace std::chrono_literals;

// Runs `body` as a single check and returns the report.
std::string RunCheck(const check::CheckFunc& body, int* status = nullptr) {
  const check::Check checks[] = {{"TestHarness", body}};
  std::ostringstream out;
  const int rc = check::Run(checks, check::Options{}, out);
  if (status != nullptr) *status = rc;
  return out.str();
}

TEST(HarnessTest, DSNWithSearchPath) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"postgres://user:pw@db.example:5432/velk?sslmode=disable",
       "postgres://user:pw@db.example:5432/velk?search_path=s1&sslmode=disable"},
      {"postgres://h/db?search_path=old&search_path=older&a=1",
       "postgres://h/db?a=1&search_path=s1"},
      {"POSTGRESQL://h/db", "postgresql://h/db?search_path=s1"},
      {"postgres://h/db?b=x+y&a=%2F&bad=%zz&semi;colon=1&&flag",
       "postgres://h/db?a=%2F&b=x%2By&flag=&search_path=s1"},
      {"postgres://h/db?z=1#frag", "postgres://h/db?search_path=s1&z=1#frag"},
      {"postgres://u%40x:p%2Fw@[::1]:5432/d", "postgres://u%40x:p%2Fw@[::1]:5432/d?search_path=s1"},
      {"  host=localhost dbname=velk  ", "host=localhost dbname=velk search_path=s1"},
      {"mysql://h/db?x=1", "mysql://h/db?x=1 search_path=s1"},
      {"postgres://h:port/db", "postgres://h:port/db search_path=s1"},  // not a valid URL
      {"", " search_path=s1"},
  };
  for (const auto& c : cases) {
    std::string got;
    RunCheck([&](check::T& t) { got = postgresDSNWithSearchPath(t, c.in, "s1"); });
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(HarnessTest, SkipsWithoutDatabaseURL) {
  const std::string saved = velk::testing::DatabaseURL();
  unsetenv("VELK_TEST_DATABASE_URL");
  bool reached = false;
  int status = -1;
  check::Options verbose;
  verbose.verbose = true;
  const check::Check checks[] = {{"TestDb", [&](check::T& t) {
                                    auto store = openTestStore(t);
                                    reached = true;
                                  }}};
  std::ostringstream out;
  status = check::Run(checks, verbose, out);
  if (!saved.empty()) setenv("VELK_TEST_DATABASE_URL", saved.c_str(), 1);
  EXPECT_FALSE(reached);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.str().find("--- SKIP: TestDb"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("VELK_TEST_DATABASE_URL not set; skipping Postgres integration test"),
            std::string::npos)
      << out.str();
}

// A fatal check closes its store (an exit action of the body) before the clean-up drops the
// schema, and the schema is gone afterwards.
TEST(HarnessTest, FatalClosesStoreBeforeSchemaIsDropped) {
  const std::string url = velk::testing::DatabaseURL();
  ASSERT_FALSE(url.empty()) << "VELK_TEST_DATABASE_URL is not set";
  const std::string app = fmt::format("velk_order_{}", Time::Now().UnixNanos());
  const std::string tagged = pg::testing::URLWith("application_name=" + app);
  auto probe = pg::Pool::Open(url);
  ASSERT_TRUE(probe.has_value());
  auto connections = [&] {
    std::int64_t n = -1;
    Error err =
        (*probe)
            ->QueryRow(Background(),
                       "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {app})
            .Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  };
  // Connections of the admin pool and the store share the tag; after the store closed only the
  // admin pool's one remains (the server may take a moment to notice a closed connection).
  auto settledAt = [&](std::int64_t want) {
    for (int i = 0; i < 200 && connections() != want; ++i) std::this_thread::sleep_for(10ms);
    return connections();
  };

  auto schemas = [&] {
    std::int64_t n = -1;
    Error err = (*probe)
                    ->QueryRow(Background(),
                               "SELECT count(*) FROM pg_namespace WHERE nspname LIKE "
                               "'velk\\_storage\\_test\\_%'")
                    .Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  };

  const std::int64_t schemas_before = schemas();
  setenv("VELK_TEST_DATABASE_URL", tagged.c_str(), 1);
  std::int64_t during = -1, schemas_during = -1, at_cleanup = -1;
  int status = -1;
  const std::string report = RunCheck(
      [&](check::T& t) {
        auto store = openTestStore(t);
        EXPECT_FALSE(store->Ping(Background()));
        during = connections();
        schemas_during = schemas();
        t.Cleanup([&] { at_cleanup = settledAt(1); });
        t.Fatalf("boom");
      },
      &status);
  setenv("VELK_TEST_DATABASE_URL", url.c_str(), 1);

  EXPECT_EQ(status, 1);
  // The only failure is the check's own fatal, attributed to this file.
  EXPECT_NE(report.find("harness_test.cpp"), std::string::npos) << report;
  EXPECT_NE(report.find(": boom"), std::string::npos) << report;
  EXPECT_EQ(report.find("migration"), std::string::npos) << report;
  EXPECT_EQ(during, 2);  // admin pool + store
  EXPECT_EQ(schemas_during, schemas_before + 1);
  EXPECT_EQ(at_cleanup, 1);  // store already closed, schema not yet dropped
  EXPECT_EQ(schemas(), schemas_before);
}

// A blank in the search_path travels in a form the client's URL parser decodes.
TEST(HarnessTest, BlankInSearchPathReachesTheServer) {
  const std::string url = velk::testing::DatabaseURL();
  ASSERT_FALSE(url.empty()) << "VELK_TEST_DATABASE_URL is not set";
  std::string dsn;
  RunCheck([&](check::T& t) { dsn = postgresDSNWithSearchPath(t, url, "velk_x, public"); });
  EXPECT_NE(dsn.find("search_path=velk_x%2C%20public"), std::string::npos) << dsn;
  auto pool = pg::Pool::Open(dsn);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  std::string got;
  Error err = (*pool)->QueryRow(Background(), "SHOW search_path").Scan({&got});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, "velk_x, public");
}

// Reading the migration fails loudly on anything that is not a readable file.
TEST(HarnessTest, ReadFileReportsWhatCannotBeRead) {
  auto file = readFile("../../migrations/00001_initial.sql");
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_NE(file->find("-- +goose Up"), std::string::npos);
  for (const char* path : {"../../migrations", "../../migrations/no_such_file.sql"}) {
    auto got = readFile(path);
    ASSERT_FALSE(got.has_value()) << path << " read as " << got->size() << " bytes";
    EXPECT_NE(got.error().Message().find(path), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace velk::storage_test

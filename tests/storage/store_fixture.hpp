// A private schema on the test server for one developer test: created on construction,
// dropped on destruction. Needs VELK_TEST_DATABASE_URL.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.hpp"
#include "tests/pg/pg_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::testing {

using pg::testing::DatabaseURL;

// The error of a result, or the empty error when it holds a value.
template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Releases threads waiting on a latch when it goes out of scope, so that they can be joined
// also when an assertion ends the test body early.
struct startSignal {
  std::latch& latch;
  ~startSignal() { latch.count_down(); }
};

// The rows of a query that answers one text column, one line each (an EXPLAIN's plan). A
// statement that fails, or a row that does not scan, fails the test and ends the text there.
inline std::string QueryLines(pg::Pool& pool, const Context& ctx, std::string_view sql,
                              pg::Params params = {}) {
  auto rows = pool.Query(ctx, sql, params);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().Message();
    return {};
  }
  std::string text;
  while (rows->Next()) {
    std::string line;
    if (Error err = rows->Scan({&line})) {
      ADD_FAILURE() << sql << ": " << err.Message();
      break;
    }
    text += line + "\n";
  }
  return text;
}

// A pool of one connection of its own on `dsn`, so that the statements its calls prepare are
// the ones that session's pg_prepared_statements lists.
inline Result<std::unique_ptr<pg::Pool>> OpenOneConnectionPool(const std::string& dsn) {
  return pg::Pool::Open(dsn + (dsn.find("://") == std::string::npos ? " " : "&") +
                        "pool_max_conns=1");
}

// A statement prepared on the one connection of such a pool: its name, how many times the
// server ran it with the generic plan and with a plan of the call's own values, and its number
// of parameters.
struct PreparedStatement {
  std::string name;
  std::int64_t generic = -1;
  std::int64_t custom = -1;
  std::int64_t params = -1;
};

// The statements the calls on the one connection of `conn` prepared, by name (the session's
// pg_prepared_statements, less this look at it). A failed look fails the test.
inline std::vector<PreparedStatement> PreparedStatements(pg::Pool& conn, const Context& ctx) {
  auto rows = conn.Query(ctx,
                         "SELECT name, generic_plans, custom_plans, cardinality(parameter_types) "
                         "FROM pg_prepared_statements "
                         "WHERE statement NOT LIKE '%pg_prepared_statements%' ORDER BY name");
  if (!rows) {
    ADD_FAILURE() << "read prepared statements: " << rows.error().Message();
    return {};
  }
  std::vector<PreparedStatement> out;
  while (rows->Next()) {
    PreparedStatement p;
    if (Error err = rows->Scan({&p.name, &p.generic, &p.custom, &p.params})) {
      ADD_FAILURE() << "read prepared statements: " << err.Message();
      return out;
    }
    out.push_back(std::move(p));
  }
  if (Error err = rows->Err()) ADD_FAILURE() << "read prepared statements: " << err.Message();
  return out;
}

// The generic plan of the statement `p`, prepared on the one connection of `conn`, as EXPLAIN
// shows it whatever the arguments (it runs nothing). Leaves that session forcing generic plans.
inline std::string GenericPlan(pg::Pool& conn, const Context& ctx, const PreparedStatement& p) {
  if (auto set = conn.Exec(ctx, "SET plan_cache_mode = force_generic_plan"); !set) {
    ADD_FAILURE() << "force generic plans: " << set.error().Message();
    return {};
  }
  const std::vector<std::string> nulls(
      static_cast<std::size_t>(std::max<std::int64_t>(p.params, 0)), "NULL");
  return QueryLines(
      conn, ctx,
      fmt::format("EXPLAIN EXECUTE {}({})", QuoteIdentifier(p.name), fmt::join(nulls, ", ")));
}

// The text of the initial migration: the library's embedded copy of
// services/core/migrations/00001_initial.sql, made from that file at build time. Taken from the
// library rather than read from the source tree, so that no test object holds the path of the
// tree it was compiled in (the compiler cache then serves it to every clone).
inline std::string InitialMigration() {
  std::string text(storage::InitialMigration());
  EXPECT_FALSE(text.empty()) << "embedded migration is empty";
  return text;
}

class PgSchema {
 public:
  PgSchema() {
    url_ = DatabaseURL();
    if (url_.empty()) {
      ADD_FAILURE() << "VELK_TEST_DATABASE_URL is not set (run through scripts/with-postgres)";
      return;
    }
    static std::atomic<int> counter{0};
    name_ = fmt::format("velk_devtest_{}_{}", Time::Now().UnixNanos(), counter++);
    auto pool = pg::Pool::Open(url_);
    if (!pool) {
      ADD_FAILURE() << "open admin pool: " << pool.error().Message();
      return;
    }
    admin_ = std::move(*pool);
    if (auto r = admin_->Exec(Background(), fmt::format("CREATE SCHEMA \"{}\"", name_)); !r) {
      ADD_FAILURE() << "create schema: " << r.error().Message();
      admin_.reset();
    }
  }
  ~PgSchema() {
    if (admin_) {
      auto r = admin_->Exec(Background(), fmt::format("DROP SCHEMA \"{}\" CASCADE", name_));
      if (!r) ADD_FAILURE() << "drop schema: " << r.error().Message();
    }
  }
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  bool ok() const { return admin_ != nullptr; }
  const std::string& name() const { return name_; }
  pg::Pool& admin() { return *admin_; }
  // The server's connection string with search_path set to this schema.
  std::string DSN() const {
    if (url_.starts_with("postgres://") || url_.starts_with("postgresql://")) {
      return pg::testing::URLWith("search_path=" + name_);
    }
    return url_ + " search_path=" + name_;
  }

 private:
  std::string url_;
  std::string name_;
  std::unique_ptr<pg::Pool> admin_;
};

// A developer test with a store set of its own: a private schema, migrated by NewPgStore in
// SetUp; the store is closed before the schema is dropped.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    auto store = storage::NewPgStore(ctx_, schema_.DSN(), InitialMigration());
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
  }
  void TearDown() override { store_.reset(); }

  // SELECT count(*) FROM <schema>.<from>, where `from` is a table and any clauses after it.
  std::int64_t countRows(const std::string& from) {
    std::int64_t n = -1;
    const Error err =
        schema_.admin()
            .QueryRow(ctx_, fmt::format("SELECT count(*) FROM \"{}\".{}", schema_.name(), from))
            .Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  const Context ctx_ = Background();
  PgSchema schema_;
  std::unique_ptr<storage::PgStore> store_;
};

}  // namespace velk::testing

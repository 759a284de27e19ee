// A private schema on the test server for one developer test: created on construction,
// dropped on destruction. Needs VELK_TEST_DATABASE_URL (URL form).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/pg/pool.hpp"
#include "platform/time/time.hpp"

namespace velk::testing {

// The constructor reads the server URL, opens an admin pool and creates a schema with a time-based
// name; the destructor drops it through the same pool. Failures are reported without stopping the
// test and leave admin_ empty, so ok() must be checked before admin() is used.
inline std::string DatabaseURL() {
  const char* url = std::getenv("VELK_TEST_DATABASE_URL");
  return url == nullptr ? std::string() : std::string(url);
}

class PgSchema {
 public:
  PgSchema() {
    url_ = DatabaseURL();
    if (url_.empty()) {
      ADD_FAILURE() << "VELK_TEST_DATABASE_URL is not set (run through scripts/with-postgres)";
      return;
    }
    name_ = fmt::format("velk_devtest_{}", Time::Now().UnixNanos());
    auto pool = pg::Pool::Open(url_);
    if (!pool) {
      ADD_FAILURE() << "open admin pool: " << pool.error().Message();
      return;
    }
    admin_ = std::move(*pool);
    if (auto r = admin_->Exec(Background(), fmt::format("CREATE SCHEMA \"{}\"", name_)); !r) {
      ADD_FAILURE() << "create schema: " << r.error().Message();
      // Without the pool, ok() turns false and the destructor does not try to drop a schema that
      // was never created.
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
  // The server's URL with search_path set to this schema.
  std::string DSN() const {
    // A URL that already has a query, such as one ending in ?sslmode=disable, gets "&" instead of
    // a second "?".
    return url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "search_path=" + name_;
  }

 private:
  std::string url_;
  std::string name_;
  std::unique_ptr<pg::Pool> admin_;
};

}  // namespace velk::testing

// Shared helpers of the client tests: the server's connection string and a pool on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/pg/pool.hpp"

namespace velk::pg::testing {

// The test server; a test that needs it fails when it is missing.
inline std::string DatabaseURL() {
  const char* url = std::getenv("VELK_TEST_DATABASE_URL");
  return url != nullptr ? url : "";
}

// The server URL with extra query parameters appended.
inline std::string URLWith(std::string_view query) {
  std::string url = DatabaseURL();
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += query;
  return url;
}

inline std::unique_ptr<Pool> MustOpen(const std::string& conninfo) {
  auto pool = Pool::Open(conninfo);
  if (!pool) {
    ADD_FAILURE() << "open: " << pool.error().Message();
    return nullptr;
  }
  return std::move(*pool);
}

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DatabaseURL().empty()) << "VELK_TEST_DATABASE_URL is not set";
    pool_ = MustOpen(DatabaseURL());
    ASSERT_TRUE(pool_);
  }
  std::unique_ptr<Pool> pool_;
  Context ctx_ = Background();
};

}  // namespace velk::pg::testing

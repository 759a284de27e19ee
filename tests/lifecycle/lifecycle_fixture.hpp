// Shared pieces of the lifecycle tests: a private schema with every migration and the
// repository "repo-a", and readers of what the tables hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tests/storage/store_fixture.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::lifecycle {

using velk::testing::errorOf;

// Instants of the tests' own clock: the store never reads the server's.
inline Time At(std::int64_t sec) {
  return Time::Unix(1'800'000'000 + sec, 0);
}

inline core::Operation Op(std::string id, std::string key = "") {
  return core::Operation{.ID = std::move(id),
                         .RepoID = "repo-a",
                         .Type = core::OperationType::Clone(),
                         .State = {},
                         .IdempotencyKey = std::move(key),
                         .CreatedBy = "tester"};
}

// Opens a store on `schema` with every migration applied (without `batchAttempts`, every one
// up to the lifecycle one: attempts written by the row trigger).
inline std::unique_ptr<storage::PgStore> OpenMigrated(const std::string& dsn,
                                                      bool batchAttempts = true) {
  const Context ctx = Background();
  auto store = storage::NewPgStore(ctx, dsn, velk::testing::InitialMigration());
  if (!store) {
    ADD_FAILURE() << store.error().Message();
    return nullptr;
  }
  std::vector<std::string_view> texts = {storage::RecoveryMigration(), storage::OutboundMigration(),
                                         storage::LifecycleMigration()};
  if (batchAttempts) texts.push_back(storage::BatchAttemptsMigration());
  for (std::string_view text : texts) {
    if (Error err = (*store)->ApplyMigration(ctx, text)) {
      ADD_FAILURE() << err.Message();
      return nullptr;
    }
  }
  return std::move(*store);
}

inline void CreateRepo(storage::PgStore& store) {
  EXPECT_FALSE(store.Repos()->CreateRepo(Background(), {.ID = "repo-a",
                                                        .Name = "Repo A",
                                                        .RemoteURL = "ssh://example.invalid/a.git",
                                                        .DefaultBranch = "main",
                                                        .WorkspaceRoot = "/workspaces/a"}));
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    store_ = OpenMigrated(schema_.DSN());
    ASSERT_TRUE(store_);
    CreateRepo(*store_);
  }
  void TearDown() override { store_.reset(); }

  storage::OperationLifecycleStore& life() { return *store_->OperationLifecycle(); }

  // The schema's table `name`, qualified, for the statements sent through the admin pool.
  std::string q(std::string_view name) const {
    return fmt::format("\"{}\".{}", schema_.name(), name);
  }
  std::int64_t scalar(const std::string& sql) {
    std::int64_t n = -1;
    const Error err = schema_.admin().QueryRow(ctx_, sql).Scan({&n});
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return n;
  }
  std::string text(const std::string& sql) {
    std::string s;
    const Error err = schema_.admin().QueryRow(ctx_, sql).Scan({&s});
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return s;
  }
  void exec(const std::string& sql) {
    auto r = schema_.admin().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << errorOf(r).Message();
  }

  const Context ctx_ = Background();
  velk::testing::PgSchema schema_;
  std::unique_ptr<storage::PgStore> store_;
};

}  // namespace velk::lifecycle

// A commit that waits for a synchronous standby when the caller's deadline ends. The cancel
// cannot undo the commit: the server has committed locally, stops waiting for the standby and
// answers with the statement's result and a warning. The standby may not have the commit, so
// a failover can lose it: the layer must not report it as done. Each kind of call is made on a
// server of the test's own whose synchronous_standby_names names a standby that never
// connects, so that every commit waits until it is cancelled.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/deploy/deploy_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::failover {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 300ms;

struct Call {
  const char* name;
  // Makes one write under `ctx` whose row has the id `id`; returns its error.
  std::function<Error(pg::Pool&, storage::PgStore&, const Context& ctx, const std::string& id)>
      write;
  // The table the row lands in.
  const char* table;
};

void PrintTo(const Call& c, std::ostream* os) {
  *os << c.name;
}

class SynchronousCommit : public ::testing::TestWithParam<Call> {};

TEST_P(SynchronousCommit, CancelledWaitForTheStandbyIsNotReportedDone) {
  deploy::Server server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto opened = storage::NewPgStore(Background(), server.DSN() + " pool_max_conns=2",
                                    storage::InitialMigration());
  ASSERT_TRUE(opened) << opened.error().Message();
  std::unique_ptr<storage::PgStore> store = std::move(*opened);
  auto pool = pg::Pool::Open(server.DSN() + " pool_max_conns=2");
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->Exec(Background(), "CREATE TABLE t (id text PRIMARY KEY)"));
  ASSERT_FALSE(store->Repos()->CreateRepo(Background(), {.ID = "repo-s",
                                                         .Name = "repo-s",
                                                         .RemoteURL = "ssh://example.invalid/s.git",
                                                         .DefaultBranch = "main",
                                                         .WorkspaceRoot = "/workspaces/s"}));
  // From now on every commit waits for a standby named "absent", which never comes. Reads
  // do not wait.
  auto admin = pg::Pool::Open(server.DSN() + " synchronous_commit=local");
  ASSERT_TRUE(admin);
  for (const char* sql :
       {"ALTER SYSTEM SET synchronous_standby_names = 'absent'", "SELECT pg_reload_conf()"}) {
    ASSERT_TRUE((*admin)->Exec(Background(), sql)) << sql;
  }
  std::string names;
  for (int i = 0; i < 100 && names != "absent"; ++i) {
    auto fresh = pg::Pool::Open(server.DSN());
    ASSERT_TRUE(fresh);
    ASSERT_FALSE((*fresh)->QueryRow(Background(), "SHOW synchronous_standby_names").Scan({&names}));
    if (names != "absent") std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(names, "absent");

  const Call& call = GetParam();
  const std::string id = fmt::format("{}-1", call.name);
  auto [ctx, cancel] = WithTimeout(Background(), kDeadline);
  const auto start = std::chrono::steady_clock::now();
  const Error err = call.write(**pool, *store, ctx, id);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();

  // Committed on this server, which a failover to a standby without it would lose.
  std::int64_t here = -1;
  ASSERT_FALSE((*admin)
                   ->QueryRow(Background(),
                              fmt::format("SELECT count(*) FROM {} WHERE id = $1", call.table),
                              {id})
                   .Scan({&here}));
  EXPECT_EQ(here, 1) << "the server did not commit locally";
  ASSERT_TRUE(err) << "a commit the standby never confirmed was reported done";
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Message();
  EXPECT_NE(err.Message().find("synchronous standby"), std::string::npos) << err.Message();
  EXPECT_LT(took, kDeadline + 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SynchronousCommit,
    ::testing::Values(
        Call{"exec",
             [](pg::Pool& p, storage::PgStore&, const Context& ctx, const std::string& id) {
               auto r = p.Exec(ctx, "INSERT INTO t VALUES ($1)", {id});
               return r ? Error() : r.error();
             },
             "t"},
        Call{"query_row",
             [](pg::Pool& p, storage::PgStore&, const Context& ctx, const std::string& id) {
               std::string got;
               return p.QueryRow(ctx, "INSERT INTO t VALUES ($1) RETURNING id", {id}).Scan({&got});
             },
             "t"},
        Call{"tx_commit",
             [](pg::Pool& p, storage::PgStore&, const Context& ctx, const std::string& id) {
               auto tx = p.Begin(Background());
               if (!tx) return tx.error();
               if (auto r = tx->Exec(Background(), "INSERT INTO t VALUES ($1)", {id}); !r) {
                 return r.error();
               }
               return tx->Commit(ctx);
             },
             "t"},
        Call{"create_operation",
             [](pg::Pool&, storage::PgStore& s, const Context& ctx, const std::string& id) {
               auto r =
                   s.Operations()->CreateOperation(ctx, {.ID = id,
                                                         .RepoID = "repo-s",
                                                         .Type = core::OperationType::Fetch(),
                                                         .State = core::OperationState::Queued(),
                                                         .CreatedBy = "test"});
               return r ? Error() : r.error();
             },
             "operations"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::failover

// Failover between two servers of the test's own, reached through one multi-host connection
// string with target_session_attrs=read-write. Calls land on the first server while it is
// writable; when it stops, new calls land on the second within connect_timeout; when the second
// turns read-only (as a demoted primary does) while the first is back, a connection that
// answers "read-only transaction" (25006) is closed, not handed out again, and the calls after
// it land on the writable server.
//
// The demotion is made with default_transaction_read_only on the server, reloaded: that is the
// setting the client's read-write check reads (with in_hot_standby, which a standby reports),
// and existing sessions turn read-only without being ended, which is the case where a pool
// could keep handing out a connection that can no longer write. Replication between the two is
// the server's business and is left out.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/deploy/deploy_fixture.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::deploy {
namespace {

constexpr int kConnectTimeoutSeconds = 2;
constexpr int kPoolSize = 4;

std::int64_t repos(const Server& s, std::string_view prefix) {
  auto pool = pg::Pool::Open(s.DSN());
  EXPECT_TRUE(pool);
  if (!pool) return -1;
  std::int64_t n = -1;
  const Error err = (*pool)
                        ->QueryRow(Background(), "SELECT count(*) FROM repos WHERE id LIKE $1",
                                   {std::string(prefix) + "%"})
                        .Scan({&n});
  EXPECT_FALSE(err) << err.Message();
  return n;
}

TEST(Failover, NewCallsLandOnTheWritableServer) {
  Server a, b;
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  for (const Server* s : {&a, &b}) {
    auto st = storage::NewPgStore(Background(), s->DSN(), velk::testing::InitialMigration());
    ASSERT_TRUE(st) << st.error().Message();
  }
  const std::string dsn = fmt::format(
      "host=127.0.0.1,127.0.0.1 port={},{} user=velk dbname=postgres sslmode=disable "
      "target_session_attrs=read-write connect_timeout={} pool_max_conns={}",
      a.port(), b.port(), kConnectTimeoutSeconds, kPoolSize);
  auto opened = storage::NewPgStore(Background(), dsn, {});
  ASSERT_TRUE(opened) << opened.error().Message();
  std::unique_ptr<storage::PgStore> store = std::move(*opened);
  auto create = [&](const std::string& id) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    const Error err = store->Repos()->CreateRepo(ctx, {.ID = id,
                                                       .Name = id,
                                                       .RemoteURL = "ssh://example.invalid/r.git",
                                                       .DefaultBranch = "main",
                                                       .WorkspaceRoot = "/workspaces/" + id});
    cancel();
    return err;
  };

  // Both writable: the first host.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(create(fmt::format("first-{}", i)));
  EXPECT_EQ(repos(a, "first-"), 10);
  EXPECT_EQ(repos(b, "first-"), 0);

  // The first stops: the next successful call is on the second, within connect_timeout.
  ASSERT_TRUE(a.Stop()) << a.error();
  const auto stopped = std::chrono::steady_clock::now();
  int failed = 0;
  while (create(fmt::format("stopped-{}", failed))) {
    ++failed;
    ASSERT_LE(failed, kPoolSize) << "more failures than connections that died";
  }
  const auto took = std::chrono::steady_clock::now() - stopped;
  std::printf(
      "first call after the stop succeeded after %lld ms, %d failed before it\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      failed);
  EXPECT_LT(took, std::chrono::seconds(kConnectTimeoutSeconds));
  for (int i = 1; i < 10; ++i) ASSERT_FALSE(create(fmt::format("stopped-{}", failed + i)));
  EXPECT_EQ(repos(b, "stopped-"), 10);

  // The first is back, writable; the second turns read-only under its open sessions.
  ASSERT_TRUE(a.Start()) << a.error();
  {
    auto admin = pg::Pool::Open(b.DSN());
    ASSERT_TRUE(admin);
    for (const char* sql :
         {"ALTER SYSTEM SET default_transaction_read_only = on", "SELECT pg_reload_conf()"}) {
      auto r = (*admin)->Exec(Background(), sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().Message();
    }
    // The reload is asynchronous: once a new session starts read-only, the server has reread
    // its configuration and told every session to do the same before its next command.
    std::string readOnlyNow;
    for (int i = 0; i < 250 && readOnlyNow != "on"; ++i) {
      auto fresh = pg::Pool::Open(b.DSN());
      ASSERT_TRUE(fresh);
      const Error err = (*fresh)
                            ->QueryRow(Background(), "SELECT current_setting($1)",
                                       {std::string("default_transaction_read_only")})
                            .Scan({&readOnlyNow});
      ASSERT_FALSE(err) << err.Message();
      if (readOnlyNow != "on") std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(readOnlyNow, "on");
  }
  int readOnly = 0, succeeded = 0, landedAfterRefusal = 0;
  std::vector<std::string> afterRefusal;
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("demoted-{}", i);
    const Error err = create(id);
    if (!err) {
      ++succeeded;
      if (readOnly > 0) afterRefusal.push_back(id);
      continue;
    }
    const auto* rec = err.As<pg::ServerError>();
    ASSERT_NE(rec, nullptr) << err.Message();
    ASSERT_EQ(rec->code, "25006") << err.Message();
    ++readOnly;
  }
  std::printf("%d calls refused as read-only, %d succeeded\n", readOnly, succeeded);
  // Each pooled connection to the demoted server is refused at most once, then closed.
  EXPECT_GE(readOnly, 1);
  EXPECT_LE(readOnly, kPoolSize);
  ASSERT_FALSE(afterRefusal.empty());
  auto admin = pg::Pool::Open(a.DSN());
  ASSERT_TRUE(admin);
  for (const std::string& id : afterRefusal) {
    std::int64_t n = -1;
    ASSERT_FALSE((*admin)
                     ->QueryRow(Background(), "SELECT count(*) FROM repos WHERE id = $1", {id})
                     .Scan({&n}));
    landedAfterRefusal += static_cast<int>(n);
  }
  EXPECT_EQ(landedAfterRefusal, static_cast<int>(afterRefusal.size()))
      << "calls after the refusal did not all land on the writable server";
}

}  // namespace
}  // namespace velk::deploy

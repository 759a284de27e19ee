// TLS verified for every connection the layer makes: the test makes a CA and server
// certificates with openssl, turns ssl on in the test server (ALTER SYSTEM, reload) and off
// again at the end, and reads pg_stat_ssl for the connections of the pool, both waiters,
// velkctl and the exporter, under sslmode=verify-full with the CA as root certificate, also
// after their backends were killed. A certificate from another CA, or for another host name,
// is refused with ErrConnect, a message that says why and no password, and no connection is
// made in plain text.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/deploy/deploy_fixture.hpp"
#include "tests/security/security_fixture.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::security {
namespace {

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Backends of one application name: how many, how many over TLS, how many listening, and their
// process ids joined by commas.
struct Backends {
  std::int64_t all = 0;
  std::int64_t tls = 0;
  std::int64_t listening = 0;
  std::string pids;
};

class TLSTest : public ::testing::Test {
 protected:
  // Certificates: the test CA and another one; server certificates for localhost (and its
  // addresses) from each, and one from the test CA for another host name.
  static void SetUpTestSuite() {
    std::string tmpl = "/tmp/velk_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    const std::string mk = fmt::format(
        "set -e; cd {dir}; "
        "key() {{ openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1; }}; "
        "ca() {{ key $1.key; openssl req -x509 -new -key $1.key -subj /CN=$1 -days 2 -out "
        "$1.crt; }}; "
        "leaf() {{ key $1.key; openssl req -new -key $1.key -subj /CN=$3 -out $1.csr; "
        "printf 'subjectAltName=%s\\n' $4 > $1.ext; "
        "openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -days 2 "
        "-extfile $1.ext -out $1.crt; }}; "
        "ca test-ca; ca other-ca; "
        "leaf server test-ca localhost DNS:localhost,IP:127.0.0.1,IP:::1; "
        "leaf foreign other-ca localhost DNS:localhost,IP:127.0.0.1,IP:::1; "
        "leaf elsewhere test-ca db.example.invalid DNS:db.example.invalid; "
        "chmod 0644 *.crt; chmod 0600 *.key",
        fmt::arg("dir", dir_));
    const Ran made = RunShell(mk);
    ASSERT_EQ(made.code, 0) << made.out;
    // The server reads its key as its own user, which must own it (mode 0600).
    if (::geteuid() == 0) {
      const Ran owned = RunShell(fmt::format("chown postgres: {}/*.key", dir_));
      ASSERT_EQ(owned.code, 0) << owned.out;
    }
  }
  static void TearDownTestSuite() {
    if (auto admin = pg::testing::MustOpen(pg::testing::DatabaseURL())) {
      const Context ctx = Background();
      for (const char* guc : {"ssl", "ssl_cert_file", "ssl_key_file"}) {
        (void)admin->Exec(ctx, fmt::format("ALTER SYSTEM RESET {}", guc));
      }
      (void)admin->Exec(ctx, "SELECT pg_reload_conf()");
    }
    if (!dir_.empty()) RunShell("rm -rf " + dir_);
  }

  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    admin_ = pg::testing::MustOpen(pg::testing::DatabaseURL());
    ASSERT_TRUE(admin_);
    password_ = std::getenv("PGPASSWORD") != nullptr ? std::getenv("PGPASSWORD") : "";
  }

  // The server presents `name`.crt; returns once a new backend says ssl is on with it.
  void serve(const std::string& name) {
    for (const auto& [guc, value] :
         {std::pair<std::string, std::string>{"ssl_cert_file", dir_ + "/" + name + ".crt"},
          {"ssl_key_file", dir_ + "/" + name + ".key"},
          {"ssl", "on"}}) {
      auto r = admin_->Exec(ctx_, fmt::format("ALTER SYSTEM SET {} = '{}'", guc, value));
      ASSERT_TRUE(r) << errorOf(r).Message();
    }
    ASSERT_TRUE(admin_->Exec(ctx_, "SELECT pg_reload_conf()"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // A fresh connection each time: a new backend reads the reloaded settings.
      auto probe = pg::testing::MustOpen(pg::testing::DatabaseURL());
      ASSERT_TRUE(probe);
      std::string ssl, cert;
      ASSERT_FALSE(probe
                       ->QueryRow(ctx_,
                                  "SELECT current_setting('ssl'), "
                                  "current_setting('ssl_cert_file')")
                       .Scan({&ssl, &cert}));
      if (ssl == "on" && cert == dir_ + "/" + name + ".crt") return;
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "the server did not take " << name << " (its log says why)";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The schema's connection string under verify-full with the test CA as root, tagged with
  // an application name.
  std::string tlsDSN(const std::string& app) const {
    std::string url = URLSet(schema_.DSN(), "sslmode", "verify-full");
    url = URLSet(url, "sslrootcert", dir_ + "/test-ca.crt");
    return URLSet(url, "application_name", app);
  }

  Backends backends(const std::string& app) {
    Backends b;
    const Error err = admin_
                          ->QueryRow(ctx_,
                                     "SELECT count(*), count(*) FILTER (WHERE s.ssl), "
                                     "count(*) FILTER (WHERE a.query LIKE 'LISTEN%'), "
                                     "coalesce(string_agg(a.pid::text, ',' ORDER BY a.pid), '') "
                                     "FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid) "
                                     "WHERE a.application_name = $1",
                                     {app})
                          .Scan({&b.all, &b.tls, &b.listening, &b.pids});
    EXPECT_FALSE(err) << err.Message();
    return b;
  }

  void terminate(const std::string& app) {
    auto r = admin_->Exec(ctx_,
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE application_name = $1",
                          {app});
    ASSERT_TRUE(r) << errorOf(r).Message();
  }

  // Polls `done` every 50 ms for up to 10 s.
  template <typename F>
  static bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  static inline std::string dir_;
  const Context ctx_ = Background();
  velk::testing::PgSchema schema_;
  std::unique_ptr<pg::Pool> admin_;
  std::string password_;
};

// The pool (several connections at once), both waiters, velkctl and the exporter connect over
// TLS; after their backends are killed they connect again, over TLS again.
TEST_F(TLSTest, EveryConnectionIsVerifiedTLSReconnectionsToo) {
  serve("server");
  const std::string app = "velk-tls-store";
  auto store = storage::NewPgStore(ctx_, tlsDSN(app), storage::InitialMigration());
  ASSERT_TRUE(store) << errorOf(store).Message();
  storage::PgStore& s = **store;
  ASSERT_FALSE(s.ApplyMigration(ctx_, storage::RecoveryMigration()));
  ASSERT_FALSE(s.ApplyMigration(ctx_, storage::OutboundMigration()));
  auto opWaiter = s.NewOperationWaiter(ctx_);
  ASSERT_TRUE(opWaiter) << errorOf(opWaiter).Message();
  auto evWaiter = s.NewEventWaiter(ctx_);
  ASSERT_TRUE(evWaiter) << errorOf(evWaiter).Message();
  // Three units at once hold three pooled connections.
  const auto busy = [&] {
    std::vector<std::jthread> units;
    for (int i = 0; i < 3; ++i) {
      units.emplace_back([&] {
        const Error err = s.Transact(ctx_, [&](storage::UnitStores& u) -> Error {
          auto r = u.Repos()->ListRepos(ctx_);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return r ? Error() : r.error();
        });
        EXPECT_FALSE(err) << err.Message();
      });
    }
  };
  busy();
  const Backends before = backends(app);
  EXPECT_GE(before.all, 5) << "three pooled connections and two waiters";
  EXPECT_EQ(before.tls, before.all) << before.pids;
  EXPECT_EQ(before.listening, 2);

  terminate(app);
  // The waiters return once they listen again; the pool's next calls connect again (a call on a
  // connection that died may fail once: it is discarded).
  auto [waitCtx, cancel] = WithTimeout(ctx_, std::chrono::seconds(10));
  EXPECT_FALSE((*opWaiter)->Wait(waitCtx));
  EXPECT_FALSE((*evWaiter)->Wait(waitCtx));
  cancel();
  EXPECT_TRUE(eventually([&] { return !s.Ping(ctx_); }));
  busy();
  const Backends after = backends(app);
  EXPECT_GE(after.all, 5);
  EXPECT_EQ(after.tls, after.all) << after.pids;
  EXPECT_EQ(after.listening, 2);
  for (const auto& pid : {before.pids}) {
    EXPECT_EQ(after.pids.find(pid), std::string::npos) << "a killed backend is still listed";
  }

  // velkctl: held at the migration lock, so that its connection can be looked at.
  {
    const std::string ctlApp = "velk-tls-velkctl";
    auto tx = admin_->Begin(ctx_);
    ASSERT_TRUE(tx) << errorOf(tx).Message();
    ASSERT_TRUE(tx->Exec(ctx_,
                         "SELECT pg_advisory_xact_lock(hashtext('velk_migration'), "
                         "hashtext($1))",
                         {schema_.name()}));
    Child ctl({VelkctlPath(), "--database-url", tlsDSN(ctlApp), "migrate", "up"});
    EXPECT_TRUE(eventually([&] { return backends(ctlApp).all >= 1; }));
    const Backends held = backends(ctlApp);
    EXPECT_GE(held.all, 1);
    EXPECT_EQ(held.tls, held.all);
    ASSERT_FALSE(tx->Rollback(ctx_));
    EXPECT_EQ(ctl.Exited(std::chrono::seconds(20)), std::optional<int>(0));
  }

  // The exporter, after a scrape and again after its backend was killed.
  {
    const std::string expApp = "velk-tls-exporter";
    const int port = deploy::FreePort();
    Child exporter({ExporterPath(), "--database-url", tlsDSN(expApp), "--listen",
                    fmt::format("127.0.0.1:{}", port), "--scrape-deadline", "5"});
    EXPECT_NE(ScrapeMetrics(port).find("\nvelk_up 1\n"), std::string::npos);
    const Backends first = backends(expApp);
    EXPECT_GE(first.all, 1);
    EXPECT_EQ(first.tls, first.all);
    terminate(expApp);
    EXPECT_TRUE(
        eventually([&] { return ScrapeMetrics(port).find("\nvelk_up 1\n") != std::string::npos; }));
    const Backends again = backends(expApp);
    EXPECT_GE(again.all, 1);
    EXPECT_EQ(again.tls, again.all);
    EXPECT_NE(again.pids, first.pids);
  }
}

// A server certificate from another CA, or for another host name: the store, a lazily opened
// store's first call and velkctl are refused with the reason and no password, and nothing
// connects in plain text instead.
TEST_F(TLSTest, WrongCertificatesAreRefusedWithoutFallback) {
  struct Case {
    const char* cert;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"foreign", "certificate verify failed"},
      {"elsewhere", "does not match host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    serve(c.cert);
    const std::string app = std::string("velk-tls-refused-") + c.cert;
    auto store = storage::NewPgStore(ctx_, tlsDSN(app), storage::InitialMigration());
    ASSERT_FALSE(store);
    EXPECT_TRUE(Is(store.error(), pg::ErrConnect)) << store.error().Message();
    EXPECT_NE(store.error().Message().find(c.why), std::string::npos) << store.error().Message();
    EXPECT_EQ(store.error().Message().find(password_), std::string::npos);

    auto lazy = storage::OpenPgStore(tlsDSN(app));
    ASSERT_TRUE(lazy) << errorOf(lazy).Message();
    const Error ping = (*lazy)->Ping(ctx_);
    EXPECT_TRUE(Is(ping, pg::ErrConnect)) << ping.Message();
    EXPECT_NE(ping.Message().find(c.why), std::string::npos) << ping.Message();

    const Ran ctl =
        RunShell(VelkctlPath() + " --database-url " + ShellQuote(tlsDSN(app)) + " migrate status");
    EXPECT_EQ(ctl.code, 3) << ctl.out;
    EXPECT_NE(ctl.out.find(c.why), std::string::npos) << ctl.out;
    EXPECT_EQ(ctl.out.find(password_), std::string::npos) << ctl.out;

    EXPECT_EQ(backends(app).all, 0) << "a connection was made without verified TLS";
  }
  ASSERT_FALSE(password_.empty()) << "the test server has no password to look for";
}

}  // namespace
}  // namespace velk::security

// Connection strings: our settings, run-time settings in options, malformed strings, secrets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/quote.hpp"
#include "pg/internal.hpp"
#include "tests/pg/pg_fixture.hpp"

namespace velk::pg {
namespace {

using testing::DatabaseURL;
using testing::MustOpen;
using testing::URLWith;

std::string ValueOf(const connConfig& cfg, std::string_view key) {
  for (std::size_t i = 0; i < cfg.keywords.size(); ++i) {
    if (cfg.keywords[i] == key) return cfg.values[i];
  }
  return "<absent>";
}

TEST(ConnInfo, UnknownParametersBecomeEscapedRunTimeSettings) {
  unsetenv("PGOPTIONS");  // it would be merged into options
  struct Case {
    std::string conninfo;
    std::string host;
    std::string options;
  };
  const Case cases[] = {
      {"host=db search_path='\"my schema\",public'", "db",
       "-c search_path=\"my\\ schema\",public -c DateStyle=ISO -c TimeZone=UTC"},
      {"postgres://u@db:5433/app?search_path=%22my%20schema%22%2Cpublic&sslmode=disable", "db",
       "-c search_path=\"my\\ schema\",public -c DateStyle=ISO -c TimeZone=UTC"},
      {"host=db options='-c work_mem=64kB' lock_timeout=1s", "db",
       "-c work_mem=64kB -c lock_timeout=1s -c DateStyle=ISO -c TimeZone=UTC"},
      {"host=db a_b='x\\\\y z'", "db", "-c a_b=x\\\\y\\ z -c DateStyle=ISO -c TimeZone=UTC"},
      {"host=db TimeZone=Europe/Berlin", "db", "-c TimeZone=Europe/Berlin -c DateStyle=ISO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto cfg = ParseConnString(c.conninfo);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(ValueOf(*cfg, "host"), c.host);
    EXPECT_EQ(ValueOf(*cfg, "options"), c.options);
    EXPECT_EQ(ValueOf(*cfg, "search_path"), "<absent>");
  }
}

TEST(ConnInfo, PoolSettingsAreTakenOut) {
  unsetenv("PGOPTIONS");
  auto kw = ParseConnString(
      "host=db pool_max_conns=7 statement_cache=off listen_probe_interval=300ms "
      "listen_probe_timeout=2MIN");
  ASSERT_TRUE(kw) << kw.error().Message();
  EXPECT_EQ(kw->max_conns, 7);
  EXPECT_FALSE(kw->statement_cache);
  EXPECT_EQ(kw->listen_probe_interval, std::chrono::milliseconds(300));
  EXPECT_EQ(kw->listen_probe_timeout, std::chrono::minutes(2));
  for (const char* ours : {"pool_max_conns", "listen_probe_interval", "listen_probe_timeout"}) {
    EXPECT_EQ(ValueOf(*kw, ours), "<absent>") << ours;
  }
  EXPECT_EQ(ValueOf(*kw, "options"), "-c DateStyle=ISO -c TimeZone=UTC");

  auto url = ParseConnString("postgresql://db/app?pool_max_conns=2&listen_probe_timeout=3");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(url->max_conns, 2);
  EXPECT_TRUE(url->statement_cache);
  EXPECT_EQ(url->listen_probe_interval, std::chrono::seconds(30));
  EXPECT_EQ(url->listen_probe_timeout, std::chrono::seconds(3));
  EXPECT_EQ(ValueOf(*url, "dbname"), "app");

  auto def = ParseConnString("");
  ASSERT_TRUE(def);
  EXPECT_GE(def->max_conns, 4);
}

// A listener's connection gets keepalives and a connect_timeout where the string sets none;
// what the string sets stays.
TEST(ConnInfo, ListenerConnectionsGetKeepalivesAndAConnectTimeoutUnlessSet) {
  unsetenv("PGCONNECT_TIMEOUT");
  struct Case {
    std::string conninfo;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"host=db",
       {{"keepalives", "1"},
        {"keepalives_idle", "30"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", "60000"},
        {"connect_timeout", "10"}}},
      {"host=db keepalives=0 keepalives_idle=5 tcp_user_timeout=1000 connect_timeout=0",
       {{"keepalives", "0"},
        {"keepalives_idle", "5"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", "1000"},
        {"connect_timeout", "0"}}},
      {"postgres://db/app?listen_probe_timeout=300ms&keepalives_count=9",
       {{"keepalives_count", "9"}, {"connect_timeout", "2"}}},
      {"host=db listen_probe_timeout=7500ms", {{"connect_timeout", "8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto pool = ParseConnString(c.conninfo);
    ASSERT_TRUE(pool) << pool.error().Message();
    const connConfig listener = ListenerConfig(*pool);
    for (const auto& [key, value] : c.want) {
      EXPECT_EQ(ValueOf(listener, key), value) << key;
    }
  }
  // The environment's connect_timeout is libpq's to apply.
  setenv("PGCONNECT_TIMEOUT", "4", 1);
  auto pool = ParseConnString("host=db");
  ASSERT_TRUE(pool);
  const connConfig listener = ListenerConfig(*pool);
  unsetenv("PGCONNECT_TIMEOUT");
  EXPECT_EQ(ValueOf(listener, "connect_timeout"), "<absent>");
}

// A connect that neither the string nor PGCONNECT_TIMEOUT bounds gets connect_timeout=10, so a
// host that takes the connection and never answers cannot hold a caller without a deadline;
// what the string or the environment sets stays, and a malformed environment value is refused.
TEST(ConnInfo, ConnectTimeoutIsTenSecondsUnlessSet) {
  unsetenv("PGCONNECT_TIMEOUT");
  struct Case {
    std::string conninfo;
    std::string want;
    bool defaulted;
  };
  const Case cases[] = {
      {"host=db", "10", true},
      {"postgres://u@db/app", "10", true},
      {"host=db connect_timeout=''", "10", true},
      {"host=db connect_timeout=3", "3", false},
      {"postgres://db/app?connect_timeout=0", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto cfg = ParseConnString(c.conninfo);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(ValueOf(*cfg, "connect_timeout"), c.want);
    EXPECT_EQ(cfg->default_connect_timeout, c.defaulted);
  }
  EXPECT_EQ(kDefaultConnectTimeout, std::chrono::seconds(10));

  setenv("PGCONNECT_TIMEOUT", "4", 1);
  auto env = ParseConnString("host=db");
  setenv("PGCONNECT_TIMEOUT", "4s", 1);
  auto bad = Pool::Open("host=db password=Hunter2secret");
  unsetenv("PGCONNECT_TIMEOUT");
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(ValueOf(*env, "connect_timeout"), "<absent>");  // libpq's to apply
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "pg: invalid connection string: PGCONNECT_TIMEOUT must be a whole number of seconds "
            "(0: no limit), got \"4s\"");
}

TEST(ConnInfo, MalformedStringsFailAtOpenWithoutThePassword) {
  const std::string secret = "s3cr%t-Pw";
  const std::string cases[] = {
      "postgres://u:s3cr%25t-Pw@[::1/db",
      "postgres://u:s3cr%25t-Pw@db/app?sslmode",
      "postgres://u:s3cr%25t-Pw@db/app?x=%zz",
      "postgres://u:s3cr%25t-Pw@db:notaport/app",
      "host=db password=s3cr%t-Pw oops",
      "host=db password='s3cr%t-Pw",
      "password=s3cr%t-Pw pool_max_conns=0",
      "password=s3cr%t-Pw statement_cache=maybe",
      "password=s3cr%t-Pw listen_probe_interval=0",
      "password=s3cr%t-Pw listen_probe_interval=-5s",
      "password=s3cr%t-Pw listen_probe_timeout=10h",
      "password=s3cr%t-Pw listen_probe_timeout=1441min",
      "password=s3cr%t-Pw listen_probe_timeout=1.5s",
      "password=s3cr%t-Pw bad$name=1",
      // libpq would ignore these where the connect is made without blocking.
      "password=s3cr%t-Pw connect_timeout=abc",
      "postgres://u:s3cr%25t-Pw@db/app?connect_timeout=-1",
      "password=s3cr%t-Pw connect_timeout=1.5",
      "password=s3cr%t-Pw connect_timeout=10s",
      "password=s3cr%t-Pw connect_timeout=99999999999",
      // Passwords that were not percent-encoded, which libpq then misreads as a port.
      "postgres://u:s3cr%t-Pw/x@db.example/app",
      "postgres://u:s3cr%t-Pw?c=d@db.example/app",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    auto pool = Pool::Open(c);
    ASSERT_FALSE(pool);
    const std::string& msg = pool.error().Message();
    EXPECT_TRUE(msg.starts_with("pg: invalid connection string: ")) << msg;
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    EXPECT_EQ(msg.find("s3cr%25t-Pw"), std::string::npos) << msg;
  }
}

// libpq reads C strings: a value with a NUL byte would be cut there and the connection made
// with what came before it, so such a string is refused rather than half used.
TEST(ConnInfo, NulBytesAreRefusedNotCut) {
  ASSERT_FALSE(DatabaseURL().empty()) << "VELK_TEST_DATABASE_URL is not set";
  using namespace std::string_literals;
  const std::string cases[] = {
      URLWith("application_name=velk%00zzz"),
      "application_name='velk\0zzz'"s,
      DatabaseURL() + "\0?application_name=zzz"s,
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(Quote(c));
    auto pool = Pool::Open(c);
    if (pool) {
      std::string name = "<no answer>";
      if (Error err = (*pool)->QueryRow(Background(), "SHOW application_name").Scan({&name})) {
        name = err.Message();
      }
      ADD_FAILURE() << "accepted; the server saw application_name " << Quote(name);
      continue;
    }
    EXPECT_TRUE(pool.error().Message().starts_with("pg: invalid connection string: "))
        << pool.error().Message();
  }
}

// A local port with nothing listening.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(ConnInfo, UnreachableServerFailsPingQuicklyWithoutThePassword) {
  const int port = ClosedPort();
  for (const std::string& conninfo :
       {fmt::format("host=127.0.0.1 port={} user=u password=Hunter2secret dbname=x", port),
        fmt::format("postgres://u:Hunter2secret@127.0.0.1:{}/x", port)}) {
    SCOPED_TRACE(conninfo);
    auto pool = MustOpen(conninfo);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->Stats().open_conns, 0);  // Open made no connection
    const auto start = Clock::now();
    Error err = pool->Ping(Background());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("pg: connect: ")) << err.Message();
    EXPECT_EQ(err.Message().find("Hunter2secret"), std::string::npos) << err.Message();
    EXPECT_EQ(pool->Stats().open_conns, 0);
  }
}

// libpq's verbose text of a failed connect: the last server's record, and the default text.
TEST(ConnInfo, ConnectFailureTextGivesTheServersRecord) {
  struct Case {
    const char* name;
    std::string verbose;
    std::string text;
    std::string severity, code, message;  // no record when code is empty
  };
  const Case cases[] = {
      {"refused password",
       "connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  28P01: password "
       "authentication failed for user \"u\"\nLOCATION:  auth_failed, auth.c:334\n",
       "connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  password "
       "authentication failed for user \"u\"",
       "FATAL", "28P01", "password authentication failed for user \"u\""},
      {"the second host answered, with a detail",
       "connection to server at \"a\" (10.0.0.1), port 5432 failed: Connection refused\n\tIs "
       "the server running on that host and accepting TCP/IP connections?\nconnection to server "
       "at \"b\" (10.0.0.2), port 5432 failed: FATAL:  53300: sorry, too many clients "
       "already\nDETAIL:  see: here\nLOCATION:  f, x.c:1\n",
       "connection to server at \"a\" (10.0.0.1), port 5432 failed: Connection refused\n\tIs "
       "the server running on that host and accepting TCP/IP connections?\nconnection to server "
       "at \"b\" (10.0.0.2), port 5432 failed: FATAL:  sorry, too many clients already\n"
       "DETAIL:  see: here",
       "FATAL", "53300", "sorry, too many clients already"},
      {"no server answered",
       "could not translate host name \"nope\" to address: Name or service "
       "not known\n",
       "could not translate host name \"nope\" to address: Name or service not "
       "known",
       "", "", ""},
      {"a severity alone", "FATAL:  3D000: database \"x\" does not exist",
       "FATAL:  database \"x\" does not exist", "FATAL", "3D000", "database \"x\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const connectFailure got = ReadConnectFailure(c.verbose);
    EXPECT_EQ(got.text, c.text);
    if (c.code.empty()) {
      EXPECT_FALSE(got.record.has_value());
      continue;
    }
    ASSERT_TRUE(got.record.has_value());
    EXPECT_EQ(got.record->severity, c.severity);
    EXPECT_EQ(got.record->code, c.code);
    EXPECT_EQ(got.record->message, c.message);
  }
}

// A refused connect is told apart by its sentinel and record, not by its text: the server's
// SQLSTATE where the server answered, none where nothing did. The text stays as libpq gave it,
// without the password. Through a pool's call and through a listener alike.
TEST(ConnInfo, ConnectFailuresCarryTheServersCode) {
  ASSERT_FALSE(DatabaseURL().empty()) << "VELK_TEST_DATABASE_URL is not set";
  // Host, port, user and database come from the PG* environment of scripts/with-postgres.
  struct Case {
    const char* name;
    std::string conninfo;
    std::string code;  // empty: no server record
    std::string text;  // a part of the message
  };
  const Case cases[] = {
      {"wrong password", "password=Hunter2secret", "28P01", "password authentication failed"},
      {"unknown database", "dbname=velk_no_such_database", "3D000",
       "database \"velk_no_such_database\" does not exist"},
      {"nothing listening",
       fmt::format("host=127.0.0.1 port={} password=Hunter2secret", ClosedPort()), "",
       "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MustOpen(c.conninfo);
    ASSERT_TRUE(pool);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    auto listener = pool->Listen(ctx, "velk_test_channel");
    const Error errs[] = {pool->Ping(ctx), listener ? Error() : listener.error()};
    cancel();
    for (const Error& err : errs) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(err, ErrConnect)) << err.Message();
      EXPECT_NE(err.Message().find("pg: connect: "), std::string::npos) << err.Message();
      EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
      EXPECT_EQ(err.Message().find("Hunter2secret"), std::string::npos) << err.Message();
      const ServerError* rec = As<ServerError>(err);
      if (c.code.empty()) {
        EXPECT_EQ(rec, nullptr) << rec->code;
        continue;
      }
      ASSERT_NE(rec, nullptr) << err.Message();
      EXPECT_EQ(rec->code, c.code);
      EXPECT_NE(c.text.find(rec->message.substr(0, 20)), std::string::npos) << rec->message;
    }
  }
}

// Holds `n` connections at once (one transaction each) and reads search_path on each.
void ExpectSearchPathOnEveryConnection(Pool& pool, int n, const std::string& want) {
  std::vector<Tx> txs;
  for (int i = 0; i < n; ++i) {
    auto tx = pool.Begin(Background());
    ASSERT_TRUE(tx) << tx.error().Message();
    txs.push_back(std::move(*tx));
  }
  EXPECT_EQ(pool.Stats().open_conns, n);
  for (Tx& tx : txs) {
    std::string got;
    ASSERT_FALSE(tx.QueryRow(Background(), "SHOW search_path").Scan({&got}));
    EXPECT_EQ(got, want);
  }
}

TEST(ConnInfo, SearchPathReachesEveryConnection) {
  ASSERT_FALSE(DatabaseURL().empty()) << "VELK_TEST_DATABASE_URL is not set";
  const std::string want = "\"my schema\",public";
  {
    SCOPED_TRACE("url");
    auto pool = MustOpen(URLWith("pool_max_conns=3&search_path=%22my%20schema%22%2Cpublic"));
    ASSERT_TRUE(pool);
    ExpectSearchPathOnEveryConnection(*pool, 3, want);
  }
  {
    // Keyword form: host, port, user and password come from the PG* environment.
    SCOPED_TRACE("keywords");
    auto pool = MustOpen("pool_max_conns=3 search_path = '\"my schema\",public'");
    ASSERT_TRUE(pool);
    ExpectSearchPathOnEveryConnection(*pool, 3, want);
  }
}

}  // namespace
}  // namespace velk::pg

// velk_exporter with the real tools: promtool lints what it serves, and a Prometheus server of
// the test's own scrapes it; the test reads the scraped figures back through Prometheus's HTTP
// API. The database is a server of the test's own, not the shared test server, because the
// test stops it to see the scrape answer velk_up 0 quickly. What the exporter says on standard
// error about a command line it refuses and a database it cannot read is checked line by line
// (the shared test server refuses a wrong password). Behind its web configuration file it serves
// only over TLS and only with a user's password: Prometheus scrapes it through a CA the test
// makes, and curl sees 401 without the right password. Every process started here is stopped
// here.
#include <crypt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/child_process.hpp"
#include "tests/deploy/deploy_fixture.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::deploy {
namespace {

// The exporter of this build: build/services/core/cmd/exporter/velk_exporter, from
// build/tests/observability/. Found at run time, so that no object holds the path of the tree it
// was built in.
std::string exporterPath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "velk_exporter";
  const auto build = self.parent_path().parent_path().parent_path();
  return (build / "services" / "core" / "cmd" / "exporter" / "velk_exporter").string();
}

using testsupport::Child;

struct Fetched {
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{};
};

Fetched Get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  const auto start = std::chrono::steady_clock::now();
  auto res = c.Get(path.c_str());
  Fetched f;
  f.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  if (res) {
    f.status = res->status;
    f.body = res->body;
  }
  return f;
}

// The value of an instant query's first sample, and its timestamp; none while Prometheus has
// no sample for it.
struct Sample {
  double value = 0;
  double at = 0;
};
std::optional<Sample> Query(int port, const std::string& promql) {
  Fetched f = Get(port, "/api/v1/query?query=" + httplib::detail::encode_query_param(promql));
  if (f.status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(f.body, nullptr, false);
  if (j.is_discarded() || j["status"] != "success") return std::nullopt;
  const auto& r = j["data"]["result"];
  if (!r.is_array() || r.empty()) return std::nullopt;
  return Sample{std::stod(r[0]["value"][1].get<std::string>()), r[0]["value"][0].get<double>()};
}

// Polls `promql` until `ok` holds for its sample or `limit` passes; returns the last sample.
template <typename Ok>
std::optional<Sample> Await(int port, const std::string& promql, Ok ok,
                            std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<Sample> s;
  while (std::chrono::steady_clock::now() < until) {
    s = Query(port, promql);
    if (s && ok(*s)) return s;
    std::this_thread::sleep_for(200ms);
  }
  return s;
}

TEST(Exporter, ScrapedByPrometheusAndLintedByPromtool) {
  Server db;
  ASSERT_TRUE(db.ok()) << db.error();
  const Context ctx = Background();
  double oldestCreated = 0;
  constexpr int kQueued = 7;
  {
    auto store = storage::NewPgStore(ctx, db.DSN(), storage::InitialMigration());
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_FALSE((*store)->ApplyMigration(ctx, storage::RecoveryMigration()));
    ASSERT_FALSE((*store)->ApplyMigration(ctx, storage::OutboundMigration()));
    core::Repo repo{.ID = "r1",
                    .Name = "r",
                    .RemoteURL = "https://example.invalid/r.git",
                    .DefaultBranch = "main",
                    .WorkspaceRoot = "/tmp/r"};
    ASSERT_FALSE((*store)->Repos()->CreateRepo(ctx, repo));
    for (int i = 0; i < kQueued; ++i) {
      core::Operation op;
      op.ID = fmt::format("op-{}", i);
      op.RepoID = "r1";
      op.Type = core::OperationType::Fetch();
      op.CreatedBy = "exporter-test";
      ASSERT_TRUE((*store)->Operations()->CreateOperation(ctx, op));
    }
  }
  // The oldest one is two minutes old; its creation instant, in seconds since 1970, is the
  // truth the scraped age is held against.
  {
    auto pool = pg::Pool::Open(db.DSN());
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->Exec(
        ctx, "UPDATE operations SET created_at = now() - interval '120 seconds' WHERE id='op-0'"));
    std::int64_t micros = 0;
    ASSERT_FALSE(
        (*pool)
            ->QueryRow(ctx,
                       "SELECT (EXTRACT(EPOCH FROM created_at) * 1e6)::bigint FROM operations "
                       "WHERE id='op-0'")
            .Scan({&micros}));
    oldestCreated = static_cast<double>(micros) / 1e6;
  }

  TempDir dir;
  const int exporterPort = FreePort();
  Child exporter({exporterPath(), "--database-url", db.DSN(), "--listen",
                  fmt::format("127.0.0.1:{}", exporterPort), "--scrape-deadline", "1"});
  ASSERT_TRUE(WaitListening(exporterPort, 10s));

  // promtool lints the exposition: no complaint, exit status 0.
  Fetched first = Get(exporterPort, "/metrics");
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(fmt::format("velk_operations_queued {}\n", kQueued)), std::string::npos)
      << first.body;
  {
    std::ofstream(dir.path() + "/metrics.txt") << first.body;
    auto [out, ok] = Sh(fmt::format("promtool check metrics < {}/metrics.txt", dir.path()));
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, "") << out;
  }

  // Prometheus scrapes every 2 s with a timeout of 2 s, above the exporter's deadline of 1 s.
  const int promPort = FreePort();
  {
    std::ofstream cfg(dir.path() + "/prometheus.yml");
    cfg << fmt::format(
        "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: velk\n    static_configs:\n"
        "      - targets: ['127.0.0.1:{}']\n",
        exporterPort);
  }
  Child prometheus({"prometheus", "--config.file=" + dir.path() + "/prometheus.yml",
                    "--storage.tsdb.path=" + dir.path() + "/tsdb",
                    fmt::format("--web.listen-address=127.0.0.1:{}", promPort),
                    "--log.level=warn"});
  ASSERT_TRUE(WaitListening(promPort, 30s));

  auto up = Await(promPort, "up{job=\"velk\"}", [](const Sample& s) { return s.value == 1; });
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->value, 1);
  auto queued =
      Await(promPort, "velk_operations_queued", [](const Sample& s) { return s.value == kQueued; });
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->value, kQueued);
  // The scraped age against the truth at the scrape's own instant.
  auto age = Query(promPort, "velk_operations_oldest_queued_age_seconds");
  auto at = Query(promPort, "timestamp(velk_operations_oldest_queued_age_seconds)");
  ASSERT_TRUE(age && at);
  EXPECT_NEAR(age->value, at->value - oldestCreated, 1.0);
  EXPECT_GE(age->value, 119);

  // The database stops: the scrape still answers at once, with velk_up 0.
  ASSERT_TRUE(db.Stop()) << db.error();
  Fetched down = Get(exporterPort, "/metrics");
  EXPECT_EQ(down.status, 200);
  EXPECT_NE(down.body.find("velk_up 0\n"), std::string::npos) << down.body;
  EXPECT_LT(down.took, 1500ms);
  auto velkUp = Await(promPort, "velk_up", [](const Sample& s) { return s.value == 0; });
  ASSERT_TRUE(velkUp.has_value());
  EXPECT_EQ(velkUp->value, 0);
  auto stillUp = Query(promPort, "up{job=\"velk\"}");
  ASSERT_TRUE(stillUp.has_value());
  EXPECT_EQ(stillUp->value, 1) << "the scrape itself must not fail";

  prometheus.Stop();
  exporter.Stop();
  EXPECT_FALSE(prometheus.running());
  EXPECT_FALSE(exporter.running());
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the exporter said on standard output when it started: it says it after it has bound its
// port, so a test that saw the port accept may still be ahead of the line. Waits up to 10 s for
// a whole line.
std::string SaidOnStart(const std::string& out) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string said = slurp(out);
  while (!said.ends_with('\n') && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    said = slurp(out);
  }
  return said;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of an unlabelled sample in an exposition, or -1 when it is missing.
double figure(const std::string& body, const std::string& name) {
  const std::string at = "\n" + name + " ";
  const auto pos = body.find(at);
  if (pos == std::string::npos) return -1;
  return std::stod(body.substr(pos + at.size()));
}

// A malformed connection string or flag ends the exporter at start: a non-zero status and one
// line on standard error that says what is wrong, without the password, wherever it was given.
TEST(Exporter, RefusesAMalformedCommandLineAtStart) {
  const std::string secret = "s3cr3t-pw";
  const std::string url = "postgres://velk:" + secret + "@127.0.0.1:1/velk";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"malformed URL",
       {"--database-url", "postgres://velk:" + secret + "@[::1"},
       "--database-url"},
      {"invalid port", {"--database-url", "postgres://velk:" + secret + "@h:port/x"}, "port"},
      {"malformed keyword string", {"--database-url", "host=h password=" + secret + " junk"}, "="},
      {"unknown flag with a URL", {"--database-url", url, "--bogus=" + url}, "--bogus"},
      {"misspelt flag", {"--database-url", url, "--databse-url=" + url}, "--databse-url"},
      {"bad deadline", {"--database-url", url, "--scrape-deadline", "soon"}, "--scrape-deadline"},
      {"URL as the address",
       {"--database-url", url, "--listen", "postgres://velk:" + secret + "@db/velk"},
       "--listen"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {exporterPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (std::find(c.args.begin(), c.args.end(), "--listen") == c.args.end()) {
      argv.push_back("--listen");
      argv.push_back(fmt::format("127.0.0.1:{}", FreePort()));
    }
    const std::string errPath = dir.path() + "/stderr";
    Child exporter(argv, errPath);
    const auto status = exporter.Exited(10s);
    const std::string err = slurp(errPath);
    ASSERT_TRUE(status.has_value()) << "still serving; stderr: " << err;
    EXPECT_EQ(*status, 2) << err;
    EXPECT_EQ(linesOf(err).size(), 1u) << err;
    EXPECT_TRUE(err.starts_with("velk_exporter: ")) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
}

// The shared test server's URL with another password.
std::string withWrongPassword(const std::string& url, const std::string& password) {
  const auto start = url.find("://") + 3;
  const auto at = url.find('@', start);
  if (at == std::string::npos) return "";
  const auto colon = url.find(':', start);
  const std::string user =
      url.substr(start, (colon != std::string::npos && colon < at ? colon : at) - start);
  return url.substr(0, start) + user + ":" + password + url.substr(at);
}

// A database it cannot read: the scrape answers velk_up 0, the failed connects count in the pool
// figures, and standard error says why, once for each change of cause (never migrated, read
// again, schema gone), with the password nowhere.
TEST(Exporter, SaysWhyItCannotReadTheDatabase) {
  TempDir dir;
  const char* shared = std::getenv("VELK_TEST_DATABASE_URL");
  ASSERT_TRUE(shared != nullptr && *shared != '\0') << "VELK_TEST_DATABASE_URL is not set";
  {
    SCOPED_TRACE("wrong password");
    const std::string secret = "s3cr3t-wrong";
    const std::string url = withWrongPassword(shared, secret);
    ASSERT_FALSE(url.empty()) << "no user information in VELK_TEST_DATABASE_URL";
    const int port = FreePort();
    const std::string errPath = dir.path() + "/password.err";
    Child exporter({exporterPath(), "--database-url", url, "--listen",
                    fmt::format("127.0.0.1:{}", port), "--scrape-deadline", "5"},
                   errPath);
    ASSERT_TRUE(WaitListening(port, 10s)) << slurp(errPath);
    std::string body;
    for (int i = 0; i < 3; ++i) {
      const Fetched f = Get(port, "/metrics");
      ASSERT_EQ(f.status, 200);
      body = f.body;
      EXPECT_NE(body.find("\nvelk_up 0\n"), std::string::npos) << body;
    }
    EXPECT_EQ(figure(body, "velk_pool_connect_failures_total"), 3) << body;
    EXPECT_GT(figure(body, "velk_pool_max_connections"), 0) << body;
    exporter.Stop();
    const std::string err = slurp(errPath);
    const auto lines = linesOf(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find("velk_exporter: cannot read the database: "), std::string::npos) << err;
    EXPECT_NE(lines[0].find("password authentication failed"), std::string::npos) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }

  // A schema never migrated, then migrated, then dropped, on a server of the test's own.
  Server db;
  ASSERT_TRUE(db.ok()) << db.error();
  const Context ctx = Background();
  auto admin = pg::Pool::Open(db.DSN());
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->Exec(ctx, "CREATE SCHEMA velk_mon"));
  const std::string dsn = db.DSN() + " search_path=velk_mon";
  const int port = FreePort();
  const std::string errPath = dir.path() + "/schema.err";
  Child exporter({exporterPath(), "--database-url", dsn, "--listen",
                  fmt::format("127.0.0.1:{}", port), "--scrape-deadline", "5"},
                 errPath);
  ASSERT_TRUE(WaitListening(port, 10s)) << slurp(errPath);
  const auto scrape = [&] {
    const Fetched f = Get(port, "/metrics");
    EXPECT_EQ(f.status, 200);
    return f.body;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(figure(scrape(), "velk_up"), 0);
  {
    auto store = storage::NewPgStore(ctx, dsn, storage::InitialMigration());
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_FALSE((*store)->ApplyMigration(ctx, storage::RecoveryMigration()));
  }
  // Two running operations, silent for 20 and for 40 minutes: by the one default threshold
  // (velkctl's too) only the second is stale.
  ASSERT_TRUE((*admin)->Exec(ctx, R"sql(
    SET search_path TO velk_mon;
    INSERT INTO repos (id, name, remote_url, default_branch, workspace_root)
    VALUES ('r', 'r', 'https://example.invalid/r.git', 'main', '/tmp/r');
    INSERT INTO operations (id, repo_id, type, state, created_by, created_at, updated_at) VALUES
      ('quiet', 'r', 'fetch', 'running', 't', now() - interval '1 hour', now() - interval '20 minutes'),
      ('silent', 'r', 'fetch', 'running', 't', now() - interval '1 hour', now() - interval '40 minutes');
  )sql"));
  for (int i = 0; i < 2; ++i) {
    const std::string body = scrape();
    EXPECT_EQ(figure(body, "velk_up"), 1) << slurp(errPath);
    EXPECT_EQ(figure(body, "velk_operations_running"), 2) << body;
    EXPECT_EQ(figure(body, "velk_operations_running_stale"), 1) << body;
  }
  ASSERT_TRUE((*admin)->Exec(ctx, "DROP SCHEMA velk_mon CASCADE"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(figure(scrape(), "velk_up"), 0);
  exporter.Stop();

  const std::string err = slurp(errPath);
  const auto lines = linesOf(err);
  ASSERT_EQ(lines.size(), 3u) << err;
  for (std::size_t i : {0u, 2u}) {
    EXPECT_NE(lines[i].find("velk_exporter: cannot read the database: "), std::string::npos) << err;
    EXPECT_NE(lines[i].find("does not exist"), std::string::npos) << err;
    EXPECT_NE(lines[i].find("never migrated; run velkctl migrate up"), std::string::npos) << err;
  }
  EXPECT_EQ(lines[1], "velk_exporter: the database can be read again") << err;
}

// A bcrypt hash at the lowest cost, from the library the exporter checks with.
std::string bcryptHash(const std::string& password, const char* prefix) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return hash != nullptr ? hash : "";
}

// A CA of the test's own and a certificate it signed for 127.0.0.1, in `dir`: ca.crt,
// server.crt, server.key.
void makeCertificates(const std::string& dir) {
  auto [out, ok] = Sh(fmt::format(
      "cd {} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
      "-subj '/CN=velk exporter test CA' && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "
      "'/CN=127.0.0.1' "
      "&& printf 'subjectAltName=IP:127.0.0.1\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile san.ext -out server.crt",
      dir));
  ASSERT_TRUE(ok) << out;
}

// The status curl got (000 when none: no TLS, or a refused handshake) and the answer's headers.
std::pair<std::string, std::string> Curl(const std::string& dir, const std::string& args) {
  auto [out, ok] =
      Sh(fmt::format("curl -s -o /dev/null -D {0}/headers -w '%{{http_code}}' {1}", dir, args));
  return {out, slurp(dir + "/headers")};
}

TEST(Exporter, BehindItsWebConfigServesOnlyTLSAndTheRightPassword) {
  const char* shared = std::getenv("VELK_TEST_DATABASE_URL");
  ASSERT_TRUE(shared != nullptr && *shared != '\0') << "VELK_TEST_DATABASE_URL is not set";
  TempDir dir;
  makeCertificates(dir.path());
  const std::string promHash = bcryptHash("prom-pass", "$2b$");
  const std::string opsHash = bcryptHash("ops-pass", "$2y$");
  ASSERT_TRUE(promHash.starts_with("$2b$04$") && opsHash.starts_with("$2y$04$"));
  // The certificate and key by paths relative to the file, as the file's folder resolves them.
  std::ofstream(dir.path() + "/web.yml")
      << "tls_server_config:\n  cert_file: server.crt\n  key_file: " << dir.path()
      << "/server.key\nbasic_auth_users:\n  prom: " << promHash << "\n  ops: '" << opsHash << "'\n";

  const int port = FreePort();
  Child exporter({exporterPath(), "--database-url", shared, "--listen",
                  fmt::format("127.0.0.1:{}", port), "--web.config.file", dir.path() + "/web.yml"},
                 dir.path() + "/exporter.err", dir.path() + "/exporter.out");
  ASSERT_TRUE(WaitListening(port, 10s)) << slurp(dir.path() + "/exporter.err");
  EXPECT_EQ(SaidOnStart(dir.path() + "/exporter.out"),
            fmt::format("velk_exporter: serving https://127.0.0.1:{}/metrics with basic "
                        "authentication (2 users)\n",
                        port));

  const std::string url = fmt::format("https://127.0.0.1:{}/metrics", port);
  const std::string ca = "--cacert " + dir.path() + "/ca.crt ";
  struct Case {
    const char* name;
    std::string args;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"no credentials", ca + url, "401"},
      {"wrong password", ca + "-u prom:ops-pass " + url, "401"},
      {"unknown user", ca + "-u nobody:prom-pass " + url, "401"},
      {"another scheme", ca + "-H 'Authorization: Bearer prom-pass' " + url, "401"},
      {"the root path too", ca + fmt::format("https://127.0.0.1:{}/", port), "401"},
      {"$2b$ user", ca + "-u prom:prom-pass " + url, "200"},
      {"$2y$ user", ca + "-u ops:ops-pass " + url, "200"},
      {"plain HTTP", fmt::format("-u prom:prom-pass http://127.0.0.1:{}/metrics", port), "000"},
      {"a CA that did not sign it", "-u prom:prom-pass " + url, "000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, headers] = Curl(dir.path(), c.args);
    EXPECT_EQ(status, c.status) << headers;
    if (status == "401") {
      EXPECT_NE(headers.find("WWW-Authenticate: Basic realm=\"velk_exporter\""), std::string::npos)
          << headers;
    }
  }

  // Prometheus over TLS with the test's CA: the right password scrapes, a wrong one is 401.
  const int promPort = FreePort();
  {
    std::ofstream cfg(dir.path() + "/prometheus.yml");
    for (const auto& [job, password] :
         {std::pair{"velk_door", "prom-pass"}, std::pair{"velk_wrong", "not-it"}}) {
      if (std::string(job) == "velk_door") {
        cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n";
      }
      cfg << fmt::format(
          "  - job_name: {}\n    scheme: https\n    tls_config:\n      ca_file: {}/ca.crt\n"
          "    basic_auth:\n      username: prom\n      password: {}\n"
          "    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
          job, dir.path(), password, port);
    }
  }
  Child prometheus({"prometheus", "--config.file=" + dir.path() + "/prometheus.yml",
                    "--storage.tsdb.path=" + dir.path() + "/tsdb",
                    fmt::format("--web.listen-address=127.0.0.1:{}", promPort),
                    "--log.level=warn"});
  ASSERT_TRUE(WaitListening(promPort, 30s));
  auto up = Await(promPort, "up{job=\"velk_door\"}", [](const Sample& s) { return s.value == 1; });
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->value, 1);
  auto series = Await(promPort, "count(velk_pool_max_connections{job=\"velk_door\"})",
                      [](const Sample& s) { return s.value == 1; });
  EXPECT_TRUE(series.has_value()) << "the scraped body was not the exposition";
  auto refused =
      Await(promPort, "up{job=\"velk_wrong\"}", [](const Sample& s) { return s.value == 0; });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->value, 0);
  const Fetched targets = Get(promPort, "/api/v1/targets");
  const auto j = nlohmann::json::parse(targets.body, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << targets.body;
  bool sawWrong = false;
  for (const auto& t : j["data"]["activeTargets"]) {
    if (t["labels"]["job"] == "velk_wrong") {
      sawWrong = true;
      EXPECT_NE(t["lastError"].get<std::string>().find("401"), std::string::npos) << t.dump();
    }
  }
  EXPECT_TRUE(sawWrong) << targets.body;
  prometheus.Stop();
  exporter.Stop();
  // (It says why it cannot read the shared server's default schema; never a password.)
  const std::string err = slurp(dir.path() + "/exporter.err");
  EXPECT_EQ(err.find("prom-pass"), std::string::npos) << err;
}

// A web configuration it cannot apply ends the exporter at start (status 2, one line that says
// why, no password or hash); without one it says at start that anyone who reaches the address
// can read it.
TEST(Exporter, RefusesABadWebConfigAndSaysWhenItServesToAnyone) {
  TempDir dir;
  makeCertificates(dir.path());
  const std::string hash = bcryptHash("prom-pass", "$2b$");
  const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  struct Case {
    const char* name;
    std::string yaml;  // empty: no file at all
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no such file", "", "cannot read the file"},
      {"not YAML", "basic_auth_users: [prom: \n", "not YAML"},
      {"unknown key", tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "unknown key \"client_auth_type\""},
      {"misspelt section", "basic_auth_user:\n  prom: " + hash + "\n", "unknown key"},
      {"password instead of a hash", "basic_auth_users:\n  prom: prom-pass\n", "not a bcrypt hash"},
      {"key file missing", "tls_server_config:\n  cert_file: server.crt\n", "needs key_file"},
      {"certificate not there",
       "tls_server_config:\n  cert_file: nothing.crt\n  key_file: server.key\n",
       "cannot use the certificate"},
      {"key of another certificate",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: ca.key\n",
       "cannot use the certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.path() + "/web.yml";
    std::filesystem::remove(file);
    if (!c.yaml.empty()) std::ofstream(file) << c.yaml;
    const std::string errPath = dir.path() + "/stderr";
    Child exporter({exporterPath(), "--database-url", "host=127.0.0.1 port=1 dbname=x", "--listen",
                    fmt::format("127.0.0.1:{}", FreePort()), "--web.config.file", file},
                   errPath);
    const auto status = exporter.Exited(10s);
    const std::string err = slurp(errPath);
    ASSERT_TRUE(status.has_value()) << "still serving; stderr: " << err;
    EXPECT_EQ(*status, 2) << err;
    EXPECT_EQ(linesOf(err).size(), 1u) << err;
    EXPECT_TRUE(err.starts_with("velk_exporter: --web.config.file: ")) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("prom-pass"), std::string::npos) << err;
    EXPECT_EQ(err.find(hash), std::string::npos) << err;
  }

  const int port = FreePort();
  Child open({exporterPath(), "--database-url", "host=127.0.0.1 port=1 dbname=x", "--listen",
              fmt::format("127.0.0.1:{}", port)},
             dir.path() + "/open.err", dir.path() + "/open.out");
  ASSERT_TRUE(WaitListening(port, 10s)) << slurp(dir.path() + "/open.err");
  EXPECT_EQ(SaidOnStart(dir.path() + "/open.out"),
            fmt::format("velk_exporter: serving http://127.0.0.1:{}/metrics without TLS or "
                        "authentication: anyone who reaches the address reads it "
                        "(--web.config.file adds them)\n",
                        port));
  EXPECT_EQ(Get(port, "/metrics").status, 200);
}

}  // namespace
}  // namespace velk::deploy

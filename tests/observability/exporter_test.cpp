// velk_exporter with the real tools: promtool lints what it serves, and a Prometheus server of
// the test's own scrapes it; the test reads the scraped figures back through Prometheus's HTTP
// API. The database is a server of the test's own, not the shared test server, because the
// test stops it to see the scrape answer velk_up 0 quickly. Every process started here is
// stopped here.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "services/core/internal/storage/migration.hpp"
#include "services/core/internal/storage/pg_store.hpp"
#include "tests/deploy/deploy_fixture.hpp"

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

// A child process, stopped with SIGTERM (then SIGKILL) and reaped on destruction.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      // Quiet: the server logs go to a file of their own where they matter.
      std::freopen("/dev/null", "w", stdout);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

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

}  // namespace
}  // namespace velk::deploy

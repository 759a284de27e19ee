// velk_exporter: serves the metrics of a velk database on /metrics in the text exposition
// format. Each scrape reads one queue health snapshot under a deadline shorter than the
// scraper's timeout; a database that does not answer in time gives velk_up 0 at once, with the
// exporter's own pool and call figures, never a hung scrape. The connection is made on the
// first scrape and kept; a lost one is made again by a later scrape.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <CLI/CLI.hpp>

#include "platform/context/context.hpp"
#include "platform/metrics/exposition.hpp"
#include "services/core/internal/storage/health.hpp"
#include "services/core/internal/storage/metrics.hpp"
#include "services/core/internal/storage/pg_store.hpp"

namespace {

using namespace velk;
using namespace velk::storage;

struct Options {
  std::string database_url;
  std::string listen = "127.0.0.1:9187";
  double scrape_deadline = 5;
  double running_stale_after = 900;
  double sending_stale_after = 900;
};

class Exporter {
 public:
  explicit Exporter(Options opts) : opts_(std::move(opts)) {}

  // One scrape: the snapshot under the deadline, rendered. Scrapes run one at a time: a second
  // scraper waits for the first rather than doubling the load on a slow database.
  std::string Scrape() {
    std::lock_guard lock(mu_);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline =
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(opts_.scrape_deadline));
    auto [ctx, cancel] = WithTimeout(Background(), deadline);
    MetricsSnapshot snap;
    if (!store_) {
      // No migration and no check: the exporter reads, never changes the schema, and reports
      // on one in any state.
      auto opened = OpenPgStore(ctx, opts_.database_url);
      if (opened) store_ = std::move(*opened);
    }
    if (store_) {
      QueueHealthOptions ho;
      ho.RunningStaleAfter = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(opts_.running_stale_after));
      ho.SendingStaleAfter = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(opts_.sending_stale_after));
      auto health = store_->Health()->ReadQueueHealth(ctx, ho);
      if (health) {
        snap.Health = *health;
        snap.Up = true;
      }
      snap.Pool = store_->Metrics()->Pool();
      snap.Calls = store_->Metrics()->Calls();
    }
    cancel();
    snap.ScrapeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return RenderPrometheus(snap);
  }

 private:
  Options opts_;
  std::mutex mu_;
  std::unique_ptr<PgStore> store_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  CLI::App app{
      "Serves the metrics of a velk database (queue depths and ages, stuck claims, the "
      "exporter's pool) on http://LISTEN/metrics in the text exposition format."};
  app.add_option("--database-url", opts.database_url,
                 "Connection string of the database, URL or keyword/value form (also read from "
                 "VELK_DATABASE_URL; prefer that, or a password file, over a password on the "
                 "command line, which other users can see). search_path selects the schema.")
      ->envname("VELK_DATABASE_URL")
      ->required();
  app.add_option("--listen", opts.listen,
                 "Address and port to serve on, HOST:PORT (a numeric address).")
      ->capture_default_str();
  app.add_option("--scrape-deadline", opts.scrape_deadline,
                 "Seconds a scrape may spend reading the database, connecting included; keep it "
                 "below the scraper's timeout. Past it the scrape answers velk_up 0.")
      ->check(CLI::Range(0.05, 300.0))
      ->capture_default_str();
  app.add_option("--running-stale-after", opts.running_stale_after,
                 "Seconds after which a running operation with no change and no heartbeat counts "
                 "in velk_operations_running_stale.")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--sending-stale-after", opts.sending_stale_after,
                 "Seconds after which a webhook delivery in sending counts in "
                 "velk_webhook_deliveries_sending_stale.")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const auto colon = opts.listen.rfind(':');
  int port = 0;
  if (colon == std::string::npos || (port = std::atoi(opts.listen.c_str() + colon + 1)) <= 0 ||
      port > 65535) {
    std::fprintf(stderr, "velk_exporter: --listen must be HOST:PORT, got %s\n",
                 opts.listen.c_str());
    return 2;
  }
  const std::string host = opts.listen.substr(0, colon);

  // SIGINT and SIGTERM stop the server from a thread of their own.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Exporter exporter(opts);
  httplib::Server server;
  server.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(exporter.Scrape(), std::string(metrics::kContentType).c_str());
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("velk_exporter: metrics on /metrics\n", "text/plain");
  });
  if (!server.bind_to_port(host.c_str(), port)) {
    std::fprintf(stderr, "velk_exporter: cannot listen on %s\n", opts.listen.c_str());
    return 1;
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
  });
  server.listen_after_bind();
  // Stopped by a signal, or the server failed: wake the waiter if it still waits.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}

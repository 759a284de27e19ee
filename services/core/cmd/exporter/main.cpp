// velk_exporter: serves the metrics of a velk database on /metrics in the text exposition
// format. Each scrape reads one queue health snapshot under a deadline shorter than the
// scraper's timeout; a database that does not answer in time gives velk_up 0 at once, with the
// exporter's own pool and call figures, never a hung scrape. The pool is opened at start, so a
// malformed connection string ends the program there; its connection is made on the first scrape
// and kept, a lost one is made again by a later scrape, and every failed attempt counts in the
// pool figures. Why the database cannot be read goes to standard error, one line each time the
// cause changes (not on every scrape), and one when it can be read again. Every line printed
// passes through the redaction of passwords.
//
// Who may read: with --web.config.file, the file's certificate serves /metrics over TLS and its
// users' bcrypt hashes gate every path with basic authentication (401 and WWW-Authenticate
// otherwise). Without it the exporter serves plain HTTP to whoever reaches the address, which is
// 127.0.0.1 unless --listen names another, and says so on standard output at start.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <CLI/CLI.hpp>

#include "base/exposition.hpp"
#include "exporter/web_config.hpp"
#include "velk/base/context.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/health.hpp"
#include "velk/storage/metrics.hpp"
#include "velk/storage/pg_store.hpp"

namespace {

using namespace velk;
using namespace velk::storage;

// Exit status: 2 for bad usage (a malformed flag or connection string), 1 when the address
// cannot be served.
constexpr int kUsage = 2;
constexpr int kCannotListen = 1;

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Options {
  std::string database_url;
  std::string listen = "127.0.0.1:9187";
  std::string web_config_file;
  double scrape_deadline = 5;
  double running_stale_after = seconds(kDefaultStaleAfter);
  double sending_stale_after = seconds(kDefaultSendingStaleAfter);
};

// Lines on standard error, each without a password: those of the connection strings the
// program was given (on its command line, by its flag or in the environment) and any written in
// the line itself.
class Log {
 public:
  std::vector<std::string> conninfos;

  std::string Redacted(std::string_view text) const { return pg::RedactPasswords(text, conninfos); }
  void Line(std::string_view text) const {
    std::fprintf(stderr, "velk_exporter: %s\n", Redacted(text).c_str());
  }
};

// What an operator does about a database that answers but cannot be read.
std::string hint(const Error& err) {
  const auto* record = As<pg::ServerError>(err);
  if (record == nullptr) return "";
  if (record->code == "42P01" || record->code == "3F000") {
    return " (the schema that search_path names has no velk tables: it does not exist or was "
           "never migrated; run velkctl migrate up, or correct search_path)";
  }
  if (record->code == "42501") {
    return " (the exporter's user needs SELECT on the tables of the schema)";
  }
  return "";
}

// What tells one failure from another: the server's SQLSTATE when it answered, otherwise the
// text with its numbers left out (a timing or a process id does not make a new cause).
std::string causeOf(const Error& err) {
  if (const auto* record = As<pg::ServerError>(err)) return "SQLSTATE " + record->code;
  std::string cause;
  for (char c : err.Message()) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !cause.empty() && cause.back() == '#') continue;
    cause += digit ? '#' : c;
  }
  return cause;
}

class Exporter {
 public:
  Exporter(Options opts, std::unique_ptr<PgStore> store, const Log& log)
      : opts_(std::move(opts)), store_(std::move(store)), log_(log) {}

  // One scrape: the snapshot under the deadline, rendered. Scrapes run one at a time: a second
  // scraper waits for the first rather than doubling the load on a slow database.
  std::string Scrape() {
    std::lock_guard lock(mu_);
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Background(), toDuration(opts_.scrape_deadline));
    MetricsSnapshot snap;
    QueueHealthOptions ho;
    ho.RunningStaleAfter = toDuration(opts_.running_stale_after);
    ho.SendingStaleAfter = toDuration(opts_.sending_stale_after);
    auto health = store_->Health()->ReadQueueHealth(ctx, ho);
    cancel();
    if (health) {
      snap.Health = *health;
      snap.Up = true;
      if (!cause_.empty()) log_.Line("the database can be read again");
      cause_.clear();
    } else {
      const std::string cause = causeOf(health.error());
      if (cause != cause_) {
        log_.Line("cannot read the database: " + health.error().Message() + hint(health.error()));
      }
      cause_ = cause;
    }
    snap.Pool = store_->Metrics()->Pool();
    snap.Calls = store_->Metrics()->Calls();
    snap.ScrapeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return RenderPrometheus(snap);
  }

 private:
  static Duration toDuration(double secs) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
  }

  Options opts_;
  std::mutex mu_;
  std::unique_ptr<PgStore> store_;
  const Log& log_;
  std::string cause_;  // of the last failed read; empty after a good one
};

int run(int argc, char** argv) {
  Log log;
  // Any word of the command line may be a connection string in the wrong place.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    log.conninfos.emplace_back(arg);
    if (const auto eq = arg.find('='); arg.starts_with("-") && eq != std::string_view::npos) {
      log.conninfos.emplace_back(arg.substr(eq + 1));
    }
  }
  if (const char* env = std::getenv("VELK_DATABASE_URL")) log.conninfos.emplace_back(env);

  Options opts;
  CLI::App app{
      "Serves the metrics of a velk database (queue depths and ages, stuck claims, the "
      "exporter's pool) on http://LISTEN/metrics in the text exposition format. Why the "
      "database cannot be read is written to standard error when the cause changes.",
      "velk_exporter"};
  app.add_option("--database-url", opts.database_url,
                 "Connection string of the database, URL or keyword/value form (also read from "
                 "VELK_DATABASE_URL; prefer that, or a password file, over a password on the "
                 "command line, which other users can see). search_path selects the schema.")
      ->envname("VELK_DATABASE_URL")
      ->required();
  app.add_option("--listen", opts.listen,
                 "Address and port to serve on, HOST:PORT (a numeric address).")
      ->capture_default_str();
  app.add_option("--web.config.file", opts.web_config_file,
                 "YAML file with tls_server_config (cert_file, key_file: serve HTTPS) and "
                 "basic_auth_users (name: bcrypt hash: require basic authentication). Without "
                 "one, plain HTTP to anyone who reaches --listen.");
  app.add_option("--scrape-deadline", opts.scrape_deadline,
                 "Seconds a scrape may spend reading the database, connecting included; keep it "
                 "below the scraper's timeout. Past it the scrape answers velk_up 0.")
      ->check(CLI::Range(0.05, 300.0))
      ->capture_default_str();
  app.add_option("--running-stale-after", opts.running_stale_after,
                 "Seconds after which a running operation with no change and no heartbeat counts "
                 "in velk_operations_running_stale (the default is velkctl's too).")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--sending-stale-after", opts.sending_stale_after,
                 "Seconds after which a webhook delivery in sending counts in "
                 "velk_webhook_deliveries_sending_stale.")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      std::ostringstream out;
      std::ostringstream err;
      const int code = app.exit(e, out, err);
      std::fputs(log.Redacted(out.str()).c_str(), stdout);
      std::fputs(log.Redacted(err.str()).c_str(), stderr);
      return code;
    }
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    log.Line(what + " (see velk_exporter --help)");
    return kUsage;
  }
  log.conninfos.push_back(opts.database_url);

  const auto colon = opts.listen.rfind(':');
  int port = 0;
  if (colon == std::string::npos || (port = std::atoi(opts.listen.c_str() + colon + 1)) <= 0 ||
      port > 65535) {
    log.Line("--listen must be HOST:PORT, got " + opts.listen);
    return kUsage;
  }
  const std::string host = opts.listen.substr(0, colon);

  exporter::WebConfig web;
  if (!opts.web_config_file.empty()) {
    auto loaded = exporter::LoadWebConfig(opts.web_config_file);
    if (!loaded) {
      log.Line("--web.config.file: " + loaded.error().Message());
      return kUsage;
    }
    web = std::move(*loaded);
  }

  // No migration and no connection yet: the exporter reads, it never changes the schema, and
  // it starts whether or not the database answers.
  auto store = OpenPgStore(opts.database_url);
  if (!store) {
    log.Line("--database-url: " + store.error().Message());
    return kUsage;
  }

  // SIGINT and SIGTERM stop the server from a thread of their own.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Exporter exporter(opts, std::move(*store), log);
  std::unique_ptr<httplib::Server> served;
  if (web.TLS()) {
    std::string why;
    served = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      const bool ok =
          SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
          SSL_CTX_use_certificate_chain_file(&ctx, web.cert_file.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(&ctx, web.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_check_private_key(&ctx) == 1;
      if (!ok) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        why = buf;
      }
      return ok;
    });
    if (!served->is_valid()) {
      log.Line(fmt::format("--web.config.file: cannot use the certificate {} and key {}: {}",
                           web.cert_file, web.key_file, why));
      return kUsage;
    }
  } else {
    served = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *served;
  if (web.Auth()) {
    // Every path, before routing: nothing is served to a request without a valid password.
    server.set_pre_routing_handler([&web](const httplib::Request& req, httplib::Response& res) {
      if (exporter::Authorized(web, req.get_header_value("Authorization"))) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 401;
      res.set_header("WWW-Authenticate", R"(Basic realm="velk_exporter", charset="UTF-8")");
      res.set_content("Unauthorized\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  server.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(exporter.Scrape(), std::string(metrics::kContentType).c_str());
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("velk_exporter: metrics on /metrics\n", "text/plain");
  });
  if (!server.bind_to_port(host.c_str(), port)) {
    log.Line("cannot listen on " + opts.listen);
    return kCannotListen;
  }
  // Said at start, so that an exporter open to anyone who reaches it never is so unawares.
  std::string how =
      "without TLS or authentication: anyone who reaches the address reads it "
      "(--web.config.file adds them)";
  if (web.Auth()) {
    how = fmt::format("with basic authentication ({} users)", web.users.size());
  } else if (web.TLS()) {
    how = "over TLS without authentication: anyone who reaches the address reads it";
  }
  std::printf("velk_exporter: serving %s://%s/metrics %s\n", web.TLS() ? "https" : "http",
              opts.listen.c_str(), how.c_str());
  std::fflush(stdout);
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

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}

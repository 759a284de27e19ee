// An outside program built against an installed velk_runtime: in a schema of its own on the
// server of VELK_TEST_DATABASE_URL, brought to the newest version, an operation runner with one
// handler runs a submitted operation, and the operation ends succeeded after one attempt by
// this worker; the library's libcurl sender (which links libcurl through the package) answers a
// request to a closed port with no status and the reason. Exit status 0 when every step gave
// what it should; each failure prints one line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <velk/pg/pool.hpp>
#include <velk/runtime/operation_runner.hpp>
#include <velk/runtime/outbound_runners.hpp>
#include <velk/storage.hpp>

#include "consumer_support.hpp"

namespace {

using consumer::expect;
using consumer::failures;
using consumer::withSearchPath;

}  // namespace

// Runs the steps in order, with two ways out. Until the schema exists, a failure returns 1 at
// once, since there is nothing to clean up. From then on failures are only counted, so control
// always reaches the DROP SCHEMA below, and the count decides the exit status at the end.
int main() {
  using namespace velk;
  // Set before the first expect(), which would otherwise print the shared default "consumer" in
  // front of a failure.
  consumer::program = "runtime consumer";
  const char* url = std::getenv("VELK_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    fmt::print(stderr, "runtime consumer: VELK_TEST_DATABASE_URL is not set\n");
    return 1;
  }
  // One deadline of 60 seconds covers the store, the runner and the final DROP SCHEMA together, so
  // a stuck server cannot hang the program.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  // The process id keeps simultaneous runs on one host in separate schemas.
  const std::string schema = fmt::format("velk_rt_consumer_{}", ::getpid());
  auto admin = pg::Pool::Open(url);
  if (!admin) {
    fmt::print(stderr, "runtime consumer: open admin pool: {}\n", admin.error());
    return 1;
  }
  if (auto made = (*admin)->Exec(ctx, fmt::format("CREATE SCHEMA \"{}\"", schema)); !made) {
    fmt::print(stderr, "runtime consumer: create schema: {}\n", made.error());
    return 1;
  }
  {
    // The store lives only in this block, so it is closed and destroyed before its schema is
    // dropped.
    auto store = storage::NewPgStore(ctx, withSearchPath(url, schema), storage::InitialMigration());
    if (!store) {
      fmt::print(stderr, "runtime consumer: NewPgStore: {}\n", store.error());
      ++failures;
    } else {
      storage::PgStore& pg = **store;
      // NewPgStore applied the initial migration only; Up without a target version applies the
      // later ones.
      auto up = pg.Migrations()->Up(ctx, std::nullopt);
      expect(up.has_value(), "migrations up");
      Error repo = pg.Repos()->CreateRepo(ctx, {.ID = "repo-1",
                                                .Name = "one",
                                                .RemoteURL = "https://git.example.com/one.git",
                                                .DefaultBranch = "main",
                                                .WorkspaceRoot = "/srv/work/one",
                                                .CredentialRef = ""});
      expect(!repo, fmt::format("CreateRepo: {}", repo));

      // Declared before the runner, which keeps a pointer to the metrics and whose handler refers
      // to the counter: locals are destroyed in reverse order, so both outlive it.
      runtime::RuntimeMetrics metrics;
      std::atomic<int> ran{0};
      runtime::OperationRunner runner(
          {.Lifecycle = pg.OperationLifecycle(),
           .NewWaiter = [&pg](const Context& c) { return pg.NewOperationWaiter(c); }},
          {.Worker = "consumer", .Concurrency = 2, .Metrics = &metrics});
      // Registered before Start, so a handler is in place when the first operation is claimed. The
      // counter is atomic because the main thread reads it too.
      runner.Handle(core::OperationType::Fetch(), [&ran](runtime::Job& job) {
        if (job.Operation().ID == "op-1") ++ran;
        return runtime::HandlerResult::Succeed();
      });
      // The runner starts on an empty queue, so it has to notice the operation submitted
      // afterwards by itself.
      Error started = runner.Start(ctx);
      expect(!started, fmt::format("runner start: {}", started));
      auto submitted = pg.Operations()->CreateOperation(ctx, {.ID = "op-1",
                                                              .RepoID = "repo-1",
                                                              .Type = core::OperationType::Fetch(),
                                                              .State = {},
                                                              .IdempotencyKey = "",
                                                              .CreatedBy = "consumer",
                                                              .CreatedAt = {},
                                                              .UpdatedAt = {}});
      expect(submitted.has_value(), "CreateOperation");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Waits on the success metric and not on the handler's counter, which rises before the
      // handler has even returned its result. Running out of the 20 seconds is no failure here;
      // the checks below report it.
      while (metrics.OperationsSucceeded.load() < 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Stopped before pg.Close(), as the runner works through this store.
      const runtime::StopReport report = runner.Stop(std::chrono::seconds(2));
      // Exactly 1 rules out both an operation that never ran and one that ran twice.
      expect(ran.load() == 1 && report.Abandoned == 0,
             fmt::format("the handler ran once ({} runs, {} abandoned)", ran.load(),
                         report.Abandoned));
      auto status = pg.OperationLifecycle()->GetOperationStatus(ctx, "op-1");
      expect(status && status->Operation.State == core::OperationState::Succeeded() &&
                 status->Attempt == 1 && status->Worker == "consumer",
             "op-1 succeeded after one attempt by this worker");
      pg.Close();
    }
  }
  if (auto dropped = (*admin)->Exec(ctx, fmt::format("DROP SCHEMA \"{}\" CASCADE", schema));
      !dropped) {
    fmt::print(stderr, "runtime consumer: drop schema: {}\n", dropped.error());
    ++failures;
  }
  (*admin)->Close();
  cancel();

  // A port of this host that nothing listens on: bound, read and closed again.
  int port = 0;
  // The zeroed address asks for port 0, so bind picks a free port and getsockname reads it back.
  // Without a listen() call the socket never accepts connections.
  if (int fd = ::socket(AF_INET, SOCK_STREAM, 0); fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      // The port is in network byte order: 8080 is stored as bytes 1F 90, which a little-endian
      // host would read as 36895 without ntohs.
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
  }
  // The port is still 0 if any of the socket calls failed.
  expect(port > 0, "a free port of 127.0.0.1");
  const runtime::Sender send = runtime::MakeCurlSender(
      {.Timeout = std::chrono::seconds(5), .ConnectTimeout = std::chrono::seconds(2)});
  // Uses Background() because ctx was cancelled above; the sender's own timeouts bound the
  // request.
  const runtime::WebhookAnswer answer =
      send(Background(), {.URL = fmt::format("http://127.0.0.1:{}/hook", port), .Body = "{}"});
  expect(answer.Status == 0 && !answer.Error.empty(),
         fmt::format("a request to a closed port: no status and a reason (status {}, {})",
                     answer.Status, answer.Error));

  fmt::print("runtime consumer: {}\n", failures == 0 ? "PASS" : "FAIL");
  return failures == 0 ? 0 : 1;
}

// The outbound runners. A relay runner claims outbox events in batches, hands each batch to the
// user's publisher, marks what it published and releases what it did not under the retry policy
// (dead once the attempts are used up), and sleeps on the event waiter between batches. A sender
// runner claims webhook deliveries and sends each (the libcurl sender below, or the user's),
// records the outcome under the claim's token (a late outcome of a claim taken over is refused
// and counted, nothing else), retries under the policy's backoff and dead-letters after its
// attempts. Claims expire: a runner that dies loses nothing, its claims are taken again once
// they expire, as an attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/export.hpp"
#include "velk/runtime/metrics.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/retry_policy.hpp"

namespace velk::runtime {

// ---- relay ----

// Publishes a batch of claimed events; returns one error per event, in the order given (empty
// error: published). Returning fewer errors than events counts the missing ones as failed.
using Publisher =
    std::function<std::vector<Error>(const Context&, const std::vector<storage::RelayEvent>&)>;

struct RelayRunnerOptions {
  std::int64_t Batch = 100;
  // A claim's life: longer than a batch's publish.
  Duration LeaseFor = std::chrono::seconds(60);
  storage::RetryPolicy Retry{};
  // The longest sleep: events due again later (retries, expired claims) announce nothing.
  Duration IdleWait = std::chrono::seconds(1);
  RuntimeMetrics* Metrics = nullptr;
};

struct RelayRunnerStores {
  storage::EventRelayStore* Relay = nullptr;
  std::function<Result<std::unique_ptr<storage::EventWaiter>>(const Context&)> NewWaiter{};
};

// ---- sender ----

struct HttpHeader {
  std::string Name{};
  std::string Value{};
};

// One request of a delivery: the user's Prepare hook says where and what.
struct WebhookRequest {
  std::string URL{};
  std::string Body{};
  std::vector<HttpHeader> Headers{};
};

// The answer to one request: the HTTP status (0 when none came) and, when not 2xx, what went
// wrong.
struct WebhookAnswer {
  std::int64_t Status = 0;
  std::string Error{};
  bool Ok() const noexcept { return Status >= 200 && Status < 300; }
};

using Sender = std::function<WebhookAnswer(const Context&, const WebhookRequest&)>;
// The request of a claimed delivery (URL and body); an error sends nothing and counts as a
// failed attempt.
using RequestMaker =
    std::function<Result<WebhookRequest>(const Context&, const storage::ClaimedDelivery&)>;
// Headers added to each request, after the maker's: given the delivery and the body as sent
// (a signature, say).
using HeaderHook = std::function<std::vector<HttpHeader>(const storage::ClaimedDelivery&,
                                                         const std::string& body)>;

struct CurlSenderOptions {
  // The whole request, connect included.
  Duration Timeout = std::chrono::seconds(10);
  Duration ConnectTimeout = std::chrono::seconds(5);
};

// A libcurl sender: POSTs the body with the headers, follows no redirect, reads the status.
// Thread-safe (one handle per call). curl_global_init must have run (MakeCurlSender runs it).
VELK_EXPORT Sender MakeCurlSender(CurlSenderOptions options = {});

struct SenderRunnerOptions {
  std::int64_t Batch = 10;
  // Longer than a batch of timeouts.
  Duration LeaseFor = std::chrono::seconds(120);
  storage::RetryPolicy Retry{};
  // The pause when nothing is due: deliveries announce nothing.
  Duration IdleWait = std::chrono::seconds(1);
  RequestMaker Prepare{};
  // Absent: MakeCurlSender().
  Sender Send{};
  HeaderHook Headers{};
  RuntimeMetrics* Metrics = nullptr;
};

// Runs on a thread of its own between Start and Stop. Stop cuts the wait short and lets the
// batch in hand finish (each publish or send bounded by its own timeouts).
class VELK_EXPORT RelayRunner {
 public:
  RelayRunner(RelayRunnerStores stores, RelayRunnerOptions options, Publisher publisher);
  ~RelayRunner();
  RelayRunner(const RelayRunner&) = delete;
  RelayRunner& operator=(const RelayRunner&) = delete;
  Error Start(const Context& ctx);
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class VELK_EXPORT SenderRunner {
 public:
  SenderRunner(storage::WebhookQueueStore* queue, SenderRunnerOptions options);
  ~SenderRunner();
  SenderRunner(const SenderRunner&) = delete;
  SenderRunner& operator=(const SenderRunner&) = delete;
  Error Start();
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velk::runtime

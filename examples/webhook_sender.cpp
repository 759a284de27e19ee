// A webhook sender on the runtime: the sender runner claims due deliveries, POSTs each to the
// configured URL with the library's libcurl sender, marks it succeeded on a 2xx answer,
// schedules a retry under the policy on any other answer, an error or a timeout, and
// dead-letters it after the policy's attempts. Claims expire, so a sender that dies mid-send
// loses nothing: its deliveries are claimed again (counted as an attempt) once their claims
// expire, and its late outcome is refused.
//
// Usage: VELK_DATABASE_URL=postgres://... VELK_WEBHOOK_URL=https://... webhook_sender
// Settings (environment): VELK_SENDER_TIMEOUT_MS (10000, the whole request),
// VELK_SENDER_LEASE_MS (60000, longer than a batch of timeouts), VELK_SENDER_BATCH (10),
// VELK_SENDER_MAX_ATTEMPTS (8), VELK_SENDER_BASE_DELAY_MS (1000), VELK_SENDER_MAX_DELAY_MS
// (300000), VELK_SENDER_IDLE_MS (1000, the pause when nothing is due). Stops on SIGTERM or
// SIGINT after the batch in hand.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include <velk/runtime/outbound_runners.hpp>
#include <velk/storage/migration_texts.hpp>
#include <velk/storage/pg_store.hpp>

using namespace velk;
using namespace velk::runtime;

namespace {

std::chrono::milliseconds envMs(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return std::chrono::milliseconds(v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10)
                                                              : fallback);
}

}  // namespace

int main() {
  const char* dsn = std::getenv("VELK_DATABASE_URL");
  const char* url = std::getenv("VELK_WEBHOOK_URL");
  if (dsn == nullptr || *dsn == '\0' || url == nullptr || *url == '\0') {
    std::fprintf(stderr, "webhook_sender: set VELK_DATABASE_URL and VELK_WEBHOOK_URL\n");
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const Context ctx = Background();
  auto opened = storage::NewPgStore(ctx, dsn, storage::InitialMigration());
  if (!opened) {
    std::fprintf(stderr, "webhook_sender: open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  storage::PgStore& store = **opened;
  if (Error err = store.ApplyMigration(ctx, storage::OutboundMigration())) {
    std::fprintf(stderr, "webhook_sender: migrate: %s\n", err.Message().c_str());
    return 1;
  }

  SenderRunner sender(
      store.WebhookQueue(),
      {.Batch = envMs("VELK_SENDER_BATCH", 10).count(),
       .LeaseFor = envMs("VELK_SENDER_LEASE_MS", 60000),
       .Retry = {.BaseDelay = envMs("VELK_SENDER_BASE_DELAY_MS", 1000),
                 .MaxDelay = envMs("VELK_SENDER_MAX_DELAY_MS", 300000),
                 .MaxAttempts = envMs("VELK_SENDER_MAX_ATTEMPTS", 8).count()},
       .IdleWait = envMs("VELK_SENDER_IDLE_MS", 1000),
       // Where a delivery goes and what it says.
       .Prepare = [url](const Context&,
                        const storage::ClaimedDelivery& c) -> Result<WebhookRequest> {
         const core::WebhookDelivery& d = c.Delivery;
         return WebhookRequest{.URL = url,
                               .Body = nlohmann::json{{"delivery_id", d.ID},
                                                      {"event_id", d.EventID},
                                                      {"subscription_id", d.SubscriptionID},
                                                      {"attempt", d.AttemptCount + 1}}
                                           .dump()};
       },
       .Send = MakeCurlSender({.Timeout = envMs("VELK_SENDER_TIMEOUT_MS", 10000)}),
       // Lets the receiver drop a repeat: a delivery is sent again when its outcome was lost.
       .Headers = [](const storage::ClaimedDelivery& c,
                     const std::string&) -> std::vector<HttpHeader> {
         return {{"X-Velk-Delivery", c.Delivery.ID}};
       }});
  if (Error err = sender.Start()) {
    std::fprintf(stderr, "webhook_sender: %s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  sender.Stop();
  return 0;
}

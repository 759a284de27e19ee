// A webhook sender on the runtime: the sender runner claims due deliveries, POSTs each to the
// configured URL with the library's libcurl sender, marks it succeeded on a 2xx answer,
// schedules a retry under the policy on any other answer, an error or a timeout, and
// dead-letters it after the policy's attempts. Claims expire, so a sender that dies mid-send
// loses nothing: its deliveries are claimed again (counted as an attempt) once their claims
// expire, and its late outcome is refused.
//
// Every request is signed (velk/outbound/signing.hpp: webhook-id, webhook-timestamp and
// webhook-signature headers) with the endpoint's secret, which VELK_WEBHOOK_SECRET_REF names
// beside its URL: "env:NAME" or "file:/path", read once at start and never written anywhere. To
// rotate, name the old and the new secret ("env:OLD env:NEW"): each request then carries both
// signatures until the receivers hold the new one and the old is dropped.
//
// Usage: VELK_DATABASE_URL=postgres://... VELK_WEBHOOK_URL=https://...
//        VELK_WEBHOOK_SECRET_REF=file:/run/secrets/hook webhook_sender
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

#include <velk/base/time.hpp>
#include <velk/outbound/signing.hpp>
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
  const char* secretRef = std::getenv("VELK_WEBHOOK_SECRET_REF");
  if (dsn == nullptr || *dsn == '\0' || url == nullptr || *url == '\0' || secretRef == nullptr ||
      *secretRef == '\0') {
    std::fprintf(stderr,
                 "webhook_sender: set VELK_DATABASE_URL, VELK_WEBHOOK_URL and "
                 "VELK_WEBHOOK_SECRET_REF\n");
    return 2;
  }
  // Errors name the reference, never the secret.
  auto secrets = outbound::ResolveSecrets(secretRef);
  if (!secrets) {
    std::fprintf(stderr, "webhook_sender: VELK_WEBHOOK_SECRET_REF: %s\n",
                 secrets.error().Message().c_str());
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
       // Signed at each attempt: the timestamp says when this request was made.
       .Prepare = [url, &secrets](const Context&,
                                  const storage::ClaimedDelivery& c) -> Result<WebhookRequest> {
         const core::WebhookDelivery& d = c.Delivery;
         WebhookRequest req{.URL = url,
                            .Body = nlohmann::json{{"delivery_id", d.ID},
                                                   {"event_id", d.EventID},
                                                   {"subscription_id", d.SubscriptionID},
                                                   {"attempt", d.AttemptCount + 1}}
                                        .dump()};
         auto sig = outbound::Sign(d.ID, Time::Now(), req.Body, *secrets);
         if (!sig) return std::unexpected(sig.error());
         req.Headers = {{std::string(outbound::kIdHeader), sig->Id},
                        {std::string(outbound::kTimestampHeader), sig->Timestamp},
                        {std::string(outbound::kSignatureHeader), sig->Signature}};
         return req;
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

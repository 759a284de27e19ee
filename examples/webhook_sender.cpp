// A webhook sender: claims due deliveries, POSTs each to the configured URL with libcurl, marks
// it succeeded on a 2xx answer, schedules a retry with the retry policy on any other answer, an
// error or a timeout, and dead-letters it after the policy's attempts. Claims expire, so a
// sender that dies mid-send loses nothing: its deliveries are claimed again (counted as an
// attempt) once their claims expire, and its late outcome would be refused. Deliveries that the
// contract's pick left in "sending" are rescued as they go stale.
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
// (300000), VELK_SENDER_IDLE_MS (1000, the pause when nothing is due), VELK_SENDER_STALLED_MS
// (600000, the age at which an unclaimed "sending" delivery is rescued). Stops on SIGTERM or
// SIGINT after the delivery in hand.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <velk/outbound/signing.hpp>
#include <velk/storage/migration_texts.hpp>
#include <velk/storage/pg_store.hpp>
#include <velk/storage/retry_policy.hpp>

using namespace velk;
using namespace velk::storage;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_stop{false};

long envInt(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

void logError(const char* what, const std::string& text) {
  std::fprintf(stderr, "webhook_sender: %s: %s\n", what, text.c_str());
}

// The answer to one POST: the HTTP status (0 when none came) and, unless 2xx, what went wrong.
struct Answer {
  long status = 0;
  std::string error;
  bool ok() const { return status >= 200 && status < 300; }
};

size_t discardBody(char*, size_t size, size_t n, void*) {
  return size * n;
}

Answer post(CURL* curl, const std::string& url, const core::WebhookDelivery& d,
            const std::vector<outbound::Secret>& secrets, long timeoutMs) {
  const std::string body = nlohmann::json{
      {"delivery_id", d.ID},
      {"event_id", d.EventID},
      {"subscription_id", d.SubscriptionID},
      {"attempt",
       d.AttemptCount + 1}}.dump();
  // Signed at each attempt: the timestamp says when this request was made.
  auto sig = outbound::Sign(d.ID, Time::Now(), body, secrets);
  if (!sig) return {.status = 0, .error = "cannot sign: " + sig.error().Message()};
  curl_easy_reset(curl);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // Lets the receiver drop a repeat: a delivery is sent again when its outcome was lost.
  headers = curl_slist_append(headers, fmt::format("X-Velk-Delivery: {}", d.ID).c_str());
  headers = curl_slist_append(headers, fmt::format("{}: {}", outbound::kIdHeader, sig->Id).c_str());
  headers = curl_slist_append(
      headers, fmt::format("{}: {}", outbound::kTimestampHeader, sig->Timestamp).c_str());
  headers = curl_slist_append(
      headers, fmt::format("{}: {}", outbound::kSignatureHeader, sig->Signature).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  Answer answer;
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    if (!answer.ok()) answer.error = fmt::format("HTTP {}", answer.status);
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  return answer;
}

// The outcome of an attempt under the policy: success, a retry after a jittered backoff, or
// dead once the attempts are used up.
DeliveryOutcome outcomeOf(const Answer& a, const ClaimedDelivery& c, const RetryPolicy& policy,
                          Time now) {
  if (a.ok()) {
    return {.Status = core::WebhookDeliveryStatus::Succeeded(), .StatusCode = a.status};
  }
  const std::int64_t failed = c.Delivery.AttemptCount + 1;
  if (policy.Exhausted(failed)) {
    return {.Status = DeadDeliveryStatus(), .StatusCode = a.status, .LastError = a.error};
  }
  return {.Status = core::WebhookDeliveryStatus::Retryable(),
          .StatusCode = a.status,
          .LastError = a.error,
          .NextAttemptAt = now.Add(policy.Backoff(failed, JitterUnit()))};
}

}  // namespace

int main() {
  const char* dsn = std::getenv("VELK_DATABASE_URL");
  const char* url = std::getenv("VELK_WEBHOOK_URL");
  const char* secretRef = std::getenv("VELK_WEBHOOK_SECRET_REF");
  if (dsn == nullptr || *dsn == '\0' || url == nullptr || *url == '\0' || secretRef == nullptr) {
    std::fprintf(stderr,
                 "webhook_sender: set VELK_DATABASE_URL, VELK_WEBHOOK_URL and "
                 "VELK_WEBHOOK_SECRET_REF\n");
    return 2;
  }
  auto secrets = outbound::ResolveSecrets(secretRef);
  if (!secrets) {
    logError("VELK_WEBHOOK_SECRET_REF", secrets.error().Message());
    return 2;
  }
  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });
  const long timeoutMs = envInt("VELK_SENDER_TIMEOUT_MS", 10000);
  const Duration lease = std::chrono::milliseconds(envInt("VELK_SENDER_LEASE_MS", 60000));
  const long batch = envInt("VELK_SENDER_BATCH", 10);
  const auto idle = std::chrono::milliseconds(envInt("VELK_SENDER_IDLE_MS", 1000));
  const Duration stalled = std::chrono::milliseconds(envInt("VELK_SENDER_STALLED_MS", 600000));
  const RetryPolicy policy{
      .BaseDelay = std::chrono::milliseconds(envInt("VELK_SENDER_BASE_DELAY_MS", 1000)),
      .MaxDelay = std::chrono::milliseconds(envInt("VELK_SENDER_MAX_DELAY_MS", 300000)),
      .MaxAttempts = envInt("VELK_SENDER_MAX_ATTEMPTS", 8)};
  if (Error err = policy.Validate()) {
    logError("settings", err.Message());
    return 2;
  }

  const Context ctx = Background();
  auto opened = NewPgStore(ctx, dsn, InitialMigration());
  if (!opened) {
    logError("open", opened.error().Message());
    return 1;
  }
  PgStore& store = **opened;
  if (Error err = store.ApplyMigration(ctx, OutboundMigration())) {
    logError("migrate", err.Message());
    return 1;
  }
  WebhookQueueStore& queue = *store.WebhookQueue();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    logError("curl", "global init failed");
    return 1;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    logError("curl", "easy init failed");
    return 1;
  }

  while (!g_stop) {
    const Time now = Time::Now();
    if (auto r =
            queue.RescueStalledDeliveries(ctx, now.Add(-stalled), now, 100, policy.MaxAttempts);
        !r) {
      logError("rescue", r.error().Message());
    }
    auto claimed = queue.ClaimDeliveries(
        ctx, {.Now = now, .LeaseFor = lease, .Limit = batch, .MaxAttempts = policy.MaxAttempts});
    if (!claimed) logError("claim", claimed.error().Message());
    if (!claimed || claimed->empty()) {
      for (auto slept = 0ms; slept < idle && !g_stop; slept += 50ms) {
        std::this_thread::sleep_for(50ms);
      }
      continue;
    }
    for (const ClaimedDelivery& c : *claimed) {
      if (g_stop) break;  // the rest comes back to a sender when the claims expire
      const Answer answer = post(curl, url, c.Delivery, *secrets, timeoutMs);
      const Time end = Time::Now();
      // Refused when this sender was too slow and the claim was taken over: the other sender's
      // outcome stands.
      if (auto r = queue.RecordClaimedOutcome(ctx, c.Claim, outcomeOf(answer, c, policy, end), end);
          !r) {
        logError("outcome", r.error().Message());
      }
    }
  }
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}

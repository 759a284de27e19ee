// An outbox relay: claims appended events in batches, publishes each through a callback, marks
// the published ones in one statement, releases the failed ones with a backoff (dead letters
// after the policy's attempts), and with nothing to claim sleeps on the event waiter instead of
// polling. Any number of relays may run at once: each event is published by one of them, again
// only when a relay died after publishing it and before marking it.
//
// The callback here writes each event as one JSON line to standard output (a stand-in for a
// broker). Usage: VELK_DATABASE_URL=postgres://... relay
// Settings (environment): VELK_RELAY_BATCH (100), VELK_RELAY_LEASE_MS (30000),
// VELK_RELAY_PUBLISH_DELAY_MS (0: a pause before each publish, to watch a relay mid-batch),
// VELK_RELAY_EXIT_WHEN_IDLE (exit once a claim finds nothing, instead of waiting).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

void logError(const char* what, const Error& err) {
  std::fprintf(stderr, "relay: %s: %s\n", what, err.Message().c_str());
}

// Publishes one event; false when it could not. Here: one JSON line on standard output.
bool publish(const OperationEvent& ev) {
  const nlohmann::json line = {
      {"id", ev.Event.ID},
      {"operation_id", ev.OperationID},
      {"type", ev.Event.Type},
      {"subject", ev.Event.Subject},
      {"payload", nlohmann::json::parse(ev.Event.Payload, nullptr, false)}};
  const std::string text = line.dump() + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

}  // namespace

int main() {
  const char* dsn = std::getenv("VELK_DATABASE_URL");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr, "relay: set VELK_DATABASE_URL\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });
  const long batch = envInt("VELK_RELAY_BATCH", 100);
  const Duration lease = std::chrono::milliseconds(envInt("VELK_RELAY_LEASE_MS", 30000));
  const auto publishDelay = std::chrono::milliseconds(envInt("VELK_RELAY_PUBLISH_DELAY_MS", 0));
  const bool exitWhenIdle = envInt("VELK_RELAY_EXIT_WHEN_IDLE", 0) != 0;
  const RetryPolicy policy{.BaseDelay = 1s, .MaxDelay = 5min, .MaxAttempts = 10};

  const Context ctx = Background();
  auto opened = NewPgStore(ctx, dsn, InitialMigration());
  if (!opened) {
    logError("open", opened.error());
    return 1;
  }
  PgStore& store = **opened;
  if (Error err = store.ApplyMigration(ctx, OutboundMigration())) {
    logError("migrate", err);
    return 1;
  }
  // Made before the first claim, so that no append falls between the two.
  auto waiter = store.NewEventWaiter(ctx);
  if (!waiter) {
    logError("waiter", waiter.error());
    return 1;
  }
  EventRelayStore& relay = *store.EventRelay();

  while (!g_stop) {
    auto claimed = relay.ClaimEvents(
        ctx,
        {.Now = Time::Now(), .LeaseFor = lease, .Limit = batch, .MaxAttempts = policy.MaxAttempts});
    if (!claimed) logError("claim", claimed.error());
    if (!claimed || claimed->empty()) {
      if (exitWhenIdle && claimed) break;
      // Appends wake the waiter; retries and other relays' expired claims come due without an
      // announcement, hence the deadline.
      auto [wait, cancel] = WithTimeout(ctx, 5s);
      const Error err = (*waiter)->Wait(wait);
      cancel();
      if (err && !Is(err, ErrDeadlineExceeded)) logError("wait", err);
      continue;
    }

    std::vector<EventClaim> published;
    for (const RelayEvent& ev : *claimed) {
      if (publishDelay.count() > 0) std::this_thread::sleep_for(publishDelay);
      if (publish(ev.Event)) {
        published.push_back(ev.Claim);
        continue;
      }
      const std::int64_t failed = ev.AttemptCount + 1;
      const EventRetry retry{.LastError = "publish failed",
                             .NextAttemptAt = Time::Now().Add(policy.Backoff(failed, JitterUnit())),
                             .MaxAttempts = policy.MaxAttempts};
      if (auto r = relay.ReleaseEventClaim(ctx, ev.Claim, retry, Time::Now()); !r) {
        logError("release", r.error());
      }
    }
    // One statement for the batch, repeated when its answer is lost (the marks are fenced, so a
    // repeat marks nothing twice: what the lost attempt marked comes back refused as already
    // published). Any other refusal means the claim was taken over after it expired (this relay
    // was too slow) and the event may be published twice: lengthen the lease.
    auto marked = relay.MarkEventsPublished(ctx, published, Time::Now());
    for (int retry = 0; !marked && retry < 3; ++retry) {
      logError("mark", marked.error());
      marked = relay.MarkEventsPublished(ctx, published, Time::Now());
    }
    if (!marked) continue;
    for (const RefusedEventClaim& r : marked->Refused) logError("mark refused", r.Reason);
  }
  return 0;
}

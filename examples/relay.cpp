// An outbox relay on the runtime: the relay runner claims appended events in batches, hands each
// batch to the publisher below, marks the published ones in one statement, releases the failed
// ones with a backoff (dead letters after the policy's attempts) and sleeps on the event waiter
// when nothing is due. Any number of relays may run at once: each event is published by one of
// them, again only when a relay died after publishing it and before marking it.
//
// The publisher here writes each event as one JSON line to standard output (a stand-in for a
// broker). Usage: VELK_DATABASE_URL=postgres://... relay
// Settings (environment): VELK_RELAY_BATCH (100), VELK_RELAY_LEASE_MS (30000),
// VELK_RELAY_PUBLISH_DELAY_MS (0: a pause before each publish, to watch a relay mid-batch).
// SIGINT or SIGTERM stops it after the batch in hand.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <velk/runtime/outbound_runners.hpp>
#include <velk/storage/migration_texts.hpp>
#include <velk/storage/pg_store.hpp>

using namespace velk;
using namespace velk::runtime;
using namespace std::chrono_literals;

namespace {

long envInt(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// Publishes one event: one JSON line on standard output.
Error publish(const storage::OperationEvent& ev) {
  const nlohmann::json line = {
      {"id", ev.Event.ID},
      {"operation_id", ev.OperationID},
      {"type", ev.Event.Type},
      {"subject", ev.Event.Subject},
      {"payload", nlohmann::json::parse(ev.Event.Payload, nullptr, false)}};
  const std::string text = line.dump() + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Errorf("write to standard output failed");
  }
  return {};
}

}  // namespace

int main() {
  const char* dsn = std::getenv("VELK_DATABASE_URL");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr, "relay: set VELK_DATABASE_URL\n");
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const auto publishDelay = std::chrono::milliseconds(envInt("VELK_RELAY_PUBLISH_DELAY_MS", 0));

  const Context ctx = Background();
  auto opened = storage::NewPgStore(ctx, dsn, storage::InitialMigration());
  if (!opened) {
    std::fprintf(stderr, "relay: open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  storage::PgStore& store = **opened;
  if (Error err = store.ApplyMigration(ctx, storage::OutboundMigration())) {
    std::fprintf(stderr, "relay: migrate: %s\n", err.Message().c_str());
    return 1;
  }

  RelayRunner relay({.Relay = store.EventRelay(),
                     .NewWaiter = [&store](const Context& c) { return store.NewEventWaiter(c); }},
                    {.Batch = envInt("VELK_RELAY_BATCH", 100),
                     .LeaseFor = std::chrono::milliseconds(envInt("VELK_RELAY_LEASE_MS", 30000)),
                     .Retry = {.BaseDelay = 1s, .MaxDelay = 5min, .MaxAttempts = 10}},
                    [&](const Context&, const std::vector<storage::RelayEvent>& batch) {
                      std::vector<Error> results;
                      for (const storage::RelayEvent& ev : batch) {
                        if (publishDelay.count() > 0) std::this_thread::sleep_for(publishDelay);
                        results.push_back(publish(ev.Event));
                      }
                      return results;
                    });
  if (Error err = relay.Start(ctx)) {
    std::fprintf(stderr, "relay: %s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  relay.Stop();
  return 0;
}

// A worker that claims a batch and then hangs on to it, for the test that kills a worker
// process holding a batch: reads VELK_CLAIMER_DSN, VELK_CLAIMER_LIMIT and VELK_CLAIMER_WORKER,
// claims once at the current instant, prints "claimed <id> <attempt>" for each claim and
// "held", and sleeps until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "velk/storage/lifecycle.hpp"
#include "velk/storage/pg_store.hpp"

int main() {
  using namespace velk;
  const char* dsn = std::getenv("VELK_CLAIMER_DSN");
  const char* limit = std::getenv("VELK_CLAIMER_LIMIT");
  const char* worker = std::getenv("VELK_CLAIMER_WORKER");
  if (dsn == nullptr || limit == nullptr || worker == nullptr) {
    std::fprintf(stderr, "claimer: VELK_CLAIMER_DSN, _LIMIT and _WORKER are required\n");
    return 2;
  }
  const Context ctx = Background();
  auto store = storage::NewPgStore(ctx, dsn, "");
  if (!store) {
    std::fprintf(stderr, "claimer: %s\n", store.error().Message().c_str());
    return 1;
  }
  auto claims = (*store)->OperationLifecycle()->ClaimOperations(
      ctx, {.Now = Time::Now(), .Limit = std::atoll(limit), .Worker = worker});
  if (!claims) {
    std::fprintf(stderr, "claimer: %s\n", claims.error().Message().c_str());
    return 1;
  }
  for (const auto& c : *claims) {
    std::printf("claimed %s %lld\n", c.Claim.ID.c_str(), static_cast<long long>(c.Claim.Attempt));
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

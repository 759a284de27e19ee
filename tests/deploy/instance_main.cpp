// One instance of the service, as the many-instances test starts it: its own process and its
// own pool. Usage: velk_instance DSN START_AT_UNIX_MS WORKERS OUT_FILE
// Waits until START_AT (so that several instances start at the same moment), applies the schema
// as every start does, then (WORKERS > 0) claims queued operations on WORKERS threads until the
// queue is empty, succeeding each, and writes the ids it claimed to OUT_FILE, one a line.
// Exit status 0 on success; errors go to standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/time.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

int main(int argc, char** argv) {
  using namespace velk;
  if (argc != 5) {
    std::fprintf(stderr, "usage: velk_instance DSN START_AT_UNIX_MS WORKERS OUT_FILE\n");
    return 2;
  }
  const std::string dsn = argv[1];
  const auto startAt = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(std::strtoll(argv[2], nullptr, 10)));
  const int workers = std::atoi(argv[3]);
  std::this_thread::sleep_until(startAt);

  auto opened = storage::NewPgStore(Background(), dsn, storage::InitialMigration());
  if (!opened) {
    std::fprintf(stderr, "start: %s\n", opened.error().Message().c_str());
    return 1;
  }
  auto store = std::move(*opened);
  std::mutex mu;
  std::vector<std::string> claimed;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        auto& ops = *store->Operations();
        while (!failed) {
          auto got = ops.PickQueuedOperation(Background(), Time::Now());
          if (!got) {
            std::fprintf(stderr, "pick: %s\n", got.error().Message().c_str());
            failed = true;
            return;
          }
          if (!got->has_value()) return;
          {
            std::lock_guard lock(mu);
            claimed.push_back((*got)->ID);
          }
          auto done = ops.SucceedOperation(Background(), (*got)->ID, Time::Now());
          if (!done) {
            std::fprintf(stderr, "succeed: %s\n", done.error().Message().c_str());
            failed = true;
            return;
          }
        }
      });
    }
  }
  std::ofstream out(argv[4]);
  for (const std::string& id : claimed) out << id << '\n';
  out.close();
  return failed || !out ? 1 : 0;
}

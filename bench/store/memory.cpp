// Section 6, memory: the resident size after 10,000 and after 1,000,000 store calls.
#include "bench/store/harness.hpp"

namespace storebench {

namespace {

// The second field of statm counts resident pages, so it is scaled by the page size in KiB: with
// 4,096-byte pages, 2,500 pages give 2,500 * 4 = 10,000 KiB.
long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `total` GetOperation calls spread over `threads` threads.
void GetCalls(std::int64_t total, int threads) {
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      OperationStore* ops = g_store->Operations();
      // The threads share one counter, so no index is run twice and the total is exact; each
      // thread stops on its first index at or past it. A miss only sets the flag, and the process
      // dies after the joins.
      for (std::int64_t i = next++; i < total; i = next++) {
        if (!ops->GetOperation(Background(), fmt::format("g{}", i % 1000))) failed = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) Die("memory: a GetOperation call failed");
}

}  // namespace

void RunMemory() {
  Sql("TRUNCATE operations");
  InsertQueued(1000, "g");
  Sql("VACUUM ANALYZE operations");
  constexpr int kThreads = 4;
  GetCalls(10000, kThreads);
  const long early = RssKiB();
  const auto t0 = std::chrono::steady_clock::now();
  // These calls come on top of the first 10,000, which makes 1,000,000 for the late reading.
  GetCalls(990000, kThreads);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long late = RssKiB();
  std::printf("memory: RSS %ld KiB after 10,000 calls, %ld KiB after 1,000,000 (%.1f s)\n", early,
              late, secs);
  const double ratio = static_cast<double>(late) / static_cast<double>(early);
  g_lines.push_back({"memory", "GetOperation calls", kThreads, static_cast<double>(late),
                     static_cast<double>(early), ratio, "< 1.05", ratio < 1.05});
}

}  // namespace storebench

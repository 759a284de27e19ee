// Shared pieces of the fault tests: a store on a private schema whose connections carry an
// application name of their own, a thread that terminates those connections' backends, and a
// clock for the longest call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::faults {

using namespace std::chrono_literals;

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The schema's connection string plus extra parameters.
inline std::string DSNWith(const velk::testing::PgSchema& schema, std::string_view extra) {
  std::string dsn = schema.DSN();
  dsn += dsn.find('?') == std::string::npos ? '?' : '&';
  dsn += extra;
  return dsn;
}

// Terminates, every 10 to 50 ms, one random backend whose application_name is `app`, through
// the admin pool (whose connections carry no such name). Stop waits until every terminated
// backend has exited, so that afterwards none is still on its way out. Stops on destruction.
class BackendKiller {
 public:
  BackendKiller(pg::Pool& admin, std::string app) : admin_(admin), app_(std::move(app)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~BackendKiller() { Stop(); }
  BackendKiller(const BackendKiller&) = delete;
  BackendKiller& operator=(const BackendKiller&) = delete;

  // Afterwards the pool's idle connections have also been idle past the pool's liveness-check
  // threshold (a millisecond), so a connection whose backend was killed is seen as gone.
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    if (!pids_.empty()) {
      std::int64_t alive = -1;
      for (int i = 0; i < 500 && alive != 0; ++i) {
        const Error err = admin_
                              .QueryRow(Background(),
                                        "SELECT count(*) FROM pg_stat_activity WHERE pid = "
                                        "ANY(string_to_array($1, ',')::int[])",
                                        {pids_})
                              .Scan({&alive});
        EXPECT_FALSE(err) << err.Message();
        if (alive != 0) std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(alive, 0) << "terminated backends still running";
    }
    std::this_thread::sleep_for(5ms);
  }
  int kills() const { return kills_.load(); }
  int failures() const { return failures_.load(); }

 private:
  void run(std::stop_token stop) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pause(10, 50);
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
      std::int64_t pid = 0;
      const Error err =
          admin_
              .QueryRow(
                  Background(),
                  "SELECT coalesce(max(pid) FILTER (WHERE pg_terminate_backend(pid)), 0)::bigint "
                  "FROM (SELECT pid FROM pg_stat_activity WHERE application_name=$1 "
                  "AND pid <> pg_backend_pid() ORDER BY random() LIMIT 1) AS t",
                  {app_})
              .Scan({&pid});
      if (err) {
        failures_.fetch_add(1);
      } else if (pid != 0) {
        kills_.fetch_add(1);
        if (!pids_.empty()) pids_ += ',';
        pids_ += std::to_string(pid);
      }
    }
  }

  pg::Pool& admin_;
  std::string app_;
  std::atomic<int> kills_{0};
  std::atomic<int> failures_{0};
  std::string pids_;  // written by the killer thread only, read after it is joined
  std::jthread thread_;
};

// Runs `call` under a context with `deadline` and records by how much the longest call
// outlasted its deadline.
class CallClock {
 public:
  explicit CallClock(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  template <typename F>
  auto operator()(F&& call) {
    auto [ctx, cancel] = WithTimeout(Background(), deadline_);
    const auto start = std::chrono::steady_clock::now();
    auto result = call(ctx);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    cancel();
    std::int64_t ms = took.count();
    std::int64_t prev = longest_.load();
    while (ms > prev && !longest_.compare_exchange_weak(prev, ms)) {
    }
    return result;
  }
  std::chrono::milliseconds longest() const { return std::chrono::milliseconds(longest_.load()); }
  std::chrono::milliseconds deadline() const { return deadline_; }

 private:
  std::chrono::milliseconds deadline_;
  std::atomic<std::int64_t> longest_{0};
};

}  // namespace velk::faults

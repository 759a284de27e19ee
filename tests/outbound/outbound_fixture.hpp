// Shared pieces of the outbound process tests: the example programs (found beside the build
// tree's examples folder at run time), a child process whose standard output is read line by
// line, and a schema with the outbound migration.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/storage/store_fixture.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"

extern char** environ;

namespace velk::outbound {

using namespace std::chrono_literals;

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// An example program of this build: build/examples/NAME, from build/tests/outbound/. Found at
// run time, so that no object holds the path of the tree it was built in.
inline std::string ExamplePath(const std::string& name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  return (self.parent_path().parent_path().parent_path() / "examples" / name).string();
}

// A program run with extra environment variables; its standard output is collected line by
// line, its standard error goes to the test's. Killed (SIGKILL) and reaped on destruction if
// still running.
class Child {
 public:
  Child(const std::string& path, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> texts;
    for (const auto& [k, v] : all) texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(rc);
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    reader_ = std::thread([this, fd = fds[0]] { read(fd); });
  }
  ~Child() {
    if (pid_ > 0 && !exited_) Kill(SIGKILL);
    Wait(10s);
    if (reader_.joinable()) reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Kill(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // Waits up to `limit` for the program to end; its wait status, or -1 while it runs.
  int Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
      if (got == pid_) {
        exited_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  // The lines written so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until at least `n` lines were written, or `limit` passed; true when they were.
  bool WaitForLines(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n || eof_; }) &&
           lines_.size() >= n;
  }

 private:
  void read(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// A private schema with the initial and outbound migrations, a store on it, and counts.
class OutboundProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    auto store = storage::NewPgStore(ctx_, schema_.DSN(), velk::testing::InitialMigration());
    ASSERT_TRUE(store) << errorOf(store).Message();
    store_ = std::move(*store);
    ASSERT_FALSE(store_->ApplyMigration(ctx_, storage::OutboundMigration()));
  }

  std::int64_t count(const std::string& fromWhere) {
    std::int64_t n = -1;
    const Error err = schema_.admin()
                          .QueryRow(ctx_, fmt::format("SELECT count(*) FROM \"{}\".{}",
                                                      schema_.name(), fromWhere))
                          .Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  void exec(const std::string& sql) {
    auto r = schema_.admin().Exec(ctx_, sql);
    ASSERT_TRUE(r) << errorOf(r).Message();
  }

  // Polls `done` every 50 ms until it holds or `limit` passes; true when it held.
  template <typename F>
  bool eventually(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  const Context ctx_ = Background();
  velk::testing::PgSchema schema_;
  std::unique_ptr<storage::PgStore> store_;
};

}  // namespace velk::outbound

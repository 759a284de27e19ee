// A program started by a test: stopped with SIGTERM (then SIGKILL) and reaped on destruction,
// so that every process a test starts, it stops.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velk::testsupport {

using namespace std::chrono_literals;

// A child process, stopped with SIGTERM (then SIGKILL) and reaped on destruction. Its standard
// error goes to `errPath` when given (else stays the test's), its standard output to `outPath`
// (else /dev/null).
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& errPath = "",
                 const std::string& outPath = "") {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      // Quiet: the server logs go to a file of their own where they matter.
      std::freopen(outPath.empty() ? "/dev/null" : outPath.c_str(), "w", stdout);
      if (!errPath.empty()) std::freopen(errPath.c_str(), "w", stderr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  // Waits up to `limit` for the process to end by itself: its exit status, or none while it
  // still runs.
  std::optional<int> Exited(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace velk::testsupport

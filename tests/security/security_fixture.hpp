// Shared pieces of the security tests: connection strings for another role or with TLS, the
// programs of this build (velkctl, the exporter) run as processes, and a scrape of the
// exporter.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "tests/child_process.hpp"
#include "tests/pg/pg_fixture.hpp"

namespace velk::security {

using namespace std::chrono_literals;

// A program of this build, found from build/tests/security/ at run time, so that no object
// holds the path of the tree it was built in.
inline std::string BuildPath(const std::filesystem::path& relative) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return relative.filename().string();
  return (self.parent_path().parent_path().parent_path() / relative).string();
}
inline std::string VelkctlPath() {
  return BuildPath("tools/velkctl/velkctl");
}
inline std::string ExporterPath() {
  return BuildPath("services/core/cmd/exporter/velk_exporter");
}

// `url` (postgres://user:password@host...) with another user and password.
inline std::string URLAs(const std::string& url, const std::string& user,
                         const std::string& password) {
  const auto scheme = url.find("://");
  const auto at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos) {
    ADD_FAILURE() << "not a URL with user information";
    return url;
  }
  return url.substr(0, scheme + 3) + user + ":" + password + url.substr(at);
}

// `url` with one query parameter replaced (or appended when absent).
inline std::string URLSet(std::string url, const std::string& key, const std::string& value) {
  const auto q = url.find('?');
  if (q != std::string::npos) {
    for (auto at = url.find(key + "=", q); at != std::string::npos;
         at = url.find(key + "=", at + 1)) {
      if (url[at - 1] != '?' && url[at - 1] != '&') continue;
      const auto end = url.find('&', at);
      url.replace(at, end == std::string::npos ? std::string::npos : end - at, key + "=" + value);
      return url;
    }
  }
  return url + (q == std::string::npos ? "?" : "&") + key + "=" + value;
}

// The output (standard output and error together) and exit status of a command line.
struct Ran {
  std::string out;
  int code = -1;
};
inline Ran RunShell(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) r.out += buf.data();
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// `text` in single quotes for the shell.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A child process with its output discarded, stopped with SIGTERM (then SIGKILL) and reaped on
// destruction.
class Child : public testsupport::Child {
 public:
  explicit Child(std::vector<std::string> argv)
      : testsupport::Child(std::move(argv), "/dev/null") {}
};

// The exporter's /metrics on 127.0.0.1:port, tried until it answers or `limit` passes; empty
// when it never did.
inline std::string ScrapeMetrics(int port, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    c.set_read_timeout(10);
    if (auto res = c.Get("/metrics"); res && res->status == 200) return res->body;
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

}  // namespace velk::security

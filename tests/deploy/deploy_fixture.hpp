// Shared pieces of the deployment tests, which start components of their own: a shell runner,
// a free local port, a private directory, a PostgreSQL server of the test's own and a
// transaction-pooling proxy. Each is removed on destruction. Server programs refuse to run as
// root, so as root they run as the postgres account (which the server package creates).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velk::deploy {

using namespace std::chrono_literals;

inline constexpr std::string_view kPgBin = "/usr/lib/postgresql/15/bin";

// Runs a shell command; returns its output and whether it exited with 0.
inline std::pair<std::string, bool> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", false};
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  return {out, ::pclose(p) == 0};
}

// The prefix that runs a server program under an account it accepts.
inline std::string AsServerUser() {
  return ::geteuid() == 0 ? "runuser -u postgres -- " : "";
}

// A local TCP port nobody listens on right now.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// True once something accepts TCP connections on the port (waits up to `limit`).
inline bool WaitListening(int port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A private directory, writable by the server account; removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/velk_deploy_XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    if (!path_.empty() && ::geteuid() == 0) Sh("chown postgres: " + path_);
  }
  ~TempDir() {
    if (!path_.empty()) Sh("rm -rf " + path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A PostgreSQL server of the test's own: a fresh cluster on a free port, trust authentication
// for the user "velk" on 127.0.0.1; stopped and removed on destruction.
class Server {
 public:
  Server() {
    port_ = FreePort();
    auto [out, ok] = Sh(fmt::format(
        "{}{}/initdb -D {}/data -U velk -A trust -E UTF8 --locale=C --no-sync --no-instructions",
        AsServerUser(), kPgBin, dir_.path()));
    if (!ok) error_ = "initdb: " + out;
    if (ok) Start();
  }
  ~Server() {
    if (!error_.empty() && !started_) return;
    Sh(fmt::format("{}{}/pg_ctl -D {}/data -m immediate -w stop", AsServerUser(), kPgBin,
                   dir_.path()));
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Start() {
    const std::string& d = dir_.path();
    auto [out, ok] =
        Sh(fmt::format("{}{}/pg_ctl -D {}/data -l {}/log -w -t 30 -o \"-p {} -k {} "
                       "-c listen_addresses=127.0.0.1 -c fsync=off\" start",
                       AsServerUser(), kPgBin, d, d, port_, d));
    if (!ok) error_ = "pg_ctl start: " + out;
    started_ = started_ || ok;
    return ok;
  }
  // A fast shutdown: sessions are ended, the port closes.
  bool Stop() {
    auto [out, ok] = Sh(
        fmt::format("{}{}/pg_ctl -D {}/data -m fast -w stop", AsServerUser(), kPgBin, dir_.path()));
    if (!ok) error_ = "pg_ctl stop: " + out;
    return ok;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // A keyword/value connection string to this server alone.
  std::string DSN() const {
    return fmt::format("host=127.0.0.1 port={} user=velk dbname=postgres sslmode=disable", port_);
  }

 private:
  TempDir dir_;
  int port_ = 0;
  bool started_ = false;
  std::string error_;
};

// A transaction-pooling proxy in front of one server: `server_pool` server sessions shared by
// every client of database "velk" and user `user` (whose password the proxy needs to log in).
// Clients connect without a password. Stopped and removed on destruction.
class Pooler {
 public:
  Pooler(const std::string& serverHost, int serverPort, const std::string& serverDB,
         const std::string& user, const std::string& password, int serverPool) {
    port_ = FreePort();
    const std::string d = dir_.path();
    {
      std::ofstream users(d + "/users.txt");
      users << fmt::format("\"{}\" \"{}\"\n", user, password);
      std::ofstream ini(d + "/pooler.ini");
      // options: the client's run-time settings would pin a server session to it; the proxy
      // cannot carry them, and ignoring them is the documented way to let such clients in.
      ini << fmt::format(
          "[databases]\n"
          "velk = host={} port={} dbname={} user={}\n"
          "[pgbouncer]\n"
          "listen_addr = 127.0.0.1\nlisten_port = {}\nunix_socket_dir =\n"
          "auth_type = trust\nauth_file = {}/users.txt\n"
          "pool_mode = transaction\ndefault_pool_size = {}\nmin_pool_size = 0\n"
          "reserve_pool_size = 0\nmax_client_conn = 200\n"
          "ignore_startup_parameters = options\n"
          "logfile = {}/pooler.log\npidfile = {}/pooler.pid\n",
          serverHost, serverPort, serverDB, user, port_, d, serverPool, d, d);
    }
    if (::geteuid() == 0) Sh("chown -R postgres: " + d);
    auto [out, ok] = Sh(fmt::format("{}/usr/sbin/pgbouncer -d {}/pooler.ini", AsServerUser(), d));
    if (!ok) {
      error_ = "pgbouncer: " + out;
    } else if (!WaitListening(port_, 10s)) {
      error_ = "pgbouncer does not listen: " + Sh("cat " + d + "/pooler.log").first;
    }
  }
  ~Pooler() {
    // The proxy this fixture started, by the process id it wrote.
    std::ifstream pidfile(dir_.path() + "/pooler.pid");
    long pid = 0;
    if (pidfile >> pid && pid > 1) {
      Sh(fmt::format("kill {}", pid));
      for (int i = 0; i < 100 && Sh(fmt::format("kill -0 {}", pid)).second; ++i) {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::string error_;
};

}  // namespace velk::deploy

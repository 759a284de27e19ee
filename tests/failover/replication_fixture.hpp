// Replicated PostgreSQL of the failover tests' own, on 127.0.0.1 and in private directories,
// everything stopped and removed on destruction (also when a test fails half way):
// - ReplicatedPair: a primary and a physical standby made from it with pg_basebackup -R,
//   streaming through a replication slot, asynchronous or synchronous (the primary's
//   synchronous_standby_names names the standby, synchronous_commit = on). The failover is
//   done by hand: the primary stopped with pg_ctl stop -m immediate, the standby promoted.
// - ManagedPair: a pg_auto_failover monitor and two nodes (pg_autoctl, from the
//   postgresql-15-auto-failover package); the primary node is killed (its keeper and its
//   server) and the manager promotes the secondary.
// Both implement Cluster, which the load run of failover_load.hpp drives.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "tests/deploy/deploy_fixture.hpp"

namespace velk::failover {

using namespace std::chrono_literals;
using deploy::AsServerUser;
using deploy::FreePort;
using deploy::kPgBin;
using deploy::Sh;
using deploy::TempDir;

using Clock = std::chrono::steady_clock;

// What the load run needs of a replicated database.
class Cluster {
 public:
  virtual ~Cluster() = default;
  // Empty when the cluster is up and replicating; otherwise what went wrong.
  virtual const std::string& error() const = 0;
  // The one connection string every client uses: both hosts, a writable session wanted.
  virtual std::string ClientDSN(int connectTimeoutSeconds, int poolMaxConns) const = 0;
  // Makes the primary die; returns once it is dead (no longer accepts connections).
  virtual bool KillPrimary() = 0;
  // Whatever the failover needs after the primary's death: a promotion by hand, or nothing
  // (a manager promotes by itself). Called right after KillPrimary, while the load goes on.
  virtual bool AfterDeath() = 0;
  // A connection string to the server that is primary after the failover, alone.
  virtual std::string NewPrimaryDSN() const = 0;
  // A few words on how the failover went (what the manager did, and when).
  virtual std::string Note() const { return {}; }
};

inline std::string HostDSN(int port) {
  return fmt::format("host=127.0.0.1 port={} user=velk dbname=postgres sslmode=disable", port);
}

inline std::string TwoHostDSN(int first, int second, int connectTimeoutSeconds, int poolMaxConns) {
  return fmt::format(
      "host=127.0.0.1,127.0.0.1 port={},{} user=velk dbname=postgres sslmode=disable "
      "target_session_attrs=read-write connect_timeout={} pool_max_conns={}",
      first, second, connectTimeoutSeconds, poolMaxConns);
}

// Runs `sql` through psql on a server of the fixture's own; returns the unaligned output.
inline std::pair<std::string, bool> Psql(int port, const std::string& sql,
                                         const std::string& user = "velk",
                                         const std::string& db = "postgres") {
  return Sh(
      fmt::format("{}/psql -X -q -A -t -v ON_ERROR_STOP=1 \"host=127.0.0.1 port={} user={} "
                  "dbname={} sslmode=disable connect_timeout=2\" -c \"{}\"",
                  kPgBin, port, user, db, sql));
}

// Polls `probe` every 50 ms until it returns true or `limit` passes.
template <typename F>
bool WaitFor(std::chrono::milliseconds limit, F probe) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (probe()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

enum class Replication { Async, Sync };

inline const char* ToString(Replication r) {
  return r == Replication::Sync ? "sync" : "async";
}

// A primary and a standby made by pg_basebackup -R through a replication slot.
class ReplicatedPair final : public Cluster {
 public:
  explicit ReplicatedPair(Replication mode) : mode_(mode) {
    primaryPort_ = FreePort();
    standbyPort_ = FreePort();
    const std::string& d = dir_.path();
    if (d.empty()) {
      error_ = "no private directory";
      return;
    }
    if (!run("initdb", fmt::format("{}{}/initdb -D {}/primary -U velk -A trust -E UTF8 --locale=C "
                                   "--no-sync --no-instructions",
                                   AsServerUser(), kPgBin, d))) {
      return;
    }
    // The standby's walreceiver reports its cluster_name as application name, which is the
    // name synchronous_standby_names gives. The setting is given to the primary on its command
    // line rather than written in its data directory, so the standby (a copy of that
    // directory) does not inherit it and does not wait for a standby of its own once promoted.
    std::string primaryOpts =
        "-c wal_level=replica -c max_wal_senders=4 -c max_replication_slots=4";
    if (mode_ == Replication::Sync) {
      primaryOpts += " -c synchronous_standby_names=standby -c synchronous_commit=on";
    }
    primaryStarted_ = start("primary", primaryPort_, primaryOpts);
    if (!primaryStarted_) return;
    if (!run("pg_basebackup",
             fmt::format("{}{}/pg_basebackup -h 127.0.0.1 -p {} -U velk -D {}/standby -R -X stream "
                         "-C -S standby_slot --no-sync",
                         AsServerUser(), kPgBin, primaryPort_, d))) {
      return;
    }
    standbyStarted_ = start("standby", standbyPort_, "-c cluster_name=standby");
    if (!standbyStarted_) return;
    // Streaming, and in synchronous mode counted as the synchronous standby.
    const std::string want = mode_ == Replication::Sync ? "sync" : "async";
    std::string seen;
    const bool streaming = WaitFor(30s, [&] {
      auto [out, ok] = Psql(primaryPort_,
                            "SELECT state || ' ' || sync_state FROM pg_stat_replication "
                            "WHERE application_name = 'standby'");
      seen = out;
      return ok && out.find("streaming " + want) != std::string::npos;
    });
    if (!streaming) error_ = "the standby does not stream (" + seen + "): " + logs();
  }

  ~ReplicatedPair() override {
    // Stopping a server that is already down (the killed primary) fails harmlessly.
    if (primaryStarted_) stop("primary");
    if (standbyStarted_) stop("standby");
  }
  ReplicatedPair(const ReplicatedPair&) = delete;
  ReplicatedPair& operator=(const ReplicatedPair&) = delete;

  const std::string& error() const override { return error_; }
  std::string ClientDSN(int connectTimeoutSeconds, int poolMaxConns) const override {
    return TwoHostDSN(primaryPort_, standbyPort_, connectTimeoutSeconds, poolMaxConns);
  }
  bool KillPrimary() override {
    return run("pg_ctl stop -m immediate", fmt::format("{}{}/pg_ctl -D {}/primary -m immediate "
                                                       "-w stop",
                                                       AsServerUser(), kPgBin, dir_.path()));
  }
  bool AfterDeath() override {
    return run("pg_ctl promote", fmt::format("{}{}/pg_ctl -D {}/standby -w -t 30 promote",
                                             AsServerUser(), kPgBin, dir_.path()));
  }
  std::string NewPrimaryDSN() const override { return HostDSN(standbyPort_); }
  // Cuts the standby off the primary while both run: the standby forgets where its primary is
  // and its WAL receiver stops, so that what the primary commits from then on never reaches
  // it. Empty on success, else what went wrong.
  std::string CutReplication() {
    auto [out, ok] = Psql(standbyPort_, "ALTER SYSTEM SET primary_conninfo = ''");
    if (ok) std::tie(out, ok) = Psql(standbyPort_, "SELECT pg_reload_conf()");
    if (!ok) return "cut replication: " + out;
    if (!WaitFor(10s, [&] {
          return Psql(primaryPort_, "SELECT count(*) FROM pg_stat_replication").first == "0\n";
        })) {
      return "the standby still streams after its primary_conninfo was cleared";
    }
    return {};
  }
  int primaryPort() const { return primaryPort_; }
  int standbyPort() const { return standbyPort_; }

 private:
  bool run(const std::string& what, const std::string& cmd) {
    auto [out, ok] = Sh(cmd);
    if (!ok && error_.empty()) error_ = what + ": " + out;
    return ok;
  }
  bool start(const std::string& node, int port, const std::string& opts) {
    const std::string& d = dir_.path();
    return run("start " + node,
               fmt::format("{}{}/pg_ctl -D {}/{} -l {}/{}.log -w -t 30 -o \"-p {} -k {} "
                           "-c listen_addresses=127.0.0.1 -c fsync=off {}\" start",
                           AsServerUser(), kPgBin, d, node, d, node, port, d, opts));
  }
  void stop(const std::string& node) {
    Sh(fmt::format("{}{}/pg_ctl -D {}/{} -m immediate -w stop", AsServerUser(), kPgBin, dir_.path(),
                   node));
  }
  std::string logs() const {
    return Sh(fmt::format("tail -n 20 {0}/primary.log {0}/standby.log", dir_.path())).first;
  }

  Replication mode_;
  TempDir dir_;
  int primaryPort_ = 0;
  int standbyPort_ = 0;
  bool primaryStarted_ = false;
  bool standbyStarted_ = false;
  std::string error_;
};

// A program of the fixture's own in a process group of its own, run as the server account when
// the test runs as root, with its output in `log`. Stopped on destruction: SIGTERM to the
// program, then, if it has not exited within `grace`, SIGKILL to its whole group.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log,
         std::chrono::milliseconds grace = 20s)
      : grace_(grace) {
    std::optional<passwd> account;
    if (::geteuid() == 0) {
      if (passwd* pw = ::getpwnam("postgres"); pw != nullptr) account = *pw;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (account && (::setgid(account->pw_gid) != 0 || ::setuid(account->pw_uid) != 0)) {
        ::_exit(126);
      }
      if (std::FILE* f = std::freopen(log.c_str(), "a", stdout); f == nullptr) ::_exit(126);
      ::dup2(::fileno(stdout), STDERR_FILENO);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ok() const { return pid_ > 0; }
  // True while the program has not exited.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return false;
    }
    return true;
  }
  // Kills the program and every process it started (by process id, children first found from
  // /proc), those whose program is `only` when given; the others are left running.
  void Kill(const std::string& only = {}) {
    if (pid_ <= 0) return;
    std::vector<pid_t> all{pid_};
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (pid_t child : Children(all[i])) all.push_back(child);
    }
    for (pid_t p : all) {
      if (only.empty() || Comm(p) == only) ::kill(p, SIGKILL);
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Asks the program to stop, and kills it with what it started if it does not within the
  // grace period.
  void Stop() {
    if (!Running()) return;
    ::kill(pid_, SIGTERM);
    if (WaitFor(grace_, [&] { return !Running(); })) return;
    Kill();
  }

 private:
  static std::string Comm(pid_t p) {
    std::ifstream f(fmt::format("/proc/{}/comm", p));
    std::string name;
    std::getline(f, name);
    return name;
  }
  static std::vector<pid_t> Children(pid_t parent) {
    std::vector<pid_t> out;
    std::ifstream f(fmt::format("/proc/{0}/task/{0}/children", parent));
    pid_t p = 0;
    while (f >> p) out.push_back(p);
    return out;
  }

  pid_t pid_ = -1;
  std::chrono::milliseconds grace_;
};

// pg_auto_failover: a monitor and two Postgres nodes on 127.0.0.1, each run by its own
// pg_autoctl keeper, with trust authentication and no TLS. The monitor's failure detection is
// shortened (health checks every second, a node unhealthy after two seconds without a report,
// the old primary's demotion awaited for three seconds) so that a failover takes seconds
// instead of the defaults' minute; `defaultTimers` keeps the defaults.
class ManagedPair final : public Cluster {
 public:
  explicit ManagedPair(bool defaultTimers = false) {
    const std::string& d = dir_.path();
    if (d.empty()) {
      error_ = "no private directory";
      return;
    }
    if (!Sh("command -v pg_autoctl").second) {
      error_ = "pg_autoctl not found (package postgresql-15-auto-failover; run scripts/bootstrap)";
      return;
    }
    monitorPort_ = FreePort();
    ports_[0] = FreePort();
    ports_[1] = FreePort();
    // Its configuration and state files go to the private directory, not the account's home.
    env_ = {fmt::format("PATH={}:/usr/bin:/bin", kPgBin), "XDG_CONFIG_HOME=" + d + "/config",
            "XDG_DATA_HOME=" + d + "/share", "XDG_RUNTIME_DIR=" + d + "/run", "PG_AUTOCTL_DEBUG=0"};
    monitor_ = std::make_unique<Daemon>(
        std::vector<std::string>{"pg_autoctl", "create", "monitor", "--pgdata", d + "/monitor",
                                 "--pgport", std::to_string(monitorPort_), "--listen", "127.0.0.1",
                                 "--hostname", "127.0.0.1", "--auth", "trust", "--no-ssl", "--run"},
        env_, d + "/monitor.log");
    const auto ready = [&] {
      return Psql(monitorPort_, "SELECT 1 FROM pgautofailover.formation LIMIT 1", "autoctl_node",
                  "pg_auto_failover")
          .first.starts_with("1");
    };
    if (!WaitFor(60s, ready)) {
      error_ = "monitor not ready: " + tail("monitor.log");
      return;
    }
    if (!defaultTimers) {
      // Written where ALTER SYSTEM would write them, and read again on a reload.
      {
        std::ofstream conf(d + "/monitor/postgresql.auto.conf", std::ios::app);
        conf << "pgautofailover.health_check_period = 1000\n"
                "pgautofailover.health_check_timeout = 1000\n"
                "pgautofailover.health_check_max_retries = 1\n"
                "pgautofailover.health_check_retry_delay = 500\n"
                "pgautofailover.node_considered_unhealthy_timeout = 2000\n"
                "pgautofailover.primary_demote_timeout = 3000\n";
      }
      auto [out, ok] =
          Sh(fmt::format("{}{}/pg_ctl -D {}/monitor reload", AsServerUser(), kPgBin, d));
      if (!ok) {
        error_ = "monitor reload: " + out;
        return;
      }
    }
    // The first node becomes the primary ("single"), the second its secondary.
    for (int n = 0; n < 2; ++n) {
      nodes_[n] = std::make_unique<Daemon>(std::vector<std::string>{"pg_autoctl",
                                                                    "create",
                                                                    "postgres",
                                                                    "--pgdata",
                                                                    nodeDir(n),
                                                                    "--pgport",
                                                                    std::to_string(ports_[n]),
                                                                    "--listen",
                                                                    "127.0.0.1",
                                                                    "--hostname",
                                                                    "127.0.0.1",
                                                                    "--name",
                                                                    nodeName(n),
                                                                    "--monitor",
                                                                    monitorURI(),
                                                                    "--auth",
                                                                    "trust",
                                                                    "--no-ssl",
                                                                    "--username",
                                                                    "velk",
                                                                    "--dbname",
                                                                    "postgres",
                                                                    "--run"},
                                           env_, fmt::format("{}/{}.log", d, nodeName(n)));
      const std::string want = n == 0 ? "single" : "secondary";
      if (!WaitFor(90s, [&] { return reported(n) == want; })) {
        error_ = fmt::format("{} not {} (reported: {}): {}", nodeName(n), want, reported(n),
                             tail(nodeName(n) + ".log"));
        return;
      }
    }
    if (!WaitFor(60s, [&] { return reported(0) == "primary"; })) {
      error_ = fmt::format("node1 not primary (reported: {}): {}", reported(0), tail("node1.log"));
      return;
    }
    std::string seen;
    if (!WaitFor(30s, [&] {
          auto [out, ok] = Psql(ports_[0],
                                "SELECT state || ' ' || sync_state FROM "
                                "pg_stat_replication");
          seen = out;
          return ok && out.starts_with("streaming");
        })) {
      error_ = "the secondary does not stream: " + seen;
      return;
    }
    syncStandbyNames_ = Psql(ports_[0], "SHOW synchronous_standby_names").first;
  }

  ~ManagedPair() override {
    // Keepers first (a keeper restarts a server it sees stopped), then the monitor; each
    // stops its own server.
    for (auto& n : nodes_) n.reset();
    monitor_.reset();
    // A server whose keeper had to be killed is still running: stop it by its directory.
    for (const std::string& data : {nodeDir(0), nodeDir(1), dir_.path() + "/monitor"}) {
      Sh(fmt::format("test -f {0}/postmaster.pid && {1}{2}/pg_ctl -D {0} -m immediate -w stop",
                     data, AsServerUser(), kPgBin));
    }
  }
  ManagedPair(const ManagedPair&) = delete;
  ManagedPair& operator=(const ManagedPair&) = delete;

  const std::string& error() const override { return error_; }
  std::string ClientDSN(int connectTimeoutSeconds, int poolMaxConns) const override {
    return TwoHostDSN(ports_[0], ports_[1], connectTimeoutSeconds, poolMaxConns);
  }
  // The primary's machine dies: its keeper's processes are killed (so nothing restarts its
  // server), then the server is stopped at once.
  bool KillPrimary() override {
    nodes_[0]->Kill("pg_autoctl");
    auto [out, ok] = Sh(
        fmt::format("{}{}/pg_ctl -D {} -m immediate -w stop", AsServerUser(), kPgBin, nodeDir(0)));
    if (!ok) error_ = "stop node1: " + out;
    killedAt_ = Clock::now();
    return ok;
  }
  // The manager does the rest; the time until it reports the secondary promoted is noted.
  bool AfterDeath() override {
    watcher_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested() && Clock::now() - killedAt_ < 120s) {
        const std::string state = reported(1);
        const long long since =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt_).count();
        const bool writable = state == "wait_primary" || state == "primary";
        if (promotedAfter_ == 0 && (writable || state == "stop_replication")) {
          promotedAfter_ = since;
        }
        if (writable) {
          writableAfter_ = since;
          return;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    return true;
  }
  std::string NewPrimaryDSN() const override { return HostDSN(ports_[1]); }
  std::string Note() const override {
    const auto after = [](long long ms) {
      return ms == 0 ? std::string("not yet when the load ended")
                     : fmt::format("{} ms after the kill", ms);
    };
    return fmt::format(
        "synchronous_standby_names on the first primary: {}; the secondary reported "
        "stop_replication (promoted, still read-only) {}, wait_primary (writable) {}",
        syncStandbyNames_.substr(0, syncStandbyNames_.find('\n')), after(promotedAfter_.load()),
        after(writableAfter_.load()));
  }
  // The states the monitor holds, for a failure message.
  std::string State() const {
    return Sh(fmt::format("{}env {} pg_autoctl show state --pgdata {}/monitor", AsServerUser(),
                          envLine(), dir_.path()))
        .first;
  }

 private:
  std::string nodeName(int n) const { return fmt::format("node{}", n + 1); }
  std::string nodeDir(int n) const { return fmt::format("{}/{}", dir_.path(), nodeName(n)); }
  std::string monitorURI() const {
    return fmt::format("postgres://autoctl_node@127.0.0.1:{}/pg_auto_failover?sslmode=disable",
                       monitorPort_);
  }
  std::string envLine() const {
    std::string s;
    for (const std::string& e : env_) s += e + " ";
    return s;
  }
  // The state the monitor last heard from node n (empty when it has none).
  std::string reported(int n) const {
    auto [out, ok] =
        Psql(monitorPort_,
             fmt::format("SELECT reportedstate FROM pgautofailover.node WHERE nodename = '{}'",
                         nodeName(n)),
             "autoctl_node", "pg_auto_failover");
    if (!ok) return {};
    return out.substr(0, out.find('\n'));
  }
  std::string tail(const std::string& file) const {
    return Sh(fmt::format("tail -n 15 {}/{}", dir_.path(), file)).first;
  }

  TempDir dir_;
  int monitorPort_ = 0;
  int ports_[2] = {0, 0};
  std::vector<std::string> env_;
  std::unique_ptr<Daemon> monitor_;
  std::unique_ptr<Daemon> nodes_[2];
  std::string syncStandbyNames_;
  std::string error_;
  Clock::time_point killedAt_{};
  // Milliseconds from the kill; written by the watcher thread.
  std::atomic<long long> promotedAfter_{0};
  std::atomic<long long> writableAfter_{0};
  std::jthread watcher_;
};

}  // namespace velk::failover

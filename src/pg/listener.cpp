// Listener: one connection of its own that LISTENs on a channel and waits on its socket, with
// the context's cancellation delivered through an eventfd. A lost connection is made again with
// its LISTEN, and the caller is told, since notifications sent meanwhile are gone. A connection
// whose server went away without a word (the host gone: no FIN, no RST) reads as silence, so a
// connection that stayed silent for the probe interval is checked with a bounded round trip.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "base/quote.hpp"
#include "pg/internal.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"

namespace velk::pg {

namespace {

// Pauses between failed attempts to make the connection again.
constexpr auto kFirstRetry = std::chrono::milliseconds(50);
constexpr auto kMaxRetry = std::chrono::seconds(2);
// A round trip on a silent connection: the server answers an empty query at once.
constexpr std::string_view kProbeSQL = "-- listener probe";

enum class Polled { kReady, kWoken, kTimeout, kFailed };

// Waits for input on `fd` (when >= 0), for the waker, or for `until`.
Polled PollFor(int fd, const wakeSignal& waker, std::optional<Clock::time_point> until) {
  std::array<pollfd, 2> fds{};
  fds[0] = {waker.fd(), POLLIN, 0};
  fds[1] = {fd, POLLIN, 0};
  const nfds_t n = fd >= 0 ? 2 : 1;
  while (true) {
    int timeout_ms = -1;
    if (until) {
      const auto left = *until - Clock::now();
      if (left <= Clock::duration::zero()) return Polled::kTimeout;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
    }
    const int r = poll(fds.data(), n, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Polled::kFailed;
    }
    if (r == 0) {
      if (until && Clock::now() < *until) continue;
      return Polled::kTimeout;
    }
    if (fds[0].revents != 0) return Polled::kWoken;
    return Polled::kReady;
  }
}

std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

struct Listener::Impl {
  std::shared_ptr<poolCore> core;
  connConfig cfg;  // outlives conn, which points to it
  std::string listen_sql;
  std::unique_ptr<serverConn> conn;
  std::shared_ptr<wakeSignal> waker = std::make_shared<wakeSignal>();
  std::vector<std::string> pending;  // payloads read but not yet handed out
  bool lost = false;                 // the connection went away since the last Wait returned
  Clock::duration retry = kFirstRetry;
  // When the server last showed it is there: kept across calls of Wait, so that a caller that
  // waits with short deadlines still has a silent connection probed.
  Clock::time_point heard{};

  bool closed() const {
    std::lock_guard lock(core->mu);
    return core->closed;
  }

  // Makes the connection and LISTENs on it.
  Error Connect(const Context& ctx) {
    auto c = serverConn::Connect(ctx, cfg);
    if (!c) return c.error();
    if (auto r = (*c)->Run(ctx, listen_sql, {}, true); !r) return r.error();
    conn = std::move(*c);
    heard = Clock::now();
    return {};
  }

  // Sends a statement that does nothing and waits for its answer up to the probe timeout. (Not
  // the LISTEN again: behind a pooler in transaction mode that would make yet another shared
  // server session listen.) Notifications read meanwhile stay queued in libpq for Collect. On
  // a dead link Run cancels (from a thread of its own, which cannot hold this one), drains up
  // to its drain limit and gives the connection up: then it is dropped, and made again.
  void Probe(const Context& ctx) {
    auto [probe, cancel] = WithTimeout(ctx, cfg.listen_probe_timeout);
    auto answer = conn->Run(probe, kProbeSQL, {}, true);
    cancel();
    if (answer) {
      heard = Clock::now();
      return;
    }
    // The caller's context ended and the session came through it: kept, the caller is told.
    if (ctx.Done() && conn->Reusable()) return;
    Drop();
  }

  // Moves the notifications libpq has read into `pending`.
  void Collect() {
    if (!conn) return;
    while (PGnotify* n = PQnotifies(conn->pg())) {
      pending.emplace_back(n->extra != nullptr ? n->extra : "");
      PQfreemem(n);
    }
  }

  void Drop() {
    Collect();
    conn.reset();
    lost = true;
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Listener::~Listener() = default;

int Listener::BackendPID() const noexcept {
  return impl_->conn ? PQbackendPID(impl_->conn->pg()) : 0;
}

Result<Listener::Wakeup> Listener::Wait(const Context& ctx) {
  Impl& l = *impl_;
  if (l.waker->fd() < 0) return std::unexpected(Errorf("pg: listen: eventfd failed"));
  Context::Registration reg = ctx.OnCancel([w = l.waker] { w->Wake(); });
  while (true) {
    if (l.closed()) return std::unexpected(Error(ErrPoolClosed));
    if (Error err = ctx.Err()) return std::unexpected(std::move(err));
    if (!l.conn) {
      if (Error err = l.Connect(ctx)) {
        if (ctx.Done()) return std::unexpected(ctx.Err());
        // The server may be restarting: try again after a pause, or when the context ends.
        const auto until = Clock::now() + l.retry;
        l.retry = std::min<Clock::duration>(l.retry * 2, kMaxRetry);
        if (PollFor(-1, *l.waker, Earlier(until, ctx.Deadline())) == Polled::kWoken) {
          l.waker->Drain();
        }
        continue;
      }
      l.retry = kFirstRetry;
    }
    l.Collect();
    if (!l.pending.empty() || l.lost) {
      Wakeup w{.payloads = std::move(l.pending), .reconnected = l.lost};
      l.pending.clear();
      l.lost = false;
      return w;
    }
    PGconn* pg = l.conn->pg();
    const auto probe_at = l.heard + l.cfg.listen_probe_interval;
    switch (PollFor(PQsocket(pg), *l.waker, Earlier(probe_at, ctx.Deadline()))) {
      case Polled::kWoken:
        l.waker->Drain();
        break;
      case Polled::kTimeout:
        // Silent for the probe interval: is the server still there? Otherwise the deadline,
        // reported at the top of the loop.
        if (!ctx.Done() && Clock::now() >= probe_at) l.Probe(ctx);
        break;
      case Polled::kFailed:
        l.Drop();
        break;
      case Polled::kReady:
        if (PQconsumeInput(pg) == 0 || PQstatus(pg) != CONNECTION_OK) {
          l.Drop();
        } else {
          l.heard = Clock::now();
        }
        break;
    }
  }
}

Result<std::unique_ptr<Listener>> Pool::Listen(const Context& ctx, std::string_view channel) {
  auto impl = std::make_unique<Listener::Impl>();
  impl->core = impl_->core;
  impl->cfg = ListenerConfig(impl_->core->cfg);
  impl->listen_sql = "LISTEN " + QuoteIdentifier(channel);
  if (impl->closed()) return std::unexpected(Error(ErrPoolClosed));
  if (impl->waker->fd() < 0) return std::unexpected(Errorf("pg: listen: eventfd failed"));
  if (Error err = impl->Connect(ctx)) return std::unexpected(Wrapf(err, "pg: listen: {}", err));
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace velk::pg

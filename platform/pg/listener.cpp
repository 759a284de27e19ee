// Listener: one connection of its own that LISTENs on a channel and waits on its socket, with
// the context's cancellation delivered through an eventfd. A lost connection is made again with
// its LISTEN, and the caller is told, since notifications sent meanwhile are gone.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "platform/pg/internal.hpp"
#include "platform/pg/pool.hpp"
#include "platform/pg/server_error.hpp"

namespace velk::pg {

namespace {

// Pauses between failed attempts to make the connection again.
constexpr auto kFirstRetry = std::chrono::milliseconds(50);
constexpr auto kMaxRetry = std::chrono::seconds(2);

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

enum class Polled { kReady, kWoken, kTimeout, kFailed };

// Waits for input on `fd` (when >= 0), for the waker, or for `until`.
Polled PollFor(int fd, const Waker& waker, std::optional<Clock::time_point> until) {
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
  std::shared_ptr<PoolCore> core;
  std::string listen_sql;
  std::unique_ptr<Conn> conn;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::vector<std::string> pending;  // payloads read but not yet handed out
  bool lost = false;                 // the connection went away since the last Wait returned
  Clock::duration retry = kFirstRetry;

  bool closed() const {
    std::lock_guard lock(core->mu);
    return core->closed;
  }

  // Makes the connection and LISTENs on it.
  Error Connect(const Context& ctx) {
    auto c = Conn::Connect(ctx, core->cfg);
    if (!c) return c.error();
    if (auto r = (*c)->Run(ctx, listen_sql, {}, true); !r) return r.error();
    conn = std::move(*c);
    return {};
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
    switch (PollFor(PQsocket(pg), *l.waker, ctx.Deadline())) {
      case Polled::kWoken:
        l.waker->Drain();
        break;
      case Polled::kTimeout:
        break;  // the deadline: reported at the top of the loop
      case Polled::kFailed:
        l.Drop();
        break;
      case Polled::kReady:
        if (PQconsumeInput(pg) == 0 || PQstatus(pg) != CONNECTION_OK) l.Drop();
        break;
    }
  }
}

Result<std::unique_ptr<Listener>> Pool::Listen(const Context& ctx, std::string_view channel) {
  auto impl = std::make_unique<Listener::Impl>();
  impl->core = impl_->core;
  impl->listen_sql = "LISTEN " + QuoteIdent(channel);
  if (impl->closed()) return std::unexpected(Error(ErrPoolClosed));
  if (impl->waker->fd() < 0) return std::unexpected(Errorf("pg: listen: eventfd failed"));
  if (Error err = impl->Connect(ctx)) return std::unexpected(Wrapf(err, "pg: listen: {}", err));
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace velk::pg

// One server connection: non-blocking connect, statements sent without blocking and awaited
// with poll() so that the context can end them, and the per-connection statement cache.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/pg/internal.hpp"
#include "platform/pg/server_error.hpp"

namespace velk::pg {

namespace {

// How long a cancelled statement may take to end before its connection is given up.
constexpr auto kDrainTimeout = std::chrono::seconds(1);

enum class Wait { kReady, kWoken, kTimeout, kFailed };

// Waits for `events` on `fd`, for the waker (if any) or for the deadline.
Wait WaitFor(int fd, short events, const Waker* waker, std::optional<Clock::time_point> deadline) {
  std::array<pollfd, 2> fds{};
  fds[0] = {fd, events, 0};
  nfds_t n = 1;
  if (waker != nullptr) {
    fds[1] = {waker->fd(), POLLIN, 0};
    n = 2;
  }
  while (true) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Wait::kTimeout;
      // Rounded up so that the deadline has passed when poll times out.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
    }
    const int r = poll(fds.data(), n, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (r == 0) {
      if (deadline && Clock::now() < *deadline) continue;
      return Wait::kTimeout;
    }
    if (n == 2 && fds[1].revents != 0) return Wait::kWoken;
    return Wait::kReady;
  }
}

std::string Trim(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Errors that say something about the data or the session, not about the prepared statement;
// the cached statement stays valid after them.
bool KeepsStatement(const Error& err) {
  const ServerError* rec = err.As<ServerError>();
  if (rec == nullptr) return true;  // client-side failure: the connection is judged separately
  const std::string_view code = rec->code;
  return code.starts_with("22") || code.starts_with("23") || code.starts_with("25") ||
         code.starts_with("40") || code == "57014";
}

// Keeps the formatted texts of non-text parameters alive while libpq reads them. Texts and byte
// strings are passed in place; small parameter lists need no allocation.
class ParamTexts {
 public:
  explicit ParamTexts(Params params) {
    if (params.size() > kInline) {
      heap_values_.resize(params.size());
      heap_slots_.resize(params.size());
    }
    const char** values = heap_values_.empty() ? values_.data() : heap_values_.data();
    Slot* slots = heap_slots_.empty() ? slots_.data() : heap_slots_.data();
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              values[i] = nullptr;
            } else if constexpr (std::is_same_v<T, std::string>) {
              values[i] = v.c_str();
            } else if constexpr (std::is_same_v<T, Bytes>) {
              values[i] = v.data.c_str();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              char* end =
                  std::to_chars(slots[i].text, slots[i].text + sizeof slots[i].text - 1, v).ptr;
              *end = '\0';
              values[i] = slots[i].text;
            } else if constexpr (std::is_same_v<T, Time>) {
              FormatTimestampTo(v, slots[i].text, sizeof slots[i].text);
              values[i] = slots[i].text;
            }
          },
          params[i].value());
    }
    count_ = static_cast<int>(params.size());
    data_ = values;
  }
  int count() const { return count_; }
  const char* const* values() const { return data_; }

 private:
  static constexpr std::size_t kInline = 16;
  struct Slot {
    char text[48];  // an int64 or a timestamp with its NUL
  };
  std::array<const char*, kInline> values_;
  std::array<Slot, kInline> slots_;
  std::vector<const char*> heap_values_;
  std::vector<Slot> heap_slots_;
  int count_ = 0;
  const char* const* data_ = nullptr;
};

}  // namespace

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}

void Waker::Wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = write(fd_, &one, sizeof one);
}

void Waker::Drain() noexcept {
  std::uint64_t v = 0;
  [[maybe_unused]] auto r = read(fd_, &v, sizeof v);
}

Conn::Conn(PGconn* pg, const ConnConfig& cfg)
    : pg_(pg), waker_(std::make_shared<Waker>()), cfg_(&cfg) {
  PQsetNoticeReceiver(pg_, &Conn::OnNotice, this);
}

Conn::~Conn() {
  if (pg_ != nullptr) PQfinish(pg_);
}

// Notices are swallowed (the layer never logs); a FATAL one that arrives while the connection
// is idle means the server is about to close it.
void Conn::OnNotice(void* arg, const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev != nullptr && (std::string_view(sev) == "FATAL" || std::string_view(sev) == "PANIC")) {
    static_cast<Conn*>(arg)->fatal_notice_ = true;
  }
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const ConnConfig& cfg) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  std::vector<const char*> kw, vals;
  for (std::size_t i = 0; i < cfg.keywords.size(); ++i) {
    kw.push_back(cfg.keywords[i].c_str());
    vals.push_back(cfg.values[i].c_str());
  }
  kw.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* pg = PQconnectStartParams(kw.data(), vals.data(), 0);
  if (pg == nullptr) return std::unexpected(Errorf("pg: connect: out of memory"));
  std::unique_ptr<Conn> conn(new Conn(pg, cfg));
  auto fail = [&](const char* what) {
    return std::unexpected(
        Error::New(Redact(fmt::format("pg: connect: {}", Trim(what)), cfg.secrets)));
  };
  if (PQstatus(pg) == CONNECTION_BAD) return fail(PQerrorMessage(pg));

  Context::Registration reg = ctx.OnCancel([w = conn->waker_] { w->Wake(); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(PQerrorMessage(pg));
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    const Wait w = WaitFor(PQsocket(pg), events, conn->waker_.get(), ctx.Deadline());
    if (w == Wait::kFailed) return fail("poll failed");
    if (w != Wait::kReady) {
      if (w == Wait::kWoken) conn->waker_->Drain();
      if (ctx.Done()) return std::unexpected(ctx.Err());
      continue;
    }
    st = PQconnectPoll(pg);
  }
  if (PQsetnonblocking(pg, 1) != 0) return fail(PQerrorMessage(pg));
  // Instants are read in ISO form. A DateStyle from the environment (PGDATESTYLE) travels as a
  // startup setting and wins over the connection's options, so it is put right here.
  const char* style = PQparameterStatus(pg, "DateStyle");
  if (style == nullptr || !std::string_view(style).starts_with("ISO")) {
    if (auto set = conn->Run(ctx, "SET DateStyle TO ISO", {}, true); !set) {
      return std::unexpected(set.error());
    }
  }
  return conn;
}

bool Conn::Usable() noexcept {
  if (broken_ || fatal_notice_ || PQstatus(pg_) != CONNECTION_OK) return false;
  // A connection given back moments ago is taken as it is: the check costs a system call on
  // the hot path, and a server that went away meanwhile still fails only that one call.
  if (Clock::now() - idle_since_ < kCheckAfterIdle) return true;
  pollfd p{PQsocket(pg_), POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    // Something arrived while idle: a notice, or the server saying goodbye.
    if (PQconsumeInput(pg_) == 0) return false;
    while (PGnotify* n = PQnotifies(pg_)) PQfreemem(n);
    if (fatal_notice_ || PQstatus(pg_) != CONNECTION_OK) return false;
  }
  return PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

void Conn::MarkIdle() noexcept {
  idle_since_ = Clock::now();
}

bool Conn::Reusable() const noexcept {
  return !broken_ && !fatal_notice_ && PQstatus(pg_) == CONNECTION_OK &&
         PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

Error Conn::ConnError(std::string_view what) {
  broken_ = true;
  std::string msg = Trim(PQerrorMessage(pg_));
  if (msg.empty()) msg = "connection failed";
  return Error::New(Redact(fmt::format("pg: {}: {}", what, msg), cfg_->secrets));
}

Result<ResultPtr> Conn::Exchange(const Context& ctx) {
  // Send what libpq buffered.
  while (true) {
    const int f = PQflush(pg_);
    if (f == 0) break;
    if (f < 0) return std::unexpected(ConnError("send"));
    const Wait w = WaitFor(PQsocket(pg_), POLLIN | POLLOUT, waker_.get(), ctx.Deadline());
    if (w == Wait::kFailed) return std::unexpected(ConnError("poll"));
    if (w == Wait::kWoken) waker_->Drain();
    if (w != Wait::kReady && ctx.Done()) {
      // Half a message may be on the wire: the session cannot be trusted any more.
      broken_ = true;
      return std::unexpected(ctx.Err());
    }
    if (w == Wait::kReady && PQconsumeInput(pg_) == 0) return std::unexpected(ConnError("read"));
  }

  ResultPtr last;
  Error first_err;
  Error ctx_err;  // set once the statement was cancelled
  Clock::time_point drain_deadline{};
  while (true) {
    while (PQisBusy(pg_) == 0) {
      ResultPtr r(PQgetResult(pg_));
      if (!r) {
        if (ctx_err) return std::unexpected(ctx_err);
        if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
        if (first_err) return std::unexpected(first_err);
        return last;
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_FATAL_ERROR:
          if (!first_err) first_err = ResultError(r.get());
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          return std::unexpected(Errorf("pg: COPY is not supported"));
        default:
          last = std::move(r);
          break;
      }
    }
    if (!ctx_err && ctx.Done()) {
      // Ask the server to stop, then read to the end so the session stays in a known state.
      ctx_err = ctx.Err();
      // libpq's cancel request blocks until the server answers, without a limit of its own:
      // it goes from a thread of its own, and the drain below is what the caller waits for.
      if (!SendCancel()) {
        broken_ = true;
        return std::unexpected(ctx_err);
      }
      drain_deadline = Clock::now() + kDrainTimeout;
    }
    const Wait w = ctx_err ? WaitFor(PQsocket(pg_), POLLIN, nullptr, drain_deadline)
                           : WaitFor(PQsocket(pg_), POLLIN, waker_.get(), ctx.Deadline());
    switch (w) {
      case Wait::kReady:
        if (PQconsumeInput(pg_) == 0) {
          if (ctx_err) {
            broken_ = true;
            return std::unexpected(ctx_err);
          }
          return std::unexpected(ConnError("read"));
        }
        break;
      case Wait::kWoken:
        waker_->Drain();
        break;
      case Wait::kTimeout:
        if (ctx_err) {
          broken_ = true;
          return std::unexpected(ctx_err);
        }
        break;  // the context's deadline: cancelled at the top of the loop
      case Wait::kFailed:
        if (ctx_err) {
          broken_ = true;
          return std::unexpected(ctx_err);
        }
        return std::unexpected(ConnError("poll"));
    }
  }
}

bool Conn::SendCancel() {
  PGcancel* cancel = PQgetCancel(pg_);
  if (cancel == nullptr) return false;
  try {
    std::thread([cancel] {
      std::array<char, 256> buf{};
      (void)PQcancel(cancel, buf.data(), static_cast<int>(buf.size()));
      PQfreeCancel(cancel);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    return false;
  }
  return true;
}

void Conn::DropStale(const Context& ctx) {
  std::string sql;
  for (const std::string& name : stale_) sql += fmt::format("DEALLOCATE {};", name);
  stale_.clear();
  if (PQsendQuery(pg_, sql.c_str()) == 0) {
    broken_ = true;
    return;
  }
  (void)Exchange(ctx);
}

Result<ResultPtr> Conn::Run(const Context& ctx, std::string_view sql, Params params, bool simple) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  if (broken_) return std::unexpected(Errorf("pg: connection is broken"));
  Context::Registration reg = ctx.OnCancel([w = waker_] { w->Wake(); });
  if (!stale_.empty() && PQtransactionStatus(pg_) == PQTRANS_IDLE) {
    DropStale(ctx);
    if (broken_) return std::unexpected(ctx.Err() ? ctx.Err() : Errorf("pg: connection is broken"));
  }

  if (simple) {
    if (PQsendQuery(pg_, std::string(sql).c_str()) == 0) {
      return std::unexpected(ConnError("send"));
    }
    return Exchange(ctx);
  }

  const ParamTexts texts(params);
  if (!cfg_->statement_cache) {
    if (PQsendQueryParams(pg_, std::string(sql).c_str(), texts.count(), nullptr, texts.values(),
                          nullptr, nullptr, 0) == 0) {
      return std::unexpected(ConnError("send"));
    }
    return Exchange(ctx);
  }

  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    std::string name = fmt::format("velk_{}", ++next_stmt_);
    if (PQsendPrepare(pg_, name.c_str(), std::string(sql).c_str(), texts.count(), nullptr) == 0) {
      return std::unexpected(ConnError("send"));
    }
    auto prepared = Exchange(ctx);
    if (!prepared) {
      // A cancelled prepare may still have been created on the server.
      if (prepared.error().Is(ErrCanceled) || prepared.error().Is(ErrDeadlineExceeded)) {
        stale_.push_back(std::move(name));
      }
      return prepared;
    }
    it = cache_.emplace(std::string(sql), std::move(name)).first;
  }
  if (PQsendQueryPrepared(pg_, it->second.c_str(), texts.count(), texts.values(), nullptr, nullptr,
                          0) == 0) {
    return std::unexpected(ConnError("send"));
  }
  auto res = Exchange(ctx);
  if (!res && !KeepsStatement(res.error())) {
    // The statement may be stale (e.g. a table changed shape): prepare it afresh next time.
    stale_.push_back(std::move(it->second));
    cache_.erase(it);
  }
  return res;
}

}  // namespace velk::pg

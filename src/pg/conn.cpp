// One server connection: non-blocking connect, statements sent without blocking and awaited
// with poll() so that the context can end them, and the per-connection statement cache.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/quote.hpp"
#include "pg/internal.hpp"
#include "velk/pg/server_error.hpp"

namespace velk::pg {

namespace {

// How long a cancelled statement may take to end before its connection is given up.
constexpr auto kDrainTimeout = std::chrono::seconds(1);

enum class Wait { kReady, kWoken, kTimeout, kFailed };

// Waits for `events` on `fd`, for the waker (if any) or for the deadline.
Wait WaitFor(int fd, short events, const wakeSignal* waker,
             std::optional<Clock::time_point> deadline) {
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
class paramTexts {
 public:
  explicit paramTexts(Params params) {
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

// A text the server would read only up to its first NUL byte: libpq passes texts as C strings.
Error CheckTexts(std::string_view sql, Params params) {
  if (sql.find('\0') != std::string_view::npos) {
    return Errorf("pg: the statement text holds a NUL byte");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& v = params[i].value();
    std::string_view text;
    if (const auto* str = std::get_if<std::string>(&v)) {
      text = *str;
    } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
      text = bytes->data;
    } else {
      continue;
    }
    if (text.find('\0') != std::string_view::npos) {
      return Errorf("pg: parameter ${} holds a NUL byte, which a text cannot carry", i + 1);
    }
  }
  return {};
}

// The connect_timeout libpq was given (keyword or environment), as libpq reads it: none when
// zero, negative or absent, and at least two seconds.
std::optional<std::chrono::seconds> ConnectTimeout(PGconn* pg) {
  PQconninfoOption* opts = PQconninfo(pg);
  if (opts == nullptr) return std::nullopt;
  std::optional<std::chrono::seconds> out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    const std::string_view v = o->val;
    int n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && n > 0) {
      out = std::chrono::seconds(std::max(n, 2));
    }
  }
  PQconninfoFree(opts);
  return out;
}

// Identifies the socket of the current connection attempt: libpq opens a new one for each
// address and host it tries, and the descriptor number alone may be reused.
std::pair<int, ino_t> AttemptOf(PGconn* pg) {
  const int fd = PQsocket(pg);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return {fd, 0};
  return {fd, st.st_ino};
}

std::string Str(const char* s) {
  return s != nullptr ? s : "";
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  while (true) {
    const auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// The hosts a connection tries in turn, as libpq took them (keywords or environment).
struct hostList {
  std::vector<std::string> host, hostaddr, port;
  std::size_t count = 1;

  static hostList Of(PGconn* pg) {
    hostList h;
    if (PQconninfoOption* opts = PQconninfo(pg)) {
      for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        const std::string_view k = o->keyword;
        if (o->val == nullptr) continue;
        if (k == "host") h.host = SplitCommas(o->val);
        if (k == "hostaddr") h.hostaddr = SplitCommas(o->val);
        if (k == "port") h.port = SplitCommas(o->val);
      }
      PQconninfoFree(opts);
    }
    h.count = std::max<std::size_t>({1, h.host.size(), h.hostaddr.size()});
    return h;
  }

  // Rewrites the settings so that a connect starts at host `first`.
  void From(std::size_t first, std::vector<std::string>& keywords,
            std::vector<std::string>& values) const {
    auto put = [&](std::string_view key, const std::vector<std::string>& list) {
      if (list.empty()) return;
      std::string joined;
      if (list.size() == 1) {
        joined = list[0];  // one value serves every host
      } else {
        for (std::size_t i = first; i < list.size(); ++i) {
          if (!joined.empty() || i > first) joined += ',';
          joined += list[i];
        }
      }
      for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (keywords[i] == key) {
          values[i] = joined;
          return;
        }
      }
      keywords.emplace_back(key);
      values.push_back(std::move(joined));
    };
    put("host", host);
    put("hostaddr", hostaddr);
    put("port", port);
  }
};

bool HasCode(const Error& err, std::string_view code) {
  const ServerError* rec = err.As<ServerError>();
  return rec != nullptr && rec->code == code;
}

bool IsQueryCanceled(const Error& err) {
  return HasCode(err, "57014");
}

// FNV-1a: the same text gives the same value in every process.
std::uint64_t TextHash(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

wakeSignal::wakeSignal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) error_ = errno;
}

wakeSignal::~wakeSignal() {
  if (fd_ >= 0) close(fd_);
}

void wakeSignal::Wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = write(fd_, &one, sizeof one);
}

void wakeSignal::Drain() noexcept {
  std::uint64_t v = 0;
  [[maybe_unused]] auto r = read(fd_, &v, sizeof v);
}

std::shared_ptr<cancelRequest> cancelRequest::Send(PGconn* pg) {
  PGcancel* cancel = PQgetCancel(pg);
  if (cancel == nullptr) return nullptr;
  auto req = std::make_shared<cancelRequest>();
  try {
    std::thread([cancel, req] {
      std::array<char, 256> buf{};
      (void)PQcancel(cancel, buf.data(), static_cast<int>(buf.size()));
      PQfreeCancel(cancel);
      req->Finish();
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    return nullptr;
  }
  return req;
}

void cancelRequest::Finish() noexcept {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool cancelRequest::WaitUntil(Clock::time_point until) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [this] { return done_; });
}

// The state of one round trip with the server, from sending to a settled outcome.
struct serverConn::Exchange {
  enum class Phase {
    kNotSent,     // nothing went out: the context had ended
    kSending,     // the request may be on the wire only in part
    kSent,        // waiting for the results
    kCancelling,  // the context ended: a cancel went out and the results are drained
    kDrained,     // every result of the request was read
  };
  Phase phase = Phase::kNotSent;
  bool cancel_sent = false;
  // Sent as a pipeline: the statements before the sync, whose results each end with a null.
  int pipelined = 0;
  ResultPtr last;    // the last result that was not an error
  Error server_err;  // the first error result
  Error ctx_err;     // the context's error, once the call was stopped for it
  Error conn_err;    // the connection failed: send, read, poll, or an unsupported reply
  std::shared_ptr<cancelRequest> cancel;
  Clock::time_point drain_deadline{};
};

serverConn::serverConn(PGconn* pg, const connConfig& cfg, std::shared_ptr<wakeSignal> waker)
    : pg_(pg), waker_(std::move(waker)), cfg_(&cfg) {
  PQsetNoticeReceiver(pg_, &serverConn::OnNotice, this);
}

serverConn::~serverConn() {
  if (pg_ != nullptr) PQfinish(pg_);
}

// Notices are swallowed (the layer never logs); a FATAL one that arrives while the connection
// is idle means the server is about to close it. A plain warning is kept for the round trip
// that received it (see Settle).
void serverConn::OnNotice(void* arg, const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev != nullptr && (std::string_view(sev) == "FATAL" || std::string_view(sev) == "PANIC")) {
    static_cast<serverConn*>(arg)->fatal_notice_ = true;
  }
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (sev != nullptr && std::string_view(sev) == "WARNING" && code != nullptr &&
      std::string_view(code) == "01000") {
    const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    static_cast<serverConn*>(arg)->warning_ = msg != nullptr ? msg : "warning";
  }
}

connectFailure ReadConnectFailure(std::string_view verbose) {
  connectFailure out;
  while (!verbose.empty()) {
    const std::size_t end = std::min(verbose.find('\n'), verbose.size());
    const std::string_view line = verbose.substr(0, end);
    verbose.remove_prefix(std::min(end + 1, verbose.size()));
    // Where in the server's code the error was raised: noise for the caller.
    if (line.starts_with("LOCATION:  ")) continue;
    // A server's answer reads "<severity>:  <SQLSTATE>: <message>", after libpq's
    // "connection to server at ... failed: ".
    std::size_t at = line.find(":  ");
    for (; at != std::string_view::npos; at = line.find(":  ", at + 1)) {
      const std::string_view code = line.substr(at + 3, 5);
      if (code.size() == 5 && line.substr(at + 8, 2) == ": " &&
          std::all_of(code.begin(), code.end(),
                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); })) {
        break;
      }
    }
    if (at == std::string_view::npos) {
      out.text.append(line).push_back('\n');
      continue;
    }
    const std::size_t before = at == 0 ? std::string_view::npos : line.rfind(": ", at - 1);
    const std::size_t severity = before == std::string_view::npos ? 0 : before + 2;
    ServerError rec;
    rec.severity = std::string(line.substr(severity, at - severity));
    rec.code = std::string(line.substr(at + 3, 5));
    rec.message = std::string(line.substr(at + 10));
    out.record = std::move(rec);
    out.text.append(line.substr(0, at + 3)).append(line.substr(at + 10)).push_back('\n');
  }
  while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  return out;
}

namespace {

// `message` as a connect failure: ErrConnect, and the server's record when there is one.
Error ConnectError(std::string message, std::optional<ServerError> record) {
  if (record) return Error::WithPayload(std::move(message), std::move(*record), Error(ErrConnect));
  return Error::Wrap(Error(ErrConnect), std::move(message));
}

// Where the connection was being made, as libpq took it: "host:port", "[v6]:port", or the path
// of a Unix-domain socket.
std::string ConnectTarget(PGconn* pg) {
  const std::string host = Str(PQhost(pg));
  const std::string port = Str(PQport(pg));
  if (host.starts_with('/') || host.starts_with('@')) {
    return fmt::format("{}/.s.PGSQL.{}", host, port);
  }
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The context ended while a connection was being made: the context's error, which matches
// ErrConnect too and names where the connect was going, so that a deadline on a host that
// never answers is not mistaken for a slow statement.
Error ConnectEnded(PGconn* pg, const Error& ctx_err, const std::vector<std::string>& secrets) {
  return Error::WrapAs(
      ErrConnect, ctx_err,
      Redact(fmt::format("pg: connect to {}: {}", ConnectTarget(pg), ctx_err), secrets));
}

}  // namespace

Result<std::unique_ptr<serverConn>> serverConn::Connect(const Context& ctx, const connConfig& cfg) {
  auto conn = Dial(ctx, cfg);
  if (conn) return conn;
  const Error& err = conn.error();
  // A failure already marked (libpq's, or the context's end with the host) keeps its text and
  // record; the context's end before anything was tried stays the context's error alone.
  if (err.Is(ErrConnect) || err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded)) return conn;
  // The settings that follow the connect: a server error, or a session that cannot hold them.
  const ServerError* rec = err.As<ServerError>();
  return std::unexpected(ConnectError(err.Message(), rec ? std::optional(*rec) : std::nullopt));
}

Result<std::unique_ptr<serverConn>> serverConn::Dial(const Context& ctx, const connConfig& cfg) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  // Without the eventfd a cancel could never wake a waiting call.
  auto waker = std::make_shared<wakeSignal>();
  if (waker->fd() < 0) {
    return std::unexpected(
        Errorf("pg: connect: eventfd: {}",
               std::error_code(waker->error(), std::generic_category()).message()));
  }
  Context::Registration reg = ctx.OnCancel([w = waker] { w->Wake(); });

  std::vector<std::string> keywords = cfg.keywords, values = cfg.values;
  std::string earlier;  // what the attempts on hosts given up by timeout said
  std::optional<hostList> hosts;
  std::size_t first_host = 0;
  while (true) {
    std::vector<const char*> kw, vals;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      kw.push_back(keywords[i].c_str());
      vals.push_back(values[i].c_str());
    }
    kw.push_back(nullptr);
    vals.push_back(nullptr);
    PGconn* pg = PQconnectStartParams(kw.data(), vals.data(), 0);
    if (pg == nullptr) return std::unexpected(Errorf("pg: connect: out of memory"));
    std::unique_ptr<serverConn> conn(new serverConn(pg, cfg, waker));
    // Until connected: a refusal's text then carries the server's SQLSTATE, which libpq keeps
    // nowhere else for a connect (see ReadConnectFailure).
    PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
    bool timed_out = false;
    auto fail = [&](const char* what) {
      connectFailure failure = ReadConnectFailure(earlier + Trim(what));
      std::string msg = Trim(failure.text.c_str());
      if (timed_out && msg.find("timeout expired") == std::string::npos) {
        msg = "timeout expired: " + msg;
      }
      if (failure.record) failure.record->message = Redact(failure.record->message, cfg.secrets);
      return std::unexpected(ConnectError(
          Redact(fmt::format("{}: {}", ErrConnect, msg), cfg.secrets), std::move(failure.record)));
    };
    if (PQstatus(pg) == CONNECTION_BAD) return fail(PQerrorMessage(pg));
    if (!hosts) hosts = hostList::Of(pg);

    // libpq applies connect_timeout only when it connects blocking; here each attempt (one
    // address of one host) gets it from us. An attempt still connecting is ended by shutting
    // its socket down, and libpq goes on to the next address or host as after any refused
    // connect; a server that took the connection and then went silent is left by starting
    // over with the hosts after it.
    const auto per_attempt = ConnectTimeout(pg);
    auto attempt = AttemptOf(pg);
    auto attempt_deadline = per_attempt ? std::optional(Clock::now() + *per_attempt) : std::nullopt;
    std::size_t host = first_host;
    std::pair<std::string, std::string> host_seen{Str(PQhost(pg)), Str(PQport(pg))};
    bool restart = false;

    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return fail(PQerrorMessage(pg));
      const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      auto deadline = ctx.Deadline();
      if (attempt_deadline && (!deadline || *attempt_deadline < *deadline)) {
        deadline = attempt_deadline;
      }
      const Wait w = WaitFor(PQsocket(pg), events, conn->waker_.get(), deadline);
      if (w == Wait::kFailed) return fail("poll failed");
      if (w != Wait::kReady) {
        if (w == Wait::kWoken) conn->waker_->Drain();
        if (ctx.Done()) return std::unexpected(ConnectEnded(pg, ctx.Err(), cfg.secrets));
        if (!attempt_deadline || Clock::now() < *attempt_deadline) continue;
        timed_out = true;
        if (PQstatus(pg) != CONNECTION_STARTED) {
          earlier +=
              fmt::format("connection to server at \"{}\", port {} failed: timeout expired\n",
                          host_seen.first, host_seen.second);
          if (host + 1 >= hosts->count) return fail("");
          restart = true;
          break;
        }
        shutdown(PQsocket(pg), SHUT_RDWR);
      }
      st = PQconnectPoll(pg);
      if (const auto now = AttemptOf(pg); now != attempt) {
        attempt = now;
        if (per_attempt) attempt_deadline = Clock::now() + *per_attempt;
        std::pair<std::string, std::string> seen{Str(PQhost(pg)), Str(PQport(pg))};
        if (seen != host_seen) {
          host_seen = std::move(seen);
          ++host;
        }
      }
    }
    if (restart) {
      first_host = host + 1;
      hosts->From(first_host, keywords, values);
      continue;
    }
    PQsetErrorVerbosity(pg, PQERRORS_DEFAULT);
    if (PQsetnonblocking(pg, 1) != 0) return fail(PQerrorMessage(pg));
    // The context may end during the settings too: still part of the connect.
    auto settle = [&](Error err) {
      if (err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded)) {
        return std::unexpected(ConnectEnded(pg, err, cfg.secrets));
      }
      return std::unexpected(std::move(err));
    };
    // Instants are read in ISO form. A DateStyle from the environment (PGDATESTYLE) travels as
    // a startup setting and wins over the connection's options, so it is put right here.
    const char* style = PQparameterStatus(pg, "DateStyle");
    if (style == nullptr || !std::string_view(style).starts_with("ISO")) {
      if (auto set = conn->Run(ctx, "SET DateStyle TO ISO", {}, true); !set) {
        return settle(set.error());
      }
    }
    if (Error err = conn->HoldSettings(ctx)) return settle(std::move(err));
    return conn;
  }
}

// The settings of the connection string travel in the startup packet's options. A pooler in
// transaction mode does not pass them on (it cannot tie a server session to one client), and
// the session keeps the server's defaults. TimeZone is one of the few settings such a pooler
// carries from one server session to the next once the client sets it, so it is set here when
// the session does not hold it. The schema is not carried: a session that did not take the
// search_path of the string is refused, rather than left to read and write another schema.
Error serverConn::HoldSettings(const Context& ctx) {
  if (!cfg_->time_zone.empty()) {
    const char* tz = PQparameterStatus(pg_, "TimeZone");
    if (tz == nullptr || cfg_->time_zone != tz) {
      char* lit = PQescapeLiteral(pg_, cfg_->time_zone.data(), cfg_->time_zone.size());
      if (lit == nullptr) return ConnError("connect");
      const std::string sql = fmt::format("SET TimeZone TO {}", lit);
      PQfreemem(lit);
      if (auto set = Run(ctx, sql, {}, true); !set) return set.error();
    }
  }
  // One round trip tells both whether the session took the search_path and whether a proxy
  // stands between: the process id the connection was told at startup is then the proxy's
  // own, not that of the server session.
  if (!cfg_->search_path.empty() || cfg_->statement_cache) {
    auto res = Run(ctx, "SELECT pg_backend_pid()::text, current_setting('search_path')", {}, true);
    if (!res) return res.error();
    if (!*res || PQntuples(res->get()) != 1 || PQnfields(res->get()) != 2) {
      return Errorf("pg: connect: unexpected answer to the session check");
    }
    proxied_ = std::to_string(PQbackendPID(pg_)) != PQgetvalue(res->get(), 0, 0);
    const std::string got = PQgetvalue(res->get(), 0, 1);
    if (!cfg_->search_path.empty() && got != cfg_->search_path) {
      return Errorf(
          "pg: connect: the server session has search_path {} although the connection string "
          "sets {}: the server did not receive the connection's settings (a pooler in "
          "transaction mode drops them); choose the schema on the server instead (ALTER ROLE "
          "... SET search_path, or ALTER DATABASE) and leave search_path out of the string",
          Quote(got), Quote(cfg_->search_path));
    }
  }
  return {};
}

bool serverConn::Usable() noexcept {
  if (discard_ || fatal_notice_ || PQstatus(pg_) != CONNECTION_OK) return false;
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

DiscardCause serverConn::Cause() const noexcept {
  if (cause_) return *cause_;
  return fatal_notice_ ? DiscardCause::kKilled : DiscardCause::kBroken;
}

void serverConn::MarkIdle() noexcept {
  idle_since_ = Clock::now();
}

bool serverConn::Reusable() const noexcept {
  return !discard_ && !fatal_notice_ && PQstatus(pg_) == CONNECTION_OK &&
         PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

Error serverConn::ConnError(std::string_view what) const {
  std::string msg = Trim(PQerrorMessage(pg_));
  if (msg.empty()) msg = "connection failed";
  return Error::Wrap(Error(ErrConnLost),
                     Redact(fmt::format("pg: {}: {}", what, msg), cfg_->secrets));
}

template <typename SendFn>
Result<ResultPtr> serverConn::RoundTrip(const Context& ctx, SendFn&& send, int pipelined) {
  Exchange x;
  x.pipelined = pipelined;
  warning_.clear();
  if (discard_) {
    x.conn_err = Error::Wrap(Error(ErrConnLost), "pg: connection is broken");
  } else if (Error err = ctx.Err()) {
    // A context that ended between the round trips of a call stops it before it sends more.
    x.ctx_err = std::move(err);
  } else {
    x.phase = Exchange::Phase::kSending;
    if (send() == 0) {
      x.conn_err = ConnError("send");
    } else {
      Flush(ctx, x);
      if (x.phase == Exchange::Phase::kSent) Collect(ctx, x);
    }
  }
  return Settle(x);
}

void serverConn::Flush(const Context& ctx, Exchange& x) {
  while (true) {
    const int f = PQflush(pg_);
    if (f == 0) {
      x.phase = Exchange::Phase::kSent;
      return;
    }
    if (f < 0) {
      x.conn_err = ConnError("send");
      return;
    }
    const Wait w = WaitFor(PQsocket(pg_), POLLIN | POLLOUT, waker_.get(), ctx.Deadline());
    if (w == Wait::kFailed) {
      x.conn_err = ConnError("poll");
      return;
    }
    if (w == Wait::kWoken) waker_->Drain();
    if (w != Wait::kReady && ctx.Done()) {
      // Half a message may be on the wire.
      x.ctx_err = ctx.Err();
      return;
    }
    if (w == Wait::kReady && PQconsumeInput(pg_) == 0) {
      x.conn_err = ConnError("read");
      return;
    }
  }
}

void serverConn::Collect(const Context& ctx, Exchange& x) {
  while (true) {
    while (PQisBusy(pg_) == 0) {
      ResultPtr r(PQgetResult(pg_));
      if (!r) {
        if (x.pipelined > 0) {
          // One statement of the pipeline is done; the sync's result ends them all.
          --x.pipelined;
          continue;
        }
        if (PQpipelineStatus(pg_) != PQ_PIPELINE_OFF) {
          x.conn_err = Errorf("pg: pipeline ended without its sync");
          return;
        }
        x.phase = Exchange::Phase::kDrained;
        return;
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
          if (PQexitPipelineMode(pg_) == 0) {
            x.conn_err = ConnError("pipeline");
            return;
          }
          x.phase = Exchange::Phase::kDrained;
          return;
        case PGRES_PIPELINE_ABORTED:
          break;  // not run: an earlier statement of the pipeline failed, and its error stands
        case PGRES_FATAL_ERROR:
          if (!x.server_err) x.server_err = ResultError(r.get());
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          x.conn_err = Errorf("pg: COPY is not supported");
          return;
        default:
          x.last = std::move(r);
          break;
      }
    }
    if (x.phase == Exchange::Phase::kSent && ctx.Done()) {
      // Ask the server to stop, then read to the end so the session stays in a known state.
      x.ctx_err = ctx.Err();
      x.cancel = cancelRequest::Send(pg_);
      if (!x.cancel) return;  // the statement cannot be stopped: the session is given up
      cfg_->counters->Add(cfg_->counters->cancels);
      x.phase = Exchange::Phase::kCancelling;
      x.drain_deadline = Clock::now() + kDrainTimeout;
    }
    const bool cancelling = x.phase == Exchange::Phase::kCancelling;
    const Wait w = cancelling ? WaitFor(PQsocket(pg_), POLLIN, nullptr, x.drain_deadline)
                              : WaitFor(PQsocket(pg_), POLLIN, waker_.get(), ctx.Deadline());
    switch (w) {
      case Wait::kReady:
        if (PQconsumeInput(pg_) == 0) {
          x.conn_err = ConnError("read");
          return;
        }
        break;
      case Wait::kWoken:
        waker_->Drain();
        break;
      case Wait::kTimeout:
        if (cancelling) return;  // the drain limit passed
        break;                   // the context's deadline: cancelled at the top of the loop
      case Wait::kFailed:
        x.conn_err = ConnError("poll");
        return;
    }
  }
}

Result<ResultPtr> serverConn::Settle(Exchange& x) {
  using Phase = Exchange::Phase;
  // The connection's fate. It stays only when nothing was sent, or when every result was read
  // and no cancel can still arrive: a cancel still on its way would stop whatever runs next on
  // this session, so the round trip waits for it, up to the drain limit.
  bool keep = x.phase == Phase::kNotSent && !x.conn_err;
  if (x.phase == Phase::kDrained && !x.conn_err && PQstatus(pg_) == CONNECTION_OK) {
    keep = !x.cancel || x.cancel->WaitUntil(x.drain_deadline);
  }
  // A session that refuses to write belongs to a server that is read-only now (a demoted
  // primary, a standby): a fresh connection lets target_session_attrs find the writable one.
  if (HasCode(x.server_err, "25006")) keep = false;
  if (!keep && !discard_) {
    discard_ = true;
    const ServerError* rec = x.server_err.As<ServerError>();
    if (HasCode(x.server_err, "25006")) {
      cause_ = DiscardCause::kReadOnly;
    } else if (fatal_notice_ || (rec != nullptr && rec->code.starts_with("57P"))) {
      cause_ = DiscardCause::kKilled;
    } else if (x.ctx_err && !x.conn_err) {
      cause_ = DiscardCause::kContext;
    } else {
      cause_ = DiscardCause::kBroken;
    }
  }

  // The outcome. A result read to the end is the truth, even when the context ended meanwhile:
  // a statement that finished before the cancel reached it did its work. Only a statement that
  // the cancel stopped reports the context's error, with the server's record kept inside.
  if (x.phase == Phase::kDrained && !x.conn_err) {
    // Except a commit that was waiting for a synchronous standby when the cancel reached it:
    // the server does not undo it, it stops waiting and says so in a plain warning (any plain
    // warning on a statement that completed after a cancel is taken for that one; the stores'
    // statements raise no other). The standby may not have the commit, and a failover to it
    // would lose what was reported done: the outcome is unknown.
    if (!x.server_err && x.cancel && !warning_.empty()) {
      return std::unexpected(Wrapf(
          x.ctx_err,
          "pg: {}: the server committed, but the cancel ended its wait for the synchronous "
          "standby, which may not have the commit (server warning: {}); read back to learn the "
          "outcome",
          x.ctx_err, warning_));
    }
    if (!x.server_err) return std::move(x.last);
    if (x.ctx_err && IsQueryCanceled(x.server_err)) {
      return std::unexpected(
          Error::WithPayload(x.ctx_err.Message(), *x.server_err.As<ServerError>(), x.ctx_err));
    }
    return std::unexpected(std::move(x.server_err));
  }
  if (x.ctx_err) return std::unexpected(std::move(x.ctx_err));
  return std::unexpected(std::move(x.conn_err));
}

void serverConn::DropStale(const Context& ctx) {
  // One DEALLOCATE per round trip: a name the server no longer knows fails only its own.
  while (!stale_.empty() && !discard_) {
    const std::string sql = fmt::format("DEALLOCATE {}", stale_.back());
    auto res = RoundTrip(ctx, [&] { return PQsendQuery(pg_, sql.c_str()); });
    if (!res && (res.error().Is(ErrCanceled) || res.error().Is(ErrDeadlineExceeded))) {
      return;  // the rest waits for the next call
    }
    stale_.pop_back();
  }
}

Result<ResultPtr> serverConn::Run(const Context& ctx, std::string_view sql, Params params,
                                  bool simple, std::string_view prefix) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  if (discard_) return std::unexpected(Error::Wrap(Error(ErrConnLost), "pg: connection is broken"));
  if (Error err = CheckTexts(sql, params)) return std::unexpected(std::move(err));
  Context::Registration reg = ctx.OnCancel([w = waker_] { w->Wake(); });
  if (!stale_.empty() && PQtransactionStatus(pg_) == PQTRANS_IDLE) DropStale(ctx);

  if (simple) {
    std::string text;
    if (!prefix.empty()) {
      text.append(prefix).append("; ");
    }
    text.append(sql);
    return RoundTrip(ctx, [&] { return PQsendQuery(pg_, text.c_str()); });
  }

  if (!cfg_->statement_cache || cfg_->sessions_shared->load(std::memory_order_relaxed)) {
    return RunUnprepared(ctx, sql, params, prefix);
  }
  // Outside a transaction a statement that failed before it ran can be sent again unprepared.
  const bool idle_before = PQtransactionStatus(pg_) == PQTRANS_IDLE;
  auto again = [&](const Error& err) -> Result<ResultPtr> {
    Error shared = SharedSession(err);
    if (idle_before && !discard_ && PQtransactionStatus(pg_) == PQTRANS_IDLE) {
      return RunUnprepared(ctx, sql, params, prefix);
    }
    return std::unexpected(std::move(shared));
  };

  const paramTexts texts(params);
  auto it = cache_.find(sql);
  cfg_->counters->Add(it == cache_.end() ? cfg_->counters->cache_misses
                                         : cfg_->counters->cache_hits);
  if (it == cache_.end()) {
    // The name follows from the text: on a server session that other clients share (which the
    // cache is not made for, but may meet) a name can then never stand for another statement.
    std::string name = fmt::format("velk_{:016x}_{}", TextHash(sql), ++next_stmt_);
    std::string text(sql);
    auto prepared = RoundTrip(ctx, [&] {
      return PQsendPrepare(pg_, name.c_str(), text.c_str(), texts.count(), nullptr);
    });
    if (!prepared) {
      // A prepare stopped by the context may still have been created on the server.
      if (prepared.error().Is(ErrCanceled) || prepared.error().Is(ErrDeadlineExceeded)) {
        stale_.push_back(std::move(name));
      }
      // Through a proxy, a name this connection never used belongs to another client's
      // statement on the same server session.
      if (proxied_ && HasCode(prepared.error(), "42P05")) return again(prepared.error());
      return prepared;
    }
    it = cache_.emplace(std::move(text), std::move(name)).first;
  }
  auto res = Pipelined(ctx, prefix, [&] {
    return PQsendQueryPrepared(pg_, it->second.c_str(), texts.count(), texts.values(), nullptr,
                               nullptr, 0);
  });
  if (!res && proxied_ && HasCode(res.error(), "26000")) {
    // Prepared on this connection, yet the session does not know it: through a proxy, the
    // call went to another server session. (Straight to the server it was deallocated behind
    // the cache's back, and is prepared afresh below.)
    return again(res.error());
  }
  if (!res && !KeepsStatement(res.error())) {
    // The statement may be stale (e.g. a table changed shape): prepare it afresh next time.
    stale_.push_back(std::move(it->second));
    cache_.erase(it);
  }
  return res;
}

Result<ResultPtr> serverConn::RunUnprepared(const Context& ctx, std::string_view sql, Params params,
                                            std::string_view prefix) {
  const paramTexts texts(params);
  const std::string text(sql);
  return Pipelined(ctx, prefix, [&] {
    return PQsendQueryParams(pg_, text.c_str(), texts.count(), nullptr, texts.values(), nullptr,
                             nullptr, 0);
  });
}

template <typename SendFn>
Result<ResultPtr> serverConn::Pipelined(const Context& ctx, std::string_view prefix,
                                        SendFn&& send) {
  if (prefix.empty()) return RoundTrip(ctx, send);
  // The prefix, the statement and a sync go out together; the results come back in that order.
  const std::string first(prefix);
  return RoundTrip(
      ctx,
      [&] {
        return PQenterPipelineMode(pg_) != 0 &&
                       PQsendQueryParams(pg_, first.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                                         0) != 0 &&
                       send() != 0 && PQpipelineSync(pg_) != 0
                   ? 1
                   : 0;
      },
      2);
}

Error serverConn::SharedSession(const Error& err) {
  // The whole pool sends statements unprepared from now on; the names left on server sessions
  // are not dropped, since another client of the same session may be using the same text.
  cfg_->sessions_shared->store(true, std::memory_order_relaxed);
  cache_.clear();
  stale_.clear();
  return Wrapf(err,
               "pg: prepared statements cannot be kept on this server ({}): the server sessions "
               "are shared with other clients, as behind a pooler in transaction mode; set "
               "statement_cache=off in the connection string",
               err);
}

}  // namespace velk::pg

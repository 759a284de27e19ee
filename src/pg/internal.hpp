// Internals of the PostgreSQL client: parsed connection settings, one connection, the shared
// pool state and the handle that borrows from it. Not part of the public interface.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/histogram.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/pg/value.hpp"

namespace velk::pg {

// The counters behind PoolFigures, shared by a pool and its connections. Relaxed atomics: the
// mirrors of the lock-guarded figures (open, idle, waiting) are stored under the pool's lock and
// read without it.
struct poolCounters {
  std::atomic<int> open{0};
  std::atomic<int> idle{0};
  std::atomic<int> waiting{0};
  std::atomic<std::uint64_t> waits{0};
  std::atomic<std::uint64_t> connects{0};
  std::atomic<std::uint64_t> connect_failures{0};
  std::atomic<std::uint64_t> discarded[kDiscardCauses] = {};
  std::atomic<std::uint64_t> cancels{0};
  std::atomic<std::uint64_t> cache_hits{0};
  std::atomic<std::uint64_t> cache_misses{0};
  metrics::LatencyHistogram wait_latency;

  void Add(std::atomic<std::uint64_t>& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }
  void Discarded(DiscardCause cause) noexcept { Add(discarded[static_cast<int>(cause)]); }
};

// The bound of each connect attempt where neither the connection string nor PGCONNECT_TIMEOUT
// sets connect_timeout: a host that takes the connection and never answers cannot hold a
// caller whose context has no deadline.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// Connection settings after our own keys were taken out and unknown ones moved into options.
struct connConfig {
  std::vector<std::string> keywords;  // for PQconnectStartParams
  std::vector<std::string> values;
  // connect_timeout among the keywords is kDefaultConnectTimeout, put there by the parser
  // because neither the string nor the environment set one.
  bool default_connect_timeout = false;
  int max_conns = 4;
  bool statement_cache = true;
  // A listener whose connection stayed silent this long checks it with a round trip, and gives
  // the connection up when no answer comes within the timeout (see Listener::Wait).
  Clock::duration listen_probe_interval = std::chrono::seconds(30);
  Clock::duration listen_probe_timeout = std::chrono::seconds(10);
  // The TimeZone and search_path the string asked for (empty: nothing to check); the session
  // is made to hold them after connecting (see serverConn::Connect).
  std::string time_zone;
  std::string search_path;
  // Set, for every connection of the pool, once a server session was seen shared with other
  // clients (a transaction-pooling proxy): prepared statements cannot be kept on it.
  std::shared_ptr<std::atomic<bool>> sessions_shared = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> secrets;  // texts to hide from error messages (the password)
  // The pool's figures, counted by its connections too.
  std::shared_ptr<poolCounters> counters = std::make_shared<poolCounters>();
};

// Parses a URL or keyword/value connection string. Error texts hold no secret.
Result<connConfig> ParseConnString(std::string_view conninfo);

// The settings of a listener's connection: the pool's, with TCP keepalives and a connect_timeout
// added where the string (or, for the timeout, the environment) sets none.
connConfig ListenerConfig(const connConfig& pool);

// Replaces every secret in `text` with "xxxxx".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

// libpq's text of a failed connect, made in the verbose form so that a server's answer carries
// its SQLSTATE: the text in the default form (no SQLSTATE, no LOCATION line), and the record of
// the last server that answered, if one did.
struct connectFailure {
  std::string text;
  std::optional<ServerError> record;
};
connectFailure ReadConnectFailure(std::string_view verbose);

struct resultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, resultDeleter>;

// The fully read result of a query and the position of a cursor over it.
struct rowsState {
  ResultPtr res;
  int row = -1;
  Error err;
};

// Copies the columns of row `row` into `dests`.
Error ScanRow(const PGresult* res, int row, Dests dests);

// The error of a failed result: a server error with its record, or a client-side failure.
Error ResultError(const PGresult* res);

// Text of a Time parameter as the server reads it ("0001-01-01 00:00:00+00"), truncated to
// microseconds.
std::string FormatTimestamp(const Time& t);
// The same into `buf` (NUL-terminated, truncated to `size`).
void FormatTimestampTo(const Time& t, char* buf, std::size_t size);
// Parses the server's ISO output of a timestamp with or without time zone.
bool ParseTimestamp(std::string_view text, Time& out) noexcept;

// An eventfd that a cancel callback writes to, so that poll() wakes up. Shared with the callback
// so that a late callback never writes into a closed (and maybe reused) descriptor.
class wakeSignal {
 public:
  wakeSignal();
  ~wakeSignal();
  wakeSignal(const wakeSignal&) = delete;
  wakeSignal& operator=(const wakeSignal&) = delete;
  int fd() const noexcept { return fd_; }
  // The errno of a failed eventfd(), or 0.
  int error() const noexcept { return error_; }
  void Wake() noexcept;
  void Drain() noexcept;

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A cancel request on its way to the server. libpq's request blocks until the server has taken
// it, with no limit of its own, so it goes from a thread of its own; the connection it was
// sent for is used again only once the request is known to be finished, or a cancel arriving
// late would stop whatever runs next on that session.
class cancelRequest {
 public:
  // Nullptr when the request could not be started.
  static std::shared_ptr<cancelRequest> Send(PGconn* pg);
  // True once the server has taken (or refused) the request; false when `until` came first.
  bool WaitUntil(Clock::time_point until);

 private:
  void Finish() noexcept;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

// One server connection. Used by one thread at a time.
class serverConn {
 public:
  // A failure that the context did not cause carries ErrConnect (and the server's record).
  static Result<std::unique_ptr<serverConn>> Connect(const Context& ctx, const connConfig& cfg);
  ~serverConn();
  serverConn(const serverConn&) = delete;
  serverConn& operator=(const serverConn&) = delete;

  // Before handing an idle connection out: false when the server has gone away meanwhile.
  bool Usable() noexcept;
  // After a call: true only when the connection is in a known clean state (its last exchange
  // kept it, no transaction is open, no cancel is in flight) and may go back to the pool.
  bool Reusable() const noexcept;
  std::thread::id last_user() const noexcept { return last_user_; }
  void set_last_user(std::thread::id id) noexcept { last_user_ = id; }
  // Why the connection is not reusable: what Settle saw, else a server that ended the session
  // (a FATAL notice) or a broken connection.
  DiscardCause Cause() const noexcept;
  // Called when the connection goes back to the idle list.
  void MarkIdle() noexcept;
  // The libpq connection, for a listener that waits on its socket between statements.
  PGconn* pg() const noexcept { return pg_; }

  // Idle connections older than this are checked for a closed session before use.
  static constexpr auto kCheckAfterIdle = std::chrono::milliseconds(1);

  // Runs one statement and reads all of its results. `simple` sends the text as a simple query
  // (several statements allowed); otherwise the extended protocol, prepared and cached unless
  // the cache is off. A `prefix` (a statement without parameters, such as a deferred BEGIN)
  // runs first in the same round trip: in the same simple query, or ahead of the statement in
  // a pipeline. Returns the last result, or the first error.
  Result<ResultPtr> Run(const Context& ctx, std::string_view sql, Params params, bool simple,
                        std::string_view prefix = {});

 private:
  struct Exchange;

  serverConn(PGconn* pg, const connConfig& cfg, std::shared_ptr<wakeSignal> waker);
  static void OnNotice(void* arg, const PGresult* res);
  // Connect's steps: the connect itself, then the settings the session must hold.
  static Result<std::unique_ptr<serverConn>> Dial(const Context& ctx, const connConfig& cfg);

  // One round trip: sends what `send` queues in libpq (unless the context already ended),
  // collects the results, and settles the outcome and the connection's fate.
  // `pipelined` is the number of statements that `send` queues in a pipeline ended by a sync
  // (0: one statement or one simple query, no pipeline).
  template <typename SendFn>
  Result<ResultPtr> RoundTrip(const Context& ctx, SendFn&& send, int pipelined = 0);
  // RoundTrip of what `send` queues, with `prefix` ahead of it in a pipeline when not empty.
  template <typename SendFn>
  Result<ResultPtr> Pipelined(const Context& ctx, std::string_view prefix, SendFn&& send);
  void Flush(const Context& ctx, Exchange& x);
  void Collect(const Context& ctx, Exchange& x);
  // The one place that decides what a round trip reports and whether the connection is kept.
  Result<ResultPtr> Settle(Exchange& x);
  Error ConnError(std::string_view what) const;
  // Makes the new session hold the TimeZone and search_path the string asked for, and finds
  // out whether a proxy stands between the connection and the server.
  Error HoldSettings(const Context& ctx);
  // Drops the prepared statements whose names went stale, one at a time.
  void DropStale(const Context& ctx);
  // Runs a parameterised statement unprepared.
  Result<ResultPtr> RunUnprepared(const Context& ctx, std::string_view sql, Params params,
                                  std::string_view prefix = {});
  // Turns a sign of a shared server session into the pool's switch to unprepared statements and
  // the error that names the setting.
  Error SharedSession(const Error& err);

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  PGconn* pg_ = nullptr;
  std::shared_ptr<wakeSignal> waker_;
  const connConfig* cfg_;
  bool discard_ = false;               // set only by Settle: the session is in an unknown state
  std::optional<DiscardCause> cause_;  // why Settle set discard_
  bool fatal_notice_ = false;
  // The text of a plain warning (SQLSTATE 01000) received during the current round trip.
  std::string warning_;
  bool proxied_ = false;  // a proxy stands between this connection and its server sessions
  Clock::time_point idle_since_{};
  std::thread::id last_user_{};
  std::uint64_t next_stmt_ = 0;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> cache_;
  std::vector<std::string> stale_;  // prepared names to deallocate once the session is idle
};

// State shared by a pool and the handles borrowed from it.
struct poolCore {
  explicit poolCore(connConfig c) : cfg(std::move(c)) {}
  connConfig cfg;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<serverConn>> idle;  // guarded by mu
  int open = 0;                                   // guarded by mu
  bool closed = false;                            // guarded by mu
  int waiters = 0;  // callers asleep on cv, guarded by mu: a release wakes only when some wait

  void Release(std::unique_ptr<serverConn> conn) noexcept;
  void Close() noexcept;
  // Copies open, idle and waiters into the lock-free counters; called under mu after a change.
  void Mirror() noexcept {
    cfg.counters->open.store(open, std::memory_order_relaxed);
    cfg.counters->idle.store(static_cast<int>(idle.size()), std::memory_order_relaxed);
    cfg.counters->waiting.store(waiters, std::memory_order_relaxed);
  }
};

}  // namespace velk::pg

namespace velk::pg {

// What a Pool holds: the state its handles and listeners share.
struct Pool::Impl {
  std::shared_ptr<poolCore> core;
};

// Borrows a connection from the pool and gives it back on destruction (discarding it when it
// is not reusable).
class connHandle {
 public:
  connHandle() = default;
  connHandle(std::shared_ptr<poolCore> core, std::unique_ptr<serverConn> conn) noexcept
      : core_(std::move(core)), conn_(std::move(conn)) {}
  connHandle(connHandle&&) noexcept = default;
  connHandle& operator=(connHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      core_ = std::move(o.core_);
      conn_ = std::move(o.conn_);
    }
    return *this;
  }
  ~connHandle() { Reset(); }

  static Result<connHandle> Acquire(const std::shared_ptr<poolCore>& core, const Context& ctx);

  serverConn* operator->() const noexcept { return conn_.get(); }
  explicit operator bool() const noexcept { return conn_ != nullptr; }
  void Reset() noexcept {
    if (conn_) core_->Release(std::move(conn_));
    core_.reset();
  }

 private:
  std::shared_ptr<poolCore> core_;
  std::unique_ptr<serverConn> conn_;
};

// The connection of a transaction and the nesting state that it and its nested transactions
// share. Used by one thread at a time, as the transactions are.
struct Tx::Shared {
  // Empty once the outermost transaction has ended.
  connHandle conn;
  // The BEGIN still to be sent, with the first statement; empty once the server began.
  std::string_view begin;
  // The depth of the innermost open transaction: statements run only there.
  int open = 0;
  // The failure that aborted the transaction, while the server holds it aborted.
  Error failed;
  // A nested transaction could not be rolled back or released: what it did may still stand
  // although its caller was told it failed, so the transaction must never commit. Why.
  Error poisoned;
};

}  // namespace velk::pg

// A PostgreSQL connection pool over libpq. Thread-safe: many threads may call a Pool at once;
// each call borrows a connection of its own. Row, Rows and Tx are owned by one thread at a time.
//
// Connection strings: URL (postgres://, postgresql://) or keyword/value form. Parameters that
// libpq does not know (search_path, ...) become run-time settings of every connection. Pool
// settings read from the string and removed before libpq sees it:
//   pool_max_conns=N        upper bound of open connections (default max(4, cores))
//   statement_cache=off     send parameterised statements unprepared (for transaction poolers)
//   listen_probe_interval=D a listener's connection silent this long is checked (default 30s)
//   listen_probe_timeout=D  how long that check waits for the server's answer (default 10s)
// Durations (D) are whole numbers with the unit ms, s or min (seconds without one), up to a day.
// libpq's connect_timeout (whole seconds) is read here too, and refused when malformed or
// negative, as PGCONNECT_TIMEOUT is; where neither sets one, each connect attempt is bounded
// by 10 s (connect_timeout=10). connect_timeout=0 leaves the bound to the context alone.
//
// With the cache on behind a pooler in transaction mode, a statement meets a server session
// that does not know it (SQLSTATE 26000) or whose name another client took (42P05). On a
// connection that goes through a proxy (seen at connect: the server session's process id is not
// the one the connection was given), the first such sign turns the cache off for the whole
// pool: outside a transaction the call is sent again unprepared and succeeds; inside one it
// fails with an error that names statement_cache=off. Straight to the server, a statement
// deallocated behind the cache's back is prepared afresh.
// A connection whose server refused a write as read-only (25006: a demoted primary, a standby)
// is closed, not handed out again, so the next connect can find the writable host.
//
// Pool and Tx are both Executors: code written against Executor runs its statements either each
// on a borrowed connection of its own (Pool) or inside one transaction (Tx). Begin on a Tx opens
// a nested transaction (a savepoint), so that code which wraps its statements in a transaction
// keeps its all-or-nothing promise when it runs inside a caller's.
//
// Every call takes a Context: waiting for a connection, connecting and running a statement end
// with ErrCanceled / ErrDeadlineExceeded when it is done; a running statement is then cancelled
// on the server. A result the server finished before the cancel reached it is reported as it
// is (a COMMIT that committed succeeds); the context's error comes back only when no complete
// result did, and when the server stopped the statement for the cancel (SQLSTATE 57014) that
// error carries the server's record. One exception: a commit that was waiting for a synchronous
// standby when the cancel came is committed on the server but may be missing on the standby
// (the server answers with a warning); it fails with the context's error, wrapped with a text
// that names the synchronous standby, and its outcome must be read back like a lost answer's. A
// connection goes back to the pool only in a known clean state: idle, no transaction open, no
// cancel request still in flight; otherwise it is closed.
//
// Connecting: connect_timeout (seconds, at least 2; 10 unless the string or PGCONNECT_TIMEOUT
// says otherwise) bounds each attempt, one address of one host, after which the next address
// or host is tried; the context bounds the whole connect, by its deadline or by cancellation.
// A context that ends during a connect gives an error that matches both its own error
// (ErrCanceled, ErrDeadlineExceeded) and ErrConnect, and names where the connect was going
// ("pg: connect to db.example:5432: context deadline exceeded"; a Unix-domain socket by its
// path). Host names are resolved by libpq on the calling thread, and a slow resolver is
// bounded by neither: give hostaddr (a numeric address; host may stay for TLS and the password
// file) where that must not hold a caller.
//
// Texts (and byte strings) travel as C strings: one holding a NUL byte is refused before
// anything is sent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/histogram.hpp"
#include "velk/export.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/pg/value.hpp"

namespace velk::pg {

// Returned by calls on a transaction after Commit or Rollback.
VELK_EXPORT inline constexpr Sentinel ErrTxDone{"pg: transaction already committed or rolled back"};
// Returned by Commit when the server rolled the transaction back (it had failed).
VELK_EXPORT inline constexpr Sentinel ErrTxCommitRollback{
    "pg: commit unexpectedly resulted in rollback"};
// Returned by calls on a transaction while a nested transaction of it is still open: statements
// go to the innermost one, which ends before its parent goes on.
VELK_EXPORT inline constexpr Sentinel ErrTxNestedOpen{"pg: a nested transaction is still open"};

class Pool;
class Tx;
class serverConn;
struct rowsState;

// A handle that borrows a connection and gives it back on destruction.
class connHandle;

// The result of a single-row query. Scan reads the first row; no row gives ErrNoRows; a failed
// query gives its error.
class VELK_EXPORT Row {
 public:
  Row() noexcept;
  // Defined out of line: rowsState is complete only there.
  explicit Row(Error err) noexcept;
  Row(Row&&) noexcept;
  Row& operator=(Row&&) noexcept;
  ~Row();

  Error Scan(Dests dests);
  Error Scan(std::initializer_list<Dest> dests) { return Scan(Dests(dests.begin(), dests.size())); }

 private:
  friend class Pool;
  friend class Tx;
  friend class serverConn;
  Error err_;
  std::unique_ptr<rowsState> rows_;
};

// A cursor over the rows of a query. Next() advances; Scan reads the current row; Close() (also
// on destruction) releases it. The whole result is read before Query returns, so a statement
// that fails part way through fails Query itself and a cursor never ends early: Err() stays
// empty for every cursor that Query handed out, and the stores still check it after their loop
// so that a cursor that streams could not silently cut a list short.
class VELK_EXPORT Rows {
 public:
  Rows() noexcept;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  bool Next();
  Error Scan(Dests dests);
  Error Scan(std::initializer_list<Dest> dests) { return Scan(Dests(dests.begin(), dests.size())); }
  Error Err() const;
  void Close() noexcept;

 private:
  friend class Pool;
  friend class Tx;
  friend class serverConn;
  explicit Rows(std::unique_ptr<rowsState> state) noexcept;
  std::unique_ptr<rowsState> state_;
};

// What runs statements: a Pool (each call on a connection of its own) or a Tx (every call in
// that transaction). Begin starts a transaction on a Pool and a nested one on a Tx.
class VELK_EXPORT Executor {
 public:
  virtual Result<std::int64_t> Exec(const Context& ctx, std::string_view sql,
                                    Params params = {}) = 0;
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql,
                            std::initializer_list<Param> params) {
    return Exec(ctx, sql, Params(params.begin(), params.size()));
  }
  virtual Row QueryRow(const Context& ctx, std::string_view sql, Params params = {}) = 0;
  Row QueryRow(const Context& ctx, std::string_view sql, std::initializer_list<Param> params) {
    return QueryRow(ctx, sql, Params(params.begin(), params.size()));
  }
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql, Params params = {}) = 0;
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     std::initializer_list<Param> params) {
    return Query(ctx, sql, Params(params.begin(), params.size()));
  }
  virtual Result<Tx> Begin(const Context& ctx) = 0;

 protected:
  Executor() = default;
  Executor(const Executor&) = default;
  Executor& operator=(const Executor&) = default;
  ~Executor() = default;
};

// How a transaction sees the changes that others commit while it runs.
enum class Isolation {
  kDefault,  // the server's default_transaction_isolation (read committed unless set)
  kReadCommitted,
  kRepeatableRead,
  kSerializable,
};

struct TxOptions {
  Isolation isolation = Isolation::kDefault;
  // BEGIN goes out with the transaction's first statement, in the same round trip (ahead of it
  // in a pipeline), instead of a round trip of its own at Begin. A transaction that runs no
  // statement then costs none, and its connection is clean.
  bool defer_begin = false;
};

// A transaction on one borrowed connection. Destroyed without Commit, it rolls back.
//
// Begin opens a nested transaction: a savepoint inside this one, on the same connection. While
// it is open, statements go to it alone (calls on its parent give ErrTxNestedOpen); its Commit
// releases the savepoint into the parent, its Rollback undoes only what ran since it began, and
// it ends when its parent ends. A statement that fails leaves the transaction aborted (the
// server refuses further statements; Commit rolls back and gives ErrTxCommitRollback) until it
// rolls back: the outermost one ends, a nested one hands its parent back usable. Failure()
// tells, without a round trip, whether that is the case.
class VELK_EXPORT Tx final : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  using Executor::Exec;
  using Executor::Query;
  using Executor::QueryRow;
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, Params params = {}) override;
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql,
                            std::initializer_list<Param> params) {
    return Exec(ctx, sql, Params(params.begin(), params.size()));
  }
  Row QueryRow(const Context& ctx, std::string_view sql, Params params = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, Params params = {}) override;
  // A nested transaction (SAVEPOINT) on the same connection.
  Result<Tx> Begin(const Context& ctx) override;
  // Commits (the outermost) or releases the savepoint into the parent (a nested one). Refused
  // with ErrTxNestedOpen while a nested transaction of this one is open.
  Error Commit(const Context& ctx);
  // Rolls back (the outermost) or back to the savepoint (a nested one), ending the nested
  // transactions still open inside; a no-op after Commit or an earlier Rollback.
  Error Rollback(const Context& ctx);
  // How deep this transaction is nested: 0 for the outermost.
  int Depth() const noexcept { return depth_; }
  // While a failed statement holds this transaction aborted, that statement's error; once a
  // nested transaction could not be released or rolled back (its work may still stand although
  // it was reported failed), why: such a transaction never commits. Empty otherwise.
  Error Failure() const noexcept;

 private:
  friend class Pool;
  struct VELK_NO_EXPORT Shared;
  Tx(std::shared_ptr<Shared> shared, int depth) noexcept;
  // Empty when a statement may run on this transaction now; otherwise why not.
  Error Ready() const;
  // A nested transaction's end failed: this transaction must never commit.
  void Poison(const Error& err);
  // Called after a statement failed: remembers what aborted the transaction.
  void NoteFailure(const Error& err);
  // Called after a statement succeeded: forgets a failure that no longer holds.
  void NoteSuccess() noexcept;
  // Called after a round trip: forgets a deferred BEGIN that went out with it.
  void NoteBegun() noexcept;
  std::shared_ptr<Shared> shared_;
  int depth_ = 0;
  bool done_ = false;
};

// A dedicated connection that LISTENs on one channel, made from the pool's settings but outside
// its bounded set of connections (it is held for as long as the listener lives). Used by one
// thread at a time.
//
// A server whose host went away without closing the connection (no FIN, no RST) looks like a
// quiet one. So while it waits, a listener whose connection stayed silent for
// listen_probe_interval sends a round trip on it; no answer within listen_probe_timeout (plus
// the one second a cancelled statement is given to end) and the connection is given up and made
// again, as after any loss. Where the connection string sets none, the listener's connection
// also gets TCP keepalives (idle 30 s, then 3 probes 10 s apart; tcp_user_timeout 60 s), which
// end a dead connection even while nobody waits, and each of its connects gets connect_timeout
// equal to the probe timeout (at least 2 s), so that a reconnect to a server that takes the
// connection and never answers is tried again instead of held for good.
class VELK_EXPORT Listener {
 public:
  struct Wakeup {
    // The payloads of the notifications received, in arrival order.
    std::vector<std::string> payloads;
    // The connection was lost and made again: notifications sent meanwhile were missed.
    bool reconnected = false;
  };

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Returns what arrived since the last call, waiting until something does: a notification, or
  // a lost connection made again (with its LISTEN). A connection that cannot be made is tried
  // again, after a pause that grows to a few seconds, until the context ends. The context's
  // error when it ends first; ErrPoolClosed once the pool is closed. A dead link counts as
  // lost once the probe finds it: within listen_probe_interval + listen_probe_timeout + 1 s of
  // the last sign of the server, even with a context that never ends. The silence is counted
  // across calls, so short deadlines do not put the probe off.
  Result<Wakeup> Wait(const Context& ctx);
  // The server process of the current connection; 0 while there is none.
  int BackendPID() const noexcept;

 private:
  friend class Pool;
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

struct PoolStats {
  int max_conns = 0;
  int open_conns = 0;  // made and not yet destroyed
  int idle_conns = 0;  // open and waiting in the pool
};

// Why a connection was closed instead of going back to the pool.
enum class DiscardCause {
  kBroken,    // the connection failed (lost socket, protocol error, unusable when taken)
  kKilled,    // the server ended its backend (administrator command, shutdown, crash)
  kReadOnly,  // the server refused a write as read-only (a demoted primary, a standby)
  kContext,   // the caller's context ended during a call and the session could not be kept
};
inline constexpr int kDiscardCauses = 4;

// What a pool has done since it was opened, and its connections now. Read by Figures() from
// relaxed atomic counters, without the pool's lock: reading never holds a call up, and the
// figures of one copy may be a few updates apart from each other.
struct PoolFigures {
  int max_conns = 0;
  int open_conns = 0;       // made (or being made) and not yet closed
  int idle_conns = 0;       // open and waiting in the pool
  int in_use_conns = 0;     // open and borrowed by a caller (open - idle, never below 0)
  int waiting_callers = 0;  // callers asleep now, waiting for a connection to be free
  // Callers that found every connection in use and slept, and how long each waited (until it
  // got a connection or its context ended).
  std::uint64_t waits_total = 0;
  metrics::HistogramSnapshot wait_seconds;
  std::uint64_t connects_total = 0;          // connections made
  std::uint64_t connect_failures_total = 0;  // attempts that failed (the context's end included)
  std::uint64_t discarded_total[kDiscardCauses] = {};  // indexed by DiscardCause
  std::uint64_t cancel_requests_total = 0;  // cancel requests sent for a call whose context ended
  // Parameterised statements found prepared on their connection, and those prepared first.
  std::uint64_t statement_cache_hits_total = 0;
  std::uint64_t statement_cache_misses_total = 0;
  // True when statements go unprepared: statement_cache=off, or the cache was turned off after
  // a sign of server sessions shared behind a pooler.
  bool statement_cache_off = false;
};

class VELK_EXPORT Pool final : public Executor {
 public:
  // Parses the connection string and prepares the pool; makes no connection. A malformed
  // string fails here. Error texts never hold the password.
  static Result<std::unique_ptr<Pool>> Open(std::string_view conninfo);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the pool (see Close).
  ~Pool();

  // Borrows a connection (making one if needed) and checks that the server answers.
  Error Ping(const Context& ctx);

  // Runs a statement and returns the number of rows it affected. Without parameters the text
  // goes as one simple query and may hold several statements, which the server runs as one
  // implicit transaction.
  using Executor::Exec;
  using Executor::Query;
  using Executor::QueryRow;
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, Params params = {}) override;
  Row QueryRow(const Context& ctx, std::string_view sql, Params params = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, Params params = {}) override;
  // BEGIN with default options on a borrowed connection.
  Result<Tx> Begin(const Context& ctx) override;
  // BEGIN with the given isolation level.
  Result<Tx> Begin(const Context& ctx, TxOptions options);

  // Opens a listener on `channel` (a name made by the caller, quoted here): connects and
  // LISTENs before it returns, so that nothing sent after the return is missed.
  Result<std::unique_ptr<Listener>> Listen(const Context& ctx, std::string_view channel);

  // Closes idle connections and refuses new calls (ErrPoolClosed); connections still borrowed
  // are closed when given back. Idempotent.
  void Close() noexcept;

  PoolStats Stats() const;
  // The pool's figures, without taking its lock (see PoolFigures).
  PoolFigures Figures() const noexcept;

 private:
  Pool();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class connHandle;
};

// For a program that prints messages about what it was given: `text` with every password hidden
// as "xxxxx". Those of `conninfos` (read as Open reads a connection string, so also from a
// malformed one, and in a URL in both their raw and percent-decoded forms), and those written
// in `text` itself: the user information of a URL (scheme://user:PASSWORD@host) and
// password=VALUE (the keyword form, a URL's query, PGPASSWORD=...). Hiding too much is harmless.
VELK_EXPORT std::string RedactPasswords(std::string_view text,
                                        std::span<const std::string> conninfos = {});

}  // namespace velk::pg

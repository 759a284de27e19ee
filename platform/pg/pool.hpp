// A PostgreSQL connection pool over libpq. Thread-safe: many threads may call a Pool at once;
// each call borrows a connection of its own. Row, Rows and Tx are owned by one thread at a time.
//
// Connection strings: URL (postgres://, postgresql://) or keyword/value form. Parameters that
// libpq does not know (search_path, ...) become run-time settings of every connection. Pool
// settings read from the string and removed before libpq sees it:
//   pool_max_conns=N        upper bound of open connections (default max(4, cores))
//   statement_cache=off     send parameterised statements unprepared (for transaction poolers)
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
// Connecting: connect_timeout (seconds, at least 2) bounds each attempt, one address of one
// host, after which the next address or host is tried; the context bounds the whole connect,
// by its deadline or by cancellation. Host names are resolved by libpq on the calling thread,
// and a slow resolver is bounded by neither: give hostaddr (a numeric address; host may stay
// for TLS and the password file) where that must not hold a caller.
//
// Texts (and byte strings) travel as C strings: one holding a NUL byte is refused before
// anything is sent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/error.hpp"
#include "platform/pg/server_error.hpp"
#include "platform/pg/value.hpp"

namespace velk::pg {

// Returned by calls on a transaction after Commit or Rollback.
inline constexpr Sentinel ErrTxDone{"pg: transaction already committed or rolled back"};
// Returned by Commit when the server rolled the transaction back (it had failed).
inline constexpr Sentinel ErrTxCommitRollback{"pg: commit unexpectedly resulted in rollback"};

class Pool;
class Conn;
struct RowsState;

// A handle that borrows a connection and gives it back on destruction.
class ConnHandle;

// The result of a single-row query. Scan reads the first row; no row gives ErrNoRows; a failed
// query gives its error.
class Row {
 public:
  Row() noexcept;
  // Defined out of line: RowsState is complete only there.
  explicit Row(Error err) noexcept;
  Row(Row&&) noexcept;
  Row& operator=(Row&&) noexcept;
  ~Row();

  Error Scan(Dests dests);
  Error Scan(std::initializer_list<Dest> dests) { return Scan(Dests(dests.begin(), dests.size())); }

 private:
  friend class Pool;
  friend class Tx;
  friend class Conn;
  Error err_;
  std::unique_ptr<RowsState> rows_;
};

// A cursor over the rows of a query. Next() advances; Scan reads the current row; Close() (also
// on destruction) releases it. The whole result is read before Query returns, so a statement
// that fails part way through fails Query itself and a cursor never ends early: Err() stays
// empty for every cursor that Query handed out, and the stores still check it after their loop
// so that a cursor that streams could not silently cut a list short.
class Rows {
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
  friend class Conn;
  explicit Rows(std::unique_ptr<RowsState> state) noexcept;
  std::unique_ptr<RowsState> state_;
};

// A transaction on one borrowed connection. Destroyed without Commit, it rolls back.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, Params params = {});
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql,
                            std::initializer_list<Param> params) {
    return Exec(ctx, sql, Params(params.begin(), params.size()));
  }
  Row QueryRow(const Context& ctx, std::string_view sql, Params params = {});
  Row QueryRow(const Context& ctx, std::string_view sql, std::initializer_list<Param> params) {
    return QueryRow(ctx, sql, Params(params.begin(), params.size()));
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, Params params = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     std::initializer_list<Param> params) {
    return Query(ctx, sql, Params(params.begin(), params.size()));
  }
  Error Commit(const Context& ctx);
  // Rolls back; a no-op after Commit or an earlier Rollback.
  Error Rollback(const Context& ctx);

 private:
  friend class Pool;
  explicit Tx(std::unique_ptr<ConnHandle> conn) noexcept;
  std::unique_ptr<ConnHandle> conn_;
  bool done_ = false;
};

// A dedicated connection that LISTENs on one channel, made from the pool's settings but outside
// its bounded set of connections (it is held for as long as the listener lives). Used by one
// thread at a time.
class Listener {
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
  // error when it ends first; ErrPoolClosed once the pool is closed.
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

class Pool {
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
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, Params params = {});
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql,
                            std::initializer_list<Param> params) {
    return Exec(ctx, sql, Params(params.begin(), params.size()));
  }
  Row QueryRow(const Context& ctx, std::string_view sql, Params params = {});
  Row QueryRow(const Context& ctx, std::string_view sql, std::initializer_list<Param> params) {
    return QueryRow(ctx, sql, Params(params.begin(), params.size()));
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, Params params = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     std::initializer_list<Param> params) {
    return Query(ctx, sql, Params(params.begin(), params.size()));
  }
  // BEGIN with default options on a borrowed connection.
  Result<Tx> Begin(const Context& ctx);

  // Opens a listener on `channel` (a name made by the caller, quoted here): connects and
  // LISTENs before it returns, so that nothing sent after the return is missed.
  Result<std::unique_ptr<Listener>> Listen(const Context& ctx, std::string_view channel);

  // Closes idle connections and refuses new calls (ErrPoolClosed); connections still borrowed
  // are closed when given back. Idempotent.
  void Close() noexcept;

  PoolStats Stats() const;

 private:
  Pool();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class ConnHandle;
};

}  // namespace velk::pg

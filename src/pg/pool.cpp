#include "velk/pg/pool.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "pg/internal.hpp"

namespace velk::pg {

namespace {

// Rollback of a transaction dropped without Commit gets a deadline of its own.
constexpr auto kRollbackTimeout = std::chrono::seconds(3);

std::int64_t RowsAffected(const PGresult* res) {
  if (res == nullptr) return 0;
  const char* s = PQcmdTuples(const_cast<PGresult*>(res));
  std::int64_t n = 0;
  if (s != nullptr) std::from_chars(s, s + std::strlen(s), n);
  return n;
}

Result<std::int64_t> ExecOn(serverConn* conn, const Context& ctx, std::string_view sql,
                            Params params, std::string_view prefix = {}) {
  auto res = conn->Run(ctx, sql, params, params.empty(), prefix);
  if (!res) return std::unexpected(res.error());
  return RowsAffected(res->get());
}

Result<std::unique_ptr<rowsState>> QueryOn(serverConn* conn, const Context& ctx,
                                           std::string_view sql, Params params,
                                           std::string_view prefix = {}) {
  auto res = conn->Run(ctx, sql, params, false, prefix);
  if (!res) return std::unexpected(res.error());
  auto state = std::make_unique<rowsState>();
  state->res = std::move(*res);
  if (!state->res || PQresultStatus(state->res.get()) != PGRES_TUPLES_OK) {
    // A statement that returns no rows reads as an empty result.
    state->res.reset();
  }
  return state;
}

}  // namespace

// --- poolCore and connHandle ---

void poolCore::Release(std::unique_ptr<serverConn> conn) noexcept {
  const bool keep = conn->Reusable();
  {
    std::unique_lock lock(mu);
    if (keep && !closed) {
      conn->MarkIdle();
      idle.push_back(std::move(conn));
      Mirror();
      const bool wake = waiters > 0;
      lock.unlock();
      if (wake) cv.notify_one();
      return;
    }
    // A connection given back to a closed pool is closed with it, not discarded.
    if (!keep) cfg.counters->Discarded(conn->Cause());
  }
  conn.reset();  // closes the socket outside the lock
  bool wake;
  {
    std::lock_guard lock(mu);
    --open;
    Mirror();
    wake = waiters > 0;
  }
  if (wake) cv.notify_one();
}

void poolCore::Close() noexcept {
  std::vector<std::unique_ptr<serverConn>> drop;
  {
    std::lock_guard lock(mu);
    closed = true;
    drop.swap(idle);
  }
  const int n = static_cast<int>(drop.size());
  drop.clear();
  {
    std::lock_guard lock(mu);
    open -= n;
    Mirror();
  }
  cv.notify_all();
}

Result<connHandle> connHandle::Acquire(const std::shared_ptr<poolCore>& core, const Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  // Registered before the pool lock is taken: the callback takes it too.
  Context::Registration reg = ctx.OnCancel([weak = std::weak_ptr<poolCore>(core)] {
    if (auto c = weak.lock()) {
      { std::lock_guard lock(c->mu); }
      c->cv.notify_all();
    }
  });
  const auto deadline = ctx.Deadline();
  poolCounters& counters = *core->cfg.counters;
  // Set when the caller first has to sleep: the wait lasts until it gets a connection or gives
  // up, and is counted once however many times it wakes.
  std::optional<Clock::time_point> slept;
  auto waited = [&] {
    if (slept) counters.wait_latency.Observe(Clock::now() - *slept);
  };
  std::unique_lock lock(core->mu);
  while (true) {
    if (core->closed) {
      lock.unlock();
      waited();
      return std::unexpected(Error(ErrPoolClosed));
    }
    if (!core->idle.empty()) {
      // Prefer the connection this thread used last: the thread and its server process then
      // tend to stay on the same cores.
      auto& idle = core->idle;
      const auto self = std::this_thread::get_id();
      std::size_t pick = idle.size() - 1;
      for (std::size_t i = idle.size(); i-- > 0;) {
        if (idle[i]->last_user() == self) {
          pick = i;
          break;
        }
      }
      std::swap(idle[pick], idle.back());
      std::unique_ptr<serverConn> conn = std::move(idle.back());
      idle.pop_back();
      core->Mirror();
      conn->set_last_user(self);
      lock.unlock();
      if (conn->Usable()) {
        waited();
        return connHandle(core, std::move(conn));
      }
      // Gone while idle (server restart, terminated backend): never sent anything on it, so
      // a fresh connection takes its place.
      counters.Discarded(conn->Cause());
      conn.reset();
      lock.lock();
      --core->open;
      core->Mirror();
      continue;
    }
    if (core->open < core->cfg.max_conns) {
      ++core->open;
      core->Mirror();
      lock.unlock();
      waited();
      auto conn = serverConn::Connect(ctx, core->cfg);
      if (!conn) {
        counters.Add(counters.connect_failures);
        {
          std::lock_guard relock(core->mu);
          --core->open;
          core->Mirror();
        }
        core->cv.notify_one();
        return std::unexpected(conn.error());
      }
      counters.Add(counters.connects);
      (*conn)->set_last_user(std::this_thread::get_id());
      return connHandle(core, std::move(*conn));
    }
    if (ctx.Done()) {
      waited();
      return std::unexpected(ctx.Err());
    }
    if (!slept) {
      slept = Clock::now();
      counters.Add(counters.waits);
    }
    ++core->waiters;
    core->Mirror();
    if (deadline) {
      core->cv.wait_until(lock, *deadline);
    } else {
      core->cv.wait(lock);
    }
    --core->waiters;
    core->Mirror();
    if (ctx.Done()) {
      // This waiter may have taken the wake-up meant for a connection that is free now: pass
      // it on, or another waiter could sleep beside an idle connection.
      if (!core->idle.empty() || core->open < core->cfg.max_conns) core->cv.notify_one();
      lock.unlock();
      waited();
      return std::unexpected(ctx.Err());
    }
  }
}

// --- Row ---

Row::Row() noexcept = default;
Row::Row(Error err) noexcept : err_(std::move(err)) {}
Row::Row(Row&&) noexcept = default;
Row& Row::operator=(Row&&) noexcept = default;
Row::~Row() = default;

Error Row::Scan(Dests dests) {
  if (err_) return err_;
  if (!rows_ || !rows_->res || PQntuples(rows_->res.get()) == 0) return ErrNoRows;
  return ScanRow(rows_->res.get(), 0, dests);
}

// --- Rows ---

Rows::Rows() noexcept = default;
Rows::Rows(std::unique_ptr<rowsState> state) noexcept : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (!state_ || state_->err || !state_->res) return false;
  if (state_->row + 1 >= PQntuples(state_->res.get())) {
    state_->row = PQntuples(state_->res.get());
    return false;
  }
  ++state_->row;
  return true;
}

Error Rows::Scan(Dests dests) {
  if (!state_) return Errorf("pg: scan on closed rows");
  if (state_->err) return state_->err;
  if (!state_->res || state_->row < 0 || state_->row >= PQntuples(state_->res.get())) {
    return Errorf("pg: scan without a current row");
  }
  return ScanRow(state_->res.get(), state_->row, dests);
}

Error Rows::Err() const {
  return state_ ? state_->err : Error();
}

void Rows::Close() noexcept {
  if (state_) state_->res.reset();
}

// --- Tx ---

namespace {

std::string SavepointSQL(std::string_view verb, int depth) {
  return fmt::format("{} velk_sp_{}", verb, depth);
}

}  // namespace

Tx::Tx(std::shared_ptr<Shared> shared, int depth) noexcept
    : shared_(std::move(shared)), depth_(depth) {}

Tx::Tx(Tx&& o) noexcept
    : Executor(),
      shared_(std::move(o.shared_)),
      depth_(o.depth_),
      done_(std::exchange(o.done_, true)) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    Tx dead(std::move(*this));
    shared_ = std::move(o.shared_);
    depth_ = o.depth_;
    done_ = std::exchange(o.done_, true);
  }
  return *this;
}

Tx::~Tx() {
  if (shared_ && !done_ && shared_->conn && depth_ <= shared_->open) {
    auto [ctx, cancel] = WithTimeout(Background(), kRollbackTimeout);
    // Rollback discards the connection itself when it cannot end the transaction.
    (void)Rollback(ctx);
    cancel();
  }
}

Error Tx::Ready() const {
  if (done_ || !shared_ || !shared_->conn || depth_ > shared_->open) return ErrTxDone;
  if (depth_ < shared_->open) return ErrTxNestedOpen;
  return {};
}

Error Tx::Failure() const noexcept {
  if (!shared_ || !shared_->conn || depth_ != shared_->open) return {};
  return shared_->failed ? shared_->failed : shared_->poisoned;
}

void Tx::Poison(const Error& err) {
  if (!shared_->poisoned) shared_->poisoned = err;
  NoteFailure(err);
}

void Tx::NoteFailure(const Error& err) {
  if (!shared_->failed && shared_->conn &&
      PQtransactionStatus(shared_->conn->pg()) == PQTRANS_INERROR) {
    shared_->failed = err;
  }
}

void Tx::NoteBegun() noexcept {
  // The deferred BEGIN went out with the statement and the server began (or the connection is
  // lost, and the transaction with it).
  if (!shared_->begin.empty() && PQtransactionStatus(shared_->conn->pg()) != PQTRANS_IDLE) {
    shared_->begin = {};
  }
}

void Tx::NoteSuccess() noexcept {
  // The caller may end the failure itself (ROLLBACK TO SAVEPOINT through Exec).
  if (shared_->failed && PQtransactionStatus(shared_->conn->pg()) != PQTRANS_INERROR) {
    shared_->failed = Error();
  }
}

Result<std::int64_t> Tx::Exec(const Context& ctx, std::string_view sql, Params params) {
  if (Error err = Ready()) return std::unexpected(std::move(err));
  auto n = ExecOn(shared_->conn.operator->(), ctx, sql, params, shared_->begin);
  NoteBegun();
  if (n) {
    NoteSuccess();
  } else {
    NoteFailure(n.error());
  }
  return n;
}

Row Tx::QueryRow(const Context& ctx, std::string_view sql, Params params) {
  if (Error err = Ready()) return Row(std::move(err));
  auto state = QueryOn(shared_->conn.operator->(), ctx, sql, params, shared_->begin);
  NoteBegun();
  if (!state) {
    NoteFailure(state.error());
    return Row(state.error());
  }
  NoteSuccess();
  Row row;
  row.rows_ = std::move(*state);
  return row;
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, Params params) {
  if (Error err = Ready()) return std::unexpected(std::move(err));
  auto state = QueryOn(shared_->conn.operator->(), ctx, sql, params, shared_->begin);
  NoteBegun();
  if (!state) {
    NoteFailure(state.error());
    return std::unexpected(state.error());
  }
  NoteSuccess();
  return Rows(std::move(*state));
}

Result<Tx> Tx::Begin(const Context& ctx) {
  if (Error err = Ready()) return std::unexpected(std::move(err));
  const int depth = depth_ + 1;
  auto res = shared_->conn->Run(ctx, SavepointSQL("SAVEPOINT", depth), {}, true, shared_->begin);
  NoteBegun();
  if (!res) {
    NoteFailure(res.error());
    return std::unexpected(res.error());
  }
  shared_->open = depth;
  return Tx(shared_, depth);
}

Error Tx::Commit(const Context& ctx) {
  if (done_ || !shared_ || !shared_->conn || depth_ > shared_->open) return ErrTxDone;
  if (depth_ < shared_->open) return ErrTxNestedOpen;
  if (shared_->poisoned || (depth_ > 0 && shared_->failed)) {
    // Nothing of a failed transaction may commit: it is rolled back, and the caller told so.
    if (Error err = Rollback(ctx)) return err;
    return ErrTxCommitRollback;
  }
  done_ = true;
  serverConn* conn = shared_->conn.operator->();
  if (depth_ == 0 && !shared_->begin.empty()) {
    // Never begun on the server: nothing to commit, and the connection is idle.
    shared_->conn.Reset();
    return {};
  }
  if (depth_ > 0) {
    auto res = conn->Run(ctx, SavepointSQL("RELEASE SAVEPOINT", depth_), {}, true);
    shared_->open = depth_ - 1;
    if (!res) {
      // The savepoint may still be open on the server (the RELEASE never left, or its answer
      // was lost): what the nested transaction did would be committed with the parent, although
      // its caller is told that it failed.
      Poison(res.error());
      return res.error();
    }
    return {};
  }
  auto res = conn->Run(ctx, "COMMIT", {}, true);
  // The round trip decided whether the connection stays: it goes back to the pool only when
  // the transaction is known to have ended.
  Error err;
  if (!res) {
    err = res.error();
  } else if (*res && std::string_view(PQcmdStatus(res->get())) == "ROLLBACK") {
    // COMMIT of a failed transaction rolls back instead.
    err = ErrTxCommitRollback;
  }
  shared_->conn.Reset();
  return err;
}

Error Tx::Rollback(const Context& ctx) {
  if (done_ || !shared_ || !shared_->conn || depth_ > shared_->open) {
    done_ = true;
    return {};
  }
  done_ = true;
  serverConn* conn = shared_->conn.operator->();
  if (depth_ > 0) {
    // Ends the nested transactions still open inside as well.
    const std::string sql =
        fmt::format("ROLLBACK TO SAVEPOINT velk_sp_{0}; RELEASE SAVEPOINT velk_sp_{0}", depth_);
    auto res = conn->Run(ctx, sql, {}, true);
    shared_->open = depth_ - 1;
    if (!res) {
      // What the nested transaction did may still stand: the parent must never commit it.
      Poison(res.error());
      return res.error();
    }
    shared_->failed = Error();
    return {};
  }
  if (!shared_->begin.empty()) {
    shared_->conn.Reset();
    return {};
  }
  auto res = conn->Run(ctx, "ROLLBACK", {}, true);
  Error err;
  if (!res) err = res.error();
  shared_->conn.Reset();
  return err;
}

// --- Pool ---

Pool::Pool() : impl_(std::make_unique<Impl>()) {}

Pool::~Pool() {
  Close();
}

Result<std::unique_ptr<Pool>> Pool::Open(std::string_view conninfo) {
  auto cfg = ParseConnString(conninfo);
  if (!cfg) return std::unexpected(cfg.error());
  std::unique_ptr<Pool> pool(new Pool());
  pool->impl_->core = std::make_shared<poolCore>(std::move(*cfg));
  return pool;
}

Error Pool::Ping(const Context& ctx) {
  auto conn = connHandle::Acquire(impl_->core, ctx);
  if (!conn) return conn.error();
  auto res = (*conn)->Run(ctx, "-- ping", {}, true);
  return res ? Error() : res.error();
}

Result<std::int64_t> Pool::Exec(const Context& ctx, std::string_view sql, Params params) {
  auto conn = connHandle::Acquire(impl_->core, ctx);
  if (!conn) return std::unexpected(conn.error());
  return ExecOn(conn->operator->(), ctx, sql, params);
}

Row Pool::QueryRow(const Context& ctx, std::string_view sql, Params params) {
  auto conn = connHandle::Acquire(impl_->core, ctx);
  if (!conn) return Row(conn.error());
  auto state = QueryOn(conn->operator->(), ctx, sql, params);
  if (!state) return Row(state.error());
  Row row;
  row.rows_ = std::move(*state);
  return row;
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, Params params) {
  auto conn = connHandle::Acquire(impl_->core, ctx);
  if (!conn) return std::unexpected(conn.error());
  auto state = QueryOn(conn->operator->(), ctx, sql, params);
  if (!state) return std::unexpected(state.error());
  return Rows(std::move(*state));
}

Result<Tx> Pool::Begin(const Context& ctx) {
  return Begin(ctx, TxOptions{});
}

Result<Tx> Pool::Begin(const Context& ctx, TxOptions options) {
  std::string_view begin = "BEGIN";
  switch (options.isolation) {
    case Isolation::kDefault:
      break;
    case Isolation::kReadCommitted:
      begin = "BEGIN ISOLATION LEVEL READ COMMITTED";
      break;
    case Isolation::kRepeatableRead:
      begin = "BEGIN ISOLATION LEVEL REPEATABLE READ";
      break;
    case Isolation::kSerializable:
      begin = "BEGIN ISOLATION LEVEL SERIALIZABLE";
      break;
  }
  auto conn = connHandle::Acquire(impl_->core, ctx);
  if (!conn) return std::unexpected(conn.error());
  auto shared = std::make_shared<Tx::Shared>();
  if (options.defer_begin) {
    shared->begin = begin;
  } else {
    auto res = (*conn)->Run(ctx, begin, {}, true);
    if (!res) return std::unexpected(res.error());
  }
  shared->conn = std::move(*conn);
  return Tx(std::move(shared), 0);
}

void Pool::Close() noexcept {
  if (impl_ && impl_->core) impl_->core->Close();
}

PoolStats Pool::Stats() const {
  PoolStats s;
  std::lock_guard lock(impl_->core->mu);
  s.max_conns = impl_->core->cfg.max_conns;
  s.open_conns = impl_->core->open;
  s.idle_conns = static_cast<int>(impl_->core->idle.size());
  return s;
}

PoolFigures Pool::Figures() const noexcept {
  const poolCore& core = *impl_->core;
  const poolCounters& c = *core.cfg.counters;
  constexpr auto relaxed = std::memory_order_relaxed;
  PoolFigures f;
  f.max_conns = core.cfg.max_conns;
  f.open_conns = c.open.load(relaxed);
  f.idle_conns = c.idle.load(relaxed);
  f.in_use_conns = std::max(0, f.open_conns - f.idle_conns);
  f.waiting_callers = c.waiting.load(relaxed);
  f.waits_total = c.waits.load(relaxed);
  f.wait_seconds = c.wait_latency.Snapshot();
  f.connects_total = c.connects.load(relaxed);
  f.connect_failures_total = c.connect_failures.load(relaxed);
  for (int i = 0; i < kDiscardCauses; ++i) f.discarded_total[i] = c.discarded[i].load(relaxed);
  f.cancel_requests_total = c.cancels.load(relaxed);
  f.statement_cache_hits_total = c.cache_hits.load(relaxed);
  f.statement_cache_misses_total = c.cache_misses.load(relaxed);
  f.statement_cache_off = !core.cfg.statement_cache || core.cfg.sessions_shared->load(relaxed);
  return f;
}

}  // namespace velk::pg

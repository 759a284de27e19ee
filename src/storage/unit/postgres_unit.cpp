// Units of work on PgStore: the sub-stores bound to one transaction instead of the pool, the
// savepoints that keep a call's own promise inside a unit, and the rerun of units that the
// server refused for a conflict.
#include <algorithm>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "storage/lifecycle/postgres_lifecycle.hpp"
#include "storage/metering/metered.hpp"
#include "storage/outbound/postgres_outbound.hpp"
#include "storage/postgres/substores.hpp"
#include "velk/pg/server_error.hpp"

namespace velk::storage {

namespace {

pg::Isolation pgIsolation(UnitIsolation isolation) {
  switch (isolation) {
    case UnitIsolation::RepeatableRead:
      return pg::Isolation::kRepeatableRead;
    case UnitIsolation::Serializable:
      return pg::Isolation::kSerializable;
    case UnitIsolation::ReadCommitted:
      break;
  }
  return pg::Isolation::kReadCommitted;
}

// The statements of a unit's calls, refused without a round trip once an earlier one left the
// transaction aborted: the server would refuse them too, with a text that does not say why.
class unitExecutor final : public pg::Executor {
 public:
  explicit unitExecutor(pg::Tx* tx) noexcept : tx_(tx) {}

  using pg::Executor::Exec;
  using pg::Executor::Query;
  using pg::Executor::QueryRow;

  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, pg::Params params) override {
    if (Error err = refusal()) return std::unexpected(std::move(err));
    return tx_->Exec(ctx, sql, params);
  }
  pg::Row QueryRow(const Context& ctx, std::string_view sql, pg::Params params) override {
    if (Error err = refusal()) return pg::Row(std::move(err));
    return tx_->QueryRow(ctx, sql, params);
  }
  Result<pg::Rows> Query(const Context& ctx, std::string_view sql, pg::Params params) override {
    if (Error err = refusal()) return std::unexpected(std::move(err));
    return tx_->Query(ctx, sql, params);
  }
  Result<pg::Tx> Begin(const Context& ctx) override {
    if (Error err = refusal()) return std::unexpected(std::move(err));
    return tx_->Begin(ctx);
  }

  // Why the unit cannot go on (ErrUnitFailed, naming the call that failed first), or empty.
  Error refusal() const {
    const Error failure = tx_->Failure();
    if (!failure) return {};
    // The earlier failure's text only: it is not this call's, and must not be taken for it.
    const bool named = namedFor_ && failure.Is(namedFor_);
    return Wrapf(ErrUnitFailed, "{}: an earlier call failed: {}", ErrUnitFailed,
                 named ? std::string_view(named_) : std::string_view(failure.Message()));
  }

  // A call of the unit failed: when its failure is what left the transaction unusable, the
  // refusals name that call and the error it returned instead of the bare statement error.
  void CallFailed(CallID id, const Error& err) {
    const Error failure = tx_->Failure();
    if (!failure || (namedFor_ && failure.Is(namedFor_))) return;
    namedFor_ = failure;
    named_ = fmt::format("{}: {}", kCallNames[static_cast<std::size_t>(id)], err.Message());
  }

 private:
  pg::Tx* tx_;
  Error namedFor_;
  std::string named_;
};

// The statements of one store call, run under a savepoint until one of them fails on the
// server: that failure is rolled back to the savepoint at once, so that the statements the call
// makes next (the read that explains a refusal, the read of what a repeat returns) run in a
// usable transaction, and the refused write leaves nothing behind.
class savepointExecutor final : public pg::Executor {
 public:
  savepointExecutor(pg::Executor* parent, pg::Tx savepoint) noexcept
      : parent_(parent), savepoint_(std::move(savepoint)) {}

  using pg::Executor::Exec;
  using pg::Executor::Query;
  using pg::Executor::QueryRow;

  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, pg::Params params) override {
    if (!savepoint_) return parent_->Exec(ctx, sql, params);
    auto n = savepoint_->Exec(ctx, sql, params);
    undoIfAborted(ctx);
    return n;
  }
  pg::Row QueryRow(const Context& ctx, std::string_view sql, pg::Params params) override {
    if (!savepoint_) return parent_->QueryRow(ctx, sql, params);
    pg::Row row = savepoint_->QueryRow(ctx, sql, params);
    undoIfAborted(ctx);
    return row;
  }
  Result<pg::Rows> Query(const Context& ctx, std::string_view sql, pg::Params params) override {
    if (!savepoint_) return parent_->Query(ctx, sql, params);
    auto rows = savepoint_->Query(ctx, sql, params);
    undoIfAborted(ctx);
    return rows;
  }
  Result<pg::Tx> Begin(const Context& ctx) override {
    return savepoint_ ? savepoint_->Begin(ctx) : parent_->Begin(ctx);
  }

  // Ends the savepoint if it is still open: released when the call succeeded, rolled back
  // otherwise. An error only when that failed.
  Error Finish(const Context& ctx, bool succeeded) {
    if (!savepoint_) return {};
    Error err = succeeded ? savepoint_->Commit(ctx) : savepoint_->Rollback(ctx);
    savepoint_.reset();
    return err;
  }

 private:
  void undoIfAborted(const Context& ctx) {
    if (!savepoint_->Failure()) return;
    // A failed rollback leaves the parent refusing to commit (pg::Tx sees to that).
    (void)savepoint_->Rollback(ctx);
    savepoint_.reset();
  }

  pg::Executor* parent_;
  std::optional<pg::Tx> savepoint_;
};

template <typename T>
bool succeeded(const Result<T>& r) {
  return r.has_value();
}
bool succeeded(const Error& err) {
  return !err;
}

// Runs `call(store)` with `store` a sub-store of type Store bound to a savepoint taken through
// `exec`, the unit's executor.
template <typename Store, typename Call>
auto underSavepoint(const Context& ctx, pg::Executor* exec, Call&& call)
    -> std::invoke_result_t<Call&, Store&> {
  using R = std::invoke_result_t<Call&, Store&>;
  auto savepoint = exec->Begin(ctx);
  if (!savepoint) {
    const Error& err = savepoint.error();
    if constexpr (std::is_same_v<R, Error>) {
      return err;
    } else {
      return std::unexpected(err);
    }
  }
  savepointExecutor guarded(exec, std::move(*savepoint));
  Store store(&guarded);
  R result = call(store);
  if (Error err = guarded.Finish(ctx, succeeded(result))) {
    if constexpr (std::is_same_v<R, Error>) {
      return err;
    } else {
      return std::unexpected(err);
    }
  }
  return result;
}

// The sub-stores whose calls answer a refused write run those calls under a savepoint.
class unitRepoStore final : public pgRepoStore {
 public:
  explicit unitRepoStore(pg::Executor* exec) noexcept : pgRepoStore(exec) {}
  Error CreateRepo(const Context& ctx, const core::Repo& repo) override {
    return underSavepoint<pgRepoStore>(ctx, pool,
                                       [&](pgRepoStore& s) { return s.CreateRepo(ctx, repo); });
  }
};

class unitWorkspaceLeaseStore final : public pgWorkspaceLeaseStore {
 public:
  explicit unitWorkspaceLeaseStore(pg::Executor* exec) noexcept : pgWorkspaceLeaseStore(exec) {}
  Error SaveLease(const Context& ctx, const core::WorkspaceLease& lease) override {
    return underSavepoint<pgWorkspaceLeaseStore>(
        ctx, pool, [&](pgWorkspaceLeaseStore& s) { return s.SaveLease(ctx, lease); });
  }
};

class unitOperationStore final : public pgOperationStore {
 public:
  explicit unitOperationStore(pg::Executor* exec) noexcept : pgOperationStore(exec) {}
  Result<OperationCreateResult> CreateOperation(const Context& ctx,
                                                const core::Operation& op) override {
    return underSavepoint<pgOperationStore>(
        ctx, pool, [&](pgOperationStore& s) { return s.CreateOperation(ctx, op); });
  }
};

// The store set of one unit: plain objects bound to the unit's transaction, made on the stack
// of the call that runs the unit.
class pgUnit final : public UnitStores {
 public:
  pgUnit(pg::Tx* tx, callRecorder* rec) noexcept
      : rec_(rec),
        exec_(tx),
        repos(&exec_),
        leases(&exec_),
        ops(&exec_),
        opEvents(&exec_),
        watches(&exec_),
        cursors(&exec_),
        deliveries(&exec_),
        agentRunInputs(&exec_),
        webhookDeliveries(&exec_),
        providerConfigs(&exec_),
        eventRelay(&exec_),
        webhookQueue(&exec_),
        lifecycle(&exec_) {}

  RepoStore* Repos() noexcept override { return &repos; }
  WorkspaceLeaseStore* WorkspaceLeases() noexcept override { return &leases; }
  OperationStore* Operations() noexcept override { return &ops; }
  OperationEventStore* OperationEvents() noexcept override { return &opEvents; }
  BranchWatchStore* BranchWatches() noexcept override { return &watches; }
  RevisionCursorStore* RevisionCursors() noexcept override { return &cursors; }
  ProviderDeliveryStore* ProviderDeliveries() noexcept override { return &deliveries; }
  AgentRunInputStore* AgentRunInputs() noexcept override { return &agentRunInputs; }
  WebhookDeliveryStore* WebhookDeliveries() noexcept override { return &webhookDeliveries; }
  ProviderConfigStore* ProviderConfigs() noexcept override { return &providerConfigs; }
  LeaseRecoveryStore* LeaseRecovery() noexcept override { return &leases; }
  OperationQueueStore* OperationQueue() noexcept override { return &ops; }
  OperationHeartbeatStore* OperationHeartbeats() noexcept override { return &ops; }
  OperationClaimStore* OperationClaims() noexcept override { return &ops; }
  LeaseCleaningStore* LeaseCleaning() noexcept override { return &leases; }
  BranchWatchAdminStore* BranchWatchAdmin() noexcept override { return &watches; }
  ProviderDeliveryAdminStore* ProviderDeliveryAdmin() noexcept override { return &deliveries; }
  EventRelayStore* EventRelay() noexcept override { return &eventRelay; }
  WebhookQueueStore* WebhookQueue() noexcept override { return &webhookQueue; }
  OperationLifecycleStore* OperationLifecycle() noexcept override { return &lifecycle; }

  Error Transact(const Context& ctx, UnitFn fn) override;

  unitExecutor& executor() noexcept { return exec_; }

 private:
  callRecorder* rec_;
  unitExecutor exec_;
  unitRepoStore repos;
  unitWorkspaceLeaseStore leases;
  unitOperationStore ops;
  pgOperationEventStore opEvents;
  pgBranchWatchStore watches;
  pgRevisionCursorStore cursors;
  pgProviderDeliveryStore deliveries;
  pgAgentRunInputStore agentRunInputs;
  pgWebhookDeliveryStore webhookDeliveries;
  pgProviderConfigStore providerConfigs;
  pgEventRelayStore eventRelay;
  pgWebhookQueueStore webhookQueue;
  pgOperationLifecycleStore lifecycle;
};

bool isContextError(const Error& err) {
  return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded);
}

// Tells a unit's executor of the calls that fail while the unit's function runs on this
// thread, and puts the enclosing unit's watcher back when the function returns.
class unitWatch final : public unitCallWatcher {
 public:
  explicit unitWatch(unitExecutor& exec) noexcept
      : exec_(exec), outer_(std::exchange(Current(), this)) {}
  ~unitWatch() { Current() = outer_; }
  unitWatch(const unitWatch&) = delete;
  unitWatch& operator=(const unitWatch&) = delete;
  void CallFailed(CallID id, const Error& err) noexcept override {
    try {
      exec_.CallFailed(id, err);
    } catch (...) {  // out of memory for the text: the bare statement error is named instead
    }
  }

 private:
  unitExecutor& exec_;
  unitCallWatcher* outer_;
};

// Runs `fn` on the stores bound to `tx` and ends `tx`: committed (or released, when nested) on
// success, rolled back otherwise. What the caller is told is decided here.
Error runUnit(const Context& ctx, pg::Tx& tx, UnitFn fn, callRecorder* rec) {
  Error err;
  // Why the unit cannot commit, when a call left it so (read before it ends).
  Error refusal;
  {
    pgUnit unit(&tx, rec);
    // The caller's calls are recorded like those made outside a unit.
    meteredUnit recorded(unit, rec);
    unitWatch watch(unit.executor());
    try {
      err = fn(recorded);
    } catch (...) {
      (void)tx.Rollback(ctx);
      throw;
    }
    refusal = unit.executor().refusal();
  }
  if (!err && ctx.Done()) err = ctx.Err();
  if (err) {
    // With the context ended nothing is sent: the connection, still in the transaction, is
    // closed instead of given back, which ends the transaction on the server.
    (void)tx.Rollback(ctx);
    // The context's end is reported as such, even when `fn` turned it into an error of its own.
    if (ctx.Done() && !isContextError(err)) return ctx.Err();
    return err;
  }

  const bool nested = tx.Depth() > 0;
  Error cerr = tx.Commit(ctx);
  if (!cerr) return {};
  if (nested) return Wrapf(cerr, "release nested unit of work: {}", cerr);
  if (refusal && cerr.Is(pg::ErrTxCommitRollback)) {
    // A call failed and `fn` went on regardless: nothing was committed, and the call is named.
    return Error::WrapAs(ErrUnitFailed, cerr, fmt::format("commit unit of work: {}", refusal));
  }
  // The server's answer (a refusal, or a rollback of a failed transaction) says that nothing
  // was committed; a lost answer says nothing.
  if (cerr.Is(pg::ErrTxCommitRollback) || cerr.As<pg::ServerError>() != nullptr) {
    return Wrapf(cerr, "commit unit of work: {}", cerr);
  }
  return Error::WrapAs(ErrCommitOutcomeUnknown, cerr,
                       fmt::format("commit unit of work: outcome unknown: {}", cerr));
}

Error pgUnit::Transact(const Context& ctx, UnitFn fn) {
  auto savepoint = exec_.Begin(ctx);
  if (!savepoint) {
    const Error& err = savepoint.error();
    return Wrapf(err, "begin nested unit of work: {}", err);
  }
  return runUnit(ctx, *savepoint, fn, rec_);
}

}  // namespace

bool IsRetryableUnitError(const Error& err) {
  const auto* rec = err.As<pg::ServerError>();
  return rec != nullptr && (rec->code == "40001" || rec->code == "40P01");
}

Error PgStore::Transact(const Context& ctx, UnitFn fn) {
  return Transact(ctx, UnitOptions{}, fn);
}

Error PgStore::Transact(const Context& ctx, const UnitOptions& options, UnitFn fn) {
  // BEGIN rides with the unit's first statement: a unit costs one round trip more than its
  // calls (the COMMIT), not two.
  auto tx = pool->Begin(
      ctx, pg::TxOptions{.isolation = pgIsolation(options.Isolation), .defer_begin = true});
  if (!tx) {
    const Error& err = tx.error();
    return Wrapf(err, "begin unit of work: {}", err);
  }
  return runUnit(ctx, *tx, fn, recorder());
}

Error PgStore::TransactWithRetry(const Context& ctx, const UnitOptions& options,
                                 const UnitRetry& retry, UnitFn fn) {
  thread_local std::minstd_rand rng(std::random_device{}());
  const int attempts = std::max(1, retry.MaxAttempts);
  Duration backoff = std::max(Duration::zero(), retry.FirstBackoff);
  for (int attempt = 1;; ++attempt) {
    Error err = Transact(ctx, options, fn);
    if (!err || !IsRetryableUnitError(err)) return err;
    if (attempt >= attempts) {
      return Error::WrapAs(
          ErrUnitRetriesExhausted, err,
          fmt::format("unit of work: gave up after {} attempts: {}", attempt, err));
    }
    // Drawn between half the backoff and all of it, so that units that collided once do not
    // collide again in step.
    const auto half = backoff.count() / 2;
    const Duration pause(half +
                         static_cast<Duration::rep>(std::uniform_int_distribution<std::uint64_t>(
                             0, static_cast<std::uint64_t>(backoff.count() - half))(rng)));
    if (ctx.WaitUntil(Clock::now() + pause)) return ctx.Err();
    backoff = std::min(backoff * 2, std::max(retry.MaxBackoff, retry.FirstBackoff));
  }
}

}  // namespace velk::storage

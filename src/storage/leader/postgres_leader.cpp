// The leader lock: a transaction-level advisory lock held by a transaction left open on a
// borrowed connection. The transaction's end (Release, a dropped connection, the holder's death)
// frees the lock on the server.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velk/pg/pool.hpp"
#include "velk/storage/leader.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::storage {

namespace {

// Two keys: one that sets the leader locks apart from other advisory locks, and the schema with
// the name, so that deployments sharing a server do not share a leader.
constexpr std::string_view kTryLeaderLockSQL =
    "SELECT pg_try_advisory_xact_lock(hashtext('velk leader'), "
    "hashtext(current_schema() || '/' || $1))::text";
constexpr std::string_view kCheckLeaderLockSQL = "SELECT 'true'";

class pgLeaderLock final : public LeaderLock {
 public:
  pgLeaderLock(pg::Pool* pool, std::string name) : pool_(pool), name_(std::move(name)) {}
  ~pgLeaderLock() override { Release(); }

  Result<bool> TryAcquire(const Context& ctx) override {
    if (tx_) {
      auto alive = Check(ctx);
      if (!alive || *alive) return alive;
    }
    auto tx = pool_->Begin(ctx);
    if (!tx) return std::unexpected(Wrapf(tx.error(), "leader lock: begin: {}", tx.error()));
    std::string got;
    if (Error err = tx->QueryRow(ctx, kTryLeaderLockSQL, {name_}).Scan({&got})) {
      return std::unexpected(Wrapf(err, "leader lock: {}", err));
    }
    if (got != "true") return false;  // the transaction rolls back as it goes
    tx_.emplace(std::move(*tx));
    return true;
  }

  Result<bool> Check(const Context& ctx) override {
    if (!tx_) return false;
    std::string got;
    if (Error err = tx_->QueryRow(ctx, kCheckLeaderLockSQL).Scan({&got})) {
      // The session may be gone, and the lock with it: it is not this holder's any more either
      // way, since a transaction whose statement failed cannot go on.
      Release();
      if (ctx.Done()) return std::unexpected(Wrapf(err, "leader lock: check: {}", err));
      return false;
    }
    return true;
  }

  void Release() noexcept override { tx_.reset(); }
  bool Held() const noexcept override { return tx_.has_value(); }

 private:
  pg::Pool* pool_;
  std::string name_;
  std::optional<pg::Tx> tx_;
};

}  // namespace

std::unique_ptr<LeaderLock> PgStore::NewLeaderLock(std::string_view name) {
  return std::make_unique<pgLeaderLock>(pool.get(), std::string(name));
}

}  // namespace velk::storage

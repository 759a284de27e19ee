// One leader among the instances of a deployment: a PostgreSQL advisory lock that one holder at a
// time has, freed by the server when its holder's session ends (the process died, its
// connection dropped), so that another instance can take it.
//
// The lock is transaction-level (pg_try_advisory_xact_lock), taken in a transaction that stays
// open on a connection borrowed from the store's pool for as long as the holder leads. Behind a
// pooler in transaction mode an open transaction keeps its server connection, so the lock means
// the same there as on a direct connection; a pooler or server that ends idle transactions
// (idle_transaction_timeout, idle_in_transaction_session_timeout) ends the leadership with them,
// and the next Check says so. The transaction runs no statement but the lock's and writes
// nothing, so it holds back no vacuum between its statements (read committed).
//
// Locks are per schema: the same name in two schemas of one server names two locks. A LeaderLock
// is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/export.hpp"

namespace velk::storage {

class VELK_EXPORT LeaderLock {
 public:
  virtual ~LeaderLock() = default;
  // Takes the lock when nobody holds it, without waiting: true when this holder has it now
  // (also when it had it already and its session is still alive). False when another holds it.
  // An error (no connection) leaves the lock not held.
  virtual Result<bool> TryAcquire(const Context& ctx) = 0;
  // One round trip on the lock's connection while held: true when it is still held, false (and
  // no longer held) when the session that held it is gone. False when it was not held.
  virtual Result<bool> Check(const Context& ctx) = 0;
  // Gives the lock up (ends its transaction and returns the connection). Held() is false after.
  virtual void Release() noexcept = 0;
  virtual bool Held() const noexcept = 0;
};

}  // namespace velk::storage

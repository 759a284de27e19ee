// Package-private: the one implementation behind both waiters (OperationWaiter, EventWaiter).
// A waiter listens on a channel whose notifications carry the schema that changed, and wakes
// when one names its own schema, or after a reconnect (announcements may have been missed while
// the connection was down).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/pg/pool.hpp"

namespace velk::storage {

// What sets one kind of waiter apart: the name of what it waits for ("operation": errors
// "operation waiter: ..." and "wait for operations: ..."), the channel it listens on, the
// statement that reads the current schema and whether the table it watches has the trigger that
// sends the announcement ("true"/"false"), and the error without that trigger.
struct schemaWaiterKind {
  std::string_view noun;
  std::string_view channel;
  std::string_view schemaSQL;
  const Sentinel* migrationMissing;
  std::string (*migrationMissingText)();
};

// The listener of one schema's announcements.
class schemaAnnouncements {
 public:
  // Fails with the kind's migrationMissing when the trigger is absent: nothing would ever wake
  // such a waiter.
  static Result<schemaAnnouncements> Open(const Context& ctx, pg::Pool* pool,
                                          const schemaWaiterKind& kind);
  Error Wait(const Context& ctx);

 private:
  schemaAnnouncements(std::unique_ptr<pg::Listener> listener, std::string schema,
                      std::string_view noun) noexcept
      : listener_(std::move(listener)), schema_(std::move(schema)), noun_(noun) {}

  std::unique_ptr<pg::Listener> listener_;
  std::string schema_;
  std::string_view noun_;
};

template <typename Waiter>
class pgSchemaWaiter final : public Waiter {
 public:
  explicit pgSchemaWaiter(schemaAnnouncements announcements) noexcept
      : announcements_(std::move(announcements)) {}
  Error Wait(const Context& ctx) override { return announcements_.Wait(ctx); }

 private:
  schemaAnnouncements announcements_;
};

template <typename Waiter>
Result<std::unique_ptr<Waiter>> openSchemaWaiter(const Context& ctx, pg::Pool* pool,
                                                 const schemaWaiterKind& kind) {
  auto announcements = schemaAnnouncements::Open(ctx, pool, kind);
  if (!announcements) return std::unexpected(std::move(announcements.error()));
  return std::make_unique<pgSchemaWaiter<Waiter>>(std::move(*announcements));
}

}  // namespace velk::storage

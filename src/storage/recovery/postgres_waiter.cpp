// The waiters' one implementation (schemaAnnouncements), and the operation waiter: it waits for
// the announcement of queued operations that the recovery migration's trigger sends on
// velk_operation_queued, with the schema of the queue as payload.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "storage/postgres/announcement_waiter.hpp"
#include "storage/postgres/helpers.hpp"
#include "storage/postgres/substores.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/recovery.hpp"

namespace velk::storage {

Result<schemaAnnouncements> schemaAnnouncements::Open(const Context& ctx, pg::Pool* pool,
                                                      const schemaWaiterKind& kind) {
  std::string schema;
  std::string announced;
  if (Error err = pool->QueryRow(ctx, kind.schemaSQL).Scan({&schema, &announced})) {
    return std::unexpected(Wrapf(err, "{} waiter: {}", kind.noun, err));
  }
  // Nothing would ever wake a waiter on a schema without the announcement.
  if (announced != "true") {
    return std::unexpected(
        Wrapf(*kind.migrationMissing, "{} waiter: {}", kind.noun, kind.migrationMissingText()));
  }
  auto listener = pool->Listen(ctx, kind.channel);
  if (!listener) {
    const Error& err = listener.error();
    return std::unexpected(Wrapf(err, "{} waiter: {}", kind.noun, err));
  }
  return schemaAnnouncements(std::move(*listener), std::move(schema), kind.noun);
}

Error schemaAnnouncements::Wait(const Context& ctx) {
  while (true) {
    auto wakeup = listener_->Wait(ctx);
    if (!wakeup) {
      const Error& err = wakeup.error();
      return Wrapf(err, "wait for {}s: {}", noun_, err);
    }
    // Announcements may have been missed while the connection was down.
    if (wakeup->reconnected) return {};
    for (const std::string& payload : wakeup->payloads) {
      if (payload == schema_) return {};
    }
    // Another schema's announcement on the same server.
  }
}

namespace {

constexpr std::string_view kQueuedChannel = "velk_operation_queued";
// The schema whose queue the waiter serves, and whether its operations table has the trigger
// that announces queued operations (made by the recovery migration).
constexpr std::string_view kWaiterSchemaSQL =
    "SELECT current_schema(), EXISTS ( SELECT 1 FROM pg_catalog.pg_trigger "
    "WHERE tgrelid = to_regclass('operations') AND tgname = 'tr_operations_notify_queued' )::text";

}  // namespace

Result<std::unique_ptr<OperationWaiter>> PgStore::NewOperationWaiter(const Context& ctx) {
  return openSchemaWaiter<OperationWaiter>(
      ctx, pool.get(),
      {"operation", kQueuedChannel, kWaiterSchemaSQL, &ErrRecoveryMigrationMissing,
       recoveryMigrationMissingText});
}

}  // namespace velk::storage

// pgOperationWaiter: waits for the announcement of queued operations that the recovery
// migration's trigger sends on velk_operation_queued, with the schema of the queue as payload.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "storage/postgres/helpers.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/recovery.hpp"

namespace velk::storage {

namespace {

constexpr std::string_view kQueuedChannel = "velk_operation_queued";
// The schema whose queue the waiter serves, and whether its operations table has the trigger
// that announces queued operations (made by the recovery migration).
constexpr std::string_view kWaiterSchemaSQL =
    "SELECT current_schema(), EXISTS ( SELECT 1 FROM pg_catalog.pg_trigger "
    "WHERE tgrelid = to_regclass('operations') AND tgname = 'tr_operations_notify_queued' )::text";

class pgOperationWaiter final : public OperationWaiter {
 public:
  pgOperationWaiter(std::unique_ptr<pg::Listener> listener, std::string schema) noexcept
      : listener_(std::move(listener)), schema_(std::move(schema)) {}

  Error Wait(const Context& ctx) override {
    while (true) {
      auto wakeup = listener_->Wait(ctx);
      if (!wakeup) {
        const Error& err = wakeup.error();
        return Wrapf(err, "wait for operations: {}", err);
      }
      // Announcements may have been missed while the connection was down.
      if (wakeup->reconnected) return {};
      for (const std::string& payload : wakeup->payloads) {
        if (payload == schema_) return {};
      }
      // Another schema's queue on the same server.
    }
  }

 private:
  std::unique_ptr<pg::Listener> listener_;
  std::string schema_;
};

}  // namespace

Result<std::unique_ptr<OperationWaiter>> PgStore::NewOperationWaiter(const Context& ctx) {
  std::string schema;
  std::string announced;
  if (Error err = pool->QueryRow(ctx, kWaiterSchemaSQL).Scan({&schema, &announced})) {
    return std::unexpected(Wrapf(err, "operation waiter: {}", err));
  }
  // Nothing would ever wake a waiter on a schema without the announcement.
  if (announced != "true") {
    return std::unexpected(
        Wrapf(ErrRecoveryMigrationMissing, "operation waiter: {}", recoveryMigrationMissingText()));
  }
  auto listener = pool->Listen(ctx, kQueuedChannel);
  if (!listener) {
    const Error& err = listener.error();
    return std::unexpected(Wrapf(err, "operation waiter: {}", err));
  }
  return std::make_unique<pgOperationWaiter>(std::move(*listener), std::move(schema));
}

}  // namespace velk::storage

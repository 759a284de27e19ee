// The operation waiter: it waits for the announcement of queued operations that the recovery
// migration's trigger sends on velk_operation_queued, with the schema of the queue as payload.
#include <memory>
#include <string_view>

#include "storage/postgres/announcement_waiter.hpp"
#include "storage/postgres/helpers.hpp"
#include "storage/postgres/substores.hpp"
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

}  // namespace

Result<std::unique_ptr<OperationWaiter>> PgStore::NewOperationWaiter(const Context& ctx) {
  return openSchemaWaiter<OperationWaiter>(
      ctx, pool.get(),
      {"operation", kQueuedChannel, kWaiterSchemaSQL, &ErrRecoveryMigrationMissing,
       recoveryMigrationMissingText});
}

}  // namespace velk::storage

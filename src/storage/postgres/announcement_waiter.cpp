// The one implementation behind both waiters: a listener on a channel whose announcements name
// the schema that changed.
#include "storage/postgres/announcement_waiter.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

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

}  // namespace velk::storage

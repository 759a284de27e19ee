// The schema the PostgreSQL stores are written against: the text of the initial migration
// (services/core/migrations/00001_initial.sql), compiled into the library at build time, in the
// form NewPgStore takes as its migrationSQL argument. Immutable; thread-safe.
#pragma once

#include <string_view>

#include "velk/export.hpp"

namespace velk::storage {

// The full text of the initial migration, byte for byte as the file that is installed under
// share/velk_storage/migrations/00001_initial.sql. Static storage: the view stays valid for the
// life of the program.
VELK_EXPORT std::string_view InitialMigration() noexcept;

// The recovery migration (services/core/migrations/00002_recovery.sql, installed beside the
// initial one), for PgStore::ApplyMigration after the initial one: lease generations, the
// announcement of queued operations, operation heartbeats, and the indexes of the reclaim and
// stale searches. Brings a schema with an older version of it up to date.
VELK_EXPORT std::string_view RecoveryMigration() noexcept;

// The outbound migration (services/core/migrations/00003_outbound.sql, installed beside the
// others), for PgStore::ApplyMigration after the initial one: the claim, attempt and dead-letter
// columns of the outbox and the webhook queue, the announcement of appended events, and the
// indexes of the claims and dead-letter lists.
VELK_EXPORT std::string_view OutboundMigration() noexcept;

// The lifecycle migration (services/core/migrations/00004_lifecycle.sql, installed beside the
// others), for PgStore::ApplyMigration after the recovery and outbound ones: the attempt, retry
// and schedule columns of operations, the "waiting" state, the attempts table and the trigger
// that counts and closes attempts, and the index of due waiting operations.
VELK_EXPORT std::string_view LifecycleMigration() noexcept;

// The batch attempts migration (services/core/migrations/00005_batch_attempts.sql, installed
// beside the others), for PgStore::ApplyMigration after the lifecycle one: the attempts of an
// update's moves into and out of "running" written once per statement instead of once per row,
// which makes the batch claims and ends cheaper. The lifecycle store works with or without it.
VELK_EXPORT std::string_view BatchAttemptsMigration() noexcept;

}  // namespace velk::storage

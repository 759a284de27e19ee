// The whole public surface of velk storage in one include: the store contracts and their error
// values, the PostgreSQL store set (PgStore, NewPgStore, OpenPgStore), the recovery and outbound
// interfaces, units of work, the embedded migrations and their versioned runner, retention,
// metrics and the queue health snapshot, and the platform pieces they are written against
// (Error, Result, Context, Time). Every header it brings in can still be included by its own
// path ("services/core/internal/storage/...").
// It sits in velk/ at the top of the tree, so that the include path that serves those paths,
// in the tree and under an install's include/velk, serves <velk/storage.hpp> as well.
#pragma once

#include "platform/context/context.hpp"
#include "platform/errors/error.hpp"
#include "platform/pg/server_error.hpp"
#include "platform/time/time.hpp"
#include "services/core/internal/core/model.hpp"
#include "services/core/internal/storage/admin.hpp"
#include "services/core/internal/storage/health.hpp"
#include "services/core/internal/storage/liveness.hpp"
#include "services/core/internal/storage/metrics.hpp"
#include "services/core/internal/storage/migration.hpp"
#include "services/core/internal/storage/outbound.hpp"
#include "services/core/internal/storage/pg_store.hpp"
#include "services/core/internal/storage/recovery.hpp"
#include "services/core/internal/storage/retention.hpp"
#include "services/core/internal/storage/retry_policy.hpp"
#include "services/core/internal/storage/schema.hpp"
#include "services/core/internal/storage/storage.hpp"
#include "services/core/internal/storage/unit.hpp"

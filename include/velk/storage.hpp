// The whole public surface of velk storage in one include: the store contracts and their error
// values, the PostgreSQL store set (PgStore, NewPgStore, OpenPgStore), the recovery, outbound
// and lifecycle interfaces, units of work, the embedded migrations and their versioned runner, retention,
// metrics and the queue health snapshot, and the base pieces they are written against (Error,
// Result, Context, Time). Every header it brings in can still be included by its own path
// (<velk/storage/pg_store.hpp>, <velk/base/time.hpp>, ...).
#pragma once

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/model.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/admin.hpp"
#include "velk/storage/health.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/liveness.hpp"
#include "velk/storage/metrics.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/migrator.hpp"
#include "velk/storage/outbound.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/recovery.hpp"
#include "velk/storage/retention.hpp"
#include "velk/storage/retry_policy.hpp"
#include "velk/storage/stores.hpp"
#include "velk/storage/unit.hpp"

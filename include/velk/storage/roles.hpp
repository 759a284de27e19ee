// The three roles of a deployment and what each may do in a schema: the owner runs the
// migrations (velkctl migrate up); the runtime role makes every store call, units of work,
// waiters, relays and the webhook queue, and may change no table's shape; the monitoring role
// reads what the exporter and velkctl stats read, and writes nothing. RoleGrantStatements
// prints the grants that set this up. Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "velk/base/error.hpp"
#include "velk/export.hpp"

namespace velk::storage {

// NewPgStore or ApplyMigration given one of this program's migration files, run by a role that
// may not change the schema (it lacks CREATE on it, or does not own its tables), on a schema
// that has not reached that file's version. Nothing was tried: the role starts only on a schema
// its owner brought up ("pgstore: migration: schema needs migrate up by its owner: schema
// "velk" is at version 1, this start needs version 2 (recovery), and role "app" may not change
// it: run velkctl migrate up as the schema's owner").
VELK_EXPORT inline constexpr Sentinel ErrSchemaNeedsOwnerMigration{
    "schema needs migrate up by its owner"};

// The roles of one schema. Each is a name as the server stores it (not quoted); any text but
// the empty one is taken as it is.
struct RoleNames {
  std::string Schema;
  std::string Owner;
  std::string Runtime;
  std::string Monitor;
};

// The statements, one per element and without a trailing semicolon, that give the roles what
// they need in the schema, to run as a superuser or the owner once the roles exist and the owner
// has migrated the schema (the monitoring role's grants name tables). Tables, sequences and
// functions the owner adds later reach the runtime role through default privileges. Names are
// quoted as identifiers. An empty name, or two roles with one name, is refused.
VELK_EXPORT Result<std::vector<std::string>> RoleGrantStatements(const RoleNames& roles);

}  // namespace velk::storage

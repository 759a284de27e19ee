// The record of an error reported by the PostgreSQL server. Carried as the payload of an
// Error; find it with err.As<pg::ServerError>() through any wrapping.
#pragma once

#include <string>

#include "velk/base/error.hpp"
#include "velk/export.hpp"

namespace velk::pg {

struct ServerError {
  std::string severity;  // ERROR, FATAL, ...
  std::string code;      // SQLSTATE, five characters
  std::string message;   // primary message
  std::string detail;
  std::string hint;
  std::string schema_name;
  std::string table_name;
  std::string column_name;
  std::string constraint_name;
};

// Returned by a single-row query that found no row.
VELK_EXPORT inline constexpr Sentinel ErrNoRows{"no rows in result set"};
// Returned by any call on a closed pool.
VELK_EXPORT inline constexpr Sentinel ErrPoolClosed{"pg: pool closed"};
// Carried by the error of every call whose connection could not be made ("pg: connect: ..."):
// no server answered, or the server refused the connection, in which case its record (with the
// SQLSTATE: 28P01 a refused password, 3D000 an unknown database, 53300 too many connections)
// is in the error too. A context that ended during the connect gives an error that is
// ErrConnect and the context's error at once: "pg: connect to HOST:PORT: context deadline
// exceeded" (HOST:PORT where the connect was going; a Unix-domain socket by its path).
VELK_EXPORT inline constexpr Sentinel ErrConnect{"pg: connect"};
// Carried by the failure of a connection during a call (a lost socket, a broken protocol
// state): the server's answer never came. The text is the client's own.
VELK_EXPORT inline constexpr Sentinel ErrConnLost{"pg: connection lost"};

// The error for a server record: "SEVERITY: message (SQLSTATE code)".
VELK_EXPORT Error MakeServerError(ServerError record);

}  // namespace velk::pg

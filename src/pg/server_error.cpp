/*
 * Turns a server error record into an Error with readable text, keeping the record as payload.
 */
#include "velk/pg/server_error.hpp"

#include <fmt/format.h>

namespace velk::pg {

Error MakeServerError(ServerError record) {
  std::string text =
      fmt::format("{}: {} (SQLSTATE {})", record.severity, record.message, record.code);
  return Error::WithPayload(std::move(text), std::move(record));
}

}  // namespace velk::pg

// Shared by the outside programs (main.cpp, runtime.cpp): a count of failed checks, each printed
// as one line, and the server URL with a schema's search_path.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace consumer {

inline int failures = 0;
// The program's name, in front of each failure.
inline std::string_view program = "consumer";

inline void expect(bool ok, std::string_view what) {
  if (!ok) {
    ++failures;
    fmt::print(stderr, "{}: FAIL: {}\n", program, what);
  }
}

// The server URL with search_path set to `schema` (URL or keyword/value form).
inline std::string withSearchPath(const std::string& dsn, const std::string& schema) {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "search_path=" + schema;
  }
  return dsn + " search_path=" + schema;
}

}  // namespace consumer

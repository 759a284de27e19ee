// The grants of the owner, runtime and monitoring roles of a schema (roles.hpp).
#include "velk/storage/roles.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/quote.hpp"

namespace velk::storage {

namespace {

// What the exporter and velkctl stats read: the queue health snapshot's tables and the version
// table that the schema check reads.
constexpr std::array<std::string_view, 5> kMonitoredTables = {
    "operations", "operation_events", "webhook_deliveries", "workspace_leases",
    "velk_schema_versions"};

}  // namespace

Result<std::vector<std::string>> RoleGrantStatements(const RoleNames& roles) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> named = {{
      {"schema", &roles.Schema},
      {"owner", &roles.Owner},
      {"runtime", &roles.Runtime},
      {"monitor", &roles.Monitor},
  }};
  for (const auto& [what, name] : named) {
    if (name->empty()) return std::unexpected(Errorf("roles: the {} name is empty", what));
    if (name->find('\0') != std::string::npos) {
      return std::unexpected(Errorf("roles: the {} name holds a NUL byte", what));
    }
  }
  // One role in two places would hand the narrower one the wider one's rights.
  if (roles.Owner == roles.Runtime || roles.Owner == roles.Monitor ||
      roles.Runtime == roles.Monitor) {
    return std::unexpected(Errorf("roles: owner, runtime and monitor must be three roles"));
  }
  const std::string s = QuoteIdentifier(roles.Schema);
  const std::string o = QuoteIdentifier(roles.Owner);
  const std::string r = QuoteIdentifier(roles.Runtime);
  const std::string m = QuoteIdentifier(roles.Monitor);
  std::vector<std::string> out;
  // The owner holds the schema; nobody else reaches into it unless named below.
  out.push_back(fmt::format("ALTER SCHEMA {} OWNER TO {}", s, o));
  out.push_back(fmt::format("REVOKE ALL ON SCHEMA {} FROM PUBLIC", s));
  // Runtime: rows only. No CREATE on the schema and no table of its own, so no DDL; the
  // version table is read (the start checks it) and never written.
  out.push_back(fmt::format("GRANT USAGE ON SCHEMA {} TO {}", s, r));
  out.push_back(
      fmt::format("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA {} TO {}", s, r));
  out.push_back(
      fmt::format("GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA {} TO {}", s, r));
  out.push_back(fmt::format("GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA {} TO {}", s, r));
  out.push_back(fmt::format("REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON TABLE {}.{} FROM {}", s,
                            QuoteIdentifier("velk_schema_versions"), r));
  // What later migrations create reaches the runtime role without another round of grants.
  out.push_back(fmt::format(
      "ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA {} GRANT SELECT, INSERT, UPDATE, DELETE "
      "ON TABLES TO {}",
      o, s, r));
  out.push_back(fmt::format(
      "ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA {} GRANT USAGE, SELECT, UPDATE ON "
      "SEQUENCES TO {}",
      o, s, r));
  out.push_back(fmt::format(
      "ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA {} GRANT EXECUTE ON FUNCTIONS TO {}", o, s,
      r));
  // Monitoring: reads the tables it reports on, nothing else.
  out.push_back(fmt::format("GRANT USAGE ON SCHEMA {} TO {}", s, m));
  std::string tables;
  for (std::string_view t : kMonitoredTables) {
    if (!tables.empty()) tables += ", ";
    tables += s + "." + QuoteIdentifier(t);
  }
  out.push_back(fmt::format("GRANT SELECT ON TABLE {} TO {}", tables, m));
  return out;
}

}  // namespace velk::storage

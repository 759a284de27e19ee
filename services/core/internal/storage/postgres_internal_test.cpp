// In-package checks of the shared store helpers.
#include "services/core/internal/storage/postgres_internal.hpp"
#include "platform/pg/server_error.hpp"
#include "platform/text/quote.hpp"
#include "services/core/internal/storage/checks.hpp"

namespace velk::storage {

namespace {
// Builds the error a server would send, so the routing can be checked without a database. The
// first argument is the SQLSTATE, the second the constraint name.
Error serverError(std::string code, std::string constraint) {
  pg::ServerError record;
  record.code = std::move(code);
  record.constraint_name = std::move(constraint);
  return pg::MakeServerError(std::move(record));
}
}  // namespace

// Puts each case through both helpers, so the plain yes or no of isUniqueViolation has to agree
// with the flag from uniqueViolationConstraint. In PostgreSQL 23505 is a unique violation and
// 23503 a foreign key violation, so the third case has a constraint name yet must give false.
void TestUniqueViolationConstraintRouting(check::T& t) {
  struct routingCase {
    std::string name;
    Error err;
    bool wantUnique;
    std::string wantConstraint;
  };
  const routingCase cases[] = {
      {"idempotency index conflict", serverError("23505", "ux_operations_idempotency"), true,
       "ux_operations_idempotency"},
      {"primary key collision", serverError("23505", "operations_pkey"), true, "operations_pkey"},
      {"non-unique pg error", serverError("23503", "operations_repo_id_fkey"), false, ""},
      {"non-pg error", Error::New("connection reset"), false, ""},
  };
  for (const auto& tc : cases) {
    t.Run(tc.name, [&tc](check::T& t) {
      const auto [constraint, unique] = uniqueViolationConstraint(tc.err);
      if (unique != tc.wantUnique) {
        t.Fatalf("uniqueViolationConstraint unique: got {} want {}", unique, tc.wantUnique);
      }
      // The name counts only when the flag is true; for the two negative cases it is not compared.
      if (unique && constraint != tc.wantConstraint) {
        t.Fatalf("uniqueViolationConstraint name: got {} want {}", Quote(constraint),
                 Quote(tc.wantConstraint));
      }
      if (const bool got = isUniqueViolation(tc.err); got != tc.wantUnique) {
        t.Fatalf("isUniqueViolation: got {} want {}", got, tc.wantUnique);
      }
    });
  }
}

}  // namespace velk::storage

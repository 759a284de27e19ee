// In-package checks of the shared store helpers and of reading an outbox row.
#include <cstddef>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "base/quote.hpp"
#include "storage/postgres/substores.hpp"
#include "storage_checks/checks.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/pg/value.hpp"

namespace velk::storage {

namespace {
// Builds an error like one reported by the server, so the routing helpers can be tested without a
// connection. Only the code and the constraint name are filled in; the other fields of the record
// keep their defaults.
Error serverError(std::string code, std::string constraint) {
  pg::ServerError record;
  record.code = std::move(code);
  record.constraint_name = std::move(constraint);
  return pg::MakeServerError(std::move(record));
}

// A row scanner double: hands its destinations to scanFunc, which fills them as it likes.
struct mockScanner {
  std::function<Error(pg::Dests)> scanFunc;
  Error Scan(pg::Dests dests) { return scanFunc(dests); }
};
// Checks the double against the concept here, so a change to the scanner interface shows up at
// this line and not deep inside a template.
static_assert(repoScanner<mockScanner>);

// The destination at `pos` as kind D; fatal, naming the position and the kind, when it is
// another kind.
template <typename D>
D destAs(check::T& t, pg::Dests dests, std::size_t pos, std::string_view kind,
         std::source_location caller = std::source_location::current()) {
  auto helper = t.Helper(caller);
  // get_if gives null when the variant holds another kind, but the index itself is not checked:
  // the caller must make sure that pos is below dests.size().
  const D* dest = std::get_if<D>(&dests[pos]);
  if (dest == nullptr) t.Fatalf("dest[{}]: expected a {} destination", pos, kind);
  return *dest;
}

}  // namespace

// Feeds one made-up row through scanOperationEvent. The operation column is null and must become
// an empty string, while the null publication time must stay an empty optional.
void TestScanOperationEventAllowsNullOperationID(check::T& t) {
  const Time now = Time::Now().UTC();
  const std::string payload = R"({"branch":"main"})";

  mockScanner scanner{.scanFunc = [&](pg::Dests dests) -> Error {
    // Guards the indexing below, and fixes the column order: operation, event ID, type, subject,
    // payload, creation time, publication time. A query that reorders its columns has to change
    // with it.
    if (dests.size() != 7) t.Fatalf("expected 7 dest arguments, got {}", dests.size());
    *destAs<std::optional<std::string>*>(t, dests, 0, "nullable text") = std::nullopt;
    *destAs<std::string*>(t, dests, 1, "text") = "evt_123";
    *destAs<std::string*>(t, dests, 2, "text") = "branch.updated";
    *destAs<std::string*>(t, dests, 3, "text") = "repo:myrepo";
    *destAs<pg::BytesDest>(t, dests, 4, "byte string").bytes = payload;
    *destAs<Time*>(t, dests, 5, "instant") = now;
    *destAs<std::optional<Time>*>(t, dests, 6, "nullable instant") = std::nullopt;
    // The empty Error tells the code under test that the row was read.
    return {};
  }};

  auto ev = scanOperationEvent(scanner);
  if (!ev) t.Fatalf("unexpected error: {}", ev.error());
  if (!ev->OperationID.empty())
    t.Errorf("expected empty OperationID, got {}", Quote(ev->OperationID));
  if (ev->Event.ID != "evt_123")
    t.Errorf("expected Event.ID 'evt_123', got {}", Quote(ev->Event.ID));
  if (ev->Event.Type != "branch.updated") {
    t.Errorf("expected Event.Type 'branch.updated', got {}", Quote(ev->Event.Type));
  }
  if (ev->Event.Subject != "repo:myrepo") {
    t.Errorf("expected Event.Subject 'repo:myrepo', got {}", Quote(ev->Event.Subject));
  }
  // Compared byte for byte, since no server has rewritten the JSON on the way. For the same reason
  // the time above needs no cut to microseconds.
  if (ev->Event.Payload != payload)
    t.Errorf("expected Event.Payload, got {}", Quote(ev->Event.Payload));
  if (!ev->Event.CreatedAt.Equal(now)) {
    t.Errorf("expected Event.CreatedAt {}, got {}", now, ev->Event.CreatedAt);
  }
  if (ev->PublishedAt) t.Errorf("expected nil PublishedAt, got {}", *ev->PublishedAt);
}

// Two helpers read the same error: one also names the violated constraint, so a caller can tell an
// idempotency conflict from an ID collision, the other only says yes or no.
void TestUniqueViolationConstraintRouting(check::T& t) {
  struct routingCase {
    std::string name;
    Error err;
    bool wantUnique;
    std::string wantConstraint;
  };
  // 23505 is PostgreSQL's code for a unique violation and 23503 its code for a foreign key
  // violation. The third case has a constraint name too, so the name alone must not count as a
  // unique conflict.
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
      // The name is compared only for a unique violation.
      if (unique && constraint != tc.wantConstraint) {
        t.Fatalf("uniqueViolationConstraint name: got {} want {}", Quote(constraint),
                 Quote(tc.wantConstraint));
      }
      // The short form must agree with the pair above on the same error.
      if (const bool got = isUniqueViolation(tc.err); got != tc.wantUnique) {
        t.Fatalf("isUniqueViolation: got {} want {}", got, tc.wantUnique);
      }
    });
  }
}

}  // namespace velk::storage

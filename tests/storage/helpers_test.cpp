// Package-private helpers of the storage layer and Boundary with absent stores.
#include <gtest/gtest.h>

#include <set>

#include "storage/migrate/migration_apply.hpp"
#include "storage/postgres/substores.hpp"
#include "velk/pg/server_error.hpp"

namespace velk::storage {
namespace {

// The block is the text between the first StatementBegin after the Up marker and the StatementEnd
// that follows it, trimmed at both ends. If a marker is absent or out of order the result is an
// empty string, not an error, so a caller can't tell a malformed file from an empty block.
TEST(ExtractUpBlockTest, Table) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Markers are found anywhere in the text, not just at a line start: in the mid-line case the
  // search passes Up, takes "  A; B;  " up to the first StatementEnd, trims it to "A; B;" and
  // never looks at the second pair.
  const Case cases[] = {
      {"up block then down section",
       "-- +goose Up\n-- +goose StatementBegin\nCREATE TABLE a (id INT);\n-- +goose "
       "StatementEnd\n\n-- +goose Down\n-- +goose StatementBegin\nDROP TABLE a;\n-- +goose "
       "StatementEnd\n",
       "CREATE TABLE a (id INT);"},
      {"end before begin", "-- +goose Up\n-- +goose StatementEnd\n-- +goose StatementBegin\nX;\n",
       ""},
      {"no up marker", "-- +goose StatementBegin\nX;\n-- +goose StatementEnd\n", ""},
      {"blanks only between markers",
       "-- +goose Up\n-- +goose StatementBegin\n \n\t \n-- +goose StatementEnd\n", ""},
      {"no begin after up", "-- +goose StatementBegin\n-- +goose Up\nX;\n-- +goose StatementEnd",
       ""},
      {"no end", "-- +goose Up\n-- +goose StatementBegin\nX;\n", ""},
      {"markers mid-line and only the first pair",
       "x -- +goose Up y -- +goose StatementBegin  A; B;  -- +goose StatementEnd "
       "-- +goose StatementBegin C; -- +goose StatementEnd",
       "A; B;"},
      {"begin marker before up marker is ignored",
       "-- +goose StatementBegin\nOLD;\n-- +goose StatementEnd\n-- +goose Up\n-- +goose "
       "StatementBegin\nNEW;\n-- +goose StatementEnd",
       "NEW;"},
      {"case-sensitive markers",
       "-- +GOOSE Up\n-- +goose StatementBegin\nX;\n-- +goose StatementEnd", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractUpBlock(c.content), c.want) << c.name;
}

// The schema that migrate up would create for a search_path whose schemas are all missing, read
// as the server reads the setting (SHOW search_path), and its quoting in SQL.
TEST(SearchPathSchemaTest, Table) {
  struct Case {
    const char* setting;
    const char* want;
  };
  // An empty result means there is no schema to create. System schemas and $user are passed over
  // in favour of a later name, so "pg_catalog, pg_temp, app" gives app; the role's name is used
  // only when $user is all there is. A doubled quote inside a quoted name stands for one quote,
  // and an unterminated quote voids the whole setting.
  const Case cases[] = {
      {"velk", "velk"},
      {"Velk_App", "velk_app"},  // unquoted names fold to lower case
      {"\"Velk App\"", "Velk App"},
      {"\"a\"\"b\", c", "a\"b"},
      {"  spaced  ,  other", "spaced"},
      {"\"$user\", public", "public"},
      {"$user, app", "app"},
      {"\"$user\"", "role"},  // only the role's own schema is named
      {"pg_catalog, pg_temp, app", "app"},
      {"pg_catalog", ""},
      {"\"\"", ""},
      {"", ""},
      {"\"unterminated", ""},
      {"\"unterminated, app", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(searchPathSchemaToCreate(c.setting, "role"), c.want) << c.setting;
  }
}

// Builds an error as the server would report it; 23505 is the SQLSTATE for a unique violation.
Error uniqueViolation(const std::string& constraint) {
  pg::ServerError record;
  record.code = "23505";
  record.constraint_name = constraint;
  return pg::MakeServerError(record);
}

TEST(ClassifierTest, SeeThroughWrapping) {
  const Error unique = uniqueViolation("ux_operations_idempotency");
  // The server record sits two wraps deep here, so the classifiers must search the chain instead
  // of looking at the outermost error.
  const Error twice = Wrapf(Wrapf(unique, "create operation: {}", unique), "outer: {}",
                            Wrapf(unique, "create operation: {}", unique));
  EXPECT_EQ(uniqueViolationConstraint(twice),
            std::make_pair(std::string("ux_operations_idempotency"), true));
  EXPECT_TRUE(isUniqueViolation(twice));

  // A default-constructed Error means success and must not match any classifier.
  const Error none;
  EXPECT_FALSE(isNoRows(none));
  EXPECT_FALSE(isUniqueViolation(none));
  const Error noRows = pg::ErrNoRows;
  EXPECT_TRUE(isNoRows(noRows));
  EXPECT_TRUE(isNoRows(Wrapf(noRows, "get repo: {}", noRows)));
  // An unrelated error counts as "no rows" if its message contains that text, and the match is
  // case-sensitive.
  EXPECT_TRUE(isNoRows(Error::New("upstream said: no rows here")));
  EXPECT_FALSE(isNoRows(Error::New("No Rows")));
  EXPECT_FALSE(isNoRows(unique));
}

TEST(NullableTest, StringsAndTimes) {
  EXPECT_TRUE(nullableString("").IsNull());
  // Only the empty string becomes NULL; a single blank is kept untrimmed.
  ASSERT_FALSE(nullableString(" ").IsNull());
  EXPECT_EQ(std::get<std::string>(nullableString(" ").value()), " ");
  EXPECT_TRUE(nullableTime(std::nullopt).IsNull());
  // Noon at an offset of 7200 seconds is bound as 10:00 UTC.
  const Time plus2 = Time::Date(2026, 12, 15, 12, 0, 0, 0, 7200);
  const pg::Param p = nullableTime(plus2);
  ASSERT_FALSE(p.IsNull());
  EXPECT_EQ(std::get<Time>(p.value()), plus2.UTC());
}

TEST(NewIDTest, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The set drops duplicates, so one repeated id leaves fewer than 1000 entries.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(BoundaryTest, AbsentStores) {
  auto b = Boundary::New(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(b->Repos(), nullptr);
  EXPECT_EQ(b->ProviderConfigs(), nullptr);
  EXPECT_EQ(b->Ping(Background()).Message(), "storage: one or more sub-stores not injected");
  // The stores are absent here too, so this message shows that the context is checked first.
  EXPECT_EQ(b->Ping(Context{}).Message(), "storage: nil context");

  // These stores have no pool behind them, yet Ping succeeds below once the four core ones are
  // present: it checks that they were injected and doesn't reach a database.
  pgRepoStore repos(nullptr);
  pgWorkspaceLeaseStore leases(nullptr);
  pgOperationStore ops(nullptr);
  pgOperationEventStore events(nullptr);
  pgProviderConfigStore configs(nullptr);
  // One absent core store is enough to fail; the provider configurations do not count.
  EXPECT_TRUE(Boundary::New(&repos, &leases, &ops, nullptr)->Ping(Background()));
  auto full = Boundary::NewWithProviderConfigs(&repos, &leases, &ops, &events, &configs);
  EXPECT_FALSE(full->Ping(Background()));
  EXPECT_EQ(full->ProviderConfigs(), &configs);
  EXPECT_FALSE(Boundary::New(&repos, &leases, &ops, &events)->Ping(Background()));
}

}  // namespace
}  // namespace velk::storage

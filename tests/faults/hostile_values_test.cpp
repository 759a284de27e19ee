// Hostile values into the text fields of every store: NUL bytes, invalid UTF-8, a megabyte of
// text, quotes and SQL fragments. Each is stored and read back byte for byte, or refused with a
// clear error (a validation sentinel, the layer's NUL refusal, or a server record); either way
// no row but the one written changes.
#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/faults/faults_fixture.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::faults {
namespace {

// Multiplies the counter by an odd constant in unsigned arithmetic, which wraps modulo 2^32, and
// appends the product in hex with a comma. The text starts "0,9e3779b1,3c6ef362," and varies along
// its whole length instead of repeating one character. The same bytes come out on every run, so a
// failure can be reproduced.
std::string megabyte() {
  std::string s;
  s.reserve(1 << 20);
  for (int i = 0; s.size() < (1u << 20); ++i) s += fmt::format("{:x},", i * 2654435761u);
  // The last append can run past the limit, as a piece is up to nine characters long; the cut
  // makes the length exactly 1048576 bytes.
  s.resize(1 << 20);
  return s;
}

// `name` labels the case in traces and in the printed table, and the test compares it with "plain"
// to find the control value. `text` is a std::string and not a C string, so that its length is
// kept even when it contains a NUL.
struct Value {
  const char* name;
  std::string text;
};

// Built on the first call and kept for the whole run, so the megabyte is generated once although
// the test asks for the list again for every target.
const std::vector<Value>& values() {
  // Two details of the literals matter. The unicode text is split into pieces because a hex escape
  // takes in every hex digit after it: "\xaf" followed directly by "c" would be read as one
  // escape. The NUL case passes its length of 3, since without it the string would end at the NUL
  // and hold just "a".
  static const std::vector<Value> v = {
      {"plain", "plain-value"},
      {"valid unicode",
       "\xc3\xbc"
       "n"
       "\xc3\xaf"
       "c"
       "\xc3\xb6"
       "d"
       "\xc3\xa9 \xe2\x9c\x93 \xe6\xbc\xa2"},
      {"NUL byte", std::string("a\0b", 3)},
      {"invalid UTF-8", "a\xff\xfe\x80z"},
      {"overlong UTF-8", "x\xc0\xafy"},
      {"megabyte", megabyte()},
      {"quotes", R"(it's "quoted" \ back\slash $1 $$)"},
      {"SQL fragment", "x'); DROP TABLE repos; --"},
      {"pattern characters", "%_*.?[]^$\\"},
  };
  return v;
}

// One text field of one store: write puts `value` in the field of a record keyed by `key`
// (or uses it as the key), read gives the field back.
struct Target {
  // Left null by the code that builds a target and filled in by `add` in targets().
  const char* name;
  // Returns an empty Error when the record was accepted. It may create helper rows first, and
  // those have to carry `key` so that the test can tell them from rows of other cases.
  std::function<Error(const std::string& key, const std::string& value)> write;
  // Called after a successful write, with the same two arguments. It needs `value` as well as
  // `key` because in some targets the value is the record's key or part of the lookup.
  std::function<Result<std::string>(const std::string& key, const std::string& value)> read;
};

// Turns the result of a getter into the text of one field: an error is passed on without calling
// `get`, otherwise `get` picks the field out of the record.
template <typename T, typename F>
Result<std::string> field(Result<T> r, F get) {
  if (!r) return std::unexpected(r.error());
  return get(*r);
}

// Gives the test a migrated store on a schema of its own, the list of fields to attack, and
// snapshots of all rows taken through the schema's admin pool instead of the store under test.
class HostileValues : public ::testing::Test {
 protected:
  // Seeds the two parents that the targets refer to: "repo-a", named by leases, operations and
  // deliveries, and "op-a", to which the event targets append. A failed ASSERT here keeps the test
  // body from running, so targets() can dereference store_ without a check.
  void SetUp() override {
    ASSERT_TRUE(schema_.ok());
    auto store = storage::NewPgStore(ctx_, schema_.DSN(), velk::testing::InitialMigration());
    ASSERT_TRUE(store) << errorOf(store).Message();
    store_ = std::move(*store);
    ASSERT_FALSE(store_->Repos()->CreateRepo(ctx_, repo("repo-a")));
    auto op = store_->Operations()->CreateOperation(ctx_, {.ID = "op-a",
                                                           .RepoID = "repo-a",
                                                           .Type = core::OperationType::AgentRun(),
                                                           .State = core::OperationState::Queued(),
                                                           .CreatedBy = "seed"});
    ASSERT_TRUE(op) << errorOf(op).Message();
  }

  // A complete repo record in which just the id varies. It is static so that the lambdas in
  // repoField can call it without capturing the fixture.
  static core::Repo repo(std::string id) {
    return {.ID = std::move(id),
            .Name = "Repo",
            .RemoteURL = "ssh://example.invalid/r.git",
            .DefaultBranch = "main",
            .WorkspaceRoot = "/workspaces/r"};
  }

  // Every row version of every table of the schema: its place and the transaction that wrote
  // it (an update or delete changes both), with the start of its first column (its key).
  std::multiset<std::string> snapshot() {
    // A sorted container, which std::set_difference in the test requires. Duplicates are kept, so
    // the number of equal lines counts too.
    std::multiset<std::string> rows;
    // Asks the catalog for the tables instead of listing them here, so a table added by a later
    // migration is covered as well. The inner SELECT finds the name of each table's first column.
    auto tables = schema_.admin().Query(
        ctx_,
        "SELECT tablename, (SELECT attname FROM pg_attribute WHERE attnum = 1 AND attrelid = "
        "format('%I.%I', schemaname, tablename)::regclass)::text FROM pg_tables "
        "WHERE schemaname=$1",
        {schema_.name()});
    // A failed query marks the test as failed and leaves the snapshot incomplete; differences
    // reported after that may come from the gap and not from a write.
    EXPECT_TRUE(tables) << errorOf(tables).Message();
    if (!tables) return rows;
    // The names are read out completely before the per-table queries begin.
    std::vector<std::pair<std::string, std::string>> names;
    while (tables->Next()) {
      std::string t, col;
      EXPECT_FALSE(tables->Scan({&t, &col}));
      names.emplace_back(t, col);
    }
    for (const auto& [t, col] : names) {
      // A line looks like "repos: (0,1) 742 repo-a": table, ctid, xmin and key. PostgreSQL writes
      // an update as a new row version, so even an update that leaves the values as they were
      // shows up. The key is cut to 300 characters, which keeps a megabyte key out of the snapshot
      // and still leaves room for the short case keys that the test searches for.
      auto r = schema_.admin().Query(
          ctx_, fmt::format("SELECT '{}: ' || ctid::text || ' ' || xmin::text || ' ' || "
                            "left(\"{}\"::text, 300) FROM \"{}\".\"{}\"",
                            t, col, schema_.name(), t));
      EXPECT_TRUE(r) << errorOf(r).Message();
      if (!r) continue;
      while (r->Next()) {
        std::string row;
        EXPECT_FALSE(r->Scan({&row}));
        rows.insert(std::move(row));
      }
    }
    return rows;
  }

  // Builds a write and a read function for each field. The functions hold references to the store
  // and the admin pool, so the targets must not outlive the fixture; the context and the schema
  // name are copied because the locals end with this call.
  std::vector<Target> targets() {
    storage::PgStore& s = *store_;
    const Context ctx = ctx_;
    pg::Pool& admin = schema_.admin();
    const std::string schema = schema_.name();
    // Reads one column through the admin pool, for the provider delivery targets, which do not
    // read back through the store. Table and column names are formatted into the SQL and so have
    // to be literals from this file; the key is passed as a parameter.
    auto column = [&admin, schema, ctx](const char* table, const char* col, const char* keyCol,
                                        const std::string& key) -> Result<std::string> {
      std::string v;
      if (Error err = admin
                          .QueryRow(ctx,
                                    fmt::format("SELECT {} FROM \"{}\".{} WHERE {}=$1", col, schema,
                                                table, keyCol),
                                    {key})
                          .Scan({&v})) {
        return std::unexpected(err);
      }
      return v;
    };
    // Serves every text field of a repo through a pointer to member. With `isID` the value itself
    // is the id, so it is used both to create the repo and to find it again; otherwise the repo is
    // created and found under the case key.
    auto repoField = [&s, ctx](std::string core::Repo::*member, bool isID) {
      return Target{nullptr,
                    [&s, ctx, member, isID](const std::string& key, const std::string& v) {
                      core::Repo r = repo(isID ? v : key);
                      // For the id this repeats what repo() has set; for the other fields it
                      // replaces the default with the hostile value.
                      r.*member = v;
                      return s.Repos()->CreateRepo(ctx, r);
                    },
                    [&s, ctx, member, isID](const std::string& key, const std::string& v) {
                      return field(s.Repos()->GetRepo(ctx, isID ? v : key),
                                   [member](const core::Repo& r) { return r.*member; });
                    }};
    };
    std::vector<Target> t;
    auto add = [&t](const char* name, Target target) {
      target.name = name;
      t.push_back(std::move(target));
    };
    // The one repo target with `isID` set. Its row holds the case key nowhere, which is why the
    // test tolerates one added row without the key after a successful write.
    add("repos.id", repoField(&core::Repo::ID, true));
    add("repos.name", repoField(&core::Repo::Name, false));
    add("repos.remote_url", repoField(&core::Repo::RemoteURL, false));
    add("repos.default_branch", repoField(&core::Repo::DefaultBranch, false));
    add("repos.workspace_root", repoField(&core::Repo::WorkspaceRoot, false));
    add("repos.credential_ref", repoField(&core::Repo::CredentialRef, false));
    add("workspace_leases.slot",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           // The slot holds the value while the lease id is the case key, so reading back does not
           // depend on how the value was stored.
           return s.WorkspaceLeases()->SaveLease(ctx, {.ID = key,
                                                       .RepoID = "repo-a",
                                                       .Slot = v,
                                                       .Path = "/w/p",
                                                       .State = core::WorkspaceState::Available()});
         },
         [&s, ctx](const std::string& key, const std::string&) {
           return field(s.WorkspaceLeases()->GetLease(ctx, key),
                        [](const core::WorkspaceLease& l) { return l.Slot; });
         }});
    add("workspace_leases.path",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           // The slot takes the case key here, so no two cases of this target ask for the same
           // slot in "repo-a".
           return s.WorkspaceLeases()->SaveLease(ctx, {.ID = key,
                                                       .RepoID = "repo-a",
                                                       .Slot = key,
                                                       .Path = v,
                                                       .State = core::WorkspaceState::Available()});
         },
         [&s, ctx](const std::string& key, const std::string&) {
           return field(s.WorkspaceLeases()->GetLease(ctx, key),
                        [](const core::WorkspaceLease& l) { return l.Path; });
         }});
    // A queued clone in repo-a; each case below puts the hostile value into one field.
    auto createOp = [&s, ctx](std::string id, std::string key, std::string createdBy) {
      return errorOf(s.Operations()->CreateOperation(ctx, {.ID = std::move(id),
                                                           .RepoID = "repo-a",
                                                           .Type = core::OperationType::Clone(),
                                                           .State = core::OperationState::Queued(),
                                                           .IdempotencyKey = std::move(key),
                                                           .CreatedBy = std::move(createdBy)}));
    };
    // Returns a reader for one member that takes the operation id. The caller decides what that id
    // is: the value for operations.id, the case key for the other two fields.
    auto opField = [&s, ctx](std::string core::Operation::*member) {
      return [&s, ctx, member](const std::string& id) {
        return field(s.Operations()->GetOperation(ctx, id),
                     [member](const core::Operation& o) { return o.*member; });
      };
    };
    add("operations.id",
        {nullptr,
         [createOp](const std::string&, const std::string& v) { return createOp(v, "", "t"); },
         [read = opField(&core::Operation::ID)](const std::string&, const std::string& v) {
           return read(v);
         }});
    add("operations.idempotency_key",
        {nullptr,
         [createOp](const std::string& key, const std::string& v) { return createOp(key, v, "t"); },
         [read = opField(&core::Operation::IdempotencyKey)](
             const std::string& key, const std::string&) { return read(key); }});
    add("operations.created_by",
        {nullptr,
         [createOp](const std::string& key, const std::string& v) { return createOp(key, "", v); },
         [read = opField(&core::Operation::CreatedBy)](const std::string& key, const std::string&) {
           return read(key);
         }});
    // The payload must be a JSON object: the value goes in as the text of a member, unescaped.
    auto eventField = [&s, ctx](std::string events::Event::*member) {
      // Pointers to members can be compared, so the payload is recognized by the member itself and
      // needs no extra flag.
      const bool payload = member == &events::Event::Payload;
      // Without escaping, some values break the JSON around them. The pattern characters end in a
      // backslash, which escapes the closing quote and leaves the string open, so the text is no
      // longer a JSON object. For such a value the expected outcome is a clear refusal, not a
      // stored payload.
      auto text = [payload](const std::string& v) { return payload ? "{\"v\":\"" + v + "\"}" : v; };
      return Target{nullptr,
                    [&s, ctx, member, text](const std::string& key, const std::string& v) {
                      // All events go to the seeded "op-a" and stay there, so its list grows from
                      // case to case and the reader has to pick its own event by id. The fields
                      // not under test keep plain contents.
                      storage::OperationEvent ev{
                          .OperationID = "op-a",
                          .Event = {.ID = key, .Type = "t", .Subject = "s", .Payload = "{}"}};
                      ev.Event.*member = text(v);
                      return s.OperationEvents()->AppendEvent(ctx, ev);
                    },
                    [&s, ctx, member, payload](const std::string& key,
                                               const std::string& v) -> Result<std::string> {
                      auto list = s.OperationEvents()->ListEvents(ctx, "op-a");
                      if (!list) return std::unexpected(list.error());
                      // When the id is the field under test, the event was stored under the value
                      // and not under the case key.
                      const std::string id = member == &events::Event::ID ? v : key;
                      for (const auto& e : *list) {
                        if (e.Event.ID != id) continue;
                        // The stored object with the member text cut out of it.
                        if (!payload) return e.Event.*member;
                        // The server may print the object with a blank after the colon.
                        std::string p = e.Event.Payload;
                        // Offset 5 is the blank in {"v": "plain-value"}: the characters before it
                        // are the brace, the quoted v and the colon. Removing it brings both
                        // spellings to one form.
                        if (p.starts_with("{\"v\": \"")) p.erase(5, 1);
                        // An object of another shape is returned whole, so that the comparison in
                        // the test fails and does not work on a wrongly cut text.
                        if (!p.starts_with("{\"v\":\"") || !p.ends_with("\"}")) return p;
                        // Six characters open the object and two close it. {"v":"plain-value"} has
                        // 19 characters, so 11 are taken from offset 6, which gives plain-value.
                        // Nothing is unescaped; the text between the quotes is compared as it was
                        // printed.
                        return p.substr(6, p.size() - 8);
                      }
                      return std::unexpected(Errorf("event {} not listed", key));
                    }};
    };
    add("operation_events.id", eventField(&events::Event::ID));
    add("operation_events.type", eventField(&events::Event::Type));
    add("operation_events.subject", eventField(&events::Event::Subject));
    add("operation_events.payload", eventField(&events::Event::Payload));
    add("revision_cursors.branch",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           // The case key serves as the repo id, so each case has a cursor of its own and the row
           // can be recognized in the snapshot.
           return s.RevisionCursors()->UpsertRevisionCursor(
               ctx, {.RepoID = key, .Branch = v, .Revision = "r", .ObservedAt = Time::Now()});
         },
         [&s, ctx](const std::string& key, const std::string& v) -> Result<std::string> {
           // The branch is part of the lookup, so the value has to survive as a search argument as
           // well as a stored field.
           auto c = s.RevisionCursors()->GetRevisionCursor(ctx, key, v);
           if (!c) return std::unexpected(c.error());
           // The getter answers on two levels: the outer result holds an error, the inner optional
           // is empty when there is no such cursor. Both have to be checked before the record is
           // used, and a missing record after a successful write is reported as an error.
           if (!c->has_value()) return std::unexpected(Errorf("cursor not found"));
           return (*c)->Branch;
         }});
    add("revision_cursors.revision",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           // The branch is fixed, so the hostile text is confined to the revision and the lookup
           // uses plain arguments.
           return s.RevisionCursors()->UpsertRevisionCursor(
               ctx, {.RepoID = key, .Branch = "main", .Revision = v, .ObservedAt = Time::Now()});
         },
         [&s, ctx](const std::string& key, const std::string&) -> Result<std::string> {
           auto c = s.RevisionCursors()->GetRevisionCursor(ctx, key, "main");
           if (!c) return std::unexpected(c.error());
           if (!c->has_value()) return std::unexpected(Errorf("cursor not found"));
           return (*c)->Revision;
         }});
    add("branch_watches.branch",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           return errorOf(s.BranchWatches()->UpsertBranchWatch(
               ctx, {.ID = key, .Provider = "prov", .RepoID = key, .Branch = v}));
         },
         [&s, ctx](const std::string& key, const std::string& v) -> Result<std::string> {
           // Looks the watch up by provider, repo and branch and not by its id, so the stored
           // branch must match the hostile value in the query before it can be compared.
           auto w = s.BranchWatches()->FindBranchWatch(ctx, "prov", key, v);
           if (!w) return std::unexpected(w.error());
           if (!w->has_value()) return std::unexpected(Errorf("watch not found"));
           return (*w)->Branch;
         }});
    add("provider_deliveries.dedupe_key",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           // The result of RecordOnce is reduced to its error; whether the row holds the value is
           // checked by the reader below. The other identifying fields take the case key and so
           // differ from case to case.
           return errorOf(s.ProviderDeliveries()->RecordOnce(ctx, {.ID = key,
                                                                   .Provider = "prov",
                                                                   .DeliveryID = key,
                                                                   .DedupeKey = v,
                                                                   .EventID = key,
                                                                   .RepoID = "repo-a",
                                                                   .Branch = "main",
                                                                   .Revision = "r"}));
         },
         [column](const std::string& key, const std::string&) {
           return column("provider_deliveries", "dedupe_key", "id", key);
         }});
    add("provider_deliveries.revision",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           // Here the dedupe key is the case key, so deliveries of different cases do not share
           // one while the value sits in the revision.
           return errorOf(s.ProviderDeliveries()->RecordOnce(ctx, {.ID = key,
                                                                   .Provider = "prov",
                                                                   .DeliveryID = key,
                                                                   .DedupeKey = key,
                                                                   .EventID = key,
                                                                   .RepoID = "repo-a",
                                                                   .Branch = "main",
                                                                   .Revision = v}));
         },
         [column](const std::string& key, const std::string&) {
           return column("provider_deliveries", "revision", "id", key);
         }});
    auto agentField = [&s, ctx](std::string core::DurableAgentRunInput::*member) {
      return Target{
          nullptr,
          [&s, ctx, member](const std::string& key, const std::string& v) {
            // Each run input gets an operation of its own, with the case key as its id. If the
            // input is then refused, this operation stays behind: an added row after a refused
            // write, which the test accepts because the row carries the key.
            auto op = s.Operations()->CreateOperation(ctx, {.ID = key,
                                                            .RepoID = "repo-a",
                                                            .Type = core::OperationType::AgentRun(),
                                                            .State = core::OperationState::Queued(),
                                                            .CreatedBy = "t"});
            if (!op) return op.error();
            core::DurableAgentRunInput in{.OperationID = key,
                                          .RepoID = "repo-a",
                                          .Branch = "main",
                                          .WorkspacePath = "/w/p",
                                          .Instruction = "do it",
                                          .ExpectedRevision = "r"};
            // Replaces one of the defaults set above, so the value is the one unusual thing in the
            // record.
            in.*member = v;
            return s.AgentRunInputs()->CreateAgentRunInput(ctx, in);
          },
          [&s, ctx, member](const std::string& key, const std::string&) {
            return field(s.AgentRunInputs()->GetAgentRunInput(ctx, key),
                         [member](const core::DurableAgentRunInput& in) { return in.*member; });
          }};
    };
    add("agent_run_inputs.instruction", agentField(&core::DurableAgentRunInput::Instruction));
    add("agent_run_inputs.workspace_path", agentField(&core::DurableAgentRunInput::WorkspacePath));
    add("webhook_deliveries.subscription_id",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           return errorOf(s.WebhookDeliveries()->EnqueueDelivery(
               ctx, {.ID = key, .EventID = key, .SubscriptionID = v}));
         },
         [&s, ctx](const std::string& key, const std::string&) {
           return field(s.WebhookDeliveries()->GetDelivery(ctx, key),
                        [](const core::WebhookDelivery& d) { return d.SubscriptionID; });
         }});
    add("webhook_deliveries.last_error",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           // The error text is written in a second step, on a delivery that must exist first. The
           // snapshots are taken before and after the whole function, so the test sees the final
           // row version as added, not the one in between. If the outcome is refused, the delivery
           // remains, recognizable by its key.
           auto d = s.WebhookDeliveries()->EnqueueDelivery(
               ctx, {.ID = key, .EventID = key, .SubscriptionID = "sub"});
           if (!d) return d.error();
           const Time now = Time::Now();
           return errorOf(s.WebhookDeliveries()->RecordOutcome(
               ctx, key, core::WebhookDeliveryStatus::Retryable(), 500, v, now, now));
         },
         [&s, ctx](const std::string& key, const std::string&) {
           return field(s.WebhookDeliveries()->GetDelivery(ctx, key),
                        [](const core::WebhookDelivery& d) { return d.LastError; });
         }});
    add("provider_configs.endpoint",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           // The provider id is made from the case key, so each case saves a separate
           // configuration and does not overwrite that of the case before.
           return errorOf(s.ProviderConfigs()->SaveProviderConfig(
               ctx, {.ID = provider::ProviderID(key),
                     .Endpoint = v,
                     .Capabilities = provider::CapabilityWebhook}));
         },
         [&s, ctx](const std::string& key, const std::string&) -> Result<std::string> {
           auto c = s.ProviderConfigs()->GetProviderConfig(ctx, provider::ProviderID(key));
           if (!c) return std::unexpected(c.error());
           if (!c->has_value()) return std::unexpected(Errorf("config not found"));
           return (*c)->Endpoint;
         }});
    add("provider_configs.credential_ref",
        {nullptr,
         [&s, ctx](const std::string& key, const std::string& v) {
           return errorOf(s.ProviderConfigs()->SaveProviderConfig(
               ctx, {.ID = provider::ProviderID(key),
                     .Endpoint = "https://x.invalid",
                     .CredentialRef = v,
                     .Capabilities = provider::CapabilityWebhook}));
         },
         [&s, ctx](const std::string& key, const std::string&) -> Result<std::string> {
           auto c = s.ProviderConfigs()->GetProviderConfig(ctx, provider::ProviderID(key));
           if (!c) return std::unexpected(c.error());
           if (!c->has_value()) return std::unexpected(Errorf("config not found"));
           return (*c)->CredentialRef;
         }});
    return t;
  }

  // Members are destroyed in reverse order, so the store goes before the schema it works on. Keep
  // store_ declared after schema_.
  const Context ctx_ = Background();
  velk::testing::PgSchema schema_;
  std::unique_ptr<storage::PgStore> store_;
};

// A clear refusal names its cause: a validation sentinel's text, the layer's NUL refusal, or a
// server record with its SQLSTATE.
bool clearRefusal(const Error& err) {
  // The search is by wording and case-sensitive. A validation error that contains neither
  // "invalid" nor "NUL byte" and carries no server record counts as unclear and fails the test.
  const std::string m = err.Message();
  return err.As<pg::ServerError>() != nullptr || m.find("NUL byte") != std::string::npos ||
         m.find("invalid") != std::string::npos;
}

// Runs every value against every field and judges each pair by two snapshots around the write. The
// rows of earlier cases stay in the schema, so later cases also show that those are left alone.
TEST_F(HostileValues, StoredExactlyOrRefusedClearlyAndNoOtherRowChanges) {
  int n = 0;
  std::printf("%-36s %-20s %s\n", "field", "value", "outcome");
  for (const Target& target : targets()) {
    for (const Value& value : values()) {
      SCOPED_TRACE(fmt::format("{} <- {}", target.name, value.name));
      // A fresh key for each pair: 26 targets with 9 values give 000 to 233. The fixed width
      // matters because rows are matched by substring; with a fourth digit, key 100 would also be
      // found in key 1000.
      const std::string key = fmt::format("hostile-key-{:03}", n++);
      // Nothing but the write may run between the two snapshots. Reading back comes after the
      // second one.
      const std::multiset<std::string> before = snapshot();
      const Error err = target.write(key, value.text);
      const std::multiset<std::string> after = snapshot();

      std::vector<std::string> removed, added;
      // An updated row appears in both lists, its old version as removed and its new one as added;
      // a deleted row appears as removed, an inserted one as added.
      std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                          std::back_inserter(removed));
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                          std::back_inserter(added));
      std::string outcome;
      if (err) {
        EXPECT_TRUE(clearRefusal(err)) << err.Message();
        const auto* record = err.As<pg::ServerError>();
        outcome = record != nullptr ? fmt::format("refused, SQLSTATE {}", record->code)
                                    : "refused: " + err.Message().substr(0, 70);
      } else {
        auto back = target.read(key, value.text);
        EXPECT_TRUE(back) << "stored but not readable: " << errorOf(back).Message();
        // Compares length and bytes, embedded NULs included. The test of `back` comes first
        // because an error has no value to dereference.
        const bool same = back && *back == value.text;
        if (back) {
          // Prints sizes and not contents, which keeps a megabyte out of the log.
          EXPECT_TRUE(same) << "read back " << back->size() << " bytes, wrote "
                            << value.text.size();
        }
        outcome = same ? "stored, read back exactly" : "stored, read back DIFFERENT";
      }
      // The control case: every field must accept the plain value. Otherwise a record that is
      // refused for another reason would pass as a refusal of the hostile text.
      if (std::string(value.name) == "plain") {
        EXPECT_FALSE(err) << err.Message();
      }
      // Only the rows of this case may change: rows it made on the way carry its key, and a
      // stored value may add one row more (the value itself as the key).
      for (const std::string& row : removed) {
        // The key is new in this case, so no row of the first snapshot contains it. Any update or
        // deletion of an existing row therefore fails here.
        EXPECT_NE(row.find(key), std::string::npos) << "changed: " << row.substr(0, 200);
      }
      // Counts the added rows that cannot be tied to this case by its key.
      const auto foreign = std::count_if(added.begin(), added.end(), [&](const std::string& row) {
        return row.find(key) == std::string::npos;
      });
      // A refused write may leave no such row. A stored one may leave one: a repo created with the
      // id "plain-value" shows that id in its line and not the case key.
      EXPECT_LE(foreign, err ? 0 : 1) << "rows added that are not this case's";
      std::printf("%-36s %-20s %s\n", target.name, value.name, outcome.c_str());
    }
  }
}

}  // namespace
}  // namespace velk::faults

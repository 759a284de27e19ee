// Event outbox, provider delivery dedupe, branch watches and agent run inputs: the behaviour the
// named checks leave open. Payload validation as one table, the exact texts of input refused
// before any statement, pending order among equal creation instants, dedupe keys per provider,
// one winner among concurrent recorders, forgetting a delivery, listing watches, and policy
// contexts that are absent, null, empty or unencodable.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/postgres/substores.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::storage {
namespace {

using namespace std::chrono_literals;

// Tests come in two groups. The validation cases call a free function and stores built on a null
// pool, so a refusal has to come before any statement is sent. The OutboxDeliveryTest cases work
// through the interfaces that store_ hands out, and use schema_.admin() to read or change tables
// where those interfaces cannot show or cause a state. Small builders fill in rows, and ids()
// reduces event lists to what an ordering check compares. Instants compared after storage are cut
// to microseconds, the resolution of a PostgreSQL timestamp.
template <typename T>
Error errorOf(const Result<T>& r) {
  // Success gives an empty Error, so this can be used in a failure message or a table without
  // first knowing the outcome; error() must not be read from a result that holds a value.
  return r ? Error() : r.error();
}

// A JSON object nested `depth` levels deep: {"a":{"a":...{}...}}.
std::string nestedObject(std::size_t depth) {
  // For depth 2 the loop writes {"a":{"a": and then {} and two closing braces follow, giving
  // {"a":{"a":{}}}. The innermost empty object comes on top of `depth`, so there are depth + 1
  // objects in all.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "{}";
  text.append(depth, '}');
  return text;
}

// ---- refused before any statement: the stores below have no pool ----

TEST(OutboxValidation, PayloadMustBeOneJSONObject) {
  const std::string notObject = "invalid operation: payload must be a valid JSON object";
  const std::string spaced = " { \"b\" : 1 ,\n \"a\" : [ true ] } ";
  // Deep enough that a check recursing once per level would risk running out of stack. The object
  // must be accepted unchanged, and the array of the same depth refused with the ordinary message.
  const std::string deep = nestedObject(100000);
  struct Case {
    const char* name;
    std::string payload;
    std::string wantErr;  // empty: accepted, stored as `want`
    std::string want;
  };
  // Of these payloads, only the one of zero length becomes {}; blanks alone are refused. A lone
  // null has its own message, also with blanks around it. Accepted text comes back byte for byte,
  // so `want` repeats the payload.
  const Case cases[] = {
      {"empty becomes an empty object", "", "", "{}"},
      {"array", "[1]", notObject, ""},
      {"string", R"("abc")", notObject, ""},
      {"number", "42", notObject, ""},
      {"true", "true", notObject, ""},
      {"null", "null", "invalid operation: payload cannot be null", ""},
      {"null among blanks", " null\n", "invalid operation: payload cannot be null", ""},
      {"blanks only", " \t\r\n", notObject, ""},
      {"trailing text after an object", R"({"a":1} x)", notObject, ""},
      {"two objects", "{}{}", notObject, ""},
      {"cut short", R"({"a":)", notObject, ""},
      // The client sends text up to its first NUL: what follows must not pass unseen.
      {"NUL after the object", std::string("{}\0{}", 5), notObject, ""},
      {"not UTF-8", "{\"a\":\"\xff\"}", notObject, ""},
      {"deeply nested array", std::string(100000, '[') + std::string(100000, ']'), notObject, ""},
      {"deeply nested object", deep, "", deep},
      {"blanks and key order kept as sent", spaced, "", spaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validateAndNormalizePayload(c.payload);
    if (c.wantErr.empty()) {
      // Must stop here on an error, because the next line dereferences the result. Being fatal, it
      // also ends the whole test and skips the cases that remain.
      ASSERT_TRUE(got) << errorOf(got).Message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(Is(errorOf(got), ErrInvalidOperation));
      EXPECT_EQ(errorOf(got).Message(), c.wantErr);
    }
  }
}

TEST(OutboxValidation, StoresWithoutPoolRejectBadInputWithExactText) {
  // A null pool makes the order of work visible: a call that went on to the database before
  // checking its input would have nothing to run on.
  pgOperationEventStore events(nullptr);
  pgAgentRunInputStore inputs(nullptr);
  const Context ctx = Background();

  // The other fields are filled in so that the payload is what gets refused.
  const OperationEvent ev{.Event = {.ID = "evt", .Type = "t", .Subject = "s", .Payload = "null"}};
  // Carries each of the six fields named in the "required fields missing" text below, which leaves
  // the policy context as the only reason for refusal.
  core::DurableAgentRunInput input{.OperationID = "op",
                                   .RepoID = "repo",
                                   .Branch = "main",
                                   .WorkspacePath = "/w",
                                   .Instruction = "do",
                                   .ExpectedRevision = "abc"};
  // Works on a copy, so no case sees the policy of another. The braces at the call sites decide
  // the JSON type: {1, 2} becomes an array, while a list of pairs that begin with a string, such
  // as {{"ratio", x}}, becomes an object.
  const auto withPolicy = [&input](nlohmann::json policy) {
    core::DurableAgentRunInput in = input;
    in.PolicyContext = std::move(policy);
    return in;
  };

  struct Case {
    const char* name;
    Error err;
    const Sentinel& sentinel;
    std::string want;
  };
  // The calls run while this table is being built, so the loop below only compares stored errors.
  // Limits 0, -1 and the lowest 64-bit value share one message. The nested policy is 2000 levels
  // deep, twice the 1000 its message gives as the maximum.
  const Case cases[] = {
      // The payload's own error comes back as it is, not wrapped a second time.
      {"append null payload", events.AppendEvent(ctx, ev), ErrInvalidOperation,
       "invalid operation: payload cannot be null"},
      {"pending limit 0", errorOf(events.ListPendingEvents(ctx, 0)), ErrInvalidOperation,
       "invalid operation: limit must be positive"},
      {"pending limit -1", errorOf(events.ListPendingEvents(ctx, -1)), ErrInvalidOperation,
       "invalid operation: limit must be positive"},
      {"pending lowest limit",
       errorOf(events.ListPendingEvents(ctx, std::numeric_limits<std::int64_t>::min())),
       ErrInvalidOperation, "invalid operation: limit must be positive"},
      {"empty input names every field in order",
       inputs.CreateAgentRunInput(ctx, core::DurableAgentRunInput{}), ErrInvalidAgentRunInput,
       "invalid agent run input: required fields missing: operation_id, repo_id, branch, "
       "workspace_path, instruction, expected_revision"},
      // Stored, such a context could never be read back as an object.
      {"policy context that is an array", inputs.CreateAgentRunInput(ctx, withPolicy({1, 2})),
       ErrInvalidAgentRunInput,
       "invalid agent run input: policy_context must be a JSON object, got array"},
      // The encoder would write these as null and lose the value without a word.
      {"policy context with NaN",
       inputs.CreateAgentRunInput(ctx, withPolicy({{"ratio", std::nan("")}})),
       ErrInvalidAgentRunInput,
       "invalid agent run input: marshal policy_context: unsupported value: NaN"},
      {"policy context with an infinity",
       inputs.CreateAgentRunInput(
           ctx, withPolicy({{"limits", {{"max", -std::numeric_limits<double>::infinity()}}}})),
       ErrInvalidAgentRunInput,
       "invalid agent run input: marshal policy_context: unsupported value: -Inf"},
      {"policy context nested too deep",
       inputs.CreateAgentRunInput(ctx, withPolicy(nlohmann::json::parse(nestedObject(2000)))),
       ErrInvalidAgentRunInput,
       "invalid agent run input: marshal policy_context: exceeded max depth 1000"},
      {"get blank id", errorOf(inputs.GetAgentRunInput(ctx, " \t")), ErrAgentRunInputNotFound,
       "agent run input not found: operation_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(c.err, c.sentinel));
    EXPECT_EQ(c.err.Message(), c.want);
  }

  // A string that is not UTF-8 has no JSON text: the encoder's refusal is reported.
  const Error notUTF8 = inputs.CreateAgentRunInput(ctx, withPolicy({{"name", "\xff"}}));
  EXPECT_TRUE(Is(notUTF8, ErrInvalidAgentRunInput));
  // Only the prefix is compared, since what follows is the JSON encoder's own wording.
  EXPECT_TRUE(notUTF8.Message().starts_with("invalid agent run input: marshal policy_context: "))
      << notUTF8.Message();
}

// ---- against the server ----

class OutboxDeliveryTest : public velk::testing::StoreTest {
 protected:
  // These accessors dereference what store_ returns without checking it, so they may be used only
  // once the fixture has set store_. Recording and finding are reached through other interfaces
  // than deleting and listing, hence the separate admin accessors.
  OperationEventStore& events() { return *store_->OperationEvents(); }
  ProviderDeliveryStore& deliveries() { return *store_->ProviderDeliveries(); }
  ProviderDeliveryAdminStore& deliveryAdmin() { return *store_->ProviderDeliveryAdmin(); }
  BranchWatchStore& watches() { return *store_->BranchWatches(); }
  BranchWatchAdminStore& watchAdmin() { return *store_->BranchWatchAdmin(); }
  AgentRunInputStore& inputs() { return *store_->AgentRunInputs(); }

  // The policy text stored for an operation, as the server prints it.
  std::string storedPolicy(const std::string& operationID) {
    std::string text;
    // Goes past the store on purpose, since reading through it would hide how an absent context is
    // stored. The schema name has to be formatted into the text because an identifier cannot be a
    // parameter; the operation id is passed as $1.
    const Error err =
        schema_.admin()
            .QueryRow(ctx_,
                      fmt::format("SELECT policy_context::text FROM \"{}\".agent_run_inputs "
                                  "WHERE operation_id=$1",
                                  schema_.name()),
                      {operationID})
            .Scan({&text});
    // A fatal assertion returns without a value and so cannot be used in a function returning a
    // string. After a failure the caller's comparison still runs on whatever text there is.
    EXPECT_FALSE(err) << err.Message();
    return text;
  }
};

// The caller chooses the instant, which lets a test fix the pending order. An empty operationID
// makes an event that belongs to no operation, and the empty payload is one the validation turns
// into {}.
OperationEvent event(std::string id, std::string operationID, Time createdAt) {
  return OperationEvent{.OperationID = std::move(operationID),
                        .Event = {.ID = std::move(id),
                                  .Type = "operation.started",
                                  .Subject = "operation:op",
                                  .Payload = "",
                                  .CreatedAt = createdAt}};
}

// Keeps the order of the list, because the callers check order as well as content.
std::vector<std::string> ids(const std::vector<OperationEvent>& list) {
  std::vector<std::string> out;
  for (const OperationEvent& ev : list) out.push_back(ev.Event.ID);
  return out;
}

TEST_F(OutboxDeliveryTest, PayloadReadsBackAsTheSameJSONValue) {
  const std::string spaced = " { \"b\" : 1 ,\n \"a\" : [ true, {\"c\": null} ] } ";
  OperationEvent ev = event("evt-spaced", "op", Time::Now());
  ev.Event.Payload = spaced;
  // AppendEvent returns an Error, which tests true when something failed, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(events().AppendEvent(ctx_, ev));

  auto listed = events().ListEvents(ctx_, "op");
  ASSERT_TRUE(listed) << errorOf(listed).Message();
  ASSERT_EQ(listed->size(), 1u);
  // Both sides are parsed first, so differences in blanks or key order do not count; what must
  // survive storage is the value, including the nested null.
  EXPECT_EQ(nlohmann::json::parse((*listed)[0].Event.Payload), nlohmann::json::parse(spaced));
}

TEST_F(OutboxDeliveryTest, PendingEventsWithEqualInstantsComeInIdOrder) {
  // One shared instant leaves the id as the only thing that can order four of the five events.
  const Time tie = Time::Now().UTC().Truncate(1us);
  // Appended out of id order; evt-z is older than the tie, and evt-n belongs to no operation.
  for (const OperationEvent& ev :
       {event("evt-c", "op-1", tie), event("evt-a", "op-2", tie), event("evt-n", "", tie),
        event("evt-b", "op-1", tie), event("evt-z", "op-1", tie.Add(-1s))}) {
    ASSERT_FALSE(events().AppendEvent(ctx_, ev));
  }

  auto all = events().ListPendingEvents(ctx_, 10);
  ASSERT_TRUE(all) << errorOf(all).Message();
  // evt-z leads because it is a second older, although its id sorts last. The four tied events
  // follow by id, and evt-n is pending like the others despite having no operation.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"evt-z", "evt-a", "evt-b", "evt-c", "evt-n"}));

  auto first = events().ListPendingEvents(ctx_, 2);
  ASSERT_TRUE(first) << errorOf(first).Message();
  // The limit cuts the ordered list from the front: the oldest event, then the lowest id of the
  // tie.
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"evt-z", "evt-a"}));

  // The blanks around the id are ignored here, unlike the repository id of a branch watch, which
  // is matched as given.
  auto ofOp1 = events().ListEvents(ctx_, " op-1 ");
  ASSERT_TRUE(ofOp1) << errorOf(ofOp1).Message();
  EXPECT_EQ(ids(*ofOp1), (std::vector<std::string>{"evt-z", "evt-b", "evt-c"}));
}

core::ProviderDelivery delivery(std::string id, std::string provider, std::string dedupeKey,
                                std::string eventID, Time createdAt) {
  // DeliveryID reads eventID before EventID moves it away. Braced initializers are evaluated in
  // the order written, so the reading member has to stay first. No test here creates the
  // repository named below, so recording must work without it.
  return core::ProviderDelivery{.ID = std::move(id),
                                .Provider = std::move(provider),
                                .DeliveryID = "delivery-" + eventID,
                                .DedupeKey = std::move(dedupeKey),
                                .EventID = std::move(eventID),
                                .RepoID = "repo-without-row",
                                .Branch = "main",
                                .Revision = "abc123",
                                .CreatedAt = createdAt};
}

TEST_F(OutboxDeliveryTest, DedupeKeyIsPerProvider) {
  // The two instants differ so that a later answer shows which delivery it came from.
  const Time t1 = Time::Now().UTC();
  const Time t2 = t1.Add(1s);
  auto a = deliveries().RecordOnce(ctx_, delivery("d-1", "forgejo", "push:1", "event-1", t1));
  auto b = deliveries().RecordOnce(ctx_, delivery("d-2", "gitlab", "push:1", "event-2", t2));
  ASSERT_TRUE(a) << errorOf(a).Message();
  ASSERT_TRUE(b) << errorOf(b).Message();
  // Comparing the whole result also checks that a first record reports no existing event or
  // instant.
  EXPECT_EQ(*a, DeliveryResult{.First = true});
  EXPECT_EQ(*b, DeliveryResult{.First = true});

  // A repeat under the second provider reports that provider's delivery, not the first one.
  auto again = deliveries().RecordOnce(ctx_, delivery("d-3", "gitlab", "push:1", "event-3", t1));
  ASSERT_TRUE(again) << errorOf(again).Message();
  EXPECT_FALSE(again->First);
  EXPECT_EQ(again->ExistingEventID, "event-2");
  // The repeat itself was sent with t1, as was the forgejo delivery, so t2 can only come from the
  // stored gitlab one. It is truncated because the clock may be finer than the microseconds the
  // server keeps.
  EXPECT_TRUE(again->ExistingCreatedAt.Equal(t2.Truncate(1us)))
      << again->ExistingCreatedAt.String();
}

TEST_F(OutboxDeliveryTest, ConcurrentRecordOnceHasExactlyOneWinner) {
  constexpr int kCallers = 16;
  const Time base = Time::Now().UTC();
  std::vector<core::ProviderDelivery> sent;
  for (int i = 0; i < kCallers; ++i) {
    // The callers share the provider and dedupe key but differ in id, event and instant. Caller 3,
    // for example, sends event-3 at base + 3 ms, so every loser's answer identifies the delivery
    // it lost to.
    sent.push_back(delivery(fmt::format("d-{}", i), "forgejo", "push:race",
                            fmt::format("event-{}", i), base.Add(i * 1ms)));
  }

  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // nothing is reallocated under them.
  std::vector<Result<DeliveryResult>> results(kCallers, DeliveryResult{});
  std::latch start(1);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by value because the loop variable changes while the threads run.
      callers.emplace_back([&, i] {
        // Holds each thread back until all have been created, so that their inserts compete
        // instead of running one after another.
        start.wait();
        results[i] = deliveries().RecordOnce(ctx_, sent[i]);
      });
    }
    // Has to come before the closing brace: the jthread destructors join there, and callers still
    // waiting on the latch would never finish.
    start.count_down();
  }  // every caller joined

  int winner = -1;
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(results[i]) << errorOf(results[i]).Message();
    if (!results[i]->First) continue;
    // A second winner stops the test at once, since the checks below assume a single one.
    ASSERT_EQ(winner, -1) << "callers " << winner << " and " << i << " both recorded first";
    winner = i;
  }
  // Also guards the indexing below, which would otherwise use -1.
  ASSERT_NE(winner, -1) << "no caller recorded the delivery";
  // The losers read the instant back from the server, so the sent value is cut to the precision it
  // has there.
  const Time stored = sent[winner].CreatedAt.Truncate(1us);
  for (int i = 0; i < kCallers; ++i) {
    if (i == winner) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]->ExistingEventID, sent[winner].EventID);
    EXPECT_TRUE(results[i]->ExistingCreatedAt.Equal(stored))
        << results[i]->ExistingCreatedAt.String();
  }
}

// A delivery is forgotten by its provider and dedupe key, exactly as given, and the next
// RecordOnce of the pair is a first one again; other deliveries stay.
TEST_F(OutboxDeliveryTest, DeleteDeliveryForgetsOneAndItsNextRecordIsFirst) {
  const Time t1 = Time::Now().UTC().Truncate(1us);
  for (const auto& d : {delivery("d-1", "hub", "push:1", "event-1", t1),
                        delivery("d-2", "lab", "push:1", "event-2", t1),
                        delivery("d-3", "hub", "push:2", "event-3", t1)}) {
    auto r = deliveries().RecordOnce(ctx_, d);
    ASSERT_TRUE(r && r->First) << errorOf(r).Message();
  }

  struct Case {
    const char* provider;
    const char* dedupeKey;
    bool removed;
  };
  // The rows run in order against the same table: the first removes hub's push:1, and the second
  // relies on that. Finding nothing to delete is a success with the value false, not an error.
  const Case cases[] = {
      {"hub", "push:1", true},    {"hub", "push:1", false},  // already forgotten
      {"hub", "push:1 ", false},                             // not trimmed: another key
      {"Hub", "push:2", false},                              // nor folded
      {"gitea", "push:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.provider, c.dedupeKey));
    auto removed = deliveryAdmin().DeleteDelivery(ctx_, c.provider, c.dedupeKey);
    ASSERT_TRUE(removed) << errorOf(removed).Message();
    EXPECT_EQ(*removed, c.removed);
  }
  // Three were recorded and one was removed, so the four calls that matched nothing left the rest
  // alone.
  EXPECT_EQ(countRows("provider_deliveries"), 2);

  // A new id and event under the forgotten pair must count as first, with nothing left of event-1
  // in the result.
  auto again = deliveries().RecordOnce(ctx_, delivery("d-4", "hub", "push:1", "event-4", t1));
  ASSERT_TRUE(again) << errorOf(again).Message();
  EXPECT_EQ(*again, DeliveryResult{.First = true});
  // Same dedupe key under the other provider: this one still loses to event-2, which shows the
  // deletion was limited to hub.
  auto repeat = deliveries().RecordOnce(ctx_, delivery("d-5", "lab", "push:1", "event-5", t1));
  ASSERT_TRUE(repeat) << errorOf(repeat).Message();
  EXPECT_EQ(repeat->ExistingEventID, "event-2") << "another provider's delivery was forgotten";
}

// Watches of one repository, or of all, in the order of (repository, branch, provider); the
// repository id is matched as given; a watch upserted twice is listed once, as first stored.
TEST_F(OutboxDeliveryTest, BranchWatchesListedPerRepositoryOrAllInKeyOrder) {
  const Time t1 = Time::Now().UTC().Truncate(1us);
  const auto watch = [&](std::string id, std::string provider, std::string repo,
                         std::string branch) {
    return core::BranchWatch{.ID = std::move(id),
                             .Provider = std::move(provider),
                             .RepoID = std::move(repo),
                             .Branch = std::move(branch),
                             .CreatedAt = t1};
  };
  // Upserted out of order; w-1 twice, the second time with another id and instant.
  for (const core::BranchWatch& w :
       {watch("w-1", "lab", "r2", "main"), watch("w-2", "lab", "r1", "main"),
        watch("w-3", "hub", "r1", "main"), watch("w-4", "hub", "r1", "dev"),
        watch("w-9", "lab", "r2", "main")}) {
    // The last of the five, w-9, has the same provider, repository and branch as w-1. Its upsert
    // succeeds too, but must not replace the stored watch.
    auto stored = watches().UpsertBranchWatch(ctx_, w);
    ASSERT_TRUE(stored) << errorOf(stored).Message();
  }
  // Hides the namespace-level function of the same name, which takes events rather than watches.
  const auto ids = [](const std::vector<core::BranchWatch>& list) {
    std::vector<std::string> out;
    for (const core::BranchWatch& w : list) out.push_back(w.ID);
    return out;
  };

  struct Case {
    const char* name;
    std::optional<std::string> repoID;
    std::vector<std::string> want;
  };
  // Sorted by repository, branch, then provider: r1/dev/hub is w-4, r1/main/hub is w-3,
  // r1/main/lab is w-2 and r2/main/lab is w-1. No value asks for all of them, whereas an empty
  // string is looked up as an id and finds nothing.
  const Case cases[] = {
      {"all", std::nullopt, {"w-4", "w-3", "w-2", "w-1"}},
      {"one repository", "r1", {"w-4", "w-3", "w-2"}},
      {"another", "r2", {"w-1"}},
      {"not trimmed", " r1", {}},
      {"the empty id is an id, not all", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = watchAdmin().ListBranchWatches(ctx_, c.repoID);
    ASSERT_TRUE(listed) << errorOf(listed).Message();
    EXPECT_EQ(ids(*listed), c.want);
  }
  auto r2 = watchAdmin().ListBranchWatches(ctx_, "r2");
  // The size is checked before the first element is read below.
  ASSERT_TRUE(r2 && r2->size() == 1) << errorOf(r2).Message();
  auto found = watches().FindBranchWatch(ctx_, "lab", "r2", "main");
  ASSERT_TRUE(found && found->has_value()) << errorOf(found).Message();
  // Listing and finding must agree on the whole watch, not just its id. The double dereference
  // goes through the result and then the optional inside it.
  EXPECT_EQ((*r2)[0], **found);
}

// A failure is the client's error under the call's name: here a context cancelled before the
// call, which the sentinel still tells apart.
TEST_F(OutboxDeliveryTest, AdminCallsWrapTheirFailures) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  // Cancelled before either call begins, so the outcome does not depend on timing.
  cancel();
  const Error list = errorOf(watchAdmin().ListBranchWatches(cancelled, std::nullopt));
  EXPECT_TRUE(Is(list, ErrCanceled)) << list.Message();
  EXPECT_EQ(list.Message(), "list branch watches: context canceled");
  const Error del = errorOf(deliveryAdmin().DeleteDelivery(cancelled, "hub", "push:1"));
  EXPECT_TRUE(Is(del, ErrCanceled)) << del.Message();
  EXPECT_EQ(del.Message(), "delete delivery: context canceled");

  // A server error keeps its record: the table is gone.
  auto dropped = schema_.admin().Exec(
      ctx_, fmt::format("DROP TABLE \"{0}\".branch_watches, \"{0}\".provider_deliveries",
                        schema_.name()));
  ASSERT_TRUE(dropped) << errorOf(dropped).Message();
  // The rest of the message is the server's text, so only the call's name in front is compared.
  const Error gone = errorOf(watchAdmin().ListBranchWatches(ctx_, "r1"));
  EXPECT_TRUE(gone.Message().starts_with("list branch watches: ")) << gone.Message();
  // The wrapped error must still give access to the server's record, and the pointer is checked
  // before its code is read. 42P01 is PostgreSQL's code for an undefined table.
  ASSERT_NE(As<pg::ServerError>(gone), nullptr) << gone.Message();
  EXPECT_EQ(As<pg::ServerError>(gone)->code, "42P01");
  const Error goneToo = errorOf(deliveryAdmin().DeleteDelivery(ctx_, "hub", "push:1"));
  EXPECT_TRUE(goneToo.Message().starts_with("delete delivery: ")) << goneToo.Message();
  ASSERT_NE(As<pg::ServerError>(goneToo), nullptr) << goneToo.Message();
  EXPECT_EQ(As<pg::ServerError>(goneToo)->code, "42P01");
}

// The delivery that made a RecordOnce lose is deleted before that call reads it back (here by
// a trigger that runs at the end of the losing insert, in its transaction): there is no earlier
// delivery to report any more, and the call records its own as the first.
TEST_F(OutboxDeliveryTest, RecordOnceWhoseRivalVanishedRecordsItsOwn) {
  const Time t1 = Time::Now().UTC().Truncate(1us);
  auto first = deliveries().RecordOnce(ctx_, delivery("d-1", "hub", "push:1", "event-1", t1));
  ASSERT_TRUE(first && first->First) << errorOf(first).Message();
  // The function must exist before the trigger that names it, and both come after the first record
  // so that its own insert does not fire them. A statement-level trigger runs even when the insert
  // adds no row, which is what a losing insert needs here. It deletes event-1 only, so event-2
  // survives when the trigger fires again.
  for (const std::string& sql :
       {fmt::format("CREATE FUNCTION \"{0}\".forget_event_1() RETURNS trigger LANGUAGE "
                    "plpgsql AS $$ BEGIN DELETE FROM \"{0}\".provider_deliveries WHERE "
                    "event_id = 'event-1'; RETURN NULL; END $$",
                    schema_.name()),
        fmt::format("CREATE TRIGGER forget_event_1 AFTER INSERT ON \"{0}\".provider_deliveries "
                    "FOR EACH STATEMENT EXECUTE FUNCTION \"{0}\".forget_event_1()",
                    schema_.name())}) {
    auto made = schema_.admin().Exec(ctx_, sql);
    ASSERT_TRUE(made) << errorOf(made).Message();
  }

  auto second =
      deliveries().RecordOnce(ctx_, delivery("d-2", "hub", "push:1", "event-2", t1.Add(1s)));
  ASSERT_TRUE(second) << errorOf(second).Message();
  EXPECT_EQ(*second, DeliveryResult{.First = true});
  std::string stored;
  const Error err = schema_.admin()
                        .QueryRow(ctx_, fmt::format("SELECT string_agg(event_id, ',') FROM "
                                                    "\"{}\".provider_deliveries",
                                                    schema_.name()))
                        .Scan({&stored});
  ASSERT_FALSE(err) << err.Message();
  // Aggregating over the whole table checks two things at once: event-1 is gone, and event-2 was
  // stored exactly once.
  EXPECT_EQ(stored, "event-2");
}

TEST_F(OutboxDeliveryTest, PolicyContextAbsentNullAndEmptyObject) {
  // The operation id is left empty because each case sets its own, which keeps the three inputs
  // from colliding.
  const core::DurableAgentRunInput base{.OperationID = "",
                                        .RepoID = "repo",
                                        .Branch = "main",
                                        .WorkspacePath = "/w",
                                        .Instruction = "do",
                                        .ExpectedRevision = "abc"};
  struct Case {
    const char* operationID;
    std::optional<nlohmann::json> policy;
    std::optional<nlohmann::json> want;
  };
  const Case cases[] = {
      {"op-absent", std::nullopt, std::nullopt},
      // A JSON null carries nothing: it is stored as an absent context is.
      {"op-null", nlohmann::json(nullptr), std::nullopt},
      {"op-empty", nlohmann::json::object(), nlohmann::json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operationID);
    core::DurableAgentRunInput input = base;
    input.OperationID = c.operationID;
    input.PolicyContext = c.policy;
    ASSERT_FALSE(inputs().CreateAgentRunInput(ctx_, input));
    auto got = inputs().GetAgentRunInput(ctx_, c.operationID);
    ASSERT_TRUE(got) << errorOf(got).Message();
    // Compares optionals, so an empty object and an absent context count as different.
    EXPECT_EQ(got->PolicyContext, c.want);
  }
  // This is the text of a JSON null; an SQL NULL would have no text at all. The store reads it
  // back as an absent context.
  EXPECT_EQ(storedPolicy("op-absent"), "null");
  EXPECT_EQ(storedPolicy("op-empty"), "{}");
}

}  // namespace
}  // namespace velk::storage

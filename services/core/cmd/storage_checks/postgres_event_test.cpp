// Database check of the operation event outbox, through the public interface only: append,
// list, pending order, publication and the validation that happens before any statement.
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "storage_checks/check_runner.hpp"
#include "storage_checks/checks.hpp"
#include "storage_checks/harness.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/event.hpp"
#include "velk/domain/model.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage_test {

namespace {

// Compares two payloads as JSON objects: key order and blanks do not matter.
void assertJSONPayload(check::T& t, std::string_view actual, std::string_view expected,
                       std::source_location caller = std::source_location::current()) {
  // The default argument of caller is evaluated where the function is called, so it holds the
  // test's own line and not one inside this helper. The returned object is kept in a local so that
  // it lives until the last failure report below.
  auto helper = t.Helper(caller);
  // Returns an empty string on success and a reason otherwise, so both payloads go through the
  // same two tests: the text must parse, and the value must be an object. For example "[1]" parses
  // but comes back as "not a JSON object but a array".
  const auto decodeObject = [](std::string_view text, nlohmann::json& out) -> std::string {
    try {
      // The parser throws on malformed text, and empty text counts as malformed, so a payload that
      // reads back as "" is reported here and never equals "{}".
      out = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return e.what();
    }
    if (!out.is_object()) return std::string("not a JSON object but a ") + out.type_name();
    return {};
  };
  nlohmann::json got;
  if (std::string err = decodeObject(actual, got); !err.empty()) {
    t.Fatalf("unmarshal actual payload {}: {}", Quote(actual), err);
  }
  nlohmann::json want;
  if (std::string err = decodeObject(expected, want); !err.empty()) {
    t.Fatalf("unmarshal expected payload {}: {}", Quote(expected), err);
  }
  // nlohmann::json keeps object members sorted by key, so the comparison ignores member order,
  // while the order of array elements still counts.
  if (got != want) t.Errorf("payload mismatch:\ngot:  {}\nwant: {}", got.dump(), want.dump());
}

// Turns a success into the empty Error. The checks below test for one wanted error with !Is, so a
// call that unexpectedly succeeds fails the check instead of reading an error that is not there.
template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace

// Runs as one sequence on one store, and later steps count on what earlier ones left: three events
// are appended, one is published, two stay pending, then rejected appends must add nothing.
// Inserting a step in the middle changes the counts and positions expected after it.
void TestPostgresOperationEventStoreAppendsListsMarksPublishedAndValidates(check::T& t) {
  using namespace std::chrono_literals;
  // The counts below are exact, so the store has to start without events of its own.
  auto store = openTestStore(t);
  const Context ctx = Background();
  storage::OperationEventStore* events = store->OperationEvents();

  const core::Repo repo{
      .ID = "event-repo",
      .Name = "Event Repo",
      .RemoteURL = "ssh://git@example.invalid/velk/event-repo.git",
      .DefaultBranch = "main",
      .WorkspaceRoot = "/workspaces/event-repo",
      .CredentialRef = "",
  };
  // The operation carries this repo's ID and the events carry the operation's ID, so the records
  // are made in that order: repo, operation, events.
  if (Error err = store->Repos()->CreateRepo(ctx, repo)) t.Fatalf("create repo: {}", err);

  const core::Operation op{
      .ID = "op-event-001",
      .RepoID = repo.ID,
      .Type = core::OperationType::Clone(),
      .State = core::OperationState::Queued(),
      .IdempotencyKey = "idem-event-1",
      .CreatedBy = "test-event-appender",
  };
  if (auto created = store->Operations()->CreateOperation(ctx, op); !created) {
    t.Fatalf("create operation: {}", created.error());
  }

  // PostgreSQL timestamps hold microseconds. Without the cut, a time ending in .123456789 would
  // read back with a different fraction and the Equal tests below would fail.
  const Time t1 = Time::Now().UTC().Truncate(1us);
  // Whole seconds between the events give strictly rising creation times, so the expected list
  // order does not hang on a tie.
  const Time t2 = t1.Add(1s);
  const Time t3 = t2.Add(1s);
  const std::string subject = "operation:" + op.ID;
  // Members in the order written; the server keeps its own order, so payloads are compared
  // as JSON values.
  nlohmann::ordered_json started;
  started["operation_id"] = op.ID;
  started["repo_id"] = repo.ID;
  started["type"] = op.Type.value;
  started["state"] = "running";
  started["started_at"] = t1.RFC3339Nano();
  nlohmann::ordered_json completed;
  completed["operation_id"] = op.ID;
  completed["repo_id"] = repo.ID;
  completed["type"] = op.Type.value;
  completed["state"] = "succeeded";
  completed["completed_at"] = t2.RFC3339Nano();
  // The text sent to the store is also the expected value later, so a change to the members above
  // needs no second edit.
  const std::string startedPayload = started.dump();
  const std::string completedPayload = completed.dump();

  // PublishedAt is left unset here and in the next two events, which is what makes them pending.
  const storage::OperationEvent ev1{
      .OperationID = op.ID,
      .Event = {.ID = "evt-001",
                .Type = "operation.started",
                .Subject = subject,
                .Payload = startedPayload,
                .CreatedAt = t1},
  };
  const storage::OperationEvent ev2{
      .OperationID = op.ID,
      .Event = {.ID = "evt-002",
                .Type = "operation.completed",
                .Subject = subject,
                .Payload = completedPayload,
                .CreatedAt = t2},
  };
  // Carries an empty payload. The append has to accept it, and the list has to give it back as the
  // object {}.
  const storage::OperationEvent ev3{
      .OperationID = op.ID,
      .Event = {.ID = "evt-003",
                .Type = "operation.completed",
                .Subject = subject,
                .Payload = "",
                .CreatedAt = t3},
  };
  // Appended in the order of their times and IDs, so positions 0, 1 and 2 of the list below stand
  // for evt-001, evt-002 and evt-003.
  if (Error err = events->AppendEvent(ctx, ev1)) t.Fatalf("append event 1: {}", err);
  if (Error err = events->AppendEvent(ctx, ev2)) t.Fatalf("append event 2: {}", err);
  if (Error err = events->AppendEvent(ctx, ev3)) t.Fatalf("append event 3 (nil payload): {}", err);

  auto listed = events->ListEvents(ctx, op.ID);
  if (!listed) t.Fatalf("list events: {}", listed.error());
  // Fatal rather than a plain error, because positions 0 to 2 are read without a further bounds
  // check.
  if (listed->size() != 3) t.Fatalf("expected 3 listed events, got {}", listed->size());

  // A reference into the list, valid as long as listed is neither changed nor destroyed; the same
  // goes for got2 and got3.
  const storage::OperationEvent& got1 = (*listed)[0];
  if (got1.OperationID != op.ID) {
    t.Errorf("ev1: operationID mismatch: got {} want {}", Quote(got1.OperationID), Quote(op.ID));
  }
  if (got1.Event.ID != "evt-001") {
    t.Errorf("ev1: eventID mismatch: got {} want {}", Quote(got1.Event.ID), Quote("evt-001"));
  }
  if (got1.Event.Type != "operation.started") {
    t.Errorf("ev1: type mismatch: got {} want {}", Quote(got1.Event.Type),
             Quote("operation.started"));
  }
  if (got1.Event.Subject != subject) {
    t.Errorf("ev1: subject mismatch: got {} want {}", Quote(got1.Event.Subject), Quote(subject));
  }
  // Compared as JSON and not as text, since the server may return the members in another order and
  // with other blanks.
  assertJSONPayload(t, got1.Event.Payload, startedPayload);
  if (!got1.Event.CreatedAt.Equal(t1)) {
    t.Errorf("ev1: CreatedAt mismatch: got {} want {}", got1.Event.CreatedAt, t1);
  }
  if (got1.PublishedAt) t.Errorf("ev1: PublishedAt must be nil initially");

  const storage::OperationEvent& got2 = (*listed)[1];
  if (got2.OperationID != op.ID) t.Errorf("ev2: operationID mismatch");
  if (got2.Event.ID != "evt-002") t.Errorf("ev2: eventID mismatch");
  if (got2.Event.Subject != subject) {
    t.Errorf("ev2: subject mismatch: got {} want {}", Quote(got2.Event.Subject), Quote(subject));
  }
  assertJSONPayload(t, got2.Event.Payload, completedPayload);
  if (!got2.Event.CreatedAt.Equal(t2)) t.Errorf("ev2: CreatedAt mismatch");

  const storage::OperationEvent& got3 = (*listed)[2];
  if (got3.Event.ID != "evt-003") t.Errorf("ev3: eventID mismatch");
  // An empty payload went in, so the store has to have put an object in its place; a stored ""
  // would fail to parse in the helper.
  assertJSONPayload(t, got3.Event.Payload, "{}");

  // The limit of 10 is above the three stored events, so it cannot be what shortens the list here
  // or in the later calls.
  auto pending = events->ListPendingEvents(ctx, 10);
  if (!pending) t.Fatalf("list pending: {}", pending.error());
  if (pending->size() != 3) t.Fatalf("expected 3 pending events, got {}", pending->size());

  // Cut to microseconds like t1, because the stored publication time is compared with it exactly.
  // The value is used again for the event without an operation.
  const Time now = Time::Now().UTC().Truncate(1us);
  auto marked = events->MarkPublished(ctx, "evt-001", now);
  if (!marked) t.Fatalf("mark published: {}", marked.error());
  // Has to come before the comparison below, which dereferences the optional.
  if (!marked->PublishedAt) t.Fatalf("expected non-nil PublishedAt after mark published");
  if (!marked->PublishedAt->Equal(now)) {
    t.Fatalf("expected PublishedAt to be {}, got {}", now, *marked->PublishedAt);
  }

  auto after = events->ListPendingEvents(ctx, 10);
  if (!after) t.Fatalf("list pending after: {}", after.error());
  if (after->size() != 2) t.Fatalf("expected 2 pending events, got {}", after->size());
  // Three pending less the published evt-001 leaves two, and these must keep their creation order:
  // evt-002, then evt-003.
  if ((*after)[0].Event.ID != "evt-002" || (*after)[1].Event.ID != "evt-003") {
    t.Fatalf("unexpected pending events after publish");
  }

  // Everything but the payload is filled in, and the ID is new, so a rejection below can be put
  // down to the payload alone. The payload is set anew before each append.
  storage::OperationEvent bad{
      .OperationID = op.ID,
      .Event = {.ID = "evt-bad",
                .Type = "operation.started",
                .Subject = "clone",
                .CreatedAt = Time::Now().UTC()},
  };
  // The first of three payloads that are valid JSON but not objects: an array, a string and null.
  // Parsing alone would let them through, so the store also has to look at the kind of value.
  bad.Event.Payload = "[1]";
  if (Error err = events->AppendEvent(ctx, bad); !Is(err, storage::ErrInvalidOperation)) {
    t.Fatalf("expected ErrInvalidOperation for invalid JSON array payload, got {}", err);
  }
  // The raw literal keeps the inner quotes, so the payload is the JSON string "abc". Without them
  // the text would be malformed and would test parsing instead.
  bad.Event.Payload = R"("abc")";
  if (Error err = events->AppendEvent(ctx, bad); !Is(err, storage::ErrInvalidOperation)) {
    t.Fatalf("expected ErrInvalidOperation for invalid JSON string payload, got {}", err);
  }
  // The four letters null are a JSON value and are refused, unlike the empty payload of evt-003,
  // which was accepted.
  bad.Event.Payload = "null";
  if (Error err = events->AppendEvent(ctx, bad); !Is(err, storage::ErrInvalidOperation)) {
    t.Fatalf("expected ErrInvalidOperation for invalid JSON null payload, got {}", err);
  }

  // A copy of ev1 with a new event ID, as evt-001 is already stored. An event without an operation
  // is legal, so this append must succeed, while an empty event ID, type or subject is refused
  // further down.
  storage::OperationEvent noOperation = ev1;
  noOperation.OperationID = "";
  noOperation.Event.ID = "empty-op-id-test-event";
  if (Error err = events->AppendEvent(ctx, noOperation)) {
    t.Fatalf("expected success for empty operation ID, got {}", err);
  }

  auto withEmpty = events->ListPendingEvents(ctx, 10);
  if (!withEmpty) t.Fatalf("list pending with empty op: {}", withEmpty.error());
  bool listedEmpty = false;
  // Searched by ID and not by position, since the copy also took over t1 as its creation time and
  // so does not belong at the end.
  for (const storage::OperationEvent& ev : *withEmpty) {
    if (ev.Event.ID != noOperation.Event.ID) continue;
    listedEmpty = true;
    // The missing operation has to read back as an empty string, the same value that was written.
    if (!ev.OperationID.empty()) {
      t.Errorf("expected empty OperationID, got {}", Quote(ev.OperationID));
    }
  }
  if (!listedEmpty) t.Fatalf("expected empty-op-id-test-event in pending list, but not found");

  // Publication is addressed by event ID alone, so an event that has no operation can be marked as
  // well.
  auto markedEmpty = events->MarkPublished(ctx, noOperation.Event.ID, now);
  if (!markedEmpty) t.Fatalf("mark published empty op: {}", markedEmpty.error());
  if (!markedEmpty->PublishedAt || !markedEmpty->PublishedAt->Equal(now)) {
    t.Errorf("failed to mark empty operation event as published");
  }

  // The last two keep the id of a stored event: only validation before any statement can
  // answer with ErrInvalidOperation.
  storage::OperationEvent noID = ev1;
  noID.Event.ID = "";
  if (Error err = events->AppendEvent(ctx, noID); !Is(err, storage::ErrInvalidOperation)) {
    t.Fatalf("expected ErrInvalidOperation for empty event ID, got {}", err);
  }
  storage::OperationEvent noType = ev1;
  noType.Event.Type = "";
  if (Error err = events->AppendEvent(ctx, noType); !Is(err, storage::ErrInvalidOperation)) {
    t.Fatalf("expected ErrInvalidOperation for empty type, got {}", err);
  }
  storage::OperationEvent noSubject = ev1;
  noSubject.Event.Subject = "";
  if (Error err = events->AppendEvent(ctx, noSubject); !Is(err, storage::ErrInvalidOperation)) {
    t.Fatalf("expected ErrInvalidOperation for empty subject, got {}", err);
  }

  // A limit of zero is an input error and must not be answered with an empty list, which a caller
  // could take for nothing pending.
  if (Error err = errorOf(events->ListPendingEvents(ctx, 0));
      !Is(err, storage::ErrInvalidOperation)) {
    t.Fatalf("expected ErrInvalidOperation for non-positive limit, got {}", err);
  }

  // The ID is well formed but not stored, so the answer must be the not-found error and not
  // ErrInvalidOperation. Events share ErrOperationNotFound with operations.
  if (Error err = errorOf(events->MarkPublished(ctx, "evt-missing", Time::Now().UTC()));
      !Is(err, storage::ErrOperationNotFound)) {
    t.Fatalf("expected ErrOperationNotFound for missing mark ID, got {}", err);
  }
}

}  // namespace velk::storage_test

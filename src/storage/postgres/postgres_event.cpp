// pgOperationEventStore: the outbox of operation events in operation_events. An event waits
// there, pending, until a publisher has sent it on and marks it published.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/trim.hpp"
#include "storage/postgres/statements.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

namespace {

constexpr std::string_view kListEventsSQL =
    "SELECT operation_id, id, type, subject, payload, created_at, published_at "
    "FROM operation_events WHERE operation_id=$1 ORDER BY created_at, id";

// Reads every row of a list query. `what` names the list in the error texts; the cursor closes
// on every exit when `rows` goes out of scope.
Result<std::vector<OperationEvent>> readEvents(Result<pg::Rows> rows, std::string_view what) {
  if (!rows) {
    const Error& err = rows.error();
    return std::unexpected(Wrapf(err, "{}: {}", what, err));
  }
  std::vector<OperationEvent> events;
  while (rows->Next()) {
    auto ev = scanOperationEvent(*rows);
    if (!ev) {
      const Error& err = ev.error();
      return std::unexpected(Wrapf(err, "scan operation event: {}", err));
    }
    events.push_back(std::move(*ev));
  }
  // A list cut short by a failed iteration is not handed back as if it were complete.
  if (Error err = rows->Err()) {
    return std::unexpected(Wrapf(err, "{} rows error: {}", what, err));
  }
  return events;
}

}  // namespace

Error pgOperationEventStore::AppendEvent(const Context& ctx, const OperationEvent& ev) {
  const std::string operationID = TrimSpace(ev.OperationID);
  const std::string id = TrimSpace(ev.Event.ID);
  const std::string type = TrimSpace(ev.Event.Type);
  const std::string subject = TrimSpace(ev.Event.Subject);
  if (id.empty() || type.empty() || subject.empty()) {
    return Wrapf(ErrInvalidOperation, "{}: event_id, type, and subject are required",
                 ErrInvalidOperation);
  }
  if (ev.PublishedAt) {
    return Wrapf(ErrInvalidOperation, "{}: published_at must be nil on append",
                 ErrInvalidOperation);
  }
  auto payload = validateAndNormalizePayload(ev.Event.Payload);
  if (!payload) return payload.error();
  const Time createdAt = (ev.Event.CreatedAt.IsZero() ? Time::Now() : ev.Event.CreatedAt).UTC();

  auto affected = pool->Exec(
      ctx, kAppendEventSQL,
      {id, nullableString(operationID), type, subject, pg::Bytes{std::move(*payload)}, createdAt});
  if (!affected) {
    // A repeated event id is a plain server error here: no sentinel stands for it.
    const Error& err = affected.error();
    return Wrapf(err, "append operation event: {}", err);
  }
  if (*affected == 0) {
    return Wrapf(ErrOperationNotFound,
                 "append operation event: {}: {} (removed by retention while the event was "
                 "appended)",
                 ErrOperationNotFound, operationID);
  }
  return {};
}

Result<std::vector<OperationEvent>> pgOperationEventStore::ListEvents(
    const Context& ctx, const std::string& operationID) {
  const std::string trimmed = TrimSpace(operationID);
  if (trimmed.empty()) {
    return std::unexpected(
        Wrapf(ErrInvalidOperation, "{}: operation_id is required", ErrInvalidOperation));
  }
  return readEvents(pool->Query(ctx, kListEventsSQL, {trimmed}), "list operation events");
}

Result<std::vector<OperationEvent>> pgOperationEventStore::ListPendingEvents(const Context& ctx,
                                                                             std::int64_t limit) {
  if (limit <= 0) {
    return std::unexpected(
        Wrapf(ErrInvalidOperation, "{}: limit must be positive", ErrInvalidOperation));
  }
  return readEvents(pool->Query(ctx, kListPendingEventsSQL, {limit}),
                    "list pending operation events");
}

Result<OperationEvent> pgOperationEventStore::MarkPublished(const Context& ctx,
                                                            const std::string& eventID, Time now) {
  const std::string trimmed = TrimSpace(eventID);
  if (trimmed.empty()) {
    return std::unexpected(
        Wrapf(ErrInvalidOperation, "{}: event_id is required", ErrInvalidOperation));
  }

  // No default instant: the caller's, a zero one included, is stored as given.
  pg::Row row = pool->QueryRow(ctx, kMarkPublishedSQL, {trimmed, now.UTC()});
  auto ev = scanOperationEvent(row);
  if (!ev) {
    const Error& err = ev.error();
    if (isNoRows(err)) {
      return std::unexpected(
          Wrapf(ErrOperationNotFound, "{}: event {} not found", ErrOperationNotFound, trimmed));
    }
    return std::unexpected(Wrapf(err, "scan operation event: {}", err));
  }
  return ev;
}

}  // namespace velk::storage

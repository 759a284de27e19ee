#include "services/core/internal/storage/postgres_internal.hpp"

namespace velk::storage {

namespace {
template <typename T>
Result<T> notImplemented(std::string_view op) {
  return std::unexpected(Errorf("{}: not implemented", op));
}
}  // namespace

Result<core::Operation> pgOperationStore::CancelOperation(const Context&, const std::string&,
                                                          Time) {
  return notImplemented<core::Operation>("CancelOperation");
}

Result<OperationCreateResult> pgOperationStore::CreateOperation(const Context&,
                                                                const core::Operation&) {
  return notImplemented<OperationCreateResult>("CreateOperation");
}

Result<core::Operation> pgOperationStore::FailOperation(const Context&, const std::string&, Time) {
  return notImplemented<core::Operation>("FailOperation");
}

Result<core::Operation> pgOperationStore::GetOperation(const Context&, const std::string&) {
  return notImplemented<core::Operation>("GetOperation");
}

Result<std::vector<core::Operation>> pgOperationStore::ListOperations(const Context&,
                                                                      const std::string&) {
  return notImplemented<std::vector<core::Operation>>("ListOperations");
}

Result<std::optional<core::Operation>> pgOperationStore::PickQueuedAgentRunOperation(const Context&,
                                                                                     Time) {
  return notImplemented<std::optional<core::Operation>>("PickQueuedAgentRunOperation");
}

Result<std::optional<core::Operation>> pgOperationStore::PickQueuedOperation(const Context&, Time) {
  return notImplemented<std::optional<core::Operation>>("PickQueuedOperation");
}

Result<core::Operation> pgOperationStore::StartOperation(const Context&, const std::string&, Time) {
  return notImplemented<core::Operation>("StartOperation");
}

Result<core::Operation> pgOperationStore::SucceedOperation(const Context&, const std::string&,
                                                           Time) {
  return notImplemented<core::Operation>("SucceedOperation");
}

Error pgOperationEventStore::AppendEvent(const Context&, const OperationEvent&) {
  return Errorf("{}: not implemented", "AppendEvent");
}

Result<std::vector<OperationEvent>> pgOperationEventStore::ListEvents(const Context&,
                                                                      const std::string&) {
  return notImplemented<std::vector<OperationEvent>>("ListEvents");
}

Result<std::vector<OperationEvent>> pgOperationEventStore::ListPendingEvents(const Context&,
                                                                             std::int64_t) {
  return notImplemented<std::vector<OperationEvent>>("ListPendingEvents");
}

Result<OperationEvent> pgOperationEventStore::MarkPublished(const Context&, const std::string&,
                                                            Time) {
  return notImplemented<OperationEvent>("MarkPublished");
}

Result<std::optional<core::BranchWatch>> pgBranchWatchStore::FindBranchWatch(const Context&,
                                                                             const std::string&,
                                                                             const std::string&,
                                                                             const std::string&) {
  return notImplemented<std::optional<core::BranchWatch>>("FindBranchWatch");
}

Result<core::BranchWatch> pgBranchWatchStore::UpsertBranchWatch(const Context&,
                                                                const core::BranchWatch&) {
  return notImplemented<core::BranchWatch>("UpsertBranchWatch");
}

Result<std::optional<core::RevisionCursor>> pgRevisionCursorStore::GetRevisionCursor(
    const Context&, const std::string&, const std::string&) {
  return notImplemented<std::optional<core::RevisionCursor>>("GetRevisionCursor");
}

Error pgRevisionCursorStore::UpsertRevisionCursor(const Context&, const core::RevisionCursor&) {
  return Errorf("{}: not implemented", "UpsertRevisionCursor");
}

Result<DeliveryResult> pgProviderDeliveryStore::RecordOnce(const Context&,
                                                           const core::ProviderDelivery&) {
  return notImplemented<DeliveryResult>("RecordOnce");
}

Error pgAgentRunInputStore::CreateAgentRunInput(const Context&, const core::DurableAgentRunInput&) {
  return Errorf("{}: not implemented", "CreateAgentRunInput");
}

Result<core::DurableAgentRunInput> pgAgentRunInputStore::GetAgentRunInput(const Context&,
                                                                          const std::string&) {
  return notImplemented<core::DurableAgentRunInput>("GetAgentRunInput");
}

}  // namespace velk::storage

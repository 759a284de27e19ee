#include "services/core/internal/storage/postgres_internal.hpp"

namespace velk::storage {

namespace {
template <typename T>
Result<T> notImplemented(std::string_view op) {
  return std::unexpected(Errorf("{}: not implemented", op));
}
}  // namespace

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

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

Result<WebhookDeliveryCreateResult> pgWebhookDeliveryStore::EnqueueDelivery(
    const Context&, const core::WebhookDelivery&) {
  return notImplemented<WebhookDeliveryCreateResult>("EnqueueDelivery");
}

Result<core::WebhookDelivery> pgWebhookDeliveryStore::GetDelivery(const Context&,
                                                                  const std::string&) {
  return notImplemented<core::WebhookDelivery>("GetDelivery");
}

Result<std::vector<core::WebhookDelivery>> pgWebhookDeliveryStore::PickPendingDeliveries(
    const Context&, std::int64_t, Time) {
  return notImplemented<std::vector<core::WebhookDelivery>>("PickPendingDeliveries");
}

Result<core::WebhookDelivery> pgWebhookDeliveryStore::RecordOutcome(
    const Context&, const std::string&, const core::WebhookDeliveryStatus&, std::int64_t,
    const std::string&, Time, Time) {
  return notImplemented<core::WebhookDelivery>("RecordOutcome");
}

Result<std::optional<core::WebhookDelivery>> pgWebhookDeliveryStore::StartDelivery(
    const Context&, const std::string&, Time) {
  return notImplemented<std::optional<core::WebhookDelivery>>("StartDelivery");
}

Result<std::optional<provider::Config>> pgProviderConfigStore::GetProviderConfig(
    const Context&, const provider::ProviderID&) {
  return notImplemented<std::optional<provider::Config>>("GetProviderConfig");
}

Result<std::vector<provider::Config>> pgProviderConfigStore::ListProviderConfigs(const Context&) {
  return notImplemented<std::vector<provider::Config>>("ListProviderConfigs");
}

Result<provider::Config> pgProviderConfigStore::SaveProviderConfig(const Context&,
                                                                   const provider::Config&) {
  return notImplemented<provider::Config>("SaveProviderConfig");
}

std::unique_ptr<pgProviderConfigStore> newPgProviderConfigStore(pg::Pool* pool) {
  return std::make_unique<pgProviderConfigStore>(pool);
}

}  // namespace velk::storage

/*
 * Answers the calls of the operation, webhook delivery and provider config stores defined here
 * with an error instead of data. Each method ignores its arguments, hands its own name to one
 * shared helper and returns the failure that helper builds, so no query is run and no state
 * changes. The last function differs: it makes a provider config store on a given pool, and the
 * calls defined here on that store then fail in the same way.
 */
#include "services/core/internal/storage/postgres_internal.hpp"

namespace velk::storage {

namespace {
// T appears only in the return type and cannot be deduced, so each caller names it, and it must
// match the value type of the method's own Result.
template <typename T>
Result<T> notImplemented(std::string_view op) {
  // For GetDelivery the text is "GetDelivery: not implemented". It is built from text alone and
  // wraps none of the sentinels in storage.hpp, so callers cannot match it with those.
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

// Fails instead of returning std::nullopt, which by the contract would mean that nothing is
// queued; a polling caller can tell the two apart.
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

// The last two parameters are both Time, in the interface order nextAttemptAt, then now; the
// compiler does not notice if they are swapped.
Result<core::WebhookDelivery> pgWebhookDeliveryStore::RecordOutcome(
    const Context&, const std::string&, const core::WebhookDeliveryStatus&, std::int64_t,
    const std::string&, Time, Time) {
  return notImplemented<core::WebhookDelivery>("RecordOutcome");
}

Result<std::optional<core::WebhookDelivery>> pgWebhookDeliveryStore::StartDelivery(
    const Context&, const std::string&, Time) {
  return notImplemented<std::optional<core::WebhookDelivery>>("StartDelivery");
}

// An error here is not the same as an empty optional, which would tell the caller that no config
// is stored for the provider.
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

// The caller owns the returned store. The pool is handed to the constructor as the same raw
// pointer.
std::unique_ptr<pgProviderConfigStore> newPgProviderConfigStore(pg::Pool* pool) {
  return std::make_unique<pgProviderConfigStore>(pool);
}

}  // namespace velk::storage

// pgWebhookDeliveryStore: outgoing webhook deliveries in webhook_deliveries, a durable retry
// queue with one delivery per (event, subscription). The store keeps no retry policy: whoever
// records an outcome chooses the next status and the next attempt time.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/postgres/statements.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

namespace {

constexpr std::string_view kGetDeliveryByPairSQL =
    "SELECT id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at FROM webhook_deliveries "
    "WHERE event_id=$1 AND subscription_id=$2";

constexpr std::string_view kGetDeliverySQL =
    "SELECT id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at FROM webhook_deliveries WHERE id=$1";

// The status guard makes concurrent starts of one delivery claim it at most once.
constexpr std::string_view kStartDeliverySQL =
    "UPDATE webhook_deliveries SET status = 'sending', updated_at = $2 "
    "WHERE id = $1 AND status IN ('pending', 'retryable') AND next_attempt_at <= $2 "
    "RETURNING id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at";

constexpr std::string_view kRecordOutcomeSQL =
    "UPDATE webhook_deliveries SET status = $2, attempt_count = attempt_count + 1, "
    "next_attempt_at = $3, last_status_code = $4, last_error = $5, updated_at = $6 "
    "WHERE id = $1 "
    "RETURNING id, event_id, subscription_id, status, attempt_count, next_attempt_at, "
    "last_status_code, last_error, created_at, updated_at";

}  // namespace

Result<WebhookDeliveryCreateResult> pgWebhookDeliveryStore::EnqueueDelivery(
    const Context& ctx, const core::WebhookDelivery& delivery) {
  core::WebhookDelivery d = delivery;
  if (d.ID.empty()) d.ID = newID();
  if (d.Status.value.empty()) d.Status = core::WebhookDeliveryStatus::Pending();
  // One clock reading for every unset instant, so that they agree with each other.
  const Time now = Time::Now().UTC();
  if (d.CreatedAt.IsZero()) d.CreatedAt = now;
  if (d.UpdatedAt.IsZero()) d.UpdatedAt = now;
  if (d.NextAttemptAt.IsZero()) d.NextAttemptAt = now;

  auto affected =
      pool->Exec(ctx, kEnqueueDeliverySQL,
                 {d.ID, d.EventID, d.SubscriptionID, d.Status.value, d.AttemptCount,
                  d.NextAttemptAt, d.LastStatusCode, d.LastError, d.CreatedAt, d.UpdatedAt});
  if (!affected) {
    // Only the (event, subscription) pair is absorbed; an id that another pair already uses
    // is a clash reported here.
    const Error& err = affected.error();
    return std::unexpected(Wrapf(err, "enqueue webhook delivery: {}", err));
  }
  if (*affected == 1) return WebhookDeliveryCreateResult{.Delivery = std::move(d), .Created = true};

  pg::Row row = pool->QueryRow(ctx, kGetDeliveryByPairSQL, {d.EventID, d.SubscriptionID});
  auto existing = scanWebhookDelivery(row);
  if (!existing) {
    const Error& err = existing.error();
    return std::unexpected(Wrapf(err, "fetch existing webhook delivery: {}", err));
  }
  return WebhookDeliveryCreateResult{.Delivery = std::move(*existing), .Created = false};
}

Result<core::WebhookDelivery> pgWebhookDeliveryStore::GetDelivery(const Context& ctx,
                                                                  const std::string& id) {
  pg::Row row = pool->QueryRow(ctx, kGetDeliverySQL, {id});
  auto delivery = scanWebhookDelivery(row);
  if (!delivery) {
    const Error& err = delivery.error();
    if (isNoRows(err)) return std::unexpected(Errorf("webhook delivery not found: {}", id));
    return std::unexpected(Wrapf(err, "get webhook delivery: {}", err));
  }
  return delivery;
}

Result<std::vector<core::WebhookDelivery>> pgWebhookDeliveryStore::PickPendingDeliveries(
    const Context& ctx, std::int64_t limit, Time now) {
  auto rows = pool->Query(ctx, kPickPendingDeliveriesSQL, {now, limit, now});
  if (!rows) {
    const Error& err = rows.error();
    return std::unexpected(Wrapf(err, "pick pending deliveries: {}", err));
  }
  // The cursor closes on every exit when `rows` goes out of scope.
  std::vector<core::WebhookDelivery> picked;
  while (rows->Next()) {
    auto delivery = scanWebhookDelivery(*rows);
    if (!delivery) {
      const Error& err = delivery.error();
      return std::unexpected(Wrapf(err, "scan webhook delivery: {}", err));
    }
    picked.push_back(std::move(*delivery));
  }
  if (Error err = rows->Err()) return std::unexpected(Wrapf(err, "rows error: {}", err));
  // UPDATE ... RETURNING does not keep the selection's order; hand the batch back earliest due
  // first, as it was chosen.
  std::ranges::sort(picked, [](const core::WebhookDelivery& a, const core::WebhookDelivery& b) {
    if (auto c = a.NextAttemptAt.Compare(b.NextAttemptAt); c != 0) return c < 0;
    return a.ID < b.ID;
  });
  return picked;
}

Result<std::optional<core::WebhookDelivery>> pgWebhookDeliveryStore::StartDelivery(
    const Context& ctx, const std::string& id, Time now) {
  pg::Row row = pool->QueryRow(ctx, kStartDeliverySQL, {id, now});
  auto delivery = scanWebhookDelivery(row);
  if (!delivery) {
    const Error& err = delivery.error();
    // Unknown, not yet due, or in another status: nothing to claim, which is not an error.
    if (isNoRows(err)) return std::optional<core::WebhookDelivery>();
    return std::unexpected(Wrapf(err, "start delivery: {}", err));
  }
  return std::optional<core::WebhookDelivery>(std::move(*delivery));
}

Result<core::WebhookDelivery> pgWebhookDeliveryStore::RecordOutcome(
    const Context& ctx, const std::string& id, const core::WebhookDeliveryStatus& status,
    std::int64_t statusCode, const std::string& lastErr, Time nextAttemptAt, Time now) {
  pg::Row row = pool->QueryRow(ctx, kRecordOutcomeSQL,
                               {id, status.value, nextAttemptAt, statusCode, lastErr, now});
  auto delivery = scanWebhookDelivery(row);
  if (!delivery) {
    const Error& err = delivery.error();
    if (isNoRows(err)) {
      return std::unexpected(Errorf("webhook delivery not found for outcome: {}", id));
    }
    return std::unexpected(Wrapf(err, "record outcome: {}", err));
  }
  return delivery;
}

}  // namespace velk::storage

/*
 * Defines the accepted texts for operation types, operation states and delivery statuses, and the
 * moves allowed between states. The values are plain strings, so each check compares them exactly,
 * including case, and an unknown text is simply not valid.
 */
#include "velk/domain/model.hpp"

#include <algorithm>
#include <array>

namespace velk::core {

namespace {

template <std::size_t N>
bool OneOf(std::string_view text, const std::array<std::string_view, N>& known) noexcept {
  return std::find(known.begin(), known.end(), text) != known.end();
}

constexpr std::array<std::string_view, 5> kOperationTypes{"clone", "fetch", "commit", "push",
                                                          "agent_run"};
constexpr std::array<std::string_view, 5> kOperationStates{"queued", "running", "succeeded",
                                                           "failed", "cancelled"};
constexpr std::array<std::string_view, 4> kDeliveryStatuses{"pending", "sending", "retryable",
                                                            "succeeded"};

}  // namespace

bool OperationType::Valid() const noexcept {
  return OneOf(value, kOperationTypes);
}

bool OperationState::Valid() const noexcept {
  return OneOf(value, kOperationStates);
}

bool OperationState::CanTransitionTo(const OperationState& next) const noexcept {
  // Staying in the same state does not count as a transition, so a repeated update is refused.
  if (!Valid() || !next.Valid() || next == *this) return false;
  if (value == "queued") return next == "running" || next == "cancelled";
  if (value == "running") return next == "succeeded" || next == "failed" || next == "cancelled";
  // Only finished states get here, and nothing leads out of them.
  return false;
}

bool OperationState::Terminal() const noexcept {
  // An unknown text is not terminal either, so false does not prove that the state is valid.
  return value == "succeeded" || value == "failed" || value == "cancelled";
}

bool WebhookDeliveryStatus::Valid() const noexcept {
  return OneOf(value, kDeliveryStatuses);
}

}  // namespace velk::core

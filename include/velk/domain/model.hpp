// Domain records of the service core (repositories, workspace leases, operations, branch
// watches, revision cursors, provider deliveries, agent run inputs, webhook deliveries) and the
// string-typed states they carry, with the operation state machine. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "velk/base/time.hpp"
#include "velk/domain/record_format.hpp"
#include "velk/domain/text_type.hpp"
#include "velk/export.hpp"

namespace velk::core {

// What an operation does.
struct VELK_EXPORT OperationType : TextType<OperationType> {
  using TextType::TextType;

  static OperationType Clone() { return OperationType{"clone"}; }
  static OperationType Fetch() { return OperationType{"fetch"}; }
  static OperationType Commit() { return OperationType{"commit"}; }
  static OperationType Push() { return OperationType{"push"}; }
  static OperationType AgentRun() { return OperationType{"agent_run"}; }

  // True for exactly the five known types.
  bool Valid() const noexcept;
};

// Where an operation is in its life: queued -> running -> succeeded | failed | cancelled, and
// queued -> cancelled.
struct VELK_EXPORT OperationState : TextType<OperationState> {
  using TextType::TextType;

  static OperationState Queued() { return OperationState{"queued"}; }
  static OperationState Running() { return OperationState{"running"}; }
  static OperationState Succeeded() { return OperationState{"succeeded"}; }
  static OperationState Failed() { return OperationState{"failed"}; }
  static OperationState Cancelled() { return OperationState{"cancelled"}; }

  // True for exactly the five known states.
  bool Valid() const noexcept;
  // Whether the state machine allows moving from this state to `next`; false whenever either
  // side is not a known state or the two are the same.
  bool CanTransitionTo(const OperationState& next) const noexcept;
  // True for the states with no way out: succeeded, failed, cancelled.
  bool Terminal() const noexcept;
};

// State of a workspace slot. Which texts are accepted is the lease store's rule.
struct WorkspaceState : TextType<WorkspaceState> {
  using TextType::TextType;

  static WorkspaceState Available() { return WorkspaceState{"available"}; }
  static WorkspaceState Leased() { return WorkspaceState{"leased"}; }
  static WorkspaceState Dirty() { return WorkspaceState{"dirty"}; }
  static WorkspaceState Error() { return WorkspaceState{"error"}; }
};

// Status of an outgoing webhook delivery. The delivery store writes any status its caller
// records; these are the ones the system itself uses.
struct VELK_EXPORT WebhookDeliveryStatus : TextType<WebhookDeliveryStatus> {
  using TextType::TextType;

  static WebhookDeliveryStatus Pending() { return WebhookDeliveryStatus{"pending"}; }
  static WebhookDeliveryStatus Sending() { return WebhookDeliveryStatus{"sending"}; }
  static WebhookDeliveryStatus Retryable() { return WebhookDeliveryStatus{"retryable"}; }
  static WebhookDeliveryStatus Succeeded() { return WebhookDeliveryStatus{"succeeded"}; }

  // True for pending, sending, retryable and succeeded.
  bool Valid() const noexcept;
};

// A registered repository.
struct Repo {
  std::string ID{};
  std::string Name{};
  std::string RemoteURL{};
  std::string DefaultBranch{};
  std::string WorkspaceRoot{};
  std::string CredentialRef{};  // empty when there is none

  bool operator==(const Repo&) const = default;
};

// One workspace slot of a repository, leased to one worker at a time.
struct WorkspaceLease {
  std::string ID{};
  std::string RepoID{};
  std::string Slot{};
  std::string Path{};
  WorkspaceState State{};
  std::optional<Time> ExpiresAt{};  // absent when not leased

  bool operator==(const WorkspaceLease&) const = default;
};

// A queued unit of work on a repository.
struct Operation {
  std::string ID{};
  std::string RepoID{};
  OperationType Type{};
  OperationState State{};
  std::string IdempotencyKey{};  // empty when not given
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};

  bool operator==(const Operation&) const = default;
};

// A branch of a repository, at a provider, that is being watched.
struct BranchWatch {
  std::string ID{};
  std::string Provider{};
  std::string RepoID{};
  std::string Branch{};
  Time CreatedAt{};

  bool operator==(const BranchWatch&) const = default;
};

// The last revision observed on a branch.
struct RevisionCursor {
  std::string RepoID{};
  std::string Branch{};
  std::string Revision{};
  Time ObservedAt{};

  bool operator==(const RevisionCursor&) const = default;
};

// One delivery received from a provider, kept so that a repeat is recognised.
struct ProviderDelivery {
  std::string ID{};
  std::string Provider{};
  std::string DeliveryID{};
  std::string DedupeKey{};
  std::string EventID{};
  std::string RepoID{};
  std::string Branch{};
  std::string Revision{};
  Time CreatedAt{};

  bool operator==(const ProviderDelivery&) const = default;
};

// The stored input of an agent_run operation.
struct DurableAgentRunInput {
  std::string OperationID{};
  std::string RepoID{};
  std::string Branch{};
  std::string WorkspacePath{};
  std::string Instruction{};
  // A JSON object when present; absent is not the same as an empty object.
  std::optional<nlohmann::json> PolicyContext{};
  std::string ExpectedRevision{};
  Time CreatedAt{};

  bool operator==(const DurableAgentRunInput&) const = default;
};

// One outgoing webhook delivery with its retry state.
struct WebhookDelivery {
  std::string ID{};
  std::string EventID{};
  std::string SubscriptionID{};
  WebhookDeliveryStatus Status{};
  std::int64_t AttemptCount = 0;
  Time NextAttemptAt{};
  std::int64_t LastStatusCode = 0;  // 0 before any attempt
  std::string LastError{};          // empty before any attempt
  Time CreatedAt{};
  Time UpdatedAt{};

  bool operator==(const WebhookDelivery&) const = default;
};

template <>
struct RecordFields<Repo> {
  static constexpr std::tuple kFields{
      Field{"ID", &Repo::ID},
      Field{"Name", &Repo::Name},
      Field{"RemoteURL", &Repo::RemoteURL},
      Field{"DefaultBranch", &Repo::DefaultBranch},
      Field{"WorkspaceRoot", &Repo::WorkspaceRoot},
      Field{"CredentialRef", &Repo::CredentialRef},
  };
};

template <>
struct RecordFields<WorkspaceLease> {
  static constexpr std::tuple kFields{
      Field{"ID", &WorkspaceLease::ID},       Field{"RepoID", &WorkspaceLease::RepoID},
      Field{"Slot", &WorkspaceLease::Slot},   Field{"Path", &WorkspaceLease::Path},
      Field{"State", &WorkspaceLease::State}, Field{"ExpiresAt", &WorkspaceLease::ExpiresAt},
  };
};

template <>
struct RecordFields<Operation> {
  static constexpr std::tuple kFields{
      Field{"ID", &Operation::ID},
      Field{"RepoID", &Operation::RepoID},
      Field{"Type", &Operation::Type},
      Field{"State", &Operation::State},
      Field{"IdempotencyKey", &Operation::IdempotencyKey},
      Field{"CreatedBy", &Operation::CreatedBy},
      Field{"CreatedAt", &Operation::CreatedAt},
      Field{"UpdatedAt", &Operation::UpdatedAt},
  };
};

template <>
struct RecordFields<BranchWatch> {
  static constexpr std::tuple kFields{
      Field{"ID", &BranchWatch::ID},
      Field{"Provider", &BranchWatch::Provider},
      Field{"RepoID", &BranchWatch::RepoID},
      Field{"Branch", &BranchWatch::Branch},
      Field{"CreatedAt", &BranchWatch::CreatedAt},
  };
};

template <>
struct RecordFields<RevisionCursor> {
  static constexpr std::tuple kFields{
      Field{"RepoID", &RevisionCursor::RepoID},
      Field{"Branch", &RevisionCursor::Branch},
      Field{"Revision", &RevisionCursor::Revision},
      Field{"ObservedAt", &RevisionCursor::ObservedAt},
  };
};

template <>
struct RecordFields<ProviderDelivery> {
  static constexpr std::tuple kFields{
      Field{"ID", &ProviderDelivery::ID},
      Field{"Provider", &ProviderDelivery::Provider},
      Field{"DeliveryID", &ProviderDelivery::DeliveryID},
      Field{"DedupeKey", &ProviderDelivery::DedupeKey},
      Field{"EventID", &ProviderDelivery::EventID},
      Field{"RepoID", &ProviderDelivery::RepoID},
      Field{"Branch", &ProviderDelivery::Branch},
      Field{"Revision", &ProviderDelivery::Revision},
      Field{"CreatedAt", &ProviderDelivery::CreatedAt},
  };
};

template <>
struct RecordFields<DurableAgentRunInput> {
  static constexpr std::tuple kFields{
      Field{"OperationID", &DurableAgentRunInput::OperationID},
      Field{"RepoID", &DurableAgentRunInput::RepoID},
      Field{"Branch", &DurableAgentRunInput::Branch},
      Field{"WorkspacePath", &DurableAgentRunInput::WorkspacePath},
      Field{"Instruction", &DurableAgentRunInput::Instruction},
      Field{"PolicyContext", &DurableAgentRunInput::PolicyContext},
      Field{"ExpectedRevision", &DurableAgentRunInput::ExpectedRevision},
      Field{"CreatedAt", &DurableAgentRunInput::CreatedAt},
  };
};

template <>
struct RecordFields<WebhookDelivery> {
  static constexpr std::tuple kFields{
      Field{"ID", &WebhookDelivery::ID},
      Field{"EventID", &WebhookDelivery::EventID},
      Field{"SubscriptionID", &WebhookDelivery::SubscriptionID},
      Field{"Status", &WebhookDelivery::Status},
      Field{"AttemptCount", &WebhookDelivery::AttemptCount},
      Field{"NextAttemptAt", &WebhookDelivery::NextAttemptAt},
      Field{"LastStatusCode", &WebhookDelivery::LastStatusCode},
      Field{"LastError", &WebhookDelivery::LastError},
      Field{"CreatedAt", &WebhookDelivery::CreatedAt},
      Field{"UpdatedAt", &WebhookDelivery::UpdatedAt},
  };
};

}  // namespace velk::core

template <>
struct std::hash<velk::core::OperationType> : velk::core::TextTypeHash {};
template <>
struct std::hash<velk::core::OperationState> : velk::core::TextTypeHash {};
template <>
struct std::hash<velk::core::WorkspaceState> : velk::core::TextTypeHash {};
template <>
struct std::hash<velk::core::WebhookDeliveryStatus> : velk::core::TextTypeHash {};

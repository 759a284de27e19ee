// pgAgentRunInputStore: the input of each agent_run operation in agent_run_inputs, one record
// per operation, stored when the operation is queued and read back by operation id.
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/trim.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

namespace {

constexpr std::string_view kCreateAgentRunInputSQL =
    "INSERT INTO agent_run_inputs (operation_id, repo_id, branch, workspace_path, instruction, "
    "policy_context, expected_revision, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";

constexpr std::string_view kGetAgentRunInputSQL =
    "SELECT operation_id, repo_id, branch, workspace_path, instruction, policy_context, "
    "expected_revision, created_at FROM agent_run_inputs WHERE operation_id=$1";

// Deeper documents are refused before encoding: the encoder recurses once per level.
constexpr std::size_t kMaxPolicyDepth = 1000;

// Why `value` has no faithful JSON text, or the empty text. The encoder would write a NaN or an
// infinity as null, silently changing the value; strings that are not UTF-8 it refuses itself.
// Iterative, so that a deep document cannot exhaust the stack here.
std::string unencodable(const nlohmann::json& value) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxPolicyDepth) return fmt::format("exceeded max depth {}", kMaxPolicyDepth);
    if (node->is_number_float()) {
      const double d = node->get<double>();
      if (std::isnan(d)) return "unsupported value: NaN";
      if (std::isinf(d)) return d > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf";
    } else if (node->is_structured()) {
      for (const nlohmann::json& child : *node) pending.emplace_back(&child, depth + 1);
    }
  }
  return {};
}

// The JSON text stored for a policy context: "null" when absent, compact JSON otherwise. The
// error is the encoder's message.
std::expected<std::string, std::string> marshalPolicyContext(
    const std::optional<nlohmann::json>& policy) {
  if (!policy) return std::string("null");
  if (std::string why = unencodable(*policy); !why.empty()) return std::unexpected(why);
  try {
    return policy->dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The policy context read back: absent for empty bytes or JSON null, else a JSON object.
Result<std::optional<nlohmann::json>> unmarshalPolicyContext(const std::string& bytes) {
  if (bytes.empty()) return std::optional<nlohmann::json>();
  nlohmann::json decoded;
  try {
    decoded = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Errorf("{}", e.what()));
  }
  if (decoded.is_null()) return std::optional<nlohmann::json>();
  if (!decoded.is_object()) {
    return std::unexpected(Errorf("cannot decode a JSON {} as an object", decoded.type_name()));
  }
  return std::optional<nlohmann::json>(std::move(decoded));
}

}  // namespace

Error pgAgentRunInputStore::CreateAgentRunInput(const Context& ctx,
                                                const core::DurableAgentRunInput& input) {
  const std::string operationID = TrimSpace(input.OperationID);
  const std::string repoID = TrimSpace(input.RepoID);
  const std::string branch = TrimSpace(input.Branch);
  const std::string workspacePath = TrimSpace(input.WorkspacePath);
  const std::string instruction = TrimSpace(input.Instruction);
  const std::string expectedRevision = TrimSpace(input.ExpectedRevision);

  const std::string missing = missingFields({
      {"operation_id", &operationID},
      {"repo_id", &repoID},
      {"branch", &branch},
      {"workspace_path", &workspacePath},
      {"instruction", &instruction},
      {"expected_revision", &expectedRevision},
  });
  if (!missing.empty()) {
    return Wrapf(ErrInvalidAgentRunInput, "{}: required fields missing: {}",
                 ErrInvalidAgentRunInput, missing);
  }
  // A policy context is an object (or nothing): anything else would be stored and then fail
  // every read of the input.
  if (input.PolicyContext && !input.PolicyContext->is_object() && !input.PolicyContext->is_null()) {
    return Wrapf(ErrInvalidAgentRunInput, "{}: policy_context must be a JSON object, got {}",
                 ErrInvalidAgentRunInput, input.PolicyContext->type_name());
  }
  auto policy = marshalPolicyContext(input.PolicyContext);
  if (!policy) {
    return Wrapf(ErrInvalidAgentRunInput, "{}: marshal policy_context: {}", ErrInvalidAgentRunInput,
                 policy.error());
  }
  const Time createdAt = input.CreatedAt.IsZero() ? Time::Now().UTC() : input.CreatedAt;

  auto affected = pool->Exec(ctx, kCreateAgentRunInputSQL,
                             {operationID, repoID, branch, workspacePath, instruction,
                              pg::Bytes{std::move(*policy)}, expectedRevision, createdAt});
  if (!affected) {
    // A second input for the operation is a plain server error: no sentinel stands for it.
    const Error& err = affected.error();
    return Wrapf(err, "create agent run input: {}", err);
  }
  return {};
}

Result<core::DurableAgentRunInput> pgAgentRunInputStore::GetAgentRunInput(
    const Context& ctx, const std::string& operationID) {
  const std::string trimmed = TrimSpace(operationID);
  if (trimmed.empty()) {
    return std::unexpected(
        Wrapf(ErrAgentRunInputNotFound, "{}: operation_id is required", ErrAgentRunInputNotFound));
  }

  core::DurableAgentRunInput input;
  std::string policy;
  pg::Row row = pool->QueryRow(ctx, kGetAgentRunInputSQL, {trimmed});
  const Error err = row.Scan({&input.OperationID, &input.RepoID, &input.Branch,
                              &input.WorkspacePath, &input.Instruction, pg::ByteString(&policy),
                              &input.ExpectedRevision, &input.CreatedAt});
  if (err) {
    if (isNoRows(err)) {
      return std::unexpected(
          Wrapf(ErrAgentRunInputNotFound, "{}: {}", ErrAgentRunInputNotFound, trimmed));
    }
    return std::unexpected(Wrapf(err, "get agent run input: {}", err));
  }
  input.CreatedAt = input.CreatedAt.UTC();

  auto context = unmarshalPolicyContext(policy);
  if (!context) {
    const Error& cause = context.error();
    return std::unexpected(Wrapf(cause, "unmarshal policy_context: {}", cause));
  }
  input.PolicyContext = std::move(*context);
  return input;
}

}  // namespace velk::storage

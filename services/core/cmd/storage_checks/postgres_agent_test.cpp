// Database check of the agent run input store, through the public interface only.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "storage_checks/check_runner.hpp"
#include "storage_checks/checks.hpp"
#include "storage_checks/harness.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/model.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage_test {

namespace {

// Compact JSON with members ordered by key at every level (nlohmann::json keeps its objects
// sorted); an absent context encodes as null.
std::string sortedJSON(const std::optional<nlohmann::json>& value) {
  // Both sides of a comparison pass through here, so member order cannot cause a mismatch:
  // commit_push written before branch comes out as {"branch":"main","commit_push":true}. An absent
  // value and a JSON null give the same text.
  return value ? value->dump() : "null";
}

}  // namespace

// Writes a repository, an operation and an input in that order, reads the input back and compares
// its fields, then tries two inputs that must be refused and one lookup that must find nothing.
void TestPostgresAgentRunInputStoreCreateAndGet(check::T& t) {
  using namespace std::chrono_literals;
  // Skips the check when no server is configured. The raw store pointers taken from this object
  // below are borrowed, so it has to outlive their use.
  auto store = openTestStore(t);
  const Context ctx = Background();
  storage::AgentRunInputStore* inputs = store->AgentRunInputs();

  const core::Repo repo{
      .ID = "repo-input-test",
      .Name = "InputTest",
      .RemoteURL = "https://example.invalid/r.git",
      .DefaultBranch = "main",
      .WorkspaceRoot = "/ws",
      .CredentialRef = "ref:x",
  };
  if (Error err = store->Repos()->CreateRepo(ctx, repo)) t.Fatalf("create repo: {}", err);

  // The input below takes its OperationID and RepoID from this operation and the repository above,
  // so both rows are created before it.
  const core::Operation op{
      .ID = "op-input-1",
      .RepoID = repo.ID,
      .Type = core::OperationType::AgentRun(),
      .State = core::OperationState::Queued(),
      .IdempotencyKey = "",
      .CreatedBy = "test",
  };
  if (auto created = store->Operations()->CreateOperation(ctx, op); !created) {
    t.Fatalf("create op: {}", created.error());
  }

  const core::DurableAgentRunInput input{
      .OperationID = op.ID,
      .RepoID = repo.ID,
      .Branch = "main",
      .WorkspacePath = "/workspaces/repo-input-test/slot-0",
      .Instruction = "run the linter",
      .PolicyContext = nlohmann::json{{"commit_push", true}, {"branch", "main"}},
      .ExpectedRevision = "abc123",
      .CreatedAt = Time::Now().UTC().Truncate(1ms),
  };
  if (Error err = inputs->CreateAgentRunInput(ctx, input)) {
    t.Fatalf("create agent run input: {}", err);
  }

  // Looked up by operation ID alone. The result is dereferenced from here on, which relies on
  // Fatalf ending the check.
  auto got = inputs->GetAgentRunInput(ctx, op.ID);
  if (!got) t.Fatalf("get agent run input: {}", got.error());
  // The field comparisons use Errorf, which lets the check carry on, so one run can report several
  // differing fields.
  if (got->OperationID != input.OperationID) {
    t.Errorf("operation_id: got {} want {}", Quote(got->OperationID), Quote(input.OperationID));
  }
  if (got->RepoID != input.RepoID) {
    t.Errorf("repo_id: got {} want {}", Quote(got->RepoID), Quote(input.RepoID));
  }
  if (got->Branch != input.Branch) {
    t.Errorf("branch: got {} want {}", Quote(got->Branch), Quote(input.Branch));
  }
  if (got->WorkspacePath != input.WorkspacePath) {
    t.Errorf("workspace_path: got {} want {}", Quote(got->WorkspacePath),
             Quote(input.WorkspacePath));
  }
  if (got->Instruction != input.Instruction) {
    t.Errorf("instruction: got {} want {}", Quote(got->Instruction), Quote(input.Instruction));
  }
  if (got->ExpectedRevision != input.ExpectedRevision) {
    t.Errorf("expected_revision: got {} want {}", Quote(got->ExpectedRevision),
             Quote(input.ExpectedRevision));
  }
  const std::string gotPolicy = sortedJSON(got->PolicyContext);
  const std::string wantPolicy = sortedJSON(input.PolicyContext);
  if (gotPolicy != wantPolicy) t.Errorf("policy_context: got {} want {}", gotPolicy, wantPolicy);

  // An accepted input fails here too: the empty error it yields does not match the expected one.
  if (Error err = inputs->CreateAgentRunInput(ctx, core::DurableAgentRunInput{});
      !Is(err, storage::ErrInvalidAgentRunInput)) {
    t.Fatalf("expected ErrInvalidAgentRunInput for empty input, got {}", err);
  }

  // The copy keeps the empty IdempotencyKey and the same repository, so creating it also requires
  // that two operations with an empty key can coexist.
  core::Operation op2 = op;
  op2.ID = "op-input-blank-instr";
  if (auto created = store->Operations()->CreateOperation(ctx, op2); !created) {
    t.Fatalf("create op2: {}", created.error());
  }
  // The operation exists and the other text fields are filled, which leaves the Instruction of
  // three blanks as the field under test. A test for an empty string alone would let it through.
  const core::DurableAgentRunInput blankInstruction{
      .OperationID = op2.ID,
      .RepoID = repo.ID,
      .Branch = "main",
      .WorkspacePath = "/workspaces/repo-input-test/slot-1",
      .Instruction = "   ",
      .PolicyContext = std::nullopt,
      .ExpectedRevision = "abc123",
  };
  if (Error err = inputs->CreateAgentRunInput(ctx, blankInstruction);
      !Is(err, storage::ErrInvalidAgentRunInput)) {
    t.Fatalf("expected ErrInvalidAgentRunInput for blank instruction, got {}", err);
  }

  // A missing input is reported as an error, not as an empty value. If the lookup succeeds, the
  // conditional supplies an empty Error, which fails the match and ends the check.
  auto missing = inputs->GetAgentRunInput(ctx, "nonexistent-op");
  if (const Error err = missing ? Error() : missing.error();
      !Is(err, storage::ErrAgentRunInputNotFound)) {
    t.Fatalf("expected ErrAgentRunInputNotFound, got {}", err);
  }
}

}  // namespace velk::storage_test

// In-package checks of the repository, workspace lease and operation stores that need no
// server: input is rejected before any pool access, and a release outcome maps onto a slot
// state.
#include <chrono>
#include <functional>
#include <string>

#include "base/quote.hpp"
#include "storage/postgres/substores.hpp"
#include "storage_checks/check_runner.hpp"
#include "storage_checks/checks.hpp"
#include "velk/base/context.hpp"
#include "velk/base/time.hpp"

namespace velk::storage {

void TestPgRepoStoreValidatesRequiredFieldsBeforeDatabase(check::T& t) {
  // No pool: any statement would crash, so passing proves validation comes first.
  pgRepoStore store(nullptr);
  const Context ctx = Background();

  // Only the remote URL is empty, so the rejection can have no other cause. An empty CredentialRef
  // is allowed.
  const core::Repo missingRemote{
      .ID = "repo-missing-remote",
      .Name = "Missing Remote",
      .RemoteURL = "",
      .DefaultBranch = "main",
      .WorkspaceRoot = "/workspaces/missing-remote",
      .CredentialRef = "",
  };
  if (Error err = store.CreateRepo(ctx, missingRemote); !Is(err, ErrInvalidRepo)) {
    t.Fatalf("CreateRepo missing remote validation: got {} want {}", err, ErrInvalidRepo);
  }

  // Here the name is the one empty field, and the record goes through UpdateRepo, so both ways of
  // writing a repo are shown to validate.
  const core::Repo missingName{
      .ID = "repo-missing-name",
      .Name = "",
      .RemoteURL = "ssh://git@example.invalid/velk/repo.git",
      .DefaultBranch = "main",
      .WorkspaceRoot = "/workspaces/repo",
      .CredentialRef = "",
  };
  if (Error err = store.UpdateRepo(ctx, missingName); !Is(err, ErrInvalidRepo)) {
    t.Fatalf("UpdateRepo missing name validation: got {} want {}", err, ErrInvalidRepo);
  }
}

void TestPgWorkspaceLeaseStoreValidatesBeforeDatabase(check::T& t) {
  // Built on a null pool like the store above, so both calls have to be refused before a statement
  // is run.
  pgWorkspaceLeaseStore store(nullptr);
  const Context ctx = Background();

  // The default-constructed state stands for a missing one; the other required fields are filled
  // in. The absent expiry is legal, as a free slot has none.
  const core::WorkspaceLease missingState{
      .ID = "lease-missing-state",
      .RepoID = "repo",
      .Slot = "001",
      .Path = "/workspaces/repo/001",
      .State = core::WorkspaceState(),
      .ExpiresAt = std::nullopt,
  };
  if (Error err = store.SaveLease(ctx, missingState); !Is(err, ErrInvalidLease)) {
    t.Fatalf("SaveLease missing state validation: got {} want {}", err, ErrInvalidLease);
  }

  // Only the repo ID is empty; the time and the one-hour duration are usable values.
  auto acquired = store.AcquireAvailableLease(ctx, "", Time::Now(), std::chrono::hours(1));
  // If the call succeeds, err stays empty and does not match, so a missing validation is reported
  // as well.
  const Error err = acquired ? Error() : acquired.error();
  if (!Is(err, ErrInvalidLease)) {
    t.Fatalf("AcquireAvailableLease missing repo validation: got {} want {}", err, ErrInvalidLease);
  }
}

void TestPgOperationStoreValidatesBeforeDatabase(check::T& t) {
  // No pool: any statement would crash, so passing proves validation comes first.
  pgOperationStore store(nullptr);
  const Context ctx = Background();

  // A valid operation from which the cases below start. Its empty idempotency key is not one of
  // the faults, since the key is optional.
  const core::Operation base{
      .ID = "op-1",
      .RepoID = "repo-1",
      .Type = core::OperationType::Clone(),
      .State = core::OperationState::Queued(),
      .IdempotencyKey = "",
      .CreatedBy = "agent-shell",
  };

  struct validationCase {
    std::string name;
    // Takes the operation by value, so a case changes its own copy and base stays valid for the
    // next one. A case should break just one field, or it no longer shows which rule refused it.
    std::function<core::Operation(core::Operation)> mutate;
  };
  const validationCase cases[] = {
      {"missing id",
       [](core::Operation op) {
         // Blanks instead of an empty string: an ID made of blanks alone has to count as missing.
         op.ID = "  ";
         return op;
       }},
      {"missing repo_id",
       [](core::Operation op) {
         op.RepoID = "";
         return op;
       }},
      {"missing created_by",
       [](core::Operation op) {
         op.CreatedBy = "";
         return op;
       }},
      {"invalid type",
       [](core::Operation op) {
         // The type can be built from any text, so the store has to check it against the known
         // ones.
         op.Type = core::OperationType("merge");
         return op;
       }},
      {"non-queued create state",
       [](core::Operation op) {
         // A new operation has to start as queued; the running state is reached only through a
         // later transition.
         op.State = core::OperationState::Running();
         return op;
       }},
  };
  for (const validationCase& tc : cases) {
    t.Run(tc.name, [&](check::T& t) {
      auto created = store.CreateOperation(ctx, tc.mutate(base));
      if (const Error err = created ? Error() : created.error(); !Is(err, ErrInvalidOperation)) {
        t.Fatalf("CreateOperation {}: got {} want {}", tc.name, err, ErrInvalidOperation);
      }
    });
  }

  // Blanks count as a missing ID for reads too, and the answer is invalid input, not the not-found
  // error that an unknown ID would get.
  auto got = store.GetOperation(ctx, "  ");
  if (const Error err = got ? Error() : got.error(); !Is(err, ErrInvalidOperation)) {
    t.Fatalf("GetOperation empty id: got {} want {}", err, ErrInvalidOperation);
  }

  auto listed = store.ListOperations(ctx, "");
  if (const Error err = listed ? Error() : listed.error(); !Is(err, ErrInvalidOperation)) {
    t.Fatalf("ListOperations empty repo: got {} want {}", err, ErrInvalidOperation);
  }

  // The transition validates its ID first as well, so it does not reach the null pool.
  auto started = store.StartOperation(ctx, "", Time::Now());
  if (const Error err = started ? Error() : started.error(); !Is(err, ErrInvalidOperation)) {
    t.Fatalf("StartOperation empty id: got {} want {}", err, ErrInvalidOperation);
  }
}

// A plain mapping without a store. The dirty flag is stronger than the operation's result:
// succeeded and clean gives available, succeeded and dirty gives dirty.
void TestLeaseStateForReleaseDerivesStateFromOperationResult(check::T& t) {
  struct releaseCase {
    std::string name;
    LeaseRelease release;
    core::WorkspaceState want;
    // Defaults to false, so only the case that expects an error has to name it.
    bool wantErr = false;
  };
  // The second member of the release is the dirty flag. Succeeded and cancelled both free the
  // slot, failed marks it as an error, and running is refused because the operation may still be
  // using the workspace.
  const releaseCase cases[] = {
      {"successful clean operation releases slot",
       {core::OperationState::Succeeded(), false},
       core::WorkspaceState::Available()},
      {"cancelled clean operation releases slot",
       {core::OperationState::Cancelled(), false},
       core::WorkspaceState::Available()},
      {"failed clean operation marks error",
       {core::OperationState::Failed(), false},
       core::WorkspaceState::Error()},
      {"dirty result wins over operation success",
       {core::OperationState::Succeeded(), true},
       core::WorkspaceState::Dirty()},
      {"running operation cannot release slot",
       {core::OperationState::Running(), false},
       core::WorkspaceState(),
       true},
  };

  for (const releaseCase& tc : cases) {
    t.Run(tc.name, [&tc](check::T& t) {
      auto got = leaseStateForRelease(tc.release);
      if (tc.wantErr) {
        const Error err = got ? Error() : got.error();
        if (!Is(err, ErrInvalidLease)) {
          t.Fatalf("leaseStateForRelease error: got {} want {}", err, ErrInvalidLease);
        }
        // On the error path there is no state to read, and want is only a filler, so the
        // comparison below must be skipped.
        return;
      }
      if (!got) t.Fatalf("leaseStateForRelease error: {}", got.error());
      if (*got != tc.want) {
        t.Fatalf("leaseStateForRelease state: got {} want {}", Quote(got->value),
                 Quote(tc.want.value));
      }
    });
  }
}

}  // namespace velk::storage

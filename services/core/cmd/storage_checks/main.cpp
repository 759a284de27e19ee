// Entry point of the self-checking executable: the registered checks in their fixed order.
// Run it from this directory (the migration is read from ../../migrations).
#include <array>

#include "storage_checks/check_runner.hpp"
#include "storage_checks/checks.hpp"

// Gathers the checks into one table of name and function pairs and hands it, with the command
// line, to the check runner, whose return value becomes the process exit status. Nothing is opened
// or set up here: a check that needs a database makes its own schema through the harness when it
// runs, and skips itself if no server is named in the environment. The shown database checks share
// no rows, because each works in a schema of its own.
int main(int argc, char** argv) {
  using namespace velk::storage;
  using namespace velk::storage_test;
  // The array's length and element type are deduced from the entries, so adding a check means
  // adding one entry and no count to update. A check function left out of this table is not passed
  // to the runner, even if it is declared and compiles. The name is a separate string literal that
  // nothing ties to the function beside it, so a rename has to change both. The two using
  // directives above let the functions be named without their namespaces.
  const std::array checks = {
      velk::check::Check{"TestScanOperationEventAllowsNullOperationID",
                         TestScanOperationEventAllowsNullOperationID},
      velk::check::Check{"TestPgRepoStoreValidatesRequiredFieldsBeforeDatabase",
                         TestPgRepoStoreValidatesRequiredFieldsBeforeDatabase},
      velk::check::Check{"TestPgWorkspaceLeaseStoreValidatesBeforeDatabase",
                         TestPgWorkspaceLeaseStoreValidatesBeforeDatabase},
      velk::check::Check{"TestPgOperationStoreValidatesBeforeDatabase",
                         TestPgOperationStoreValidatesBeforeDatabase},
      velk::check::Check{"TestUniqueViolationConstraintRouting",
                         TestUniqueViolationConstraintRouting},
      velk::check::Check{"TestLeaseStateForReleaseDerivesStateFromOperationResult",
                         TestLeaseStateForReleaseDerivesStateFromOperationResult},
      velk::check::Check{"TestPostgresRepoStoreCreatesListsUpdatesAndValidates",
                         TestPostgresRepoStoreCreatesListsUpdatesAndValidates},
      velk::check::Check{"TestPostgresWorkspaceLeaseStoreAcquiresOneAvailableSlotConcurrently",
                         TestPostgresWorkspaceLeaseStoreAcquiresOneAvailableSlotConcurrently},
      velk::check::Check{"TestPostgresBranchEventStorePersistsWatchCursorAndDedupesDelivery",
                         TestPostgresBranchEventStorePersistsWatchCursorAndDedupesDelivery},
      velk::check::Check{"TestPostgresMigrationDropsLegacyRevisionCursorRepoFK",
                         TestPostgresMigrationDropsLegacyRevisionCursorRepoFK},
      velk::check::Check{"TestPostgresOperationStoreLifecycleAndIdempotency",
                         TestPostgresOperationStoreLifecycleAndIdempotency},
      velk::check::Check{"TestPostgresOperationStorePickQueuedOperationDoesNotDuplicate",
                         TestPostgresOperationStorePickQueuedOperationDoesNotDuplicate},
      velk::check::Check{"TestPostgresOperationEventStoreAppendsListsMarksPublishedAndValidates",
                         TestPostgresOperationEventStoreAppendsListsMarksPublishedAndValidates},
      velk::check::Check{"TestPostgresOperationStorePickQueuedAgentRunOperationFiltersType",
                         TestPostgresOperationStorePickQueuedAgentRunOperationFiltersType},
      velk::check::Check{"TestPostgresAgentRunInputStoreCreateAndGet",
                         TestPostgresAgentRunInputStoreCreateAndGet},
      velk::check::Check{"TestPostgresWebhookDeliveryStoreRecordsRetryState",
                         TestPostgresWebhookDeliveryStoreRecordsRetryState},
      velk::check::Check{"TestPostgresProviderConfigStoreSavesGetsListsAndValidates",
                         TestPostgresProviderConfigStoreSavesGetsListsAndValidates},
      velk::check::Check{"TestBoundaryContract", TestBoundaryContract},
      velk::check::Check{"TestBoundaryProviderConfigsAccessor",
                         TestBoundaryProviderConfigsAccessor},
      velk::check::Check{"TestProviderConfigStoreMethods", TestProviderConfigStoreMethods},
      velk::check::Check{"TestBoundaryPingNilContext", TestBoundaryPingNilContext},
      velk::check::Check{"TestBoundaryPingMissingSubStore", TestBoundaryPingMissingSubStore},
      velk::check::Check{"TestInitialMigrationSupportsStoreBoundary",
                         TestInitialMigrationSupportsStoreBoundary},
  };
  // The table is a local of main and stays alive for the whole call, so the runner may refer to
  // its entries while it runs them.
  return velk::check::Main(argc, argv, checks);
}

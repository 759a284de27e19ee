// The named checks of the self-checking executable, in-package (velk::storage, may use the
// package-private operations) and external (velk::storage_test, public headers only).
#pragma once

#include "storage_checks/check_runner.hpp"

namespace velk::storage {
// These functions have the signature of check::CheckFunc, so each can be stored in a check::Check
// as it is. They return void because the verdict lives in the T: a body that returns without a
// recorded failure passes.
void TestScanOperationEventAllowsNullOperationID(check::T& t);
void TestPgRepoStoreValidatesRequiredFieldsBeforeDatabase(check::T& t);
void TestPgWorkspaceLeaseStoreValidatesBeforeDatabase(check::T& t);
void TestPgOperationStoreValidatesBeforeDatabase(check::T& t);
void TestUniqueViolationConstraintRouting(check::T& t);
void TestLeaseStateForReleaseDerivesStateFromOperationResult(check::T& t);
}  // namespace velk::storage

namespace velk::storage_test {
// The -run option is matched against the name string in check::Check, not against the identifier
// declared here, so renaming a function does not by itself change what a pattern selects.
void TestPostgresRepoStoreCreatesListsUpdatesAndValidates(check::T& t);
void TestPostgresWorkspaceLeaseStoreAcquiresOneAvailableSlotConcurrently(check::T& t);
void TestPostgresBranchEventStorePersistsWatchCursorAndDedupesDelivery(check::T& t);
void TestPostgresMigrationDropsLegacyRevisionCursorRepoFK(check::T& t);
void TestPostgresOperationStoreLifecycleAndIdempotency(check::T& t);
void TestPostgresOperationStorePickQueuedOperationDoesNotDuplicate(check::T& t);
void TestPostgresOperationEventStoreAppendsListsMarksPublishedAndValidates(check::T& t);
void TestPostgresOperationStorePickQueuedAgentRunOperationFiltersType(check::T& t);
void TestPostgresAgentRunInputStoreCreateAndGet(check::T& t);
void TestPostgresWebhookDeliveryStoreRecordsRetryState(check::T& t);
void TestPostgresProviderConfigStoreSavesGetsListsAndValidates(check::T& t);
void TestBoundaryContract(check::T& t);
void TestBoundaryProviderConfigsAccessor(check::T& t);
// Patterns are searched unanchored: for checks registered under their function names, -run
// ProviderConfigStore selects this one and
// TestPostgresProviderConfigStoreSavesGetsListsAndValidates, while -run ^TestProviderConfigStore
// leaves the latter out.
void TestProviderConfigStoreMethods(check::T& t);
void TestBoundaryPingNilContext(check::T& t);
void TestBoundaryPingMissingSubStore(check::T& t);
void TestInitialMigrationSupportsStoreBoundary(check::T& t);
}  // namespace velk::storage_test

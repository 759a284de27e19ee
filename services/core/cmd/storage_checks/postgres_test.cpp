// Database checks of the repository, workspace lease and operation stores, through the public
// interface only: each runs in a private schema made by the harness.
#include <chrono>
#include <cstddef>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// A list of records with field names, in brackets and separated by blanks.
template <typename Record>
std::string formatList(const std::vector<Record>& records) {
  // An empty list gives "[]" and two records give "[a b]".
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ' ';
    // The plus sign asks the record's formatter for the form with field names.
    out += fmt::format("{:+}", records[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// Covers one repo from creation to update, with refused calls in between. The reads after them
// compare whole records, so a refused call that changed something would show.
void TestPostgresRepoStoreCreatesListsUpdatesAndValidates(check::T& t) {
  auto store = openTestStore(t);
  const Context ctx = Background();
  storage::RepoStore* repos = store->Repos();

  // All fields are filled in, so a column lost on the way to or from the database makes the
  // comparison below fail.
  const core::Repo repo{
      .ID = "quillmoor",
      .Name = "QuillMoor",
      .RemoteURL = "ssh://git@example.invalid/velk/quillmoor.git",
      .DefaultBranch = "develop",
      .WorkspaceRoot = "/workspaces/quillmoor",
      .CredentialRef = "credential:velk/quillmoor",
  };
  if (Error err = repos->CreateRepo(ctx, repo)) t.Fatalf("create repo: {}", err);

  // The same record again: it passes validation, so the failure must come from the ID being taken,
  // and must be told apart from invalid input.
  if (Error err = repos->CreateRepo(ctx, repo); !Is(err, storage::ErrRepoAlreadyExists)) {
    t.Fatalf("duplicate repo id error: got {} want {}", err, storage::ErrRepoAlreadyExists);
  }

  // Only the ID is set, and it is a new one, so this cannot be mistaken for a duplicate.
  const core::Repo invalid{.ID = "missing-remote"};
  if (Error err = repos->CreateRepo(ctx, invalid); !Is(err, storage::ErrInvalidRepo)) {
    t.Fatalf("required field validation error: got {} want {}", err, storage::ErrInvalidRepo);
  }

  auto got = repos->GetRepo(ctx, repo.ID);
  if (!got) t.Fatalf("get repo: {}", got.error());
  if (*got != repo) t.Fatalf("get repo: got {:+} want {:+}", *got, repo);

  auto list = repos->ListRepos(ctx);
  if (!list) t.Fatalf("list repos: {}", list.error());
  // The size is tested first, so the first element is read only when there is one. Exactly one
  // entry also shows that the two refused creates stored nothing.
  if (list->size() != 1 || (*list)[0] != repo) {
    t.Fatalf("list repos: got {} want [{:+}]", formatList(*list), repo);
  }

  // Changes the name, branch and workspace root and clears the credential. The empty credential
  // must overwrite the stored one and not be taken as "leave unchanged".
  const core::Repo update{
      .ID = repo.ID,
      .Name = "QuillMoor Core",
      .RemoteURL = repo.RemoteURL,
      .DefaultBranch = "main",
      .WorkspaceRoot = "/workspaces/quillmoor-main",
      .CredentialRef = "",
  };
  if (Error err = repos->UpdateRepo(ctx, update)) t.Fatalf("update repo: {}", err);

  auto updated = repos->GetRepo(ctx, repo.ID);
  if (!updated) t.Fatalf("get updated repo: {}", updated.error());
  if (*updated != update) t.Fatalf("updated repo: got {:+} want {:+}", *updated, update);

  auto missing = repos->GetRepo(ctx, "missing");
  if (const Error err = missing ? Error() : missing.error(); !Is(err, storage::ErrRepoNotFound)) {
    t.Fatalf("missing repo error: got {} want {}", err, storage::ErrRepoNotFound);
  }

  // Built from a valid update, so it passes validation and can fail only because no repo has this
  // ID.
  core::Repo missingUpdate = update;
  missingUpdate.ID = "missing";
  if (Error err = repos->UpdateRepo(ctx, missingUpdate); !Is(err, storage::ErrRepoNotFound)) {
    t.Fatalf("missing update error: got {} want {}", err, storage::ErrRepoNotFound);
  }
}

namespace {

// Keeps three outcomes apart: err is set when the call failed, ok is true when a slot was
// obtained, and neither means that no slot was free.
struct acquireResult {
  std::optional<core::WorkspaceLease> lease;
  bool ok = false;
  Error err;
};

// Results of the workers, with room for all of them so that no worker waits on a reader.
template <typename Result>
class resultQueue {
 public:
  // Space is reserved up front, so pushes up to this number do not reallocate while the lock is
  // held.
  explicit resultQueue(std::size_t capacity) { items_.reserve(capacity); }

  void push(Result r) {
    const std::lock_guard lock(mu_);
    items_.push_back(std::move(r));
  }
  // Moves the results out and leaves the queue empty. Called after the workers are joined, it
  // returns the complete set; called earlier, it would miss the results still to come.
  std::vector<Result> drain() {
    const std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  // Guards items_, which several workers append to at once.
  std::mutex mu_;
  std::vector<Result> items_;
};

// Releases workers waiting on the start signal when it goes out of scope, also when starting
// one of them threw, so that they can be joined.
struct startSignal {
  // Only a reference, so the latch must be declared before this object and outlive it.
  std::latch& latch;
  // The latches here start at 1, so a single count_down opens them. A latch must not be counted
  // below zero, so use one startSignal per latch and do not count down by hand as well.
  ~startSignal() { latch.count_down(); }
};

// A released slot must have lost its expiry as well as changed its state; a leftover expiry would
// make it look as if it were still held.
bool releasedWith(const core::WorkspaceLease& lease, const core::WorkspaceState& state) {
  return lease.State == state && !lease.ExpiresAt.has_value();
}

}  // namespace

// Lets eight workers compete for two slots, then releases the slots with different outcomes and
// checks which of them can be acquired again. The later steps rely on both slots having been taken
// in the first part.
void TestPostgresWorkspaceLeaseStoreAcquiresOneAvailableSlotConcurrently(check::T& t) {
  using namespace std::chrono_literals;
  auto store = openTestStore(t);
  const Context ctx = Background();

  const core::Repo repo{
      .ID = "lease-repo",
      .Name = "Lease Repo",
      .RemoteURL = "ssh://git@example.invalid/velk/lease-repo.git",
      .DefaultBranch = "main",
      .WorkspaceRoot = "/workspaces/lease-repo",
      .CredentialRef = "",
  };
  if (Error err = store->Repos()->CreateRepo(ctx, repo)) t.Fatalf("create repo: {}", err);

  storage::WorkspaceLeaseStore* leases = store->WorkspaceLeases();
  // Both slots are free and have no expiry, and the number of slots here is the count expected
  // after the race.
  const core::WorkspaceLease slots[] = {
      {.ID = "lease-001",
       .RepoID = repo.ID,
       .Slot = "001",
       .Path = "/workspaces/lease-repo/001",
       .State = core::WorkspaceState::Available(),
       .ExpiresAt = std::nullopt},
      {.ID = "lease-002",
       .RepoID = repo.ID,
       .Slot = "002",
       .Path = "/workspaces/lease-repo/002",
       .State = core::WorkspaceState::Available(),
       .ExpiresAt = std::nullopt},
  };
  for (const core::WorkspaceLease& slot : slots) {
    if (Error err = leases->SaveLease(ctx, slot)) t.Fatalf("save lease {}: {}", slot.ID, err);
  }

  // More workers than slots: two must win and the other six must come back with nothing and
  // without an error.
  constexpr int kWorkers = 8;
  std::latch start(1);
  resultQueue<acquireResult> results(kWorkers);
  {
    // The order of these two declarations matters. Locals are destroyed in reverse, so release
    // opens the latch first and the jthreads are joined after it. Swapped, the join would wait for
    // workers that are still waiting for the start signal.
    std::vector<std::jthread> workers;
    const startSignal release{start};
    workers.reserve(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
      // start and results are captured by reference, which is sound because the workers are joined
      // before either goes out of scope. The context and the repo ID are copied.
      workers.emplace_back([&start, &results, leases, ctx, repoID = repo.ID] {
        // Holds the workers back until the whole group has been started, so that their calls
        // overlap instead of running one after another.
        start.wait();
        auto acquired = leases->AcquireAvailableLease(ctx, repoID, Time::Now().UTC(), 1h);
        acquireResult r;
        if (!acquired) {
          // Workers only record what happened; the checks on t are made by the main thread once
          // they have been joined.
          r.err = acquired.error();
        } else if (acquired->has_value()) {
          r.lease = std::move(*acquired);
          r.ok = true;
        }
        results.push(std::move(r));
      });
    }
  }  // the start signal is given, then every worker is joined

  // Keyed by lease ID, so a slot handed out twice is found when the second result arrives.
  std::map<std::string, core::WorkspaceLease> acquired;
  for (acquireResult& r : results.drain()) {
    if (r.err) t.Fatalf("acquire lease: {}", r.err);
    // Normal for six of the eight workers.
    if (!r.ok) continue;
    if (acquired.contains(r.lease->ID))
      t.Fatalf("lease {} was acquired more than once", r.lease->ID);
    acquired.emplace(r.lease->ID, *r.lease);
  }
  // With duplicates ruled out above, a count of two means that both slots were handed out, each to
  // one worker.
  if (acquired.size() != 2) {
    t.Fatalf("acquired lease count: got {} want {}", acquired.size(), 2);
  }
  for (const auto& [id, lease] : acquired) {
    // A leased slot must have an expiry, the counterpart of releasedWith, which wants none.
    if (lease.State != core::WorkspaceState::Leased() || !lease.ExpiresAt.has_value()) {
      t.Fatalf("acquired lease state: got {:+}", lease);
    }
  }

  // The slots can be named directly because both are known to be leased at this point. Succeeded
  // and clean returns lease-001 to the free slots.
  auto clean =
      leases->ReleaseLease(ctx, "lease-001", {core::OperationState::Succeeded(), /*Dirty=*/false});
  if (!clean) t.Fatalf("release successful lease: {}", clean.error());
  if (!releasedWith(*clean, core::WorkspaceState::Available())) {
    t.Fatalf("released clean lease: got {:+}", *clean);
  }

  // A failed operation takes lease-002 out of use although the workspace is not dirty.
  auto failed =
      leases->ReleaseLease(ctx, "lease-002", {core::OperationState::Failed(), /*Dirty=*/false});
  if (!failed) t.Fatalf("release failed lease: {}", failed.error());
  if (!releasedWith(*failed, core::WorkspaceState::Error())) {
    t.Fatalf("released failed lease: got {:+}", *failed);
  }

  // Only lease-001 is available now. Getting lease-002 would mean that a slot in the error state
  // is handed out.
  auto again = leases->AcquireAvailableLease(ctx, repo.ID, Time::Now().UTC(), 1h);
  if (!again) t.Fatalf("reacquire lease: {}", again.error());
  const bool ok = again->has_value();
  // Falls back to an empty lease, so the message below can print something when nothing was
  // acquired.
  const core::WorkspaceLease reacquired = again->value_or(core::WorkspaceLease{});
  if (!ok || reacquired.ID != "lease-001") {
    t.Fatalf("reacquired lease: got {:+} ok={} want lease-001", reacquired, ok);
  }

  // The operation succeeded, yet the dirty flag decides: the slot must end as dirty and not as
  // available.
  auto dirty =
      leases->ReleaseLease(ctx, reacquired.ID, {core::OperationState::Succeeded(), /*Dirty=*/true});
  if (!dirty) t.Fatalf("release dirty lease: {}", dirty.error());
  if (!releasedWith(*dirty, core::WorkspaceState::Dirty())) {
    t.Fatalf("released dirty lease: got {:+}", *dirty);
  }

  auto listed = leases->ListLeases(ctx, repo.ID);
  if (!listed) t.Fatalf("list leases: {}", listed.error());
  // Acquiring and releasing change the stored leases and neither add nor remove any, so both are
  // still listed although neither is available.
  if (listed->size() != 2) t.Fatalf("listed leases: got {} want {}", listed->size(), 2);
}

namespace {

// Lets a call that is expected to fail be tested in a single condition: a success gives the empty
// Error, which does not match the wanted one and is printed as what was got.
template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Fixes the state as queued, the only one that a create accepts. An empty key makes an operation
// without idempotency. Three of the arguments are plain strings in a row at the call, so mind
// their order: ID and repo first, key and creator last.
core::Operation queuedOperation(std::string id, std::string repoID, core::OperationType type,
                                std::string key, std::string createdBy) {
  return core::Operation{
      .ID = std::move(id),
      .RepoID = std::move(repoID),
      .Type = std::move(type),
      .State = core::OperationState::Queued(),
      .IdempotencyKey = std::move(key),
      .CreatedBy = std::move(createdBy),
  };
}

}  // namespace

// Follows one operation from queued over running to succeeded, after trying the ways in which a
// create can meet an existing record. The final count of two depends on the repeated creates
// having stored nothing.
void TestPostgresOperationStoreLifecycleAndIdempotency(check::T& t) {
  using namespace std::chrono_literals;
  auto store = openTestStore(t);
  const Context ctx = Background();

  const core::Repo repo{
      .ID = "op-repo",
      .Name = "Op Repo",
      .RemoteURL = "ssh://git@example.invalid/velk/op-repo.git",
      .DefaultBranch = "main",
      .WorkspaceRoot = "/workspaces/op-repo",
      .CredentialRef = "",
  };
  if (Error err = store->Repos()->CreateRepo(ctx, repo)) t.Fatalf("create repo: {}", err);

  storage::OperationStore* ops = store->Operations();
  const core::Operation op = queuedOperation("op-001", repo.ID, core::OperationType::Clone(),
                                             "idem-clone-1", "agent-shell");
  auto created = ops->CreateOperation(ctx, op);
  if (!created) t.Fatalf("create operation: {}", created.error());
  if (!created->Created) t.Fatalf("first create must report Created=true");
  if (created->Operation.State != core::OperationState::Queued()) {
    t.Fatalf("created state: got {} want {}", Quote(created->Operation.State.value),
             Quote("queued"));
  }

  // A new ID with the same idempotency key, as when a client sends its request again. The store
  // must answer with the stored op-001 and not create op-001-retry.
  core::Operation retry = op;
  retry.ID = "op-001-retry";
  auto duplicate = ops->CreateOperation(ctx, retry);
  if (!duplicate) t.Fatalf("duplicate idempotency create: {}", duplicate.error());
  // A repeated request is a success with Created=false, so a caller has to look at this flag to
  // learn whether the operation is new.
  if (duplicate->Created) t.Fatalf("duplicate idempotency create must report Created=false");
  if (duplicate->Operation.ID != op.ID) {
    t.Fatalf("duplicate idempotency returned id {} want {}", Quote(duplicate->Operation.ID),
             Quote(op.ID));
  }

  const core::Operation noKey =
      queuedOperation("op-002", repo.ID, core::OperationType::Fetch(), "", "agent-shell");
  if (auto first = ops->CreateOperation(ctx, noKey); !first) {
    t.Fatalf("create no-key operation: {}", first.error());
  }
  // Without a key the second create cannot be recognised as a repeat, so the same ID is a
  // collision and an error.
  if (const Error err = errorOf(ops->CreateOperation(ctx, noKey));
      !Is(err, storage::ErrOperationAlreadyExists)) {
    t.Fatalf("id collision error: got {} want {}", err, storage::ErrOperationAlreadyExists);
  }

  // The opposite of the retry: the ID is taken but the key is new. It must be refused, since
  // returning op-001 would hide that the request was a different one.
  core::Operation otherKey = op;
  otherKey.IdempotencyKey = "idem-clone-2";
  if (const Error err = errorOf(ops->CreateOperation(ctx, otherKey));
      !Is(err, storage::ErrOperationAlreadyExists)) {
    t.Fatalf("same id different idempotency key error: got {} want {}", err,
             storage::ErrOperationAlreadyExists);
  }

  // Not cut to microseconds, because none of the checks compares a stored time with it.
  const Time now = Time::Now().UTC();
  // Has to come before the success below: the operation goes from queued to running, and then from
  // running to its final state.
  auto started = ops->StartOperation(ctx, op.ID, now);
  if (!started) t.Fatalf("start operation: {}", started.error());
  if (started->State != core::OperationState::Running()) {
    t.Fatalf("started state: got {} want {}", Quote(started->State.value), Quote("running"));
  }

  auto succeeded = ops->SucceedOperation(ctx, op.ID, now.Add(1s));
  if (!succeeded) t.Fatalf("succeed operation: {}", succeeded.error());
  if (succeeded->State != core::OperationState::Succeeded()) {
    t.Fatalf("succeeded state: got {} want {}", Quote(succeeded->State.value), Quote("succeeded"));
  }

  // Succeeded is final. A later failure must be refused even though its time is newer.
  if (const Error err = errorOf(ops->FailOperation(ctx, op.ID, now.Add(2s)));
      !Is(err, storage::ErrInvalidOperation)) {
    t.Fatalf("invalid transition error: got {} want {}", err, storage::ErrInvalidOperation);
  }
  // A finished operation cannot be started again either; both refusals are reported as invalid
  // input and not as a missing record.
  if (const Error err = errorOf(ops->StartOperation(ctx, op.ID, now));
      !Is(err, storage::ErrInvalidOperation)) {
    t.Fatalf("start terminal error: got {} want {}", err, storage::ErrInvalidOperation);
  }

  // Read afresh, to show that the two refused transitions left the stored state alone.
  auto got = ops->GetOperation(ctx, op.ID);
  if (!got) t.Fatalf("get operation: {}", got.error());
  if (got->State != core::OperationState::Succeeded()) {
    t.Fatalf("get operation state: got {} want {}", Quote(got->State.value), Quote("succeeded"));
  }

  if (const Error err = errorOf(ops->GetOperation(ctx, "missing"));
      !Is(err, storage::ErrOperationNotFound)) {
    t.Fatalf("get missing error: got {} want {}", err, storage::ErrOperationNotFound);
  }

  auto listed = ops->ListOperations(ctx, repo.ID);
  if (!listed) t.Fatalf("list operations: {}", listed.error());
  // Only op-001 and op-002 were stored; the retry, the second create without a key and the one
  // with another key added nothing.
  if (listed->size() != 2) t.Fatalf("listed operations: got {} want 2", listed->size());
  // Starts at 1 so that a predecessor exists. With two operations this makes one comparison.
  for (std::size_t i = 1; i < listed->size(); ++i) {
    const core::Operation& prev = (*listed)[i - 1];
    const core::Operation& cur = (*listed)[i];
    // The order is by creation time, and by ID when the times are equal: with the same time,
    // op-001 has to come before op-002.
    if (prev.CreatedAt.After(cur.CreatedAt) ||
        (prev.CreatedAt.Equal(cur.CreatedAt) && prev.ID > cur.ID)) {
      t.Fatalf("list ordering unstable at {}: {:+} then {:+}", i, prev, cur);
    }
  }
}

namespace {

// The operation means something only when ok is true. An empty queue leaves ok false and err
// empty, so it is not mistaken for a failure.
struct pickResult {
  core::Operation op;
  bool ok = false;
  Error err;
};

}  // namespace

// Twenty workers draw from ten queued operations. Each operation must be handed out once, already
// marked as running, and the surplus workers must come back empty without an error.
void TestPostgresOperationStorePickQueuedOperationDoesNotDuplicate(check::T& t) {
  auto store = openTestStore(t);
  const Context ctx = Background();
  storage::OperationStore* ops = store->Operations();

  // Done before anything is queued: an empty queue is a success without a value.
  auto empty = ops->PickQueuedOperation(ctx, Time::Now());
  if (!empty) t.Fatalf("pick empty: {}", empty.error());
  if (empty->has_value()) {
    t.Fatalf("expected ok=false on empty store, got operation: {:+}", **empty);
  }

  const core::Repo repo{
      .ID = "pick-repo",
      .Name = "Pick Repo",
      .RemoteURL = "ssh://git@example.invalid/velk/pick-repo.git",
      .DefaultBranch = "main",
      .WorkspaceRoot = "/workspaces/pick-repo",
      .CredentialRef = "",
  };
  if (Error err = store->Repos()->CreateRepo(ctx, repo)) t.Fatalf("create repo: {}", err);

  // This is also the number of successful picks expected at the end.
  constexpr int kQueued = 10;
  for (int i = 0; i < kQueued; ++i) {
    // The key has to differ as well as the ID. With a shared key the second create would return
    // the first operation, and only one would be queued.
    const core::Operation op =
        queuedOperation(fmt::format("op-seed-{}", i), repo.ID, core::OperationType::Clone(),
                        fmt::format("idem-seed-{}", i), "test-picker");
    if (auto created = ops->CreateOperation(ctx, op); !created) {
      t.Fatalf("create op {}: {}", i, created.error());
    }
  }

  // Twice as many workers as operations, so the case of nothing left to pick occurs under
  // contention too: 20 workers less 10 operations leaves 10 empty results.
  constexpr int kWorkers = 20;
  std::latch start(1);
  resultQueue<pickResult> results(kWorkers);
  {
    std::vector<std::jthread> workers;
    // Declared after the workers for the same reason as in the lease check: the latch must open
    // before the threads are joined.
    const startSignal release{start};
    workers.reserve(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&start, &results, ops, ctx] {
        start.wait();
        auto picked = ops->PickQueuedOperation(ctx, Time::Now());
        pickResult r;
        if (!picked) {
          r.err = picked.error();
        } else if (picked->has_value()) {
          // Two dereferences, one for the result and one for the optional inside it; the operation
          // is then moved into the record.
          r.op = std::move(**picked);
          r.ok = true;
        }
        results.push(std::move(r));
      });
    }
  }  // the start signal is given, then every worker is joined

  std::set<std::string> seen;
  int successes = 0;
  for (const pickResult& r : results.drain()) {
    if (r.err) {
      // Not fatal, so one run shows the errors and duplicates of all workers together.
      t.Errorf("PickQueuedOperation returned error: {}", r.err);
      continue;
    }
    if (!r.ok) continue;
    if (seen.contains(r.op.ID)) t.Errorf("operation {} was picked more than once!", r.op.ID);
    seen.insert(r.op.ID);
    // The pick itself must make the transition to running, so that no other worker can still find
    // the operation queued.
    if (r.op.State != core::OperationState::Running()) {
      t.Errorf("picked operation state is {}, expected {}", Quote(r.op.State.value),
               Quote("running"));
    }
    ++successes;
  }
  // Duplicates are counted too but have been reported above. Without any, ten successes mean that
  // no operation was lost.
  if (successes != kQueued) {
    t.Errorf("success picked count: got {} want {}", successes, kQueued);
  }
}

// Uses one clone and one agent run operation to show that the narrower pick passes over other
// types, while the general pick takes them.
void TestPostgresOperationStorePickQueuedAgentRunOperationFiltersType(check::T& t) {
  auto store = openTestStore(t);
  const Context ctx = Background();

  const core::Repo repo{
      .ID = "repo-picker-test",
      .Name = "PickerTest",
      .RemoteURL = "https://example.invalid/r.git",
      .DefaultBranch = "main",
      .WorkspaceRoot = "/ws",
      .CredentialRef = "ref:x",
  };
  if (Error err = store->Repos()->CreateRepo(ctx, repo)) t.Fatalf("create repo: {}", err);

  storage::OperationStore* ops = store->Operations();
  const Time now = Time::Now().UTC();

  // No key is needed here, as the operation is created only once.
  const core::Operation clone =
      queuedOperation("op-clone-1", repo.ID, core::OperationType::Clone(), "", "test");
  if (auto created = ops->CreateOperation(ctx, clone); !created) {
    t.Fatalf("create clone op: {}", created.error());
  }

  auto none = ops->PickQueuedAgentRunOperation(ctx, now);
  if (!none) t.Fatalf("pick agent_run: {}", none.error());
  // The clone operation is queued at this point, so an empty answer shows that the type is
  // filtered and not that the queue is empty.
  if (none->has_value()) t.Fatalf("expected no agent_run to pick, got {:+}", **none);

  // Proves that the clone could have been picked all along, and takes it out of the queue before
  // the agent run operation is added.
  auto generic = ops->PickQueuedOperation(ctx, now);
  if (!generic) t.Fatalf("generic pick: {}", generic.error());
  if (!generic->has_value()) t.Fatalf("expected generic pick to return the clone op");
  if ((*generic)->Type != core::OperationType::Clone()) {
    t.Fatalf("generic pick type: got {} want {}", Quote((*generic)->Type.value), Quote("clone"));
  }

  const core::Operation agent =
      queuedOperation("op-agent-1", repo.ID, core::OperationType::AgentRun(), "", "test");
  if (auto created = ops->CreateOperation(ctx, agent); !created) {
    t.Fatalf("create agent_run op: {}", created.error());
  }

  // The same call that found nothing before must now return the operation just queued.
  auto picked = ops->PickQueuedAgentRunOperation(ctx, now);
  if (!picked) t.Fatalf("pick agent_run after enqueue: {}", picked.error());
  if (!picked->has_value()) t.Fatalf("expected agent_run to be picked");
  if ((*picked)->Type != core::OperationType::AgentRun()) {
    t.Fatalf("picked type: got {} want {}", Quote((*picked)->Type.value), Quote("agent_run"));
  }
  if ((*picked)->State != core::OperationState::Running()) {
    t.Fatalf("picked state: got {} want running", Quote((*picked)->State.value));
  }

  // The first pick left the operation running, so it no longer counts as queued and must not be
  // handed out again.
  auto second = ops->PickQueuedAgentRunOperation(ctx, now);
  if (!second) t.Fatalf("second pick: {}", second.error());
  if (second->has_value()) t.Fatalf("expected no second agent_run to pick (already running)");
}

}  // namespace velk::storage_test

// Database checks of the repository and workspace lease stores, through the public interface
// only: each runs in a private schema made by the harness.
#include <chrono>
#include <cstddef>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/check/check.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/error.hpp"
#include "platform/time/time.hpp"
#include "services/core/internal/core/model.hpp"
#include "services/core/internal/storage/checks.hpp"
#include "services/core/internal/storage/harness.hpp"
#include "services/core/internal/storage/pg_store.hpp"
#include "services/core/internal/storage/storage.hpp"

namespace velk::storage_test {

namespace {

// A list of records with field names, in brackets and separated by blanks.
template <typename Record>
std::string formatList(const std::vector<Record>& records) {
  // The blank goes in front of each record but the first: no records give "[]", two records a and
  // b give "[a b]".
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:+}", records[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// The steps build on one row and depend on their order: the two rejected creates come before the
// listing, so a list of exactly one repo also shows that neither of them left a row behind.
void TestPostgresRepoStoreCreatesListsUpdatesAndValidates(check::T& t) {
  auto store = openTestStore(t);
  const Context ctx = Background();
  storage::RepoStore* repos = store->Repos();

  const core::Repo repo{
      .ID = "quillmoor",
      .Name = "QuillMoor",
      .RemoteURL = "ssh://git@example.invalid/velk/quillmoor.git",
      .DefaultBranch = "develop",
      .WorkspaceRoot = "/workspaces/quillmoor",
      .CredentialRef = "credential:velk/quillmoor",
  };
  if (Error err = repos->CreateRepo(ctx, repo)) t.Fatalf("create repo: {}", err);

  if (Error err = repos->CreateRepo(ctx, repo); !Is(err, storage::ErrRepoAlreadyExists)) {
    t.Fatalf("duplicate repo id error: got {} want {}", err, storage::ErrRepoAlreadyExists);
  }

  // Only the ID is set and it is a new one, so the failure must come from the empty fields and not
  // from a duplicate.
  const core::Repo invalid{.ID = "missing-remote"};
  if (Error err = repos->CreateRepo(ctx, invalid); !Is(err, storage::ErrInvalidRepo)) {
    t.Fatalf("required field validation error: got {} want {}", err, storage::ErrInvalidRepo);
  }

  auto got = repos->GetRepo(ctx, repo.ID);
  if (!got) t.Fatalf("get repo: {}", got.error());
  if (*got != repo) t.Fatalf("get repo: got {:+} want {:+}", *got, repo);

  auto list = repos->ListRepos(ctx);
  if (!list) t.Fatalf("list repos: {}", list.error());
  if (list->size() != 1 || (*list)[0] != repo) {
    t.Fatalf("list repos: got {} want [{:+}]", formatList(*list), repo);
  }

  // Changes three fields and empties CredentialRef. Comparing the whole record afterwards shows
  // that an empty string is written too, not taken as "keep the old value".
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
  // A repo that is found by mistake becomes an empty Error, which does not match the sentinel, so
  // that case fails here as well.
  if (const Error err = missing ? Error() : missing.error(); !Is(err, storage::ErrRepoNotFound)) {
    t.Fatalf("missing repo error: got {} want {}", err, storage::ErrRepoNotFound);
  }

  // Copies a record that was just accepted and changes only the ID, so validation passes and the
  // unknown row is what causes the error.
  core::Repo missingUpdate = update;
  missingUpdate.ID = "missing";
  if (Error err = repos->UpdateRepo(ctx, missingUpdate); !Is(err, storage::ErrRepoNotFound)) {
    t.Fatalf("missing update error: got {} want {}", err, storage::ErrRepoNotFound);
  }
}

namespace {

// What one worker saw, in three outcomes: err set when the call failed, ok with a lease when a
// slot was won, and neither when no slot was free.
struct acquireResult {
  std::optional<core::WorkspaceLease> lease;
  bool ok = false;
  Error err;
};

// Results of the workers, with room for all of them so that no worker waits on a reader.
class resultQueue {
 public:
  explicit resultQueue(std::size_t capacity) { items_.reserve(capacity); }

  void push(acquireResult r) {
    const std::lock_guard lock(mu_);
    items_.push_back(std::move(r));
  }
  // Takes the results out under the lock and leaves the queue empty, so a second call returns
  // nothing new.
  std::vector<acquireResult> drain() {
    const std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mu_;
  std::vector<acquireResult> items_;
};

// A released lease must have the expected state and also have lost its expiry; the state alone is
// not enough.
bool releasedWith(const core::WorkspaceLease& lease, const core::WorkspaceState& state) {
  return lease.State == state && !lease.ExpiresAt.has_value();
}

}  // namespace

// Lets eight workers race for two free slots, then releases the slots with different outcomes and
// checks which state each one falls into. The later steps rely on the states left by the earlier
// ones.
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
  // The leases refer to this repo by its ID, so it is stored before them.
  if (Error err = store->Repos()->CreateRepo(ctx, repo)) t.Fatalf("create repo: {}", err);

  storage::WorkspaceLeaseStore* leases = store->WorkspaceLeases();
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

  constexpr int kWorkers = 8;
  // Holds the workers back until they have been started, so that their calls overlap as much as
  // possible and the race is a real one.
  std::latch start(1);
  resultQueue results(kWorkers);
  {
    // Must be declared before the start signal. Locals are destroyed in reverse order, so the
    // latch opens first and the threads are joined after it; the other way round, the joins would
    // wait for workers that are still blocked on the latch.
    std::vector<std::jthread> workers;
    // Releases the workers before they are joined, also when starting one of them throws.
    struct startSignal {
      std::latch& latch;
      ~startSignal() { latch.count_down(); }
    } release{start};
    workers.reserve(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
      // The latch and the queue are captured by reference, which holds because both are declared
      // outside the block that joins the threads.
      workers.emplace_back([&start, &results, leases, ctx, repoID = repo.ID] {
        start.wait();
        auto acquired = leases->AcquireAvailableLease(ctx, repoID, Time::Now().UTC(), 1h);
        acquireResult r;
        // A worker only records its error; the check object is used on the test's own thread,
        // after the joins.
        if (!acquired) {
          r.err = acquired.error();
        } else if (acquired->has_value()) {
          r.lease = std::move(*acquired);
          r.ok = true;
        }
        results.push(std::move(r));
      });
    }
  }  // the start signal is given, then every worker is joined

  std::map<std::string, core::WorkspaceLease> acquired;
  for (acquireResult& r : results.drain()) {
    if (r.err) t.Fatalf("acquire lease: {}", r.err);
    // Finding no free slot is a normal outcome: with eight workers and two slots, six should end
    // here.
    if (!r.ok) continue;
    // Looks before inserting, because emplace would silently keep the first entry and hide a slot
    // that was handed out twice.
    if (acquired.contains(r.lease->ID))
      t.Fatalf("lease {} was acquired more than once", r.lease->ID);
    acquired.emplace(r.lease->ID, *r.lease);
  }
  if (acquired.size() != 2) {
    t.Fatalf("acquired lease count: got {} want {}", acquired.size(), 2);
  }
  for (const auto& [id, lease] : acquired) {
    if (lease.State != core::WorkspaceState::Leased() || !lease.ExpiresAt.has_value()) {
      t.Fatalf("acquired lease state: got {:+}", lease);
    }
  }

  // Success with a clean workspace makes the slot Available again. Below, a failed operation gives
  // Error even though the workspace is clean, and success with a dirty one gives Dirty.
  auto clean =
      leases->ReleaseLease(ctx, "lease-001", {core::OperationState::Succeeded(), /*Dirty=*/false});
  if (!clean) t.Fatalf("release successful lease: {}", clean.error());
  if (!releasedWith(*clean, core::WorkspaceState::Available())) {
    t.Fatalf("released clean lease: got {:+}", *clean);
  }

  auto failed =
      leases->ReleaseLease(ctx, "lease-002", {core::OperationState::Failed(), /*Dirty=*/false});
  if (!failed) t.Fatalf("release failed lease: {}", failed.error());
  if (!releasedWith(*failed, core::WorkspaceState::Error())) {
    t.Fatalf("released failed lease: got {:+}", *failed);
  }

  // At this point lease-001 is Available and lease-002 is in Error, so lease-001 is the only right
  // answer; getting lease-002 would mean that a failed slot is handed out again.
  auto again = leases->AcquireAvailableLease(ctx, repo.ID, Time::Now().UTC(), 1h);
  if (!again) t.Fatalf("reacquire lease: {}", again.error());
  const bool ok = again->has_value();
  // Falls back to an empty lease so that the message below can be formatted even when nothing was
  // acquired.
  const core::WorkspaceLease reacquired = again->value_or(core::WorkspaceLease{});
  if (!ok || reacquired.ID != "lease-001") {
    t.Fatalf("reacquired lease: got {:+} ok={} want lease-001", reacquired, ok);
  }

  auto dirty =
      leases->ReleaseLease(ctx, reacquired.ID, {core::OperationState::Succeeded(), /*Dirty=*/true});
  if (!dirty) t.Fatalf("release dirty lease: {}", dirty.error());
  if (!releasedWith(*dirty, core::WorkspaceState::Dirty())) {
    t.Fatalf("released dirty lease: got {:+}", *dirty);
  }

  // Releasing changes a slot's state but does not remove it: one is now Dirty, the other in Error,
  // and both are still listed.
  auto listed = leases->ListLeases(ctx, repo.ID);
  if (!listed) t.Fatalf("list leases: {}", listed.error());
  if (listed->size() != 2) t.Fatalf("listed leases: got {} want {}", listed->size(), 2);
}

}  // namespace velk::storage_test

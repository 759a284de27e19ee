// Repository and workspace lease stores: the exact texts of rejected input, and the behaviour
// against a real server that the named checks leave open (trimming and NULL credentials, list
// order, release refusals, duplicate slots, and that an acquire never waits on a locked slot).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/postgres/substores.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::storage {
namespace {

using namespace std::chrono_literals;

// Yields a default Error, which tests false, when the call succeeded. That lets failure checks and
// the text after an ASSERT use the same helper whether or not there was an error.
template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Builds a lease without an expiry. name is copied rather than moved because Path reads it again
// after Slot is set: "001" gives Slot "001" and Path "/workspaces/001". RepoID plays no part in
// Path, so equal slot names in two repositories yield the same Path.
core::WorkspaceLease slot(std::string id, std::string repoID, std::string name,
                          core::WorkspaceState state) {
  return core::WorkspaceLease{.ID = std::move(id),
                              .RepoID = std::move(repoID),
                              .Slot = name,
                              .Path = "/workspaces/" + name,
                              .State = std::move(state),
                              .ExpiresAt = std::nullopt};
}

// ---- rejected before any statement: the stores below have no pool ----

TEST(RepoLeaseValidation, NormalizeRepoNamesEveryMissingFieldInOrder) {
  // The full message is compared, so the field order and the ", " separator are part of what
  // callers see. In the last case RemoteURL, Name and WorkspaceRoot are one letter each, so just
  // the two blank fields are reported.
  struct Case {
    const char* name;
    core::Repo repo;
    std::string want;
  };
  const Case cases[] = {
      {"only an id",
       {.ID = "repo-1"},
       "invalid repo: required fields missing: name, remote_url, default_branch, workspace_root"},
      {"empty record",
       {},
       "invalid repo: required fields missing: id, name, remote_url, default_branch, "
       "workspace_root"},
      // No-break space and ideographic space are white space too.
      {"unicode blanks only",
       {.ID = "\u00a0\u3000",
        .Name = "n",
        .RemoteURL = "r",
        .DefaultBranch = "\t",
        .WorkspaceRoot = "w"},
       "invalid repo: required fields missing: id, default_branch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The repo is normalized in the loop, after the trace is set, so a failure inside the call is
    // reported with its case name.
    const Error err = errorOf(normalizeRepo(c.repo));
    EXPECT_TRUE(Is(err, ErrInvalidRepo));
    EXPECT_EQ(err.Message(), c.want);
  }

  // Leading and trailing blanks go from all six fields. CredentialRef is the optional one: an em
  // space between plain spaces trims to an empty string and is accepted, whereas the same content
  // in a required field would be an error.
  auto trimmed = normalizeRepo({.ID = " r ",
                                .Name = "\tName\n",
                                .RemoteURL = " ssh://h/r.git ",
                                .DefaultBranch = " main",
                                .WorkspaceRoot = "/w ",
                                .CredentialRef = " \u2003 "});
  ASSERT_TRUE(trimmed) << errorOf(trimmed).Message();
  EXPECT_EQ(*trimmed, (core::Repo{.ID = "r",
                                  .Name = "Name",
                                  .RemoteURL = "ssh://h/r.git",
                                  .DefaultBranch = "main",
                                  .WorkspaceRoot = "/w",
                                  .CredentialRef = ""}));
}

// Checks two stages in order: the four required fields are trimmed and tested first, then the
// state is matched as given. A caller has to pass a state in its exact spelling, because nothing
// tidies it on the way in.
TEST(RepoLeaseValidation, NormalizeLeaseTrimsFieldsButNotState) {
  // Missing fields are all named, before the state is looked at.
  EXPECT_EQ(errorOf(normalizeLease({.ID = "id", .RepoID = "repo", .Slot = " ", .Path = "\u3000"}))
                .Message(),
            "invalid workspace lease: required fields missing: slot, path");
  // A default lease also has no usable state, yet the message speaks of the fields alone.
  EXPECT_EQ(errorOf(normalizeLease({})).Message(),
            "invalid workspace lease: required fields missing: id, repo_id, slot, path");
  // The state is compared exactly: padding or another case is not a known state.
  EXPECT_EQ(errorOf(normalizeLease(slot("id", "repo", "001", core::WorkspaceState(" leased\n"))))
                .Message(),
            "invalid workspace lease: unsupported state \" leased\\n\"");
  EXPECT_EQ(errorOf(normalizeLease(slot("id", "repo", "001", core::WorkspaceState("Available"))))
                .Message(),
            "invalid workspace lease: unsupported state \"Available\"");

  // An expiry together with the error state is accepted and kept unchanged: normalizing does not
  // tie ExpiresAt to the leased state.
  auto ok = normalizeLease({.ID = " id ",
                            .RepoID = "\trepo",
                            .Slot = "001 ",
                            .Path = " /p ",
                            .State = core::WorkspaceState::Error(),
                            .ExpiresAt = Time::Unix(5, 0)});
  ASSERT_TRUE(ok) << errorOf(ok).Message();
  EXPECT_EQ(*ok, (core::WorkspaceLease{.ID = "id",
                                       .RepoID = "repo",
                                       .Slot = "001",
                                       .Path = "/p",
                                       .State = core::WorkspaceState::Error(),
                                       .ExpiresAt = Time::Unix(5, 0)}));
}

TEST(RepoLeaseValidation, StoresWithoutPoolRejectBadInputWithExactText) {
  // With a null pool there is nothing to run a statement on, so the expected errors have to come
  // from checks made before the pool is needed. A check moved behind a query would break these
  // cases.
  pgRepoStore repos(nullptr);
  pgWorkspaceLeaseStore leases(nullptr);
  const Context ctx = Background();
  const Time now = Time::Now();
  // The second value is the dirty flag. It is false here, so the operation state alone decides the
  // outcome.
  const LeaseRelease succeeded{core::OperationState::Succeeded(), false};

  // The sentinel is held by reference and has to outlive the table. The Error is held by value, as
  // it comes from a temporary Result.
  struct Case {
    const char* name;
    Error err;
    const Sentinel& sentinel;
    std::string want;
  };
  // The store calls run while this table is being built, before the loop below starts. The zero
  // and -1ns lifetimes are the values at and just under the limit, so ttl has to be strictly
  // greater than zero.
  const Case cases[] = {
      {"get repo blank id", errorOf(repos.GetRepo(ctx, " \t")), ErrInvalidRepo,
       "invalid repo: id is required"},
      {"get lease blank id", errorOf(leases.GetLease(ctx, "")), ErrInvalidLease,
       "invalid workspace lease: id is required"},
      {"list leases blank repo", errorOf(leases.ListLeases(ctx, "  ")), ErrInvalidLease,
       "invalid workspace lease: repo_id is required"},
      {"acquire blank repo", errorOf(leases.AcquireAvailableLease(ctx, " ", now, 1h)),
       ErrInvalidLease, "invalid workspace lease: repo_id is required"},
      {"acquire zero ttl", errorOf(leases.AcquireAvailableLease(ctx, "repo", now, 0ns)),
       ErrInvalidLease, "invalid workspace lease: ttl must be positive"},
      {"acquire negative ttl", errorOf(leases.AcquireAvailableLease(ctx, "repo", now, -1ns)),
       ErrInvalidLease, "invalid workspace lease: ttl must be positive"},
      {"release blank id", errorOf(leases.ReleaseLease(ctx, "\n", succeeded)), ErrInvalidLease,
       "invalid workspace lease: id is required"},
      {"release while queued",
       errorOf(leases.ReleaseLease(ctx, "lease", {core::OperationState::Queued(), false})),
       ErrInvalidLease, "invalid workspace lease: unsupported release operation state \"queued\""},
      {"release with empty state", errorOf(leases.ReleaseLease(ctx, "lease", {})), ErrInvalidLease,
       "invalid workspace lease: unsupported release operation state \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two separate promises are checked: the sentinel that code branches on, and the exact text
    // that people read.
    EXPECT_TRUE(Is(c.err, c.sentinel));
    EXPECT_EQ(c.err.Message(), c.want);
  }

  // Dirt wins even over an outcome that is otherwise refused.
  auto dirty = leaseStateForRelease({core::OperationState("bogus"), true});
  // The unknown state "bogus" does not matter once the dirty flag is set. With the flag false, an
  // unsupported state such as queued is refused, as in the table above.
  ASSERT_TRUE(dirty);
  EXPECT_EQ(*dirty, core::WorkspaceState::Dirty());
}

// ---- against the server ----

// Each test gets a schema of its own, migrated by NewPgStore, and drops it at the end.
class RepoLeaseTest : public velk::testing::StoreTest {
 protected:
  RepoStore& repos() { return *store_->Repos(); }
  WorkspaceLeaseStore& leases() { return *store_->WorkspaceLeases(); }
};

// The values carry no outer blanks, so a stored copy compares equal to this constant. Tests that
// need another repository copy it and change the fields they care about.
const core::Repo kRepo{.ID = "repo-a",
                       .Name = "Repo A",
                       .RemoteURL = "ssh://git@example.invalid/velk/repo-a.git",
                       .DefaultBranch = "main",
                       .WorkspaceRoot = "/workspaces/repo-a",
                       .CredentialRef = "credential:velk/repo-a"};

// Follows one padded record through create, read and duplicate create, to show that the trimmed
// form is what reaches the table.
TEST_F(RepoLeaseTest, RepoIsStoredTrimmedAndBlankCredentialBecomesNull) {
  ASSERT_FALSE(repos().CreateRepo(ctx_, {.ID = "  padded\t",
                                         .Name = " Padded ",
                                         .RemoteURL = " ssh://git@example.invalid/p.git",
                                         .DefaultBranch = "main ",
                                         .WorkspaceRoot = "\n/workspaces/p",
                                         .CredentialRef = " \t "}));
  // Asks the table directly, because GetRepo turns NULL into an empty CredentialRef and so cannot
  // show which of the two was stored.
  EXPECT_EQ(countRows("repos WHERE id = 'padded' AND credential_ref IS NULL"), 1);

  // The lookup id is trimmed as well, so a padded id finds the row stored as "padded".
  auto got = repos().GetRepo(ctx_, " padded ");
  ASSERT_TRUE(got) << errorOf(got).Message();
  EXPECT_EQ(*got, (core::Repo{.ID = "padded",
                              .Name = "Padded",
                              .RemoteURL = "ssh://git@example.invalid/p.git",
                              .DefaultBranch = "main",
                              .WorkspaceRoot = "/workspaces/p",
                              .CredentialRef = ""}));

  // A duplicate written with padding is still the same identifier.
  const Error dup = repos().CreateRepo(ctx_, {.ID = "padded ",
                                              .Name = "Other",
                                              .RemoteURL = "r",
                                              .DefaultBranch = "b",
                                              .WorkspaceRoot = "w"});
  // The other fields differ from the first record, so the id alone causes the conflict. The
  // message shows the trimmed id, not the text that was passed in.
  EXPECT_TRUE(Is(dup, ErrRepoAlreadyExists));
  EXPECT_EQ(dup.Message(), "repo already exists: padded");
}

TEST_F(RepoLeaseTest, RepoListIsEmptyThenOrderedById) {
  // An empty table is a successful result holding an empty list, not a not-found error.
  auto empty = repos().ListRepos(ctx_);
  ASSERT_TRUE(empty) << errorOf(empty).Message();
  EXPECT_TRUE(empty->empty());

  // Inserted as b, c, a, so neither insertion order nor its reverse gives the expected a, b, c.
  // The three rows differ in nothing but ID, which also shows that names, remotes and workspace
  // roots may repeat.
  for (const char* id : {"b", "c", "a"}) {
    core::Repo r = kRepo;
    r.ID = id;
    ASSERT_FALSE(repos().CreateRepo(ctx_, r));
  }
  auto listed = repos().ListRepos(ctx_);
  ASSERT_TRUE(listed) << errorOf(listed).Message();
  std::vector<std::string> ids;
  for (const core::Repo& r : *listed) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*listed)[0].CredentialRef, kRepo.CredentialRef);
}

TEST_F(RepoLeaseTest, RepoUpdateOfUnknownIdWritesNothing) {
  // An existing row is needed here: an update that ignored the id would rename it, and the count
  // of 'changed' rows below would no longer be 0.
  ASSERT_FALSE(repos().CreateRepo(ctx_, kRepo));
  core::Repo other = kRepo;
  other.ID = " nope ";
  other.Name = "changed";
  const Error err = repos().UpdateRepo(ctx_, other);
  EXPECT_TRUE(Is(err, ErrRepoNotFound));
  EXPECT_EQ(err.Message(), "repo not found: nope");
  // Zero covers both ways to go wrong: a new row inserted for "nope", and repo-a overwritten.
  EXPECT_EQ(countRows("repos WHERE name = 'changed'"), 0);

  const Error missing = errorOf(repos().GetRepo(ctx_, "nope"));
  EXPECT_TRUE(Is(missing, ErrRepoNotFound));
  EXPECT_EQ(missing.Message(), "repo not found: nope");
}

TEST_F(RepoLeaseTest, SaveLeaseRefusesDuplicateIdOrSlot) {
  // No repository is created first, and the save still succeeds: a lease may name a repository
  // that has no row.
  ASSERT_FALSE(leases().SaveLease(
      ctx_, slot("lease-001", "repo-a", "001", core::WorkspaceState::Available())));

  struct Case {
    const char* name;
    core::WorkspaceLease lease;
    std::string want;
  };
  // Each case breaks one rule alone. The first has a new id but a taken repository and slot pair,
  // the second a taken id with a free pair. The error names the id being saved, so the first
  // reports lease-x and not lease-001, which holds the slot.
  const Case cases[] = {
      {"same repository and slot",
       slot("lease-x", "repo-a", "001", core::WorkspaceState::Available()),
       "workspace lease already exists: lease-x"},
      {"same id", slot(" lease-001 ", "repo-b", "009", core::WorkspaceState::Dirty()),
       "workspace lease already exists: lease-001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = leases().SaveLease(ctx_, c.lease);
    EXPECT_TRUE(Is(err, ErrLeaseAlreadyExists));
    EXPECT_EQ(err.Message(), c.want);
  }
  // The same slot name under another repository is a different slot.
  EXPECT_FALSE(leases().SaveLease(
      ctx_, slot("lease-b1", "repo-b", "001", core::WorkspaceState::Available())));
  // The two rows are lease-001 and lease-b1, so the refused saves left nothing behind.
  EXPECT_EQ(countRows("workspace_leases"), 2);
}

TEST_F(RepoLeaseTest, AcquireTakesFirstAvailableSlotAndStampsExpiry) {
  // The rows are picked to mislead a wrong query: 001 and 002 come earlier but are in error and
  // dirty, and slot 000 sorts first of all but belongs to repo-b. That leaves 003, then 004, for
  // repo-a.
  for (const auto& l : {slot("l-3", "repo-a", "003", core::WorkspaceState::Available()),
                        slot("l-1", "repo-a", "001", core::WorkspaceState::Error()),
                        slot("l-2", "repo-a", "002", core::WorkspaceState::Dirty()),
                        slot("l-4", "repo-a", "004", core::WorkspaceState::Available()),
                        slot("b-1", "repo-b", "000", core::WorkspaceState::Available())}) {
    ASSERT_FALSE(leases().SaveLease(ctx_, l)) << l.ID;
  }

  // Given in another zone and at whole microseconds, so that it reads back exactly.
  const Time now = Time::Unix(1'750'000'000, 123'456'000, 2 * 3600);
  auto first = leases().AcquireAvailableLease(ctx_, " repo-a ", now, 90s);
  ASSERT_TRUE(first) << errorOf(first).Message();
  // There are two layers to check: the Result says whether the call worked, and the optional
  // inside says whether a slot was found. Reading the lease needs both.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->ID, "l-3");
  EXPECT_EQ((*first)->State, core::WorkspaceState::Leased());
  ASSERT_TRUE((*first)->ExpiresAt.has_value());
  // Expiry is the caller's now plus the ttl, not the server's clock: 1,750,000,000 s plus 90 s is
  // 1,750,000,090 s, with the 123,456 microseconds kept. Equal compares the instant, as the value
  // may come back in another zone.
  EXPECT_TRUE((*first)->ExpiresAt->Equal(now.Add(90s))) << (*first)->ExpiresAt->String();

  auto second = leases().AcquireAvailableLease(ctx_, "repo-a", now, 1h);
  ASSERT_TRUE(second && second->has_value()) << errorOf(second).Message();
  EXPECT_EQ((*second)->ID, "l-4");

  // Nothing available is an ordinary answer, not an error.
  auto none = leases().AcquireAvailableLease(ctx_, "repo-a", now, 1h);
  ASSERT_TRUE(none) << errorOf(none).Message();
  EXPECT_FALSE(none->has_value());
  // A repository without leases gets the same empty answer as one whose slots are all taken.
  auto unknown = leases().AcquireAvailableLease(ctx_, "no-such-repo", now, 1h);
  ASSERT_TRUE(unknown) << errorOf(unknown).Message();
  EXPECT_FALSE(unknown->has_value());

  auto listed = leases().ListLeases(ctx_, "repo-a");
  ASSERT_TRUE(listed) << errorOf(listed).Message();
  std::vector<std::string> ids;
  for (const auto& l : *listed) ids.push_back(l.ID);
  // Leased, dirty and error slots are listed too. The rows were saved as l-3, l-1, l-2, l-4, so
  // the expected order cannot come from insertion.
  EXPECT_EQ(ids, (std::vector<std::string>{"l-1", "l-2", "l-3", "l-4"}));
}

TEST_F(RepoLeaseTest, ReleaseRefusesSlotsThatAreNotLeased) {
  ASSERT_FALSE(leases().SaveLease(
      ctx_, slot("lease-001", "repo-a", "001", core::WorkspaceState::Available())));
  const LeaseRelease succeeded{core::OperationState::Succeeded(), false};

  // The current state is part of the refusal text, which tells the caller why the slot could not
  // be released.
  const Error available = errorOf(leases().ReleaseLease(ctx_, "lease-001", succeeded));
  EXPECT_TRUE(Is(available, ErrInvalidLease));
  EXPECT_EQ(available.Message(),
            "invalid workspace lease: lease lease-001 is available, not leased");

  const Error unknown = errorOf(leases().ReleaseLease(ctx_, " nope ", succeeded));
  EXPECT_TRUE(Is(unknown, ErrLeaseNotFound));
  EXPECT_EQ(unknown.Message(), "workspace lease not found: nope");

  // A second release of the same lease does not overwrite the first.
  auto acquired = leases().AcquireAvailableLease(ctx_, "repo-a", Time::Now(), 1h);
  ASSERT_TRUE(acquired && acquired->has_value()) << errorOf(acquired).Message();
  // The dirty flag decides the new state even though the operation failed. Release also clears the
  // expiry set by the acquire.
  auto dirty = leases().ReleaseLease(ctx_, "lease-001", {core::OperationState::Failed(), true});
  ASSERT_TRUE(dirty) << errorOf(dirty).Message();
  EXPECT_EQ(dirty->State, core::WorkspaceState::Dirty());
  EXPECT_FALSE(dirty->ExpiresAt.has_value());
  const Error again = errorOf(leases().ReleaseLease(ctx_, "lease-001", succeeded));
  EXPECT_EQ(again.Message(), "invalid workspace lease: lease lease-001 is dirty, not leased");
  // Reads the row again, since the refusal text alone would not prove that the stored state stayed
  // dirty.
  auto stored = leases().GetLease(ctx_, "lease-001");
  ASSERT_TRUE(stored) << errorOf(stored).Message();
  EXPECT_EQ(stored->State, core::WorkspaceState::Dirty());
}

// A slot locked by another session is skipped, never waited for: with a deadline on the
// acquire, waiting would surface as a deadline error.
TEST_F(RepoLeaseTest, AcquireDoesNotWaitBehindLockedSlots) {
  for (const auto& l : {slot("lease-001", "repo-a", "001", core::WorkspaceState::Available()),
                        slot("lease-002", "repo-a", "002", core::WorkspaceState::Available())}) {
    ASSERT_FALSE(leases().SaveLease(ctx_, l));
  }
  // The locks have to belong to another session, because a session is not blocked by its own row
  // locks. Opening with the schema's DSN makes this pool see the same tables as the store.
  auto other = pg::Pool::Open(schema_.DSN());
  ASSERT_TRUE(other) << errorOf(other).Message();

  // Each call gets its own 10 s, so time spent earlier does not count against it. The lock holder
  // and the acquire run on one thread, so without a deadline an acquire that waited would hang the
  // test for good.
  const auto acquire = [&] {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto got = leases().AcquireAvailableLease(ctx, "repo-a", Time::Now(), 1h);
    cancel();
    return got;
  };
  // FOR UPDATE keeps the row locked until tx ends. Scanning the id back confirms that a row
  // matched, since locking nothing would let the test pass for the wrong reason. A failed ASSERT
  // leaves this lambda, not the test around it.
  const auto lock = [&](pg::Tx& tx, const char* id) {
    std::string locked;
    const Error err =
        tx.QueryRow(ctx_, "SELECT id FROM workspace_leases WHERE id=$1 FOR UPDATE", {id})
            .Scan({&locked});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(locked, id);
  };

  {
    auto tx = (*other)->Begin(ctx_);
    ASSERT_TRUE(tx) << errorOf(tx).Message();
    lock(*tx, "lease-001");
    lock(*tx, "lease-002");
    // Both rows are still marked available in the table, but locked ones are passed over, so the
    // answer is the ordinary empty one and not an error.
    auto none = acquire();
    ASSERT_TRUE(none) << errorOf(none).Message();
    EXPECT_FALSE(none->has_value());
  }  // rolled back: both slots free again

  {
    auto tx = (*other)->Begin(ctx_);
    ASSERT_TRUE(tx) << errorOf(tx).Message();
    lock(*tx, "lease-001");
    // lease-001 would come first if it were free. The acquire moves on to lease-002 and finishes
    // while the other transaction is still open.
    auto got = acquire();
    ASSERT_TRUE(got) << errorOf(got).Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->ID, "lease-002");
  }

  // The second transaction has ended too, so lease-001 can be taken again, while lease-002 stays
  // leased. Being skipped under a lock has not changed the state of lease-001.
  auto last = acquire();
  ASSERT_TRUE(last && last->has_value()) << errorOf(last).Message();
  EXPECT_EQ((*last)->ID, "lease-001");
}

}  // namespace
}  // namespace velk::storage

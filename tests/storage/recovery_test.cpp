// Recovery of dead workers' claims, batch claims and wake-ups, against the real server: expired
// leases reclaimed once, renewals racing reclaims, fenced releases after a slot changed hands,
// stale operations failed once and never overwritten by a late success, batch picks by
// concurrent callers, and a waiter that wakes on a submission, on a lost connection and when its
// context ends.
#include <algorithm>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/migrate/migration_apply.hpp"
#include "storage/postgres/substores.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/migration_texts.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/recovery.hpp"

namespace velk::storage {

// tests/storage/testdata/00002_recovery_previous.sql, the recovery migration as first released,
// embedded at build time (tests/storage/CMakeLists.txt).
std::string_view PreviousRecoveryMigration() noexcept;

namespace {

using velk::testing::errorOf;
using velk::testing::startSignal;

using namespace std::chrono_literals;

const Time kBase = Time::Unix(1'700'000'000, 0);

Time at(std::chrono::milliseconds offset) {
  return kBase.Add(offset);
}

// ---- rejected before any statement: the stores below have no pool ----

TEST(RecoveryValidation, RejectsBadInputBeforeAnyStatement) {
  pgWorkspaceLeaseStore leases(nullptr);
  pgOperationStore ops(nullptr);
  const Context ctx = Background();
  const HeldLease blank{.Lease = {.ID = " \t"}, .Generation = 1};
  const HeldLease held{.Lease = {.ID = "lease-1"}, .Generation = 1};
  const LeaseRelease done{.OperationState = core::OperationState::Succeeded()};

  struct Case {
    const char* name;
    Error err;
    const Sentinel* want;
    std::string text;
  };
  const Case cases[] = {
      {"renew blank id", errorOf(leases.RenewLease(ctx, " ", kBase, 1min)), &ErrInvalidLease,
       "invalid workspace lease: id is required"},
      {"renew zero ttl", errorOf(leases.RenewLease(ctx, "lease-1", kBase, 0s)), &ErrInvalidLease,
       "invalid workspace lease: ttl must be positive"},
      {"renew held blank id", errorOf(leases.RenewHeldLease(ctx, blank, kBase, 1min)),
       &ErrInvalidLease, "invalid workspace lease: id is required"},
      {"renew held negative ttl", errorOf(leases.RenewHeldLease(ctx, held, kBase, -1s)),
       &ErrInvalidLease, "invalid workspace lease: ttl must be positive"},
      {"acquire held blank repo", errorOf(leases.AcquireHeldLease(ctx, "\n", kBase, 1min)),
       &ErrInvalidLease, "invalid workspace lease: repo_id is required"},
      {"acquire held zero ttl", errorOf(leases.AcquireHeldLease(ctx, "repo-a", kBase, 0s)),
       &ErrInvalidLease, "invalid workspace lease: ttl must be positive"},
      {"reclaim zero limit", errorOf(leases.ReclaimExpiredLeases(ctx, kBase, 0)), &ErrInvalidLease,
       "invalid workspace lease: limit must be positive"},
      {"release held blank id", errorOf(leases.ReleaseHeldLease(ctx, blank, done)),
       &ErrInvalidLease, "invalid workspace lease: id is required"},
      {"release held running",
       errorOf(
           leases.ReleaseHeldLease(ctx, held, {.OperationState = core::OperationState::Running()})),
       &ErrInvalidLease,
       "invalid workspace lease: unsupported release operation state \"running\""},
      {"pick zero", errorOf(ops.PickQueuedOperations(ctx, kBase, 0)), &ErrInvalidOperation,
       "invalid operation: limit must be positive"},
      {"pick agent runs negative", errorOf(ops.PickQueuedAgentRunOperations(ctx, kBase, -1)),
       &ErrInvalidOperation, "invalid operation: limit must be positive"},
      {"list stale zero", errorOf(ops.ListStaleOperations(ctx, kBase, 0)), &ErrInvalidOperation,
       "invalid operation: limit must be positive"},
      {"fail stale zero", errorOf(ops.FailStaleOperations(ctx, kBase, kBase, 0)),
       &ErrInvalidOperation, "invalid operation: limit must be positive"},
      {"heartbeat blank id", ops.HeartbeatOperation(ctx, " \t", kBase), &ErrInvalidOperation,
       "invalid operation: id is required"},
      {"heartbeat batch blank id",
       errorOf(ops.HeartbeatOperations(ctx, std::vector<std::string>{"op-1", " "}, kBase)),
       &ErrInvalidOperation, "invalid operation: id is required"},
      {"give back blank id", errorOf(ops.GiveBackOperation(ctx, "\n", kBase)), &ErrInvalidOperation,
       "invalid operation: id is required"},
      {"give back batch blank id",
       errorOf(ops.GiveBackOperations(ctx, std::vector<std::string>{""}, kBase)),
       &ErrInvalidOperation, "invalid operation: id is required"},
      {"list dirty blank repo", errorOf(leases.ListDirtyLeases(ctx, " ", 10)), &ErrInvalidLease,
       "invalid workspace lease: repo_id is required"},
      {"list dirty zero", errorOf(leases.ListDirtyLeases(ctx, "repo-a", 0)), &ErrInvalidLease,
       "invalid workspace lease: limit must be positive"},
      {"mark cleaned blank id", errorOf(leases.MarkLeaseCleaned(ctx, "\n", kBase)),
       &ErrInvalidLease, "invalid workspace lease: id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(c.err, *c.want)) << c.err.Message();
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

// ---- against the server ----

// A schema with both migrations and the repository "repo-a".
class RecoveryTest : public velk::testing::StoreTest {
 protected:
  void SetUp() override {
    velk::testing::StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(store_->ApplyMigration(ctx_, RecoveryMigration()));
    ASSERT_FALSE(store_->Repos()->CreateRepo(ctx_, {.ID = "repo-a",
                                                    .Name = "Repo A",
                                                    .RemoteURL = "ssh://example.invalid/a.git",
                                                    .DefaultBranch = "main",
                                                    .WorkspaceRoot = "/workspaces/a"}));
  }

  LeaseRecoveryStore& recovery() { return *store_->LeaseRecovery(); }
  WorkspaceLeaseStore& leases() { return *store_->WorkspaceLeases(); }
  OperationQueueStore& queue() { return *store_->OperationQueue(); }
  OperationHeartbeatStore& heartbeats() { return *store_->OperationHeartbeats(); }
  LeaseCleaningStore& cleaning() { return *store_->LeaseCleaning(); }
  OperationStore& ops() { return *store_->Operations(); }

  void saveSlot(const std::string& id, core::WorkspaceState state,
                std::optional<Time> expires = std::nullopt) {
    const Error err = leases().SaveLease(ctx_, {.ID = id,
                                                .RepoID = "repo-a",
                                                .Slot = id,
                                                .Path = "/workspaces/" + id,
                                                .State = std::move(state),
                                                .ExpiresAt = expires});
    ASSERT_FALSE(err) << err.Message();
  }

  core::WorkspaceLease mustGet(const std::string& id) {
    auto lease = leases().GetLease(ctx_, id);
    EXPECT_TRUE(lease) << errorOf(lease).Message();
    return lease ? *lease : core::WorkspaceLease{};
  }

  // `n` queued operations "op-0000".. created in id order, one millisecond apart.
  void seedQueued(int n, const std::string& typeExpr = "'clone'") {
    auto seeded = schema_.admin().Exec(
        ctx_,
        fmt::format("INSERT INTO \"{}\".operations (id, repo_id, type, state, created_by, "
                    "created_at, updated_at) "
                    "SELECT format('op-%s', lpad(i::text, 4, '0')), 'repo-a', {}, 'queued', "
                    "'seed', $1::timestamptz + i * interval '1 millisecond', $1 "
                    "FROM generate_series(0, {}) AS i",
                    schema_.name(), typeExpr, n - 1),
        {kBase});
    ASSERT_TRUE(seeded) << errorOf(seeded).Message();
    ASSERT_EQ(*seeded, n);
  }

  void adminExec(const std::string& sql) {
    auto r = schema_.admin().Exec(ctx_, sql);
    ASSERT_TRUE(r) << errorOf(r).Message();
  }
};

TEST_F(RecoveryTest, RecoveryMigrationIsRepeatableAndEveryAcquireMakesANewGeneration) {
  ASSERT_FALSE(store_->ApplyMigration(ctx_, RecoveryMigration()));
  saveSlot("s1", core::WorkspaceState::Available());

  auto first = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1min);
  ASSERT_TRUE(first && first->has_value()) << errorOf(first).Message();
  EXPECT_EQ((*first)->Lease.State, core::WorkspaceState::Leased());
  EXPECT_EQ((*first)->Lease.ExpiresAt, at(1min));
  ASSERT_TRUE(
      leases().ReleaseLease(ctx_, "s1", {.OperationState = core::OperationState::Failed()}));
  adminExec(fmt::format("UPDATE \"{}\".workspace_leases SET state='available'", schema_.name()));

  // The acquire of the lease contract, unchanged, moves the generation on as well.
  auto plain = leases().AcquireAvailableLease(ctx_, "repo-a", kBase, 1min);
  ASSERT_TRUE(plain && plain->has_value()) << errorOf(plain).Message();
  ASSERT_TRUE(
      leases().ReleaseLease(ctx_, "s1", {.OperationState = core::OperationState::Succeeded()}));

  auto third = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1min);
  ASSERT_TRUE(third && third->has_value()) << errorOf(third).Message();
  EXPECT_EQ((*third)->Generation, (*first)->Generation + 2);

  // Nothing available: no lease and no error.
  auto none = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1min);
  ASSERT_TRUE(none) << errorOf(none).Message();
  EXPECT_FALSE(none->has_value());
}

TEST_F(RecoveryTest, RenewExtendsAHeldLeaseAndRefusesOneNoLongerHeld) {
  saveSlot("held", core::WorkspaceState::Leased(), at(10s));
  saveSlot("expired", core::WorkspaceState::Leased(), at(-1ms));
  saveSlot("at-expiry", core::WorkspaceState::Leased(), at(0ms));
  saveSlot("free", core::WorkspaceState::Available());
  saveSlot("dirty", core::WorkspaceState::Dirty());

  auto renewed = recovery().RenewLease(ctx_, " held ", kBase, 5min);
  ASSERT_TRUE(renewed) << errorOf(renewed).Message();
  EXPECT_EQ(renewed->ExpiresAt, at(5min));
  EXPECT_EQ(mustGet("held").ExpiresAt, at(5min));

  struct Case {
    const char* id;
    const Sentinel* want;
    std::string text;
  };
  const Case cases[] = {
      {"expired", &ErrLeaseNotHeld,
       fmt::format("workspace lease not held: lease expired expired at {}", at(-1ms))},
      // Expiry is at or before now: the same instant counts as expired, as for the reclaim.
      {"at-expiry", &ErrLeaseNotHeld,
       fmt::format("workspace lease not held: lease at-expiry expired at {}", at(0ms))},
      {"free", &ErrLeaseNotHeld, "workspace lease not held: lease free is available, not leased"},
      {"dirty", &ErrLeaseNotHeld, "workspace lease not held: lease dirty is dirty, not leased"},
      {"nope", &ErrLeaseNotFound, "workspace lease not found: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const bool exists = c.want != &ErrLeaseNotFound;
    const core::WorkspaceLease before = exists ? mustGet(c.id) : core::WorkspaceLease{};
    const Error err = errorOf(recovery().RenewLease(ctx_, c.id, kBase, 5min));
    EXPECT_TRUE(Is(err, *c.want)) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
    if (exists) {
      EXPECT_EQ(mustGet(c.id), before) << "a refusal changed it";
    }
  }
}

// Twelve leases, eight of them past their expiry, and eight reclaimers taking three at a time:
// every expired lease is reclaimed by exactly one call and ends dirty without an expiry; the
// others stay leased; each call returns its leases earliest expiry first.
TEST_F(RecoveryTest, ExpiredLeasesReclaimedOnceAcrossConcurrentReclaimers) {
  std::set<std::string> expired;
  for (int i = 0; i < 12; ++i) {
    const std::string id = fmt::format("s{:02}", i);
    // Expiries out of id order; the first eight are before kBase, one of them exactly at it.
    const auto offset =
        i < 8 ? -std::chrono::milliseconds((i * 5) % 8) : std::chrono::milliseconds(i);
    saveSlot(id, core::WorkspaceState::Leased(), at(offset));
    if (i < 8) expired.insert(id);
  }
  saveSlot("free", core::WorkspaceState::Available());

  constexpr int kReclaimers = 8;
  std::vector<std::vector<std::vector<core::WorkspaceLease>>> calls(kReclaimers);
  std::vector<Error> errors(kReclaimers);
  std::latch start(1);
  {
    std::vector<std::jthread> reclaimers;
    const startSignal go{start};
    for (int w = 0; w < kReclaimers; ++w) {
      reclaimers.emplace_back([&, w] {
        start.wait();
        for (;;) {
          auto got = recovery().ReclaimExpiredLeases(ctx_, kBase, 3);
          if (!got) {
            errors[w] = got.error();
            return;
          }
          if (got->empty()) return;
          calls[w].push_back(std::move(*got));
        }
      });
    }
  }

  std::multiset<std::string> reclaimed;
  for (int w = 0; w < kReclaimers; ++w) {
    EXPECT_FALSE(errors[w]) << errors[w].Message();
    for (const auto& batch : calls[w]) {
      EXPECT_LE(batch.size(), 3u);
      for (const core::WorkspaceLease& l : batch) {
        reclaimed.insert(l.ID);
        EXPECT_EQ(l.State, core::WorkspaceState::Dirty());
        EXPECT_FALSE(l.ExpiresAt.has_value());
      }
    }
  }
  EXPECT_EQ(std::set<std::string>(reclaimed.begin(), reclaimed.end()), expired);
  EXPECT_EQ(reclaimed.size(), expired.size()) << "a lease was reclaimed twice";
  for (int i = 0; i < 12; ++i) {
    const std::string id = fmt::format("s{:02}", i);
    EXPECT_EQ(mustGet(id).State,
              i < 8 ? core::WorkspaceState::Dirty() : core::WorkspaceState::Leased())
        << id;
  }
  EXPECT_EQ(mustGet("free").State, core::WorkspaceState::Available());

  // Order within one call, without competition: earliest expiry first, ties by id.
  for (const char* id : {"o-b", "o-a", "o-c"}) {
    saveSlot(id, core::WorkspaceState::Leased(), std::string(id) == "o-c" ? at(-2s) : at(-1s));
  }
  auto ordered = recovery().ReclaimExpiredLeases(ctx_, kBase, 10);
  ASSERT_TRUE(ordered) << errorOf(ordered).Message();
  std::vector<std::string> ids;
  for (const auto& l : *ordered) ids.push_back(l.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"o-c", "o-a", "o-b"}));
}

// A holder renewing at the last moment and a reclaimer that already sees the lease expired,
// started together, many times over: in every round exactly one of them wins, and the slot is
// left as the winner made it.
TEST_F(RecoveryTest, RenewalRacingReclaimHasOneWinner) {
  constexpr int kRounds = 40;
  int renewals = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string id = fmt::format("race-{:02}", round);
    saveSlot(id, core::WorkspaceState::Leased(), at(0ms));
    Result<core::WorkspaceLease> renewed = std::unexpected(Error());
    Result<std::vector<core::WorkspaceLease>> reclaimed = std::unexpected(Error());
    std::latch start(1);
    {
      std::jthread holder([&] {
        start.wait();
        renewed = recovery().RenewLease(ctx_, id, at(-1ms), 1h);
      });
      std::jthread reclaimer([&] {
        start.wait();
        reclaimed = recovery().ReclaimExpiredLeases(ctx_, at(1ms), 100);
      });
      // Destroyed before the threads are joined.
      const startSignal go{start};
    }
    ASSERT_TRUE(reclaimed) << errorOf(reclaimed).Message();
    const bool reclaimWon = reclaimed->size() == 1;
    EXPECT_LE(reclaimed->size(), 1u);
    if (renewed) {
      ++renewals;
      EXPECT_FALSE(reclaimWon) << "both the renewal and the reclaim succeeded";
      EXPECT_EQ(mustGet(id).State, core::WorkspaceState::Leased());
      EXPECT_EQ(mustGet(id).ExpiresAt, at(-1ms).Add(1h));
    } else {
      EXPECT_TRUE(Is(renewed.error(), ErrLeaseNotHeld)) << renewed.error().Message();
      EXPECT_TRUE(reclaimWon) << "neither the renewal nor the reclaim succeeded";
      EXPECT_EQ(mustGet(id).State, core::WorkspaceState::Dirty());
    }
    // Later rounds must not find this slot expired.
    if (renewed) {
      const LeaseRelease done{.OperationState = core::OperationState::Succeeded()};
      ASSERT_TRUE(leases().ReleaseLease(ctx_, id, done));
    }
  }
  RecordProperty("renewals_won", renewals);
}

// The fenced release against the two ways a slot changes hands under a holder: reclaimed and
// acquired again while the holder was silent, and released by the holder itself then acquired
// again before the holder retries its release. The stale holder is refused and the new holder
// keeps the slot; the unfenced release of the lease contract still behaves as it always did.
TEST_F(RecoveryTest, StaleHolderCannotReleaseOrRenewTheNewHoldersLease) {
  saveSlot("s1", core::WorkspaceState::Available());
  const LeaseRelease done{.OperationState = core::OperationState::Succeeded()};

  auto a = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1s);
  ASSERT_TRUE(a && a->has_value()) << errorOf(a).Message();
  const HeldLease stale = **a;

  // A went silent: its lease expired and was reclaimed, the slot cleaned, and B took it through
  // the acquire of the lease contract.
  auto reclaimed = recovery().ReclaimExpiredLeases(ctx_, at(2s), 10);
  ASSERT_TRUE(reclaimed && reclaimed->size() == 1) << errorOf(reclaimed).Message();
  ASSERT_TRUE(cleaning().MarkLeaseCleaned(ctx_, "s1", at(2s)));
  auto b = leases().AcquireAvailableLease(ctx_, "repo-a", at(2s), 1h);
  ASSERT_TRUE(b && b->has_value()) << errorOf(b).Message();

  const Error release = errorOf(recovery().ReleaseHeldLease(ctx_, stale, done));
  EXPECT_TRUE(Is(release, ErrLeaseNotHeld)) << release.Message();
  EXPECT_EQ(release.Message(),
            fmt::format("workspace lease not held: lease s1 was acquired again (generation {}, "
                        "held {})",
                        stale.Generation + 1, stale.Generation));
  const Error renew = errorOf(recovery().RenewHeldLease(ctx_, stale, at(2s), 1h));
  EXPECT_TRUE(Is(renew, ErrLeaseNotHeld)) << renew.Message();
  EXPECT_EQ(mustGet("s1"), **b) << "the new holder lost its slot";

  // A fenced renewal by the current holder works and keeps the generation.
  const HeldLease current{.Lease = **b, .Generation = stale.Generation + 1};
  auto renewed = recovery().RenewHeldLease(ctx_, current, at(3s), 1h);
  ASSERT_TRUE(renewed) << errorOf(renewed).Message();
  EXPECT_EQ(renewed->Generation, current.Generation);
  EXPECT_EQ(renewed->Lease.ExpiresAt, at(3s).Add(1h));

  // B releases, C acquires, and B retries the release it believes timed out.
  ASSERT_TRUE(recovery().ReleaseHeldLease(ctx_, *renewed, done));
  auto c = recovery().AcquireHeldLease(ctx_, "repo-a", at(4s), 1h);
  ASSERT_TRUE(c && c->has_value()) << errorOf(c).Message();
  const Error retried = errorOf(recovery().ReleaseHeldLease(ctx_, *renewed, done));
  EXPECT_TRUE(Is(retried, ErrLeaseNotHeld)) << retried.Message();
  EXPECT_EQ(mustGet("s1"), (*c)->Lease);

  // The holder's own release goes through, also after its expiry when nobody reclaimed it.
  auto released = recovery().ReleaseHeldLease(
      ctx_, **c, {.OperationState = core::OperationState::Failed(), .Dirty = true});
  ASSERT_TRUE(released) << errorOf(released).Message();
  EXPECT_EQ(released->State, core::WorkspaceState::Dirty());
  EXPECT_FALSE(released->ExpiresAt.has_value());
  const Error again = errorOf(recovery().ReleaseHeldLease(ctx_, **c, done));
  EXPECT_EQ(again.Message(), "workspace lease not held: lease s1 is dirty, not leased");
  const Error missing =
      errorOf(recovery().ReleaseHeldLease(ctx_, {.Lease = {.ID = "nope"}, .Generation = 1}, done));
  EXPECT_TRUE(Is(missing, ErrLeaseNotFound)) << missing.Message();
}

// Slots made dirty by a reclaim and by a dirty release come back once cleaned: listed per
// repository, longest dirty first, and made available from "dirty" only. A cleaner that
// listed a slot which another cleaner returned meanwhile, and which a worker then acquired, is
// refused: the slot is never made available under its holder.
TEST_F(RecoveryTest, DirtySlotsAreListedAndComeBackOnceCleaned) {
  ASSERT_FALSE(store_->Repos()->CreateRepo(ctx_, {.ID = "repo-b",
                                                  .Name = "Repo B",
                                                  .RemoteURL = "ssh://example.invalid/b.git",
                                                  .DefaultBranch = "main",
                                                  .WorkspaceRoot = "/workspaces/b"}));
  // Made dirty in this order, which is not the order of their ids.
  saveSlot("s3", core::WorkspaceState::Dirty());
  saveSlot("s1", core::WorkspaceState::Leased(), at(-1s));
  ASSERT_TRUE(recovery().ReclaimExpiredLeases(ctx_, kBase, 10));
  saveSlot("s2", core::WorkspaceState::Available());
  auto taken = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1min);
  ASSERT_TRUE(taken && taken->has_value()) << errorOf(taken).Message();
  ASSERT_TRUE(recovery().ReleaseHeldLease(
      ctx_, **taken, {.OperationState = core::OperationState::Failed(), .Dirty = true}));
  saveSlot("s4", core::WorkspaceState::Leased(), at(1h));
  saveSlot("s5", core::WorkspaceState::Error());
  ASSERT_FALSE(leases().SaveLease(ctx_, {.ID = "b1",
                                         .RepoID = "repo-b",
                                         .Slot = "b1",
                                         .Path = "/workspaces/b1",
                                         .State = core::WorkspaceState::Dirty()}));

  const auto ids = [](const std::vector<core::WorkspaceLease>& leases) {
    std::vector<std::string> out;
    for (const auto& l : leases) out.push_back(l.ID);
    return out;
  };
  auto dirty = cleaning().ListDirtyLeases(ctx_, " repo-a ", 10);
  ASSERT_TRUE(dirty) << errorOf(dirty).Message();
  EXPECT_EQ(ids(*dirty), (std::vector<std::string>{"s3", "s1", "s2"}));
  for (const auto& l : *dirty) EXPECT_EQ(l.State, core::WorkspaceState::Dirty());
  auto first = cleaning().ListDirtyLeases(ctx_, "repo-a", 1);
  ASSERT_TRUE(first) << errorOf(first).Message();
  EXPECT_EQ(ids(*first), std::vector<std::string>{"s3"});

  auto cleaned = cleaning().MarkLeaseCleaned(ctx_, " s3 ", kBase);
  ASSERT_TRUE(cleaned) << errorOf(cleaned).Message();
  EXPECT_EQ(cleaned->State, core::WorkspaceState::Available());
  EXPECT_FALSE(cleaned->ExpiresAt.has_value());
  EXPECT_EQ(mustGet("s3"), *cleaned);
  auto rest = cleaning().ListDirtyLeases(ctx_, "repo-a", 10);
  ASSERT_TRUE(rest) << errorOf(rest).Message();
  EXPECT_EQ(ids(*rest), (std::vector<std::string>{"s1", "s2"}));

  // Two cleaners listed s1; the second returns it, a worker acquires it, the first is late.
  ASSERT_TRUE(cleaning().MarkLeaseCleaned(ctx_, "s1", kBase));
  auto holder = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1min);
  ASSERT_TRUE(holder && holder->has_value()) << errorOf(holder).Message();
  ASSERT_EQ((*holder)->Lease.ID, "s1");

  struct Case {
    const char* id;
    const Sentinel* want;
    std::string text;
  };
  const Case refused[] = {
      {"s1", &ErrInvalidLease, "invalid workspace lease: lease s1 is leased, not dirty"},
      {"s3", &ErrInvalidLease, "invalid workspace lease: lease s3 is available, not dirty"},
      {"s5", &ErrInvalidLease, "invalid workspace lease: lease s5 is error, not dirty"},
      {"nope", &ErrLeaseNotFound, "workspace lease not found: nope"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.id);
    const bool exists = c.want != &ErrLeaseNotFound;
    const core::WorkspaceLease before = exists ? mustGet(c.id) : core::WorkspaceLease{};
    const Error err = errorOf(cleaning().MarkLeaseCleaned(ctx_, c.id, kBase));
    EXPECT_TRUE(Is(err, *c.want)) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
    if (exists) {
      EXPECT_EQ(mustGet(c.id), before) << "a refusal changed it";
    }
  }
  EXPECT_EQ(mustGet("s1"), (*holder)->Lease) << "the holder lost its slot";

  auto other = cleaning().ListDirtyLeases(ctx_, "repo-b", 10);
  ASSERT_TRUE(other) << errorOf(other).Message();
  EXPECT_EQ(ids(*other), std::vector<std::string>{"b1"});
  auto none = cleaning().ListDirtyLeases(ctx_, "no-such-repo", 10);
  ASSERT_TRUE(none && none->empty()) << errorOf(none).Message();
}

TEST_F(RecoveryTest, StaleOperationsListedOldestFirstAndFailedOnce) {
  seedQueued(12);
  // Claimed at kBase + 0..11 s, in creation order, one per pick: op-0000 is the oldest change.
  for (int i = 0; i < 12; ++i) {
    auto got = queue().PickQueuedOperations(ctx_, at(std::chrono::seconds(i)), 1);
    ASSERT_TRUE(got && got->size() == 1) << errorOf(got).Message();
  }
  // A finished one is never stale, whatever its age.
  ASSERT_TRUE(ops().SucceedOperation(ctx_, "op-0001", at(1s)));

  auto listed = queue().ListStaleOperations(ctx_, at(6s), 100);
  ASSERT_TRUE(listed) << errorOf(listed).Message();
  std::vector<std::string> ids;
  for (const auto& op : *listed) ids.push_back(op.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"op-0000", "op-0002", "op-0003", "op-0004", "op-0005"}));
  auto limited = queue().ListStaleOperations(ctx_, at(6s), 2);
  ASSERT_TRUE(limited) << errorOf(limited).Message();
  EXPECT_EQ(limited->size(), 2u);

  // Four callers fail the same stale set at once: each operation is failed by one of them.
  constexpr int kCallers = 4;
  std::vector<std::vector<core::Operation>> failed(kCallers);
  std::vector<Error> errors(kCallers);
  std::latch start(1);
  {
    std::vector<std::jthread> callers;
    const startSignal go{start};
    for (int w = 0; w < kCallers; ++w) {
      callers.emplace_back([&, w] {
        start.wait();
        for (;;) {
          auto got = queue().FailStaleOperations(ctx_, at(6s), at(1h), 2);
          if (!got) {
            errors[w] = got.error();
            return;
          }
          if (got->empty()) return;
          failed[w].insert(failed[w].end(), got->begin(), got->end());
        }
      });
    }
  }
  std::multiset<std::string> moved;
  for (int w = 0; w < kCallers; ++w) {
    EXPECT_FALSE(errors[w]) << errors[w].Message();
    for (const auto& op : failed[w]) {
      moved.insert(op.ID);
      EXPECT_EQ(op.State, core::OperationState::Failed());
      EXPECT_EQ(op.UpdatedAt, at(1h));
    }
  }
  EXPECT_EQ(std::vector<std::string>(moved.begin(), moved.end()), ids) << "failed twice or not";

  // The workers of the failed operations finish late: refused, and the failure stays.
  const Error late = errorOf(ops().SucceedOperation(ctx_, "op-0002", at(2h)));
  EXPECT_TRUE(Is(late, ErrInvalidOperation)) << late.Message();
  EXPECT_EQ(late.Message(),
            "invalid operation: cannot transition op-0002 from failed to succeeded");
  auto kept = ops().GetOperation(ctx_, "op-0002");
  ASSERT_TRUE(kept) << errorOf(kept).Message();
  EXPECT_EQ(kept->State, core::OperationState::Failed());
  EXPECT_EQ(countRows("operations WHERE state='running'"), 6);
}

// Two operations claimed at kBase, a recoverer that every 30 s fails what has shown no sign of
// life for a minute, for ten minutes: the one whose worker heartbeats every 30 s runs on and
// its success is taken; the one whose worker stops heartbeating after two minutes is failed
// once, as soon as its last heartbeat is a minute old, and its worker's late heartbeat is
// refused. Heartbeats never move UpdatedAt, and a late heartbeat never moves the last one back.
TEST_F(RecoveryTest, HeartbeatsKeepALongOperationAliveAndSilenceFailsItOnce) {
  seedQueued(2);
  auto claimed = queue().PickQueuedOperations(ctx_, kBase, 2);
  ASSERT_TRUE(claimed && claimed->size() == 2) << errorOf(claimed).Message();
  const std::string alive = "op-0000", silent = "op-0001";

  std::map<std::string, std::vector<std::chrono::seconds>> failedAt;
  for (std::chrono::seconds t = 30s; t <= 10min; t += 30s) {
    SCOPED_TRACE(fmt::format("at {} s", t.count()));
    const Time now = kBase.Add(t);
    for (const std::string& id : {alive, silent}) {
      if (id == silent && t > 2min) continue;
      const Error err = heartbeats().HeartbeatOperation(ctx_, id, now);
      ASSERT_FALSE(err) << id << ": " << err.Message();
    }
    auto listed = queue().ListStaleOperations(ctx_, now.Add(-1min), 100);
    ASSERT_TRUE(listed) << errorOf(listed).Message();
    auto failed = queue().FailStaleOperations(ctx_, now.Add(-1min), now, 100);
    ASSERT_TRUE(failed) << errorOf(failed).Message();
    EXPECT_EQ(listed->size(), failed->size());
    for (const core::Operation& op : *failed) {
      failedAt[op.ID].push_back(t);
      EXPECT_EQ(op.State, core::OperationState::Failed());
    }
  }
  EXPECT_FALSE(failedAt.contains(alive)) << "failed at " << failedAt[alive].front().count() << " s";
  EXPECT_EQ(failedAt[silent], std::vector<std::chrono::seconds>{210s});

  auto running = ops().GetOperation(ctx_, alive);
  ASSERT_TRUE(running) << errorOf(running).Message();
  EXPECT_EQ(running->State, core::OperationState::Running());
  EXPECT_EQ(running->UpdatedAt, kBase) << "a heartbeat moved UpdatedAt";
  // Delivered late, with an earlier instant: the last heartbeat (10 min) stands.
  const Error late = heartbeats().HeartbeatOperation(ctx_, alive, at(1s));
  ASSERT_FALSE(late) << late.Message();
  auto none = queue().FailStaleOperations(ctx_, kBase.Add(9min), kBase.Add(11min), 100);
  ASSERT_TRUE(none && none->empty()) << errorOf(none).Message();

  auto done = queue().SucceedRunningOperation(ctx_, alive, kBase.Add(11min));
  ASSERT_TRUE(done) << errorOf(done).Message();
  EXPECT_EQ(done->State, core::OperationState::Succeeded());

  struct Case {
    const char* name;
    std::string id;
    const Sentinel* want;
    std::string text;
  };
  const Case refused[] = {
      {"failed as stale", silent, &ErrInvalidOperation,
       "invalid operation: op-0001 no longer in state running"},
      {"finished", alive, &ErrInvalidOperation,
       "invalid operation: op-0000 no longer in state running"},
      {"unknown", "nope", &ErrOperationNotFound, "operation not found: nope"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Error err = heartbeats().HeartbeatOperation(ctx_, c.id, kBase.Add(12min));
    EXPECT_TRUE(Is(err, *c.want)) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
  }
  EXPECT_EQ(countRows("operations WHERE state='failed'"), 1);
  EXPECT_EQ(countRows("operations WHERE state='succeeded'"), 1);
}

// A worker that claimed a batch and works it one operation at a time: heartbeating every
// operation it holds in one call keeps the whole batch from the stale sweep (heartbeating only
// the one in hand lost the rest), and what it will not start goes back to the queue at once, in
// its old place, waking waiting workers; refusals name the ids that are not the worker's.
TEST_F(RecoveryTest, ClaimedBatchKeptAliveAsOneAndWhatWillNotStartGoesBack) {
  seedQueued(12);
  OperationClaimStore& claims = *store_->OperationClaims();
  auto claimed = queue().PickQueuedOperations(ctx_, kBase, 10);
  ASSERT_TRUE(claimed && claimed->size() == 10) << errorOf(claimed).Message();
  std::vector<std::string> held;
  for (const core::Operation& op : *claimed) held.push_back(op.ID);

  // Twenty minutes of work on the first, the whole batch heartbeated every minute; a sweep with
  // a ten-minute threshold after every beat.
  for (std::chrono::minutes t = 1min; t <= 20min; t += 1min) {
    auto refused = claims.HeartbeatOperations(ctx_, held, kBase.Add(t));
    ASSERT_TRUE(refused) << errorOf(refused).Message();
    ASSERT_TRUE(refused->empty()) << refused->front();
    auto failed = queue().FailStaleOperations(ctx_, kBase.Add(t - 10min), kBase.Add(t), 100);
    ASSERT_TRUE(failed) << errorOf(failed).Message();
    ASSERT_TRUE(failed->empty()) << failed->size() << " failed at " << t.count() << " min";
  }
  ASSERT_TRUE(queue().SucceedRunningOperation(ctx_, held[0], kBase.Add(20min)));

  auto waiter = store_->NewOperationWaiter(ctx_);
  ASSERT_TRUE(waiter) << errorOf(waiter).Message();

  // Shutting down: the worker hands back the last five at once; one was already finished, one
  // id is not an operation at all.
  const std::vector<std::string> giveBack = {held[5], held[0], held[6], "op-nope",
                                             held[7], held[8], held[9]};
  auto refused = claims.GiveBackOperations(ctx_, giveBack, kBase.Add(21min));
  ASSERT_TRUE(refused) << errorOf(refused).Message();
  EXPECT_EQ(*refused, (std::vector<std::string>{held[0], "op-nope"}));
  {
    auto [bounded, cancel] = WithTimeout(ctx_, 10s);
    const Error woke = (*waiter)->Wait(bounded);
    cancel();
    EXPECT_FALSE(woke) << "a give-back wakes waiting workers: " << woke.Message();
  }
  // Given back twice: refused; a heartbeat of a given-back operation too.
  auto again = claims.GiveBackOperations(ctx_, std::vector<std::string>{held[5]}, kBase.Add(22min));
  ASSERT_TRUE(again) << errorOf(again).Message();
  EXPECT_EQ(*again, std::vector<std::string>{held[5]});
  auto beat = claims.HeartbeatOperations(ctx_, std::vector<std::string>{held[1], held[6]},
                                         kBase.Add(22min));
  ASSERT_TRUE(beat) << errorOf(beat).Message();
  EXPECT_EQ(*beat, std::vector<std::string>{held[6]});

  // One at a time: back to queued with its heartbeat forgotten; refused once it is not running.
  auto one = claims.GiveBackOperation(ctx_, " " + held[4] + " ", kBase.Add(23min));
  ASSERT_TRUE(one) << errorOf(one).Message();
  EXPECT_EQ(one->ID, held[4]);
  EXPECT_EQ(one->State, core::OperationState::Queued());
  EXPECT_EQ(one->UpdatedAt, kBase.Add(23min));
  EXPECT_EQ(countRows(fmt::format("operations WHERE id='{}' AND heartbeat_at IS NULL", held[4])),
            1);
  struct Case {
    const char* name;
    std::string id;
    const Sentinel* want;
    std::string text;
  };
  const Case cases[] = {
      {"given back", held[4], &ErrInvalidOperation,
       fmt::format("invalid operation: {} no longer in state running", held[4])},
      {"finished", held[0], &ErrInvalidOperation,
       fmt::format("invalid operation: {} no longer in state running", held[0])},
      {"unknown", "nope", &ErrOperationNotFound, "operation not found: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = errorOf(claims.GiveBackOperation(ctx_, c.id, kBase.Add(24min)));
    EXPECT_TRUE(Is(err, *c.want)) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
  }

  // What went back is taken first, in creation order, ahead of the two never claimed.
  auto next = queue().PickQueuedOperations(ctx_, kBase.Add(25min), 7);
  ASSERT_TRUE(next) << errorOf(next).Message();
  std::vector<std::string> order;
  for (const core::Operation& op : *next) order.push_back(op.ID);
  EXPECT_EQ(order, (std::vector<std::string>{held[4], held[5], held[6], held[7], held[8], held[9],
                                             "op-0010"}));
  EXPECT_EQ(countRows("operations WHERE state='failed'"), 0);
}

// A heartbeat at the moment a recoverer fails the operation as stale, many times over: exactly
// one of them wins each round. A heartbeat that went through keeps the operation running (the
// recoverer sees it when it locks the row); one that came second is refused.
TEST_F(RecoveryTest, HeartbeatRacingStaleFailureHasOneWinner) {
  constexpr int kRounds = 40;
  seedQueued(kRounds);
  int heartbeatsWon = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string id = fmt::format("op-{:04}", round);
    auto claimed = queue().PickQueuedOperations(ctx_, kBase, 1);
    ASSERT_TRUE(claimed && claimed->size() == 1 && (*claimed)[0].ID == id)
        << errorOf(claimed).Message();
    Error beat;
    Result<std::vector<core::Operation>> failed = std::unexpected(Error());
    std::latch start(1);
    {
      std::jthread worker([&] {
        start.wait();
        beat = heartbeats().HeartbeatOperation(ctx_, id, at(2s));
      });
      std::jthread recoverer([&] {
        start.wait();
        failed = queue().FailStaleOperations(ctx_, at(1s), at(2s), 10);
      });
      // Destroyed before the threads are joined.
      const startSignal go{start};
    }
    ASSERT_TRUE(failed) << errorOf(failed).Message();
    auto stored = ops().GetOperation(ctx_, id);
    ASSERT_TRUE(stored) << errorOf(stored).Message();
    if (!beat) {
      ++heartbeatsWon;
      EXPECT_TRUE(failed->empty()) << "failed although its heartbeat went through";
      EXPECT_EQ(stored->State, core::OperationState::Running());
      // Out of the way of later rounds.
      ASSERT_TRUE(queue().SucceedRunningOperation(ctx_, id, at(3s)));
    } else {
      EXPECT_EQ(beat.Message(),
                fmt::format("invalid operation: {} no longer in state running", id));
      ASSERT_EQ(failed->size(), 1u);
      EXPECT_EQ((*failed)[0].ID, id);
      EXPECT_EQ(stored->State, core::OperationState::Failed());
    }
  }
  RecordProperty("heartbeats_won", heartbeatsWon);
}

// A worker finishing a stale operation at the moment a recoverer fails it, many times over:
// one of them wins each round, a refused success is the "no longer in state" or the
// state-machine refusal (depending on whether its read came before the failure), and a
// failure is never overwritten.
TEST_F(RecoveryTest, LateSuccessRacingStaleFailureNeverOverwrites) {
  constexpr int kRounds = 40;
  seedQueued(kRounds);
  std::map<std::string, int> refusals;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string id = fmt::format("op-{:04}", round);
    // The only running operation, and stale: a recoverer has no other to take instead.
    auto claimed = queue().PickQueuedOperations(ctx_, kBase, 1);
    ASSERT_TRUE(claimed && claimed->size() == 1 && (*claimed)[0].ID == id)
        << errorOf(claimed).Message();
    Result<core::Operation> succeeded = std::unexpected(Error());
    Result<std::vector<core::Operation>> failed = std::unexpected(Error());
    std::latch start(1);
    {
      std::jthread worker([&] {
        start.wait();
        succeeded = ops().SucceedOperation(ctx_, id, at(1s));
      });
      std::jthread recoverer([&] {
        start.wait();
        failed = queue().FailStaleOperations(ctx_, at(1ms), at(2s), 1);
      });
      // Destroyed before the threads are joined.
      const startSignal go{start};
    }
    ASSERT_TRUE(failed) << errorOf(failed).Message();
    auto stored = ops().GetOperation(ctx_, id);
    ASSERT_TRUE(stored) << errorOf(stored).Message();
    if (succeeded) {
      EXPECT_TRUE(failed->empty()) << "both the success and the failure went through";
      EXPECT_EQ(stored->State, core::OperationState::Succeeded());
    } else {
      ASSERT_EQ(failed->size(), 1u) << succeeded.error().Message();
      EXPECT_EQ((*failed)[0].ID, id);
      EXPECT_EQ(stored->State, core::OperationState::Failed());
      const Error& err = succeeded.error();
      EXPECT_TRUE(Is(err, ErrInvalidOperation)) << err.Message();
      const bool lostRace =
          err.Message() == fmt::format("invalid operation: {} no longer in state running", id);
      const bool readFailed =
          err.Message() ==
          fmt::format("invalid operation: cannot transition {} from failed to succeeded", id);
      EXPECT_TRUE(lostRace || readFailed) << err.Message();
      ++refusals[lostRace ? "no longer in state" : "cannot transition"];
    }
  }
  for (const auto& [kind, n] : refusals) RecordProperty(kind, n);
}

// The one-statement end of a claimed operation: from running only, refused as "no longer in
// state running" otherwise (also after a stale failure), and an unknown id is not found.
TEST_F(RecoveryTest, FinishRunningIsACompareAndSetFromRunning) {
  seedQueued(3);
  auto claimed = queue().PickQueuedOperations(ctx_, kBase, 2);
  ASSERT_TRUE(claimed && claimed->size() == 2) << errorOf(claimed).Message();

  auto done = queue().SucceedRunningOperation(ctx_, " op-0000 ", at(1s));
  ASSERT_TRUE(done) << errorOf(done).Message();
  EXPECT_EQ(done->State, core::OperationState::Succeeded());
  EXPECT_EQ(done->UpdatedAt, at(1s));
  auto failed = queue().FailStaleOperations(ctx_, at(1ms), at(2s), 10);
  ASSERT_TRUE(failed && failed->size() == 1) << errorOf(failed).Message();

  struct Case {
    const char* name;
    Error err;
    const Sentinel* want;
    std::string text;
  };
  const Case cases[] = {
      {"succeeded already", errorOf(queue().FailRunningOperation(ctx_, "op-0000", at(3s))),
       &ErrInvalidOperation, "invalid operation: op-0000 no longer in state running"},
      {"failed as stale", errorOf(queue().SucceedRunningOperation(ctx_, "op-0001", at(3s))),
       &ErrInvalidOperation, "invalid operation: op-0001 no longer in state running"},
      {"still queued", errorOf(queue().SucceedRunningOperation(ctx_, "op-0002", at(3s))),
       &ErrInvalidOperation, "invalid operation: op-0002 no longer in state running"},
      {"unknown", errorOf(queue().SucceedRunningOperation(ctx_, "nope", at(3s))),
       &ErrOperationNotFound, "operation not found: nope"},
      {"blank", errorOf(queue().FailRunningOperation(ctx_, "\t", at(3s))), &ErrInvalidOperation,
       "invalid operation: id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(c.err, *c.want)) << c.err.Message();
    EXPECT_EQ(c.err.Message(), c.text);
  }
  EXPECT_EQ(countRows("operations WHERE state='succeeded'"), 1);
  EXPECT_EQ(countRows("operations WHERE state='failed'"), 1);
  EXPECT_EQ(countRows("operations WHERE state='queued'"), 1);
}

// 5,000 queued operations claimed in batches of up to 100 by eight callers at once: each is
// claimed exactly once, every batch comes back running and in creation order.
TEST_F(RecoveryTest, BatchPicksByEightCallersClaimEachOperationOnce) {
  constexpr int kOperations = 5000;
  seedQueued(kOperations, "(ARRAY['clone','fetch','commit','push','agent_run'])[i % 5 + 1]");
  constexpr int kCallers = 8;
  std::vector<std::vector<std::vector<core::Operation>>> batches(kCallers);
  std::vector<Error> errors(kCallers);
  std::latch start(1);
  {
    std::vector<std::jthread> callers;
    const startSignal go{start};
    for (int w = 0; w < kCallers; ++w) {
      callers.emplace_back([&, w] {
        start.wait();
        for (;;) {
          auto got = queue().PickQueuedOperations(ctx_, at(1min), 100);
          if (!got) {
            errors[w] = got.error();
            return;
          }
          if (got->empty()) return;
          batches[w].push_back(std::move(*got));
        }
      });
    }
  }
  std::set<std::string> seen;
  for (int w = 0; w < kCallers; ++w) {
    SCOPED_TRACE(fmt::format("caller {}", w));
    EXPECT_FALSE(errors[w]) << errors[w].Message();
    for (const auto& batch : batches[w]) {
      EXPECT_LE(batch.size(), 100u);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_TRUE(seen.insert(batch[i].ID).second) << batch[i].ID << " claimed twice";
        EXPECT_EQ(batch[i].State, core::OperationState::Running());
        EXPECT_EQ(batch[i].UpdatedAt, at(1min));
        if (i > 0) {
          EXPECT_LT(batch[i - 1].ID, batch[i].ID) << "batch out of creation order";
        }
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kOperations));
  EXPECT_EQ(countRows("operations WHERE state='queued'"), 0);
}

TEST_F(RecoveryTest, AgentRunBatchPickTakesOnlyAgentRunsOldestFirst) {
  // Types cycle clone, fetch, commit, push, agent_run: agent runs are op-0004, op-0009, ...
  seedQueued(20, "(ARRAY['clone','fetch','commit','push','agent_run'])[i % 5 + 1]");
  auto first = queue().PickQueuedAgentRunOperations(ctx_, at(1s), 3);
  ASSERT_TRUE(first) << errorOf(first).Message();
  std::vector<std::string> ids;
  for (const auto& op : *first) {
    ids.push_back(op.ID);
    EXPECT_EQ(op.Type, core::OperationType::AgentRun());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"op-0004", "op-0009", "op-0014"}));
  auto rest = queue().PickQueuedAgentRunOperations(ctx_, at(1s), 100);
  ASSERT_TRUE(rest && rest->size() == 1) << errorOf(rest).Message();
  EXPECT_EQ((*rest)[0].ID, "op-0019");
  auto none = queue().PickQueuedAgentRunOperations(ctx_, at(1s), 100);
  ASSERT_TRUE(none && none->empty()) << errorOf(none).Message();
  // The other sixteen are still queued for the general pick, oldest first.
  auto others = queue().PickQueuedOperations(ctx_, at(1s), 2);
  ASSERT_TRUE(others && others->size() == 2) << errorOf(others).Message();
  EXPECT_EQ((*others)[0].ID, "op-0000");
  EXPECT_EQ((*others)[1].ID, "op-0001");
}

// ---- wake-ups ----

core::Operation queuedOp(const std::string& id) {
  return core::Operation{.ID = id,
                         .RepoID = "repo-a",
                         .Type = core::OperationType::Fetch(),
                         .State = core::OperationState::Queued(),
                         .IdempotencyKey = "",
                         .CreatedBy = "tester"};
}

// The wake-up latency is measured from the start of the submission to the return of Wait. The
// target is 50 ms; the bound asserted here is a generous 1 s so that a loaded machine does not
// fail the test, and the measured figures are recorded with the result.
TEST_F(RecoveryTest, WaiterWakesOnSubmissionAndKeepsOnesMadeWhileBusy) {
  auto waiter = store_->NewOperationWaiter(ctx_);
  ASSERT_TRUE(waiter) << errorOf(waiter).Message();

  std::vector<double> latencies;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(fmt::format("submission {}", i));
    Clock::time_point submitted{};
    std::latch waiting(1);
    std::jthread submitter([&] {
      waiting.wait();
      std::this_thread::sleep_for(50ms);  // let Wait reach its poll
      submitted = Clock::now();
      auto created = ops().CreateOperation(ctx_, queuedOp(fmt::format("wake-{}", i)));
      EXPECT_TRUE(created) << errorOf(created).Message();
    });
    auto [bounded, cancel] = WithTimeout(ctx_, 10s);
    waiting.count_down();
    const Error err = (*waiter)->Wait(bounded);
    const auto woke = Clock::now();
    cancel();
    submitter.join();
    ASSERT_FALSE(err) << err.Message();
    const auto latency = std::chrono::duration<double, std::milli>(woke - submitted).count();
    latencies.push_back(latency);
    EXPECT_LT(latency, 1000.0);
  }
  std::sort(latencies.begin(), latencies.end());
  RecordProperty("wake_latency_median_ms", fmt::format("{:.2f}", latencies[2]));
  RecordProperty("wake_latency_max_ms", fmt::format("{:.2f}", latencies.back()));

  // Submitted while the worker was busy (not in Wait): the next Wait returns at once.
  ASSERT_TRUE(ops().CreateOperation(ctx_, queuedOp("while-busy")));
  auto [bounded, cancel] = WithTimeout(ctx_, 2s);
  EXPECT_FALSE((*waiter)->Wait(bounded));
  cancel();
}

TEST_F(RecoveryTest, WaiterIgnoresOtherSchemasAndEndsWithItsContext) {
  auto waiter = store_->NewOperationWaiter(ctx_);
  ASSERT_TRUE(waiter) << errorOf(waiter).Message();

  // Another schema's announcement does not wake it; the deadline ends the wait.
  adminExec("SELECT pg_notify('velk_operation_queued', 'some_other_schema')");
  {
    auto [bounded, cancel] = WithTimeout(ctx_, 300ms);
    const auto started = Clock::now();
    const Error err = (*waiter)->Wait(bounded);
    cancel();
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("wait for operations: ")) << err.Message();
    EXPECT_GE(Clock::now() - started, 290ms);
    EXPECT_LT(Clock::now() - started, 5s);
  }
  // Cancelled from another thread while it waits.
  {
    auto [cancellable, cancel] = WithCancel(ctx_);
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    const Error err = (*waiter)->Wait(cancellable);
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  }
  // Still usable afterwards.
  ASSERT_TRUE(ops().CreateOperation(ctx_, queuedOp("after-cancel")));
  auto [bounded, cancel] = WithTimeout(ctx_, 5s);
  EXPECT_FALSE((*waiter)->Wait(bounded));
  cancel();
}

// The waiter's connection is terminated on the server: the waiter makes it again and wakes so
// that its caller re-checks the queue, and announcements reach it on the new connection.
TEST_F(RecoveryTest, WaiterReconnectsAndWakesWhenItsConnectionIsLost) {
  auto waiter = store_->NewOperationWaiter(ctx_);
  ASSERT_TRUE(waiter) << errorOf(waiter).Message();
  constexpr std::string_view kListeners =
      "SELECT pid FROM pg_stat_activity WHERE query = 'LISTEN \"velk_operation_queued\"' "
      "AND pid <> pg_backend_pid()";

  for (int loss = 0; loss < 2; ++loss) {
    SCOPED_TRACE(fmt::format("loss {}", loss));
    std::jthread killer([&] {
      std::this_thread::sleep_for(100ms);
      auto killed = schema_.admin().Exec(
          ctx_, fmt::format("SELECT pg_terminate_backend(pid) FROM ({}) AS l", kListeners));
      EXPECT_TRUE(killed && *killed >= 1) << errorOf(killed).Message();
    });
    auto [bounded, cancel] = WithTimeout(ctx_, 10s);
    const Error err = (*waiter)->Wait(bounded);
    cancel();
    killer.join();
    ASSERT_FALSE(err) << err.Message();
  }

  // Listening again on the new connection.
  std::jthread submitter([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(ops().CreateOperation(ctx_, queuedOp("after-reconnect")));
  });
  auto [bounded, cancel] = WithTimeout(ctx_, 10s);
  EXPECT_FALSE((*waiter)->Wait(bounded));
  cancel();
}

// ---- without the recovery migration, and upgrading it ----

// A schema with the initial migration only, the repository "repo-a", an available slot "s1",
// a leased slot "s2" and a running operation "op-0000".
class WithoutRecoveryTest : public RecoveryTest {
 protected:
  void SetUp() override {
    velk::testing::StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(store_->Repos()->CreateRepo(ctx_, {.ID = "repo-a",
                                                    .Name = "Repo A",
                                                    .RemoteURL = "ssh://example.invalid/a.git",
                                                    .DefaultBranch = "main",
                                                    .WorkspaceRoot = "/workspaces/a"}));
    saveSlot("s1", core::WorkspaceState::Available());
    saveSlot("s2", core::WorkspaceState::Leased(), at(1h));
    seedQueued(1);
    auto picked = queue().PickQueuedOperations(ctx_, kBase, 1);
    ASSERT_TRUE(picked && picked->size() == 1) << errorOf(picked).Message();
  }

  std::string rowsNow() {
    return fmt::format("{} {} {}", countRows("workspace_leases WHERE state='available'"),
                       countRows("workspace_leases WHERE state='leased'"),
                       countRows("operations WHERE state='running'"));
  }
};

// Every call that needs the recovery migration fails at once, changing nothing, with one error
// that names the migration and the call that applies it; no waiter is made that nothing would
// wake. Once the migration is applied, the same calls work.
TEST_F(WithoutRecoveryTest, CallsThatNeedItFailAtOnceAndNameIt) {
  const std::string rowsBefore = rowsNow();
  const HeldLease s2{.Lease = {.ID = "s2"}, .Generation = 0};
  const LeaseRelease done{.OperationState = core::OperationState::Succeeded()};
  struct Case {
    const char* call;
    Error err;
    bool serverRecord;
  };
  const Case cases[] = {
      {"operation waiter", errorOf(store_->NewOperationWaiter(ctx_)), false},
      {"acquire lease", errorOf(recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1min)), true},
      {"renew lease", errorOf(recovery().RenewHeldLease(ctx_, s2, kBase, 1min)), true},
      {"release lease", errorOf(recovery().ReleaseHeldLease(ctx_, s2, done)), true},
      {"heartbeat operation", heartbeats().HeartbeatOperation(ctx_, "op-0000", at(1s)), true},
      {"list stale operations", errorOf(queue().ListStaleOperations(ctx_, at(1min), 10)), true},
      {"fail stale operations", errorOf(queue().FailStaleOperations(ctx_, at(1min), at(1min), 10)),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_TRUE(Is(c.err, ErrRecoveryMigrationMissing)) << c.err.Message();
    EXPECT_EQ(c.err.Message(), fmt::format("{}: recovery migration not applied: apply it with "
                                           "PgStore::ApplyMigration(ctx, RecoveryMigration())",
                                           c.call));
    const auto* record = As<pg::ServerError>(c.err);
    EXPECT_EQ(record != nullptr, c.serverRecord);
    if (record != nullptr) {
      EXPECT_EQ(record->code, "42703");
    }
  }
  EXPECT_EQ(rowsNow(), rowsBefore) << "a refused call changed something";
  // The calls that need nothing of it still work, refusals included.
  auto renewed = recovery().RenewLease(ctx_, "s2", kBase, 1min);
  EXPECT_TRUE(renewed) << errorOf(renewed).Message();
  const Error notHeld = errorOf(recovery().RenewLease(ctx_, "s1", kBase, 1min));
  EXPECT_EQ(notHeld.Message(), "workspace lease not held: lease s1 is available, not leased");

  ASSERT_FALSE(store_->ApplyMigration(ctx_, RecoveryMigration()));
  auto waiter = store_->NewOperationWaiter(ctx_);
  EXPECT_TRUE(waiter) << errorOf(waiter).Message();
  auto acquired = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1min);
  EXPECT_TRUE(acquired && acquired->has_value()) << errorOf(acquired).Message();
  const Error beat = heartbeats().HeartbeatOperation(ctx_, "op-0000", at(1s));
  EXPECT_FALSE(beat) << beat.Message();
  auto stale = queue().FailStaleOperations(ctx_, at(2s), at(2s), 10);
  ASSERT_TRUE(stale) << errorOf(stale).Message();
  EXPECT_EQ(stale->size(), 1u);
}

// A schema on the recovery migration as first released, with leases acquired under it, a
// running operation and a waiter, is brought up to date by applying RecoveryMigration(): every
// row, generation and instant is kept, what was handed out before still works, the new parts
// work, and applying it again on the current schema takes no lock beyond a reader's.
TEST_F(WithoutRecoveryTest, UpgradeFromThePreviousVersionKeepsEverything) {
  const std::string previous(PreviousRecoveryMigration());
  ASSERT_FALSE(previous.empty());
  ASSERT_FALSE(store_->ApplyMigration(ctx_, previous));
  // A record names this program's text of a file: an older one is applied, not recorded.
  const auto recorded = [&] {
    return countRows("velk_schema_versions WHERE version = 2 AND NOT inferred");
  };
  EXPECT_EQ(recorded(), 0);

  auto first = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1h);
  ASSERT_TRUE(first && first->has_value()) << errorOf(first).Message();
  ASSERT_TRUE(recovery().ReleaseHeldLease(ctx_, **first,
                                          {.OperationState = core::OperationState::Succeeded()}));
  auto held = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1h);
  ASSERT_TRUE(held && held->has_value()) << errorOf(held).Message();
  ASSERT_EQ((*held)->Generation, (*first)->Generation + 1);
  auto waiter = store_->NewOperationWaiter(ctx_);
  ASSERT_TRUE(waiter) << errorOf(waiter).Message();
  // The previous version has no heartbeats: that call names the migration to apply.
  const Error old = heartbeats().HeartbeatOperation(ctx_, "op-0000", at(1s));
  EXPECT_TRUE(Is(old, ErrRecoveryMigrationMissing)) << old.Message();

  const auto snapshot = [&] {
    auto leases = this->leases().ListLeases(ctx_, "repo-a");
    auto ops = this->ops().ListOperations(ctx_, "repo-a");
    EXPECT_TRUE(leases && ops);
    std::string generations;
    const Error err =
        schema_.admin()
            .QueryRow(ctx_, fmt::format("SELECT string_agg(id || '=' || generation, ' ' ORDER BY "
                                        "id) FROM \"{}\".workspace_leases",
                                        schema_.name()))
            .Scan({&generations});
    EXPECT_FALSE(err) << err.Message();
    return std::tuple(leases.value_or(std::vector<core::WorkspaceLease>{}),
                      ops.value_or(std::vector<core::Operation>{}), generations);
  };
  const auto before = snapshot();

  ASSERT_FALSE(store_->ApplyMigration(ctx_, RecoveryMigration()));
  ASSERT_FALSE(store_->ApplyMigration(ctx_, RecoveryMigration()));
  EXPECT_EQ(snapshot(), before) << "the upgrade changed a row";
  EXPECT_EQ(recorded(), 1);

  // Handed out before the upgrade: the held lease renews under its generation, the waiter
  // wakes on a submission, and the generation trigger still counts acquisitions.
  auto renewed = recovery().RenewHeldLease(ctx_, **held, at(1min), 1h);
  ASSERT_TRUE(renewed) << errorOf(renewed).Message();
  EXPECT_EQ(renewed->Generation, (*held)->Generation);
  ASSERT_TRUE(ops().CreateOperation(ctx_, queuedOp("after-upgrade")));
  auto [bounded, cancel] = WithTimeout(ctx_, 10s);
  const Error woke = (*waiter)->Wait(bounded);
  cancel();
  EXPECT_FALSE(woke) << woke.Message();
  ASSERT_TRUE(recovery().ReleaseHeldLease(ctx_, *renewed,
                                          {.OperationState = core::OperationState::Succeeded()}));
  auto again = recovery().AcquireHeldLease(ctx_, "repo-a", kBase, 1h);
  ASSERT_TRUE(again && again->has_value()) << errorOf(again).Message();
  EXPECT_EQ((*again)->Generation, (*held)->Generation + 1);

  // The part the previous version lacked: a heartbeat keeps the running operation off the
  // stale list.
  const Error beat = heartbeats().HeartbeatOperation(ctx_, "op-0000", at(10min));
  ASSERT_FALSE(beat) << beat.Message();
  auto stale = queue().ListStaleOperations(ctx_, at(5min), 10);
  ASSERT_TRUE(stale) << errorOf(stale).Message();
  EXPECT_TRUE(stale->empty());

  // On the current schema the block takes no lock stronger than a reader's.
  auto pool = pg::Pool::Open(schema_.DSN());
  ASSERT_TRUE(pool) << errorOf(pool).Message();
  auto tx = (*pool)->Begin(ctx_);
  ASSERT_TRUE(tx) << errorOf(tx).Message();
  auto applied = tx->Exec(ctx_, extractUpBlock(RecoveryMigration()));
  ASSERT_TRUE(applied) << errorOf(applied).Message();
  std::string strong;
  const Error err =
      tx->QueryRow(ctx_,
                   "SELECT coalesce(string_agg(c.relname || ' ' || l.mode, ', ' ORDER BY "
                   "c.relname, l.mode), '') FROM pg_locks l JOIN pg_class c ON c.oid = "
                   "l.relation JOIN pg_namespace n ON n.oid = c.relnamespace WHERE l.pid "
                   "= pg_backend_pid() AND n.nspname = $1 AND l.mode <> 'AccessShareLock'",
                   {schema_.name()})
          .Scan({&strong});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(strong, "");
  EXPECT_FALSE(tx->Rollback(ctx_));
}

}  // namespace
}  // namespace velk::storage

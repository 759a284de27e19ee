// Webhook delivery queue and provider configuration stores against a real server: what the
// named checks leave open. Which deliveries a pick claims and in what order, that concurrent
// pickers and starters never share a delivery, that an id clash is reported rather than
// absorbed, and how configurations are normalised, validated and refused.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/postgres/substores.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/domain/provider.hpp"
#include "velk/pg/server_error.hpp"
#include "velk/storage/pg_store.hpp"

namespace velk::storage {
namespace {

using namespace std::chrono_literals;

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

std::vector<std::string> idsOf(const std::vector<core::WebhookDelivery>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.ID);
  return ids;
}

class WebhookProviderTest : public velk::testing::StoreTest {
 protected:
  WebhookDeliveryStore& deliveries() { return *store_->WebhookDeliveries(); }
  ProviderConfigStore& configs() { return *store_->ProviderConfigs(); }

  void enqueue(std::string id, core::WebhookDeliveryStatus status, Time next) {
    auto r = deliveries().EnqueueDelivery(ctx_, {.ID = id,
                                                 .EventID = "event-" + id,
                                                 .SubscriptionID = "sub",
                                                 .Status = std::move(status),
                                                 .NextAttemptAt = next});
    ASSERT_TRUE(r && r->Created) << id << ": " << errorOf(r).Message();
  }
};

// ---- webhook deliveries ----

TEST_F(WebhookProviderTest, PickClaimsOnlyDuePendingOrRetryableEarliestFirst) {
  // At whole microseconds and shown at +02:00, so that instants read back exactly and in UTC.
  const Time t0 = Time::Unix(1'750'000'000, 250'000'000, 2 * 3600);
  const auto pending = core::WebhookDeliveryStatus::Pending();
  const auto retryable = core::WebhookDeliveryStatus::Retryable();
  enqueue("late", pending, t0.Add(1us));
  enqueue("r-2", retryable, t0.Add(-2s));
  enqueue("p-3b", pending, t0.Add(-3s));
  enqueue("p-3a", pending, t0.Add(-3s));  // same instant: the id breaks the tie
  enqueue("exact", pending, t0);          // due at exactly now
  enqueue("sending", core::WebhookDeliveryStatus::Sending(), t0.Add(-1h));
  enqueue("done", core::WebhookDeliveryStatus::Succeeded(), t0.Add(-1h));
  enqueue("other", core::WebhookDeliveryStatus("failed"), t0.Add(-1h));

  // A limit of 0 claims nothing, and nothing is due before the earliest next attempt.
  auto zeroLimit = deliveries().PickPendingDeliveries(ctx_, 0, t0);
  ASSERT_TRUE(zeroLimit) << errorOf(zeroLimit).Message();
  EXPECT_TRUE(zeroLimit->empty());
  auto tooEarly = deliveries().PickPendingDeliveries(ctx_, 10, t0.Add(-3s).Add(-1us));
  ASSERT_TRUE(tooEarly) << errorOf(tooEarly).Message();
  EXPECT_TRUE(tooEarly->empty());
  EXPECT_EQ(countRows("webhook_deliveries WHERE status = 'sending'"), 1);

  auto first = deliveries().PickPendingDeliveries(ctx_, 3, t0);
  ASSERT_TRUE(first) << errorOf(first).Message();
  EXPECT_EQ(idsOf(*first), (std::vector<std::string>{"p-3a", "p-3b", "r-2"}));
  for (const auto& d : *first) {
    EXPECT_EQ(d.Status, core::WebhookDeliveryStatus::Sending()) << d.ID;
    EXPECT_EQ(d.UpdatedAt, t0.UTC()) << d.ID;  // same instant, shown in UTC
    EXPECT_EQ(d.AttemptCount, 0) << d.ID;
    EXPECT_EQ(d.NextAttemptAt.OffsetSeconds(), 0) << d.ID;
  }

  auto rest = deliveries().PickPendingDeliveries(ctx_, 10, t0);
  ASSERT_TRUE(rest) << errorOf(rest).Message();
  EXPECT_EQ(idsOf(*rest), (std::vector<std::string>{"exact"}));

  auto empty = deliveries().PickPendingDeliveries(ctx_, 10, t0);
  ASSERT_TRUE(empty) << errorOf(empty).Message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(countRows("webhook_deliveries WHERE status = 'sending'"), 5);
  EXPECT_EQ(countRows("webhook_deliveries WHERE id = 'late' AND status = 'pending'"), 1);

  // A negative limit is refused by the server, not taken as "no limit".
  const Error negative = errorOf(deliveries().PickPendingDeliveries(ctx_, -1, t0.Add(1h)));
  EXPECT_TRUE(negative.Message().starts_with("pick pending deliveries: ")) << negative.Message();
  EXPECT_EQ(countRows("webhook_deliveries WHERE status = 'sending'"), 5);
}

TEST_F(WebhookProviderTest, EnqueueAbsorbsOnlyTheEventSubscriptionPair) {
  auto fresh = deliveries().EnqueueDelivery(ctx_, {.EventID = "e1", .SubscriptionID = "s1"});
  ASSERT_TRUE(fresh && fresh->Created) << errorOf(fresh).Message();
  const core::WebhookDelivery& d = fresh->Delivery;
  EXPECT_EQ(d.ID.size(), 32u);
  EXPECT_EQ(d.ID.find_first_not_of("0123456789abcdef"), std::string::npos) << d.ID;
  EXPECT_EQ(d.Status, core::WebhookDeliveryStatus::Pending());
  EXPECT_FALSE(d.CreatedAt.IsZero());
  EXPECT_EQ(d.CreatedAt.OffsetSeconds(), 0);
  EXPECT_EQ(d.UpdatedAt, d.CreatedAt);
  EXPECT_EQ(d.NextAttemptAt, d.CreatedAt);

  // The same pair under another id and status returns the stored row, untouched.
  auto repeat =
      deliveries().EnqueueDelivery(ctx_, {.ID = "other-id",
                                          .EventID = "e1",
                                          .SubscriptionID = "s1",
                                          .Status = core::WebhookDeliveryStatus::Retryable(),
                                          .AttemptCount = 7});
  ASSERT_TRUE(repeat) << errorOf(repeat).Message();
  EXPECT_FALSE(repeat->Created);
  EXPECT_EQ(repeat->Delivery.ID, d.ID);
  EXPECT_EQ(repeat->Delivery.Status, core::WebhookDeliveryStatus::Pending());
  EXPECT_EQ(repeat->Delivery.AttemptCount, 0);
  EXPECT_TRUE(repeat->Delivery.CreatedAt.Equal(d.CreatedAt.Truncate(1us)));

  // A new pair under an id that is taken is a failure, not a silent success.
  auto clash =
      deliveries().EnqueueDelivery(ctx_, {.ID = d.ID, .EventID = "e2", .SubscriptionID = "s2"});
  const Error err = errorOf(clash);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("enqueue webhook delivery: ")) << err.Message();
  EXPECT_TRUE(isUniqueViolation(err)) << err.Message();
  EXPECT_EQ(countRows("webhook_deliveries"), 1);
  EXPECT_EQ(countRows("webhook_deliveries WHERE event_id = 'e2'"), 0);
}

TEST_F(WebhookProviderTest, MissingDeliveriesAreReportedByPlainTexts) {
  const Time now = Time::Now();
  EXPECT_EQ(errorOf(deliveries().GetDelivery(ctx_, "nope")).Message(),
            "webhook delivery not found: nope");
  EXPECT_EQ(
      errorOf(deliveries().RecordOutcome(ctx_, "nope", core::WebhookDeliveryStatus::Retryable(),
                                         500, "boom", now, now))
          .Message(),
      "webhook delivery not found for outcome: nope");
  auto start = deliveries().StartDelivery(ctx_, "nope", now);
  ASSERT_TRUE(start) << errorOf(start).Message();
  EXPECT_FALSE(start->has_value());
}

// Pickers race in small batches until the queue is empty: every delivery is claimed exactly
// once. Starters race for one delivery: exactly one claims it.
TEST_F(WebhookProviderTest, ConcurrentClaimsNeverShareADelivery) {
  constexpr int kDeliveries = 40;
  const Time t0 = Time::Now().Truncate(1us);
  for (int i = 0; i < kDeliveries; ++i) {
    enqueue(fmt::format("d-{:02}", i), core::WebhookDeliveryStatus::Pending(), t0.Add(-1s));
  }

  constexpr int kPickers = 4;
  std::mutex mu;
  std::vector<std::string> claimed;
  std::vector<std::string> failures;
  {
    std::latch start(kPickers);
    std::vector<std::jthread> pickers;
    for (int p = 0; p < kPickers; ++p) {
      pickers.emplace_back([&] {
        start.arrive_and_wait();
        for (;;) {
          auto batch = deliveries().PickPendingDeliveries(ctx_, 3, t0);
          const std::lock_guard lock(mu);
          if (!batch) {
            failures.push_back(batch.error().Message());
            return;
          }
          if (batch->empty()) return;
          for (const auto& d : *batch) claimed.push_back(d.ID);
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(std::adjacent_find(claimed.begin(), claimed.end()), claimed.end())
      << "a delivery was claimed twice";
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kDeliveries));

  auto reset = deliveries().RecordOutcome(ctx_, "d-00", core::WebhookDeliveryStatus::Retryable(),
                                          503, "unavailable", t0, t0);
  ASSERT_TRUE(reset) << errorOf(reset).Message();
  constexpr int kStarters = 8;
  std::vector<Result<std::optional<core::WebhookDelivery>>> started(kStarters);
  {
    std::latch start(kStarters);
    std::vector<std::jthread> starters;
    for (int s = 0; s < kStarters; ++s) {
      starters.emplace_back([&, s] {
        start.arrive_and_wait();
        started[s] = deliveries().StartDelivery(ctx_, "d-00", t0);
      });
    }
  }
  int winners = 0;
  for (const auto& r : started) {
    ASSERT_TRUE(r) << errorOf(r).Message();
    winners += r->has_value() ? 1 : 0;
  }
  EXPECT_EQ(winners, 1);
}

// A delivery locked by another session is passed over, never waited for: with a deadline on
// the pick, waiting would surface as a deadline error. This is what keeps concurrent pickers'
// sets disjoint without making them queue behind each other.
TEST_F(WebhookProviderTest, PickSkipsDeliveriesLockedElsewhere) {
  const Time t0 = Time::Now().Truncate(1us);
  enqueue("d-1", core::WebhookDeliveryStatus::Pending(), t0.Add(-2s));
  enqueue("d-2", core::WebhookDeliveryStatus::Retryable(), t0.Add(-1s));
  auto other = pg::Pool::Open(schema_.DSN());
  ASSERT_TRUE(other) << errorOf(other).Message();

  {
    auto tx = (*other)->Begin(ctx_);
    ASSERT_TRUE(tx) << errorOf(tx).Message();
    std::string locked;
    const Error err =
        tx->QueryRow(ctx_, "SELECT id FROM webhook_deliveries WHERE id='d-1' FOR UPDATE")
            .Scan({&locked});
    ASSERT_FALSE(err) << err.Message();

    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto picked = deliveries().PickPendingDeliveries(ctx, 10, t0);
    cancel();
    ASSERT_TRUE(picked) << errorOf(picked).Message();
    EXPECT_EQ(idsOf(*picked), (std::vector<std::string>{"d-2"}));
  }  // rolled back: d-1 is free again

  auto rest = deliveries().PickPendingDeliveries(ctx_, 10, t0);
  ASSERT_TRUE(rest) << errorOf(rest).Message();
  EXPECT_EQ(idsOf(*rest), (std::vector<std::string>{"d-1"}));
}

// ---- provider configurations ----

TEST(ProviderConfigValidation, RulesApplyInOrderBeforeAnyStatement) {
  pgProviderConfigStore store(nullptr);  // no pool: a statement would crash
  const Context ctx = Background();
  const provider::Capability webhook = provider::CapabilityWebhook;
  struct Case {
    const char* name;
    provider::Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {"empty record", {}, "invalid provider config: id is required"},
      {"blank id",
       {.ID = provider::ProviderID(" \t"), .Endpoint = "e", .Capabilities = webhook},
       "invalid provider config: id is required"},
      {"blank endpoint",
       {.ID = provider::ProviderID("p"), .Endpoint = " \n", .Capabilities = webhook},
       "invalid provider config: endpoint is required"},
      {"no capability",
       {.ID = provider::ProviderID("p"), .Endpoint = "e"},
       "invalid provider config: capabilities must be non-zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = errorOf(store.SaveProviderConfig(ctx, c.cfg));
    EXPECT_TRUE(Is(err, ErrInvalidProviderConfig));
    EXPECT_EQ(err.Message(), c.want);
  }
  const Error blankGet = errorOf(store.GetProviderConfig(ctx, provider::ProviderID(" \u3000 ")));
  EXPECT_TRUE(Is(blankGet, ErrInvalidProviderConfig));
  EXPECT_EQ(blankGet.Message(), "invalid provider config: id is required");
}

TEST_F(WebhookProviderTest, ConfigIsStoredNormalisedAndFoundWhateverTheCase) {
  auto first = configs().SaveProviderConfig(ctx_, {.ID = provider::ProviderID("  GitHub\t"),
                                                   .Endpoint = " https://api.example.com ",
                                                   .CredentialRef = "secret:token",
                                                   .Capabilities = provider::CapabilityChecks});
  ASSERT_TRUE(first) << errorOf(first).Message();
  EXPECT_EQ(first->ID, provider::ProviderID("github"));
  EXPECT_EQ(first->Endpoint, "https://api.example.com");

  // A second save replaces the contents, clears the credential and keeps created_at.
  auto second = configs().SaveProviderConfig(ctx_, {.ID = provider::ProviderID("GITHUB"),
                                                    .Endpoint = "https://api.example.com/v2",
                                                    .CredentialRef = " ",
                                                    .Capabilities = provider::CapabilityComment});
  ASSERT_TRUE(second) << errorOf(second).Message();
  EXPECT_EQ(second->CredentialRef, "");
  EXPECT_TRUE(second->CreatedAt.Equal(first->CreatedAt));
  EXPECT_FALSE(second->UpdatedAt.Before(first->UpdatedAt));
  EXPECT_EQ(countRows("provider_configs WHERE id = 'github' AND credential_ref IS NULL"), 1);

  auto got = configs().GetProviderConfig(ctx_, provider::ProviderID(" gItHuB "));
  ASSERT_TRUE(got && got->has_value()) << errorOf(got).Message();
  EXPECT_EQ(**got, *second);
}

// The set travels as a signed 64-bit number: every bit below 63 reads back unchanged, and a set
// with bit 63 (negative on the wire) is refused with the server's reason and writes nothing.
TEST_F(WebhookProviderTest, CapabilityBitsRoundTripAndBit63IsRefused) {
  const provider::Capability high{(std::uint64_t{1} << 62) | 1};
  auto saved = configs().SaveProviderConfig(
      ctx_,
      {.ID = provider::ProviderID("p"), .Endpoint = "https://p.example", .Capabilities = high});
  ASSERT_TRUE(saved) << errorOf(saved).Message();
  EXPECT_EQ(saved->Capabilities, high);

  for (const char* id : {"p", "q"}) {
    SCOPED_TRACE(id);
    const Error err = errorOf(configs().SaveProviderConfig(
        ctx_, {.ID = provider::ProviderID(id),
               .Endpoint = "https://changed.example",
               .Capabilities = provider::Capability{(std::uint64_t{1} << 63) | 2}}));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("save provider config: ")) << err.Message();
    const auto* record = err.As<pg::ServerError>();
    ASSERT_NE(record, nullptr) << err.Message();
    EXPECT_EQ(record->code, "23514") << err.Message();  // check_violation
  }
  auto listed = configs().ListProviderConfigs(ctx_);
  ASSERT_TRUE(listed) << errorOf(listed).Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], *saved);
}

}  // namespace
}  // namespace velk::storage

// The webhook sender (examples/webhook_sender) against a receiver of the test's own on
// 127.0.0.1: deliveries whose first attempts fail are retried with the policy's backoff, one
// whose first attempt hangs times out and is retried, and each is recorded succeeded once. A
// sender killed while sending loses nothing: the delivery is sent again once its claim
// expires, and the dead sender's late outcome is refused. A delivery that kills every sender
// goes dead after the maximum attempts, and a requeue brings it back. The receiver checks the
// signature of every request and refuses (401) one that its secrets did not sign.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/outbound/outbound_fixture.hpp"
#include "velk/outbound/signing.hpp"

namespace velk::outbound {
namespace {

// The endpoint's secret: the senders get it through VELK_WEBHOOK_SECRET_REF=env:NAME.
constexpr std::string_view kSecretText = "whsec_c2VuZGVyLXRlc3Qtc2VjcmV0LTAxMjM0NTY3ODk=";
constexpr std::string_view kSecretVar = "VELK_TEST_WEBHOOK_SECRET";

Secret parsed(std::string_view text) {
  auto s = Secret::Parse(text);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : *Secret::Parse("fallback-secret-0123456789");
}

// An HTTP receiver on an ephemeral port of 127.0.0.1. Per delivery (by the body's delivery_id)
// it can fail the first attempts, hang on the first attempt until released, or kill a process
// when the delivery arrives; otherwise it answers 200. It counts what arrived and what it
// answered with 2xx. A request whose signature none of its keys made is answered 401 and
// counted as refused, whatever else was set for it.
class Receiver {
 public:
  Receiver() {
    server_.Post("/hook",
                 [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections made before the accept loop runs wait in the
    // backlog.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Receiver() {
    Release();
    server_.stop();
    thread_.join();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::string URL() const { return fmt::format("http://127.0.0.1:{}/hook", port_); }

  void FailFirst(const std::string& id, int n) {
    std::lock_guard lock(mu_);
    failFirst_[id] = n;
  }
  void HangFirst(const std::string& id) {
    std::lock_guard lock(mu_);
    hang_.insert(id);
  }
  void KillOnArrival(const std::string& id, std::function<void()> kill) {
    std::lock_guard lock(mu_);
    kill_[id] = std::move(kill);
  }
  void SetKeys(std::vector<Secret> keys) {
    std::lock_guard lock(mu_);
    keys_ = std::move(keys);
  }
  int Refused(const std::string& id) {
    std::lock_guard lock(mu_);
    return refused_[id];
  }
  std::string LastSignature(const std::string& id) {
    std::lock_guard lock(mu_);
    return signatures_[id];
  }
  void StopKilling(const std::string& id) {
    std::lock_guard lock(mu_);
    kill_.erase(id);
  }
  // Waits until a hung request is being held.
  bool WaitHanging(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return hanging_ > 0; });
  }
  // Ends every hang (the held requests are answered 503) and hangs no more.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Arrived(const std::string& id) {
    std::lock_guard lock(mu_);
    return arrived_[id];
  }
  int Succeeded(const std::string& id) {
    std::lock_guard lock(mu_);
    return succeeded_[id];
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string id = body.is_discarded() ? "" : body.value("delivery_id", "");
    std::unique_lock lock(mu_);
    const int attempt = ++arrived_[id];
    EXPECT_EQ(req.get_header_value("X-Velk-Delivery"), id);
    const std::string signature = req.get_header_value(std::string(kSignatureHeader).c_str());
    signatures_[id] = signature;
    if (const Error err = Verify(req.get_header_value(std::string(kIdHeader).c_str()),
                                 req.get_header_value(std::string(kTimestampHeader).c_str()),
                                 signature, req.body, keys_, Time::Now())) {
      ++refused_[id];
      res.status = 401;
      res.set_content(err.Message(), "text/plain");
      return;
    }
    EXPECT_EQ(req.get_header_value(std::string(kIdHeader).c_str()), id);
    if (auto k = kill_.find(id); k != kill_.end()) {
      k->second();
      res.status = 500;
      return;
    }
    if (attempt == 1 && hang_.contains(id) && !released_) {
      ++hanging_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      res.status = 503;
      return;
    }
    if (attempt <= failFirst_[id]) {
      res.status = 500;
      return;
    }
    ++succeeded_[id];
    res.status = 200;
    res.set_content("ok", "text/plain");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Secret> keys_{parsed(kSecretText)};
  std::map<std::string, int> failFirst_, arrived_, succeeded_, refused_;
  std::map<std::string, std::string> signatures_;
  std::set<std::string> hang_;
  std::map<std::string, std::function<void()>> kill_;
  int hanging_ = 0;
  bool released_ = false;
};

class SenderTest : public OutboundProcessTest {
 protected:
  void enqueue(const std::string& id) {
    auto r = store_->WebhookDeliveries()->EnqueueDelivery(
        ctx_, {.ID = id, .EventID = "ev-" + id, .SubscriptionID = "sub-1"});
    ASSERT_TRUE(r && r->Created) << errorOf(r).Message();
  }
  std::map<std::string, std::string> senderEnv(const Receiver& rx, int leaseMs, int timeoutMs,
                                               int maxAttempts) {
    return {{"VELK_DATABASE_URL", schema_.DSN()},
            {"VELK_WEBHOOK_URL", rx.URL()},
            {std::string(kSecretVar), std::string(kSecretText)},
            {"VELK_WEBHOOK_SECRET_REF", fmt::format("env:{}", kSecretVar)},
            {"VELK_SENDER_TIMEOUT_MS", std::to_string(timeoutMs)},
            {"VELK_SENDER_LEASE_MS", std::to_string(leaseMs)},
            {"VELK_SENDER_BATCH", "5"},
            {"VELK_SENDER_MAX_ATTEMPTS", std::to_string(maxAttempts)},
            {"VELK_SENDER_BASE_DELAY_MS", "50"},
            {"VELK_SENDER_MAX_DELAY_MS", "200"},
            {"VELK_SENDER_IDLE_MS", "50"}};
  }
  core::WebhookDelivery get(const std::string& id) {
    auto d = store_->WebhookDeliveries()->GetDelivery(ctx_, id);
    EXPECT_TRUE(d) << errorOf(d).Message();
    return d ? *d : core::WebhookDelivery{};
  }
  std::int64_t tokenOf(const std::string& id) {
    std::int64_t token = -1;
    const Error err =
        schema_.admin()
            .QueryRow(ctx_,
                      fmt::format("SELECT claim_token FROM \"{}\".webhook_deliveries WHERE id=$1",
                                  schema_.name()),
                      {id})
            .Scan({&token});
    EXPECT_FALSE(err) << err.Message();
    return token;
  }
};

TEST_F(SenderTest, FailedAndHungDeliveriesAreRetriedAndEachSucceedsOnce) {
  Receiver rx;
  constexpr int kDeliveries = 20;
  std::map<std::string, int> failures;  // failed attempts before the success
  for (int i = 0; i < kDeliveries; ++i) {
    const std::string id = fmt::format("d-{:02}", i);
    enqueue(id);
    failures[id] = 0;
  }
  rx.FailFirst("d-03", 1);
  rx.FailFirst("d-07", 2);
  rx.FailFirst("d-12", 3);
  rx.HangFirst("d-05");
  failures["d-03"] = 1;
  failures["d-07"] = 2;
  failures["d-12"] = 3;
  failures["d-05"] = 1;

  Child sender(ExamplePath("velk_webhook_sender_example"), senderEnv(rx, 10000, 500, 5));
  ASSERT_TRUE(eventually(
      [&] { return count("webhook_deliveries WHERE status = 'succeeded'") == kDeliveries; }, 60s))
      << count("webhook_deliveries WHERE status = 'succeeded'") << " of " << kDeliveries
      << " succeeded";
  sender.Kill(SIGTERM);
  EXPECT_EQ(sender.Wait(15s), 0) << "the sender did not stop cleanly";

  for (const auto& [id, failed] : failures) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rx.Succeeded(id), 1);
    EXPECT_EQ(rx.Arrived(id), failed + 1);
    const core::WebhookDelivery d = get(id);
    EXPECT_EQ(d.Status, core::WebhookDeliveryStatus::Succeeded());
    EXPECT_EQ(d.AttemptCount, failed + 1);
    EXPECT_EQ(d.LastStatusCode, 200);
  }
}

TEST_F(SenderTest, KilledSenderLosesNothingAndAPoisonDeliveryGoesDeadUntilRequeued) {
  Receiver rx;
  enqueue("d-hang");
  rx.HangFirst("d-hang");
  std::int64_t deadToken = 0;
  {
    // A long timeout: the sender is inside its POST when it dies.
    Child a(ExamplePath("velk_webhook_sender_example"), senderEnv(rx, 1500, 30000, 5));
    ASSERT_TRUE(rx.WaitHanging(30s)) << "the delivery never arrived";
    deadToken = tokenOf("d-hang");
    EXPECT_EQ(get("d-hang").Status, core::WebhookDeliveryStatus::Sending());
    a.Kill(SIGKILL);
    ASSERT_NE(a.Wait(10s), -1);
  }
  rx.Release();
  {
    Child b(ExamplePath("velk_webhook_sender_example"), senderEnv(rx, 1500, 5000, 5));
    ASSERT_TRUE(eventually(
        [&] { return get("d-hang").Status == core::WebhookDeliveryStatus::Succeeded(); }, 30s));
    b.Kill(SIGTERM);
    EXPECT_EQ(b.Wait(15s), 0);
  }
  const core::WebhookDelivery sent = get("d-hang");
  EXPECT_EQ(sent.AttemptCount, 2) << "the lost attempt and the success";
  EXPECT_EQ(rx.Arrived("d-hang"), 2);
  EXPECT_EQ(rx.Succeeded("d-hang"), 1);
  // The dead sender's outcome, arriving late, is refused and changes nothing.
  const Error late = errorOf(store_->WebhookQueue()->RecordClaimedOutcome(
      ctx_, {"d-hang", deadToken},
      {.Status = core::WebhookDeliveryStatus::Retryable(), .StatusCode = 503}, Time::Now()));
  EXPECT_TRUE(Is(late, storage::ErrDeliveryClaimNotHeld)) << late.Message();
  EXPECT_EQ(get("d-hang"), sent);

  // A delivery that kills whichever sender sends it: three senders die on it; the fourth finds
  // it dead (its third lost claim) and sends nothing.
  constexpr int kMaxAttempts = 3;
  enqueue("d-poison");
  std::atomic<pid_t> current{0};
  rx.KillOnArrival("d-poison", [&] { ::kill(current.load(), SIGKILL); });
  int killed = 0;
  for (int round = 0; round < kMaxAttempts + 1; ++round) {
    SCOPED_TRACE(round);
    Child s(ExamplePath("velk_webhook_sender_example"), senderEnv(rx, 1000, 5000, kMaxAttempts));
    current = s.pid();
    const bool dead = eventually(
        [&] {
          return s.Wait(0ms) != -1 || get("d-poison").Status == storage::DeadDeliveryStatus();
        },
        30s);
    ASSERT_TRUE(dead) << "the sender neither died nor saw the delivery dead";
    const int status = s.Wait(0ms);
    if (status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed;
    if (get("d-poison").Status == storage::DeadDeliveryStatus()) break;
  }
  EXPECT_EQ(killed, kMaxAttempts);
  EXPECT_EQ(rx.Arrived("d-poison"), kMaxAttempts);
  auto dead = store_->WebhookQueue()->ListDeadDeliveries(ctx_, 10);
  ASSERT_TRUE(dead && dead->size() == 1) << errorOf(dead).Message();
  EXPECT_EQ((*dead)[0].Delivery.ID, "d-poison");
  EXPECT_EQ((*dead)[0].Delivery.AttemptCount, kMaxAttempts);
  EXPECT_EQ((*dead)[0].Delivery.LastError, storage::kDeliveryClaimLost);

  // Fixed on the receiving side and requeued: it is sent and succeeds.
  rx.StopKilling("d-poison");
  ASSERT_TRUE(store_->WebhookQueue()->RequeueDeadDelivery(ctx_, "d-poison", Time::Now()));
  Child c(ExamplePath("velk_webhook_sender_example"), senderEnv(rx, 1000, 5000, kMaxAttempts));
  ASSERT_TRUE(eventually(
      [&] { return get("d-poison").Status == core::WebhookDeliveryStatus::Succeeded(); }, 30s));
  c.Kill(SIGTERM);
  EXPECT_EQ(c.Wait(15s), 0);
  EXPECT_EQ(rx.Succeeded("d-poison"), 1);
  EXPECT_EQ(get("d-poison").AttemptCount, 1);
}

// Rotation end to end: a sender that still signs with the old secret alone is refused by a
// receiver that holds the new one; a sender that names both ("env:OLD file:NEW") gets every
// delivery through, each request carrying both signatures. No delivery row holds a secret.
TEST_F(SenderTest, ReceiverVerifiesTheSignaturesAcrossARotation) {
  const std::string oldText = "old-endpoint-secret-0123456789";
  const auto dir = std::filesystem::temp_directory_path() / ("velk_sender_" + schema_.name());
  std::filesystem::create_directories(dir);
  const auto newFile = dir / "hook-secret";
  const std::string newText = "whsec_bmV3LWVuZHBvaW50LXNlY3JldC0wMTIzNDU2Nzg5";
  std::ofstream(newFile) << newText << "\n";

  Receiver rx;
  rx.SetKeys({parsed(newText)});
  enqueue("d-old");
  {
    auto env = senderEnv(rx, 10000, 2000, 20);
    env[std::string(kSecretVar)] = oldText;
    Child stale(ExamplePath("velk_webhook_sender_example"), env);
    ASSERT_TRUE(eventually([&] { return rx.Refused("d-old") >= 2; }, 30s))
        << "the receiver refused " << rx.Refused("d-old") << " requests";
    stale.Kill(SIGTERM);
    EXPECT_EQ(stale.Wait(15s), 0);
  }
  EXPECT_EQ(rx.Succeeded("d-old"), 0);
  EXPECT_EQ(get("d-old").LastStatusCode, 401);

  enqueue("d-new");
  auto env = senderEnv(rx, 10000, 2000, 20);
  env[std::string(kSecretVar)] = oldText;
  env["VELK_WEBHOOK_SECRET_REF"] = fmt::format("env:{} file:{}", kSecretVar, newFile.string());
  env["VELK_SENDER_MAX_DELAY_MS"] = "50";
  Child rotated(ExamplePath("velk_webhook_sender_example"), env);
  ASSERT_TRUE(
      eventually([&] { return count("webhook_deliveries WHERE status = 'succeeded'") == 2; }, 30s));
  rotated.Kill(SIGTERM);
  EXPECT_EQ(rotated.Wait(15s), 0);
  for (const std::string& id : {std::string("d-old"), std::string("d-new")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rx.Succeeded(id), 1);
    const std::string sig = rx.LastSignature(id);
    EXPECT_TRUE(sig.starts_with("v1,") && std::count(sig.begin(), sig.end(), ' ') == 1) << sig;
  }
  EXPECT_EQ(rx.Refused("d-new"), 0);
  // Neither secret, raw or as base64, in any delivery row.
  EXPECT_EQ(count(fmt::format("webhook_deliveries t WHERE strpos(t::text, '{}') > 0 OR "
                              "strpos(t::text, '{}') > 0 OR strpos(t::text, '{}') > 0",
                              oldText, newText.substr(6), "new-endpoint-secret")),
            0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::outbound

// The relay and sender runners: a thread each that claims a batch, works it off and sleeps when
// the batch came back short.
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "velk/runtime/outbound_runners.hpp"

namespace velk::runtime {

namespace {

// One budget for a whole relay step: the claim, the publisher call, the releases and the marks
// share the context made from it, so a slow publisher leaves less time for recording results.
constexpr Duration kCallTimeout = std::chrono::seconds(30);

// A null `m` turns counting off, so callers need no check of their own. Relaxed order is enough
// because no other data is published through these figures.
void count(RuntimeMetrics* m, std::atomic<std::uint64_t> RuntimeMetrics::*figure,
           std::uint64_t n = 1) {
  if (m != nullptr && n > 0) (m->*figure).fetch_add(n, std::memory_order_relaxed);
}

// A thread that runs `step` until stopped; a step returns true when it should run again at
// once (a full batch), false to sleep: `sleep` is then called with a context that Stop ends.
class loop {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // Set only while the thread is about to sleep or sleeping, null otherwise; guarded by `mu`, like
  // `stop`.
  CancelFunc cancelSleep;
  std::thread thread;

  template <typename Step, typename Sleep>
  void Start(Step step, Sleep sleep) {
    stop = false;
    thread = std::thread([this, step = std::move(step), sleep = std::move(sleep)]() mutable {
      while (true) {
        {
          std::lock_guard lock(mu);
          if (stop) return;
        }
        if (step()) continue;
        std::pair<Context, CancelFunc> wait = WithCancel(Background());
        {
          // `stop` is checked again in the same critical section that stores the cancel function.
          // A Stop during the step is therefore seen here, and a later one finds `cancelSleep` and
          // ends the sleep; with two separate locks, a Stop between them would have to wait out
          // the whole sleep.
          std::lock_guard lock(mu);
          if (stop) return;
          cancelSleep = wait.second;
        }
        sleep(wait.first);
        std::lock_guard lock(mu);
        cancelSleep = nullptr;
      }
    });
  }

  // Ends a sleep early but not a running step, so the join can last as long as the step does. A
  // second call finds the thread no longer joinable and returns.
  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
      if (cancelSleep) cancelSleep();
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Sleeps `d` or until the context ends.
  void Pause(const Context& ctx, Duration d) { ctx.WaitUntil(Clock::now() + d); }
};

}  // namespace

// ---- relay ----

struct RelayRunner::State {
  RelayRunnerStores stores;
  RelayRunnerOptions options;
  Publisher publisher;
  std::unique_ptr<storage::EventWaiter> waiter;
  loop runner;

  void log(std::string_view what, const Error& err) {
    fmt::print(stderr, "relay runner: {}: {}\n", what, err.Message());
  }

  // One batch; true when it came back full.
  bool step() {
    auto [ctx, cancel] = WithTimeout(Background(), kCallTimeout);
    auto claimed = stores.Relay->ClaimEvents(ctx, {.Now = Time::Now(),
                                                   .LeaseFor = options.LeaseFor,
                                                   .Limit = options.Batch,
                                                   .MaxAttempts = options.Retry.MaxAttempts});
    // A failed claim returns false, so the loop sleeps before asking again instead of hammering a
    // store that is down.
    if (!claimed) {
      log("claim", claimed.error());
      cancel();
      return false;
    }
    count(options.Metrics, &RuntimeMetrics::EventsClaimed, claimed->size());
    if (claimed->empty()) {
      cancel();
      return false;
    }
    std::vector<Error> errors;
    // An exception leaving the thread function would end the process. Here it becomes one error
    // per claimed event, so the whole batch takes the release path below.
    try {
      errors = publisher(ctx, *claimed);
    } catch (const std::exception& e) {
      errors.assign(claimed->size(), Errorf("publisher threw: {}", e.what()));
    }
    std::vector<storage::EventClaim> published;
    const Time now = Time::Now();
    for (std::size_t i = 0; i < claimed->size(); ++i) {
      const storage::RelayEvent& ev = (*claimed)[i];
      // Errors match events by position, and an empty error means published. An answer that is too
      // short counts against the rest: with 3 events claimed and 2 errors returned, the third is
      // released as "not published".
      const Error err = i < errors.size() ? errors[i] : Errorf("not published");
      if (!err) {
        published.push_back(ev.Claim);
        continue;
      }
      // The attempt just made is counted in: an event with AttemptCount 0 asks for the backoff of
      // failure 1.
      const std::int64_t failed = ev.AttemptCount + 1;
      const storage::EventRetry retry{
          .LastError = err.Message(),
          .NextAttemptAt = now.Add(options.Retry.Backoff(failed, storage::JitterUnit())),
          .MaxAttempts = options.Retry.MaxAttempts};
      // Each failed event is released by itself; a release that fails is logged and the remaining
      // events are still handled.
      if (auto r = stores.Relay->ReleaseEventClaim(ctx, ev.Claim, retry, now); r) {
        count(options.Metrics, &RuntimeMetrics::EventsReleased);
      } else {
        log("release", r.error());
      }
    }
    if (!published.empty()) {
      // Repeated when its answer is lost: the marks are fenced, so a repeat marks nothing
      // twice (what the lost attempt marked comes back refused).
      auto marked = stores.Relay->MarkEventsPublished(ctx, published, now);
      // Up to three repeats after the first call, fewer if the step's context ends. Each repeat
      // passes a fresh instant.
      for (int again = 0; !marked && again < 3 && !ctx.Done(); ++again) {
        log("mark published", marked.error());
        marked = stores.Relay->MarkEventsPublished(ctx, published, Time::Now());
      }
      if (marked) {
        // Counts the marks the store accepted, which can be fewer than the claims sent.
        count(options.Metrics, &RuntimeMetrics::EventsPublished, marked->Published.size());
      } else {
        log("mark published", marked.error());
      }
    }
    cancel();
    return static_cast<std::int64_t>(claimed->size()) >= options.Batch;
  }

  // Returns when the waiter answers, after IdleWait, or on Stop. An error that comes with a
  // finished context is the normal end of a wait and isn't logged.
  void sleep(const Context& stopped) {
    auto [ctx, cancel] = WithDeadline(stopped, Clock::now() + options.IdleWait);
    if (Error err = waiter->Wait(ctx); err && !ctx.Done()) {
      log("wait", err);
      // A waiter that fails at once would otherwise make the loop spin. The pause runs on
      // `stopped`, not `ctx`, so it gets a full IdleWait of its own and Stop still ends it.
      runner.Pause(stopped, options.IdleWait);
    }
    cancel();
  }
};

RelayRunner::RelayRunner(RelayRunnerStores stores, RelayRunnerOptions options, Publisher publisher)
    : state_(std::make_unique<State>()) {
  state_->stores = std::move(stores);
  state_->options = std::move(options);
  state_->publisher = std::move(publisher);
}

// The thread works on State by reference, so it must be joined before `state_` is freed.
RelayRunner::~RelayRunner() {
  Stop();
}

// Everything is checked and the waiter made before the thread starts, so an error returned here
// means that no thread was started.
Error RelayRunner::Start(const Context& ctx) {
  State& s = *state_;
  if (s.stores.Relay == nullptr || !s.stores.NewWaiter || !s.publisher) {
    return Errorf("relay runner: the relay store, a waiter maker and a publisher are needed");
  }
  if (s.options.Batch < 1) return Errorf("relay runner: batch must be positive");
  if (Error err = s.options.Retry.Validate()) {
    return Wrapf(err, "relay runner: retry policy: {}", err);
  }
  auto waiter = s.stores.NewWaiter(ctx);
  if (!waiter) return Wrapf(waiter.error(), "relay runner: {}", waiter.error());
  s.waiter = std::move(*waiter);
  s.runner.Start([&s] { return s.step(); }, [&s](const Context& c) { s.sleep(c); });
  return {};
}

void RelayRunner::Stop() {
  state_->runner.Stop();
}

// ---- sender ----

struct SenderRunner::State {
  storage::WebhookQueueStore* queue = nullptr;
  SenderRunnerOptions options;
  loop runner;

  void log(std::string_view what, const Error& err) {
    fmt::print(stderr, "sender runner: {}: {}\n", what, err.Message());
  }

  // Turns an answer into success, dead or retryable, in that order. With AttemptCount 2 the
  // failure is number 3: if the policy calls 3 exhausted the delivery is dead, otherwise
  // Backoff(3) sets the next attempt. An answer without error text is recorded by its status, such
  // as "HTTP 503".
  storage::DeliveryOutcome outcomeOf(const WebhookAnswer& a, const storage::ClaimedDelivery& c,
                                     Time now) const {
    if (a.Ok()) {
      return {.Status = core::WebhookDeliveryStatus::Succeeded(), .StatusCode = a.Status};
    }
    const std::int64_t failed = c.Delivery.AttemptCount + 1;
    const std::string error = a.Error.empty() ? fmt::format("HTTP {}", a.Status) : a.Error;
    if (options.Retry.Exhausted(failed)) {
      return {.Status = storage::DeadDeliveryStatus(), .StatusCode = a.Status, .LastError = error};
    }
    return {.Status = core::WebhookDeliveryStatus::Retryable(),
            .StatusCode = a.Status,
            .LastError = error,
            .NextAttemptAt = now.Add(options.Retry.Backoff(failed, storage::JitterUnit()))};
  }

  // A request that can't be prepared and a sender that throws both become an answer, so they reach
  // outcomeOf and the queue just as a real reply does.
  void send(const Context& ctx, const storage::ClaimedDelivery& c) {
    WebhookAnswer answer;
    auto request = options.Prepare(ctx, c);
    if (!request) {
      answer.Error = request.error().Message();
    } else {
      if (options.Headers) {
        // Computed from the body as Prepare left it, then appended after the headers already
        // there.
        for (HttpHeader& h : options.Headers(c, request->Body)) {
          request->Headers.push_back(std::move(h));
        }
      }
      try {
        answer = options.Send(ctx, *request);
      } catch (const std::exception& e) {
        answer = {.Status = 0, .Error = fmt::format("sender threw: {}", e.what())};
      }
    }
    const Time now = Time::Now();
    const storage::DeliveryOutcome outcome = outcomeOf(answer, c, now);
    auto recorded = queue->RecordClaimedOutcome(ctx, c.Claim, outcome, now);
    if (!recorded) {
      // The claim is no longer this runner's, so its outcome is dropped and counted as refused
      // rather than logged as an error.
      if (Is(recorded.error(), storage::ErrDeliveryClaimNotHeld)) {
        count(options.Metrics, &RuntimeMetrics::DeliveryOutcomesRefused);
      } else {
        log("record outcome", recorded.error());
      }
      return;
    }
    // Reached only once the outcome is stored, so these figures follow what the queue recorded.
    count(options.Metrics, outcome.Status == core::WebhookDeliveryStatus::Succeeded()
                               ? &RuntimeMetrics::DeliveriesSucceeded
                           : outcome.Status == storage::DeadDeliveryStatus()
                               ? &RuntimeMetrics::DeliveriesDead
                               : &RuntimeMetrics::DeliveriesRetried);
  }

  bool step() {
    // The deliveries go out one after another under this single context. It starts before the
    // claim's Now is read, so it ends no later than LeaseFor after that instant.
    auto [ctx, cancel] = WithTimeout(Background(), options.LeaseFor);
    auto claimed = queue->ClaimDeliveries(ctx, {.Now = Time::Now(),
                                                .LeaseFor = options.LeaseFor,
                                                .Limit = options.Batch,
                                                .MaxAttempts = options.Retry.MaxAttempts});
    if (!claimed) {
      log("claim", claimed.error());
      cancel();
      return false;
    }
    count(options.Metrics, &RuntimeMetrics::DeliveriesClaimed, claimed->size());
    for (const storage::ClaimedDelivery& c : *claimed) send(ctx, c);
    cancel();
    return static_cast<std::int64_t>(claimed->size()) >= options.Batch;
  }
};

SenderRunner::SenderRunner(storage::WebhookQueueStore* queue, SenderRunnerOptions options)
    : state_(std::make_unique<State>()) {
  state_->queue = queue;
  state_->options = std::move(options);
}

SenderRunner::~SenderRunner() {
  Stop();
}

Error SenderRunner::Start() {
  State& s = *state_;
  if (s.queue == nullptr || !s.options.Prepare) {
    return Errorf("sender runner: the webhook queue and a request maker are needed");
  }
  // With a batch of 0 an empty claim would count as full (0 >= 0), and the loop would never sleep.
  if (s.options.Batch < 1) return Errorf("sender runner: batch must be positive");
  if (Error err = s.options.Retry.Validate()) {
    return Wrapf(err, "sender runner: retry policy: {}", err);
  }
  if (!s.options.Send) s.options.Send = MakeCurlSender();
  s.runner.Start([&s] { return s.step(); },
                 [&s](const Context& c) { s.runner.Pause(c, s.options.IdleWait); });
  return {};
}

void SenderRunner::Stop() {
  state_->runner.Stop();
}

}  // namespace velk::runtime

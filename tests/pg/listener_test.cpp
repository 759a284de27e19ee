// A listener whose link to the server goes dead without a word: the server's host gone, no FIN,
// no RST. Shown through a proxy in front of the test server that can stop forwarding while
// keeping every socket open.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/pg/pg_fixture.hpp"

namespace velk::pg {
namespace {

using namespace std::chrono_literals;
using testing::DatabaseURL;
using testing::MustOpen;
using testing::URLWith;

// Where the test server listens: a unix socket path, or a host and port for TCP.
struct Upstream {
  std::string socket_path{};
  std::string host{};
  std::string port{};
};

// Read from the test URL, with libpq's environment and defaults filling what it leaves out.
Upstream FindUpstream() {
  std::string host, port;
  char* errmsg = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(DatabaseURL().c_str(), &errmsg)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (o->val == nullptr) continue;
      if (std::string_view(o->keyword) == "host") host = o->val;
      if (std::string_view(o->keyword) == "port") port = o->val;
    }
    PQconninfoFree(opts);
  }
  PQfreemem(errmsg);
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
  };
  if (host.empty()) host = env("PGHOST");
  if (host.empty()) host = "/var/run/postgresql";
  if (port.empty()) port = env("PGPORT");
  if (port.empty()) port = "5432";
  if (host.starts_with('/')) return {.socket_path = host + "/.s.PGSQL." + port};
  return {.host = host, .port = port};
}

int Dial(const Upstream& up) {
  if (!up.socket_path.empty()) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, up.socket_path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(up.host.c_str(), up.port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A TCP proxy on 127.0.0.1 in front of the test server, a thread per link. BlackHole() makes
// every link, and every link made after, half-open: both sockets stay open, nothing is read or
// forwarded and nothing is closed, as when the server's host is gone (though the kernel here
// still acknowledges what arrives, so only an answer the client waits for can tell). Heal()
// forwards again, what waited included.
class Proxy {
 public:
  explicit Proxy(Upstream up) : up_(std::move(up)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 64), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Proxy() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    for (std::thread& t : links_) t.join();
    close(listen_fd_);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int port() const { return port_; }
  // Connections taken so far.
  int accepted() const { return accepted_.load(); }
  // Bytes forwarded from clients to the server so far.
  std::size_t forwarded_up() const { return forwarded_up_.load(); }

  void BlackHole() {
    std::lock_guard lock(mu_);
    black_hole_ = true;
  }
  void Heal() {
    {
      std::lock_guard lock(mu_);
      black_hole_ = false;
    }
    cv_.notify_all();
  }

 private:
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  // Blocks while the proxy is a black hole; false once it stops.
  bool Passable() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_ || !black_hole_; });
    return !stopping_;
  }

  void Accept() {
    while (!Stopping()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      accepted_.fetch_add(1);
      links_.emplace_back([this, client] { Link(client); });
    }
  }

  // Taken while a black hole: left unanswered (and the server not even dialled) until healed.
  void Link(int client) {
    const int server = Passable() ? Dial(up_) : -1;
    std::array<char, 65536> buf{};
    while (server >= 0 && Passable()) {
      std::array<pollfd, 2> fds{{{client, POLLIN, 0}, {server, POLLIN, 0}}};
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      // Made a black hole while poll ran: what arrived waits (the loop's condition holds it).
      if (!Passable()) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
        open = n > 0 && WriteAll(fds[1 - i].fd, buf.data(), static_cast<std::size_t>(n));
        if (open && i == 0) forwarded_up_.fetch_add(static_cast<std::size_t>(n));
      }
      if (!open) break;
    }
    if (server >= 0) close(server);
    close(client);
  }

  const Upstream up_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<std::size_t> forwarded_up_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool black_hole_ = false;  // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
  std::thread acceptor_;
  std::vector<std::thread> links_;  // touched by the acceptor alone until it is joined
};

// One Wait on a thread of its own, under a context the test ends if Wait does not: a listener
// that sleeps forever fails the test instead of hanging it.
class BackgroundWait {
 public:
  explicit BackgroundWait(Listener& listener) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = std::move(cancel);
    thread_ = std::thread([&listener, ctx, this] { result_.set_value(listener.Wait(ctx)); });
  }
  ~BackgroundWait() {
    cancel_();
    thread_.join();
  }
  BackgroundWait(const BackgroundWait&) = delete;
  BackgroundWait& operator=(const BackgroundWait&) = delete;

  bool Returned() { return future_.wait_for(0s) == std::future_status::ready; }
  // What Wait returned within `bound`; otherwise it is cancelled, and nullopt.
  std::optional<Result<Listener::Wakeup>> Get(Clock::duration bound) {
    if (future_.wait_for(bound) != std::future_status::ready) {
      cancel_();
      future_.wait();
      return std::nullopt;
    }
    return future_.get();
  }

 private:
  std::promise<Result<Listener::Wakeup>> result_;
  std::future<Result<Listener::Wakeup>> future_ = result_.get_future();
  CancelFunc cancel_;
  std::thread thread_;
};

// Waits up to `bound` for `done`, checking every 20 ms.
template <typename Fn>
bool Eventually(Clock::duration bound, Fn done) {
  for (const auto until = Clock::now() + bound; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class ListenerTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kChannel = "velk_test_dead_link";

  void SetUp() override {
    ASSERT_FALSE(DatabaseURL().empty()) << "VELK_TEST_DATABASE_URL is not set";
    direct_ = MustOpen(DatabaseURL());
    ASSERT_TRUE(direct_);
    proxy_ = std::make_unique<Proxy>(FindUpstream());
  }

  // A listener through the proxy: probed after `interval` of silence, given `timeout` to
  // answer; each connect attempt bounded to 2 s (connect_timeout's least).
  std::unique_ptr<Listener> ListenThroughProxy(std::string_view interval,
                                               std::string_view timeout) {
    pool_ = MustOpen(
        URLWith(fmt::format("host=127.0.0.1&port={}&connect_timeout=1&listen_probe_interval={}&"
                            "listen_probe_timeout={}",
                            proxy_->port(), interval, timeout)));
    if (!pool_) return nullptr;
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto listener = pool_->Listen(ctx, kChannel);
    cancel();
    if (!listener) {
      ADD_FAILURE() << "listen: " << listener.error().Message();
      return nullptr;
    }
    return std::move(*listener);
  }

  void Notify(std::string_view payload) {
    auto sent = direct_->Exec(Background(), "SELECT pg_notify($1, $2)",
                              {std::string(kChannel), std::string(payload)});
    ASSERT_TRUE(sent) << sent.error().Message();
  }

  // The next Wait returns `payload` alone, within 10 s.
  void ExpectNotification(Listener& listener, std::string_view payload) {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto got = listener.Wait(ctx);
    cancel();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->reconnected);
    EXPECT_EQ(got->payloads, std::vector<std::string>{std::string(payload)});
  }

  std::unique_ptr<Pool> direct_;
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<Pool> pool_;
};

// The link goes dead under a Wait whose context never ends. The probe finds it and the
// connection is given up; while the server cannot be reached Wait keeps trying (each connect
// bounded by connect_timeout) and does not return; once it can, Wait returns reconnected, and
// notifications reach the new connection.
TEST_F(ListenerTest, AWaitOnADeadLinkReconnectsAndReturns) {
  auto listener = ListenThroughProxy("300ms", "300ms");
  ASSERT_TRUE(listener);
  Notify("before");
  ExpectNotification(*listener, "before");

  BackgroundWait wait(*listener);
  std::this_thread::sleep_for(100ms);  // let Wait reach its poll
  const int links = proxy_->accepted();
  proxy_->BlackHole();
  const auto dead = Clock::now();
  // Found dead within 300 ms + 300 ms + the 1 s drain after the cancel: the cancel request and
  // the attempts to connect again arrive, and go unanswered. Three links: the cancel, an
  // attempt given up after connect_timeout, and the one after it.
  const bool retried = Eventually(15s, [&] { return proxy_->accepted() >= links + 3; });
  const auto retrying = Clock::now() - dead;
  EXPECT_TRUE(retried) << "no attempt to connect again after "
                       << std::chrono::duration<double>(retrying).count() << " s";
  EXPECT_FALSE(wait.Returned()) << "Wait returned while the server could not be reached";

  proxy_->Heal();
  auto got = wait.Get(10s);
  ASSERT_TRUE(got.has_value()) << "Wait still asleep 10 s after the link came back";
  ASSERT_TRUE(*got) << got->error().Message();
  EXPECT_TRUE((*got)->reconnected);
  RecordProperty("seconds_until_attempts",
                 fmt::format("{:.2f}", std::chrono::duration<double>(retrying).count()));

  Notify("after");
  ExpectNotification(*listener, "after");
}

// A link that stalls for less than the probe timeout keeps its connection, and a notification
// that the server sent meanwhile, read during the probe's round trip, is handed out.
TEST_F(ListenerTest, ANotificationReadDuringTheProbeIsKept) {
  auto listener = ListenThroughProxy("300ms", "8s");
  ASSERT_TRUE(listener);
  Notify("before");
  ExpectNotification(*listener, "before");
  const int pid = listener->BackendPID();

  BackgroundWait wait(*listener);
  std::this_thread::sleep_for(100ms);
  proxy_->BlackHole();
  Notify("stalled");
  const std::size_t up = proxy_->forwarded_up();
  std::this_thread::sleep_for(1s);  // the probe is sent at 300 ms and waits for its answer
  EXPECT_FALSE(wait.Returned());
  proxy_->Heal();
  auto got = wait.Get(10s);
  ASSERT_TRUE(got.has_value()) << "Wait still asleep 10 s after the link came back";
  ASSERT_TRUE(*got) << got->error().Message();
  EXPECT_FALSE((*got)->reconnected);
  EXPECT_EQ((*got)->payloads, std::vector<std::string>{"stalled"});
  EXPECT_GT(proxy_->forwarded_up(), up) << "no probe went out while the link was stalled";
  EXPECT_EQ(listener->BackendPID(), pid);
}

}  // namespace
}  // namespace velk::pg

// Shared helpers of the client tests: the server's connection string and a pool on it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "velk/pg/pool.hpp"

namespace velk::pg::testing {

// The test server; a test that needs it fails when it is missing.
inline std::string DatabaseURL() {
  const char* url = std::getenv("VELK_TEST_DATABASE_URL");
  return url != nullptr ? url : "";
}

// The server URL with extra query parameters appended.
inline std::string URLWith(std::string_view query) {
  std::string url = DatabaseURL();
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += query;
  return url;
}

inline std::unique_ptr<Pool> MustOpen(const std::string& conninfo) {
  auto pool = Pool::Open(conninfo);
  if (!pool) {
    ADD_FAILURE() << "open: " << pool.error().Message();
    return nullptr;
  }
  return std::move(*pool);
}

// A server that accepts connections (through the backlog) and never answers: on 127.0.0.1, or
// on a Unix-domain socket (Unix(): host() is its directory, the port 5432).
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    host_ = "127.0.0.1";
    port_ = ntohs(addr.sin_port);
  }
  static std::unique_ptr<SilentListener> Unix() {
    std::unique_ptr<SilentListener> l(new SilentListener(0));
    char dir[] = "/tmp/velk_silent_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return l;
    }
    l->host_ = dir;
    l->port_ = 5432;
    l->path_ = l->host_ + "/.s.PGSQL.5432";
    l->fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", l->path_.c_str());
    EXPECT_EQ(bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(l->fd_, 16), 0);
    return l;
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) {
      unlink(path_.c_str());
      rmdir(host_.c_str());
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  explicit SilentListener(int) {}
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
  std::string path_;  // the socket file of a Unix-domain listener
};

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DatabaseURL().empty()) << "VELK_TEST_DATABASE_URL is not set";
    pool_ = MustOpen(DatabaseURL());
    ASSERT_TRUE(pool_);
  }
  std::unique_ptr<Pool> pool_;
  Context ctx_ = Background();
};

}  // namespace velk::pg::testing

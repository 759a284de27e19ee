// Section 12, TLS: what verified TLS (sslmode=verify-full with a root certificate) costs against
// plain connections to the same server: per new connection (a pool opened, its connection made
// by a ping, closed) and per call on a warm pool (GetRepo, one round trip, one connection).
// The server's ssl is turned on for the section with a CA and a certificate made here with
// openssl, and turned off again after it.
#include <sys/stat.h>
#include <unistd.h>

#include "bench/store/harness.hpp"

namespace storebench {

namespace {

// Runs a shell command; dies when it fails.
void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) Die("failed: " + cmd);
}

// Makes a CA and a server certificate for localhost in a new directory, turns ssl on with them
// and waits until a verified connection succeeds. Returns the directory.
std::string ServeTLS(const std::string& verified) {
  std::string dir = "/tmp/velk_bench_tls_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) Die("mkdtemp failed");
  ::chmod(dir.c_str(), 0755);
  Shell(fmt::format(
      "set -e; cd {0}; exec >/dev/null 2>&1; "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key; "
      "openssl req -x509 -new -key ca.key -subj /CN=velk-bench-ca -days 2 -out ca.crt; "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key; "
      "openssl req -new -key server.key -subj /CN=localhost -out server.csr; "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > server.ext; "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.crt; chmod 0644 *.crt; chmod 0600 *.key",
      dir));
  // The server reads its key as its own user.
  if (::geteuid() == 0) Shell(fmt::format("chown postgres: {}/server.key", dir));
  Sql(fmt::format("ALTER SYSTEM SET ssl_cert_file = '{}/server.crt'", dir));
  Sql(fmt::format("ALTER SYSTEM SET ssl_key_file = '{}/server.key'", dir));
  Sql("ALTER SYSTEM SET ssl = on");
  Sql("SELECT pg_reload_conf()");
  const std::string url = verified + dir + "/ca.crt";
  for (int i = 0;; ++i) {
    PGconn* c = PQconnectdb(url.c_str());
    const bool ok = PQstatus(c) == CONNECTION_OK && PQsslInUse(c) == 1;
    const std::string err = PQerrorMessage(c);
    PQfinish(c);
    if (ok) break;
    if (i == 200) Die("tls: the server did not take the certificate: " + err);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return dir;
}

void StopTLS(const std::string& dir) {
  Sql("ALTER SYSTEM RESET ssl");
  Sql("ALTER SYSTEM RESET ssl_cert_file");
  Sql("ALTER SYSTEM RESET ssl_key_file");
  Sql("SELECT pg_reload_conf()");
  Shell("rm -rf " + dir);
}

// Microseconds per new connection: a pool of one opened on `url`, its connection made by a
// ping, the pool closed.
double ConnectUs(const std::string& url, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto pool = velk::pg::Pool::Open(url);
    if (!pool) Die("tls: open: " + pool.error().Message());
    if (velk::Error err = (*pool)->Ping(Background())) Die("tls: ping: " + err.Message());
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         n;
}

// Microseconds per GetRepo through `store`, whose one connection is already made.
double CallUs(PgStore& store, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto repo = store.Repos()->GetRepo(Background(), kRepo);
    if (!repo) Die("tls: GetRepo: " + repo.error().Message());
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         n;
}

std::unique_ptr<PgStore> OpenWarm(const std::string& url) {
  auto store = OpenPgStore(Background(), WithParam(url, "pool_max_conns=1"));
  if (!store) Die("tls: open store: " + store.error().Message());
  if (velk::Error err = (*store)->Ping(Background())) Die("tls: ping: " + err.Message());
  return std::move(*store);
}

}  // namespace

void RunTLS(int reps) {
  // The bench's URL says sslmode=disable: the plain side as it is, the TLS side verified.
  const std::string plain = g_url;
  const auto at = plain.find("sslmode=disable");
  if (at == std::string::npos) Die("tls: the server URL does not say sslmode=disable");
  const std::string prefix =
      plain.substr(0, at) + "sslmode=verify-full&sslrootcert=";  // + the CA's path
  const std::string dir = ServeTLS(prefix);
  const std::string tls = prefix + dir + "/ca.crt" + plain.substr(at + 15);

  constexpr int kConnects = 100, kCalls = 3000;
  std::vector<double> connTLS, connPlain, callTLS, callPlain;
  auto tlsStore = OpenWarm(tls);
  auto plainStore = OpenWarm(plain);
  (void)CallUs(*tlsStore, 200);
  (void)CallUs(*plainStore, 200);
  for (int rep = 0; rep < reps; ++rep) {
    // The side that runs first alternates.
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (rep % 2 == 0)) {
        connTLS.push_back(ConnectUs(tls, kConnects));
        callTLS.push_back(CallUs(*tlsStore, kCalls));
      } else {
        connPlain.push_back(ConnectUs(plain, kConnects));
        callPlain.push_back(CallUs(*plainStore, kCalls));
      }
    }
  }
  tlsStore.reset();
  plainStore.reset();
  StopTLS(dir);

  const double ct = Median(connTLS), cp = Median(connPlain);
  const double kt = Median(callTLS), kp = Median(callPlain);
  std::printf(
      "tls: new connection %.0f us verified TLS, %.0f us plain (handshake %.0f us); "
      "GetRepo on a warm pool %.1f us TLS, %.1f us plain\n",
      ct, cp, ct - cp, kt, kp);
  g_lines.push_back(
      {"tls", "new connection: open, ping, close", 1, ct, cp, cp > 0 ? ct / cp : 0, "-", true});
  g_lines.push_back({"tls", "GetRepo on a warm pool", 1, kt, kp, kp > 0 ? kt / kp : 0, "-", true});
}

}  // namespace storebench

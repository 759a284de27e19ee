#include "storage_checks/harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "base/trim.hpp"
#include "velk/base/time.hpp"
#include "velk/pg/pool.hpp"

namespace velk::storage_test {

namespace {

using namespace std::chrono_literals;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component, read as the client's connection-string parser reads
// it: '+' is itself, not a blank. False on a malformed escape.
bool QueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

// True when every '%' in s starts a valid two-digit escape.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Percent-encoding of a query component. A blank becomes %20, never '+', which the client's
// parser would keep as a plus sign.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The pieces of a URL as written; only the query is rebuilt.
struct parsedURL {
  std::string scheme;       // lower case
  std::string beforeQuery;  // everything between "scheme:" and '?' or '#', as written
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits a URL the way a standard URL parser does and rejects what it would reject. Returns
// nullopt for text that is not a URL with a scheme.
std::optional<parsedURL> ParseURL(std::string_view raw) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (std::isalpha(c) != 0) continue;
    if ((std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':' && i > 0) colon = i;
    break;
  }
  if (colon == std::string_view::npos) return std::nullopt;
  parsedURL u;
  u.scheme = std::string(raw.substr(0, colon));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = raw.substr(colon + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    if (!ValidEscapes(*u.fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    std::string_view path;
    if (slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      for (const char ch : userinfo) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) == 0 && std::strchr("-._:~!$&'()*+,;=%@", ch) == nullptr) {
          return std::nullopt;
        }
      }
      if (!ValidEscapes(userinfo)) return std::nullopt;
    }
    // A port after the host (outside IPv6 brackets) must be decimal digits.
    const auto bracket = host.rfind(']');
    const auto port_colon = host.rfind(':');
    if (port_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || port_colon > bracket)) {
      for (const char c : host.substr(port_colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
      }
    }
    if (!ValidEscapes(host) || !ValidEscapes(path)) return std::nullopt;
  } else if (!ValidEscapes(rest)) {
    return std::nullopt;
  }
  u.beforeQuery = std::string(rest);
  return u;
}

// Decodes a query into key -> values, dropping malformed pairs (bad escapes, ';' in a key).
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    std::string_view pair = query;
    if (const auto amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view raw_key = pair;
    std::string_view raw_value;
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    std::string key, value;
    if (!QueryUnescape(raw_key, key) || !QueryUnescape(raw_value, value)) continue;
    values[key].push_back(std::move(value));
  }
  return values;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  // read(2) says what a stream would not: a directory opens, and then reads as empty.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string content;
  std::array<char, 64 * 1024> buf;
  while (true) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return std::unexpected(Errorf("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

std::string postgresDSNWithSearchPath(check::T& t, const std::string& dsn,
                                      const std::string& schema, std::source_location caller) {
  auto helper = t.Helper(caller);
  if (auto u = ParseURL(dsn); u && (u->scheme == "postgres" || u->scheme == "postgresql")) {
    auto params = ParseQuery(u->query.value_or(""));
    params["search_path"] = {schema};
    std::string query;
    for (const auto& [key, values] : params) {  // std::map keeps the keys sorted
      for (const auto& value : values) {
        if (!query.empty()) query += '&';
        query += QueryEscape(key);
        query += '=';
        query += QueryEscape(value);
      }
    }
    std::string out = u->scheme + ":" + u->beforeQuery + "?" + query;
    if (u->fragment) out += "#" + *u->fragment;
    return out;
  }
  return std::string(TrimSpaceView(dsn)) + " search_path=" + schema;
}

std::string isolatedPostgresDSN(check::T& t, const Context& ctx, const std::string& dsn,
                                std::source_location caller) {
  auto helper = t.Helper(caller);
  const std::string schema = fmt::format("velk_storage_test_{}", Time::Now().UnixNanos());

  auto opened = pg::Pool::Open(dsn);
  if (!opened) t.Fatalf("open admin pool: {}", opened.error());
  std::shared_ptr<pg::Pool> admin = std::move(*opened);

  if (Error err = admin->Ping(ctx)) {
    admin->Close();
    t.Fatalf("ping admin pool: {}", err);
  }
  // The name is ours (digits and underscores); quoted all the same.
  if (auto created = admin->Exec(ctx, fmt::format("CREATE SCHEMA \"{}\"", schema)); !created) {
    admin->Close();
    t.Fatalf("create test schema: {}", created.error());
  }

  t.Cleanup([&t, admin, schema] {
    auto [drop_ctx, cancel] = WithTimeout(Background(), 5s);
    auto dropped =
        admin->Exec(drop_ctx, fmt::format("DROP SCHEMA IF EXISTS \"{}\" CASCADE", schema));
    if (!dropped) t.Logf("drop test schema {}: {}", schema, dropped.error());
    admin->Close();
    cancel();
  });

  return postgresDSNWithSearchPath(t, dsn, schema, caller);
}

std::unique_ptr<storage::PgStore> openTestStore(check::T& t, std::source_location caller) {
  auto helper = t.Helper(caller);
  const char* url = std::getenv(std::string(kDatabaseURLEnv).c_str());
  if (url == nullptr || *url == '\0') t.Skipf("{}", kSkipMessage);

  const std::string dsn = isolatedPostgresDSN(t, Background(), url, caller);
  auto migration = readFile(std::string(kMigrationPath));
  if (!migration) t.Fatalf("read migration: {}", migration.error());
  auto store = storage::NewPgStore(Background(), dsn, *migration);
  if (!store) t.Fatalf("open store: {}", store.error());
  return std::move(*store);
}

}  // namespace velk::storage_test

// Connection string parsing: our pool settings are taken out, parameters libpq does not know
// become "-c key=value" run-time settings in options, and no error text carries the password.
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/quote.hpp"
#include "pg/internal.hpp"

namespace velk::pg {

namespace {

constexpr std::string_view kInvalid = "pg: invalid connection string: ";

const std::set<std::string, std::less<>>& KnownKeywords() {
  static const std::set<std::string, std::less<>> known = [] {
    std::set<std::string, std::less<>> out;
    if (PQconninfoOption* opts = PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) out.emplace(o->keyword);
      PQconninfoFree(opts);
    }
    return out;
  }();
  return known;
}

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// A run-time setting name: what the server accepts after -c.
bool ValidSettingName(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
  });
}

// Backslash-escapes blanks and backslashes, as the server splits options.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (IsSpace(c) || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

struct parsedConnInfo {
  std::vector<std::pair<std::string, std::string>> libpq;     // known keywords, in order
  std::vector<std::pair<std::string, std::string>> settings;  // run-time settings, in order
  std::optional<std::string> max_conns;
  std::optional<std::string> statement_cache;
  std::optional<std::string> listen_probe_interval;
  std::optional<std::string> listen_probe_timeout;
  std::vector<std::string> secrets;
};

void Put(std::vector<std::pair<std::string, std::string>>& list, std::string key,
         std::string value) {
  for (auto& [k, v] : list) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(key), std::move(value));
}

// Sorts one parameter into our settings, libpq's keywords or run-time settings.
Error Classify(parsedConnInfo& p, std::string key, std::string value) {
  if (key == "pool_max_conns") {
    p.max_conns = std::move(value);
  } else if (key == "statement_cache") {
    p.statement_cache = std::move(value);
  } else if (key == "listen_probe_interval") {
    p.listen_probe_interval = std::move(value);
  } else if (key == "listen_probe_timeout") {
    p.listen_probe_timeout = std::move(value);
  } else if (KnownKeywords().contains(key)) {
    if (key == "password" && !value.empty()) p.secrets.push_back(value);
    Put(p.libpq, std::move(key), std::move(value));
  } else {
    if (!ValidSettingName(key)) {
      return Errorf("{}invalid parameter name {}", kInvalid, Quote(key));
    }
    Put(p.settings, std::move(key), std::move(value));
  }
  return {};
}

// keyword = value pairs; values may be single-quoted; backslash escapes the next character.
Error ParseKeywords(std::string_view s, parsedConnInfo& p) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (true) {
    while (i < n && IsSpace(s[i])) ++i;
    if (i == n) return {};
    const std::size_t kstart = i;
    while (i < n && s[i] != '=' && !IsSpace(s[i])) ++i;
    std::string key(s.substr(kstart, i - kstart));
    while (i < n && IsSpace(s[i])) ++i;
    // The key is not echoed: a bare word may be a misplaced password.
    if (i == n || s[i] != '=') {
      return Errorf("{}missing \"=\" after a keyword at offset {}", kInvalid, kstart);
    }
    ++i;
    while (i < n && IsSpace(s[i])) ++i;
    std::string value;
    if (i < n && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '\\' && i + 1 < n) {
          value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(s[i++]);
        }
      }
      if (!closed) return Errorf("{}unterminated quoted value at offset {}", kInvalid, kstart);
    } else {
      while (i < n && !IsSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < n) {
          value.push_back(s[i + 1]);
          i += 2;
        } else {
          value.push_back(s[i++]);
        }
      }
    }
    if (auto err = Classify(p, std::move(key), std::move(value))) return err;
  }
}

Error ParseURL(std::string_view s, parsedConnInfo& p) {
  const std::size_t scheme_end = s.find("://") + 3;
  // The password, raw and decoded, so that even libpq's messages about the URL hide it. A
  // password that was not percent-encoded may hold '/', '?' or '@' itself, so every plausible
  // end of the user information counts: hiding too much is harmless.
  {
    auto record = [&](std::size_t at) {
      std::string_view userinfo = s.substr(scheme_end, at - scheme_end);
      const auto colon = userinfo.find(':');
      if (colon == std::string_view::npos) return;
      std::string_view raw = userinfo.substr(colon + 1);
      if (raw.empty()) return;
      p.secrets.emplace_back(raw);
      // libpq stops the password at these when it reads the URL, and may echo that part.
      if (const auto cut = raw.find_first_of("/?#"); cut != std::string_view::npos && cut > 0) {
        p.secrets.emplace_back(raw.substr(0, cut));
      }
      std::string decoded;
      if (PercentDecode(raw, decoded) && decoded != raw && !decoded.empty()) {
        p.secrets.push_back(decoded);
      }
    };
    std::size_t j = scheme_end;
    while (j < s.size() && s[j] != '@' && s[j] != '/') ++j;
    if (j < s.size() && s[j] == '@') record(j);
    const std::size_t query_at = s.find('?', scheme_end);
    for (const std::size_t at : {s.rfind('@', query_at), s.rfind('@')}) {
      if (at != std::string_view::npos && at > scheme_end && at != j) record(at);
    }
  }
  std::string_view base = s;
  std::string_view query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    base = s.substr(0, q);
    query = s.substr(q + 1);
  }
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(base).c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = errmsg != nullptr ? errmsg : "out of memory";
    PQfreemem(errmsg);
    while (!msg.empty() && IsSpace(msg.back())) msg.pop_back();
    return Error::New(Redact(std::string(kInvalid) + msg, p.secrets));
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "password" && o->val[0] != '\0') {
      p.secrets.emplace_back(o->val);
    }
    Put(p.libpq, o->keyword, o->val);
  }
  PQconninfoFree(opts);

  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Errorf("{}query parameter without \"=\"", kInvalid);
    }
    std::string key, value;
    if (!PercentDecode(pair.substr(0, eq), key) || !PercentDecode(pair.substr(eq + 1), value)) {
      return Errorf("{}invalid percent-encoding in a query parameter", kInvalid);
    }
    // libpq takes C strings: %00 would silently cut the value there.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Errorf("{}%00 in a query parameter", kInvalid);
    }
    if (key == "ssl" && value == "true") {
      key = "sslmode";
      value = "require";
    }
    if (auto err = Classify(p, std::move(key), std::move(value))) return err;
  }
  return {};
}

// A duration of ours: a positive whole number with the unit ms, s or min (seconds without
// one), up to a day, so that adding it to a time point cannot overflow.
std::optional<Clock::duration> ParseDuration(std::string_view v) {
  std::int64_t n = 0;
  const char* end = v.data() + v.size();
  auto [ptr, ec] = std::from_chars(v.data(), end, n);
  if (ec != std::errc() || n <= 0 || n > 24 * 60 * 60 * 1000) return std::nullopt;
  const std::string unit = Lower(std::string_view(ptr, static_cast<std::size_t>(end - ptr)));
  Clock::duration d{};
  if (unit.empty() || unit == "s") {
    d = std::chrono::seconds(n);
  } else if (unit == "ms") {
    d = std::chrono::milliseconds(n);
  } else if (unit == "min") {
    d = std::chrono::minutes(n);
  } else {
    return std::nullopt;
  }
  if (d > std::chrono::hours(24)) return std::nullopt;
  return d;
}

bool HasKeyword(const connConfig& cfg, std::string_view key) {
  return std::find(cfg.keywords.begin(), cfg.keywords.end(), key) != cfg.keywords.end();
}

// connect_timeout as libpq reads it where it applies it: whole seconds, 0 for none. Negative
// values (which libpq takes for none) and anything else are refused.
bool ValidConnectTimeout(std::string_view v) {
  int n = 0;
  const char* end = v.data() + v.size();
  const auto [ptr, ec] = std::from_chars(v.data(), end, n);
  return ec == std::errc() && ptr == end && n >= 0;
}

}  // namespace

connConfig ListenerConfig(const connConfig& pool) {
  connConfig cfg = pool;
  auto fallback = [&cfg](std::string_view key, std::string value) {
    if (HasKeyword(cfg, key)) return;
    cfg.keywords.emplace_back(key);
    cfg.values.push_back(std::move(value));
  };
  // A host that went away without closing the connection: the kernel gives the socket up
  // after about a minute of unanswered keepalives (or unacknowledged data), even while no
  // Wait runs and so no probe is sent. The settings apply to TCP only.
  fallback("keepalives", "1");
  fallback("keepalives_idle", "30");
  fallback("keepalives_interval", "10");
  fallback("keepalives_count", "3");
  fallback("tcp_user_timeout", "60000");
  // A server that takes the connection and never answers would hold a reconnect for good:
  // each attempt gets the probe timeout unless the string or the environment bounds it (the
  // pool's default bound gives way to it).
  const auto secs = std::chrono::ceil<std::chrono::seconds>(cfg.listen_probe_timeout).count();
  std::string timeout = std::to_string(std::max<std::int64_t>(secs, 2));
  if (cfg.default_connect_timeout) {
    for (std::size_t i = 0; i < cfg.keywords.size(); ++i) {
      if (cfg.keywords[i] == "connect_timeout") cfg.values[i] = std::move(timeout);
    }
  } else if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); env == nullptr || *env == '\0') {
    fallback("connect_timeout", std::move(timeout));
  }
  return cfg;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + 5)) {
      text.replace(pos, secret.size(), "xxxxx");
    }
  }
  return text;
}

Result<connConfig> ParseConnString(std::string_view conninfo) {
  // libpq takes C strings, so a NUL byte would silently cut the text (or one value) there and
  // the connection would be made with what came before it.
  if (const auto nul = conninfo.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Errorf("{}NUL byte at offset {}", kInvalid, nul));
  }
  parsedConnInfo p;
  const bool url = conninfo.starts_with("postgres://") || conninfo.starts_with("postgresql://");
  if (auto err = url ? ParseURL(conninfo, p) : ParseKeywords(conninfo, p)) {
    return std::unexpected(Error::New(Redact(err.Message(), p.secrets)));
  }

  // libpq would only notice a bad port when connecting; it is part of a malformed string.
  for (auto& [k, v] : p.libpq) {
    if (k != "port") continue;
    std::string_view rest = v;
    while (true) {
      std::string_view one = rest.substr(0, rest.find(','));
      if (!one.empty() &&
          !std::all_of(one.begin(), one.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // The value is not repeated: a mangled URL can put part of a password here.
        return std::unexpected(Errorf("{}invalid port", kInvalid));
      }
      if (one.size() == rest.size()) break;
      rest.remove_prefix(one.size() + 1);
    }
  }

  connConfig cfg;
  cfg.secrets = std::move(p.secrets);

  // libpq applies connect_timeout only when it connects blocking and there ignores a value it
  // cannot read; here every connect is bounded by it (conn.cpp), so a bad value is refused,
  // and a connect that neither the string nor the environment bounds gets the default bound.
  // An empty value is no value, as for libpq.
  std::erase_if(p.libpq,
                [](const auto& kv) { return kv.first == "connect_timeout" && kv.second.empty(); });
  bool has_timeout = false;
  for (const auto& [k, v] : p.libpq) {
    if (k != "connect_timeout") continue;
    has_timeout = true;
    if (!ValidConnectTimeout(v)) {
      return std::unexpected(
          Errorf("{}connect_timeout must be a whole number of seconds (0: no limit), got {}",
                 kInvalid, Quote(Redact(v, cfg.secrets))));
    }
  }
  if (!has_timeout) {
    if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); env != nullptr && *env != '\0') {
      if (!ValidConnectTimeout(env)) {
        return std::unexpected(
            Errorf("{}PGCONNECT_TIMEOUT must be a whole number of seconds (0: no limit), got {}",
                   kInvalid, Quote(env)));
      }
    } else {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(kDefaultConnectTimeout);
      Put(p.libpq, "connect_timeout", std::to_string(secs.count()));
      cfg.default_connect_timeout = true;
    }
  }
  cfg.max_conns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  if (p.max_conns) {
    int v = 0;
    const char* b = p.max_conns->data();
    const char* e = b + p.max_conns->size();
    auto [ptr, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || ptr != e || v < 1) {
      return std::unexpected(Errorf("{}pool_max_conns must be a positive integer, got {}", kInvalid,
                                    Quote(Redact(*p.max_conns, cfg.secrets))));
    }
    cfg.max_conns = v;
  }
  if (p.statement_cache) {
    const std::string v = Lower(*p.statement_cache);
    if (v == "off" || v == "false" || v == "0") {
      cfg.statement_cache = false;
    } else if (v == "on" || v == "true" || v == "1") {
      cfg.statement_cache = true;
    } else {
      return std::unexpected(Errorf("{}statement_cache must be on or off, got {}", kInvalid,
                                    Quote(Redact(*p.statement_cache, cfg.secrets))));
    }
  }

  for (auto [raw, out, name] :
       {std::tuple{&p.listen_probe_interval, &cfg.listen_probe_interval, "listen_probe_interval"},
        std::tuple{&p.listen_probe_timeout, &cfg.listen_probe_timeout, "listen_probe_timeout"}}) {
    if (!*raw) continue;
    const auto d = ParseDuration(**raw);
    if (!d) {
      return std::unexpected(
          Errorf("{}{} must be a positive duration up to a day (300ms, 30s, 1min), got {}",
                 kInvalid, name, Quote(Redact(**raw, cfg.secrets))));
    }
    *out = *d;
  }

  // Options: what the user gave (or PGOPTIONS, which an explicit options would hide), then our
  // settings. Instants are read as ISO text in UTC unless the user chose otherwise.
  std::string options;
  bool have_options = false;
  for (auto& [k, v] : p.libpq) {
    if (k == "options") {
      options = v;
      have_options = true;
    }
  }
  if (!have_options) {
    if (const char* env = std::getenv("PGOPTIONS")) options = env;
  }
  const std::string lower_options = Lower(options);
  bool has_datestyle = lower_options.find("datestyle") != std::string::npos;
  bool has_timezone = lower_options.find("timezone") != std::string::npos;
  for (auto& [k, v] : p.settings) {
    const std::string lk = Lower(k);
    has_datestyle = has_datestyle || lk == "datestyle";
    has_timezone = has_timezone || lk == "timezone";
    if (lk == "timezone") cfg.time_zone = v;
    if (lk == "search_path") cfg.search_path = v;
  }
  if (!has_timezone) cfg.time_zone = "UTC";
  auto add = [&options](std::string_view k, std::string_view v) {
    if (!options.empty()) options.push_back(' ');
    options += "-c ";
    AppendEscaped(options, k);
    options.push_back('=');
    AppendEscaped(options, v);
  };
  for (auto& [k, v] : p.settings) add(k, v);
  if (!has_datestyle) add("DateStyle", "ISO");
  if (!has_timezone) add("TimeZone", "UTC");
  Put(p.libpq, "options", options);

  for (auto& [k, v] : p.libpq) {
    cfg.keywords.push_back(std::move(k));
    cfg.values.push_back(std::move(v));
  }
  return cfg;
}

namespace {

constexpr std::string_view kHidden = "xxxxx";

// Where a value written in running text ends: blanks and the quotes that enclose it.
bool EndsWritten(char c) {
  return IsSpace(c) || c == '"' || c == '\'' || c == '`';
}

// The passwords of URLs written in `text`: what follows the first ':' of the user information,
// up to the last '@' before the URL ends (a password that was not percent-encoded may hold
// '@', '/' or '?' itself).
void HideURLPasswords(std::string& text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at)) {
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsWritten(text[end])) ++end;
    const std::string_view url = std::string_view(text).substr(start, end - start);
    const std::size_t last = url.rfind('@');
    const std::size_t colon = last == std::string_view::npos ? last : url.find(':');
    if (colon == std::string_view::npos || colon > last || colon + 1 == last ||
        url.substr(colon + 1, last - colon - 1) == kHidden) {
      at = end;
      continue;
    }
    text.replace(start + colon + 1, last - colon - 1, kHidden);
    at = start + colon + 1 + kHidden.size();
  }
}

// The values of password=VALUE written in `text` (any case, blanks around '='), quoted or up
// to a blank, a quote or '&'.
void HideKeywordPasswords(std::string& text) {
  constexpr std::string_view key = "password";
  const std::string lower = Lower(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at)) {
    std::size_t i = at + key.size();
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i == text.size() || text[i] != '=') {
      at += key.size();
      continue;
    }
    ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    const std::size_t start = i;
    if (i < text.size() && text[i] == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\') ++i;
      }
      i = std::min(i + 1, text.size());
    } else {
      while (i < text.size() && !EndsWritten(text[i]) && text[i] != '&') ++i;
    }
    if (i > start) {
      out.append(text, copied, start - copied);
      out += kHidden;
      copied = i;
    }
    at = i;
  }
  if (copied == 0) return;
  out.append(text, copied);
  text = std::move(out);
}

}  // namespace

std::string RedactPasswords(std::string_view text, std::span<const std::string> conninfos) {
  std::vector<std::string> secrets;
  for (const std::string& conninfo : conninfos) {
    if (conninfo.find('\0') != std::string::npos) continue;
    parsedConnInfo p;
    const bool url = conninfo.starts_with("postgres://") || conninfo.starts_with("postgresql://");
    // A malformed string fails part way: what was found up to there is hidden all the same.
    (void)(url ? ParseURL(conninfo, p) : ParseKeywords(conninfo, p));
    secrets.insert(secrets.end(), p.secrets.begin(), p.secrets.end());
  }
  std::string out = Redact(std::string(text), secrets);
  HideURLPasswords(out);
  HideKeywordPasswords(out);
  return out;
}

}  // namespace velk::pg

// Connection strings. The first byte picks a form and the rest follows a password: in keyword
// form "password=<secret> " + rest, in URL form "postgresql://u:<secret>@" + rest. Then:
// - an error text never holds the password;
// - an accepted string hands libpq no keyword or value with a NUL byte (libpq would cut it);
// - printing what was accepted as keyword=value text and parsing that again gives the same
//   keywords, values and pool settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pg/internal.hpp"

namespace {

constexpr std::string_view kSecret = "Pw7q9Zsecret";

void AppendQuoted(std::string& out, std::string_view v) {
  out.push_back('\'');
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("PGOPTIONS");  // an inherited value would become part of every parse
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool url = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input = url ? "postgresql://u:" : "password=";
  input += kSecret;
  input += url ? "@" : " ";
  input += rest;

  auto cfg = velk::pg::ParseConnString(input);
  if (!cfg) {
    if (cfg.error().Message().find(kSecret) != std::string::npos) std::abort();
    return 0;
  }
  if (cfg->keywords.size() != cfg->values.size()) std::abort();
  std::string printed;
  for (std::size_t i = 0; i < cfg->keywords.size(); ++i) {
    const std::string& k = cfg->keywords[i];
    const std::string& v = cfg->values[i];
    if (k.empty() || k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
      std::abort();
    }
    printed += k;
    printed += '=';
    AppendQuoted(printed, v);
    printed += ' ';
  }
  printed += "pool_max_conns=" + std::to_string(cfg->max_conns);
  printed += cfg->statement_cache ? " statement_cache=on" : " statement_cache=off";

  auto again = velk::pg::ParseConnString(printed);
  if (!again) std::abort();
  if (again->keywords != cfg->keywords || again->values != cfg->values ||
      again->max_conns != cfg->max_conns || again->statement_cache != cfg->statement_cache) {
    std::abort();
  }
  return 0;
}

// The exporter's web configuration file (--web.config.file), YAML in the form exporters commonly
// read:
//
//   tls_server_config:
//     cert_file: server.crt      # PEM, the chain after the certificate; relative to this file
//     key_file: server.key
//   basic_auth_users:
//     prometheus: $2b$12$...     # bcrypt hashes only
//
// Either part may be left out. Unknown keys are refused rather than ignored, so that a setting
// the exporter does not know (client certificates, say) never passes for one it applies.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/error.hpp"

namespace velk::exporter {

struct User {
  std::string name;
  std::string hash;  // bcrypt: $2a$, $2b$ or $2y$
};

struct WebConfig {
  std::string cert_file;  // both empty, or both set (made absolute)
  std::string key_file;
  std::vector<User> users;
  // A bcrypt hash of a random phrase at the users' cost, checked when the name is unknown, so
  // that an unknown name takes as long as a wrong password.
  std::string decoy_hash;

  bool TLS() const { return !cert_file.empty(); }
  bool Auth() const { return !users.empty(); }
};

// Reads and checks the file: its YAML, the keys, each hash. The certificate and key are read
// by the server at start. Errors name the file and what is wrong; none quotes a hash.
Result<WebConfig> LoadWebConfig(const std::string& path);

// True when `authorization` (the request's header) is "Basic <base64 of name:password>" for a
// user of `config` whose hash the password matches. Every check runs bcrypt once, whether or not
// the name is known, and compares the hashes in constant time.
bool Authorized(const WebConfig& config, std::string_view authorization);

}  // namespace velk::exporter

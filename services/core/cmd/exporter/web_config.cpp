// The web configuration: yaml-cpp (Debian's libyaml-cpp-dev) reads the file; bcrypt comes from
// libxcrypt (Debian's libcrypt-dev), the system's own crypt library, whose crypt_rn handles
// $2a$, $2b$ and $2y$ hashes; OpenSSL decodes base64 and compares in constant time.
#include "exporter/web_config.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

namespace velk::exporter {
namespace {

// A bcrypt hash is 60 characters: 7 of prefix and cost ("$2b$12$"), 22 of salt and 31 of digest.
// The library's own check then vets the setting part, so decoyAt can read two cost digits from a
// hash that passed here.
bool isBcrypt(std::string_view hash) {
  return (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")) &&
         hash.size() == 60 && crypt_checksalt(std::string(hash).c_str()) == CRYPT_SALT_OK;
}

// crypt_rn over a buffer of its own (struct crypt_data is some 32 KiB): the result, or empty.
std::string bcrypt(const std::string& phrase, const std::string& setting) {
  // make_unique zeroes the structure, which crypt_rn needs before its first use, and keeps it off
  // the stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Failure is a null pointer or a token starting with '*'. Both become an empty result, which
  // decoyAt reports as an error and Authorized sees as a length mismatch.
  std::string result = out != nullptr && out[0] != '*' ? out : "";
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

// Hashes a random phrase that is then dropped, giving Authorized something to run bcrypt on when
// the name is unknown. `like` must have passed isBcrypt: from "$2b$12$..." the two characters at
// offset 4 give cost 12.
Result<std::string> decoyAt(const std::string& like) {
  // "$2b$NN$": the cost of the first user's hash, so that the decoy takes as long.
  const unsigned long cost = std::stoul(like.substr(4, 2));
  std::array<unsigned char, 16> random{};
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  std::array<unsigned char, 16> phrase{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1 ||
      RAND_bytes(phrase.data(), static_cast<int>(phrase.size())) != 1 ||
      crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(random.data()),
                       static_cast<int>(random.size()), salt.data(),
                       static_cast<int>(salt.size())) == nullptr) {
    return std::unexpected(Errorf("cannot make a bcrypt salt"));
  }
  // Hex because bcrypt reads a C string: a zero among the raw bytes would cut the phrase short.
  // The 16 bytes become 32 characters, within bcrypt's 72-byte limit.
  std::string text;
  for (unsigned char c : phrase) text += fmt::format("{:02x}", c);
  std::string hash = bcrypt(text, salt.data());
  if (hash.empty()) return std::unexpected(Errorf("cannot run bcrypt"));
  return hash;
}

// Stops at the first key outside `known`; an empty Error means all were accepted. Without it a
// misspelled basic_auth_users would be skipped silently and leave authentication off. Callers
// check that the node is a map first.
Error unknownKeys(const YAML::Node& map, const std::set<std::string>& known, std::string_view in) {
  for (const auto& kv : map) {
    const std::string key = kv.first.Scalar();
    if (!known.contains(key)) {
      return Errorf("unknown key \"{}\" in {} (known: {})", key, in, fmt::join(known, ", "));
    }
  }
  return {};
}

}  // namespace

Result<WebConfig> LoadWebConfig(const std::string& path) {
  auto fail = [&](const Error& err) {
    return std::unexpected(Errorf("{}: {}", path, err.Message()));
  };
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    // BadFile derives from YAML::Exception, so its handler must stay ahead of the general one.
    return fail(Errorf("cannot read the file"));
  } catch (const YAML::Exception& e) {
    // The mark (line and column) and the parser's complaint; no value of the file.
    return fail(
        Errorf("not YAML: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  WebConfig config;
  // An empty file, or one with only comments, loads as null and is valid: it configures neither
  // TLS nor users.
  if (root.IsNull()) return config;
  if (!root.IsMap()) return fail(Errorf("the file must hold a mapping"));
  if (Error err = unknownKeys(root, {"tls_server_config", "basic_auth_users"}, "the file")) {
    return fail(err);
  }
  // Relative file names are resolved against the configuration file's directory, not the working
  // directory: in /etc/velk/web.yml, "tls/../cert.pem" becomes /etc/velk/cert.pem.
  const auto base = std::filesystem::absolute(path).parent_path();
  const auto resolve = [&](const std::string& file) {
    const std::filesystem::path p(file);
    return (p.is_absolute() ? p : base / p).lexically_normal().string();
  };

  if (const YAML::Node tls = root["tls_server_config"]; tls && !tls.IsNull()) {
    if (!tls.IsMap()) return fail(Errorf("tls_server_config must be a mapping"));
    if (Error err = unknownKeys(tls, {"cert_file", "key_file"}, "tls_server_config")) {
      return fail(err);
    }
    // Both names are required once the section is present. Only the names are checked here; the
    // files are opened when the TLS server is built.
    for (const char* key : {"cert_file", "key_file"}) {
      if (!tls[key] || !tls[key].IsScalar() || tls[key].Scalar().empty()) {
        return fail(Errorf("tls_server_config needs {}", key));
      }
    }
    config.cert_file = resolve(tls["cert_file"].Scalar());
    config.key_file = resolve(tls["key_file"].Scalar());
  }

  if (const YAML::Node users = root["basic_auth_users"]; users && !users.IsNull()) {
    if (!users.IsMap()) return fail(Errorf("basic_auth_users must map names to bcrypt hashes"));
    for (const auto& kv : users) {
      const std::string name = kv.first.Scalar();
      // Authorized splits credentials at the first ':', so a name holding one could never match:
      // user "a:b" would arrive as "a".
      if (name.empty() || name.find(':') != std::string::npos) {
        return fail(Errorf("basic_auth_users: a name is empty or holds ':'"));
      }
      if (!kv.second.IsScalar() || !isBcrypt(kv.second.Scalar())) {
        return fail(
            Errorf("basic_auth_users: the hash of \"{}\" is not a bcrypt hash ($2b$...)", name));
      }
      config.users.push_back({name, kv.second.Scalar()});
    }
    // An empty mapping is an error rather than "no authentication", and the check also guarantees
    // the front() below.
    if (config.users.empty()) return fail(Errorf("basic_auth_users names no user"));
    auto decoy = decoyAt(config.users.front().hash);
    if (!decoy) return fail(decoy.error());
    config.decoy_hash = std::move(*decoy);
  }
  return config;
}

bool Authorized(const WebConfig& config, std::string_view authorization) {
  constexpr std::string_view kScheme = "basic ";
  if (authorization.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
  }
  std::string_view encoded = authorization.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  // Base64 comes in groups of four. The cap bounds the work per request and keeps the length
  // within int.
  if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return false;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are trimmed: "YTo=" returns 3,
  // and one '=' leaves the 2 bytes of "a:".
  std::size_t pad = 0;
  while (pad < 2 && encoded[encoded.size() - 1 - pad] == '=') ++pad;
  decoded.resize(static_cast<std::size_t>(n) - pad);
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return false;
  }
  const std::string_view name = std::string_view(decoded).substr(0, colon);
  std::string password = decoded.substr(colon + 1);
  // `name` is a view into `decoded`, so only the part from the colon on is wiped; clearing it all
  // would destroy the name before the loop reads it.
  OPENSSL_cleanse(decoded.data() + colon, decoded.size() - colon);

  // Every user's name is compared; the last match wins, none picks the decoy.
  const std::string* hash = &config.decoy_hash;
  bool known = false;
  for (const User& u : config.users) {
    const bool same =
        u.name.size() == name.size() && CRYPTO_memcmp(u.name.data(), name.data(), name.size()) == 0;
    hash = same ? &u.hash : hash;
    known = known || same;
  }
  // The stored hash serves as the setting: bcrypt takes cost and salt from its start, so the right
  // password reproduces the whole string.
  const std::string computed = bcrypt(password, *hash);
  OPENSSL_cleanse(password.data(), password.size());
  const bool match = computed.size() == hash->size() &&
                     CRYPTO_memcmp(computed.data(), hash->data(), hash->size()) == 0;
  // `known` is required as well, so that even a phrase matching the decoy admits nobody.
  return known && match;
}

}  // namespace velk::exporter

// Webhook signatures (velk/outbound/signing.hpp): HMAC-SHA256 and constant-time comparison
// from OpenSSL's libcrypto.
#include "velk/outbound/signing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velk::outbound {
namespace {

// Signs webhook messages and checks such signatures with keys held in Secret. ResolveSecrets turns
// references into keys through ResolveSecret and Secret::Parse; Sign and Verify then both use mac,
// which joins id, timestamp and body with dots, so the two sides agree only if all three arrive
// byte for byte. Several secrets may be in use at once: Sign writes one entry for each, and Verify
// accepts a match of any entry with any secret. Buffers that held key text are overwritten before
// they are released where the code handles them directly.
constexpr std::size_t kMacBytes = 32;
constexpr std::size_t kMaxIdLength = 256;

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with its padding; nullopt-like false for anything else (stray characters,
// a length that is not a multiple of four, padding in the middle).
bool decodeBase64(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  // At most two '=' count as padding; a third one stays in the range checked below and is refused
  // there.
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  // Checked by hand because EVP_DecodeBlock itself skips some surrounding whitespace, which must
  // not pass here.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!isBase64Char(text[i])) return false;
  }
  // Room for three bytes per four characters. A 32-byte MAC is 44 characters with one '=': 33
  // bytes are decoded, and taking off the padding leaves 32.
  out.assign(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding's zero bytes too.
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

std::string encodeBase64(std::span<const unsigned char> bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. For 32 bytes this
  // gives 44 + 1, and the resize below drops the NUL again.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Error checkId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) {
    return Error::WrapAs(
        ErrMalformedSignature, {},
        fmt::format("{}: the id must be 1 to {} characters", ErrMalformedSignature, kMaxIdLength));
  }
  for (char c : id) {
    // The dot separates the signed fields, so an id may not contain one: id "a.1" with timestamp
    // "2" and body "b" would sign the same text as id "a", timestamp "1" and body "2.b". Bytes
    // above 127 fail one of the two range tests whether char is signed or not.
    if (c <= ' ' || c > '~' || c == '.') {
      return Error::WrapAs(
          ErrMalformedSignature, {},
          fmt::format("{}: the id holds a space, a '.' or a character outside printable ASCII",
                      ErrMalformedSignature));
    }
  }
  return {};
}

Error malformed(std::string_view why) {
  return Error::WrapAs(ErrMalformedSignature, {},
                       fmt::format("{}: {}", ErrMalformedSignature, why));
}

using Mac = std::array<unsigned char, kMacBytes>;

Mac mac(const Secret& secret, std::string_view id, std::string_view timestamp,
        std::string_view body) {
  std::string content;
  content.reserve(id.size() + timestamp.size() + body.size() + 2);
  content.append(id).append(".").append(timestamp).append(".").append(body);
  Mac out{};
  unsigned int len = 0;
  const auto key = secret.Bytes();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(content.data()), content.size(), out.data(), &len);
  return out;
}

std::string_view trimRight(std::string_view s) {
  // Only the end is trimmed; leading blanks stay part of the text.
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Result<Secret> Secret::Parse(std::string_view text) {
  std::string key;
  // The prefix decides the form for good: text that has it but isn't base64 is an error and is
  // never taken as a raw key.
  if (text.starts_with(kSecretPrefix)) {
    if (!decodeBase64(text.substr(kSecretPrefix.size()), key)) {
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected(Error::WrapAs(
          ErrInvalidSecret, {},
          fmt::format("{}: \"{}\" is not followed by base64", ErrInvalidSecret, kSecretPrefix)));
    }
  } else {
    key.assign(text);
  }
  // Measures the key after decoding, so the base64 form needs more characters than the minimum
  // number of bytes.
  if (key.size() < kMinSecretBytes) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(
        Error::WrapAs(ErrInvalidSecret, {},
                      fmt::format("{}: shorter than {} bytes", ErrInvalidSecret, kMinSecretBytes)));
  }
  Secret secret(std::vector<unsigned char>(key.begin(), key.end()));
  OPENSSL_cleanse(key.data(), key.size());
  return secret;
}

Secret::Secret(const Secret& other) : key_(other.key_) {}
Secret& Secret::operator=(const Secret& other) {
  // Without this test a self-assignment would wipe the key before copying it.
  if (this != &other) {
    wipe();
    key_ = other.key_;
  }
  return *this;
}
Secret::Secret(Secret&& other) noexcept : key_(std::move(other.key_)) {
  // A moved-from vector has no guaranteed content; clearing it makes the source a Secret with an
  // empty key.
  other.key_.clear();
}
Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}
Secret::~Secret() {
  wipe();
}

void Secret::wipe() noexcept {
  // Must come before clear(), which only sets the size to zero and leaves the bytes in memory.
  // OPENSSL_cleanse is a write that the compiler doesn't drop.
  OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
}

// A view into key_, valid only until this Secret is assigned to, moved from or destroyed.
std::span<const unsigned char> Secret::Bytes() const noexcept {
  return key_;
}

Result<Secret> ResolveSecret(std::string_view reference) {
  std::string text;
  if (reference.starts_with("env:")) {
    const std::string name(reference.substr(4));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr) {
      return std::unexpected(Error::WrapAs(
          ErrSecretReference, {},
          fmt::format("{} {}: the variable is not set", ErrSecretReference, reference)));
    }
    text = value;
  } else if (reference.starts_with("file:")) {
    const std::string path(reference.substr(5));
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) {
      // Saved first, since building the message could change errno.
      const int err = errno;
      return std::unexpected(
          Error::WrapAs(ErrSecretReference, {},
                        fmt::format("{} {}: cannot read the file: {}", ErrSecretReference,
                                    reference, std::strerror(err))));
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    // Drops the line break that text files commonly end in, which would otherwise become part of a
    // raw key. The value of an env: reference isn't trimmed.
    text.resize(trimRight(text).size());
  } else {
    // Unlike the other messages, this one doesn't repeat the reference: text without a known
    // scheme might be a key given by mistake.
    return std::unexpected(
        Error::WrapAs(ErrSecretReference, {},
                      fmt::format("{}: must be env:NAME or file:/path", ErrSecretReference)));
  }
  auto secret = Secret::Parse(text);
  // Done before the result is looked at, so the text is overwritten on success and failure alike.
  OPENSSL_cleanse(text.data(), text.size());
  if (!secret) {
    return std::unexpected(
        Error::Wrap(secret.error(), fmt::format("{}: {}", reference, secret.error().Message())));
  }
  return secret;
}

Result<std::vector<Secret>> ResolveSecrets(std::string_view references) {
  std::vector<Secret> out;
  std::size_t pos = 0;
  while (pos < references.size()) {
    // For the last reference find returns npos, which min cuts to the length; pos then passes the
    // end and the loop stops.
    const std::size_t end = std::min(references.find(' ', pos), references.size());
    // Skips the empty pieces between repeated spaces. In "env:A  file:/b" the piece at position 6
    // is empty, and the next starts at 7.
    if (end > pos) {
      auto secret = ResolveSecret(references.substr(pos, end - pos));
      // One bad reference fails the whole list, and the secrets resolved so far are wiped by their
      // destructors.
      if (!secret) return std::unexpected(secret.error());
      out.push_back(std::move(*secret));
    }
    pos = end + 1;
  }
  if (out.empty()) {
    return std::unexpected(Error::WrapAs(
        ErrSecretReference, {}, fmt::format("{}: no reference given", ErrSecretReference)));
  }
  return out;
}

Result<SignatureHeaders> Sign(std::string_view id, Time at, std::string_view body,
                              std::span<const Secret> secrets) {
  if (Error err = checkId(id)) return std::unexpected(err);
  if (secrets.empty()) {
    return std::unexpected(Error::WrapAs(
        ErrInvalidSecret, {}, fmt::format("{}: no secret to sign with", ErrInvalidSecret)));
  }
  SignatureHeaders h{
      .Id = std::string(id), .Timestamp = std::to_string(at.UnixSeconds()), .Signature = {}};
  // Two secrets give "v1,<first> v1,<second>", so a receiver that knows either one can verify the
  // message while keys are being changed.
  for (const Secret& secret : secrets) {
    if (!h.Signature.empty()) h.Signature += ' ';
    h.Signature += "v1,";
    h.Signature += encodeBase64(mac(secret, id, h.Timestamp, body));
  }
  return h;
}

Error Verify(std::string_view id, std::string_view timestamp, std::string_view signature,
             std::string_view body, std::span<const Secret> secrets, Time now, Duration tolerance) {
  if (Error err = checkId(id)) return err;
  std::int64_t sent = 0;
  // Eighteen digits always fit in an int64, so neither from_chars nor the subtraction from a
  // present-day clock can overflow. Signs and blanks are refused as well.
  if (timestamp.empty() || timestamp.size() > 18 ||
      timestamp.find_first_not_of("0123456789") != std::string_view::npos) {
    return malformed("the timestamp must be Unix seconds, digits alone");
  }
  std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), sent);
  const auto skew = std::chrono::seconds(sent - now.UnixSeconds());
  // Limits both directions, late and early, with the bound itself allowed: at a tolerance of 300s,
  // a message sent at 1000 passes at 1300 and fails at 1301.
  if (skew > tolerance || -skew > tolerance) {
    return Error::WrapAs(
        ErrSignatureTimestamp, {},
        fmt::format("{}: signed {}s from now, tolerance {}s", ErrSignatureTimestamp, skew.count(),
                    std::chrono::duration_cast<std::chrono::seconds>(tolerance).count()));
  }
  if (secrets.empty()) {
    return Error::WrapAs(ErrInvalidSecret, {},
                         fmt::format("{}: no secret to verify with", ErrInvalidSecret));
  }

  // One MAC per secret, computed before the entries are read, so a header with many entries costs
  // no further hashing.
  std::vector<Mac> expected;
  expected.reserve(secrets.size());
  for (const Secret& s : secrets) expected.push_back(mac(s, id, timestamp, body));

  bool sawV1 = false;
  bool matched = false;
  std::string decoded;
  std::size_t pos = 0;
  while (pos < signature.size()) {
    const std::size_t end = std::min(signature.find(' ', pos), signature.size());
    const std::string_view entry = signature.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    const std::size_t comma = entry.find(',');
    // Ends the check for the whole header, even if an earlier entry already matched.
    if (comma == std::string_view::npos || comma == 0) {
      return malformed("a signature entry is not <version>,<signature>");
    }
    // Entries of other versions are passed over, so a sender may add them beside v1.
    if (entry.substr(0, comma) != "v1") continue;
    sawV1 = true;
    // A wrong length or bad base64 is only a signature that matches nothing.
    if (!decodeBase64(entry.substr(comma + 1), decoded) || decoded.size() != kMacBytes) continue;
    for (const Mac& m : expected) {
      // Every candidate is compared in full, so the time taken says nothing of which matched.
      matched |= CRYPTO_memcmp(decoded.data(), m.data(), kMacBytes) == 0;
    }
  }
  OPENSSL_cleanse(expected.data(), expected.size() * sizeof(Mac));
  // Keeps a header without any v1 entry, which is malformed, apart from one whose v1 entries match
  // no secret.
  if (!sawV1) return malformed("no v1 signature");
  if (!matched) return ErrSignatureMismatch;
  return {};
}

}  // namespace velk::outbound

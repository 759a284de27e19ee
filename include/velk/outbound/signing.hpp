// Signed webhooks: a sender puts three headers on each request, and a receiver that holds the
// same secret checks them before it trusts the body.
//
//   webhook-id         the message's id (the delivery id: a receiver drops a repeat by it)
//   webhook-timestamp  when it was signed, in Unix seconds
//   webhook-signature  "v1,<base64 HMAC-SHA256 of '<id>.<timestamp>.<body>'>", one entry per
//                      secret the sender signs with, separated by spaces
//
// Rotation: the sender signs with the old and the new secret while receivers move over, and a
// receiver accepts a request that any one of its secrets signed. Secrets are written
// "whsec_<base64>" or as raw text, and come from a reference the caller resolves ("env:NAME" or
// "file:/path"), so that no store row and no command line holds one. A Secret never prints its
// bytes ({fmt}, streams), and no error made here holds one.
//
// Pure functions over their arguments (the time comes in as an argument); thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "velk/base/error.hpp"
#include "velk/base/time.hpp"
#include "velk/export.hpp"

namespace velk::outbound {

// A secret reference that names no readable secret: an unknown form, an unset variable, a file
// that cannot be read.
VELK_EXPORT inline constexpr Sentinel ErrSecretReference{"webhook secret reference"};
// Secret text that is not a secret: empty, too short, or "whsec_" followed by no valid base64.
VELK_EXPORT inline constexpr Sentinel ErrInvalidSecret{"invalid webhook secret"};
// Headers that cannot be checked: a missing or malformed id, timestamp or signature list.
VELK_EXPORT inline constexpr Sentinel ErrMalformedSignature{"malformed webhook signature"};
// A timestamp further from the receiver's clock than its tolerance, in either direction.
VELK_EXPORT inline constexpr Sentinel ErrSignatureTimestamp{
    "webhook timestamp outside the tolerance"};
// Well-formed headers whose signatures none of the receiver's secrets made.
VELK_EXPORT inline constexpr Sentinel ErrSignatureMismatch{"webhook signature mismatch"};

inline constexpr std::string_view kIdHeader = "webhook-id";
inline constexpr std::string_view kTimestampHeader = "webhook-timestamp";
inline constexpr std::string_view kSignatureHeader = "webhook-signature";
inline constexpr std::string_view kSecretPrefix = "whsec_";
// Shorter keys are refused: HMAC-SHA256 is only as strong as its key.
inline constexpr std::size_t kMinSecretBytes = 16;
inline constexpr auto kDefaultTolerance = std::chrono::minutes(5);

// The key bytes of one secret. Printing it shows "<redacted>"; its bytes are wiped when it goes.
class VELK_EXPORT Secret {
 public:
  // "whsec_<base64>" (the bytes are the decoded base64) or raw text (the bytes are the text).
  // Errors are ErrInvalidSecret and never quote the text.
  static Result<Secret> Parse(std::string_view text);

  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  std::span<const unsigned char> Bytes() const noexcept;

 private:
  explicit Secret(std::vector<unsigned char> key) noexcept : key_(std::move(key)) {}
  void wipe() noexcept;

  // A vector, not a string: a moved vector hands over its buffer, where a short string would
  // leave a copy of the bytes behind.
  std::vector<unsigned char> key_;
};

inline std::ostream& operator<<(std::ostream& out, const Secret&) {
  return out << "<redacted>";
}

// Reads the secret a reference names: "env:NAME" (the variable's value) or "file:/path" (the
// file's text, trailing line ends and spaces dropped), then parses it as Secret::Parse does.
// Errors name the reference (a variable name or a path, never a value) and are
// ErrSecretReference or ErrInvalidSecret; a reference of neither form is not quoted back, in
// case a secret was written in its place.
VELK_EXPORT Result<Secret> ResolveSecret(std::string_view reference);
// Several references separated by spaces (rotation: "env:OLD env:NEW"), each resolved; at least
// one is required.
VELK_EXPORT Result<std::vector<Secret>> ResolveSecrets(std::string_view references);

// The three headers' values for one request.
struct SignatureHeaders {
  std::string Id;
  std::string Timestamp;
  std::string Signature;
};

// Signs `body` as message `id` at `at` with every secret, in the order given. The id must be
// 1 to 256 printable ASCII characters without spaces or '.' (a '.' would let a part of the
// body pass for a part of the id); otherwise ErrMalformedSignature. No secrets is an error.
VELK_EXPORT Result<SignatureHeaders> Sign(std::string_view id, Time at, std::string_view body,
                                          std::span<const Secret> secrets);

// Checks the headers a receiver got against `body`: empty when one v1 entry of `signature` is
// the signature of one of `secrets`, with `timestamp` no further than `tolerance` from `now`.
// Entries of other versions are skipped. Otherwise ErrMalformedSignature (missing or malformed
// headers, no v1 entry), ErrSignatureTimestamp or ErrSignatureMismatch. The comparison takes the
// same time wherever the bytes differ.
VELK_EXPORT Error Verify(std::string_view id, std::string_view timestamp,
                         std::string_view signature, std::string_view body,
                         std::span<const Secret> secrets, Time now,
                         Duration tolerance = kDefaultTolerance);

}  // namespace velk::outbound

template <>
struct fmt::formatter<velk::outbound::Secret> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const velk::outbound::Secret&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("<redacted>", ctx);
  }
};

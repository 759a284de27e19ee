// Webhook signatures: the signer against a value computed apart from it, the verifier against
// the signer with tampered headers and bodies, old and future timestamps, wrong and rotated
// keys and malformed headers; secrets from references, and never printed.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velk/outbound/signing.hpp"

namespace velk::outbound {
namespace {

using namespace std::chrono_literals;

// The bytes "velk-test-key-0123456789abcdef", base64 after the prefix.
constexpr std::string_view kKeyText = "whsec_dmVsay10ZXN0LWtleS0wMTIzNDU2Nzg5YWJjZGVm";
// The same key as kKeyText in its plain spelling, so a test can parse either one and expect equal
// key bytes and equal signatures.
constexpr std::string_view kRawKey = "velk-test-key-0123456789abcdef";
// The signature covers the exact bytes, so changing even a space here invalidates the precomputed
// value in the first test.
constexpr std::string_view kBody = R"({"delivery_id":"d-01"})";
// A fixed instant keeps signatures reproducible, and Verify takes its current time as an argument,
// so the age cases need no real clock or waiting.
const Time kSignedAt = Time::Unix(1700000000, 0);

// Parses a test key. EXPECT rather than ASSERT is needed because the function returns a value;
// after a failed parse the fallback lets the test run on, already marked as failed.
Secret secret(std::string_view text) {
  auto s = Secret::Parse(text);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : *Secret::Parse("fallback-secret-0123456789");
}

TEST(SigningTest, SignatureIsTheHmacOfIdTimestampAndBody) {
  // openssl dgst -sha256 -mac HMAC -macopt key:velk-test-key-0123456789abcdef -binary | base64,
  // over msg_d-01.1700000000.{"delivery_id":"d-01"}
  const std::string expected = "v1,Ykn+nhFW6G/CACeHHmckGj3T1v6LllOl1bNkuYlpvnU=";
  // Both spellings must give the one expected signature, which shows that the prefixed text is
  // decoded before it is used as the HMAC key.
  for (std::string_view text : {kKeyText, kRawKey}) {
    SCOPED_TRACE(text);
    const std::vector<Secret> keys{secret(text)};
    auto h = Sign("msg_d-01", kSignedAt, kBody, keys);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->Id, "msg_d-01");
    EXPECT_EQ(h->Timestamp, "1700000000");
    EXPECT_EQ(h->Signature, expected);
  }
}

// Signing with two keys puts two entries in one header, and a receiver holding either key accepts
// it. That overlap is what lets sender and receiver change keys at different times.
TEST(SigningTest, RotationSignsWithEachSecretAndAcceptsAnyOne) {
  const Secret oldKey = secret("old-secret-0123456789abcdef");
  const Secret newKey = secret("new-secret-0123456789abcdef");
  const Secret otherKey = secret("other-secret-0123456789abcdef");
  const std::vector<Secret> both{oldKey, newKey};
  auto h = Sign("msg_1", kSignedAt, kBody, both);
  ASSERT_TRUE(h) << h.error().Message();
  // Entries are separated by a space, so exactly one space means two signatures, one for each key
  // in `both`.
  EXPECT_EQ(std::count(h->Signature.begin(), h->Signature.end(), ' '), 1) << h->Signature;

  // Holds the body and the clock fixed so that the keys alone decide the outcome. The result is an
  // Error, which is false when empty: EXPECT_FALSE below therefore means the signature was
  // accepted.
  auto verify = [&](const SignatureHeaders& sig, std::vector<Secret> keys) {
    return Verify(sig.Id, sig.Timestamp, sig.Signature, kBody, keys, kSignedAt);
  };
  EXPECT_FALSE(verify(*h, {oldKey}));
  EXPECT_FALSE(verify(*h, {newKey}));
  EXPECT_TRUE(verify(*h, {otherKey}).Is(ErrSignatureMismatch));
  // A receiver that already holds both takes a sender that moved to the new key alone.
  auto newOnly = Sign("msg_1", kSignedAt, kBody, std::vector<Secret>{newKey});
  ASSERT_TRUE(newOnly);
  // The matching key stands second, so a verifier that stopped after the first key would fail
  // here.
  EXPECT_FALSE(verify(*newOnly, {otherKey, newKey}));
  EXPECT_TRUE(verify(*newOnly, {oldKey, otherKey}).Is(ErrSignatureMismatch));
}

// Each case alters one valid request and names the error expected, which separates malformed
// headers, a timestamp outside the window, a signature that does not match and a missing secret.
TEST(SigningTest, VerifierRefusesWhatTheSignerDidNotSign) {
  const Secret key = secret(kKeyText);
  auto signedHeaders = Sign("msg_d-01", kSignedAt, kBody, std::vector<Secret>{key});
  ASSERT_TRUE(signedHeaders) << signedHeaders.error().Message();
  const SignatureHeaders good = *signedHeaders;
  // Drops the three characters "v1," to leave the bare base64, which cases below put under another
  // version, cut short or send with no version at all.
  const std::string goodMac = good.Signature.substr(3);

  struct Request {
    SignatureHeaders h;
    std::string body;
    std::vector<Secret> keys;
    Time now;
  };
  struct Case {
    std::string name;
    // Edits the request in place. Some of these lambdas capture `key` and `goodMac` by reference,
    // so both must outlive `cases`.
    std::function<void(Request&)> change;
    const Sentinel* want;  // nullptr: accepted
  };
  // Moves the receiver's clock and leaves the signed timestamp alone, so the signature itself
  // stays valid. With at(-6min) the timestamp lies six minutes in the receiver's future; the cases
  // at 4 and 6 minutes bracket the tolerance on both sides.
  auto at = [](Duration d) { return [d](Request& r) { r.now = kSignedAt.Add(d); }; };
  const std::vector<Case> cases = {
      {"as signed", [](Request&) {}, nullptr},
      {"another signature version beside v1",
       [&](Request& r) { r.h.Signature = "v2,AAAA " + r.h.Signature + "  "; }, nullptr},
      {"received 4 minutes later", at(4min), nullptr},
      {"received 4 minutes earlier (clock skew)", at(-4min), nullptr},
      {"received 6 minutes later", at(6min), &ErrSignatureTimestamp},
      {"timestamp 6 minutes ahead", at(-6min), &ErrSignatureTimestamp},
      {"one byte of the body changed", [](Request& r) { r.body[2] = 'D'; }, &ErrSignatureMismatch},
      {"body extended", [](Request& r) { r.body += " "; }, &ErrSignatureMismatch},
      {"body empty", [](Request& r) { r.body.clear(); }, &ErrSignatureMismatch},
      {"another id", [](Request& r) { r.h.Id = "msg_d-02"; }, &ErrSignatureMismatch},
      {"timestamp one second later", [](Request& r) { r.h.Timestamp = "1700000001"; },
       &ErrSignatureMismatch},
      {"part of the timestamp moved into the id",
       [](Request& r) {
         // The id now contains a dot, the separator of the signed text. The timestamp 700000000 is
         // also far too old, yet the error wanted is the malformed one, so form has to be judged
         // before age.
         r.h.Id = "msg_d-01.1";
         r.h.Timestamp = "700000000";
       },
       &ErrMalformedSignature},
      {"wrong key", [&](Request& r) { r.keys = {secret("wrong-secret-0123456789abc")}; },
       &ErrSignatureMismatch},
      {"signature of another message",
       [&](Request& r) {
         // Key, time and body are the same and only the id differs, so acceptance would mean that
         // the id is not covered by the signature.
         r.h.Signature =
             Sign("msg_x", kSignedAt, kBody, std::vector<Secret>{key}).value().Signature;
       },
       &ErrSignatureMismatch},
      {"signature truncated", [&](Request& r) { r.h.Signature = "v1," + goodMac.substr(0, 40); },
       &ErrSignatureMismatch},
      {"signature not base64", [](Request& r) { r.h.Signature = "v1,!!!!"; },
       &ErrSignatureMismatch},
      {"the right signature under another version",
       [&](Request& r) { r.h.Signature = "v1a," + goodMac; }, &ErrMalformedSignature},
      {"no signature", [](Request& r) { r.h.Signature = ""; }, &ErrMalformedSignature},
      {"entry without a version", [&](Request& r) { r.h.Signature = goodMac; },
       &ErrMalformedSignature},
      {"no id", [](Request& r) { r.h.Id = ""; }, &ErrMalformedSignature},
      {"timestamp not a number", [](Request& r) { r.h.Timestamp = "17e8"; },
       &ErrMalformedSignature},
      {"negative timestamp", [](Request& r) { r.h.Timestamp = "-1700000000"; },
       &ErrMalformedSignature},
      {"no timestamp", [](Request& r) { r.h.Timestamp = ""; }, &ErrMalformedSignature},
      {"no secret", [](Request& r) { r.keys.clear(); }, &ErrInvalidSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's change cannot reach the next.
    Request r{good, std::string(kBody), {key}, kSignedAt};
    c.change(r);
    const Error err = Verify(r.h.Id, r.h.Timestamp, r.h.Signature, r.body, r.keys, r.now);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // An empty error means that the request was wrongly accepted; the message says so instead of
      // printing a blank.
      EXPECT_TRUE(err.Is(*c.want)) << (err ? err.Message() : "accepted");
    }
  }
}

// The signed text joins id, timestamp and body with dots. With the id "a.b" it would begin
// "a.b.1700000000.", where the end of the id is no longer plain, so Sign has to refuse such ids
// itself.
TEST(SigningTest, SignerRefusesIdsThatCouldShiftIntoTheBodyAndNoSecret) {
  const std::vector<Secret> keys{secret(kKeyText)};
  for (std::string_view id : {"", "a.b", "a b", "a\nb"}) {
    SCOPED_TRACE(id);
    auto h = Sign(id, kSignedAt, kBody, keys);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(ErrMalformedSignature)) << h.error().Message();
  }
  // An empty key list must be an error, not a success with an empty signature header.
  auto none = Sign("msg_1", kSignedAt, kBody, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrInvalidSecret));
}

TEST(SigningTest, SecretsParseAndNeverPrint) {
  const Secret fromPrefix = secret(kKeyText);
  const Secret raw = secret(kRawKey);
  EXPECT_TRUE(std::ranges::equal(fromPrefix.Bytes(), raw.Bytes()));

  // fmt, stream output and GoogleTest's printer are separate ways to print a value, so each is
  // checked. GoogleTest can fall back to dumping an object's bytes when it finds no printer for
  // the type.
  EXPECT_EQ(fmt::format("{}", raw), "<redacted>");
  std::ostringstream out;
  out << raw;
  EXPECT_EQ(out.str(), "<redacted>");
  EXPECT_EQ(::testing::PrintToString(raw).find(kRawKey), std::string::npos);

  // Refused, and the text is not in the message.
  for (std::string_view text :
       {"", "short-key", "whsec_", "whsec_not*base64*at*all*here*123", "whsec_c2hvcnQ="}) {
    SCOPED_TRACE(text);
    auto s = Secret::Parse(text);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrInvalidSecret)) << s.error().Message();
    // (The prefix alone is named in the message, as what should have come first.)
    if (text.size() > kSecretPrefix.size()) {
      // The size guard also matters for the empty text, which find() would report at position 0 of
      // any message.
      EXPECT_EQ(s.error().Message().find(text), std::string::npos);
    }
  }
}

TEST(SigningTest, ReferencesResolveFromTheEnvironmentAndFiles) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      fmt::format("velk_signing_{}", ::testing::UnitTest::GetInstance()->random_seed());
  std::filesystem::create_directories(dir);
  const auto file = dir / "secret";
  // The temporary stream closes at the end of this statement, so the content is on file before it
  // is read. The newline must not become part of the key, or the signatures compared below would
  // differ.
  std::ofstream(file) << kKeyText << "\n";
  // The copy into std::string supplies the terminating null that setenv needs and a string_view
  // does not promise.
  ASSERT_EQ(setenv("VELK_TEST_SIGNING_SECRET", std::string(kRawKey).c_str(), 1), 0);
  // Clears a value inherited from the calling environment, which would make the unset case
  // resolve.
  unsetenv("VELK_TEST_SIGNING_UNSET");

  const std::vector<Secret> want{secret(kKeyText)};
  auto expected = Sign("msg_1", kSignedAt, kBody, want);
  ASSERT_TRUE(expected);
  for (const std::string& ref :
       {std::string("env:VELK_TEST_SIGNING_SECRET"), "file:" + file.string()}) {
    SCOPED_TRACE(ref);
    auto s = ResolveSecret(ref);
    ASSERT_TRUE(s) << s.error().Message();
    auto h = Sign("msg_1", kSignedAt, kBody, std::vector<Secret>{*s});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Signature, expected->Signature);
  }

  // Leading, doubled and trailing spaces must not count as empty references, hence exactly two
  // secrets.
  auto two = ResolveSecrets(" env:VELK_TEST_SIGNING_SECRET  file:" + file.string() + " ");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->size(), 2u);

  struct Bad {
    std::string ref;
    const Sentinel* want;
  };
  // This file can be read but its content is no acceptable secret, so the error wanted is
  // ErrInvalidSecret, unlike the missing file's ErrSecretReference.
  std::ofstream(dir / "weak") << "weak\n";
  for (const Bad& b : std::vector<Bad>{
           {"env:VELK_TEST_SIGNING_UNSET", &ErrSecretReference},
           {"env:", &ErrSecretReference},
           {"file:" + (dir / "missing").string(), &ErrSecretReference},
           {"file:" + (dir / "weak").string(), &ErrInvalidSecret},
           // A secret written where its reference belongs: refused, and not echoed.
           {std::string(kKeyText), &ErrSecretReference},
           {"   ", &ErrSecretReference},
       }) {
    SCOPED_TRACE(b.ref);
    Error err;
    // The blank text goes to the list form, where it names no reference at all; that must be an
    // error, not an empty list of secrets.
    if (b.ref == "   ") {
      if (auto s = ResolveSecrets(b.ref); !s) err = s.error();
    } else if (auto s = ResolveSecret(b.ref); !s) {
      err = s.error();
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(*b.want)) << err.Message();
    EXPECT_EQ(err.Message().find(kRawKey), std::string::npos);
    EXPECT_EQ(err.Message().find(kKeyText), std::string::npos) << err.Message();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::outbound

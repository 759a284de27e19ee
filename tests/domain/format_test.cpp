/*
 * Pins the exact text that fmt produces for domain records in two forms: {} prints bare values in
 * field order, and {:+} puts the field's name and a colon before each value. Both wrap the record
 * in braces and part the fields with one space. Most expectations compare the whole text, so
 * adding, renaming or reordering a field of such a record breaks them; the JSON cases search for
 * one field instead.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velk/domain/event.hpp"
#include "velk/domain/model.hpp"
#include "velk/domain/provider.hpp"

namespace velk {
namespace {

// The last argument is nanoseconds: 123456000 prints as .123456, so trailing zeros of the fraction
// are dropped.
const Time kAt = Time::Date(2026, 12, 15, 10, 56, 36, 123456000);

TEST(FormatTest, LeaseWithAbsentAndPresentExpiry) {
  // ExpiresAt is left unset here, which prints as <nil> rather than as a zero time.
  core::WorkspaceLease lease{.ID = "lease-001",
                             .RepoID = "repo-1",
                             .Slot = "a",
                             .Path = "/w/a",
                             .State = core::WorkspaceState::Available()};
  EXPECT_EQ(fmt::format("{}", lease), "{lease-001 repo-1 a /w/a available <nil>}");
  EXPECT_EQ(fmt::format("{:+}", lease),
            "{ID:lease-001 RepoID:repo-1 Slot:a Path:/w/a State:available ExpiresAt:<nil>}");

  lease.State = core::WorkspaceState::Leased();
  lease.ExpiresAt = kAt;
  EXPECT_EQ(fmt::format("{:+}", lease),
            "{ID:lease-001 RepoID:repo-1 Slot:a Path:/w/a State:leased "
            "ExpiresAt:2026-12-15 10:56:36.123456 +0000 UTC}");
}

TEST(FormatTest, EventAndOtherFieldKinds) {
  const events::Event ev{.ID = "evt-001",
                         .Type = "operation.started",
                         .Subject = "op-1",
                         .Payload = R"({"a":1})",
                         .CreatedAt = kAt};
  EXPECT_EQ(fmt::format("{}", ev),
            R"({evt-001 operation.started op-1 {"a":1} 2026-12-15 10:56:36.123456 +0000 UTC})");
  EXPECT_EQ(fmt::format("{:+}", ev),
            R"({ID:evt-001 Type:operation.started Subject:op-1 Payload:{"a":1} )"
            "CreatedAt:2026-12-15 10:56:36.123456 +0000 UTC}");

  // Integers in decimal, JSON objects compact, an absent object distinct from an empty one.
  core::WebhookDelivery d{.ID = "d", .AttemptCount = 2, .LastStatusCode = -1};
  // An empty string still takes its place between separators: the four blanks after d stand for
  // three empty fields, and the two after -1 for one.
  EXPECT_EQ(fmt::format("{}", d),
            "{d    2 0001-01-01 00:00:00 +0000 UTC -1  0001-01-01 00:00:00 +0000 UTC "
            "0001-01-01 00:00:00 +0000 UTC}");
  core::DurableAgentRunInput in{.OperationID = "op"};
  EXPECT_NE(fmt::format("{:+}", in).find("PolicyContext:<nil> "), std::string::npos);
  in.PolicyContext = nlohmann::json::object();
  EXPECT_NE(fmt::format("{:+}", in).find("PolicyContext:{} "), std::string::npos);
  // The keys are given as b, a but come out as a, b, because nlohmann::json keeps object keys
  // sorted by default.
  in.PolicyContext = nlohmann::json{{"b", {1, 2}}, {"a", "x y"}};
  EXPECT_NE(fmt::format("{:+}", in).find(R"(PolicyContext:{"a":"x y","b":[1,2]} )"),
            std::string::npos);

  // With all 64 bits set the value must print as 2^64 - 1; passing through a signed type would
  // give -1.
  const provider::Config cfg{.ID = provider::ProviderID{"github"},
                             .Endpoint = "https://h",
                             .Capabilities = provider::Capability{~std::uint64_t{0}}};
  EXPECT_EQ(fmt::format("{:+}", cfg),
            "{ID:github Endpoint:https://h CredentialRef: Capabilities:18446744073709551615 "
            "CreatedAt:0001-01-01 00:00:00 +0000 UTC UpdatedAt:0001-01-01 00:00:00 +0000 UTC}");
}

}  // namespace
}  // namespace velk

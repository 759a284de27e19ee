/*
 * Checks that normalizing a provider configuration cleans its text fields in a copy, and that
 * capability bit sets answer membership questions. A query succeeds when the requested mask is not
 * empty and is wholly present, whether it is put to a set, to a configuration or to the free
 * function.
 */
#include "velk/domain/provider.hpp"

#include <gtest/gtest.h>

namespace velk::provider {
namespace {

TEST(ConfigTest, NormalizedTrimsAndLowersAndLeavesTheReceiver) {
  const Config in{
      .ID = ProviderID{" \tGitHub \n"},
      .Endpoint = "   ",
      .CredentialRef = "  secret:github-token\t",
      .Capabilities = Capability{5},
      .CreatedAt = Time::Unix(1700000000, 123, 3600),
      .UpdatedAt = Time::Unix(1700000100, 456),
  };
  // Compared with the receiver after the call, so a normalization that edited in place would show.
  const Config before = in;

  const Config out = in.Normalized();

  EXPECT_EQ(out.ID, "github");
  EXPECT_EQ(out.Endpoint, "");
  EXPECT_EQ(out.CredentialRef, "secret:github-token");
  EXPECT_EQ(out.Capabilities, Capability{5});
  EXPECT_EQ(out.CreatedAt, in.CreatedAt);  // same instant and same zone
  EXPECT_EQ(out.UpdatedAt, in.UpdatedAt);
  // In the literals below, c2 a0 is a no-break space and c3 9c is a capital U umlaut, lowered to
  // c3 bc. They are split before B and b because a hex escape would swallow those letters as
  // digits.
  EXPECT_EQ(in, before);
  // Lowering is Unicode's, not only ASCII's; the blanks may be Unicode ones too.
  EXPECT_EQ(ProviderID{"\xc2\xa0Git\xc3\x9c"
                       "B "}
                .Normalized(),
            "git\xc3\xbc"
            "b");
}

TEST(CapabilityTest, HasAndSupports) {
  const Capability set = CapabilityChangeRequest | CapabilityChecks;  // 5
  EXPECT_EQ(set.bits, 5u);
  EXPECT_TRUE(set.Has(CapabilityChangeRequest));
  EXPECT_TRUE(set.Has(CapabilityChecks));
  EXPECT_FALSE(set.Has(CapabilityWebhook));
  EXPECT_FALSE(set.Has(CapabilityComment));
  // Several bits: all of them must be present.
  EXPECT_TRUE(set.Has(CapabilityChangeRequest | CapabilityChecks));
  // One of the two requested bits is present, so a test for any common bit would wrongly pass.
  EXPECT_FALSE(set.Has(CapabilityChangeRequest | CapabilityWebhook));
  // Asking for nothing is never a capability.
  EXPECT_FALSE(set.Has(Capability{}));
  EXPECT_EQ((set & CapabilityChecks), CapabilityChecks);

  const Config cfg{.ID = ProviderID{"gitlab"}, .Capabilities = CapabilityWebhook};
  EXPECT_TRUE(cfg.Supports(CapabilityWebhook));
  EXPECT_FALSE(cfg.Supports(CapabilityComment));
  EXPECT_FALSE(Config{}.Supports(CapabilityWebhook));
  EXPECT_TRUE(Has(Capability{~std::uint64_t{0}}, CapabilityComment));
}

}  // namespace
}  // namespace velk::provider

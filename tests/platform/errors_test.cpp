/*
 * Checks error values that form chains. Wrapf, WrapAs and WithPayload put a new message around a
 * cause, while Is and As walk the chain to find a sentinel, an earlier error or a typed payload.
 * Matching goes by identity and not by text, and an empty Error means success.
 */
#include "velk/base/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

constexpr Sentinel ErrThing{"thing failed"};
constexpr Sentinel ErrOther{"other failed"};

struct Payload {
  std::string code;
};

TEST(ErrorTest, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
  EXPECT_FALSE(ok.Is(ErrThing));
  EXPECT_TRUE(ok.Is(Error{}));
}

TEST(ErrorTest, WrappingThreeLevelsKeepsSentinelAndPayloadReachable) {
  // The chain runs l3, l2, l1, base, ErrThing. Is searches only towards the cause, so l3 matches
  // l1 but l1 doesn't match l3.
  Error base = Error::WithPayload("server said no", Payload{"23505"}, Error(ErrThing));
  Error l1 = Wrapf(base, "create repo: {}", base);
  Error l2 = Wrapf(l1, "{}: while saving", l1);
  Error l3 = Wrapf(l2, "outer: {}", l2);

  EXPECT_EQ(l3.Message(), "outer: create repo: server said no: while saving");
  EXPECT_TRUE(l3.Is(ErrThing));
  EXPECT_TRUE(Is(l3, ErrThing));
  EXPECT_FALSE(l3.Is(ErrOther));
  EXPECT_TRUE(l3.Is(l1));
  EXPECT_FALSE(l1.Is(l3));

  const Payload* p = l3.As<Payload>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, "23505");
  EXPECT_EQ(Error::New("plain").As<Payload>(), nullptr);
  EXPECT_EQ(l3.Unwrap().Message(), l2.Message());
}

TEST(ErrorTest, WrapAsMatchesItsSentinelAndKeepsTheCauseReachable) {
  Error cause = Error::WithPayload("server said no", Payload{"40001"}, Error(ErrThing));
  // marked now matches two sentinels: ErrOther, which it was given, and ErrThing, through its
  // cause. The cause itself stays unchanged and doesn't match ErrOther.
  Error marked = Error::WrapAs(ErrOther, cause, "gave up: server said no");
  Error outer = Wrapf(marked, "unit: {}", marked);
  EXPECT_EQ(outer.Message(), "unit: gave up: server said no");
  EXPECT_TRUE(outer.Is(ErrOther));
  EXPECT_TRUE(outer.Is(ErrThing));
  EXPECT_TRUE(outer.Is(cause));
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->code, "40001");
  EXPECT_FALSE(cause.Is(ErrOther));
}

TEST(ErrorTest, SentinelIdentityNotText) {
  // Same text as ErrThing but a separate object, so it must not match.
  static constexpr Sentinel kSameText{"thing failed"};
  Error e = ErrThing;
  EXPECT_EQ(e.Message(), "thing failed");
  EXPECT_TRUE(e.Is(ErrThing));
  EXPECT_FALSE(e.Is(kSameText));
  EXPECT_FALSE(Error::New("thing failed").Is(ErrThing));
  // A bare sentinel target matches any error made from that sentinel.
  EXPECT_TRUE(Wrapf(e, "x: {}", e).Is(Error(ErrThing)));
  // Two distinct plain errors with equal text are different values.
  Error a = Error::New("same");
  // Each New makes its own identity, so a matches itself but not a second error with the same
  // text.
  EXPECT_FALSE(a.Is(Error::New("same")));
  EXPECT_TRUE(a.Is(a));
}

TEST(ErrorTest, ErrorfFormats) {
  Error e = Errorf("bad value {} of {}", 42, "x");
  EXPECT_EQ(e.Message(), "bad value 42 of x");
  EXPECT_EQ(fmt::format("[{}]", e), "[bad value 42 of x]");
}

}  // namespace
}  // namespace velk

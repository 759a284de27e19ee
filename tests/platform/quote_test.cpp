/*
 * Checks two kinds of quoting: Quote makes a string printable by escaping, and QuoteIdentifier
 * makes it a single SQL identifier.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                                  // no-break space
      {"\xe3\x80\x80\xe2\x81\xa0", R"("\u3000\u2060")"},  // ideographic space, word joiner
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(QuoteTest, IdentifierNamesExactlyItself) {
  EXPECT_EQ(QuoteIdentifier("plain"), "\"plain\"");
  // A quote inside the name is doubled, so it can't end the identifier and the rest stays part of
  // the name.
  EXPECT_EQ(QuoteIdentifier("a\"b; DROP TABLE x; --"), "\"a\"\"b; DROP TABLE x; --\"");
}

}  // namespace
}  // namespace velk

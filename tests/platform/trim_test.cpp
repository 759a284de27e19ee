#include "base/trim.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(TrimTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fa b\n", "a b"},
      {"\xc2\xa0x\xc2\x85", "x"},                // no-break space, next line
      {"\xe3\x80\x80wide\xe2\x80\x83", "wide"},  // ideographic space, em space
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},        // line and paragraph separators
      {"\xe2\x80\x8bzw\xe2\x80\x8b",
       "\xe2\x80\x8bzw\xe2\x80\x8b"},  // zero-width space is not white space
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
      {"\xc2", "\xc2"},                    // a lone lead byte stays
      {"\xe2\x80Hello", "\xe2\x80Hello"},  // a truncated sequence does not eat the next letter
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(ToLowerTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"GitHub", "github"},
      {"GITH\xc3\x9c"
       "B",
       "gith\xc3\xbc"
       "b"},                                                     // U+00DC -> U+00FC
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},                  // Greek capitals
      {"\xd0\x9f\xd0\xa0\xd0\x9e", "\xd0\xbf\xd1\x80\xd0\xbe"},  // Cyrillic
      {"A\xff"
       "B",
       "a\xff"
       "b"},                             // invalid bytes kept
      {"\xe6\x97\xa5", "\xe6\x97\xa5"},  // no case
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velk

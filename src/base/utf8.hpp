// UTF-8 decoding and encoding of single code points, and Unicode lower-casing. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

// Decodes the code point that starts at s[i]; returns its length in bytes, or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) noexcept;
// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, char32_t r);
// Maps every code point to its simple lower-case form (Unicode case mapping); bytes that are
// not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);

}  // namespace velk

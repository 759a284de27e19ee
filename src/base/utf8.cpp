/*
 * Converts between UTF-8 bytes and code points, and lower-cases text on top of that. Lower-casing
 * decodes each position, maps the code point and encodes the result again, while bytes that fail
 * to decode pass through one at a time.
 */
#include "base/utf8.hpp"

#include <locale.h>
#include <wctype.h>

namespace velk {

// The index must lie inside the text. On a return of 0, r may hold a partial value, so callers
// must test the length first.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum for the length rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToLower(std::string_view s) {
  // The C library's case tables for Unicode, independent of the process's own locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r);
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8)));
    } else {
      out.append(s.substr(i, n));
    }
    // Advances by the source length, since the lower-case form may take a different number of
    // bytes.
    i += n;
  }
  return out;
}

}  // namespace velk

/*
 * Trims white space from both ends by recognising its UTF-8 byte sequences directly, without
 * decoding code points. The front is scanned forwards; the back tries the possible lengths and
 * asks the same forward matcher, so both ends agree on what a space is. The result is a view into
 * the caller's text and must not outlive it.
 */
#include "base/trim.hpp"

namespace velk {

namespace {

// Length of the white-space code point starting at s[i], or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;
      }
      if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
      return 0;
    case 0xE3:  // U+3000
      return left >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space code point ending at s[end-1], or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) noexcept {
  // The text is cut at end and the match must be exactly n bytes long, so a space is accepted only
  // if it finishes there.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(s.substr(0, end), end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::size_t LeadingSpaceLength(std::string_view s) noexcept {
  return s.empty() ? 0 : SpaceAt(s, 0);
}

std::string_view TrimSpaceView(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  // Text made only of spaces leaves start at the end, so this loop does not run and the result is
  // empty.
  while (end > start) {
    const std::size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

}  // namespace velk

/*
 * Turns arbitrary text into a quoted form for messages, and names into quoted SQL identifiers.
 * Message quoting decodes one code point at a time and picks a short escape, the original bytes or
 * a hexadecimal escape; a byte that does not decode is escaped alone. Identifier quoting works on
 * plain bytes and only doubles quotes, so the two results are not interchangeable.
 */
#include "base/quote.hpp"

#include "base/utf8.hpp"

#include <cstdint>

namespace velk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Refuses code points that would be invisible, reorder the surrounding text or pass for an
// ordinary blank, so that Quote shows them as escapes.
bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  switch (r) {
    case 0xAD:    // soft hyphen
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0xFEFF:  // byte order mark
    case 0xFFFE:
    case 0xFFFF:
      return false;
    default:
      break;
  }
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000) {
    return false;  // space separators other than the ASCII blank
  }
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // embedding and override marks
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators and format controls
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotation
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

// The high half comes first and both digits are written even when one is zero: 0x07 would give
// \x07, 0x1B gives \x1b.
void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = DecodeRune(s, i, r);
    // Only one byte is skipped, so decoding resumes at the next byte and valid text after a broken
    // sequence is kept.
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // The extra quote precedes the original one: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace velk

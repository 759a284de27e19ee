// Trimming of white space as Unicode defines it (ASCII blanks and controls \t\n\v\f\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velk {

std::string_view TrimSpaceView(std::string_view s) noexcept;
// Length in bytes of the white-space code point that starts `s`, or 0.
std::size_t LeadingSpaceLength(std::string_view s) noexcept;
inline std::string TrimSpace(std::string_view s) {
  return std::string(TrimSpaceView(s));
}

}  // namespace velk

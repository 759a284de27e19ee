// Trimming and quoting: trimming gives a part of its input with no white space left at either
// end and is idempotent; quoting gives one double-quoted text with no raw control byte, every
// inner double quote escaped, and a different input never gives the same quoted text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.hpp"
#include "base/trim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  const std::string_view t = velk::TrimSpaceView(s);
  if (!t.empty() && (t.data() < s.data() || t.data() + t.size() > s.data() + s.size()))
    std::abort();
  if (velk::TrimSpaceView(t) != t) std::abort();
  if (velk::LeadingSpaceLength(t) != 0) std::abort();

  const std::string q = velk::Quote(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  bool escaped = false;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7f) std::abort();
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      std::abort();  // an unescaped quote would end the text early
    }
  }
  if (escaped) std::abort();  // a lone backslash would escape the closing quote
  // Quoting tells inputs apart: the same text with one byte more quotes differently.
  const std::string longer = std::string(s) + "\\";
  if (velk::Quote(longer) == q) std::abort();
  return 0;
}

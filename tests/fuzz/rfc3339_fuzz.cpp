// RFC 3339 parsing: whatever a parse accepts prints as a text that parses to the same instant
// and prints the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velk/base/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velk::Time t;
  if (!velk::Time::ParseRFC3339(text, t)) return 0;
  const std::string printed = t.RFC3339Nano();
  velk::Time again;
  if (!velk::Time::ParseRFC3339(printed, again)) std::abort();
  if (!again.Equal(t)) std::abort();
  if (again.RFC3339Nano() != printed) std::abort();
  return 0;
}

// The outbox payload check. An accepted payload is stored exactly as sent (or "{}" for an
// empty one), holds no NUL byte and reads back as one JSON object when a full document is
// built from it; every refusal is an invalid-operation error; an object is never refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/postgres/substores.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = velk::storage::validateAndNormalizePayload(in);

  const bool hasNul = in.find('\0') != std::string_view::npos;
  // The independent reading: build the document (not just accept the text).
  const nlohmann::json doc = nlohmann::json::parse(in.begin(), in.end(), nullptr, false);
  const bool isObject = !hasNul && !doc.is_discarded() && doc.is_object();
  // A UTF-8 byte order mark is skipped by the parser but is not JSON to the server.
  const std::size_t first = in.find_first_not_of(" \t\n\r");
  const bool bom = first != std::string_view::npos && in.substr(first).starts_with("\xEF\xBB\xBF");

  if (!out) {
    if (!velk::Is(out.error(), velk::storage::ErrInvalidOperation)) std::abort();
    if (isObject && !bom && !in.empty()) std::abort();  // a sound object refused
    return 0;
  }
  if (in.empty()) {
    if (*out != "{}") std::abort();
    return 0;
  }
  if (*out != in) std::abort();
  if (!isObject) std::abort();  // something other than one object accepted
  return 0;
}

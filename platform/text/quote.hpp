// Quoting of text for messages: double quotes with escapes, as the `%q` of message formats.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velk {

// Returns `s` in double quotes: \" and \\ escaped; \a \b \f \n \r \t \v for those controls;
// other control characters and bytes that are not valid UTF-8 as \xHH; non-printable code
// points as \uHHHH; printable Unicode kept as is.
std::string Quote(std::string_view s);

}  // namespace velk

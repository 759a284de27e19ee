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

// Returns `name` as an SQL identifier: in double quotes, each double quote doubled, so that any
// text (a schema or channel name made by us or read from a setting) names exactly itself.
std::string QuoteIdentifier(std::string_view name);

}  // namespace velk

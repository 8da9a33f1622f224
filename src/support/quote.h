#pragma once
// Go-style quoting of text, as strconv.Quote does it: used where a prompt embeds a value quoted.

#include <string>
#include <string_view>

namespace corvane {

// Returns `text` in double quotes with `"` and `\` escaped, \a \b \f \n \r \t \v for those
// controls, other control and non-printable characters as \xHH, \uHHHH or \UHHHHHHHH, bytes that
// are not UTF-8 as \xHH, and printable characters of any script kept as they are.
std::string GoQuote(std::string_view text);

// Decodes one UTF-8 character at the start of `text`. Returns its length (1 to 4) and stores the
// code point in `*rune`; an invalid or truncated sequence returns 1 with `*rune` = -1.
int DecodeUtf8(std::string_view text, int* rune);

}  // namespace corvane

#pragma once
// Small text helpers over UTF-8. Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace corvane {

// True for the characters with Unicode's White_Space property: \t \n \v \f \r and the space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(int rune);

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `text` with the ASCII capital letters A-Z turned into small ones; other bytes as they are.
std::string AsciiLower(std::string_view text);

// Appends the code point `rune` (at most U+10FFFF) in UTF-8.
void AppendUtf8(std::string& out, int rune);

// Removes white space as IsUnicodeSpace defines it from both ends of `text`. Bytes that are not
// UTF-8 are not white space and stop the trim.
std::string_view TrimSpace(std::string_view text);

}  // namespace corvane

/*
 * Quotes text in the style of a Go string literal. GoQuote walks the text with DecodeUtf8, which
 * yields one code point or marks one byte as invalid, and isPrintable decides whether a valid code
 * point is copied or escaped. Each step consumes at least one byte, so any input, including broken
 * UTF-8, is quoted to its end.
 */
#include "support/quote.h"

#include <cstdio>

namespace corvane {
namespace {

// Characters that Go does not count as printable although they are assigned: controls, format
// characters, separators other than the ASCII space, surrogates, private use and non-characters.
bool isPrintable(int r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r < 0xa0) return false;
  struct Range {
    int Lo, Hi;
  };
  // Both ends of a range are inclusive.
  static constexpr Range kNotPrintable[] = {
      {0x00a0, 0x00a0},   {0x00ad, 0x00ad},    {0x0600, 0x0605},   {0x061c, 0x061c},
      {0x06dd, 0x06dd},   {0x070f, 0x070f},    {0x08e2, 0x08e2},   {0x1680, 0x1680},
      {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},   {0x205f, 0x2064},
      {0x2066, 0x206f},   {0x3000, 0x3000},    {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0xfffe, 0xffff},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (const Range& range : kNotPrintable) {
    if (r >= range.Lo && r <= range.Hi) return false;
  }
  // Non-characters at the end of every plane.
  return (r & 0xfffe) != 0xfffe;
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

// Returns the number of bytes consumed. Invalid input gives a rune of -1 and length 1, so the
// caller resumes at the next byte; empty input gives -1 and 0.
int DecodeUtf8(std::string_view text, int* rune) {
  *rune = -1;
  if (text.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  int len;
  int value;
  int min;
  // The lead byte fixes the length and the high bits, and min is the smallest value allowed for
  // that length. For C3 A9, value starts at 3 and becomes 3 * 64 + 0x29 = 0xE9.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, value = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, value = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, value = c & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (text.size() < static_cast<size_t>(len)) return 1;
  for (int i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 1;
    value = (value << 6) | (b(i) & 0x3f);
  }
  // Rejects overlong forms, such as E0 80 80 with value 0 below 0x800, surrogates and values
  // beyond Unicode.
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 1;
  *rune = value;
  return len;
}

std::string GoQuote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    int r;
    int len = DecodeUtf8(text, &r);
    if (r < 0) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(text[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(text.data(), static_cast<size_t>(len));
    } else {
      switch (r) {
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
          // The remaining ASCII controls take the two-digit form, so U+001B gives \x1b.
          if (r < 0x20 || r == 0x7f) {
            appendHex(out, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            appendHex(out, "\\u%04x", static_cast<unsigned>(r));
          } else {
            appendHex(out, "\\U%08x", static_cast<unsigned>(r));
          }
      }
    }
    text.remove_prefix(static_cast<size_t>(len));
  }
  out += '"';
  return out;
}

}  // namespace corvane

/*
 * Trims, compares, lowercases and encodes UTF-8 text without consulting the locale. TrimSpace
 * moves inwards from both ends, decoding one character at a time and testing it with
 * IsUnicodeSpace; the view it returns shares the caller's bytes and must not outlive them. Case
 * handling works byte by byte and changes A-Z alone, so multi-byte characters pass through intact.
 */
#include "support/text.h"

#include "support/quote.h"

namespace corvane {
namespace {

// The length of the UTF-8 character that ends `text`, or 1 for a stray byte.
size_t lastCharLength(std::string_view text) {
  // The decoder reads forwards, so the last character is found by trying longer and longer
  // suffixes until one decodes as a whole. For C3 A9 the suffix A9 is invalid, then C3 A9 decodes
  // with length 2.
  for (size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    int rune;
    if (DecodeUtf8(text.substr(text.size() - len), &rune) == static_cast<int>(len) && rune >= 0) {
      return len;
    }
  }
  return 1;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool IsUnicodeSpace(int rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200a;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    int rune;
    int len = DecodeUtf8(text, &rune);
    if (rune < 0 || !IsUnicodeSpace(rune)) break;
    text.remove_prefix(static_cast<size_t>(len));
  }
  while (!text.empty()) {
    size_t len = lastCharLength(text);
    int rune;
    DecodeUtf8(text.substr(text.size() - len), &rune);
    // A stray last byte got length 1 above and decodes to -1 here, which ends the trim.
    if (rune < 0 || !IsUnicodeSpace(rune)) break;
    text.remove_suffix(len);
  }
  return text;
}

void AppendUtf8(std::string& out, int rune) {
  // `rune` must not be negative: the decoder's -1 would pass this test too.
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    // U+00E9 gives C0|3 = C3, then 80|29 = A9.
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace corvane

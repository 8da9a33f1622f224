#include "room/assignments.h"

#include <cstddef>

#include "support/quote.h"

namespace corvane::room {
namespace {

constexpr std::string_view kAssignPrefix = "ASSIGN:";

bool isUnicodeSpace(int rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Length of the UTF-8 character that ends at `end` (exclusive), or 1 for a stray byte.
size_t lastCharLength(std::string_view text, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  int rune = -1;
  int len = DecodeUtf8(text.substr(start, end - start), &rune);
  if (rune >= 0 && start + static_cast<size_t>(len) == end) return end - start;
  return 1;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    int rune = -1;
    int len = DecodeUtf8(text, &rune);
    if (!isUnicodeSpace(rune)) break;
    text.remove_prefix(static_cast<size_t>(len));
  }
  while (!text.empty()) {
    size_t len = lastCharLength(text, text.size());
    int rune = -1;
    DecodeUtf8(text.substr(text.size() - len), &rune);
    if (!isUnicodeSpace(rune)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::vector<Assignment> assignmentLines(std::string_view text) {
  std::vector<Assignment> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kAssignPrefix)) continue;
    std::string_view rest = line.substr(kAssignPrefix.size());
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    out.push_back(Assignment{std::string(trimUnicodeSpace(rest.substr(0, colon))),
                             std::string(trimUnicodeSpace(rest.substr(colon + 1)))});
  }
  return out;
}

std::vector<Assignment> parseAssignments(std::string_view text) {
  std::vector<Assignment> out;
  for (Assignment& line : assignmentLines(text)) {
    bool replaced = false;
    for (Assignment& seen : out) {
      if (seen.Member == line.Member) {
        seen.Task = std::move(line.Task);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace corvane::room

#include "api/rest_history.h"

#include "room/records.h"
#include "support/text.h"

namespace corvane::api {
namespace {

constexpr std::string_view kSeparator = "\n**[";

// Parses one block; returns false when it does not have the shape of an entry.
bool parseBlock(std::string_view block, size_t index, HistoryMessage* out) {
  if (block.empty()) return false;
  size_t headerEnd = block.find("\n\n");
  if (headerEnd == std::string_view::npos) return false;
  std::string_view header = block.substr(0, headerEnd);
  // Unescaped before the trim, since the escape sits at the start of the first line.
  const std::string content = room::UnescapeHistoryLines(block.substr(headerEnd + 2));
  size_t bracketEnd = header.find("] ");
  if (bracketEnd == std::string_view::npos) return false;
  std::string_view rest = header.substr(bracketEnd + 2);
  size_t starIdx = rest.find("**");
  if (starIdx == std::string_view::npos) return false;
  std::string_view agentName = rest.substr(0, starIdx);
  std::string_view roleStr = TrimSpace(rest.substr(starIdx + 2));
  if (!roleStr.empty() && roleStr.front() == '(') roleStr.remove_prefix(1);
  if (!roleStr.empty() && roleStr.back() == ')') roleStr.remove_suffix(1);
  out->ID = std::to_string(index);
  out->Agent = agentName.empty() ? "unknown" : room::UnescapeHistoryLines(agentName);
  out->Role = roleStr.empty() ? "member" : std::string(roleStr);
  out->Content = std::string(TrimSpace(content));
  return true;
}

}  // namespace

std::vector<HistoryMessage> ParseHistory(std::string_view text) {
  std::vector<HistoryMessage> messages;
  size_t index = 0;
  size_t start = 0;
  while (true) {
    size_t next = text.find(kSeparator, start);
    size_t length = next == std::string_view::npos ? std::string_view::npos : next - start;
    HistoryMessage message;
    if (parseBlock(text.substr(start, length), index, &message)) {
      messages.push_back(std::move(message));
    }
    if (next == std::string_view::npos) break;
    start = next + kSeparator.size();
    ++index;
  }
  return messages;
}

}  // namespace corvane::api

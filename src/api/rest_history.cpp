/*
 * Cuts a day's text at the separator and reads each block on its own, so a malformed block costs
 * one message and not the rest. parseBlock fills the message only after the shape checks have
 * passed. The date check stands apart and works on a file's name, not its text.
 */
#include "api/rest_history.h"

#include "room/records.h"
#include "support/text.h"

namespace corvane::api {
namespace {

// The line break is part of the separator, so "**[" in the middle of a line starts no new block.
constexpr std::string_view kSeparator = "\n**[";

// `text` when it is a time of day as entries record it (HH:MM:SS), else empty.
std::string clockTime(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return {};
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (text[i] < '0' || text[i] > '9') return {};
  }
  return std::string(text);
}

// Parses one block; returns false when it does not have the shape of an entry.
bool parseBlock(std::string_view block, size_t index, HistoryMessage* out) {
  if (block.empty()) return false;
  // The first blank line ends the header; later ones stay in the content.
  size_t headerEnd = block.find("\n\n");
  if (headerEnd == std::string_view::npos) return false;
  std::string_view header = block.substr(0, headerEnd);
  // Unescaped before the trim, since the escape sits at the start of the first line.
  const std::string content = room::UnescapeHistoryLines(block.substr(headerEnd + 2));
  // For "10:15:00] ada** (member)" the bracket is at 8, which gives the time 10:15:00, the agent
  // ada and, without its parentheses, the role member.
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
  out->Time = clockTime(header.substr(0, bracketEnd));
  return true;
}

}  // namespace

bool IsHistoryDate(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (size_t i = starts[p]; i < starts[p] + lengths[p]; ++i) {
      if (date[i] < '0' || date[i] > '9') return false;
      parts[p] = parts[p] * 10 + (date[i] - '0');
    }
  }
  const int year = parts[0], month = parts[1], day = parts[2];
  // Must come before the kDays look-up, which month 0 or 13 would take out of bounds.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February has 29 in the table and is cut to 28 outside leap years: 2023-02-29 and 1900-02-29
  // fail, 2000-02-29 passes.
  return day <= (month == 2 && !leap ? 28 : kDays[month - 1]);
}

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
    // Blocks that gave no message count too: text that opens with the separator has an empty block
    // 0, so its first message gets ID 1 at the earliest.
    ++index;
  }
  return messages;
}

}  // namespace corvane::api

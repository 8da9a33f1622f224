#pragma once
// Reads a room's daily history file back into messages for the room record endpoints. Pure
// functions on text; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::api {

// One message read back from a history file.
struct HistoryMessage {
  std::string ID;  // The decimal index of the block it came from.
  std::string Agent;
  std::string Role;
  std::string Content;
  std::string Time;  // The HH:MM:SS of the entry's heading; empty when it holds no such time.
};

// Splits `text` at every "\n**[" into blocks numbered from 0 and returns, in block order, the
// message of every block shaped "<time>] <agent>**<role>\n\n<content>" (its time kept when it
// reads HH:MM:SS). A block of another shape
// yields nothing. An empty agent reads as "unknown"; the role loses white space and one pair of
// parentheses, and reads as "member" when nothing is left. Agent and content lose the escapes
// that formatHistoryEntry put in (room::UnescapeHistoryLines); the content then loses surrounding
// white space.
std::vector<HistoryMessage> ParseHistory(std::string_view text);

// True when `date` is a calendar date written YYYY-MM-DD, as history files are named.
bool IsHistoryDate(std::string_view date);

}  // namespace corvane::api

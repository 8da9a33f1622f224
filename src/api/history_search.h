#pragma once
// Search over the history files of every room: a case-insensitive substring match over each
// entry's text, newest day first and, within a day, latest entry first. Reads the files as they
// are; pure apart from that, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::api {

// One entry that holds the query.
struct SearchHit {
  std::string Room;  // The room id (its directory name).
  std::string Day;   // YYYY-MM-DD, the history file's date.
  std::string Time;  // HH:MM:SS of the entry; empty when its heading holds none.
  std::string ID;    // The entry's id, as the day's messages number it.
  std::string Agent;
  std::string Role;
  std::string Text;  // The text around the first match, cut at character boundaries.
};

struct SearchResult {
  std::vector<SearchHit> Hits;
  bool Truncated = false;  // More entries matched than the limit let through.
};

// Searches the history files `<roomsDir>/<room>/history/<YYYY-MM-DD>.md` of every room
// directory (names beginning with a dot are no rooms), or of `room` alone when it is not empty,
// for `query`, compared without regard to ASCII letter case. At most `limit` hits. REQUIRES:
// `query` is not empty; `room` is empty or a single path element.
SearchResult SearchHistories(const std::string& roomsDir, std::string_view query,
                             const std::string& room, std::size_t limit);

// The text of `content` around the match at `at` of `length` bytes: up to about `context`
// bytes either side, never cutting a UTF-8 character, with "…" where it was cut.
std::string MatchContext(std::string_view content, std::size_t at, std::size_t length,
                         std::size_t context);

}  // namespace corvane::api

/*
 * Lists the day files, sorts them newest first and reads them one by one until the limit is
 * passed. Matching runs on lowercased copies while the hit's text is cut from the original, which
 * works because lowercasing keeps the position of each byte. Unless the query holds a line break,
 * a raw scan of the file decides whether ParseHistory runs at all. Directories and files that
 * can't be read are skipped, so a search returns no error.
 */
#include "api/history_search.h"

#include <algorithm>
#include <functional>

#include "api/rest_history.h"
#include "support/fs.h"

namespace corvane::api {
namespace {

struct DayFile {
  std::string Day;
  std::string Room;
  std::string Path;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Every history file of the rooms searched, newest day first, then by room.
std::vector<DayFile> dayFiles(const std::string& roomsDir, const std::string& room) {
  std::vector<std::string> rooms;
  if (!room.empty()) {
    rooms.push_back(room);
  } else if (Result<std::vector<DirEntry>> entries = ListDir(roomsDir)) {
    for (const DirEntry& e : *entries) {
      if (e.IsDir && !e.Name.starts_with('.')) rooms.push_back(e.Name);
    }
  }
  std::vector<DayFile> files;
  for (const std::string& r : rooms) {
    const std::string dir = JoinPath(JoinPath(roomsDir, r), "history");
    Result<std::vector<DirEntry>> entries = ListDir(dir);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      // 13 is ten bytes of date plus ".md"; the date check then drops names such as 2024-02-30.md.
      if (e.IsDir || e.Name.size() != 13 || !e.Name.ends_with(".md")) continue;
      std::string day = e.Name.substr(0, 10);
      if (!IsHistoryDate(day)) continue;
      files.push_back({std::move(day), r, JoinPath(dir, e.Name)});
    }
  }
  // Days are zero-padded and of one width, so comparing them as text orders them by date.
  std::sort(files.begin(), files.end(), [](const DayFile& a, const DayFile& b) {
    return a.Day != b.Day ? a.Day > b.Day : a.Room < b.Room;
  });
  return files;
}

}  // namespace

std::string MatchContext(std::string_view content, std::size_t at, std::size_t length,
                         std::size_t context) {
  // The test keeps the unsigned subtraction from wrapping: with a context of 80, a match at 100
  // starts at 20 and one at 50 starts at 0.
  std::size_t start = at > context ? at - context : 0;
  std::size_t end = std::min(content.size(), at + length + context);
  while (start > 0 && continuation(static_cast<unsigned char>(content[start]))) --start;
  while (end < content.size() && continuation(static_cast<unsigned char>(content[end]))) ++end;
  std::string out;
  if (start > 0) out += "…";
  out.append(content.substr(start, end - start));
  if (end < content.size()) out += "…";
  return out;
}

SearchResult SearchHistories(const std::string& roomsDir, std::string_view query,
                             const std::string& room, std::size_t limit) {
  SearchResult result;
  const std::string needle = lowered(query);
  // Keeps iterators into needle, so needle must outlive it and stay unchanged.
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  auto find = [&](std::string_view text) {
    auto it = std::search(text.begin(), text.end(), searcher);
    return it == text.end() ? std::string_view::npos : std::size_t(it - text.begin());
  };
  // A needle with a line break may run across an escape, so it can match the parsed content and
  // yet be absent from the raw file.
  const bool multiline = needle.find('\n') != std::string::npos;
  for (const DayFile& file : dayFiles(roomsDir, room)) {
    Result<std::string> text = ReadFile(file.Path);
    if (!text) continue;
    // Most days hold no match: one pass over the whole file settles those. The escapes the
    // history puts at the start of lines change only text that follows a line break.
    if (!multiline && find(lowered(*text)) == std::string_view::npos) continue;
    std::vector<HistoryMessage> messages = ParseHistory(*text);
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      const std::string content = lowered(m->Content);
      std::size_t at = find(content);
      if (at == std::string_view::npos) continue;
      // Tested once a further match is found, so exactly `limit` matches leave Truncated false and
      // one more sets it.
      if (result.Hits.size() == limit) {
        result.Truncated = true;
        return result;
      }
      result.Hits.push_back({file.Room, file.Day, m->Time, m->ID, m->Agent, m->Role,
                             MatchContext(m->Content, at, needle.size(), 80)});
    }
  }
  return result;
}

}  // namespace corvane::api

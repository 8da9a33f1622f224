/*
 * Serves a room's stored records from disk: workspace files, the task list, history files, their
 * messages and a search over them. Each handler but the search turns the room id into a directory
 * through roomDir, then lists or reads below it. What an absent room gives differs by handler:
 * null from the listings, empty content for tasks, [] for today's messages, 404 for a named file
 * or day. Messages leave through messagesAnswer, as a tree when pretty and as kept text otherwise,
 * so messagesJson and messagesText must change together.
 */
#include "api/handlers_records.h"

// No lock is taken: every file the record handlers read is replaced or appended whole.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/history_search.h"
#include "api/rest_history.h"
#include "http/answer.h"
#include "room/records.h"
#include "support/clock.h"
#include "support/fs.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

// The directory of room `id`, or nothing when the id is not a single path element: such an id
// names no room.
std::optional<std::string> roomDir(const std::string& roomsDir, const std::string& id) {
  // Only the shape of the id is tested; a well-formed id without a directory shows later as a
  // failed listing or read.
  if (!IsSinglePathElement(id)) return std::nullopt;
  return JoinPath(roomsDir, id);
}

// The names of the entries of `dir` (in byte order) that `keep` accepts, as a JSON array; null
// when none is kept or the directory cannot be listed.
template <typename Keep>
ordered_json listNames(const std::string& dir, Keep keep) {
  // Starts as null, which the first push_back turns into an array.
  ordered_json names = nullptr;
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  if (!entries) return names;
  for (const DirEntry& entry : *entries) {
    if (keep(entry)) names.push_back(entry.Name);
  }
  return names;
}

// The messages of one history file; null when it holds no entry.
ordered_json messagesJson(std::string_view text) {
  ordered_json messages = nullptr;
  for (const HistoryMessage& m : ParseHistory(text)) {
    messages.push_back(ordered_json{{"id", m.ID},
                                    {"agent", m.Agent},
                                    {"role", m.Role},
                                    {"content", m.Content},
                                    {"time", m.Time}});
  }
  return messages;
}

// The answer body of messagesJson, written directly instead of through a tree, byte for byte
// as the tree writes it.
std::string messagesText(std::string_view text) {
  std::vector<HistoryMessage> messages = ParseHistory(text);
  // Matches the null that messagesJson leaves when nothing is pushed.
  if (messages.empty()) return "null\n";
  std::string out;
  // An estimate that leaves room for keys and escapes: 8000 bytes of history reserve 8000 + 1000 +
  // 64 = 9064. A longer result only makes the string grow.
  out.reserve(text.size() + text.size() / 8 + 64);
  // The key arrives with its punctuation and quotes and is appended raw; only the value is
  // escaped.
  auto field = [&out](std::string_view key, std::string_view value) {
    out += key;
    http::AppendJsonString(out, value);
  };
  out += '[';
  for (const HistoryMessage& m : messages) {
    // A size of 1 means that only '[' is written, so the first message gets no comma.
    if (out.size() > 1) out += ',';
    field("{\"id\":", m.ID);
    field(",\"agent\":", m.Agent);
    field(",\"role\":", m.Role);
    field(",\"content\":", m.Content);
    field(",\"time\":", m.Time);
    out += '}';
  }
  out += "]\n";
  return out;
}

ordered_json contentObject(const std::string& content) {
  return ordered_json{{"content", content}};
}

}  // namespace

http::Outcome RecordHandlers::ListWorkspace(const http::Request& req) const {
  std::optional<std::string> dir = roomDir(roomsDir_, req.Param("id"));
  if (!dir) return http::Json(req, 200, nullptr);
  // A temporary file of a save the server was killed during is no workspace file.
  ordered_json names = listNames(JoinPath(*dir, "workspace"), [](const DirEntry& e) {
    // Directories are left out too: GetWorkspaceFile reads only files directly in the workspace.
    return !e.IsDir && !room::IsWorkspaceTempName(e.Name);
  });
  return http::Json(req, 200, names);
}

http::Outcome RecordHandlers::GetWorkspaceFile(const http::Request& req) const {
  std::optional<std::string> dir = roomDir(roomsDir_, req.Param("id"));
  std::string file = req.Param("file");
  if (!dir || !IsSinglePathElement(file)) return http::JsonError(req, 404, "not found");
  Result<std::string> content = ReadFile(JoinPath(JoinPath(*dir, "workspace"), file));
  // Any read failure counts as absence, whatever its cause.
  if (!content) return http::JsonError(req, 404, "not found");
  return http::Json(req, 200, contentObject(*content));
}

// Answers 200 in every case: a malformed id or an unreadable tasks.md gives empty content, so a
// client cannot tell these from an empty task list.
http::Outcome RecordHandlers::GetTasks(const http::Request& req) const {
  std::optional<std::string> dir = roomDir(roomsDir_, req.Param("id"));
  std::string content;
  if (dir) {
    Result<std::string> read = ReadFile(JoinPath(*dir, "tasks.md"));
    if (read) content = std::move(*read);
  }
  return http::Json(req, 200, contentObject(content));
}

http::Outcome RecordHandlers::ListHistory(const http::Request& req) const {
  std::optional<std::string> dir = roomDir(roomsDir_, req.Param("id"));
  if (!dir) return http::Json(req, 200, nullptr);
  // Every entry is listed by its full name. GetDayMessages adds ".md" itself, so a client must
  // drop that suffix before asking for a day.
  ordered_json names = listNames(JoinPath(*dir, "history"), [](const DirEntry&) { return true; });
  return http::Json(req, 200, names);
}

// Today's history file only: earlier days are read by GetDayMessages.
http::Outcome RecordHandlers::GetMessages(const http::Request& req) const {
  std::optional<std::string> dir = roomDir(roomsDir_, req.Param("id"));
  if (!dir) return http::Json(req, 200, ordered_json::array());
  // The day is the server's local one at the moment of the request, so after midnight the answer
  // is [] until the new day's file exists.
  std::string path = JoinPath(JoinPath(*dir, "history"), LocalDate(NowSeconds()) + ".md");
  std::optional<http::Answer> answer = messagesAnswer(req, path);
  // Only an unreadable file gives []; a file that exists but holds no entry gives null.
  if (!answer) return http::Json(req, 200, ordered_json::array());
  return std::move(*answer);
}

http::Outcome RecordHandlers::GetDayMessages(const http::Request& req) const {
  const std::string date = req.Param("date");
  // Checked before the room, so a malformed date is a 400 even for an unknown room, and only a
  // date-shaped text becomes part of the path.
  if (!IsHistoryDate(date)) return http::JsonError(req, 400, "malformed date: want YYYY-MM-DD");
  std::optional<std::string> dir = roomDir(roomsDir_, req.Param("id"));
  if (!dir) return http::JsonError(req, 404, "not found");
  std::optional<http::Answer> answer =
      messagesAnswer(req, JoinPath(JoinPath(*dir, "history"), date + ".md"));
  if (!answer) return http::JsonError(req, 404, "not found");
  return std::move(*answer);
}

// Returns nothing instead of an error because the callers read a missing file differently:
// GetMessages as [], GetDayMessages as a 404.
std::optional<http::Answer> RecordHandlers::messagesAnswer(const http::Request& req,
                                                           const std::string& path) const {
  if (req.Pretty()) {
    Result<std::string> text = ReadFile(path);
    if (!text) return std::nullopt;
    return http::Json(req, 200, messagesJson(*text));
  }
  // messagesText is passed as the function that makes the body from the file's text; pretty
  // answers bypass this store.
  Result<std::shared_ptr<const std::string>> body = answers_->Get(path, messagesText);
  if (!body) return std::nullopt;
  http::Answer answer;
  answer.Header.Set("Content-Type", "application/json");
  // The answer shares ownership of the constant text, so a large day is not copied for each
  // request.
  answer.SharedBody = std::move(*body);
  return answer;
}

http::Outcome RecordHandlers::Search(const http::Request& req) const {
  constexpr std::size_t kMaxHits = 100;
  constexpr std::size_t kMaxQuery = 1000;
  const std::string query = req.QueryValue("q");
  if (query.empty()) return http::JsonError(req, 400, "missing query: give q");
  // The size is in bytes: 1000 pass and 1001 do not, and letters outside ASCII use up the limit
  // sooner.
  if (query.size() > kMaxQuery) return http::JsonError(req, 400, "query too long");
  const std::string room = req.QueryValue("room");
  // An empty room searches all of them. The shape is tested before the disk is touched, and dot
  // names are refused because deleted rooms are kept in ".trash".
  if (!room.empty() && (!IsSinglePathElement(room) || room.starts_with('.') ||
                        !IsDirectory(JoinPath(roomsDir_, room)))) {
    return http::JsonError(req, 404, "room not found");
  }
  SearchResult found = SearchHistories(roomsDir_, query, room, kMaxHits);
  // Starts as an array, so a search without hits answers [], not null as the listings do.
  ordered_json hits = ordered_json::array();
  for (const SearchHit& h : found.Hits) {
    hits.push_back(ordered_json{{"room", h.Room},
                                {"day", h.Day},
                                {"time", h.Time},
                                {"id", h.ID},
                                {"agent", h.Agent},
                                {"role", h.Role},
                                {"text", h.Text}});
  }
  return http::Json(req, 200, ordered_json{{"hits", hits}, {"truncated", found.Truncated}});
}

}  // namespace corvane::api

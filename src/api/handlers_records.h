#pragma once
// The read-only room record handlers: workspace files, the task list, the daily history files and
// today's conversation read back into messages. They read the room's directory directly and never
// consult the room registry, so a room that never loaded is read all the same. Thread-safe.

#include <memory>
#include <optional>
#include <string>

#include "api/file_answers.h"
#include "http/answer.h"
#include "http/request.h"

namespace corvane::api {

class RecordHandlers {
 public:
  explicit RecordHandlers(std::string roomsDir)
      : roomsDir_(std::move(roomsDir)), answers_(std::make_shared<FileAnswers>(kKeptBytes)) {}

  http::Outcome ListWorkspace(const http::Request& req) const;     // GET .../workspace
  http::Outcome GetWorkspaceFile(const http::Request& req) const;  // GET .../workspace/:file
  http::Outcome GetTasks(const http::Request& req) const;          // GET .../tasks
  http::Outcome ListHistory(const http::Request& req) const;       // GET .../history
  http::Outcome GetMessages(const http::Request& req) const;       // GET .../messages
  // GET .../history/:date: the messages of that day's file, as GetMessages gives today's; 400
  // for a date not shaped YYYY-MM-DD, 404 for a day without a file.
  http::Outcome GetDayMessages(const http::Request& req) const;
  // GET /api/search?q=…[&room=…]: the history entries of every room (or of one) that hold q,
  // without regard to letter case, newest first, at most 100: {"hits":[…],"truncated":bool}.
  http::Outcome Search(const http::Request& req) const;

 private:
  // The bytes of message answers kept for history files read again unchanged.
  static constexpr std::size_t kKeptBytes = 32u << 20;

  // The messages of the history file at `path` as an answer; nothing when it cannot be read.
  std::optional<http::Answer> messagesAnswer(const http::Request& req,
                                             const std::string& path) const;

  const std::string roomsDir_;
  const std::shared_ptr<FileAnswers> answers_;
};

}  // namespace corvane::api

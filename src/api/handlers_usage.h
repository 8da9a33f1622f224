#pragma once
// The usage handlers: totals of the model calls recorded in the rooms' usage files, for one room
// and across all rooms. They read the files directly, like the record handlers. Thread-safe.

#include <string>

#include "http/answer.h"
#include "http/request.h"

namespace corvane::api {

class UsageHandlers {
 public:
  explicit UsageHandlers(std::string roomsDir) : roomsDir_(std::move(roomsDir)) {}

  // GET /api/rooms/:id/usage: {"today", "month", "all", "agents", "days", "skipped"}; 404 with
  // {"error":"room not found"} when no room directory has that id.
  http::Outcome GetRoomUsage(const http::Request& req) const;
  // GET /api/usage: the same over every room, with "rooms" besides "agents".
  http::Outcome GetAllUsage(const http::Request& req) const;
  // GET /api/rooms/:id/usage/calls[?day=YYYY-MM-DD]: the records of one day (today by default),
  // each as its line holds it, in the order they were written; lines that are no record are left
  // out. Like today's messages, a room that does not exist has none: []. 400 with
  // {"error":"invalid day"} for a day that is no date.
  http::Outcome GetRoomCalls(const http::Request& req) const;

 private:
  const std::string roomsDir_;
};

}  // namespace corvane::api

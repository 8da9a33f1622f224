#pragma once
// The room handlers: list the registered rooms, create a room, bind a room to an installed team.
// Creation and binding write room.md, load the room from it and register the loaded room.
// Thread-safe.

#include "api/data_dirs.h"
#include "api/room_registry.h"
#include "http/answer.h"
#include "http/request.h"

namespace corvane::api {

class RoomHandlers {
 public:
  // `registry` must outlive the handlers.
  RoomHandlers(DataDirs dirs, RoomRegistry& registry)
      : dirs_(std::move(dirs)), registry_(registry) {}

  // GET /api/rooms: every registered room, in id order, with its status.
  http::Outcome ListRooms(const http::Request& req) const;
  // POST /api/rooms: writes and loads the room named in the body and registers it.
  http::Outcome CreateRoom(const http::Request& req) const;
  // PUT /api/rooms/:id/team: binds a registered room to an installed team.
  http::Outcome SetRoomTeam(const http::Request& req) const;
  // POST /api/rooms/:id/stop: stops the room's running exchange. Answers {"stopped":true} when
  // one ran, {"stopped":false} when the room was idle, 404 {"error":"room not found"}.
  http::Outcome StopExchange(const http::Request& req) const;

 private:
  const DataDirs dirs_;
  RoomRegistry& registry_;
};

}  // namespace corvane::api

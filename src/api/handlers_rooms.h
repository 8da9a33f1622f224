#pragma once
// The room handlers: list the registered rooms, create a room, bind a room to an installed team.
// Creation and binding write room.md, load the room from it and register the loaded room.
// Thread-safe.

#include "api/data_dirs.h"
#include "api/fanout.h"
#include "api/room_registry.h"
#include "http/answer.h"
#include "http/request.h"

namespace corvane::api {

class RoomHandlers {
 public:
  // `registry` and `fanout` must outlive the handlers.
  RoomHandlers(DataDirs dirs, RoomRegistry& registry, Fanout& fanout)
      : dirs_(std::move(dirs)), registry_(registry), fanout_(fanout) {}

  // GET /api/rooms: every registered room, in id order, with its status.
  http::Outcome ListRooms(const http::Request& req) const;
  // POST /api/rooms: writes and loads the room named in the body and registers it.
  http::Outcome CreateRoom(const http::Request& req) const;
  // PUT /api/rooms/:id/team: binds a registered room to an installed team.
  http::Outcome SetRoomTeam(const http::Request& req) const;
  // POST /api/rooms/:id/stop: stops the room's running exchange. Answers {"stopped":true} when
  // one ran, {"stopped":false} when the room was idle, 404 {"error":"room not found"}.
  http::Outcome StopExchange(const http::Request& req) const;
  // PATCH /api/rooms/:id: changes the settings the body names ("name": the display name) in
  // room.md, keeping every other line, and loads the room anew; room.md is put back when the
  // load fails. Answers the room as the list shows it.
  http::Outcome UpdateRoom(const http::Request& req) const;
  // DELETE /api/rooms/:id: moves the room's directory to <rooms>/.trash/<id>-<YYYYMMDD-HHMMSS>,
  // unregisters it and sends its browsers an "error" event saying so. Refused (409) while the
  // room is answering.
  http::Outcome DeleteRoom(const http::Request& req) const;

 private:
  const DataDirs dirs_;
  RoomRegistry& registry_;
  Fanout& fanout_;
};

}  // namespace corvane::api

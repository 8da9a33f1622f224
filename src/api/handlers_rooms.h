#pragma once
// The room handlers: list the registered rooms, create a room, bind a room to an installed team.
// Creation and binding write room.md, load the room from it and register the loaded room.
// Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // The same from memory, on the I/O thread; nothing for ?pretty, which ListRooms answers.
  std::optional<http::Answer> ListRoomsInline(const http::Request& req) const;
  // POST /api/rooms: writes and loads the room named in the body and registers it.
  http::Outcome CreateRoom(const http::Request& req) const;
  // PUT /api/rooms/:id/team: binds a registered room to an installed team.
  http::Outcome SetRoomTeam(const http::Request& req) const;
  // POST /api/rooms/:id/stop: stops the room's running exchange. Answers {"stopped":true} when
  // one ran, {"stopped":false} when the room was idle, 404 {"error":"room not found"}.
  http::Outcome StopExchange(const http::Request& req) const;
  // PATCH /api/rooms/:id: changes the settings the body names ("name": the display name;
  // "approve_assignments": true or false) in room.md, keeping every other line, and loads the
  // room anew; room.md is put back when the load fails. An exchange already running keeps the
  // settings it started with. Answers the room as the list shows it.
  http::Outcome UpdateRoom(const http::Request& req) const;
  // DELETE /api/rooms/:id: moves the room's directory to <rooms>/.trash/<id>-<YYYYMMDD-HHMMSS>,
  // unregisters it and sends its browsers an "error" event saying so. Refused (409) while the
  // room is answering.
  http::Outcome DeleteRoom(const http::Request& req) const;

 private:
  // The answer of GET /api/rooms, kept whole while no room changes, and the listing's text of
  // every room before and after its status, written for one generation of the registry.
  // Thread-safe under Mu.
  struct Listing {
    struct Entry {
      std::weak_ptr<room::Room> Of;
      std::string Before, After;
    };
    std::mutex Mu;
    std::optional<std::uint64_t> Generation;  // Of Entries. Guarded by Mu.
    std::vector<Entry> Entries;               // Guarded by Mu.
    // The body written from Entries and the statuses read after the registry's StatusChanges
    // showed StatusChanges; null until the first request. Guarded by Mu.
    std::shared_ptr<const std::string> Body;
    std::uint64_t StatusChanges = 0;  // Guarded by Mu.
  };

  // The body of GET /api/rooms, as current as the registry and the statuses of its rooms.
  std::shared_ptr<const std::string> listingBody() const;
  // Writes `listing` anew from the registry's rooms, which it returns. REQUIRES: listing.Mu is
  // held.
  std::vector<RoomRegistry::Entry> buildListing(Listing& listing) const;
  // Writes the body from `listing`, with each entry's room from `rooms` when given (in the order
  // of the entries), else from the entry itself; false, leaving `out` unfinished, when a room is
  // gone. REQUIRES: listing.Mu is held.
  bool writeListing(const Listing& listing, const std::vector<RoomRegistry::Entry>* rooms,
                    std::string& out) const;

  const DataDirs dirs_;
  RoomRegistry& registry_;
  Fanout& fanout_;
  const std::shared_ptr<Listing> listing_ = std::make_shared<Listing>();
};

}  // namespace corvane::api

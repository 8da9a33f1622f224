// Start-up loading of the user and the rooms, and the reload of every room.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "room/room.h"
#include "support/fs.h"
#include "user/user.h"

namespace corvane::api {
namespace {

using LoadedRooms = std::vector<std::pair<std::string, std::shared_ptr<room::Room>>>;

// Loads every directory under `roomsDir`, in name order, and gives each room that loads the
// server's user, a hook that fans its events out to the connections of its directory id, and the
// server's background pool. Rooms that fail to load are skipped without a message; a rooms
// directory that cannot be listed gives no rooms.
LoadedRooms loadRoomDirs(Server* server, const std::string& roomsDir, const std::string& agentsDir,
                         const std::string& skillsDir, user::User* user) {
  LoadedRooms out;
  Result<std::vector<DirEntry>> entries = ListDir(roomsDir);
  if (!entries) return out;
  for (const DirEntry& entry : *entries) {
    if (!entry.IsDir) continue;
    Result<std::shared_ptr<room::Room>> loaded =
        room::Room::Load(JoinPath(roomsDir, entry.Name), agentsDir, skillsDir);
    if (!loaded) continue;
    std::shared_ptr<room::Room> room = std::move(*loaded);
    room->SetUser(user);
    // Browsers connect with the directory id; the events keep the configured name as room_id,
    // so a room whose room.md names it differently still reaches its browsers.
    room->SetBroadcast(
        [server, id = entry.Name](const room::Event& event) { server->broadcast(id, event); });
    room->SetBackground(
        [server](std::function<void()> work) { server->RunInBackground(std::move(work)); });
    out.emplace_back(entry.Name, std::move(room));
  }
  return out;
}

}  // namespace

void Server::loadUser() { user_ = user::LoadOrCreateDefault(usersDir_); }

void Server::loadRooms() {
  LoadedRooms loaded = loadRoomDirs(this, roomsDir_, agentsDir_, skillsDir_, user_.get());
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto& [id, room] : loaded) rooms_[id] = std::move(room);
}

void Server::reloadRooms() {
  // Loading reads many files: it runs without the lock, so look-ups go on meanwhile.
  LoadedRooms loaded = loadRoomDirs(this, roomsDir_, agentsDir_, skillsDir_, user_.get());
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto& [id, room] : loaded) rooms_[id] = std::move(room);
}

}  // namespace corvane::api

// Start-up loading of the user and the rooms, and the reload of every room.

#include <functional>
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

// Loads every directory under `roomsDir`, in name order, and hands each room that loads to
// `attach` with its directory name. Rooms that fail to load are skipped without a message; a
// rooms directory that cannot be listed gives no rooms.
LoadedRooms loadRoomDirs(const std::string& roomsDir, const std::string& agentsDir,
                         const std::string& skillsDir,
                         const std::function<void(room::Room&, const std::string&)>& attach) {
  LoadedRooms out;
  Result<std::vector<DirEntry>> entries = ListDir(roomsDir);
  if (!entries) return out;
  for (const DirEntry& entry : *entries) {
    if (!entry.IsDir) continue;
    Result<std::shared_ptr<room::Room>> loaded =
        room::Room::Load(JoinPath(roomsDir, entry.Name), agentsDir, skillsDir);
    if (!loaded) continue;
    attach(**loaded, entry.Name);
    out.emplace_back(entry.Name, std::move(*loaded));
  }
  return out;
}

}  // namespace

void Server::loadUser() { user_ = user::LoadOrCreateDefault(usersDir_); }

void Server::loadRooms() { reloadRooms(); }

void Server::reloadRooms() {
  std::lock_guard<std::mutex> changing(roomsChangeMu_);
  // Loading reads many files: it runs without mu_, so look-ups go on meanwhile.
  LoadedRooms loaded =
      loadRoomDirs(roomsDir_, agentsDir_, skillsDir_,
                   [this](room::Room& room, const std::string& id) { attachRoom(room, id); });
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto& [id, room] : loaded) rooms_[id] = std::move(room);
}

void Server::attachRoom(room::Room& room, const std::string& id) {
  room.SetUser(user_.get());
  // Events keep the configured name as room_id; routing them by the directory id lets a room
  // whose room.md names it differently still reach its browsers.
  room.SetBroadcast([this, id](const room::Event& event) { broadcast(id, event); });
  room.SetBackground([this](std::function<void()> work) { RunInBackground(std::move(work)); });
}

}  // namespace corvane::api

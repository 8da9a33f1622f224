#include "api/room_registry.h"

#include "support/fs.h"

namespace corvane::api {

RoomRegistry::RoomRegistry(DataDirs dirs, DepsFor depsFor, ExchangeQueues::Starter start,
                           QueueLimits limits)
    : dirs_(std::move(dirs)), depsFor_(std::move(depsFor)), exchanges_(std::move(start), limits) {}

std::shared_ptr<room::Room> RoomRegistry::Find(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : it->second;
}

std::vector<RoomRegistry::Entry> RoomRegistry::List() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return std::vector<Entry>(rooms_.begin(), rooms_.end());
}

std::string RoomRegistry::Dir(const std::string& id) const { return JoinPath(dirs_.Rooms, id); }

Result<std::shared_ptr<room::Room>> RoomRegistry::Load(const std::string& id) const {
  return room::Room::Load(Dir(id), dirs_.Agents, dirs_.Skills, depsFor_(id));
}

std::unique_lock<std::mutex> RoomRegistry::LockChanges() {
  return std::unique_lock<std::mutex>(changeMu_);
}

void RoomRegistry::Put(const std::string& id, std::shared_ptr<room::Room> room) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  rooms_[id] = std::move(room);
}

std::shared_ptr<room::Room> RoomRegistry::Remove(const std::string& id) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = rooms_.find(id);
  if (it == rooms_.end()) return nullptr;
  std::shared_ptr<room::Room> room = std::move(it->second);
  rooms_.erase(it);
  return room;
}

void RoomRegistry::Reload() {
  std::unique_lock<std::mutex> changing = LockChanges();
  // Loading reads many files: it runs without mu_, so look-ups go on meanwhile. A rooms
  // directory that cannot be listed gives no rooms.
  std::vector<Entry> loaded;
  if (Result<std::vector<DirEntry>> entries = ListDir(dirs_.Rooms)) {
    for (const DirEntry& entry : *entries) {
      if (!entry.IsDir || entry.Name.starts_with('.')) continue;
      Result<std::shared_ptr<room::Room>> room = Load(entry.Name);
      if (room) loaded.emplace_back(entry.Name, std::move(*room));
    }
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto& [id, room] : loaded) rooms_[id] = std::move(room);
}

Result<void> RoomRegistry::QueueExchange(const std::string& id, std::size_t bytes,
                                         ExchangeQueues::Job job) {
  return exchanges_.Push(id, bytes, std::move(job));
}

bool RoomRegistry::StopExchange(const std::string& id) { return exchanges_.Stop(id); }

void RoomRegistry::StopExchanges() { exchanges_.StopAll(); }

std::size_t RoomRegistry::WaitingExchanges(const std::string& id) const {
  return exchanges_.Waiting(id);
}

}  // namespace corvane::api

/*
 * Maps room ids to loaded rooms and replaces whole room objects rather than editing them, so a
 * caller keeps the one it found. Two locks share the work: changeMu_ puts slow changes in
 * sequence, mu_ guards the maps for short look-ups and swaps, and where both are needed changeMu_
 * is taken first. A second map holds the room object of a running exchange, which may differ from
 * the current one after a reload. Counters let callers notice changes without copying the list.
 */
#include "api/room_registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/fs.h"

namespace corvane::api {
namespace {

// The names of the directories in which new rooms are built, "<prefix><pid>-XXXXXX".
constexpr std::string_view kBuildingPrefix = ".tmp-room-";

}  // namespace

RoomRegistry::RoomRegistry(DataDirs dirs, DepsFor depsFor, ExchangeQueues::Starter start,
                           QueueLimits limits)
    : dirs_(std::move(dirs)), depsFor_(std::move(depsFor)), exchanges_(std::move(start), limits) {
  RemoveStaleTempDirs(dirs_.Rooms, kBuildingPrefix);
}

std::shared_ptr<room::Room> RoomRegistry::Find(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : it->second;
}

std::vector<RoomRegistry::Entry> RoomRegistry::List(std::uint64_t* generation) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // Writers raise the number while they hold mu_ exclusively, so under this shared lock it belongs
  // to exactly the list copied below; the lock also gives the ordering, hence relaxed.
  if (generation != nullptr) *generation = generation_.load(std::memory_order_relaxed);
  return std::vector<Entry>(rooms_.begin(), rooms_.end());
}

std::uint64_t RoomRegistry::Generation() const {
  return generation_.load(std::memory_order_acquire);
}

std::uint64_t RoomRegistry::StatusChanges() const {
  return statusChanges_->load(std::memory_order_acquire);
}

std::string RoomRegistry::Dir(const std::string& id) const { return JoinPath(dirs_.Rooms, id); }

Result<std::shared_ptr<room::Room>> RoomRegistry::Load(const std::string& id) const {
  room::Room::Deps deps = depsFor_(id);
  // Set after depsFor_, so each room loaded here shares the counter that StatusChanges reads.
  deps.StatusChanges = statusChanges_;
  return room::Room::Load(Dir(id), dirs_.Agents, dirs_.Skills, std::move(deps));
}

// Builds the room under a temporary name beside its final place and renames it last, so the final
// name never shows a half-built room.
Result<void> RoomRegistry::MakeRoomDir(const std::string& id, std::string_view roomFile) const {
  if (Result<void> made = MakeDirs(dirs_.Rooms); !made) return made;
  Result<std::string> building = MakeOwnedTempDir(dirs_.Rooms, kBuildingPrefix);
  if (!building) return building.error();
  Result<void> built = MakeDirs(JoinPath(*building, "workspace"));
  if (built) built = MakeDirs(JoinPath(*building, "history"));
  if (built) built = WriteFile(JoinPath(*building, "room.md"), roomFile);
  if (built && ::chmod(building->c_str(), 0755) != 0) {
    built = MakeError("chmod " + *building + ": " + std::strerror(errno));
  }
  // rename(2) replaces an empty directory and refuses anything else standing at the place.
  if (built && std::rename(building->c_str(), Dir(id).c_str()) != 0) {
    // Saved first, since building the message may change errno.
    int err = errno;
    built = MakeError("rename " + Dir(id) + ": " + std::strerror(err),
                      err == ENOTDIR || err == EISDIR || err == ENOTEMPTY || err == EEXIST
                          ? ErrorKind::kConflict
                          : ErrorKind::kInternal);
  }
  // One clean-up for a failure at any step above; its own result is dropped so that the first
  // error is the one returned.
  if (!built) (void)RemoveAll(*building);
  return built;
}

// Held for as long as the caller keeps the returned object. Put doesn't take it, so a caller that
// loads and then puts a room should hold it across both, or a Reload in between could put back an
// older copy. Reload takes it itself and must not be called while holding it.
std::unique_lock<std::mutex> RoomRegistry::LockChanges() {
  return std::unique_lock<std::mutex>(changeMu_);
}

void RoomRegistry::Put(const std::string& id, std::shared_ptr<room::Room> room) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  place(id, std::move(room));
  generation_.fetch_add(1, std::memory_order_release);
}

// REQUIRES: mu_ held exclusively. When an exchange still runs on another object of this room, the
// new one is told to follow that object's status before look-ups can find it.
void RoomRegistry::place(const std::string& id, std::shared_ptr<room::Room> room) {
  auto running = running_.find(id);
  if (running != running_.end() && running->second != room) room->FollowStatus(running->second);
  rooms_[id] = std::move(room);
}

std::shared_ptr<room::Room> RoomRegistry::Remove(const std::string& id) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = rooms_.find(id);
  if (it == rooms_.end()) return nullptr;
  std::shared_ptr<room::Room> room = std::move(it->second);
  rooms_.erase(it);
  // Raised only when a room was really removed; an unknown id returns above and leaves the number
  // alone.
  generation_.fetch_add(1, std::memory_order_release);
  return room;
}

void RoomRegistry::Reload() {
  std::unique_lock<std::mutex> changing = LockChanges();
  // Loading reads many files: it runs without mu_, so look-ups go on meanwhile. A rooms
  // directory that cannot be listed gives no rooms.
  std::vector<Entry> loaded;
  if (Result<std::vector<DirEntry>> entries = ListDir(dirs_.Rooms)) {
    for (const DirEntry& entry : *entries) {
      // Dot names include the directories in which MakeRoomDir is still building.
      if (!entry.IsDir || entry.Name.starts_with('.')) continue;
      Result<std::shared_ptr<room::Room>> room = Load(entry.Name);
      if (room) loaded.emplace_back(entry.Name, std::move(*room));
    }
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Only adds or replaces: a room that failed to load, or whose directory is gone, keeps its
  // present entry.
  for (auto& [id, room] : loaded) place(id, std::move(room));
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<room::Room> RoomRegistry::Running(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second;
}

void RoomRegistry::BeginRunning(const std::string& id, std::shared_ptr<room::Room> room) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Holds a reference of its own, so the running room outlives a Put or Remove of the same id
  // until EndRunning.
  running_[id] = std::move(room);
}

void RoomRegistry::EndRunning(const std::string& id) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  running_.erase(id);
}

// Jobs are queued by id, not by room object, so replacing a room leaves its queue as it is.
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

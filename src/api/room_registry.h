#pragma once
// The rooms a server holds, by directory id (the name of the room's directory under the rooms
// directory, the id browsers connect with), with what serialises their changes and the queues of
// their exchanges. Thread-safe.
//
// Locks: mu_ guards rooms_, shared for look-ups and exclusive only to put a loaded room in place,
// never across file access. changeMu_ (LockChanges) serialises the changes of the registry from
// their first read of a room's files to their Put, so that a reload, which loads outside mu_,
// cannot put back an older copy of a room created or bound meanwhile. Look-ups never take it; it
// is taken before mu_, never while holding it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/data_dirs.h"
#include "api/exchange_queues.h"
#include "room/room.h"
#include "support/result.h"

namespace corvane::api {

class RoomRegistry {
 public:
  // What a room loaded for `id` is given: its user, the hook of its events, its background.
  using DepsFor = std::function<room::Room::Deps(const std::string& id)>;
  using Entry = std::pair<std::string, std::shared_ptr<room::Room>>;

  // Holds no room until Reload. Removes what a killed server left of a room creation. `depsFor` is
  // called for every room loaded; `start` runs the rooms' exchanges in the background. Both must
  // outlive the registry's exchanges.
  RoomRegistry(DataDirs dirs, DepsFor depsFor, ExchangeQueues::Starter start,
               QueueLimits limits = {});
  RoomRegistry(const RoomRegistry&) = delete;
  RoomRegistry& operator=(const RoomRegistry&) = delete;

  // The room registered under `id`, or null. The room stays valid as long as the pointer is
  // held, even when the registry replaces it meanwhile.
  std::shared_ptr<room::Room> Find(const std::string& id) const;
  // Every registered room, in id order; with the registry's generation when `generation` is
  // given.
  std::vector<Entry> List(std::uint64_t* generation = nullptr) const;
  // A number that changes whenever a room is registered, replaced or unregistered: two equal
  // generations mean the same rooms under the same ids. Read without a lock.
  std::uint64_t Generation() const;
  // A number that changes after each change of what the Status of a room loaded here may return
  // (room::Room::Deps::StatusChanges): read before the statuses, an equal number later means
  // they are all still current. Read without a lock.
  std::uint64_t StatusChanges() const;

  // The directory of room `id`. REQUIRES: `id` is a single path element.
  std::string Dir(const std::string& id) const;

  // Loads the room in Dir(`id`) with what a registered room is given, its status changes
  // counted in StatusChanges; registers nothing. Fails as room::Room::Load.
  Result<std::shared_ptr<room::Room>> Load(const std::string& id) const;

  // Makes the directory of new room `id` holding workspace/, history/ and room.md with
  // `roomFile`, whole or not at all: it is built under a temporary name beside the rooms and
  // renamed into place, so a crash never leaves a room directory without its room.md. Fails, with
  // nothing left behind, when the directory cannot be built or something stands at its place.
  // REQUIRES: the change lock is held; `id` is a single path element.
  Result<void> MakeRoomDir(const std::string& id, std::string_view roomFile) const;

  // Takes the change lock; see the top of this file. Hold it across the read, write and load of
  // a change and its Put.
  [[nodiscard]] std::unique_lock<std::mutex> LockChanges();
  // Registers `room` under `id`, replacing the room there. REQUIRES: the change lock is held;
  // `room` comes from Load (the status changes of another room are not counted).
  void Put(const std::string& id, std::shared_ptr<room::Room> room);

  // Unregisters room `id` and returns it, or null when none was registered. REQUIRES: the
  // change lock is held.
  std::shared_ptr<room::Room> Remove(const std::string& id);

  // Loads every directory under the rooms directory anew, in name order, and registers each
  // room that loads under its directory name; rooms that fail to load are skipped and keep
  // their entry if they had one. Names that begin with a dot (the trash of deleted rooms,
  // hidden directories, the temporary directories of MakeRoomDir) are no rooms. Takes the change
  // lock.
  void Reload();

  // The room object whose exchange runs in room `id` now, or null. An exchange runs on the object
  // its message was queued for, which a change of the room may have replaced in the registry
  // since: what the user says to the running exchange (interjections, approvals) goes there.
  std::shared_ptr<room::Room> Running(const std::string& id) const;
  // Marks the exchange of `room`, registered as `id`, as running, until EndRunning(`id`).
  void BeginRunning(const std::string& id, std::shared_ptr<room::Room> room);
  void EndRunning(const std::string& id);

  // Queues an exchange of room `id`, a message of `bytes` bytes; see ExchangeQueues::Push.
  Result<void> QueueExchange(const std::string& id, std::size_t bytes, ExchangeQueues::Job job);
  // Asks the exchange running in room `id` to stop; see ExchangeQueues::Stop.
  bool StopExchange(const std::string& id);
  // Drops the waiting exchanges of every room and asks the running ones to stop.
  void StopExchanges();
  // The exchanges waiting in room `id`, the running one not counted (for tests).
  std::size_t WaitingExchanges(const std::string& id) const;

 private:
  // Registers `room` under `id`; while an exchange runs on the object it replaces, it shows that
  // exchange's status. REQUIRES: mu_ is held exclusively.
  void place(const std::string& id, std::shared_ptr<room::Room> room);

  const DataDirs dirs_;
  const DepsFor depsFor_;
  ExchangeQueues exchanges_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<room::Room>> rooms_;  // Guarded by mu_.
  // Raised under mu_ exclusively, after the change; read without it.
  std::atomic<std::uint64_t> generation_ = 0;
  const std::shared_ptr<std::atomic<std::uint64_t>> statusChanges_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The objects that exchanges run on, by room id. Guarded by mu_.
  std::map<std::string, std::shared_ptr<room::Room>> running_;
  std::mutex changeMu_;
};

}  // namespace corvane::api

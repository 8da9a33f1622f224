#pragma once
// The WebSocket connections of every room and the fan-out of room events to them. Thread-safe;
// its lock is held for the whole of each broadcast and never together with the room registry's.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/catch_up.h"
#include "http/websocket.h"
#include "room/event.h"

namespace corvane::api {

// The JSON text of `event`, byte for byte room::EventToJson's, written straight out instead of
// through a JSON tree (the tree only for an event with Extra members).
std::string EventText(const room::Event& event);

class Fanout {
 public:
  // Registers `conn` under `roomID`. Keeps only a weak reference. While an exchange of the room
  // runs, `conn` first receives its catch-up (see ExchangeLog), in the same step, so it misses
  // no event of the exchange and receives none twice.
  void Add(const std::string& roomID, const std::shared_ptr<http::WsConnection>& conn);
  // Forgets `conn`; a room id left without connections is forgotten with it, so ids that were
  // only ever connected to cost nothing once their connections have closed.
  void Remove(const std::string& roomID, const http::WsConnection* conn);

  // Serialises `event` once and queues the same text on every connection registered under
  // `roomID`, in the order of the calls. Never waits for a socket: a connection whose queue
  // overflows is closed and leaves the registry, the others go on.
  void Broadcast(const std::string& roomID, const room::Event& event);

  // An exchange of `roomID` starts: its events are kept for connections that join while it
  // runs. `start` tells the user's message (Agent: the user's name, Content: the message).
  void BeginExchange(const std::string& roomID, room::Event start);
  // The exchange of `roomID` has ended: its events are no longer kept.
  void EndExchange(const std::string& roomID);
  // Sends `farewell` to every connection registered under `roomID` as its last message and
  // forgets them all: the room is gone. Each connection is closed once the farewell is written.
  void Drop(const std::string& roomID, const room::Event& farewell);

  // Registers `conn` as a watcher of the room list: it is sent every room's "room_status" events,
  // each with the room's id added as "id". Keeps only a weak reference.
  void AddListWatcher(const std::shared_ptr<http::WsConnection>& conn);
  // Forgets the list watcher `conn`.
  void RemoveListWatcher(const http::WsConnection* conn);
  // The number of list watchers (for tests).
  std::size_t ListWatcherCount() const;

  // The number of connections registered under `roomID` (for tests and diagnostics).
  std::size_t ConnectionCount(const std::string& roomID) const;
  // The number of room ids with an entry (for tests and diagnostics).
  std::size_t RoomCount() const;

 private:
  // A flat array, since every event walks it whole; joining and leaving search it.
  using Connections =
      std::vector<std::pair<const http::WsConnection*, std::weak_ptr<http::WsConnection>>>;

  static void put(Connections& conns, const std::shared_ptr<http::WsConnection>& conn);
  static void erase(Connections& conns, const http::WsConnection* conn);
  // Sends `text` to every connection of `conns` that is still open.
  static void sendTo(const Connections& conns, const std::shared_ptr<const std::string>& text);

  mutable std::mutex mu_;
  std::map<std::string, Connections> clients_;  // Guarded by mu_.
  Connections listWatchers_;                    // Guarded by mu_.
  std::map<std::string, ExchangeLog> running_;  // Guarded by mu_.
};

}  // namespace corvane::api

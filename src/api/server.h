#pragma once
// Server: the router, the five data directories, the room registry, the one user and the
// registry of WebSocket connections per room, with the fan-out of room events to them. Built
// once; every public member is thread-safe.
//
// Locks: mu_ guards rooms_ (shared for look-ups, exclusive for every change); clientsMu_
// guards clients_ and is held for the whole of each broadcast. The two are never held together.
//
// Shutdown order (Stop, and the destructor): stop accepting, close the sessions, join the I/O
// threads, join the handler pool, join the background work, then destroy the registries. This
// order keeps valid every reference that handlers, connections and exchanges hold into the
// Server.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/client_message.h"
#include "http/router.h"
#include "http/service.h"
#include "http/websocket.h"
#include "http/worker_pool.h"
#include "support/result.h"

namespace corvane::room {
class Room;
struct Event;
}  // namespace corvane::room

namespace corvane::user {
class User;
}  // namespace corvane::user

namespace corvane::api {

struct ServerOptions {
  std::string WebRoot = "web/dist";  // The static front end, served read-only.
  http::ServiceOptions Http;         // Thread counts, size limits, the machine's host name.
};

class Server {
 public:
  // Stores the five directories, loads the user and then every room, and registers all routes.
  // Never fails: failures inside are absorbed. Nothing listens yet.
  Server(std::string agentsDir, std::string skillsDir, std::string roomsDir, std::string usersDir,
         std::string teamsDir, ServerOptions options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // As the constructor, on the heap.
  static std::unique_ptr<Server> New(std::string agentsDir, std::string skillsDir,
                                     std::string roomsDir, std::string usersDir,
                                     std::string teamsDir, ServerOptions options = {});

  // Listens on `addr` (see http::Service::Listen: an empty host means loopback only) and serves
  // until serving fails; returns only with that failure.
  Result<void> Start(const std::string& addr);

  // For tests: listens on `addr` and serves in the background; returns the bound port at once.
  Result<int> Listen(const std::string& addr);
  // The bound endpoints ("127.0.0.1:8080", "[::1]:8080").
  std::vector<std::string> Endpoints() const;
  // Shuts down in the order given at the top of this file. Idempotent.
  void Stop();

  // Runs `task` on the Server's background pool (room exchanges, memory consolidation). Tasks
  // must not throw. After Stop the task is dropped.
  void RunInBackground(std::function<void()> task);
  // Blocks until no background task is queued or running.
  void WaitIdle();

  // The fan-out: serialises `event` once and queues the same text on every connection
  // registered under `roomID`, in the order of the calls. Never waits for a socket: a
  // connection whose queue overflows is closed and leaves the registry, the others go on.
  void broadcast(const std::string& roomID, const room::Event& event);

  // The number of connections registered under `roomID` (for tests and diagnostics).
  std::size_t ConnectionCount(const std::string& roomID) const;

 private:
  // Registers every route in the order of the route table.
  void registerRoutes();
  // GET/POST /api/rooms and PUT /api/rooms/:id/team.
  void registerRoomRoutes();
  // The read-only room record routes under /api/rooms/:id/ (workspace, tasks, history,
  // messages).
  void registerRecordRoutes();
  // /api/user, /api/user/profile and /api/user/config.
  void registerUserRoutes();
  // /api/agents and the agent file routes.
  void registerAgentRoutes();
  // /api/teams and the team agent, knowledge and deletion routes.
  void registerTeamRoutes();
  // POST /api/hub/install and the upload route POST /api/hub/install-zip.
  void registerHubRoutes();
  // GET /ws/:roomID.
  void registerWebSocketRoute();

  // Sets user_ to the user loaded from usersDir_, or to the default user created there.
  void loadUser();
  // Registers every room under roomsDir_ that loads, keyed by its directory name, with user_ as
  // its user and broadcast as its hook. Rooms that fail to load are skipped.
  void loadRooms();
  // Loads every room anew and replaces the entries of those that load, under mu_ exclusive;
  // entries are never removed (after a team installation).
  void reloadRooms();
  // Gives a loaded room what a registered room has: user_ as its user, a Broadcast hook that fans
  // its events out to the connections of `id` (its directory name, the id browsers connect
  // with), and the background pool for its memory work.
  void attachRoom(room::Room& room, const std::string& id);
  // Hands one client message of type "user_message" from a connection of `roomID` to its room:
  // looks the room up under mu_ shared and runs the exchange in the background. Returns at once.
  void dispatch(const std::string& roomID, const ClientMessage& message);

  // The callbacks of one WebSocket connection to `roomID`.
  http::WsCallbacks wsCallbacks(const std::string& roomID);
  void registerClient(const std::string& roomID, const std::shared_ptr<http::WsConnection>& conn);
  void unregisterClient(const std::string& roomID, const http::WsConnection* conn);

  http::Router router_;
  const std::string agentsDir_;
  const std::string skillsDir_;
  const std::string roomsDir_;
  const std::string usersDir_;
  const std::string teamsDir_;
  const ServerOptions options_;

  std::map<std::string, std::shared_ptr<room::Room>> rooms_;  // Guarded by mu_.
  // The one user, set while the Server is built and never replaced; every room refers to it.
  std::shared_ptr<user::User> user_;
  mutable std::shared_mutex mu_;
  // Serialises the changes of the registry (creation, binding, reload) from their first read of
  // the room files to their registration, so that a reload, which loads outside mu_, cannot put
  // back an older copy of a room created or bound meanwhile. Look-ups never take it. Taken
  // before mu_, never while holding it.
  std::mutex roomsChangeMu_;

  // Room id -> connections. A room id's entry stays, possibly empty, once created.
  std::map<std::string, std::map<const http::WsConnection*, std::weak_ptr<http::WsConnection>>>
      clients_;  // Guarded by clientsMu_.
  mutable std::mutex clientsMu_;

  http::WorkerPool background_;
  // Declared last: destroyed first, so no session outlives the registries above.
  std::unique_ptr<http::Service> service_;
};

}  // namespace corvane::api

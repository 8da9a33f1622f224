#pragma once
// Server: the route table over the handlers, the data directories, the room registry, the one
// user and the fan-out of room events to the WebSocket connections of each room. Built once;
// every public member is thread-safe.
//
// Shutdown order (Stop, and the destructor): stop accepting, close the sessions, join the I/O
// threads, join the handler pool, stop the exchanges (running ones end their model calls at once,
// waiting ones are dropped), join the background work, then destroy the registries. This order
// keeps valid every reference that handlers, connections and exchanges hold into the Server.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client_message.h"
#include "api/data_dirs.h"
#include "api/fanout.h"
#include "api/room_registry.h"
#include "http/router.h"
#include "http/service.h"
#include "http/websocket.h"
#include "http/worker_pool.h"
#include "support/result.h"

namespace corvane::user {
class User;
}  // namespace corvane::user

namespace corvane::api {

struct ServerOptions {
  std::string WebRoot = "web/dist";  // The static front end, served read-only.
  http::ServiceOptions Http;         // Thread counts, size limits, the machine's host name.
  QueueLimits Exchanges;             // The bounds of each room's waiting messages.
  // The longest a connection check waits for its reply.
  std::chrono::milliseconds CheckLimit = std::chrono::seconds(20);
  // The access token from the environment (ACCESS_TOKEN), used instead of the token file
  // <Users>/default/access-token once the server listens beyond loopback.
  std::optional<std::string> AccessToken;
};

class Server {
 public:
  // Loads the user from `dirs.Users` (or creates the default one there), then every room, and
  // registers all routes. Never fails: failures inside are absorbed. Nothing listens yet.
  explicit Server(DataDirs dirs, ServerOptions options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // As the constructor, on the heap.
  static std::unique_ptr<Server> New(DataDirs dirs, ServerOptions options = {});

  // Listens on `addr` (see http::Service::Listen: an empty host means loopback only), calls
  // `listening` (when given) before anything is served, and serves until serving fails or Stop
  // is called; returns that failure, or "server stopped". As Listen, puts the access token in
  // force beyond loopback.
  Result<void> Start(const std::string& addr, const std::function<void()>& listening = {});

  // Listens on `addr` and serves in the background; returns the bound port at once. When some
  // bound address is not loopback, first puts the access token in force (see
  // ServerOptions::AccessToken); failing that, nothing is served and the error is returned.
  Result<int> Listen(const std::string& addr);
  // After Listen: blocks until serving fails for good or Stop is called, as Start.
  Result<void> Wait();
  // The bound endpoints ("127.0.0.1:8080", "[::1]:8080").
  std::vector<std::string> Endpoints() const;
  // The addresses to open on another device, with the access token ("http://192.0.2.1:8080/
  // ?token=..."): one per reachable address once a token is in force, none before.
  std::vector<std::string> AccessUrls() const;
  // Shuts down in the order given at the top of this file. Idempotent.
  void Stop();

  // Runs `task` on the Server's background pool (room exchanges, memory consolidation). Tasks
  // must not throw. After Stop the task is dropped.
  void RunInBackground(std::function<void()> task);
  // Blocks until no background task is queued or running.
  void WaitIdle();

  // Fans `event` out to the connections of `roomID`; see Fanout::Broadcast.
  void broadcast(const std::string& roomID, const room::Event& event);
  // The number of connections registered under `roomID` (for tests and diagnostics).
  std::size_t ConnectionCount(const std::string& roomID) const;

  // The registry of rooms and their exchanges.
  RoomRegistry& Rooms() { return registry_; }
  // The registry of WebSocket connections per room.
  Fanout& Connections() { return fanout_; }

 private:
  // Opens the listeners for `addr` and, when some bound address is not loopback, puts the
  // access token in force; serves nothing yet.
  Result<int> bind(const std::string& addr);
  // Registers every route; the route table, in routes.cpp.
  void registerRoutes();

  // What every room loaded for `id` is given: user_, a Broadcast hook that fans its events out
  // to the connections of `id` (its directory name, the id browsers connect with), and the
  // background pool for its memory work.
  room::Room::Deps roomDeps(const std::string& id);

  // The callbacks of one WebSocket connection to `roomID`, or nothing when `roomID` cannot name
  // a room directory (not a single path element, or longer than a file name can be).
  std::optional<http::WsCallbacks> wsCallbacks(const std::string& roomID);
  // Hands one "user_message" from `conn`, a connection of `roomID`, to its room: the exchange
  // runs in the background behind the room's earlier ones. A message to a room that is not
  // registered is ignored; one beyond the room's bounds is refused with an "error" event to
  // `conn` alone. Returns at once.
  void dispatch(const std::string& roomID, const ClientMessage& message, http::WsConnection& conn);
  // Hands an "approve" or "reject" from `conn` to the exchange of `roomID` that waits for it.
  // Content that is not a list of assignments, and an answer that comes when none is waited for
  // or after another, are refused with an "error" event to `conn` alone; the request stays.
  void answerApproval(const std::string& roomID, const ClientMessage& message,
                      http::WsConnection& conn);
  // True when `message` names its sender with a control character (a line break, a tab, ...),
  // which would break the heading line of the history entry recording it: the message is then
  // refused with an "error" event to `conn` alone, or ignored when `roomID` names no room.
  bool refusedUserName(const std::string& roomID, const ClientMessage& message,
                       http::WsConnection& conn);
  // Sends `conn` alone an "error" event of the room configured as `roomName` holding `text`; an
  // answer to an approval request that is refused names its type ("approve", "reject") as
  // "refused", so the page can tell it from a failed exchange, which goes on.
  static void sendError(http::WsConnection& conn, const std::string& roomName,
                        const std::string& text, const std::string& refused = "");

  const DataDirs dirs_;
  const ServerOptions options_;
  http::Router router_;
  // The access token check, shared with the HTTP layer; in force only beyond loopback.
  const std::shared_ptr<http::AccessGate> access_;

  // The one user, set while the Server is built and never replaced; every room refers to it.
  std::shared_ptr<user::User> user_;
  Fanout fanout_;
  http::WorkerPool background_;
  // Stops the memory work of the rooms when the server stops.
  std::stop_source shutdown_;
  RoomRegistry registry_;
  // Declared last: destroyed first, so no session outlives the registries above.
  std::unique_ptr<http::Service> service_;
};

}  // namespace corvane::api

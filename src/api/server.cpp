#include "api/server.h"

#include <utility>

#include "http/static_files.h"
#include "room/event.h"

namespace corvane::api {

Server::Server(std::string agentsDir, std::string skillsDir, std::string roomsDir,
               std::string usersDir, std::string teamsDir, ServerOptions options)
    : agentsDir_(std::move(agentsDir)),
      skillsDir_(std::move(skillsDir)),
      roomsDir_(std::move(roomsDir)),
      usersDir_(std::move(usersDir)),
      teamsDir_(std::move(teamsDir)),
      options_(std::move(options)) {
  loadUser();
  loadRooms();
  registerRoutes();
  service_ = std::make_unique<http::Service>(router_, options_.Http);
}

Server::~Server() { Stop(); }

std::unique_ptr<Server> Server::New(std::string agentsDir, std::string skillsDir,
                                    std::string roomsDir, std::string usersDir,
                                    std::string teamsDir, ServerOptions options) {
  return std::make_unique<Server>(std::move(agentsDir), std::move(skillsDir), std::move(roomsDir),
                                  std::move(usersDir), std::move(teamsDir), std::move(options));
}

Result<void> Server::Start(const std::string& addr) {
  Result<int> port = service_->Listen(addr);
  if (!port) return port.error();
  service_->Start();
  return service_->Wait();
}

Result<int> Server::Listen(const std::string& addr) {
  Result<int> port = service_->Listen(addr);
  if (port) service_->Start();
  return port;
}

std::vector<std::string> Server::Endpoints() const { return service_->Endpoints(); }

void Server::Stop() {
  service_->Stop();
  background_.Stop();
}

void Server::RunInBackground(std::function<void()> task) { background_.Submit(std::move(task)); }

void Server::WaitIdle() { background_.WaitIdle(); }

void Server::registerRoutes() {
  router_.Get("/*", http::StaticFiles(options_.WebRoot));
  registerRoomRoutes();
  registerAgentRoutes();
  registerHubRoutes();
  registerTeamRoutes();
  registerRecordRoutes();
  registerUserRoutes();
  registerWebSocketRoute();
}

void Server::registerWebSocketRoute() {
  router_.WebSocket("/ws/:roomID",
                    [this](const http::Request& req) { return wsCallbacks(req.Param("roomID")); });
}

http::WsCallbacks Server::wsCallbacks(const std::string& roomID) {
  http::WsCallbacks callbacks;
  callbacks.Opened = [this, roomID](const std::shared_ptr<http::WsConnection>& conn) {
    registerClient(roomID, conn);
  };
  callbacks.Received = [this, roomID](http::WsConnection&, std::string text) {
    std::optional<ClientMessage> message = DecodeClientMessage(text);
    if (!message || message->Type != "user_message") return;
    dispatch(roomID, *message);
  };
  callbacks.Closed = [this, roomID](http::WsConnection& conn) { unregisterClient(roomID, &conn); };
  return callbacks;
}

void Server::registerClient(const std::string& roomID,
                            const std::shared_ptr<http::WsConnection>& conn) {
  std::lock_guard<std::mutex> lock(clientsMu_);
  clients_[roomID][conn.get()] = conn;
}

void Server::unregisterClient(const std::string& roomID, const http::WsConnection* conn) {
  std::lock_guard<std::mutex> lock(clientsMu_);
  auto it = clients_.find(roomID);
  if (it != clients_.end()) it->second.erase(conn);
}

void Server::broadcast(const std::string& roomID, const room::Event& event) {
  // Serialised once; every connection of the room queues the same text.
  auto text = std::make_shared<const std::string>(room::EventToJson(event));
  std::lock_guard<std::mutex> lock(clientsMu_);
  auto it = clients_.find(roomID);
  if (it == clients_.end()) return;
  for (const auto& [key, weak] : it->second) {
    if (std::shared_ptr<http::WsConnection> conn = weak.lock()) conn->Send(text);
  }
}

std::size_t Server::ConnectionCount(const std::string& roomID) const {
  std::lock_guard<std::mutex> lock(clientsMu_);
  auto it = clients_.find(roomID);
  return it == clients_.end() ? 0 : it->second.size();
}

}  // namespace corvane::api

#include "api/fanout.h"

namespace corvane::api {

void Fanout::Add(const std::string& roomID, const std::shared_ptr<http::WsConnection>& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  clients_[roomID][conn.get()] = conn;
}

void Fanout::Remove(const std::string& roomID, const http::WsConnection* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(roomID);
  if (it != clients_.end()) it->second.erase(conn);
}

void Fanout::Broadcast(const std::string& roomID, const room::Event& event) {
  // Serialised once; every connection of the room queues the same text.
  auto text = std::make_shared<const std::string>(room::EventToJson(event));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(roomID);
  if (it == clients_.end()) return;
  for (const auto& [key, weak] : it->second) {
    if (std::shared_ptr<http::WsConnection> conn = weak.lock()) conn->Send(text);
  }
}

std::size_t Fanout::ConnectionCount(const std::string& roomID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(roomID);
  return it == clients_.end() ? 0 : it->second.size();
}

std::size_t Fanout::RoomCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

}  // namespace corvane::api

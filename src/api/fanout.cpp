#include "api/fanout.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "http/answer.h"

namespace corvane::api {

void Fanout::Add(const std::string& roomID, const std::shared_ptr<http::WsConnection>& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  // Under the lock every broadcast takes: no event can fall between the catch-up and the
  // registration, nor reach the connection in both.
  auto log = running_.find(roomID);
  if (log != running_.end()) {
    for (std::shared_ptr<const std::string>& text : log->second.Texts())
      conn->Send(std::move(text));
  }
  put(clients_[roomID], conn);
}

void Fanout::put(Connections& conns, const std::shared_ptr<http::WsConnection>& conn) {
  for (auto& [key, weak] : conns) {
    if (key == conn.get()) {
      weak = conn;
      return;
    }
  }
  conns.emplace_back(conn.get(), conn);
}

void Fanout::erase(Connections& conns, const http::WsConnection* conn) {
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->first != conn) continue;
    if (std::next(it) != conns.end()) *it = std::move(conns.back());
    conns.pop_back();
    return;
  }
}

void Fanout::BeginExchange(const std::string& roomID, room::Event start) {
  std::lock_guard<std::mutex> lock(mu_);
  running_.insert_or_assign(roomID, ExchangeLog(std::move(start)));
}

void Fanout::EndExchange(const std::string& roomID) {
  std::lock_guard<std::mutex> lock(mu_);
  running_.erase(roomID);
}

void Fanout::Remove(const std::string& roomID, const http::WsConnection* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(roomID);
  if (it == clients_.end()) return;
  erase(it->second, conn);
  if (it->second.empty()) clients_.erase(it);
}

namespace {

// A status change as the room list's watchers get it: the room's id beside its configured name.
std::string listStatusJson(const std::string& roomID, const room::Event& event) {
  nlohmann::ordered_json out{{"type", event.Type}, {"id", roomID}, {"room_id", event.RoomID}};
  out["status"] = event.Status;
  if (!event.ActiveAgent.empty()) out["active_agent"] = event.ActiveAgent;
  if (!event.Action.empty()) out["action"] = event.Action;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Brings the start of a connection made by make_shared into the cache: its reference counts,
// just before it, for writing (taking a reference writes them), and its first members.
void touchConnection(const http::WsConnection* conn) {
  const auto at = reinterpret_cast<std::uintptr_t>(conn);
  __builtin_prefetch(reinterpret_cast<const void*>(at - 16), 1);
  __builtin_prefetch(conn);
}

// Writes `key` and `value` as one member, unless `value` is empty and the member is not always
// written.
void putMember(std::string& out, std::string_view key, const std::string& value,
               bool always = false) {
  if (value.empty() && !always) return;
  out += key;
  http::AppendJsonString(out, value);
}

// The members every event starts with: its type, its room, and whose it is.
void putHead(std::string& out, const room::Event& event) {
  putMember(out, "{\"type\":", event.Type, true);
  putMember(out, ",\"room_id\":", event.RoomID, true);
  putMember(out, ",\"agent\":", event.Agent);
  putMember(out, ",\"role\":", event.Role);
}

// A piece of a streamed reply: nothing set but its room, agent, role and content.
bool isPlainPiece(const room::Event& event) {
  return event.Streaming && !event.Content.empty() && event.Type == room::kEventAgentMessage &&
         event.From.empty() && event.To.empty() && event.Task.empty() && event.Feedback.empty() &&
         event.Status.empty() && event.ActiveAgent.empty() && event.Action.empty() &&
         event.Filename.empty() && event.Reason.empty();
}

// The pieces of one reply differ in their content alone: each thread keeps the text before the
// content of the last piece it wrote, and writes only the content of the next one.
std::string pieceText(const room::Event& event) {
  struct Head {
    std::string RoomID;
    std::string Agent;
    std::string Role;
    std::string Text;
  };
  thread_local Head head;
  if (head.Text.empty() || head.RoomID != event.RoomID || head.Agent != event.Agent ||
      head.Role != event.Role) {
    head.RoomID = event.RoomID;
    head.Agent = event.Agent;
    head.Role = event.Role;
    head.Text.clear();
    putHead(head.Text, event);
    head.Text += ",\"content\":";
  }
  static constexpr std::string_view kTail = ",\"streaming\":true}";
  std::string out;
  out.reserve(head.Text.size() + event.Content.size() + 2 + kTail.size());
  out += head.Text;
  http::AppendJsonString(out, event.Content);
  out += kTail;
  return out;
}

}  // namespace

std::string EventText(const room::Event& event) {
  // Extra's members may take the place of earlier ones: only the JSON tree gets that right.
  if (event.Extra.is_object()) return room::EventToJson(event);
  if (isPlainPiece(event)) return pieceText(event);
  std::string out;
  out.reserve(64 + event.RoomID.size() + event.Agent.size() + event.Content.size());
  putHead(out, event);
  putMember(out, ",\"content\":", event.Content);
  if (event.Streaming) out += ",\"streaming\":true";
  putMember(out, ",\"from\":", event.From);
  putMember(out, ",\"to\":", event.To);
  putMember(out, ",\"task\":", event.Task);
  putMember(out, ",\"feedback\":", event.Feedback);
  putMember(out, ",\"status\":", event.Status);
  putMember(out, ",\"active_agent\":", event.ActiveAgent);
  putMember(out, ",\"action\":", event.Action);
  putMember(out, ",\"filename\":", event.Filename);
  putMember(out, ",\"reason\":", event.Reason);
  out += '}';
  return out;
}

void Fanout::AddListWatcher(const std::shared_ptr<http::WsConnection>& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  put(listWatchers_, conn);
}

void Fanout::RemoveListWatcher(const http::WsConnection* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  erase(listWatchers_, conn);
}

std::size_t Fanout::ListWatcherCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listWatchers_.size();
}

void Fanout::Broadcast(const std::string& roomID, const room::Event& event) {
  // Serialised once; every connection of the room queues the same text.
  auto text = std::make_shared<const std::string>(EventText(event));
  std::shared_ptr<const std::string> listText;
  if (event.Type == room::kEventRoomStatus) {
    listText = std::make_shared<const std::string>(listStatusJson(roomID, event));
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (listText) {
    for (const auto& [key, weak] : listWatchers_) {
      if (std::shared_ptr<http::WsConnection> conn = weak.lock()) conn->Send(listText);
    }
  }
  auto it = clients_.find(roomID);
  if (it != clients_.end()) sendTo(it->second, text);
  // Kept for connections that join later once it is on its way to these (under the lock either
  // way, so that none can join in between).
  auto log = running_.find(roomID);
  if (log != running_.end()) log->second.Record(event);
}

void Fanout::sendTo(const Connections& conns, const std::shared_ptr<const std::string>& text) {
  // Each send takes the kernel microseconds: time enough to bring the next connections into the
  // cache meanwhile, so that none of a thousand waits for memory. The one two ahead is only
  // touched (a prefetch never faults, even for a connection gone); the next one is held first.
  const std::size_t n = conns.size();
  for (std::size_t i = 0; i < 2 && i < n; ++i) touchConnection(conns[i].first);
  std::shared_ptr<http::WsConnection> next = n > 0 ? conns[0].second.lock() : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    std::shared_ptr<http::WsConnection> conn = std::move(next);
    if (i + 2 < n) touchConnection(conns[i + 2].first);
    if (i + 1 < n && (next = conns[i + 1].second.lock())) next->Prefetch();
    if (conn) conn->Send(text);
  }
}

void Fanout::Drop(const std::string& roomID, const room::Event& farewell) {
  auto text = std::make_shared<const std::string>(EventText(farewell));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(roomID);
  if (it == clients_.end()) return;
  for (const auto& [key, weak] : it->second) {
    if (std::shared_ptr<http::WsConnection> conn = weak.lock()) conn->SendAndClose(text);
  }
  clients_.erase(it);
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

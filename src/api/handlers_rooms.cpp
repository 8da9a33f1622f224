#include "api/handlers_rooms.h"

// When room.md existed before and the new one does not load, the previous text is put back, so
// a refused change never leaves a room that vanishes at the next start.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/rest_templates.h"
#include "http/answer.h"
#include "http/bind.h"
#include "hub/team.h"
#include "room/room.h"
#include "support/fs.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

// The master and members a team gives a room. Members is empty (null in the answer) when no
// agent was appended to it.
struct TeamRoles {
  std::string Master;
  std::optional<std::vector<std::string>> Members;
};

ordered_json stringsOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return ordered_json(list);
}

ordered_json roomInfo(const std::string& id, const room::Room& room) {
  const room::Config& cfg = room.Config;
  return ordered_json{{"id", id},
                      {"name", cfg.Name},
                      {"type", cfg.Type},
                      {"status", room.Status()},
                      {"master", cfg.Master},
                      {"members", stringsOrNull(cfg.Members)},
                      {"color", cfg.Color},
                      {"team", cfg.Team}};
}

// True when the agent's AGENT.md can be read and says "role: master" anywhere.
bool marksMaster(const std::string& agentsDir, const std::string& team, const std::string& agent) {
  if (!IsSinglePathElement(agent)) return false;
  Result<std::string> text =
      ReadFile(JoinPath(JoinPath(JoinPath(agentsDir, team), agent), "AGENT.md"));
  return text && text->find("role: master") != std::string::npos;
}

// The last agent marked as master leads; the others, in order, are members. With none marked
// the first agent leads and all the others are members.
TeamRoles chooseRoles(const std::string& agentsDir, const std::string& team,
                      const std::vector<std::string>& agents) {
  TeamRoles roles;
  for (const std::string& agent : agents) {
    if (marksMaster(agentsDir, team, agent)) {
      roles.Master = agent;
    } else {
      if (!roles.Members) roles.Members.emplace();
      roles.Members->push_back(agent);
    }
  }
  if (roles.Master.empty() && !agents.empty()) {
    roles.Master = agents.front();
    roles.Members.emplace(agents.begin() + 1, agents.end());
  }
  return roles;
}

// Writes room.md for `cfg` into the directory of room `id` and loads the room from it. A write
// failure is not reported: the load reads whatever room.md then holds. When the load fails and
// room.md existed before, its previous text is put back.
Result<std::shared_ptr<room::Room>> writeAndLoad(const RoomRegistry& registry,
                                                 const std::string& id, const room::Config& cfg) {
  const std::string path = JoinPath(registry.Dir(id), "room.md");
  std::optional<std::string> previous;
  if (Result<std::string> old = ReadFile(path)) previous = std::move(*old);
  (void)WriteFile(path, RoomFileText(cfg));  // The load below reports what matters.
  Result<std::shared_ptr<room::Room>> loaded = registry.Load(id);
  if (!loaded && previous) {
    (void)WriteFile(path, *previous);  // Best effort: the answer reports the failed load.
  }
  return loaded;
}

}  // namespace

http::Outcome RoomHandlers::ListRooms(const http::Request& req) const {
  ordered_json list = nullptr;
  for (const auto& [id, room] : registry_.List()) list.push_back(roomInfo(id, *room));
  return http::Json(req, 200, list);
}

// Holds the change lock from the first write of room.md to the registration, so the reload after
// a team installation cannot replace the new room with a copy loaded before it.
http::Outcome RoomHandlers::CreateRoom(const http::Request& req) const {
  room::Config cfg;
  if (std::optional<http::HttpError> refused = http::BindJson(req, {{"name", &cfg.Name},
                                                                    {"type", &cfg.Type},
                                                                    {"master", &cfg.Master},
                                                                    {"members", &cfg.Members},
                                                                    {"color", &cfg.Color},
                                                                    {"team", &cfg.Team}})) {
    return *refused;
  }
  if (cfg.Type.empty()) cfg.Type = "dept";
  if (!IsSinglePathElement(cfg.Name)) return http::StatusError(400);
  const std::string dir = registry_.Dir(cfg.Name);
  std::unique_lock<std::mutex> changing = registry_.LockChanges();
  (void)MakeDirs(JoinPath(dir, "workspace"));  // A missing directory shows in the load below.
  (void)MakeDirs(JoinPath(dir, "history"));
  Result<std::shared_ptr<room::Room>> loaded = writeAndLoad(registry_, cfg.Name, cfg);
  if (!loaded) return http::JsonError(req, 500, loaded.error().Message);
  registry_.Put(cfg.Name, std::move(*loaded));
  return http::Json(req, 201, ordered_json{{"id", cfg.Name}});
}

// Holds the change lock from the look-up to the registration, so bindings never interleave with
// each other, with creations or with the reload after an installation. Look-ups go on meanwhile.
http::Outcome RoomHandlers::SetRoomTeam(const http::Request& req) const {
  const std::string id = req.Param("id");  // Only a registry key, never a path.
  std::string team;
  if (std::optional<http::HttpError> refused = http::BindJson(req, {{"team", &team}})) {
    return *refused;
  }
  if (!IsSinglePathElement(team)) return http::JsonError(req, 404, "team not found");
  Result<hub::Team> record = hub::loadTeam(JoinPath(JoinPath(dirs_.Teams, team), "team.yaml"));
  if (!record) return http::JsonError(req, 404, "team not found");

  std::unique_lock<std::mutex> changing = registry_.LockChanges();
  std::shared_ptr<room::Room> current = registry_.Find(id);
  if (current == nullptr) return http::JsonError(req, 404, "room not found");
  TeamRoles roles = chooseRoles(dirs_.Agents, team, record->Agents);
  room::Config cfg = current->Config;
  cfg.Team = team;
  cfg.Master = roles.Master;
  cfg.Members = roles.Members.value_or(std::vector<std::string>{});
  Result<std::shared_ptr<room::Room>> loaded = writeAndLoad(registry_, id, cfg);
  if (!loaded) return http::JsonError(req, 500, loaded.error().Message);
  registry_.Put(id, std::move(*loaded));
  ordered_json members = roles.Members ? ordered_json(*roles.Members) : ordered_json(nullptr);
  return http::Json(req, 200,
                    ordered_json{{"master", roles.Master}, {"members", members}, {"team", team}});
}

http::Outcome RoomHandlers::StopExchange(const http::Request& req) const {
  const std::string id = req.Param("id");  // Only a registry key, never a path.
  if (registry_.Find(id) == nullptr) return http::JsonError(req, 404, "room not found");
  const bool stopped = registry_.StopExchange(id);
  return http::Json(req, 200, ordered_json{{"stopped", stopped}});
}

}  // namespace corvane::api

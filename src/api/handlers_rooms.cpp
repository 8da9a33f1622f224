// The room routes: list the registered rooms, create a room, and bind a room to an installed
// team. Creation and binding write room.md, load the room from it and register the loaded room.
// When room.md existed before and the new one does not load, the previous text is put back, so
// a refused change never leaves a room that vanishes at the next start.

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/rest_templates.h"
#include "api/server.h"
#include "http/answer.h"
#include "http/bind.h"
#include "hub/team.h"
#include "room/room.h"
#include "support/fs.h"
#include "user/user.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;
using RoomMap = std::map<std::string, std::shared_ptr<room::Room>>;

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

// Writes room.md for `cfg` into `dir` and loads the room from it. A write failure is not
// reported: the load reads whatever room.md then holds. When the load fails and room.md existed
// before, its previous text is put back.
Result<std::shared_ptr<room::Room>> writeAndLoad(const std::string& dir, const room::Config& cfg,
                                                 const std::string& agentsDir,
                                                 const std::string& skillsDir) {
  const std::string path = JoinPath(dir, "room.md");
  std::optional<std::string> previous;
  if (Result<std::string> old = ReadFile(path)) previous = std::move(*old);
  (void)WriteFile(path, RoomFileText(cfg));  // The load below reports what matters.
  Result<std::shared_ptr<room::Room>> loaded = room::Room::Load(dir, agentsDir, skillsDir);
  if (!loaded && previous) {
    (void)WriteFile(path, *previous);  // Best effort: the answer reports the failed load.
  }
  return loaded;
}

// The room handlers with what they share of the Server. Owned by the routes' handlers; the
// Server outlives them.
class RoomRoutes {
 public:
  RoomRoutes(const std::string& agentsDir, const std::string& skillsDir,
             const std::string& roomsDir, const std::string& teamsDir, RoomMap& rooms,
             std::shared_mutex& mu, std::mutex& changeMu,
             std::function<void(room::Room&, const std::string&)> attach)
      : agentsDir_(agentsDir),
        skillsDir_(skillsDir),
        roomsDir_(roomsDir),
        teamsDir_(teamsDir),
        rooms_(rooms),
        mu_(mu),
        changeMu_(changeMu),
        attach_(std::move(attach)) {}

  http::Outcome listRooms(const http::Request& req) const;
  http::Outcome createRoom(const http::Request& req) const;
  http::Outcome setRoomTeam(const http::Request& req) const;

 private:
  const std::string& agentsDir_;
  const std::string& skillsDir_;
  const std::string& roomsDir_;
  const std::string& teamsDir_;
  RoomMap& rooms_;  // Guarded by mu_.
  std::shared_mutex& mu_;
  // Held from the first write of room.md to the registration, so the reload after a team
  // installation cannot replace the new room with a copy loaded before it.
  std::mutex& changeMu_;
  std::function<void(room::Room&, const std::string&)> attach_;
};

// Holds mu_ shared until the answer is built; each status is read under the room's own lock.
http::Outcome RoomRoutes::listRooms(const http::Request& req) const {
  std::shared_lock lock(mu_);
  ordered_json list = nullptr;
  for (const auto& [id, room] : rooms_) list.push_back(roomInfo(id, *room));
  return http::Json(req, 200, list);
}

http::Outcome RoomRoutes::createRoom(const http::Request& req) const {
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
  const std::string dir = JoinPath(roomsDir_, cfg.Name);
  std::lock_guard<std::mutex> changing(changeMu_);
  (void)MakeDirs(JoinPath(dir, "workspace"));  // A missing directory shows in the load below.
  (void)MakeDirs(JoinPath(dir, "history"));
  Result<std::shared_ptr<room::Room>> loaded = writeAndLoad(dir, cfg, agentsDir_, skillsDir_);
  if (!loaded) return http::JsonError(req, 500, loaded.error().Message);
  attach_(**loaded, cfg.Name);
  {
    std::unique_lock lock(mu_);
    rooms_[cfg.Name] = std::move(*loaded);
  }
  return http::Json(req, 201, ordered_json{{"id", cfg.Name}});
}

// Holds mu_ exclusive from the look-up to the answer, so bindings never interleave with each
// other, with registrations or with the reload after an installation.
http::Outcome RoomRoutes::setRoomTeam(const http::Request& req) const {
  const std::string id = req.Param("id");  // Only a registry key, never a path.
  std::string team;
  if (std::optional<http::HttpError> refused = http::BindJson(req, {{"team", &team}})) {
    return *refused;
  }
  if (!IsSinglePathElement(team)) return http::JsonError(req, 404, "team not found");
  Result<hub::Team> record = hub::loadTeam(JoinPath(JoinPath(teamsDir_, team), "team.yaml"));
  if (!record) return http::JsonError(req, 404, "team not found");

  std::lock_guard<std::mutex> changing(changeMu_);
  std::unique_lock lock(mu_);
  auto found = rooms_.find(id);
  if (found == rooms_.end()) return http::JsonError(req, 404, "room not found");
  TeamRoles roles = chooseRoles(agentsDir_, team, record->Agents);
  room::Config cfg = found->second->Config;
  cfg.Team = team;
  cfg.Master = roles.Master;
  cfg.Members = roles.Members.value_or(std::vector<std::string>{});
  Result<std::shared_ptr<room::Room>> loaded =
      writeAndLoad(found->second->Dir, cfg, agentsDir_, skillsDir_);
  if (!loaded) return http::JsonError(req, 500, loaded.error().Message);
  attach_(**loaded, id);
  found->second = std::move(*loaded);
  ordered_json members = roles.Members ? ordered_json(*roles.Members) : ordered_json(nullptr);
  return http::Json(req, 200,
                    ordered_json{{"master", roles.Master}, {"members", members}, {"team", team}});
}

}  // namespace

// Registers GET and POST /api/rooms and PUT /api/rooms/:id/team.
void Server::registerRoomRoutes() {
  auto attach = [this](room::Room& room, const std::string& id) { attachRoom(room, id); };
  auto routes = std::make_shared<RoomRoutes>(agentsDir_, skillsDir_, roomsDir_, teamsDir_, rooms_,
                                             mu_, roomsChangeMu_, attach);
  router_.Get("/api/rooms", [routes](const http::Request& req) { return routes->listRooms(req); });
  router_.Post("/api/rooms",
               [routes](const http::Request& req) { return routes->createRoom(req); });
  router_.Put("/api/rooms/:id/team",
              [routes](const http::Request& req) { return routes->setRoomTeam(req); });
}

}  // namespace corvane::api

#include "api/handlers_rooms.h"

// When room.md existed before and the new one does not load, the previous text is put back, so
// a refused change never leaves a room that vanishes at the next start.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/names.h"
#include "api/rest_templates.h"
#include "http/answer.h"
#include "http/bind.h"
#include "hub/team.h"
#include "room/room.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/text.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kInTheWay = "something other than a room directory stands at its place";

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

// A room that asks before hand-overs says so last; one that does not reads as before.
ordered_json roomInfo(const std::string& id, const room::Room& room) {
  const room::Config& cfg = room.Config;
  ordered_json info{{"id", id},
                    {"name", cfg.Name},
                    {"type", cfg.Type},
                    {"status", room.Status()},
                    {"master", cfg.Master},
                    {"members", stringsOrNull(cfg.Members)},
                    {"color", cfg.Color},
                    {"team", cfg.Team}};
  if (cfg.ApproveAssignments) info["approve_assignments"] = true;
  return info;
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

// The keys of a JSON object body, as written (empty for an empty body or another value).
std::vector<std::string> bodyKeys(const http::Request& req) {
  std::vector<std::string> keys;
  ordered_json body = ordered_json::parse(req.Body, nullptr, false);
  if (body.is_object()) {
    for (const auto& item : body.items()) keys.push_back(item.key());
  }
  return keys;
}

// True when `keys` holds `key`, compared without regard to ASCII letter case as the binding
// matches keys.
bool hasKey(const std::vector<std::string>& keys, std::string_view key) {
  for (const std::string& k : keys) {
    if (EqualsIgnoreCase(k, key)) return true;
  }
  return false;
}

// True when the last member of the body's object named `key` (in any letter case, as the binding
// matches keys) holds true or false.
bool holdsFlag(const http::Request& req, std::string_view key) {
  ordered_json body = ordered_json::parse(req.Body, nullptr, false);
  bool flag = false;
  if (body.is_object()) {
    for (const auto& item : body.items()) {
      if (EqualsIgnoreCase(item.key(), key)) flag = item.value().is_boolean();
    }
  }
  return flag;
}

// Why `name` cannot be a room's display name, or empty when it can: it must hold something other
// than white space and no control character (a line break would end the line in room.md).
std::string displayNameProblem(std::string_view name) {
  bool visible = false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "a room name cannot hold control characters or line breaks";
    if (c != ' ') visible = true;
  }
  return visible ? "" : "a room name cannot be empty";
}

// A path under `dir` named `base`, or `base-2`, `base-3`... the first that does not exist.
std::string freshPath(const std::string& dir, const std::string& base) {
  std::string path = JoinPath(dir, base);
  for (int n = 2; PathExists(path); ++n) path = JoinPath(dir, base + "-" + std::to_string(n));
  return path;
}

}  // namespace

// Written directly, without a tree (a thousand rooms answer in a fraction of the time), with the
// bytes the tree would give. Every part of an entry but the status is written once per
// generation of the registry: a loaded room's settings never change, a change of room.md
// registers a new room. The whole body is kept and shared by every answer until the registry or
// a status changes, so an unchanged listing is sent as a static file is, without a copy.
std::shared_ptr<const std::string> RoomHandlers::listingBody() const {
  // Read before the statuses are: a change after this read shows at the next request.
  const std::uint64_t statusChanges = registry_.StatusChanges();
  Listing& listing = *listing_;
  std::lock_guard<std::mutex> lock(listing.Mu);
  const std::uint64_t generation = registry_.Generation();
  if (listing.Body != nullptr && listing.Generation == generation &&
      listing.StatusChanges == statusChanges) {
    return listing.Body;
  }
  std::string out;
  out.reserve(listing.Body != nullptr ? listing.Body->size() + 64 : 0);
  // A room gone since the generation was read (replaced or unregistered meanwhile) has the
  // listing written anew from rooms held while it is written.
  if (listing.Generation != generation || !writeListing(listing, nullptr, out)) {
    std::vector<RoomRegistry::Entry> rooms = buildListing(listing);
    writeListing(listing, &rooms, out);
  }
  listing.Body = std::make_shared<const std::string>(std::move(out));
  listing.StatusChanges = statusChanges;
  return listing.Body;
}

bool RoomHandlers::writeListing(const Listing& listing,
                                const std::vector<RoomRegistry::Entry>* rooms,
                                std::string& out) const {
  out.clear();
  if (listing.Entries.empty()) {
    out = "null\n";
    return true;
  }
  out += '[';
  for (std::size_t i = 0; i < listing.Entries.size(); ++i) {
    const Listing::Entry& entry = listing.Entries[i];
    std::shared_ptr<room::Room> room = rooms ? (*rooms)[i].second : entry.Of.lock();
    if (room == nullptr) return false;
    if (i > 0) out += ',';
    out += entry.Before;
    http::AppendJsonString(out, room->Status());
    out += entry.After;
  }
  out += "]\n";
  return true;
}

std::vector<RoomRegistry::Entry> RoomHandlers::buildListing(Listing& listing) const {
  auto field = [](std::string& text, std::string_view key, std::string_view value) {
    text += key;
    http::AppendJsonString(text, value);
  };
  std::uint64_t generation = 0;
  std::vector<RoomRegistry::Entry> rooms = registry_.List(&generation);
  listing.Entries.clear();
  listing.Entries.reserve(rooms.size());
  for (const auto& [id, room] : rooms) {
    const room::Config& cfg = room->Config;
    Listing::Entry& entry = listing.Entries.emplace_back();
    entry.Of = room;
    field(entry.Before, "{\"id\":", id);
    field(entry.Before, ",\"name\":", cfg.Name);
    field(entry.Before, ",\"type\":", cfg.Type);
    entry.Before += ",\"status\":";
    field(entry.After, ",\"master\":", cfg.Master);
    entry.After += ",\"members\":";
    if (cfg.Members.empty()) entry.After += "null";
    for (std::size_t i = 0; i < cfg.Members.size(); ++i) {
      entry.After += i == 0 ? '[' : ',';
      http::AppendJsonString(entry.After, cfg.Members[i]);
      if (i + 1 == cfg.Members.size()) entry.After += ']';
    }
    field(entry.After, ",\"color\":", cfg.Color);
    field(entry.After, ",\"team\":", cfg.Team);
    if (cfg.ApproveAssignments) entry.After += ",\"approve_assignments\":true";
    entry.After += '}';
  }
  listing.Generation = generation;
  return rooms;
}

// ?pretty takes the tree.
http::Outcome RoomHandlers::ListRooms(const http::Request& req) const {
  if (std::optional<http::Answer> listed = ListRoomsInline(req)) return std::move(*listed);
  ordered_json list = nullptr;
  for (const auto& [id, room] : registry_.List()) list.push_back(roomInfo(id, *room));
  return http::Json(req, 200, list);
}

std::optional<http::Answer> RoomHandlers::ListRoomsInline(const http::Request& req) const {
  if (req.Pretty()) return std::nullopt;
  http::Answer answer = http::Text(200, "", "application/json");
  answer.SharedBody = listingBody();
  return answer;
}

// Holds the change lock from the first write of room.md to the registration, so the reload after
// a team installation cannot replace the new room with a copy loaded before it. A new room's
// directory is built whole before it appears; an existing one has its room.md replaced.
http::Outcome RoomHandlers::CreateRoom(const http::Request& req) const {
  room::Config cfg;
  if (std::optional<http::HttpError> refused =
          http::BindJson(req, {{"name", &cfg.Name},
                               {"type", &cfg.Type},
                               {"master", &cfg.Master},
                               {"members", &cfg.Members},
                               {"color", &cfg.Color},
                               {"team", &cfg.Team},
                               {"approve_assignments", &cfg.ApproveAssignments}})) {
    return *refused;
  }
  if (cfg.Type.empty()) cfg.Type = "dept";
  if (std::optional<http::HttpError> refused = RefuseName(cfg.Name)) return *refused;
  const std::string dir = registry_.Dir(cfg.Name);
  std::unique_lock<std::mutex> changing = registry_.LockChanges();
  Result<std::shared_ptr<room::Room>> loaded = MakeError("not loaded");
  if (!PathExists(dir)) {
    if (Result<void> made = registry_.MakeRoomDir(cfg.Name, RoomFileText(cfg)); !made) {
      if (made.error().Kind == ErrorKind::kConflict)
        return http::HttpError{409, std::string(kInTheWay)};
      return made.error();
    }
    loaded = registry_.Load(cfg.Name);
  } else if (!IsDirectory(dir)) {
    return http::HttpError{409, std::string(kInTheWay)};
  } else {
    (void)MakeDirs(JoinPath(dir, "workspace"));  // A missing directory shows in the load below.
    (void)MakeDirs(JoinPath(dir, "history"));
    // The room made anew keeps asking before hand-overs unless the body says otherwise.
    if (!hasKey(bodyKeys(req), "approve_assignments")) {
      Result<std::string> old = ReadFile(JoinPath(dir, "room.md"));
      Result<room::Config> kept = old ? room::parseRoomConfig(*old) : old.error();
      if (kept) cfg.ApproveAssignments = kept->ApproveAssignments;
    }
    loaded = writeAndLoad(registry_, cfg.Name, cfg);
  }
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

// Holds the change lock from the read of room.md to the registration, as a binding does.
http::Outcome RoomHandlers::UpdateRoom(const http::Request& req) const {
  const std::string id = req.Param("id");
  std::string name;
  bool approve = false;
  if (std::optional<http::HttpError> refused =
          http::BindJson(req, {{"name", &name}, {"approve_assignments", &approve}})) {
    return *refused;
  }
  const std::vector<std::string> keys = bodyKeys(req);
  // Each setting this route changes is one key; a body naming none of them changes nothing.
  const bool setName = hasKey(keys, "name");
  const bool setApprove = hasKey(keys, "approve_assignments");
  if (!setName && !setApprove) {
    return http::JsonError(req, 400, "nothing to change: give \"name\" or \"approve_assignments\"");
  }
  if (std::string problem = setName ? displayNameProblem(name) : ""; !problem.empty()) {
    return http::JsonError(req, 400, problem);
  }
  if (setApprove && !holdsFlag(req, "approve_assignments")) {
    return http::JsonError(req, 400, "approve_assignments: want true or false");
  }

  std::unique_lock<std::mutex> changing = registry_.LockChanges();
  if (!IsSinglePathElement(id) || registry_.Find(id) == nullptr) {
    return http::JsonError(req, 404, "room not found");
  }
  const std::string path = JoinPath(registry_.Dir(id), "room.md");
  Result<std::string> previous = ReadFile(path);
  if (!previous) return http::JsonError(req, 500, previous.error().Message);
  std::optional<std::string> text = *previous;
  if (setName) text = SetFrontMatterKey(*text, "name", name);
  if (text && setApprove) text = SetFrontMatterFlag(*text, "approve_assignments", approve);
  if (!text) return http::JsonError(req, 500, "room.md has no front matter to change");
  if (Result<void> written = WriteFile(path, *text); !written) {
    return http::JsonError(req, 500, written.error().Message);
  }
  Result<std::shared_ptr<room::Room>> loaded = registry_.Load(id);
  if (!loaded) {
    (void)WriteFile(path, *previous);  // Best effort: the answer reports the failed load.
    return http::JsonError(req, 500, loaded.error().Message);
  }
  std::shared_ptr<room::Room> changed = *loaded;
  registry_.Put(id, std::move(*loaded));
  // After the Put: a room loaded anew while its exchange runs shows that exchange's status.
  ordered_json info = roomInfo(id, *changed);
  return http::Json(req, 200, info);
}

// The directory is moved, not removed, so a slip loses nothing; the trash is a dot directory,
// which loading skips.
http::Outcome RoomHandlers::DeleteRoom(const http::Request& req) const {
  const std::string id = req.Param("id");
  if (!IsSinglePathElement(id)) return http::JsonError(req, 404, "room not found");
  std::unique_lock<std::mutex> changing = registry_.LockChanges();
  std::shared_ptr<room::Room> room = registry_.Find(id);
  const std::string dir = registry_.Dir(id);
  if (room == nullptr && !IsDirectory(dir)) return http::JsonError(req, 404, "room not found");
  if (room != nullptr) {
    // An exchange writes into the room's directory as it goes: moving it away meanwhile would
    // split its records between the trash and a new directory.
    const std::string status = room->Status();
    if (status == room::kStatusThinking || status == room::kStatusWorking ||
        status == room::kStatusWaiting || registry_.WaitingExchanges(id) > 0) {
      return http::JsonError(req, 409,
                             "the room is answering; delete it when the exchange has ended");
    }
  }
  const std::string trash = JoinPath(dirs_.Rooms, ".trash");
  (void)MakeDirs(trash);  // A failure shows in the rename below.
  const std::string target = freshPath(trash, id + "-" + LocalStamp(NowSeconds()));
  std::error_code ec;
  std::filesystem::rename(dir, target, ec);
  if (ec) return http::JsonError(req, 500, "move " + dir + " to the trash: " + ec.message());
  if (room != nullptr) {
    registry_.Remove(id);
    room::Event farewell;
    farewell.Type = std::string(room::kEventError);
    farewell.RoomID = room->Config.Name;
    farewell.Content = "room deleted";
    fanout_.Drop(id, farewell);
  }
  const std::string moved = ".trash/" + std::filesystem::path(target).filename().string();
  return http::Json(req, 200, ordered_json{{"status", "ok"}, {"trash", moved}});
}

}  // namespace corvane::api

// Loading a room from its directory: room.md, the agents it names, the skill catalogue.

#include <filesystem>
#include <system_error>
#include <utility>

#include "frontmatter/frontmatter.h"
#include "room/room.h"
#include "support/fs.h"
#include "support/yaml.h"

namespace corvane::room {

// Binds the keys of room.md; found by frontmatter::Parse through argument-dependent look-up.
void BindFields(Config& config, frontmatter::FieldMap& fields) {
  // The map keeps pointers into config, so config must stay in place until Decode has run.
  fields.Text("name", &config.Name)
      .Text("type", &config.Type)
      .Text("master", &config.Master)
      .TextList("members", &config.Members)
      .Text("color", &config.Color)
      .Text("team", &config.Team);
}

// Fails when the front matter cannot be decoded or the approval flag is unreadable, so no
// half-read configuration is returned.
Result<Config> parseRoomConfig(std::string_view data) {
  Config config;
  // Read as text first, so that a missing key, which keeps the default of Config, can be told from
  // a bad value, which is an error.
  std::string approve;
  frontmatter::FieldMap fields;
  BindFields(config, fields);
  fields.Text("approve_assignments", &approve);
  if (Result<void> decoded = frontmatter::Decode(data, fields); !decoded) return decoded.error();
  if (!approve.empty()) {
    std::optional<bool> flag = YamlFlag(approve);
    if (!flag) {
      return MakeError("approve_assignments: want true or false, got \"" + approve + "\"",
                       ErrorKind::kInvalid);
    }
    config.ApproveAssignments = *flag;
  }
  return config;
}

// The team's own agent wins over the shared one. With team "blue" and name "editor",
// agentsDir/blue/editor is taken if it exists, otherwise agentsDir/editor.
std::optional<std::string> resolveAgentPath(std::string_view agentsDir, std::string_view team,
                                            std::string_view name) {
  // Checked before any joining, since a name such as "a/b" would point somewhere other than a
  // direct child of the directory.
  if (!IsSinglePathElement(name)) return std::nullopt;
  namespace fs = std::filesystem;
  if (IsSinglePathElement(team)) {
    fs::path teamPath = (fs::path(agentsDir) / team / name).lexically_normal();
    // Links are followed: one whose target is gone names no file or directory.
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as absent, and the
    // shared directory is used.
    if (fs::exists(teamPath, ec)) return teamPath.string();
  }
  // Returned without checking that it exists; agent::Load gets the path as it is.
  return (fs::path(agentsDir) / name).lexically_normal().string();
}

namespace {

// Loads the agent `name` of the room, or fails as for a missing agent when the name cannot be a
// directory name.
Result<agent::Agent> loadAgent(const std::string& agentsDir, const std::string& team,
                               const std::string& name, const agent::Gate& gate) {
  std::optional<std::string> dir = resolveAgentPath(agentsDir, team, name);
  if (!dir) {
    return MakeError("agent name \"" + name + "\" is not a directory name", ErrorKind::kNotFound);
  }
  return agent::Load(*dir, gate);
}

}  // namespace

// A missing room.md, a bad configuration or any agent that fails to load fails the whole room,
// while a failing skill catalogue does not.
Result<std::shared_ptr<Room>> Room::Load(const std::string& roomDir, const std::string& agentsDir,
                                         const std::string& skillsDir, Deps deps) {
  Result<std::string> data = ReadFile(JoinPath(roomDir, "room.md"));
  if (!data) return data.error();
  Result<room::Config> config = parseRoomConfig(*data);
  if (!config) return config.error();

  std::shared_ptr<Room> room(new Room(std::move(*config), roomDir, std::move(deps)));
  // The configuration and deps were moved into the room above, so from here on both must be read
  // through it.
  const room::Config& cfg = room->Config;
  // Without a master the members are not loaded either. The room still loads, and
  // HandleUserMessage refuses each message.
  if (!cfg.Master.empty()) {
    Result<agent::Agent> master = loadAgent(agentsDir, cfg.Team, cfg.Master, room->deps_.Gate);
    if (!master) return Wrap("load master " + cfg.Master, master.error());
    room->master_.emplace(std::move(*master));
    for (const std::string& name : cfg.Members) {
      Result<agent::Agent> member = loadAgent(agentsDir, cfg.Team, name, room->deps_.Gate);
      if (!member) return Wrap("load member " + name, member.error());
      // A name listed twice keeps its first place and gets one entry in memberOrder_, so the team
      // text does not show it twice.
      auto [it, inserted] = room->members_.insert_or_assign(name, std::move(*member));
      if (inserted) room->memberOrder_.push_back(name);
    }
  }
  Result<std::vector<skill::Meta>> skills = skill::Discover(skillsDir);
  if (skills) room->skillMeta_ = std::move(*skills);  // No catalogue is an empty catalogue.
  return room;
}

Result<std::shared_ptr<Room>> Room::Load(const std::string& roomDir, const std::string& agentsDir,
                                         const std::string& skillsDir) {
  return Load(roomDir, agentsDir, skillsDir, Deps{});
}

}  // namespace corvane::room

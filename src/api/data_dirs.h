#pragma once
// The five data directories of a server, as given by the process's environment. A plain record.

#include <string>

namespace corvane::api {

struct DataDirs {
  std::string Agents;  // One directory per agent; an installed team's agents below its name.
  std::string Skills;  // One directory per skill.
  std::string Rooms;   // One directory per room, named by the room's id.
  std::string Users;   // The user's USER.md and PROFILE.md.
  std::string Teams;   // One directory per installed team, holding its team.yaml.
};

}  // namespace corvane::api

// The agent routes: list the agent directories, read and write any file in one, create an agent
// from the template, delete one. They work on the disk only and take no lock; rooms keep the
// agents they loaded until they are loaded anew. Every name from a path or a body is a single
// path element before any file is touched.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/rest_files.h"
#include "api/rest_templates.h"
#include "api/server.h"
#include "http/answer.h"
#include "http/bind.h"
#include "support/fs.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kNotFound = "not found";

// The agent handlers over the agents and teams directories. The Server outlives them.
class AgentRoutes {
 public:
  AgentRoutes(const std::string& agentsDir, const std::string& teamsDir)
      : agentsDir_(agentsDir), teamsDir_(teamsDir) {}

  http::Outcome listAgents(const http::Request& req) const;
  http::Outcome readAgentFile(const http::Request& req) const;
  http::Outcome writeAgentFile(const http::Request& req) const;
  http::Outcome createAgent(const http::Request& req) const;
  http::Outcome deleteAgent(const http::Request& req) const;

 private:
  // The file `file` of agent `name`, or nothing when either is not a single path element.
  std::optional<std::string> agentFile(const std::string& name, const std::string& file) const;

  const std::string& agentsDir_;
  const std::string& teamsDir_;
};

std::optional<std::string> AgentRoutes::agentFile(const std::string& name,
                                                  const std::string& file) const {
  if (!IsSinglePathElement(name) || !IsSinglePathElement(file)) return std::nullopt;
  return JoinPath(JoinPath(agentsDir_, name), file);
}

// Every directory is listed, also one without AGENT.md and an installed team's directory; a
// symbolic link is never a directory.
http::Outcome AgentRoutes::listAgents(const http::Request& req) const {
  ordered_json list = nullptr;
  if (Result<std::vector<DirEntry>> entries = ListDir(agentsDir_)) {
    for (const DirEntry& entry : *entries) {
      if (entry.IsDir) list.push_back(ordered_json{{"name", entry.Name}});
    }
  }
  return http::Json(req, 200, list);
}

http::Outcome AgentRoutes::readAgentFile(const http::Request& req) const {
  return FileContentAnswer(req, agentFile(req.Param("name"), req.Param("file")), kNotFound);
}

// Creates the agent's directory when it is missing; an empty body writes an empty file.
http::Outcome AgentRoutes::writeAgentFile(const http::Request& req) const {
  const std::string name = req.Param("name");
  std::optional<std::string> path = agentFile(name, req.Param("file"));
  if (!path) return http::JsonError(req, 404, kNotFound);
  if (std::optional<http::Outcome> failed =
          SaveBodyContent(req, *path, JoinPath(agentsDir_, name))) {
    return *failed;
  }
  return http::Empty();
}

// Files are written only when absent, so creating an existing agent changes nothing; failures
// are ignored and the answer is 201 all the same.
http::Outcome AgentRoutes::createAgent(const http::Request& req) const {
  std::string name;
  if (std::optional<http::HttpError> refused = http::BindJson(req, {{"name", &name}})) {
    return *refused;
  }
  if (!IsSinglePathElement(name)) return http::StatusError(400);
  const std::string dir = JoinPath(agentsDir_, name);
  (void)MakeDirs(JoinPath(dir, "memory"));
  const std::string agentMd = JoinPath(dir, "AGENT.md");
  if (!PathExists(agentMd)) (void)WriteFile(agentMd, AgentTemplate(name));
  const std::string soulMd = JoinPath(dir, "SOUL.md");
  if (!PathExists(soulMd)) (void)WriteFile(soulMd, SoulTemplate(name));
  return http::Json(req, 201, ordered_json{{"name", name}});
}

// The directory of an installed team is listed beside the agents, but deleting it here would
// remove the team's agents and knowledge files behind its record: that is refused.
http::Outcome AgentRoutes::deleteAgent(const http::Request& req) const {
  const std::string name = req.Param("name");
  if (!IsSinglePathElement(name)) return http::JsonError(req, 404, kNotFound);
  const std::string dir = JoinPath(agentsDir_, name);
  if (PathExists(JoinPath(JoinPath(teamsDir_, name), "team.yaml")) &&
      !PathExists(JoinPath(dir, "AGENT.md"))) {
    return http::JsonError(req, 409, "installed team: delete it as a team");
  }
  if (Result<void> removed = RemoveAll(dir); !removed) return removed.error();
  return http::Empty();
}

}  // namespace

// Registers GET and POST /api/agents, GET and PUT /api/agents/:name/files/:file and DELETE
// /api/agents/:name.
void Server::registerAgentRoutes() {
  auto routes = std::make_shared<AgentRoutes>(agentsDir_, teamsDir_);
  router_.Get("/api/agents",
              [routes](const http::Request& req) { return routes->listAgents(req); });
  router_.Get("/api/agents/:name/files/:file",
              [routes](const http::Request& req) { return routes->readAgentFile(req); });
  router_.Put("/api/agents/:name/files/:file",
              [routes](const http::Request& req) { return routes->writeAgentFile(req); });
  router_.Post("/api/agents",
               [routes](const http::Request& req) { return routes->createAgent(req); });
  router_.Delete("/api/agents/:name",
                 [routes](const http::Request& req) { return routes->deleteAgent(req); });
}

}  // namespace corvane::api

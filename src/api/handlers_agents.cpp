#include "api/handlers_agents.h"

// Every name from a path or a body is a single path element before any file is touched.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/names.h"
#include "api/rest_files.h"
#include "api/rest_templates.h"
#include "http/answer.h"
#include "http/bind.h"
#include "support/fs.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kNotFound = "not found";

}  // namespace

std::optional<std::string> AgentHandlers::agentFile(const std::string& name,
                                                    const std::string& file) const {
  if (!IsSinglePathElement(name) || !IsSinglePathElement(file)) return std::nullopt;
  return JoinPath(JoinPath(dirs_.Agents, name), file);
}

// Every directory is listed, also one without AGENT.md and an installed team's directory; a
// symbolic link is never a directory.
http::Outcome AgentHandlers::ListAgents(const http::Request& req) const {
  ordered_json list = nullptr;
  if (Result<std::vector<DirEntry>> entries = ListDir(dirs_.Agents)) {
    for (const DirEntry& entry : *entries) {
      if (entry.IsDir) list.push_back(ordered_json{{"name", entry.Name}});
    }
  }
  return http::Json(req, 200, list);
}

http::Outcome AgentHandlers::ReadAgentFile(const http::Request& req) const {
  return FileContentAnswer(req, agentFile(req.Param("name"), req.Param("file")), kNotFound);
}

// Creates the agent's directory when it is missing, under a name a creation would take; an empty
// body writes an empty file.
http::Outcome AgentHandlers::WriteAgentFile(const http::Request& req) const {
  const std::string name = req.Param("name");
  std::optional<std::string> path = agentFile(name, req.Param("file"));
  if (!path) return http::JsonError(req, 404, kNotFound);
  const std::string dir = JoinPath(dirs_.Agents, name);
  if (!PathExists(dir)) {
    if (std::optional<http::HttpError> refused = RefuseName(name)) return *refused;
  }
  if (std::optional<http::Outcome> failed = SaveBodyContent(req, *path, dir)) {
    return *failed;
  }
  return http::Empty();
}

// Files are written only when absent, so creating an existing agent changes nothing. A failure
// to make the directory or a file is answered, never reported as a creation.
http::Outcome AgentHandlers::CreateAgent(const http::Request& req) const {
  std::string name;
  if (std::optional<http::HttpError> refused = http::BindJson(req, {{"name", &name}})) {
    return *refused;
  }
  if (std::optional<http::HttpError> refused = RefuseName(name)) return *refused;
  const std::string dir = JoinPath(dirs_.Agents, name);
  if (PathExists(dir) && !IsDirectory(dir)) {
    return http::HttpError{409, "something other than a directory stands where the agent goes"};
  }
  if (Result<void> made = MakeDirs(JoinPath(dir, "memory")); !made)
    return WriteFailure(made.error());
  for (const auto& [file, text] :
       {std::pair{"AGENT.md", AgentTemplate(name)}, std::pair{"SOUL.md", SoulTemplate(name)}}) {
    const std::string path = JoinPath(dir, file);
    if (PathExists(path)) continue;
    if (Result<void> written = WriteFile(path, text); !written) {
      return WriteFailure(written.error());
    }
  }
  return http::Json(req, 201, ordered_json{{"name", name}});
}

// The directory of an installed team is listed beside the agents, but deleting it here would
// remove the team's agents and knowledge files behind its record: that is refused.
http::Outcome AgentHandlers::DeleteAgent(const http::Request& req) const {
  const std::string name = req.Param("name");
  if (!IsSinglePathElement(name)) return http::JsonError(req, 404, kNotFound);
  // No file system takes such a name: it is refused as a creation would refuse it.
  if (name.size() > kMaxFileNameBytes) return *RefuseName(name);
  const std::string dir = JoinPath(dirs_.Agents, name);
  if (PathExists(JoinPath(JoinPath(dirs_.Teams, name), "team.yaml")) &&
      !PathExists(JoinPath(dir, "AGENT.md"))) {
    return http::JsonError(req, 409, "installed team: delete it as a team");
  }
  if (Result<void> removed = RemoveAll(dir); !removed) return removed.error();
  return http::Empty();
}

}  // namespace corvane::api

#include "api/handlers_teams.h"

// Every path parameter is a single path element before any file is touched.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/names.h"
#include "api/rest_files.h"
#include "http/answer.h"
#include "hub/team.h"
#include "support/fs.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTeamNotFound = "team not found";
constexpr std::string_view kFileNotFound = "file not found";

// The team object shows an empty list as null (the install answers show it as []).
ordered_json listOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return ordered_json(list);
}

// The team object of the listing (with `id`) and of the detail (without).
ordered_json teamObject(const hub::Team& team, const std::string* id) {
  ordered_json out = ordered_json::object();
  if (id != nullptr) out["id"] = *id;
  out["name"] = team.Name;
  out["description"] = team.Description;
  out["author"] = team.Author;
  out["repo_url"] = team.RepoURL;
  out["agents"] = listOrNull(team.Agents);
  out["skills"] = listOrNull(team.Skills);
  out["installed_at"] = team.InstalledAt;
  return out;
}

bool allSingleElements(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!IsSinglePathElement(name)) return false;
  }
  return true;
}

// Why a write may not make the directory `dir`, named `name`, under the agents directory: the
// refusal of a creation's name check, or nothing when the directory is there already, whatever
// its name.
std::optional<http::HttpError> refuseNewDir(const std::string& dir, std::string_view name) {
  if (PathExists(dir)) return std::nullopt;
  return RefuseName(name);
}

// Missing directories on the way are made; an empty body writes an empty file.
http::Outcome writeFileAnswer(const http::Request& req, const std::optional<std::string>& path) {
  if (!path) return http::JsonError(req, 404, kFileNotFound);
  if (std::optional<http::Outcome> failed =
          SaveBodyContent(req, *path, path->substr(0, path->rfind('/')))) {
    return *failed;
  }
  return http::JsonOk(req);
}

}  // namespace

std::string TeamHandlers::teamYAML(const std::string& name) const {
  return JoinPath(JoinPath(dirs_.Teams, name), "team.yaml");
}

std::optional<std::string> TeamHandlers::agentFile(const http::Request& req) const {
  const std::string name = req.Param("name");
  const std::string agent = req.Param("agent");
  const std::string file = req.Param("file");
  if (!allSingleElements({name, agent, file})) return std::nullopt;
  return JoinPath(JoinPath(JoinPath(dirs_.Agents, name), agent), file);
}

std::optional<std::string> TeamHandlers::knowledgeFile(const http::Request& req) const {
  const std::string name = req.Param("name");
  const std::string file = req.Param("file");
  if (!allSingleElements({name, file})) return std::nullopt;
  return JoinPath(JoinPath(JoinPath(dirs_.Agents, name), "knowledge"), file);
}

// A directory without a readable team.yaml is no team and is left out.
http::Outcome TeamHandlers::ListTeams(const http::Request& req) const {
  Result<std::vector<DirEntry>> entries = ListDir(dirs_.Teams);
  if (!entries) return http::Json(req, 200, ordered_json::array());
  ordered_json list = nullptr;
  for (const DirEntry& entry : *entries) {
    if (!entry.IsDir) continue;
    Result<hub::Team> team = hub::loadTeam(teamYAML(entry.Name));
    if (!team) continue;
    list.push_back(teamObject(*team, &entry.Name));
  }
  return http::Json(req, 200, list);
}

http::Outcome TeamHandlers::GetTeam(const http::Request& req) const {
  const std::string name = req.Param("name");
  if (!IsSinglePathElement(name)) return http::JsonError(req, 404, kTeamNotFound);
  Result<hub::Team> team = hub::loadTeam(teamYAML(name));
  if (!team) return http::JsonError(req, 404, kTeamNotFound);
  return http::Json(req, 200, teamObject(*team, nullptr));
}

http::Outcome TeamHandlers::GetTeamAgentFile(const http::Request& req) const {
  return FileContentAnswer(req, agentFile(req), kFileNotFound);
}

// A write that would make a new directory in the agents directory (the team's, or an agent's in
// it) takes only a name a creation would take.
http::Outcome TeamHandlers::SaveTeamAgentFile(const http::Request& req) const {
  std::optional<std::string> path = agentFile(req);
  if (path) {
    const std::string name = req.Param("name");
    const std::string agent = req.Param("agent");
    const std::string teamDir = JoinPath(dirs_.Agents, name);
    if (std::optional<http::HttpError> refused = refuseNewDir(teamDir, name)) return *refused;
    if (std::optional<http::HttpError> refused = refuseNewDir(JoinPath(teamDir, agent), agent)) {
      return *refused;
    }
  }
  return writeFileAnswer(req, path);
}

// Files only: subdirectories are neither listed nor descended into, and a temporary file of a
// write the server was killed during is no knowledge file.
http::Outcome TeamHandlers::ListTeamKnowledge(const http::Request& req) const {
  const std::string name = req.Param("name");
  if (!IsSinglePathElement(name)) return http::Json(req, 200, ordered_json::array());
  Result<std::vector<DirEntry>> entries =
      ListDir(JoinPath(JoinPath(dirs_.Agents, name), "knowledge"));
  if (!entries) return http::Json(req, 200, ordered_json::array());
  ordered_json list = nullptr;
  for (const DirEntry& entry : *entries) {
    if (!entry.IsDir && !IsWriteFileTempName(entry.Name)) list.push_back(entry.Name);
  }
  return http::Json(req, 200, list);
}

http::Outcome TeamHandlers::GetTeamKnowledgeFile(const http::Request& req) const {
  return FileContentAnswer(req, knowledgeFile(req), kFileNotFound);
}

// As SaveTeamAgentFile for the team's directory.
http::Outcome TeamHandlers::SaveTeamKnowledgeFile(const http::Request& req) const {
  std::optional<std::string> path = knowledgeFile(req);
  if (path) {
    const std::string name = req.Param("name");
    if (std::optional<http::HttpError> refused = refuseNewDir(JoinPath(dirs_.Agents, name), name)) {
      return *refused;
    }
  }
  return writeFileAnswer(req, path);
}

// agents/<name> goes only with a team of that name: a name that is only a standalone agent
// removes nothing, so this route can never delete an agent that is no team's.
http::Outcome TeamHandlers::DeleteTeam(const http::Request& req) const {
  const std::string name = req.Param("name");
  if (!IsSinglePathElement(name)) return http::JsonError(req, 404, kTeamNotFound);
  const std::string teamDir = JoinPath(dirs_.Teams, name);
  if (!PathExists(teamDir)) return http::JsonOk(req);
  if (Result<void> removed = RemoveAll(teamDir); !removed) return removed.error();
  (void)RemoveAll(JoinPath(dirs_.Agents, name));  // The record is gone: the team is deleted.
  return http::JsonOk(req);
}

}  // namespace corvane::api

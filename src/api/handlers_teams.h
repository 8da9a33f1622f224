#pragma once
// The team handlers: list the installed teams, show one, read and write its agents' files and its
// knowledge files, delete it. They work on the data directories through the installed-team
// record and plain file access; they take no lock and reload nothing. Thread-safe.

#include <optional>
#include <string>

#include "api/data_dirs.h"
#include "http/answer.h"
#include "http/request.h"

namespace corvane::api {

class TeamHandlers {
 public:
  explicit TeamHandlers(DataDirs dirs) : dirs_(std::move(dirs)) {}

  http::Outcome ListTeams(const http::Request& req) const;              // GET /api/teams
  http::Outcome GetTeam(const http::Request& req) const;                // GET /api/teams/:name
  http::Outcome GetTeamAgentFile(const http::Request& req) const;       // GET .../files/:file
  http::Outcome SaveTeamAgentFile(const http::Request& req) const;      // PUT .../files/:file
  http::Outcome ListTeamKnowledge(const http::Request& req) const;      // GET .../knowledge
  http::Outcome GetTeamKnowledgeFile(const http::Request& req) const;   // GET .../knowledge/:file
  http::Outcome SaveTeamKnowledgeFile(const http::Request& req) const;  // PUT .../knowledge/:file
  http::Outcome DeleteTeam(const http::Request& req) const;             // DELETE /api/teams/:name

 private:
  // agents/<name>/<agent>/<file>, or nothing when a parameter is not a single path element.
  std::optional<std::string> agentFile(const http::Request& req) const;
  // agents/<name>/knowledge/<file>, likewise.
  std::optional<std::string> knowledgeFile(const http::Request& req) const;
  std::string teamYAML(const std::string& name) const;

  const DataDirs dirs_;
};

}  // namespace corvane::api

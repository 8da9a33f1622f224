#pragma once
// The agent handlers: list the agent directories, read and write any file in one, create an agent
// from the template, delete one. They work on the disk only and take no lock; rooms keep the
// agents they loaded until they are loaded anew. Thread-safe.

#include <optional>
#include <string>

#include "api/data_dirs.h"
#include "http/answer.h"
#include "http/request.h"

namespace corvane::api {

class AgentHandlers {
 public:
  explicit AgentHandlers(DataDirs dirs) : dirs_(std::move(dirs)) {}

  http::Outcome ListAgents(const http::Request& req) const;      // GET /api/agents
  http::Outcome ReadAgentFile(const http::Request& req) const;   // GET .../files/:file
  http::Outcome WriteAgentFile(const http::Request& req) const;  // PUT .../files/:file
  http::Outcome CreateAgent(const http::Request& req) const;     // POST /api/agents
  http::Outcome DeleteAgent(const http::Request& req) const;     // DELETE /api/agents/:name

 private:
  // The file `file` of agent `name`, or nothing when either is not a single path element.
  std::optional<std::string> agentFile(const std::string& name, const std::string& file) const;

  const DataDirs dirs_;
};

}  // namespace corvane::api

#pragma once
// Whether the model services answer: the key variables the server's environment holds (names and
// whether each is set, never a value) and the connection check of an agent, a team's agent or the
// user's own settings, one short request each. Held agents of installed teams are not checked
// until approved. Thread-safe.

#include <chrono>

#include "api/data_dirs.h"
#include "http/answer.h"
#include "http/request.h"
#include "user/user.h"

namespace corvane::api {

class CheckHandlers {
 public:
  // `user` must outlive the handlers. `limit` bounds each check.
  CheckHandlers(DataDirs dirs, const user::User* user, std::chrono::milliseconds limit)
      : dirs_(std::move(dirs)), user_(user), limit_(limit) {}

  http::Outcome ListKeys(const http::Request& req) const;        // GET /api/keys
  http::Outcome CheckAgent(const http::Request& req) const;      // POST /api/agents/:name/check
  http::Outcome CheckTeamAgent(const http::Request& req) const;  // POST .../agents/:agent/check
  http::Outcome CheckUser(const http::Request& req) const;       // POST /api/user/check

 private:
  // Checks the agent in `dir`; 404 `notFound` when it has no readable AGENT.md.
  http::Outcome checkAgentDir(const http::Request& req, const std::string& dir) const;

  const DataDirs dirs_;
  const user::User* user_;
  const std::chrono::milliseconds limit_;
};

}  // namespace corvane::api

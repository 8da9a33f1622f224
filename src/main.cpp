// The process entry: configuration from the environment, the data directories, the server and
// the two log lines. Serving ends only by failure, and then the process exits with status 1.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/server.h"
#include "support/clock.h"
#include "support/fs.h"

namespace {

// The variable's value, or `fallback` when it is unset or empty.
std::string env(const char* key, const char* fallback) {
  const char* value = std::getenv(key);
  return (value != nullptr && *value != '\0') ? value : fallback;
}

void logLine(const std::string& text) {
  std::string line = corvane::LogPrefix(corvane::NowSeconds()) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main() {
  std::string agentsDir = env("AGENTS_DIR", "agents");
  std::string skillsDir = env("SKILLS_DIR", "skills");
  std::string roomsDir = env("ROOMS_DIR", "rooms");
  std::string usersDir = env("USERS_DIR", "users");
  std::string teamsDir = env("TEAMS_DIR", "teams");
  std::string addr = env("ADDR", ":8080");

  // A directory that cannot be made is left to the file operations that need it.
  for (const std::string& dir : {agentsDir, skillsDir, roomsDir, usersDir, teamsDir}) {
    (void)corvane::MakeDirs(dir);
  }

  auto server = corvane::api::Server::New(agentsDir, skillsDir, roomsDir, usersDir, teamsDir);
  logLine("corvane server starting on " + addr);
  corvane::Result<void> served = server->Start(addr);
  logLine(served ? std::string("server stopped") : served.error().Message);
  // Exits at once, as a fatal log line does: running exchanges are not awaited.
  std::_Exit(1);
}

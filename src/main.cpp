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
  corvane::api::DataDirs dirs{.Agents = env("AGENTS_DIR", "agents"),
                              .Skills = env("SKILLS_DIR", "skills"),
                              .Rooms = env("ROOMS_DIR", "rooms"),
                              .Users = env("USERS_DIR", "users"),
                              .Teams = env("TEAMS_DIR", "teams")};
  std::string addr = env("ADDR", ":8080");

  // A directory that cannot be made is left to the file operations that need it.
  for (const std::string* dir :
       {&dirs.Agents, &dirs.Skills, &dirs.Rooms, &dirs.Users, &dirs.Teams}) {
    (void)corvane::MakeDirs(*dir);
  }

  auto server = corvane::api::Server::New(std::move(dirs));
  logLine("corvane server starting on " + addr);
  corvane::Result<void> served = server->Start(addr);
  logLine(served ? std::string("server stopped") : served.error().Message);
  // Exits at once, as a fatal log line does: running exchanges are not awaited.
  std::_Exit(1);
}

/*
 * Reports which key variables are set and whether a model connection works. The listing merges
 * variable names from three sources: the agents on disk, the user's settings and the known
 * providers. The two agent checks turn request parameters into a directory and share
 * checkAgentDir, while the user's check builds its client from the settings. A check that ran and
 * failed is still a 200 answer with "ok" false; error statuses are left for a name that leads to
 * no agent.
 */
#include "api/handlers_checks.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "hub/endpoints.h"
#include "llm/check.h"
#include "llm/providers.h"
#include "support/fs.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kAgentNotFound = "not found";

// The two shapes share only "ok", so a client must read it first: a failure carries no model or
// timings, a success no error or hint.
ordered_json checkJson(const llm::CheckResult& result) {
  if (!result.Ok)
    return ordered_json{{"ok", false}, {"error", result.Error}, {"hint", result.Hint}};
  return ordered_json{{"ok", true},
                      {"model", result.Model},
                      {"first_piece_ms", result.FirstPieceMs},
                      {"total_ms", result.TotalMs},
                      {"reply", result.Reply}};
}

// Same shape as a failed check, for refusals decided before any connection is tried.
ordered_json failedJson(std::string_view error, std::string_view hint) {
  return ordered_json{{"ok", false}, {"error", error}, {"hint", hint}};
}

// The record under Teams decides, not the look of the directory under Agents.
bool isTeam(const DataDirs& dirs, const std::string& name) {
  return IsRegularFile(JoinPath(JoinPath(dirs.Teams, name), "team.yaml"));
}

// Variable -> the agents that name it ("agent", or "team/agent" for an installed team's).
using KeyUsers = std::map<std::string, std::vector<std::string>>;

// An agent whose configuration does not load is skipped, so one broken file cannot fail the whole
// listing.
void addAgentKey(KeyUsers& users, const std::string& dir, const std::string& label) {
  Result<agent::Config> config = agent::LoadConfig(dir);
  if (config) users[config->APIKeyEnv].push_back(label);
}

KeyUsers agentKeys(const DataDirs& dirs) {
  KeyUsers users;
  Result<std::vector<DirEntry>> entries = ListDir(dirs.Agents);
  if (!entries) return users;
  for (const DirEntry& entry : *entries) {
    if (!entry.IsDir) continue;
    const std::string dir = JoinPath(dirs.Agents, entry.Name);
    // Agents lie one level deep, those of teams two: Agents/writer is labelled "writer", while
    // Agents/press/editor becomes "press/editor" when Teams/press/team.yaml exists.
    if (!isTeam(dirs, entry.Name)) {
      addAgentKey(users, dir, entry.Name);
      continue;
    }
    if (Result<std::vector<DirEntry>> agents = ListDir(dir)) {
      for (const DirEntry& a : *agents) {
        if (a.IsDir) addAgentKey(users, JoinPath(dir, a.Name), entry.Name + "/" + a.Name);
      }
    }
  }
  return users;
}

}  // namespace

// Only variables that an agent, the user's settings or a known provider names; never a value.
http::Outcome CheckHandlers::ListKeys(const http::Request& req) const {
  KeyUsers users = agentKeys(dirs_);
  std::set<std::string> settings;
  if (user_ != nullptr) {
    const std::string own = user_->GetAPIKeyEnv();
    // Must stay the same default as in CheckUser, or the listing would mark another variable than
    // the one the check uses.
    settings.insert(own.empty() ? "DEEPSEEK_API_KEY" : own);
  }
  // The set sorts the names and merges duplicates: a variable named by two agents and a provider
  // gives one entry.
  std::set<std::string> names(settings);
  for (const auto& [variable, agents] : users) names.insert(variable);
  for (const llm::ProviderInfo& provider : llm::KnownProviders()) {
    if (!provider.KeyEnv.empty()) names.insert(std::string(provider.KeyEnv));
  }
  ordered_json list = ordered_json::array();
  for (const std::string& variable : names) {
    auto found = users.find(variable);
    list.push_back(ordered_json{
        {"variable", variable},
        {"set", llm::KeyIsSet(variable)},
        {"used_by", found == users.end() ? ordered_json::array() : ordered_json(found->second)},
        {"settings", settings.contains(variable)}});
  }
  return http::Json(req, 200, list);
}

http::Outcome CheckHandlers::checkAgentDir(const http::Request& req, const std::string& dir) const {
  // Tested before loading, so that a missing agent is a 404 while an AGENT.md that exists but does
  // not load is a 200 with the reason.
  if (!IsRegularFile(JoinPath(dir, "AGENT.md"))) return http::JsonError(req, 404, kAgentNotFound);
  Result<agent::Agent> loaded = agent::Load(dir, hub::EndpointGate(dirs_.Agents, dirs_.Teams));
  if (!loaded) {
    return http::Json(req, 200,
                      failedJson(loaded.error().Message,
                                 "AGENT.md cannot be read: fix its front matter and check again."));
  }
  // Must come before CheckConnection: a held agent may not call its endpoint until the user
  // approves it.
  if (loaded->Held()) {
    return http::Json(req, 200,
                      failedJson(*loaded->Held(),
                                 "Approve this agent's endpoint under Teams before checking it."));
  }
  const llm::KeyInfo key{loaded->Config().APIKeyEnv, llm::KeyIsSet(loaded->Config().APIKeyEnv)};
  return http::Json(req, 200, checkJson(llm::CheckConnection(loaded->Client(), key, limit_)));
}

http::Outcome CheckHandlers::CheckAgent(const http::Request& req) const {
  const std::string name = req.Param("name");
  // The name becomes part of a path, so one with a separator must not get as far as JoinPath.
  if (!IsSinglePathElement(name)) return http::JsonError(req, 404, kAgentNotFound);
  return checkAgentDir(req, JoinPath(dirs_.Agents, name));
}

http::Outcome CheckHandlers::CheckTeamAgent(const http::Request& req) const {
  const std::string team = req.Param("name");
  const std::string agent = req.Param("agent");
  if (!IsSinglePathElement(team) || !IsSinglePathElement(agent)) {
    return http::JsonError(req, 404, kAgentNotFound);
  }
  return checkAgentDir(req, JoinPath(JoinPath(dirs_.Agents, team), agent));
}

// The user's provider, model and key variable, at the provider's own endpoint.
http::Outcome CheckHandlers::CheckUser(const http::Request& req) const {
  user::Config config = user_ != nullptr ? user_->Config() : user::Config{};
  if (config.Provider.empty()) config.Provider = "deepseek";
  if (config.APIKeyEnv.empty()) config.APIKeyEnv = "DEEPSEEK_API_KEY";
  Result<llm::Client> client = llm::New(config.Provider, config.Model, "", config.APIKeyEnv);
  // No client means no check took place, so the error itself is answered instead of an "ok" false
  // body.
  if (!client) return client.error();
  const llm::KeyInfo key{config.APIKeyEnv, llm::KeyIsSet(config.APIKeyEnv)};
  return http::Json(req, 200, checkJson(llm::CheckConnection(*client, key, limit_)));
}

}  // namespace corvane::api

/*
 * Decides whether an agent belonging to an installed team may use the endpoint its config names,
 * and keeps the approvals given in a YAML file per team. A config that matches its provider's
 * built-in address and key variable passes at once; any other must match a stored approval. The
 * gate applies this test to an agent directory, the listing reports it for a whole team, and
 * approving rewrites the team's file. Approvals are read from disk on each call, so a new one
 * takes effect without rebuilding the gate.
 */
#include "hub/endpoints.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "hub/team.h"
#include "llm/providers.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/yaml.h"

namespace corvane::hub {
namespace {

constexpr std::string_view kTeamNotFound = "team not found";
constexpr std::string_view kAgentNotFound = "agent not found";

// Item keys sit after "  - " or four spaces.
constexpr int kItemIndent = 4;

std::string teamDir(const std::string& teamsDir, const std::string& team) {
  return JoinPath(teamsDir, team);
}

// The name check runs first, so a team name it rejects is never joined into a path. A directory
// alone is not enough: its team.yaml must load.
bool isInstalledTeam(const std::string& teamsDir, const std::string& team) {
  return IsSinglePathElement(team) &&
         loadTeam(JoinPath(teamDir(teamsDir, team), "team.yaml")).has_value();
}

// Returns a view into the caller's text, so that text must outlive the result. A string of slashes
// only becomes empty.
std::string_view withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// The team and agent name of the agent directory `dir` when it lies in an installed team's
// directory: agents/<team>/<agent>, or agents/<team> itself (which an agent list in a package's
// agents/ directory could fill).
std::optional<std::pair<std::string, std::string>> installedOwner(const std::string& agentsDir,
                                                                  const std::string& teamsDir,
                                                                  const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::absolute(agentsDir, ec).lexically_normal();
  if (ec) return std::nullopt;
  const fs::path target = fs::absolute(dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  std::vector<std::string> parts;
  // With base /d/agents, /d/agents/t/a gives the parts "t" and "a", the base itself gives "." and
  // a path outside it starts with "..". The comparison is purely textual, so symbolic links are
  // not resolved. A trailing slash leaves an empty last part, which is dropped.
  for (const fs::path& part : target.lexically_relative(base)) {
    if (!part.empty()) parts.push_back(part.string());
  }
  if (parts.empty() || parts.size() > 2 || parts[0] == ".." || parts[0] == ".") {
    return std::nullopt;
  }
  if (!isInstalledTeam(teamsDir, parts[0])) return std::nullopt;
  // For agents/t there is one part, so front and back coincide and the result is ("t", "t").
  return std::make_pair(parts[0], parts.back());
}

// All three values must be equal, so editing the address or the key variable in the config voids
// an earlier approval. The address is compared exactly here: even an added trailing slash counts
// as a change.
bool isApproved(const Approval& approval, const std::string& agentName,
                const agent::Config& config) {
  return approval.Agent == agentName && approval.BaseURL == KeyDestination(config) &&
         approval.APIKeyEnv == config.APIKeyEnv;
}

std::optional<std::string> textOf(const YAML::Node& item, const char* key) {
  const YAML::Node value = item[key];
  if (!value.IsScalar()) return std::nullopt;
  return value.Scalar();
}

// Serialises the read-modify-write of approved.yaml files, so two approvals at once keep both.
std::mutex& approvalsMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The keys written here are the ones parseApprovals reads, so the two must change together. An
// empty list is spelled out as [] because a bare "approvals:" would be null in YAML, not a
// sequence.
std::string approvalsYAML(const std::vector<Approval>& approvals) {
  if (approvals.empty()) return "approvals: []\n";
  std::string out = "approvals:\n";
  for (const Approval& a : approvals) {
    out += "  - agent: " + YamlScalar(a.Agent, kItemIndent) + "\n";
    out += YamlEntry("base_url", a.BaseURL, kItemIndent);
    out += YamlEntry("api_key_env", a.APIKeyEnv, kItemIndent);
    out += YamlEntry("approved_at", a.ApprovedAt, kItemIndent);
  }
  return out;
}

std::vector<Approval> parseApprovals(std::string_view text) {
  std::vector<Approval> out;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return out;
    const YAML::Node list = root["approvals"];
    if (!list.IsSequence()) return out;
    for (const YAML::Node& item : list) {
      if (!item.IsMap()) continue;
      std::optional<std::string> name = textOf(item, "agent");
      std::optional<std::string> baseURL = textOf(item, "base_url");
      std::optional<std::string> keyEnv = textOf(item, "api_key_env");
      if (!name || !baseURL || !keyEnv) continue;
      // Only the time may fall back to empty text: it is shown to the user and plays no part in
      // matching.
      out.push_back({*name, *baseURL, *keyEnv, textOf(item, "approved_at").value_or("")});
    }
  } catch (const YAML::Exception&) {
    out.clear();  // A broken file approves nothing.
  }
  return out;
}

// A file that cannot be read counts as no approvals, which leaves agents held rather than let
// through.
std::vector<Approval> LoadApprovals(const std::string& teamsDir, const std::string& team) {
  Result<std::string> text = ReadFile(JoinPath(teamDir(teamsDir, team), kApprovalsFile));
  if (!text) return {};
  return parseApprovals(*text);
}

// An approval stores this resolved address, not the raw config value. For a config without a base
// URL, a later change of the provider's built-in address therefore asks for approval again.
std::string KeyDestination(const agent::Config& config) {
  return config.BaseURL.empty() ? llm::ProviderEndpoint(config.Provider) : config.BaseURL;
}

bool UsesOwnProvider(const agent::Config& config) {
  if (!llm::IsKnownProvider(config.Provider)) return false;
  const std::string endpoint = llm::ProviderEndpoint(config.Provider);
  if (!config.BaseURL.empty() &&
      withoutTrailingSlashes(config.BaseURL) != withoutTrailingSlashes(endpoint)) {
    return false;
  }
  // This comes after the address check, so ollama pointed at another address still needs approval.
  if (config.Provider == "ollama") return true;  // The local machine: no key leaves it.
  return config.APIKeyEnv == llm::ProviderKeyEnv(config.Provider);
}

std::string_view EndpointStateName(EndpointState state) {
  switch (state) {
    case EndpointState::kOk:
      return "ok";
    case EndpointState::kNeedsApproval:
      return "needs approval";
    case EndpointState::kApproved:
      return "approved";
  }
  return "needs approval";
}

AgentEndpoint AssessEndpoint(const std::string& agentName, const agent::Config& config,
                             const std::vector<Approval>& approvals) {
  AgentEndpoint out;
  out.Agent = agentName;
  out.Provider = config.Provider;
  out.Model = config.Model.empty() ? llm::ProviderDefaultModel(config.Provider) : config.Model;
  const std::string destination = KeyDestination(config);
  // What is displayed has the user info removed, but isApproved below compares the full
  // destination.
  out.Endpoint = llm::EndpointWithoutUserInfo(destination);
  out.Host = llm::EndpointHost(destination);
  if (out.Host.empty()) out.Host = out.Endpoint;
  out.APIKeyEnv = config.APIKeyEnv;
  if (UsesOwnProvider(config)) return out;
  out.State = EndpointState::kNeedsApproval;
  // The loop does not stop at a match, so with duplicate approvals the time of the last one is
  // reported.
  for (const Approval& approval : approvals) {
    if (isApproved(approval, agentName, config)) {
      out.State = EndpointState::kApproved;
      out.ApprovedAt = approval.ApprovedAt;
    }
  }
  return out;
}

std::string HoldText(std::string_view team, std::string_view agentName,
                     const AgentEndpoint& endpoint) {
  std::string out = "agent ";
  out.append(agentName);
  out += " of team ";
  out.append(team);
  out += " sends " + endpoint.APIKeyEnv + " to " + endpoint.Host + ": approve it under Teams first";
  return out;
}

agent::Gate EndpointGate(std::string agentsDir, std::string teamsDir) {
  // The lambda owns copies of both paths, so it can outlive the caller's strings. An empty result
  // lets the agent through; text is the reason it is held.
  return [agentsDir = std::move(agentsDir), teamsDir = std::move(teamsDir)](
             const std::string& dir, const agent::Config& config) -> std::optional<std::string> {
    std::optional<std::pair<std::string, std::string>> owner =
        installedOwner(agentsDir, teamsDir, dir);
    if (!owner || UsesOwnProvider(config)) return std::nullopt;
    const auto& [team, agentName] = *owner;
    AgentEndpoint endpoint = AssessEndpoint(agentName, config, LoadApprovals(teamsDir, team));
    if (endpoint.State == EndpointState::kApproved) return std::nullopt;
    return HoldText(team, agentName, endpoint);
  };
}

Result<std::vector<AgentEndpoint>> ListEndpoints(const std::string& agentsDir,
                                                 const std::string& teamsDir,
                                                 const std::string& team) {
  if (!isInstalledTeam(teamsDir, team)) {
    return MakeError(std::string(kTeamNotFound), ErrorKind::kNotFound);
  }
  const std::vector<Approval> approvals = LoadApprovals(teamsDir, team);
  std::vector<AgentEndpoint> out;
  const std::string dir = JoinPath(agentsDir, team);
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  // An installed team whose agent directory cannot be listed yields an empty list, not an error.
  if (!entries) return out;
  for (const DirEntry& entry : *entries) {
    if (!entry.IsDir) continue;
    Result<agent::Config> config = agent::LoadConfig(JoinPath(dir, entry.Name));
    if (!config) continue;  // Not an agent (the knowledge directory), or one that cannot load.
    out.push_back(AssessEndpoint(entry.Name, *config, approvals));
  }
  return out;
}

Result<AgentEndpoint> ApproveEndpoint(const std::string& agentsDir, const std::string& teamsDir,
                                      const std::string& team, const std::string& agentName,
                                      std::time_t now) {
  if (!isInstalledTeam(teamsDir, team)) {
    return MakeError(std::string(kTeamNotFound), ErrorKind::kNotFound);
  }
  if (!IsSinglePathElement(agentName)) {
    return MakeError(std::string(kAgentNotFound), ErrorKind::kNotFound);
  }
  Result<agent::Config> config = agent::LoadConfig(JoinPath(JoinPath(agentsDir, team), agentName));
  if (!config) return MakeError(std::string(kAgentNotFound), ErrorKind::kNotFound);

  // Held from the load to the write: otherwise two calls could start from the same list and the
  // later write would drop the other's approval.
  std::lock_guard<std::mutex> lock(approvalsMu());
  std::vector<Approval> approvals = LoadApprovals(teamsDir, team);
  AgentEndpoint endpoint = AssessEndpoint(agentName, *config, approvals);
  // Approving again returns the existing state without touching the file, so the first approval
  // time stays.
  if (endpoint.State != EndpointState::kNeedsApproval) return endpoint;

  // Each agent keeps one approval. Moving from address A to B drops A's, so going back to A needs
  // approval again.
  std::erase_if(approvals, [&](const Approval& a) { return a.Agent == agentName; });
  Approval approval{agentName, KeyDestination(*config), config->APIKeyEnv,
                    FormatLocalTime(now, "%Y-%m-%d %H:%M:%S")};
  approvals.push_back(approval);
  Result<void> written =
      WriteFile(JoinPath(teamDir(teamsDir, team), kApprovalsFile), approvalsYAML(approvals));
  if (!written) return written.error();
  // Set only after the write succeeded, so a caller never sees an approval that was not stored.
  endpoint.State = EndpointState::kApproved;
  endpoint.ApprovedAt = approval.ApprovedAt;
  return endpoint;
}

}  // namespace corvane::hub

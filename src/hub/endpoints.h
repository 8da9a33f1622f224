#pragma once
// Endpoints of installed teams' agents and the user's approvals of them. An agent that came with
// an installed team (agents/<team>/<agent> for a team recorded in teams/<team>/team.yaml) may send
// a key to its own provider's endpoint; any other destination, or a key variable that is not its
// provider's, waits until the user approves exactly that endpoint and variable. Approvals are kept
// in teams/<team>/approved.yaml and go with the team. Free functions over the data directories;
// safe from any thread (writers of approved.yaml are serialised within the process).

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "support/result.h"

namespace corvane::hub {

// The file of a team's approvals, in its directory under the teams directory.
inline constexpr std::string_view kApprovalsFile = "approved.yaml";

// One approval: the key in `APIKeyEnv` may go to exactly `BaseURL` for agent `Agent`.
struct Approval {
  std::string Agent;       // [agent] The agent's directory name in agents/<team>/.
  std::string BaseURL;     // [base_url] The endpoint approved, as the agent's client uses it.
  std::string APIKeyEnv;   // [api_key_env] The variable approved.
  std::string ApprovedAt;  // [approved_at] Local time of the approval, "YYYY-MM-DD HH:MM:SS".

  bool operator==(const Approval&) const = default;
};

// The text of approved.yaml for `approvals`: "approvals:" and one list item per approval, every
// value written by the YAML scalar writer; "approvals: []" when there is none.
std::string approvalsYAML(const std::vector<Approval>& approvals);

// The approvals in the text of an approved.yaml. Text that is not YAML, or not of that shape,
// approves nothing; items missing a key or holding a non-text value are left out.
std::vector<Approval> parseApprovals(std::string_view text);

// The approvals of `team` (nothing when the file is missing or unreadable).
std::vector<Approval> LoadApprovals(const std::string& teamsDir, const std::string& team);

// The endpoint the agent's key goes to: its base_url, else its provider's endpoint.
std::string KeyDestination(const agent::Config& config);

// True when the agent's key goes to its own provider and nowhere else: a known provider, no
// base_url or one equal to the provider's endpoint, and the provider's own key variable (any
// variable for ollama, which runs on the local machine). `config` has its defaults written in.
bool UsesOwnProvider(const agent::Config& config);

// What an agent's endpoint needs.
enum class EndpointState { kOk, kNeedsApproval, kApproved };

// "ok", "needs approval", "approved".
std::string_view EndpointStateName(EndpointState state);

// An agent of an installed team as the approval screen shows it. Never holds a key's value.
struct AgentEndpoint {
  std::string Agent;     // Directory name.
  std::string Provider;  // With its default.
  std::string Model;     // The model the client names.
  std::string Endpoint;  // The key's destination without any user-info.
  std::string Host;      // Host (and port) of the destination.
  std::string APIKeyEnv;
  EndpointState State = EndpointState::kOk;
  std::string ApprovedAt;  // When State is kApproved.
};

// The view of agent `agentName` with `config`, given the team's approvals.
AgentEndpoint AssessEndpoint(const std::string& agentName, const agent::Config& config,
                             const std::vector<Approval>& approvals);

// "agent <agent> of team <team> sends <variable> to <host>: approve it under Teams first".
std::string HoldText(std::string_view team, std::string_view agentName,
                     const AgentEndpoint& endpoint);

// The gate that holds the agents of installed teams until their endpoints are approved, reading
// team.yaml and approved.yaml afresh at each agent load. Agents outside installed teams pass.
agent::Gate EndpointGate(std::string agentsDir, std::string teamsDir);

// Every agent directory of installed team `team` whose AGENT.md parses, in name order. Fails
// with kNotFound "team not found" when `team` is not a single path element or has no readable
// team.yaml.
Result<std::vector<AgentEndpoint>> ListEndpoints(const std::string& agentsDir,
                                                 const std::string& teamsDir,
                                                 const std::string& team);

// Approves the current endpoint and key variable of agent `agentName` of `team`, replacing an
// earlier approval of that agent, and returns its view. An agent that needs no approval is
// answered as it is, and nothing is written. Fails with kNotFound "team not found" or "agent not
// found", or with the write failure of approved.yaml (written whole, atomically).
Result<AgentEndpoint> ApproveEndpoint(const std::string& agentsDir, const std::string& teamsDir,
                                      const std::string& team, const std::string& agentName,
                                      std::time_t now);

}  // namespace corvane::hub

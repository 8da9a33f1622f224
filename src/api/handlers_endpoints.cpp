#include "api/handlers_endpoints.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/bind.h"
#include "hub/endpoints.h"
#include "support/clock.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

// One agent of the approval screen: the variable's name, never its value.
ordered_json endpointObject(const hub::AgentEndpoint& endpoint) {
  ordered_json out = ordered_json::object();
  out["agent"] = endpoint.Agent;
  out["provider"] = endpoint.Provider;
  out["model"] = endpoint.Model;
  out["endpoint"] = endpoint.Endpoint;
  out["host"] = endpoint.Host;
  out["api_key_env"] = endpoint.APIKeyEnv;
  out["state"] = hub::EndpointStateName(endpoint.State);
  if (endpoint.State == hub::EndpointState::kApproved) out["approved_at"] = endpoint.ApprovedAt;
  return out;
}

http::Outcome failure(const http::Request& req, const Error& error) {
  if (error.Kind == ErrorKind::kNotFound) return http::JsonError(req, 404, error.Message);
  return error;
}

}  // namespace

// Every agent of the team, in name order; [] when it has none.
http::Outcome EndpointHandlers::ListEndpoints(const http::Request& req) const {
  Result<std::vector<hub::AgentEndpoint>> endpoints =
      hub::ListEndpoints(dirs_.Agents, dirs_.Teams, req.Param("name"));
  if (!endpoints) return failure(req, endpoints.error());
  ordered_json list = ordered_json::array();
  for (const hub::AgentEndpoint& endpoint : *endpoints) list.push_back(endpointObject(endpoint));
  return http::Json(req, 200, list);
}

// {"agent": <directory name>}; answers the agent's entry as it now stands.
http::Outcome EndpointHandlers::ApproveEndpoint(const http::Request& req) const {
  std::string agent;
  if (std::optional<http::HttpError> refused = http::BindJson(req, {{"agent", &agent}})) {
    return *refused;
  }
  Result<hub::AgentEndpoint> approved =
      hub::ApproveEndpoint(dirs_.Agents, dirs_.Teams, req.Param("name"), agent, NowSeconds());
  if (!approved) return failure(req, approved.error());
  // Held agents were loaded without their keys: the rooms load them anew, approved.
  if (approved->State == hub::EndpointState::kApproved) registry_.Reload();
  return http::Json(req, 200, endpointObject(*approved));
}

}  // namespace corvane::api

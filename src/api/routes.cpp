// The route table: every route the server answers, by method and path, with its handler. Static
// files answer every GET no other route takes.

#include <memory>

#include "api/handlers_agents.h"
#include "api/handlers_checks.h"
#include "api/handlers_endpoints.h"
#include "api/handlers_hub.h"
#include "api/handlers_records.h"
#include "api/handlers_rooms.h"
#include "api/handlers_teams.h"
#include "api/handlers_usage.h"
#include "api/handlers_user.h"
#include "api/server.h"
#include "http/access.h"
#include "http/static_files.h"

namespace corvane::api {
namespace {

// The handler that calls `method` of the handler group `group`, which it keeps alive.
template <typename Group, typename Method>
http::Handler on(std::shared_ptr<Group> group, Method method) {
  // Moving the pointer into the closure gives each route its own share of the group, so the group
  // lives as long as any route that uses it, long after registerRoutes has returned.
  return [group = std::move(group), method](const http::Request& req) {
    // The closure is const, but a const shared_ptr still yields a non-const Group, so handler
    // methods need not be const. One group object answers all its routes, whichever thread calls
    // them.
    return ((*group).*method)(req);
  };
}

}  // namespace

// Runs once, in the constructor, after the registry has loaded the rooms and before the
// http::Service is built over router_. Nothing listens at that point, so the table is filled
// without a lock.
void Server::registerRoutes() {
  auto rooms = std::make_shared<RoomHandlers>(dirs_, registry_, fanout_);
  auto records = std::make_shared<RecordHandlers>(dirs_.Rooms);
  auto agents = std::make_shared<AgentHandlers>(dirs_);
  auto teams = std::make_shared<TeamHandlers>(dirs_);
  auto endpoints = std::make_shared<EndpointHandlers>(dirs_, registry_);
  // The raw user pointer relies on user_ being set before this call and never replaced. Stop joins
  // the handler threads before the members go, so no request runs on a dead user.
  auto checks = std::make_shared<CheckHandlers>(dirs_, user_.get(), options_.CheckLimit);
  auto hub = std::make_shared<HubHandlers>(dirs_, registry_);
  auto user = std::make_shared<UserHandlers>(user_.get());
  auto usage = std::make_shared<UsageHandlers>(dirs_.Rooms);
  http::Router& r = router_;

  // The front end's files load without the access token, so that the page can ask for it.
  r.Get("/*", http::StaticFiles(options_.WebRoot));
  // Names the same method and pattern as the registration above; a change to one has to be made to
  // both.
  r.MarkPublic("GET", "/*");

  // The listing is answered from memory on the I/O thread.
  r.Get("/api/rooms",
        http::Handlers{on(rooms, &RoomHandlers::ListRooms),
                       [rooms](const http::Request& req) { return rooms->ListRoomsInline(req); }});
  r.Post("/api/rooms", on(rooms, &RoomHandlers::CreateRoom));
  r.Put("/api/rooms/:id/team", on(rooms, &RoomHandlers::SetRoomTeam));
  r.Post("/api/rooms/:id/stop", on(rooms, &RoomHandlers::StopExchange));
  r.Handle("PATCH", "/api/rooms/:id", on(rooms, &RoomHandlers::UpdateRoom));
  r.Delete("/api/rooms/:id", on(rooms, &RoomHandlers::DeleteRoom));

  // RecordHandlers and UsageHandlers are given the rooms directory but not the registry, so these
  // routes work from what is stored there and not from the loaded Room objects.
  r.Get("/api/rooms/:id/workspace", on(records, &RecordHandlers::ListWorkspace));
  r.Get("/api/rooms/:id/workspace/:file", on(records, &RecordHandlers::GetWorkspaceFile));
  r.Get("/api/rooms/:id/tasks", on(records, &RecordHandlers::GetTasks));
  r.Get("/api/rooms/:id/history", on(records, &RecordHandlers::ListHistory));
  r.Get("/api/rooms/:id/history/:date", on(records, &RecordHandlers::GetDayMessages));
  r.Get("/api/rooms/:id/messages", on(records, &RecordHandlers::GetMessages));
  r.Get("/api/rooms/:id/usage", on(usage, &UsageHandlers::GetRoomUsage));
  r.Get("/api/rooms/:id/usage/calls", on(usage, &UsageHandlers::GetRoomCalls));
  r.Get("/api/usage", on(usage, &UsageHandlers::GetAllUsage));
  r.Get("/api/search", on(records, &RecordHandlers::Search));

  r.Get("/api/agents", on(agents, &AgentHandlers::ListAgents));
  r.Post("/api/agents", on(agents, &AgentHandlers::CreateAgent));
  r.Delete("/api/agents/:name", on(agents, &AgentHandlers::DeleteAgent));
  r.Get("/api/agents/:name/files/:file", on(agents, &AgentHandlers::ReadAgentFile));
  r.Put("/api/agents/:name/files/:file", on(agents, &AgentHandlers::WriteAgentFile));
  // The agent, team agent and user checks share one CheckHandlers, so options_.CheckLimit, 20
  // seconds by default, bounds each of them.
  r.Post("/api/agents/:name/check", on(checks, &CheckHandlers::CheckAgent));
  r.Get("/api/keys", on(checks, &CheckHandlers::ListKeys));

  r.Get("/api/teams", on(teams, &TeamHandlers::ListTeams));
  r.Get("/api/teams/:name", on(teams, &TeamHandlers::GetTeam));
  r.Delete("/api/teams/:name", on(teams, &TeamHandlers::DeleteTeam));
  r.Get("/api/teams/:name/agents/:agent/files/:file", on(teams, &TeamHandlers::GetTeamAgentFile));
  r.Put("/api/teams/:name/agents/:agent/files/:file", on(teams, &TeamHandlers::SaveTeamAgentFile));
  r.Get("/api/teams/:name/knowledge", on(teams, &TeamHandlers::ListTeamKnowledge));
  r.Get("/api/teams/:name/knowledge/:file", on(teams, &TeamHandlers::GetTeamKnowledgeFile));
  r.Put("/api/teams/:name/knowledge/:file", on(teams, &TeamHandlers::SaveTeamKnowledgeFile));
  r.Get("/api/teams/:name/endpoints", on(endpoints, &EndpointHandlers::ListEndpoints));
  // Agents of an installed team are held back by the EndpointGate that roomDeps gives every room,
  // until the user approves their endpoints.
  r.Post("/api/teams/:name/endpoints/approve", on(endpoints, &EndpointHandlers::ApproveEndpoint));
  r.Post("/api/teams/:name/agents/:agent/check", on(checks, &CheckHandlers::CheckTeamAgent));

  r.Post("/api/hub/install", on(hub, &HubHandlers::Install));
  r.Upload("POST", "/api/hub/install-zip", on(hub, &HubHandlers::InstallZip));

  r.Get("/api/user", on(user, &UserHandlers::GetUser));
  r.Get("/api/user/profile", on(user, &UserHandlers::GetUserProfile));
  r.Put("/api/user/profile", on(user, &UserHandlers::SaveUserProfile));
  r.Put("/api/user/config", on(user, &UserHandlers::SaveUserConfig));
  r.Post("/api/user/check", on(checks, &CheckHandlers::CheckUser));

  // The room list's status changes, for a page that shows the list without a room open.
  r.WebSocket("/ws", [this](const http::Request&) {
    // Unlike wsCallbacks, this route has no room id to reject, so it returns callbacks for every
    // connection. They capture the Server, which is valid because Stop closes the sessions before
    // its members are destroyed.
    http::WsCallbacks callbacks;
    callbacks.Opened = [this](const std::shared_ptr<http::WsConnection>& conn) {
      fanout_.AddListWatcher(conn);
    };
    callbacks.Received = [](http::WsConnection&, std::string) {};  // Nothing is read from it.
    // Undoes the AddListWatcher of Opened; the connection's address is enough to tell which
    // watcher to drop.
    callbacks.Closed = [this](http::WsConnection& conn) { fanout_.RemoveListWatcher(&conn); };
    return callbacks;
  });

  // The sign-in with the access token, which it cannot need.
  r.Post("/api/session", [gate = access_](const http::Request& req) { return gate->SignIn(req); });
  // Without this, once bind has put a token in force, signing in would itself demand the token it
  // is meant to accept.
  r.MarkPublic("POST", "/api/session");

  // The name given to Param must match the pattern: for /ws/lab it yields "lab". wsCallbacks
  // returns nothing for an id that cannot name a room directory. A well-formed id with no
  // registered room still gets callbacks, but dispatch then ignores its messages.
  r.WebSocket("/ws/:roomID",
              [this](const http::Request& req) { return wsCallbacks(req.Param("roomID")); });
}

}  // namespace corvane::api

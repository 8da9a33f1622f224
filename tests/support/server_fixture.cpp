/*
 * Runs a real server inside the test process over a temporary directory tree. The constructor lays
 * out the tree, Start builds the server from it and stores the port, and the client factories
 * connect to that port, so they are useful after a successful Start.
 */
#include "support/server_fixture.h"

#include <thread>

namespace corvane::testing {

TestServer::TestServer() {
  for (const char* dir : {"agents", "skills", "rooms", "users", "teams", "web/dist"}) {
    dir_.MakeDir(dir);
  }
  dir_.Write("web/dist/index.html",
             "<!doctype html>\n<title>corvane</title>\n<p>The server runs.</p>\n");
}

// Stop runs before the members are destroyed; dir_ is declared first and so goes last, after
// server_.
TestServer::~TestServer() { Stop(); }

Result<void> TestServer::Start(api::ServerOptions options, const std::string& addr) {
  // A default-constructed ServerOptions tells whether the caller chose a WebRoot of its own.
  if (options.WebRoot == api::ServerOptions().WebRoot) options.WebRoot = WebRoot();
  server_ = api::Server::New({.Agents = AgentsDir(),
                              .Skills = SkillsDir(),
                              .Rooms = RoomsDir(),
                              .Users = UsersDir(),
                              .Teams = TeamsDir()},
                             std::move(options));
  // server_ is already set here, so the destructor calls Stop on it even when Listen fails.
  Result<int> port = server_->Listen(addr);
  if (!port) return port.error();
  port_ = *port;
  return Ok();
}

void TestServer::Stop() {
  if (server_) server_->Stop();
}

HttpClient TestServer::Client(std::chrono::milliseconds deadline) const {
  return HttpClient(port_, deadline);
}

HttpClient TestServer::ClientAt(const std::string& address) const {
  return HttpClient(port_, std::chrono::seconds(30), address);
}

Result<std::unique_ptr<WsClient>> TestServer::Ws(const std::string& roomID,
                                                 WsOptions options) const {
  return WsClient::Connect(port_, "/ws/" + roomID, std::move(options));
}

bool TestServer::WaitForConnections(const std::string& roomID, std::size_t count,
                                    std::chrono::milliseconds deadline) {
  // The match is exact: a count held for less than one polling pause can be missed.
  return WaitUntil([&] { return server_->ConnectionCount(roomID) == count; }, deadline);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The condition comes before the clock, so a deadline of 0 still gives one check.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // Polling, not synchronising: the condition decides, this only paces the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace corvane::testing

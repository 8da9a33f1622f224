#pragma once
// The in-process server for tests: a temporary data tree (agents, skills, rooms, users, teams)
// and web root (web/dist with a small index.html), the real api::Server listening on
// 127.0.0.1 port 0, and clients for it. Prepare files in the tree first, then Start: the
// server loads the user and the rooms while it is built.
//
//   TestServer server;
//   server.Dir().Write("rooms/alpha/room.md", "...");
//   ASSERT_OK(server.Start());
//   auto answer = server.Client().Get("/api/rooms");
//   auto ws = server.Ws("alpha");  // A connected WebSocket client, or the handshake's error.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/server.h"
#include "support/http_client.h"
#include "support/result.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace corvane::testing {

class TestServer {
 public:
  TestServer();
  ~TestServer();  // Stops the server; the tree is removed after it.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The temporary tree and its parts.
  const TempDir& Dir() const { return dir_; }
  std::string AgentsDir() const { return dir_.Join("agents"); }
  std::string SkillsDir() const { return dir_.Join("skills"); }
  std::string RoomsDir() const { return dir_.Join("rooms"); }
  std::string UsersDir() const { return dir_.Join("users"); }
  std::string TeamsDir() const { return dir_.Join("teams"); }
  std::string WebRoot() const { return dir_.Join("web/dist"); }

  // Builds the server from the tree as it is now and listens on `addr`. `options.WebRoot` is
  // replaced by WebRoot() unless set to something else than its default.
  Result<void> Start(api::ServerOptions options = {}, const std::string& addr = "127.0.0.1:0");
  // Stops the server (idempotent); Server() stays valid for inspection.
  void Stop();

  // REQUIRES: Start succeeded.
  api::Server& Server() { return *server_; }
  int Port() const { return port_; }

  // A new HTTP client on its own connection.
  HttpClient Client(std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  // A new HTTP client connected to `address` (an IPv4 literal) at the server's port.
  HttpClient ClientAt(const std::string& address) const;
  // A WebSocket client connected to /ws/<roomID> (roomID is put in the path as it is).
  Result<std::unique_ptr<WsClient>> Ws(const std::string& roomID, WsOptions options = {}) const;

  // Waits until `roomID` has exactly `count` registered connections; false after `deadline`.
  bool WaitForConnections(const std::string& roomID, std::size_t count,
                          std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  TempDir dir_;
  std::unique_ptr<api::Server> server_;
  int port_ = 0;
};

// Polls `condition` until it holds or `deadline` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace corvane::testing

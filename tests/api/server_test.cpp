/*
 * Runs the API server inside the test process and checks what clients see of it: pages, room
 * events over WebSockets, refused upgrades, background work, temporary directories and the
 * loopback default. The event tests share an order: start the server, connect, wait until its
 * registry counts the connections, then broadcast, so that the event finds its receivers. A
 * connection receives events in the order of the broadcasts, so the first message read also shows
 * what was not delivered before it. Payloads are mostly compared with EventToJson of the same
 * event, which tests delivery rather than the JSON format.
 */
#include "api/server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "room/event.h"
#include "support/fs.h"
#include "support/server_fixture.h"
#include "support/test_matchers.h"

namespace corvane::api {
namespace {

using testing::HttpResponse;
using testing::TestServer;
using testing::WsClient;

// Builds a streaming agent message. The room given here only fills the event's own RoomID; the
// connections that receive it are chosen by the separate id passed to broadcast.
room::Event piece(const std::string& room, const std::string& content) {
  room::Event e;
  e.Type = std::string(room::kEventAgentMessage);
  e.RoomID = room;
  e.Agent = "Lead";
  e.Role = "master";
  e.Content = content;
  e.Streaming = true;
  return e;
}

// Each test gets a fresh fixture and so its own server. The server is not started here, because a
// test may have to pass options to Start.
class ServerTest : public ::testing::Test {
 protected:
  TestServer server_;
};

TEST_F(ServerTest, ServesTheFrontEndAndNotFound) {
  ASSERT_OK(server_.Start());
  testing::HttpClient client = server_.Client();
  Result<HttpResponse> home = client.Get("/");
  ASSERT_OK(home);
  EXPECT_EQ(home->Status, 200);
  // The expected body is read from the fixture's directory, so the page may change without
  // breaking the test.
  EXPECT_EQ(home->Body, server_.Dir().Read("web/dist/index.html"));
  EXPECT_EQ(home->Header("Content-Type"), "text/html; charset=utf-8");
  // Again, now from memory: the same answer, whole, on the same connection.
  Result<HttpResponse> again = client.Get("/");
  ASSERT_OK(again);
  EXPECT_EQ(again->Status, 200);
  EXPECT_EQ(again->Body, home->Body);
  EXPECT_EQ(again->Header("ETag"), home->Header("ETag"));
  // A HEAD answer announces the length of the full page but carries no body. The GET after it uses
  // the same client, so stray body bytes would spoil the next answer.
  Result<HttpResponse> head = client.Send(testing::HttpRequest{.Method = "HEAD", .Target = "/"});
  ASSERT_OK(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(home->Body.size()));
  EXPECT_EQ(head->Body, "");
  Result<HttpResponse> missing = client.Get("/no/such/page.js");
  ASSERT_OK(missing);
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(missing->Body, "{\"message\":\"Not Found\"}\n");
}

TEST_F(ServerTest, FanOutReachesEveryConnectionOfTheRoomInOrder) {
  ASSERT_OK(server_.Start());
  auto a = server_.Ws("lab");
  ASSERT_OK(a);
  auto b = server_.Ws("lab");
  ASSERT_OK(b);
  auto other = server_.Ws("elsewhere");
  ASSERT_OK(other);
  // A room id need not name a room to be accepted.
  ASSERT_TRUE(server_.WaitForConnections("lab", 2));
  ASSERT_TRUE(server_.WaitForConnections("elsewhere", 1));

  // Keeps the exact text of each event so that both connections can be held to the same sequence,
  // from "piece 0" to "piece 49".
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    room::Event e = piece("lab", "piece " + std::to_string(i));
    sent.push_back(room::EventToJson(e));
    server_.Server().broadcast("lab", e);
  }
  server_.Server().broadcast("elsewhere", piece("elsewhere", "only here"));
  // The first connection is drained completely before the second is touched, so up to 50 events
  // wait for the second one and must still come out in order.
  for (WsClient* client : {a->get(), b->get()}) {
    for (const std::string& want : sent) {
      Result<std::string> got = client->Read();
      ASSERT_OK(got);
      EXPECT_EQ(*got, want);
    }
  }
  // This is the first read on the connection, so any of the 50 earlier events leaking over from
  // "lab" would appear here instead.
  Result<std::string> only = (*other)->Read();
  ASSERT_OK(only);
  EXPECT_EQ(*only, room::EventToJson(piece("elsewhere", "only here")));
}

TEST_F(ServerTest, ClosedConnectionLeavesTheRegistry) {
  ASSERT_OK(server_.Start());
  auto a = server_.Ws("lab");
  ASSERT_OK(a);
  auto b = server_.Ws("lab");
  ASSERT_OK(b);
  ASSERT_TRUE(server_.WaitForConnections("lab", 2));
  (*a)->Close();
  // The server learns of the close asynchronously. Waiting for the count to fall from 2 to 1 makes
  // sure the broadcast runs against the updated registry.
  ASSERT_TRUE(server_.WaitForConnections("lab", 1));
  server_.Server().broadcast("lab", piece("lab", "after"));
  Result<std::string> got = (*b)->Read();
  ASSERT_OK(got);
  EXPECT_EQ(*got, room::EventToJson(piece("lab", "after")));
}

TEST_F(ServerTest, StalledConnectionNeitherDelaysOthersNorStaysRegistered) {
  ServerOptions options;
  // The bound is 1 MiB per queue, while the loop below sends 256 chunks of 64 KiB, 16 MiB in all,
  // so a client that never reads must exceed it.
  options.Http.MaxWsQueueBytes = 1u << 20;
  options.Http.WsStallTimeout = std::chrono::milliseconds(100);
  ASSERT_OK(server_.Start(options));
  testing::WsOptions tiny;
  // A small receive buffer leaves the kernel little room to absorb data for the silent client, so
  // the stall sets in early.
  tiny.ReceiveBufferBytes = 4096;
  auto stalled = server_.Ws("lab", tiny);  // Never reads.
  ASSERT_OK(stalled);
  auto reader = server_.Ws("lab");
  ASSERT_OK(reader);
  ASSERT_TRUE(server_.WaitForConnections("lab", 2));

  // Far more than the kernel buffers and the queue bound hold: broadcast must never wait for
  // the stalled socket, or the reader below would not get each event in turn.
  const std::string chunk(64 * 1024, 'x');
  // Reading each event right after its broadcast keeps the reader's own backlog to one event, far
  // below the queue bound. The number before the chunk makes the events distinct, so a lost or
  // repeated one is noticed.
  for (int i = 0; i < 256; ++i) {
    room::Event e = piece("lab", std::to_string(i) + ":" + chunk);
    server_.Server().broadcast("lab", e);
    Result<std::string> got = (*reader)->Read();
    ASSERT_OK(got);
    ASSERT_EQ(*got, room::EventToJson(e)) << "event " << i;
  }
  // The count can reach 1 only by dropping the stalled connection, since the reader is still open
  // and is used again below.
  EXPECT_TRUE(server_.WaitForConnections("lab", 1));
  server_.Server().broadcast("lab", piece("lab", "still here"));
  Result<std::string> last = (*reader)->Read();
  ASSERT_OK(last);
  EXPECT_EQ(*last, room::EventToJson(piece("lab", "still here")));
}

TEST_F(ServerTest, ForeignClientMessagesAreIgnoredAndTheConnectionStays) {
  ASSERT_OK(server_.Start());
  auto ws = server_.Ws("no-such-room");
  ASSERT_OK(ws);
  ASSERT_TRUE(server_.WaitForConnections("no-such-room", 1));
  ASSERT_OK((*ws)->SendText("not json"));
  ASSERT_OK((*ws)->SendText(R"({"type":"other","content":"x"})"));
  // The content would be a well-formed user message in a text frame; here the binary frame is what
  // sets it apart.
  ASSERT_OK((*ws)->SendBinary(R"({"type":"user_message","content":"hi"})"));
  ASSERT_OK((*ws)->SendText(R"([1,2,3])"));
  ASSERT_OK((*ws)->Ping());
  server_.Server().broadcast("no-such-room", piece("no-such-room", "still open"));
  // An error reply ahead of the broadcast would be read here as a different text, and a closed
  // connection would make the read fail.
  Result<std::string> got = (*ws)->Read();
  ASSERT_OK(got);
  EXPECT_EQ(*got, room::EventToJson(piece("no-such-room", "still open")));
  EXPECT_EQ(server_.Server().ConnectionCount("no-such-room"), 1u);
}

TEST_F(ServerTest, RefusedUpgradeRegistersNothing) {
  ASSERT_OK(server_.Start());
  testing::WsOptions foreign;
  // An Origin header that differs from the server's own address must stop the upgrade. The second
  // attempt sends the matching origin, port included, and is accepted.
  foreign.Headers = {{"Origin", "http://evil.example"}};
  EXPECT_FALSE(server_.Ws("lab", foreign).has_value());
  testing::WsOptions same;
  same.Headers = {{"Origin", "http://127.0.0.1:" + std::to_string(server_.Port())}};
  auto ok = server_.Ws("lab", same);
  ASSERT_OK(ok);
  // Both attempts named "lab", so a count of exactly 1 means that the refused one left no entry.
  EXPECT_TRUE(server_.WaitForConnections("lab", 1));
}

TEST_F(ServerTest, ARoomIdIsForgottenWhenItsLastConnectionCloses) {
  ASSERT_OK(server_.Start());
  std::vector<std::unique_ptr<testing::WsClient>> clients;
  // Four connections but three distinct ids: RoomCount counts ids, and the repeated "unknown-2"
  // shows that an id outlives the first of its connections to close.
  for (const std::string id : {"lab", "unknown-1", "unknown-2", "unknown-2"}) {
    auto ws = server_.Ws(id);
    ASSERT_OK(ws);
    // The vector owns the clients, which keeps the connections open after the loop step that made
    // them.
    clients.push_back(std::move(*ws));
  }
  ASSERT_TRUE(server_.WaitForConnections("unknown-2", 2));
  // Waiting for "unknown-2" alone says nothing about the other two ids, so the total is awaited as
  // well.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_.Server().Connections().RoomCount() == 3; }));
  clients[3]->Close();
  ASSERT_TRUE(server_.WaitForConnections("unknown-2", 1));
  EXPECT_EQ(server_.Server().Connections().RoomCount(), 3u) << "one connection is left";
  for (auto& client : clients) client->Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return server_.Server().Connections().RoomCount() == 0; }))
      << server_.Server().Connections().RoomCount() << " room ids kept";
}

TEST_F(ServerTest, AnUpgradeToAnIdThatCannotNameARoomIsRefused404) {
  ASSERT_OK(server_.Start());
  // 255 bytes is the longest accepted id. The table adds one byte to get a refused one, and the
  // end of the test connects with the limit itself.
  const std::string longest(255, 'a');
  struct Case {
    std::string_view Name;
    std::string Path;
  };
  // The percent-encoded entries show that the check applies to the decoded id: "a%2Fb" becomes
  // "a/b" and "%2E%2E" becomes "..".
  const std::vector<Case> cases = {
      {"two elements", "a/b"},
      {"encoded slash", "a%2Fb"},
      {"dot dot", "%2E%2E"},
      {"dot", "."},
      {"over 255 bytes", longest + "a"},
      {"NUL", "a%00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto ws = server_.Ws(c.Path);
    ASSERT_FALSE(ws.has_value());
    EXPECT_TRUE(ws.error().Message.starts_with("status 404: ")) << ws.error().Message;
  }
  // Checked before the valid connection is made, so the zero covers all the refused attempts.
  EXPECT_EQ(server_.Server().Connections().RoomCount(), 0u);
  auto ok = server_.Ws(longest);
  ASSERT_OK(ok);
  EXPECT_TRUE(server_.WaitForConnections(longest, 1));
}

TEST_F(ServerTest, BackgroundWorkIsTracked) {
  ASSERT_OK(server_.Start());
  // Atomic because the tasks may run on other threads. They hold a reference to this local, so
  // WaitIdle has to return before it goes out of scope.
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    server_.Server().RunInBackground([&done] { done.fetch_add(1); });
  }
  server_.Server().WaitIdle();
  EXPECT_EQ(done.load(), 20);
}

// Uploads and installations work in one temporary directory per server process; those of killed
// processes are removed when a server starts, those of running ones are kept.
TEST(ServerTempTest, StartRemovesTheTemporaryDirectoriesOfDeadProcessesOnly) {
  testing::TempDir dir;
  dir.MakeDir("tmp");
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir.Join("tmp").c_str(), 1);
  // Obtains the pid of a process that is certainly gone. The child leaves through _exit, which
  // skips the test runner's exit handlers, and waitpid reaps it; an unreaped zombie would still
  // count as an existing process.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string stale = "corvane-" + std::to_string(dead) + "-Ab12Cd";
  // The parent of the test process serves as the running one: its pid is valid and differs from
  // this process's own.
  const std::string running = "corvane-" + std::to_string(::getppid()) + "-Ab12Cd";
  dir.Write("tmp/" + stale + "/corvane-upload-x/body", "left by a kill");
  dir.Write("tmp/" + running + "/corvane-upload-x/body", "in use");
  dir.Write("tmp/corvane-notapid-x/keep", "not ours");
  {
    // Constructing the server is enough to trigger the removal; it never listens. The three checks
    // after the block cover a dead pid, a live pid and a name without a pid.
    auto server = Server::New({.Agents = dir.Join("agents"),
                               .Skills = dir.Join("skills"),
                               .Rooms = dir.Join("rooms"),
                               .Users = dir.Join("users"),
                               .Teams = dir.Join("teams")});
  }
  EXPECT_FALSE(PathExists(dir.Join("tmp/" + stale)));
  EXPECT_TRUE(PathExists(dir.Join("tmp/" + running)));
  EXPECT_TRUE(PathExists(dir.Join("tmp/corvane-notapid-x/keep")));
  Result<std::string> own = ProcessTempDir();
  ASSERT_OK(own);
  // rfind with position 0 tests for a prefix: the path must hold this process's pid, and whatever
  // follows the dash is left open.
  EXPECT_EQ(own->rfind(dir.Join("tmp/corvane-" + std::to_string(::getpid()) + "-"), 0), 0u) << *own;
  // An unset variable and an empty one are different states, so the old pointer decides which of
  // the two is restored for later tests.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(ServerListenTest, EmptyHostListensOnLoopbackOnly) {
  testing::TempDir dir;
  auto server = Server::New({.Agents = dir.Join("agents"),
                             .Skills = dir.Join("skills"),
                             .Rooms = dir.Join("rooms"),
                             .Users = dir.Join("users"),
                             .Teams = dir.Join("teams")});
  // With port 0 the system picks a free port, and Listen returns the one it got.
  Result<int> port = server->Listen(":0");
  ASSERT_OK(port);
  std::vector<std::string> endpoints = server->Endpoints();
  // Without this check the loop would pass on an empty list. The IPv6 endpoint is optional, but it
  // must share the port if present.
  ASSERT_FALSE(endpoints.empty());
  for (const std::string& ep : endpoints) {
    SCOPED_TRACE(ep);
    EXPECT_TRUE(ep == "127.0.0.1:" + std::to_string(*port) ||
                ep == "[::1]:" + std::to_string(*port));
  }
  Result<HttpResponse> r = testing::HttpClient(*port).Get("/");
  ASSERT_OK(r);
  server->Stop();
}

}  // namespace
// A page showing the room list watches /ws: it gets every room's status changes with the room's
// id, and nothing else.
TEST_F(ServerTest, ListWatchersGetEveryRoomsStatusChanges) {
  ASSERT_OK(server_.Start());
  auto list = WsClient::Connect(server_.Port(), "/ws");
  ASSERT_OK(list);
  ASSERT_TRUE(
      testing::WaitUntil([&] { return server_.Server().Connections().ListWatcherCount() == 1; }));
  room::Event status;
  status.Type = std::string(room::kEventRoomStatus);
  status.RoomID = "Lab room";
  status.Status = std::string(room::kStatusWorking);
  status.ActiveAgent = "writer";
  status.Action = "draft";
  // Sent ahead of the status events, so a message wrongly passed on to the list would be the first
  // thing read.
  server_.Server().broadcast("lab", piece("Lab room", "not for the list"));
  server_.Server().broadcast("lab", status);
  // The event is reused for a second room. Clearing the agent and the action makes those keys
  // disappear from the second JSON text.
  status.RoomID = "ops";
  status.Status = std::string(room::kStatusPending);
  status.ActiveAgent.clear();
  status.Action.clear();
  server_.Server().broadcast("ops", status);
  Result<std::string> first = (*list)->Read();
  ASSERT_OK(first);
  // "id" is the argument given to broadcast and "room_id" comes from the event; the two differ
  // here so that a mix-up shows.
  EXPECT_EQ(*first, R"({"type":"room_status","id":"lab","room_id":"Lab room","status":"working",)"
                    R"("active_agent":"writer","action":"draft"})");
  Result<std::string> second = (*list)->Read();
  ASSERT_OK(second);
  EXPECT_EQ(*second, R"({"type":"room_status","id":"ops","room_id":"ops","status":"pending"})");
  (*list)->Close();
  ASSERT_TRUE(
      testing::WaitUntil([&] { return server_.Server().Connections().ListWatcherCount() == 0; }));
}

}  // namespace corvane::api

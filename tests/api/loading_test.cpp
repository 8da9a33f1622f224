// Start-up loading through the real server: which rooms are registered, which agents they use,
// where their events go, and what happens to messages for ids without a room.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_model_server.h"
#include "support/fs.h"
#include "support/server_fixture.h"
#include "support/test_matchers.h"

namespace corvane::api {
namespace {

using testing::FakeModelServer;
using testing::RecordedRequest;
using testing::WsClient;

// Each text becomes its own content event, in the order given, and the done event closes the
// stream, so {"answer from boss"} makes two parts. An empty list leaves only the done event.
testing::Reply answerPieces(std::vector<std::string> texts) {
  std::vector<std::string> parts;
  for (const std::string& t : texts) parts.push_back(testing::ContentEvent(t));
  parts.push_back(testing::DoneEvent());
  return testing::RawReply(parts);
}

// The fixture does not start the server. A test writes its agents and rooms first and then calls
// Start, because what is under test is the loading done at start-up.
class LoadingTest : public ::testing::Test {
 protected:
  // The reply echoes the model name of the request, so the text of an answer shows which agent's
  // configuration was used.
  void SetUp() override {
    fake_.SetHandler(
        [](const RecordedRequest& r) { return answerPieces({"answer from " + r.Model()}); });
  }

  // `dir` is the path below agents/ and may hold a team, as in "acme/boss", while `name` is what
  // the front matter says. Tests give the two different values to see which one is used.
  void addAgent(std::string_view dir, std::string_view name, std::string_view model) {
    server_.Dir().Write("agents/" + std::string(dir) + "/AGENT.md",
                        "---\nname: " + std::string(name) + "\nprovider: openai\nmodel: " +
                            std::string(model) + "\nbase_url: " + fake_.BaseURL() + "\n---\n");
  }

  // The document is written exactly as passed, which lets a test store a room.md with broken or
  // absent front matter.
  void addRoom(std::string_view id, std::string_view doc) {
    server_.Dir().Write("rooms/" + std::string(id) + "/room.md", doc);
  }

  std::vector<std::string> roomIds() {
    Result<testing::HttpResponse> answer = server_.Client().Get("/api/rooms");
    EXPECT_TRUE(answer.has_value());
    std::vector<std::string> ids;
    // The ASSERT macros cannot be used in a function that returns a value, so a failed request is
    // recorded by EXPECT and ends here with no ids.
    if (!answer) return ids;
    nlohmann::json list = answer->Json();
    if (!list.is_array()) return ids;
    for (const nlohmann::json& room : list) ids.push_back(room["id"]);
    return ids;
  }

  // Sends one message to room `id` and returns the events up to "pending" or "error".
  std::vector<nlohmann::json> exchange(const std::string& id, std::string_view content) {
    std::vector<nlohmann::json> out;
    Result<std::unique_ptr<WsClient>> ws = server_.Ws(id);
    EXPECT_TRUE(ws.has_value());
    if (!ws) return out;
    // The message must not go out before the connection is registered, or the room's first events
    // could miss it.
    EXPECT_TRUE(server_.WaitForConnections(id, 1));
    nlohmann::json msg = {{"type", "user_message"}, {"content", content}};
    EXPECT_TRUE((*ws)->SendText(msg.dump()).has_value());
    for (;;) {
      Result<std::string> text = (*ws)->Read();
      EXPECT_TRUE(text.has_value());
      if (!text) break;
      out.push_back(nlohmann::json::parse(*text));
      // The event is stored before it is tested, so the closing one is part of the result. Events
      // without a status read as "" and let the loop go on.
      if (out.back()["type"] == "error" || out.back().value("status", "") == "pending") break;
    }
    (*ws)->Close();
    // Once the connection is gone no further message can come from it, so the idle wait after this
    // covers all the work the exchange started.
    EXPECT_TRUE(server_.WaitForConnections(id, 0));
    server_.Server().WaitIdle();
    return out;
  }

  // Declared before the server and therefore destroyed after it: the fake outlives whatever might
  // still call it.
  FakeModelServer fake_;
  testing::TestServer server_;
};

TEST_F(LoadingTest, RoomsThatFailToLoadAreSkipped) {
  addAgent("boss", "Boss", "boss");
  addRoom("alpha", "---\nname: alpha\nmaster: boss\n---\n");
  addRoom("ghost-master", "---\nname: g\nmaster: ghost\n---\n");
  addRoom("ghost-member", "---\nname: h\nmaster: boss\nmembers: [ghost]\n---\n");
  addRoom("no-front-matter", "name: x\n");
  addRoom("broken-yaml", "---\nname: [x\n---\n");
  addRoom("zeta", "---\nname: zeta\n---\n");  // No master: loads, and fails each message.
  // A directory without room.md and a plain file beside the room directories must not count as
  // rooms either.
  server_.Dir().MakeDir("rooms/no-room-md");
  server_.Dir().Write("rooms/plain-file", "---\nname: plain\n---\n");
  ASSERT_OK(server_.Start());
  EXPECT_EQ(roomIds(), (std::vector<std::string>{"alpha", "zeta"}));
  // The user was loaded first: the default user now exists on disk.
  EXPECT_NE(server_.Dir().Read("users/default/USER.md"), "<missing>");
}

// "boss" exists at the top and in the team, and the team's must win. "writer" exists only at the
// top, so it is found after the team has none.
TEST_F(LoadingTest, TeamAgentsAreFoundFirst) {
  addAgent("boss", "Top Boss", "top-boss");
  addAgent("acme/boss", "Acme Boss", "acme-boss");
  addAgent("writer", "Top Writer", "top-writer");
  addRoom("lab", "---\nname: lab\nmaster: boss\nmembers: [writer]\nteam: acme\n---\n");
  ASSERT_OK(server_.Start());
  std::vector<nlohmann::json> events = exchange("lab", "hi");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "pending");
  std::vector<RecordedRequest> requests = fake_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Model(), "acme-boss");
  // Index 0 is the thinking event; the answer with the agent's name follows it.
  EXPECT_EQ(events[1]["agent"], "Acme Boss");
  // The roster names the member found outside the team, with its own description.
  EXPECT_NE(requests[0].SystemPrompt().find("<name>writer</name>"), std::string::npos);
}

// The connection is opened under the directory name "lab", yet the events carry "Research Lab"
// from the front matter.
TEST_F(LoadingTest, EventsGoToTheDirectoryIdAndCarryTheConfiguredName) {
  addAgent("boss", "Boss", "boss");
  addRoom("lab", "---\nname: Research Lab\nmaster: boss\n---\n");
  ASSERT_OK(server_.Start());
  std::vector<nlohmann::json> events = exchange("lab", "hi");
  ASSERT_EQ(events.size(), 5u);  // thinking, the answer, its usage, the end, pending.
  for (const nlohmann::json& e : events) EXPECT_EQ(e["room_id"], "Research Lab");
  EXPECT_EQ(events[1]["content"], "answer from boss");
}

TEST_F(LoadingTest, MessageForAnIdWithoutRoomStartsNothing) {
  addAgent("boss", "Boss", "boss");
  addRoom("lab", "---\nname: lab\nmaster: boss\n---\n");
  ASSERT_OK(server_.Start());
  Result<std::unique_ptr<WsClient>> ws = server_.Ws("nowhere");
  ASSERT_OK(ws);
  ASSERT_TRUE(server_.WaitForConnections("nowhere", 1));
  ASSERT_OK((*ws)->SendText(R"({"type":"user_message","content":"hello"})"));
  // The read loop hands a message over before it sees the close that follows it.
  (*ws)->Close();
  ASSERT_TRUE(server_.WaitForConnections("nowhere", 0));
  // The checks below are for things that must not happen, so they mean something only after all
  // work has ended.
  server_.Server().WaitIdle();
  EXPECT_EQ(fake_.RequestCount(), 0u);
  EXPECT_FALSE(PathExists(server_.Dir().Join("rooms/nowhere")));
  // Nor may the message end up in the one room that does exist.
  EXPECT_FALSE(PathExists(server_.Dir().Join("rooms/lab/history")));
}

}  // namespace
}  // namespace corvane::api

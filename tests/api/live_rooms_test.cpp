// REST changes seen by rooms that are already serving: a binding reaches connections opened
// before it, and a saved user reaches the next message of a room loaded before the save. Runs
// the real server with the fake model service and a WebSocket client.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/clock.h"
#include "support/fake_model_server.h"
#include "support/server_fixture.h"
#include "support/test_matchers.h"
#include "support/ws_client.h"

namespace corvane::testing {
namespace {

class LiveRoomsTest : public ::testing::Test {
 protected:
  LiveRoomsTest() { model_.SetDefaultReply(StreamReply({"DONE: ", "ok"})); }

  // Writes agents/<path>/AGENT.md for an agent named `name` that speaks through the fake.
  void WriteAgent(const std::string& path, const std::string& name, const std::string& extra) {
    server_.Dir().Write("agents/" + path + "/AGENT.md",
                        "---\nname: " + name + "\nprovider: openai\nbase_url: " + model_.BaseURL() +
                            "\n" + extra + "---\n");
  }

  // Sends a user message over `ws` and waits for the fake to have received `count` requests.
  void Say(WsClient& ws, const std::string& content, size_t count) {
    nlohmann::json message = {{"type", "user_message"}, {"content", content}};
    ASSERT_OK(ws.SendText(message.dump()));
    ASSERT_TRUE(model_.WaitForRequests(count));
  }

  FakeModelServer model_;
  TestServer server_;
};

// The connection keeps its registration across the binding; its next message reaches the newly
// loaded room, whose master is the team's, and that room's events reach the connection.
TEST_F(LiveRoomsTest, MessageAfterBindingReachesTheNewRoom) {
  WriteAgent("lead", "lead", "model: lead-model\n");
  server_.Dir().Write("teams/t/team.yaml", "name: T\nagents:\n  - boss\n\nskills:\n  []\n");
  WriteAgent("t/boss", "boss", "model: boss-model\nrole: master\n");
  ASSERT_OK(server_.Start());
  HttpClient http = server_.Client();
  Result<HttpResponse> created = http.Post("/api/rooms", R"({"name":"r","master":"lead"})");
  ASSERT_OK(created);
  ASSERT_EQ(created->Status, 201) << created->Body;
  Result<std::unique_ptr<WsClient>> ws = server_.Ws("r");
  ASSERT_OK(ws);
  ASSERT_TRUE(server_.WaitForConnections("r", 1));

  // The team's master speaks to the fake, not to its provider: the user approves that first.
  Result<HttpResponse> approved =
      http.Post("/api/teams/t/endpoints/approve", R"({"agent":"boss"})");
  ASSERT_OK(approved);
  ASSERT_EQ(approved->Status, 200) << approved->Body;
  Result<HttpResponse> bound = http.Put("/api/rooms/r/team", R"({"team":"t"})");
  ASSERT_OK(bound);
  ASSERT_EQ(bound->Status, 200) << bound->Body;
  Say(**ws, "hello", 1);
  EXPECT_EQ(model_.Requests()[0].Model(), "boss-model");
  EXPECT_EQ(model_.Requests()[0].LastUserMessage(), "hello");
  bool sawBoss = false;
  while (!sawBoss) {
    Result<std::string> text = (*ws)->Read();
    ASSERT_OK(text);
    nlohmann::json event = nlohmann::json::parse(*text, nullptr, false);
    sawBoss = event["type"] == "agent_message" && event["agent"] == "boss";
  }
  server_.Server().WaitIdle();
}

// Every room holds the server's one user: a saved name and profile reach the next message of a
// room loaded before the change, in its history and in its master's prompt.
TEST_F(LiveRoomsTest, SavedUserReachesTheNextMessage) {
  WriteAgent("lead", "lead", "");
  server_.Dir().Write("rooms/r/room.md", "---\nname: r\nmaster: lead\n---\n");
  ASSERT_OK(server_.Start());
  HttpClient http = server_.Client();
  Result<HttpResponse> config = http.Put("/api/user/config", R"({"name":"Grace"})");
  ASSERT_OK(config);
  ASSERT_EQ(config->Status, 200);
  Result<HttpResponse> profile = http.Put("/api/user/profile", R"({"content":"I review.\n"})");
  ASSERT_OK(profile);
  ASSERT_EQ(profile->Status, 200);

  Result<std::unique_ptr<WsClient>> ws = server_.Ws("r");
  ASSERT_OK(ws);
  Say(**ws, "hi", 1);
  const std::string prompt = model_.Requests()[0].SystemPrompt();
  EXPECT_NE(prompt.find("<user_info>\n  <name>Grace</name>\n  <description></description>\n"
                        "  <profile>\nI review.\n  </profile>\n</user_info>"),
            std::string::npos)
      << prompt;
  server_.Server().WaitIdle();
  const std::string history =
      server_.Dir().Read("rooms/r/history/" + LocalDate(NowSeconds()) + ".md");
  EXPECT_NE(history.find("] Grace** (user)\n\nhi\n"), std::string::npos) << history;
}

}  // namespace
}  // namespace corvane::testing

// Control of a running exchange through the real server: a stop from the room's socket or over
// REST, and the catch-up a browser receives when it connects while an exchange runs.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/fake_model_server.h"
#include "support/server_fixture.h"
#include "support/test_matchers.h"

namespace corvane::api {
namespace {

using testing::FakeModelServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::WsClient;

constexpr std::string_view kSummaryPrefix = "Based on this task: ";

// A reply of exactly `texts`, one part each; with `holdBefore` set, the part at that index waits
// until the fake is released or the client leaves.
Reply pieces(const std::vector<std::string>& texts, int holdBefore = -1) {
  std::vector<std::string> parts;
  for (const std::string& t : texts) parts.push_back(testing::ContentEvent(t));
  parts.push_back(testing::DoneEvent());
  Reply reply = testing::RawReply(parts);
  if (holdBefore >= 0) reply.Parts[holdBefore].Hold = true;
  return reply;
}

class ExchangeControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Dir().Write("agents/boss/AGENT.md",
                        "---\nname: Boss\nprovider: openai\nmodel: boss\n"
                        "base_url: " +
                            fake_.BaseURL() + "\n---\n");
    server_.Dir().Write("rooms/lab/room.md", "---\nname: lab\nmaster: boss\nmembers: []\n---\n");
    ASSERT_OK(server_.Start());
  }

  std::unique_ptr<WsClient> connect(size_t connections = 1) {
    Result<std::unique_ptr<WsClient>> ws = server_.Ws("lab");
    EXPECT_TRUE(ws.has_value()) << ws.error().Message;
    if (!ws) return nullptr;
    EXPECT_TRUE(server_.WaitForConnections("lab", connections));
    return std::move(*ws);
  }

  static void send(WsClient& ws, const nlohmann::json& message) {
    ASSERT_OK(ws.SendText(message.dump()));
  }
  static void say(WsClient& ws, std::string_view content) {
    send(ws, {{"type", "user_message"}, {"content", content}, {"user_name", "Ann"}});
  }

  // Reads events until one satisfies `last` (included).
  static std::vector<nlohmann::json> readUntil(
      WsClient& ws, const std::function<bool(const nlohmann::json&)>& last) {
    std::vector<nlohmann::json> out;
    for (;;) {
      Result<std::string> text = ws.Read();
      EXPECT_TRUE(text.has_value()) << text.error().Message;
      if (!text) return out;
      out.push_back(nlohmann::json::parse(*text));
      if (last(out.back())) return out;
    }
  }
  static bool isPending(const nlohmann::json& e) { return e.value("status", "") == "pending"; }

  // The agent_message text of `events`, concatenated.
  static std::string text(const std::vector<nlohmann::json>& events) {
    std::string out;
    for (const nlohmann::json& e : events) {
      if (e["type"] == "agent_message") out += e.value("content", "");
    }
    return out;
  }

  std::string historyDigest() const {
    static const std::regex clock(R"(\n\*\*\[\d\d:\d\d:\d\d\] )");
    return std::regex_replace(
        server_.Dir().Read("rooms/lab/history/" + LocalDate(NowSeconds()) + ".md"), clock, "|");
  }

  size_t summaryRequests() const {
    size_t n = 0;
    for (const RecordedRequest& r : fake_.Requests()) {
      if (r.LastUserMessage().starts_with(kSummaryPrefix)) ++n;
    }
    return n;
  }

  FakeModelServer fake_;
  testing::TestServer server_;
};

TEST_F(ExchangeControlTest, StopOnTheSocketEndsTheExchangeAndTheQueuedMessageRuns) {
  fake_.SetHandler([](const RecordedRequest& r) {
    std::string msg = r.LastUserMessage();
    if (msg.starts_with(kSummaryPrefix)) return pieces({"- s"});
    // "one" streams two pieces and would go on, but never before the client leaves.
    return msg == "one" ? pieces({"Thin", "king", " more"}, 2) : pieces({"reply two"});
  });
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  say(*ws, "one");
  readUntil(*ws, [](const nlohmann::json& e) { return e.value("content", "") == "king"; });
  say(*ws, "two");
  send(*ws, {{"type", "stop"}, {"content", "other members are ignored"}});
  std::vector<nlohmann::json> first = readUntil(*ws, isPending);
  std::vector<nlohmann::json> second = readUntil(*ws, isPending);
  server_.Server().WaitIdle();

  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[first.size() - 2],
            (nlohmann::json{{"type", "exchange_end"}, {"room_id", "lab"}, {"reason", "stopped"}}));
  EXPECT_EQ(text(second), "reply two");
  EXPECT_EQ(second[second.size() - 2]["reason"], "no_assignments");
  EXPECT_EQ(historyDigest(),
            "|Ann** (user)\n\none\n|Boss** (master)\n\nThinking\n\n*(stopped)*\n"
            "|Ann** (user)\n\ntwo\n|Boss** (master)\n\nreply two\n");
  EXPECT_EQ(summaryRequests(), 1u);  // For "two" only: a stopped exchange is not summed up.
  EXPECT_TRUE(fake_.WaitForIdle());
}

TEST_F(ExchangeControlTest, RestStopAnswers) {
  fake_.SetHandler([](const RecordedRequest& r) {
    if (r.LastUserMessage().starts_with(kSummaryPrefix)) return pieces({"- s"});
    return pieces({"start", " and the rest"}, 1);
  });
  testing::HttpClient http = server_.Client();
  struct Case {
    std::string_view Name;
    std::string Target;
    int Status;
    std::string Body;
  };
  const Case idle[] = {
      {"unknown room", "/api/rooms/nowhere/stop", 404, "{\"error\":\"room not found\"}\n"},
      {"idle room", "/api/rooms/lab/stop", 200, "{\"stopped\":false}\n"},
  };
  for (const Case& c : idle) {
    SCOPED_TRACE(c.Name);
    Result<testing::HttpResponse> answer = http.Post(c.Target, "");
    ASSERT_OK(answer);
    EXPECT_EQ(answer->Status, c.Status);
    EXPECT_EQ(answer->Body, c.Body);
  }

  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  say(*ws, "go");
  ASSERT_TRUE(fake_.WaitForHolding(1));
  // The first piece has reached the browser before the stop, so the partial reply is known.
  std::vector<nlohmann::json> events =
      readUntil(*ws, [](const nlohmann::json& e) { return e.value("content", "") == "start"; });
  // Another site's page cannot stop the room.
  Result<testing::HttpResponse> foreign =
      http.Post("/api/rooms/lab/stop", "", "application/json", {{"Origin", "http://evil.test"}});
  ASSERT_OK(foreign);
  EXPECT_EQ(foreign->Status, 403);
  Result<testing::HttpResponse> stopped = http.Post("/api/rooms/lab/stop", "");
  ASSERT_OK(stopped);
  EXPECT_EQ(stopped->Body, "{\"stopped\":true}\n");
  std::vector<nlohmann::json> end = readUntil(*ws, isPending);
  ASSERT_GE(end.size(), 2u);
  EXPECT_EQ(end[end.size() - 2]["reason"], "stopped");
  events.insert(events.end(), end.begin(), end.end());
  EXPECT_EQ(text(events), "start");
  server_.Server().WaitIdle();
  Result<testing::HttpResponse> again = http.Post("/api/rooms/lab/stop", "");
  ASSERT_OK(again);
  EXPECT_EQ(again->Body, "{\"stopped\":false}\n");
}

TEST_F(ExchangeControlTest, ABrowserJoiningMidStreamGetsEveryPieceOnce) {
  // Hundreds of pieces, twenty to a write, sent as fast as the fake can, so the second browser
  // registers while the fan-out is busy; the last piece waits until it has registered.
  constexpr int kPieces = 300;
  constexpr int kPerWrite = 20;
  std::vector<std::string> parts(1);
  std::string whole;
  for (int i = 0; i < kPieces; ++i) {
    const std::string piece = std::to_string(i) + ",";
    if (i % kPerWrite == 0 && i > 0) parts.emplace_back();
    parts.back() += testing::ContentEvent(piece);
    whole += piece;
  }
  parts.push_back(testing::ContentEvent("end"));
  parts.push_back(testing::DoneEvent());
  whole += "end";
  Reply stream = testing::RawReply(parts);
  stream.Parts[parts.size() - 2].Hold = true;
  fake_.SetHandler([stream](const RecordedRequest& r) {
    return r.LastUserMessage().starts_with(kSummaryPrefix) ? pieces({"- s"}) : stream;
  });
  std::unique_ptr<WsClient> first = connect();
  ASSERT_NE(first, nullptr);
  say(*first, "go");
  std::vector<nlohmann::json> a =
      readUntil(*first, [](const nlohmann::json& e) { return e["type"] == "agent_message"; });
  std::unique_ptr<WsClient> second = connect(2);
  ASSERT_NE(second, nullptr);
  fake_.ReleaseHolds();
  std::vector<nlohmann::json> rest = readUntil(*first, isPending);
  a.insert(a.end(), rest.begin(), rest.end());
  std::vector<nlohmann::json> b = readUntil(*second, isPending);
  server_.Server().WaitIdle();

  EXPECT_EQ(text(a), whole);
  EXPECT_EQ(text(b), whole);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0], (nlohmann::json{{"type", "catch_up"},
                                  {"room_id", "lab"},
                                  {"agent", "Ann"},
                                  {"role", "user"},
                                  {"content", "go"}}));
  std::vector<std::string> others;
  for (const nlohmann::json& e : b) {
    if (e["type"] != "agent_message") others.push_back(e["type"].get<std::string>());
  }
  EXPECT_EQ(others, (std::vector<std::string>{"catch_up", "room_status", "usage", "exchange_end",
                                              "room_status"}));

  // A browser joining an idle room gets nothing extra: its first event is the next exchange's.
  std::unique_ptr<WsClient> third = connect(3);
  ASSERT_NE(third, nullptr);
  say(*first, "again");
  std::vector<nlohmann::json> c = readUntil(*third, isPending);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0],
            (nlohmann::json{{"type", "room_status"}, {"room_id", "lab"}, {"status", "thinking"}}));
}

TEST_F(ExchangeControlTest, InterjectionJoinsTheRunningExchangeOrStartsOne) {
  fake_.SetHandler([](const RecordedRequest& r) {
    const std::string msg = r.LastUserMessage();
    if (msg.starts_with(kSummaryPrefix)) return pieces({"- s"});
    return msg == "go" ? pieces({"First", " answer"}, 1) : pieces({"ok"});
  });
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  say(*ws, "go");
  ASSERT_TRUE(fake_.WaitForHolding(1));
  send(*ws, {{"type", "interject"}, {"content", "more detail"}, {"user_name", "Ann"}});
  readUntil(*ws, [](const nlohmann::json& e) { return e["type"] == "interjection"; });
  fake_.ReleaseHolds();
  readUntil(*ws, isPending);
  // Into an idle room it is a message like any other.
  send(*ws, {{"type", "interject"}, {"content", "idle words"}, {"user_name", "Ann"}});
  readUntil(*ws, isPending);
  server_.Server().WaitIdle();

  std::vector<std::string> asked;
  for (const RecordedRequest& r : fake_.Requests()) {
    if (!r.LastUserMessage().starts_with(kSummaryPrefix)) asked.push_back(r.LastUserMessage());
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"go", "The user adds: more detail", "idle words"}));
  EXPECT_EQ(historyDigest(),
            "|Ann** (user)\n\ngo\n|Ann** (user)\n\nmore detail\n"
            "|Boss** (master)\n\nFirst answer\n|Boss** (master)\n\nok\n"
            "|Ann** (user)\n\nidle words\n|Boss** (master)\n\nok\n");
}

}  // namespace
}  // namespace corvane::api

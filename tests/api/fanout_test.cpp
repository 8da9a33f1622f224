/*
 * Checks how a room's events reach its connections and how they are written as text. The first
 * test runs a broadcasting thread against connections that join partway, then rebuilds from what
 * each one recorded how the catch-up and the live events fit together. The other tests compare
 * EventText with room::EventToJson, which serves as the reference, over events chosen for their
 * fields, escapes and order.
 */
#include "api/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

namespace corvane::api {
namespace {

// A connection that keeps every text it is sent.
class RecordingConnection : public http::WsConnection {
 public:
  // Stores a copy of the text, so the record does not depend on the shared string. The lock lets
  // the exchange thread and the test thread both deliver here.
  void Send(const std::shared_ptr<const std::string>& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.push_back(*text);
  }
  void SendAndClose(std::shared_ptr<const std::string> text) override { Send(text); }
  void Close() override {}
  // Returns a copy taken under the lock, so a caller can index it while further sends append to
  // the original.
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// The trailing comma keeps joined numbers apart: pieces 0, 1 and 2 merge into "0,1,2,", so a lost,
// doubled or swapped piece changes the merged string.
room::Event piece(int i) {
  return room::Event{.Type = std::string(room::kEventAgentMessage),
                     .RoomID = "lab",
                     .Agent = "Boss",
                     .Role = "master",
                     .Content = std::to_string(i) + ",",
                     .Streaming = true};
}

TEST(FanoutTest, AConnectionJoiningMidExchangeMissesNothingAndGetsNothingTwice) {
  // The exchange broadcasts as fast as it can while connections join: each must see, from its
  // catch-up and the live events together, every piece exactly once and in order.
  constexpr int kPieces = 20000;
  constexpr int kJoiners = 4;
  Fanout fanout;
  // Begun before the thread starts, so even the first piece falls within the exchange.
  fanout.BeginExchange("lab", room::Event{.RoomID = "lab", .Agent = "Ann", .Content = "go"});
  std::atomic<int> sent = 0;
  std::thread exchange([&] {
    for (int i = 0; i < kPieces; ++i) {
      fanout.Broadcast("lab", piece(i));
      // Stored after Broadcast returns, so a value of n means pieces 0 to n-1 have been broadcast.
      // Relaxed order is enough because the counter only paces the joins.
      sent.store(i + 1, std::memory_order_relaxed);
    }
  });
  std::vector<std::shared_ptr<RecordingConnection>> joiners;
  for (int j = 0; j < kJoiners; ++j) {
    // Gives thresholds of 1, 2501, 5001 and 7501 pieces. The 1 added at the end makes sure that
    // even the first joiner has something to catch up on, so its second text is a merged event.
    const int after = kPieces / 2 / kJoiners * j + 1;
    ASSERT_TRUE(testing::WaitUntil([&] { return sent.load() >= after; }));
    joiners.push_back(std::make_shared<RecordingConnection>());
    fanout.Add("lab", joiners.back());
  }
  // All broadcasting is over after the join, so the recorded lists checked below no longer grow.
  exchange.join();
  fanout.EndExchange("lab");

  // Each joiner got the start, one event merging the pieces sent before it joined, then every
  // later piece as it was broadcast.
  for (int j = 0; j < kJoiners; ++j) {
    SCOPED_TRACE(j);
    std::vector<std::string> texts = joiners[j]->Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(texts[0])["type"], "catch_up");
    const std::string merged = nlohmann::json::parse(texts[1])["content"];
    std::string want;
    // Adds pieces until the length of the merged text is reached, which leaves in next the number
    // of pieces merged. For "0,1,2," the loop stops at six characters with next at 3, the first
    // piece expected live.
    int next = 0;
    while (want.size() < merged.size()) want += piece(next++).Content;
    ASSERT_EQ(merged, want);
    // Two catch-up texts plus one text for each remaining piece: if 2501 were merged, 17499 live
    // events follow and the total is 17501.
    ASSERT_EQ(texts.size(), 2u + (kPieces - next));
    for (size_t i = 2; i < texts.size(); ++i, ++next) {
      ASSERT_EQ(texts[i], R"({"type":"agent_message","room_id":"lab","agent":"Boss","role":)"
                          R"("master","content":")" +
                              std::to_string(next) + R"(,","streaming":true})")
          << "event " << i;
    }
  }

  // Once the exchange has ended, a connection that joins receives nothing but what comes next.
  auto late = std::make_shared<RecordingConnection>();
  fanout.Add("lab", late);
  EXPECT_TRUE(late->Texts().empty());
  fanout.Broadcast("lab", piece(0));
  EXPECT_EQ(late->Texts().size(), 1u);
}

TEST(EventTextTest, WritesWhatTheJsonTreeWrites) {
  room::Event all{.Type = "task_assign",
                  .RoomID = "lab",
                  .Agent = "a",
                  .Role = "member",
                  .Content = "c",
                  .Streaming = true,
                  .From = "f",
                  .To = "t",
                  .Task = "k",
                  .Feedback = "fb",
                  .Status = "working",
                  .ActiveAgent = "aa",
                  .Action = "ac",
                  .Filename = "n.md",
                  .Reason = "done"};
  room::Event usage{.Type = "usage", .RoomID = "lab", .Agent = "Boss", .Role = "master"};
  // The key "type" collides with the event's own field, so the two writers must settle the clash
  // alike; the number checks a value that is not a string.
  usage.Extra = nlohmann::ordered_json{{"time", "12:00"}, {"type", "overridden"}, {"cost", 1.5}};
  room::Event nullExtra = piece(1);
  nullExtra.Extra = nullptr;
  // Beyond plain events, the list holds an empty one, control characters, characters of two to
  // four UTF-8 bytes, malformed UTF-8, and a long plain run that ends in a quote. The zero byte is
  // appended as a char because inside the literal it would end the string.
  const std::vector<room::Event> events = {
      piece(7),
      room::Event{.Type = "agent_message", .RoomID = "lab", .Agent = "Boss", .Role = "master"},
      room::Event{},
      all,
      usage,
      nullExtra,
      room::Event{.Type = "agent_message",
                  .RoomID = "l\"a\\b/",
                  .Content = std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f ") + '\0' +
                             "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                  .Streaming = true},
      room::Event{
          .Type = "agent_message", .RoomID = "lab", .Content = "bad \xC3( \xED\xA0\x80 \xFF"},
      room::Event{
          .Type = "agent_message", .RoomID = "lab", .Content = std::string(5000, 'x') + "\""},
  };
  for (const room::Event& event : events) {
    SCOPED_TRACE(room::EventToJson(event));
    EXPECT_EQ(EventText(event), room::EventToJson(event));
  }
}

// A streamed piece is written from the text before its content that the last piece left: each
// change of room, agent or role must write that text anew.
TEST(EventTextTest, PiecesOfChangingRepliesWriteWhatTheJsonTreeWrites) {
  auto streamed = [](std::string room, std::string agent, std::string role, std::string content) {
    return room::Event{.Type = std::string(room::kEventAgentMessage),
                       .RoomID = std::move(room),
                       .Agent = std::move(agent),
                       .Role = std::move(role),
                       .Content = std::move(content),
                       .Streaming = true};
  };
  room::Event assigned = streamed("lab", "Boss", "master", "x");
  // Same room, agent and role as the pieces listed before it, but with a further field, so its
  // text differs outside the content too.
  assigned.To = "coder";
  room::Event withExtra = streamed("lab", "Boss", "master", "x");
  withExtra.Extra = nlohmann::ordered_json{{"content", "other"}};
  // The order matters: the first two pieces share everything but content, then role, agent and
  // room change one at a time, and agent and role become empty. The plain piece at the end follows
  // two with additional fields and must show no trace of them.
  const std::vector<room::Event> events = {
      streamed("lab", "Boss", "master", "Hel"),
      streamed("lab", "Boss", "master", "lo \"there\"\n"),
      streamed("lab", "Boss", "member", "a"),
      streamed("lab", "coder", "member", "b"),
      streamed("lab2", "coder", "member", "c"),
      streamed("lab2", "", "member", "d"),
      streamed("lab2", "", "", "e"),
      streamed("l\"a\\b",
               "c\x01"
               "der",
               "member", "f"),
      streamed("lab", "Boss", "master", "bad \xC3( \xFF"),
      streamed("lab", "Boss", "master", ""),  // The empty piece that ends a reply.
      assigned,
      withExtra,
      streamed("lab", "Boss", "master", "caf\xC3\xA9"),
  };
  for (const room::Event& event : events) {
    SCOPED_TRACE(room::EventToJson(event));
    EXPECT_EQ(EventText(event), room::EventToJson(event));
  }
}

}  // namespace
}  // namespace corvane::api

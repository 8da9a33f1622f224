/*
 * Feeds room events into an ExchangeLog and compares the JSON texts that Texts() hands back. Small
 * builders supply the streamed pieces, the statuses and the opening user event both tests start
 * from. The first test pins the exact texts of a short exchange, where neighbouring pieces of one
 * reply merge. The second runs far past a small byte limit and checks that superseded events are
 * gone while each agent's text is still complete.
 */
#include "api/catch_up.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::api {
namespace {

room::Event piece(std::string agent, std::string role, std::string text) {
  return room::Event{.Type = std::string(room::kEventAgentMessage),
                     .RoomID = "lab",
                     .Agent = std::move(agent),
                     .Role = std::move(role),
                     .Content = std::move(text),
                     .Streaming = true};
}

room::Event status(std::string value) {
  return room::Event{
      .Type = std::string(room::kEventRoomStatus), .RoomID = "lab", .Status = std::move(value)};
}

room::Event start() {
  return room::Event{.RoomID = "lab", .Agent = "Ann", .Role = "user", .Content = "go"};
}

// The elements of Texts() are dereferenced here, so tests compare the strings themselves and not
// pointers.
std::vector<std::string> texts(const ExchangeLog& log) {
  std::vector<std::string> out;
  for (const auto& t : log.Texts()) out.push_back(*t);
  return out;
}

TEST(ExchangeLogTest, ConsecutivePiecesOfOneReplyMerge) {
  ExchangeLog log(start());
  log.Record(status("thinking"));
  log.Record(piece("Boss", "master", "Hel"));
  // An empty piece neither becomes an event nor splits the reply: "Hel", "" and "lo" come out as
  // one "Hello".
  log.Record(piece("Boss", "master", ""));
  log.Record(piece("Boss", "master", "lo"));
  log.Record(status("working"));  // A status between two pieces keeps them apart.
  log.Record(piece("Boss", "master", "!"));
  log.Record(piece("writer", "member", "a"));
  log.Record(piece("writer", "member", "b"));
  // start() sets no Type, yet its event has to come out first, as a catch_up.
  EXPECT_EQ(
      texts(log),
      (std::vector<std::string>{
          R"({"type":"catch_up","room_id":"lab","agent":"Ann","role":"user","content":"go"})",
          R"({"type":"room_status","room_id":"lab","status":"thinking"})",
          R"({"type":"agent_message","room_id":"lab","agent":"Boss","role":"master","content":"Hello","streaming":true})",
          R"({"type":"room_status","room_id":"lab","status":"working"})",
          R"({"type":"agent_message","room_id":"lab","agent":"Boss","role":"master","content":"!","streaming":true})",
          R"({"type":"agent_message","room_id":"lab","agent":"writer","role":"member","content":"ab","streaming":true})",
      }));
}

TEST(ExchangeLogTest, PastTheLimitSupersededEventsGoAndTheTextStays) {
  constexpr std::size_t kLimit = 4096;
  ExchangeLog log(start(), kLimit);
  std::string boss;
  std::string writer;
  for (int i = 0; i < 200; ++i) {
    log.Record(status(i % 2 == 0 ? "working" : "thinking"));
    const std::string a = "boss " + std::to_string(i) + ";";
    const std::string b = "writer " + std::to_string(i) + ";";
    log.Record(piece("Boss", "master", a));
    log.Record(piece("writer", "member", b));
    // 200 files of 100 bytes make 20,000 bytes of content alone, so the 4096 byte limit is
    // certainly passed.
    log.Record(room::Event{.Type = std::string(room::kEventWorkspaceFile),
                           .RoomID = "lab",
                           .Content = std::string(100, 'x'),
                           .Filename = "w.md"});
    log.Record(room::Event{
        .Type = std::string(room::kEventTasksUpdate), .RoomID = "lab", .Content = "# " + a});
    boss += a;
    writer += b;
  }
  std::string gotBoss;
  std::string gotWriter;
  int statuses = 0;
  int tasks = 0;
  for (const auto& t : log.Texts()) {
    nlohmann::json e = nlohmann::json::parse(*t);
    // Text is gathered per agent, so the check holds however the log has merged or interleaved the
    // pieces.
    if (e["type"] == "agent_message") (e["agent"] == "Boss" ? gotBoss : gotWriter) += e["content"];
    if (e["type"] == "room_status") ++statuses;
    if (e["type"] == "tasks_update") {
      ++tasks;
      // The last round has i = 199, so only that round's task list may be left.
      EXPECT_EQ(e["content"], "# boss 199;");
    }
    if (e["type"] == "workspace_file") EXPECT_FALSE(e.contains("content"));
  }
  EXPECT_EQ(gotBoss, boss);
  EXPECT_EQ(gotWriter, writer);
  EXPECT_EQ(statuses, 1);
  EXPECT_EQ(tasks, 1);
  // What stays is the text and a small event per hand-over.
  EXPECT_LT(log.Bytes(), boss.size() + writer.size() + 200 * 3 * 128);
}

}  // namespace
}  // namespace corvane::api

// What the room's model calls leave behind: usage records and events, retry events, the marks
// of a cut reply, and the failure of an empty one.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "room/room.h"
#include "room/room_testing.h"
#include "room/usage_log.h"
#include "support/clock.h"
#include "support/fake_model_server.h"
#include "support/test_matchers.h"

namespace corvane::room {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeModelServer;
using testing::Reply;
using testing::StreamReply;

// A streamed reply whose service reports `prompt` and `completion` tokens.
Reply withUsage(std::vector<std::string> pieces, int64_t prompt, int64_t completion) {
  // The usage event goes in just before the last part instead of after it, so the reply still ends
  // with the part StreamReply put there.
  Reply reply = StreamReply(std::move(pieces));
  reply.Parts.insert(reply.Parts.end() - 1,
                     {testing::UsageEvent(testing::UsageObject(prompt, completion))});
  return reply;
}

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The boss has prices; the writer has none.
    tree_.Dir().Write("agents/boss/AGENT.md",
                      "---\nname: Boss\nprovider: openai\nmodel: boss-model\nbase_url: " +
                          fake_.BaseURL() + "\nprice_input: 0.27\nprice_output: 1.10\n---\n");
    tree_.AddAgent("writer", "Writer Agent", "writes docs", "writer-model");
    tree_.AddRoom("lab", "Lab", "boss", {"writer"});
  }

  // A given hook replaces the log's own, so log_ stays empty unless that hook passes the events
  // on, as the stopping test's hook does through `inner`.
  std::shared_ptr<Room> load(Room::BroadcastHook hook = nullptr) {
    Result<std::shared_ptr<Room>> room =
        Room::Load(tree_.RoomDir("lab"), tree_.AgentsDir(), tree_.SkillsDir(),
                   {.Broadcast = hook ? hook : log_.Hook(), .Background = background_.Starter()});
    EXPECT_TRUE(room.has_value()) << room.error().Message;
    if (!room) return nullptr;
    return *room;
  }

  // Waits for the background work before returning, because the memory summary runs there after
  // HandleUserMessage is done. Without the wait, the summary's record and event could still be
  // missing when a test looks.
  Result<void> run(std::stop_token ctx = {}, Room::BroadcastHook hook = nullptr) {
    std::shared_ptr<Room> room = load(std::move(hook));
    if (room == nullptr) return MakeError("the room did not load");
    Result<void> result = room->HandleUserMessage(ctx, "Ann", "go");
    background_.Wait();
    return result;
  }

  // The lines of this month's usage file, parsed, members in their order.
  std::vector<ordered_json> records() const {
    // Relies on a newline after each record, the last one included, so that end + 1 is the start
    // of the next. A file that was never written reads as "<missing>", which is not JSON, so the
    // parse throws and the test fails.
    std::vector<ordered_json> out;
    const std::string text =
        tree_.Dir().Read("rooms/lab/usage/" + LocalMonth(NowSeconds()) + ".jsonl");
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      out.push_back(ordered_json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  std::vector<Event> eventsOf(std::string_view type) const {
    std::vector<Event> out;
    for (const Event& e : log_.Events()) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }

  std::string history() const {
    return tree_.Dir().Read("rooms/lab/history/" + LocalDate(NowSeconds()) + ".md");
  }

  // Must be declared before tree_: members are initialised in the order of declaration, and tree_
  // takes the server's address from this one.
  FakeModelServer fake_;
  testing::RoomTree tree_{fake_.BaseURL()};
  testing::EventLog log_;
  testing::BackgroundTracker background_;
};

TEST_F(CallsTest, EveryCallLeavesOneRecord) {
  // Replies are queued per model, so the writer's can be queued last though it is asked second.
  // The boss model's three go to the assignment, the closing reply and the memory summary, in that
  // order.
  fake_.QueueReply("boss-model", withUsage({"ASSIGN:writer:draft"}, 1'000'000, 1000));
  fake_.QueueReply("boss-model", withUsage({"DONE: ok"}, 2000, 10));
  fake_.QueueReply("boss-model", withUsage({"- learned"}, 3000, 20));
  fake_.QueueReply("writer-model", StreamReply({"draft text"}));
  ASSERT_OK(run());

  const std::vector<ordered_json> lines = records();
  ASSERT_EQ(lines.size(), 4u);
  // Prices are per million tokens: the first call costs 1,000,000 x 0.27 / 1M + 1000 x 1.10 / 1M =
  // 0.27 + 0.0011 = 0.2711. The writer's "draft text" is 10 bytes, and 10 / 4 rounded up gives its
  // 3 completion tokens.
  struct Want {
    std::string Agent, Role;
    int64_t Prompt, Completion;
    bool Estimated;
    std::optional<double> Cost;
  };
  // "writer" gave no usage: its figures are estimated, and it has no price.
  const std::vector<Want> wants = {
      {"Boss", "master", 1'000'000, 1000, false, 0.2711},
      {"writer", "member", 0, 3, true, std::nullopt},
      {"Boss", "master", 2000, 10, false, 0.000551},
      {"Boss", "summary", 3000, 20, false, 0.000832},
  };
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i);
    const ordered_json& line = lines[i];
    EXPECT_EQ(line["agent"], wants[i].Agent);
    EXPECT_EQ(line["role"], wants[i].Role);
    EXPECT_EQ(line["provider"], "openai");
    EXPECT_EQ(line["outcome"], "ok");
    EXPECT_EQ(line["attempts"], 1);
    EXPECT_EQ(line["estimated"], wants[i].Estimated);
    EXPECT_EQ(line["completion_tokens"], wants[i].Completion);
    // An estimated prompt count depends on the length of the whole prompt, so the 0 in the
    // writer's row is not compared.
    if (!wants[i].Estimated) {
      EXPECT_EQ(line["prompt_tokens"], wants[i].Prompt);
    }
    // A call without a price has no cost member at all, rather than a 0 that would read as free.
    EXPECT_EQ(line.contains("cost"), wants[i].Cost.has_value());
    if (wants[i].Cost) {
      EXPECT_EQ(line["cost"].get<double>(), *wants[i].Cost);
    }
    EXPECT_TRUE(line.contains("first_piece_ms"));
    EXPECT_TRUE(line.contains("duration_ms"));
  }

  // Each call's figures went to the browsers too, the summary's included: the record's members
  // in their order, with agent and role where every event carries them.
  const std::vector<Event> usage = eventsOf("usage");
  ASSERT_EQ(usage.size(), lines.size());
  for (size_t i = 0; i < usage.size(); ++i) {
    SCOPED_TRACE(i);
    // ordered_json compares members in sequence, so this checks their order as well as their
    // values. agent and role are placed first by hand and skipped in the loop below, or they would
    // be looked for in the record's position.
    ordered_json want = {{"type", "usage"},
                         {"room_id", "Lab"},
                         {"agent", lines[i]["agent"]},
                         {"role", lines[i]["role"]}};
    for (const auto& [key, value] : lines[i].items()) {
      if (key != "agent" && key != "role") want[key] = value;
    }
    EXPECT_EQ(ordered_json::parse(EventToJson(usage[i])), want);
  }
}

TEST_F(CallsTest, WaitsBeforeARetryAreAnnounced) {
  // The "0" asks for a wait of no seconds, which keeps the test fast and gives the event its
  // wait_ms of 0.
  fake_.QueueReply("boss-model", testing::RetryAfterReply(429, "slow down", "0"));
  fake_.QueueReply("boss-model", StreamReply({"fine"}));
  fake_.QueueReply("boss-model", StreamReply({"- s"}));
  ASSERT_OK(run());
  const std::vector<Event> retries = eventsOf("retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(EventToJson(retries[0]),
            R"x({"type":"retry","room_id":"Lab","agent":"Boss","role":"master",)x"
            R"x("content":"openai answered 429 (rate limited); trying again in 0 s (attempt 2 )x"
            R"x(of 4)","attempt":2,"max_attempts":4,"wait_ms":0})x");
  // The refused try and the good one share a single record that counts both, instead of leaving
  // two records.
  EXPECT_EQ(records().at(0)["attempts"], 2);
}

TEST_F(CallsTest, ACutReplyIsMarkedInTheHistoryAndItsRecord) {
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:writer:draft"}));
  fake_.QueueReply("boss-model", StreamReply({"DONE: ok"}));
  fake_.QueueReply("boss-model", StreamReply({"- s"}));
  // The writer is the second call of the exchange, so its record is at(1) below; the master's
  // request that carries its result is at(2).
  fake_.QueueReply("writer-model", testing::CutReply({"half a ", "draft"}));
  ASSERT_OK(run());
  EXPECT_NE(history().find("writer** (member)\n\nhalf a draft\n\n*(cut off)*\n"), std::string::npos)
      << history();
  EXPECT_EQ(records().at(1)["outcome"], "cut");
  // The master still gets what the member wrote.
  EXPECT_EQ(fake_.Requests().at(2).LastUserMessage().find("[writer] half a draft\n"),
            std::string("Team results:\n").size());
}

TEST_F(CallsTest, AnEmptyReplyIsAFailureNotAnAnswer) {
  // The reply holds a keep-alive comment and the end mark but no text. That must fail the
  // exchange, since an empty answer would otherwise enter the history as the master's words.
  fake_.QueueReply("boss-model", testing::RawReply({": keep-alive\n\n", testing::DoneEvent()}));
  Result<void> result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message, "llm stream: empty reply");
  const std::vector<Event> errors = eventsOf("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Content, "llm stream: empty reply");
  EXPECT_EQ(history().find("(master)"), std::string::npos);
  EXPECT_EQ(records().at(0)["outcome"], "error");
  // The failed call's figures come before the error that ends the exchange.
  const std::vector<Event> events = log_.Events();
  // The last three events are the call's usage, the error and exchange_end, hence the offset of 3
  // below.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3].Type, "usage");
  EXPECT_EQ(events[events.size() - 3].Extra["outcome"], "error");
}

TEST_F(CallsTest, AStoppedCallIsRecordedAsStopped) {
  Reply held = StreamReply({"Thinking", " more"});
  // Part 0 is the role chunk, part 1 "Thinking" and part 2 " more". Holding part 2 keeps the reply
  // from finishing before the hook has asked for the stop.
  held.Parts[2].Hold = true;
  fake_.QueueReply("boss-model", held);
  std::stop_source stop;
  // The event is logged before the stop is requested, so the log also holds the piece that set it
  // off. The hook keeps a reference to `stop`, which must therefore live until the run is over.
  Room::BroadcastHook hook = [this, &stop, inner = log_.Hook()](const Event& event) {
    inner(event);
    if (event.Type == kEventAgentMessage && event.Content == "Thinking") stop.request_stop();
  };
  // A stopped exchange is a success for the caller; only the record's outcome tells it apart from
  // a finished one.
  ASSERT_OK(run(stop.get_token(), hook));
  EXPECT_EQ(records().at(0)["outcome"], "stopped");
}

}  // namespace
}  // namespace corvane::room

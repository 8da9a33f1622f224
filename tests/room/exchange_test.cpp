// The exchange of one user message, against the fake model service.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "room/room.h"
#include "room/room_testing.h"
#include "support/clock.h"
#include "support/fake_model_server.h"
#include "support/fs.h"
#include "support/test_matchers.h"

namespace corvane::room {
namespace {

using testing::ErrorReply;
using testing::FakeModelServer;
using testing::RecordedRequest;
using testing::StreamReply;

// Compared byte for byte with the end of the master's system prompt, so a change to the prompt's
// wording must be made here too. The leading blank line parts it from the block before it.
constexpr std::string_view kInstruction =
    "\n\nYou are the master of this team. When you need a team member to do something, output a "
    "line like: ASSIGN:<member_name>:<task description>. When you are done reviewing and "
    "satisfied, output DONE:<summary>.";
// Follows the last line of the team results. That line ends with its own newline, so the newline
// here makes a blank line between the results and the request.
constexpr std::string_view kClosing =
    "\nPlease review. If satisfied output DONE:<summary>, otherwise output ASSIGN instructions "
    "for revisions.";

// Gives an empty string for n = 0. It spells out runs of the same event line in the expected
// summaries.
std::string repeat(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

class ExchangeTest : public ::testing::Test {
 protected:
  // Only the agents and the skill are made here. The room itself is written by load(), so that a
  // test can choose its master and members first.
  void SetUp() override {
    tree_.AddAgent("boss", "Boss", "leads the team", "boss-model", "You are the boss.");
    tree_.AddAgent("writer", "Writer Agent", "writes docs", "writer-model", "You write.");
    tree_.AddAgent("coder", "Coder", "writes code", "coder-model");
    tree_.AddSkill("review", "Review", "Checks code");
  }

  // Loads room "lab"; its events go to `hook`, or to log_ when none is given.
  std::shared_ptr<Room> load(std::string_view master = "boss",
                             std::vector<std::string> members = {"writer", "coder"},
                             Room::BroadcastHook hook = nullptr) {
    // Writes the room before loading it, so the arguments take effect on each call. An empty
    // master gives a room that loads but cannot run an exchange, and a null hook sends the events
    // to log_.
    tree_.AddRoom("lab", "Lab", master, members);
    Result<std::shared_ptr<Room>> room =
        Room::Load(tree_.RoomDir("lab"), tree_.AgentsDir(), tree_.SkillsDir(),
                   {.User = user_,
                    .Broadcast = hook ? hook : log_.Hook(),
                    .Background = background_.Starter()});
    EXPECT_TRUE(room.has_value()) << room.error().Message;
    // The failed expectation above does not end the test, so callers get nullptr and must check it
    // before they use the room.
    if (!room) return nullptr;
    return *room;
  }

  // Loads the room, runs one exchange of Ann's message "go" and waits for its background work.
  Result<void> runExchange() {
    std::shared_ptr<Room> room = load();
    if (room == nullptr) return MakeError("the room did not load");
    Result<void> result = room->HandleUserMessage(std::stop_token{}, "Ann", "go");
    // The memory summary runs in the background after HandleUserMessage has returned. Waiting here
    // lets a test count requests and events without racing against it.
    background_.Wait();
    return result;
  }

  // Keeps the order in which the server got the requests, so index 0 is the model's first call.
  // For the master's model, the memory summary's request comes after the replies of its exchange.
  std::vector<RecordedRequest> requestsFor(std::string_view model) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : fake_.Requests()) {
      if (r.Model() == model) out.push_back(r);
    }
    return out;
  }

  std::string history() const {
    return tree_.Dir().Read("rooms/lab/history/" + LocalDate(NowSeconds()) + ".md");
  }

  // The history entries' headings and contents without the clock, one "name (role): content"
  // line each.
  std::string historyDigest() const {
    // An entry starts with a newline, "**[", the clock and "] ". The digest keeps what follows up
    // to the next heading: an entry with the clock taken out reads "Ann** (user)\n\ngo\n". The
    // closing "**" of the name stays in, which is why the expected texts show it.
    std::string text = history();
    std::string out;
    size_t pos = 0;
    while ((pos = text.find("\n**[", pos)) != std::string::npos) {
      size_t close = text.find("] ", pos);
      // Searches from pos + 1, since a search from pos would find this entry's own heading again
      // and give an end before its text.
      size_t end = text.find("\n**[", pos + 1);
      std::string entry =
          text.substr(close + 2, (end == std::string::npos ? text.size() : end) - close - 2);
      out += entry;
      // Going on from the clock's end is enough to get past this heading, and it cannot skip the
      // next one.
      pos = close;
    }
    return out;
  }

  // One "role|content" line per message, so a whole conversation compares as a single string. Both
  // members must be strings, or get throws.
  static std::string messages(const RecordedRequest& r) {
    std::string out;
    for (const auto& m : r.Json["messages"]) {
      out += m["role"].get<std::string>() + "|" + m["content"].get<std::string>() + "\n";
    }
    return out;
  }

  // Declared before tree_, whose initialiser asks it for its address.
  FakeModelServer fake_;
  testing::RoomTree tree_{fake_.BaseURL()};
  testing::EventLog log_;
  testing::BackgroundTracker background_;
  // Must be set before load() is called, and the user must outlive the room. Null loads the room
  // without a user.
  const user::User* user_ = nullptr;  // The user rooms are loaded with.
};

TEST_F(ExchangeTest, OneIterationWithMember) {
  // The boss model answers three times in this order: the plan with one assignment, the closing
  // reply, and the memory summary. The writer has a queue of its own.
  fake_.QueueReply("boss-model", StreamReply({"Plan:\n", "ASSIGN:writer:draft docs\n"}));
  fake_.QueueReply("boss-model", StreamReply({"DONE: ", "all good"}));
  fake_.QueueReply("boss-model", StreamReply({"- keep docs short"}));
  fake_.QueueReply("writer-model", StreamReply({"# Draft\n", "Body"}));
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);

  ASSERT_OK(room->HandleUserMessage(std::stop_token{}, "Ann", "write the docs"));
  // Without this wait the summary's usage line and the third boss request checked below might not
  // be there yet.
  background_.Wait();

  EXPECT_EQ(log_.Summary(),
            // Each reply: the role chunk and the finish chunk carry empty pieces around the two
            // pieces of text, then the call's figures. The memory summary's figures come last.
            "room_status thinking\n" + repeat("agent_message master:Boss\n", 4) +
                "usage master:Boss\n"
                "room_status working\n"
                "task_assign writer\n" +
                repeat("agent_message member:writer\n", 4) +
                "usage member:writer\n"
                "workspace_file\n"
                "room_status thinking\n"
                "tasks_update\n" +
                repeat("agent_message master:Boss\n", 4) +
                "usage master:Boss\n"
                "exchange_end\nroom_status pending\n"
                "usage summary:Boss\n");
  // The indexes below follow the summary above: 0 is thinking, 1 to 4 the master's pieces, 5 its
  // usage, 6 working, 7 the assignment, 8 to 11 the member's pieces, 12 its usage, 13 the file, 14
  // thinking and 15 the tasks. One more event near the start moves them all.
  std::vector<Event> events = log_.Events();
  EXPECT_EQ(log_.Text("Boss"), "Plan:\nASSIGN:writer:draft docs\nDONE: all good");
  EXPECT_EQ(log_.Text("writer"), "# Draft\nBody");
  const Event& working = events[6];
  EXPECT_EQ(working.ActiveAgent, "Writer Agent");  // The member's configured name.
  EXPECT_EQ(working.Action, "draft docs");
  const Event& assign = events[7];
  EXPECT_EQ(assign.From, "Boss");
  EXPECT_EQ(assign.To, "writer");
  EXPECT_EQ(assign.Task, "draft docs");
  const Event& file = events[13];
  ASSERT_TRUE(file.Filename.starts_with("writer-")) << file.Filename;
  EXPECT_EQ(file.Content, "# Draft\nBody");
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/workspace/" + file.Filename), "# Draft\nBody");
  // The box stays open even though the member has delivered: the file lists what was handed out,
  // not what is finished.
  EXPECT_EQ(events[15].Content, "# Tasks\n\n- [ ] [writer] draft docs\n");
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/tasks.md"), "# Tasks\n\n- [ ] [writer] draft docs\n");
  for (const Event& e : events) EXPECT_EQ(e.RoomID, "Lab");
  EXPECT_EQ(room->Status(), "pending");

  // The member's conversation: its own prompt (soul and skills) and the task alone.
  std::vector<RecordedRequest> writer = requestsFor("writer-model");
  // A single request shows that the member is asked once per assignment. Its messages hold neither
  // the user's own words nor the master's plan, so a task must make sense without them.
  ASSERT_EQ(writer.size(), 1u);
  EXPECT_EQ(messages(writer[0]),
            "system|You write.\n\n<available_skills>\n  <skill>\n    <name>Review</name>\n    "
            "<description>Checks code</description>\n    <location>" +
                tree_.SkillsDir() +
                "/review/SKILL.md</location>\n  </skill>\n</available_skills>\nuser|draft docs\n");

  // The second master request: system, user, assistant, results.
  std::vector<RecordedRequest> boss = requestsFor("boss-model");
  // Two replies and the summary request. The second one repeats the conversation so far, because
  // the service is sent the full list of messages with each call.
  ASSERT_EQ(boss.size(), 3u);
  const auto& second = boss[1].Json["messages"];
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0]["role"], "system");
  EXPECT_EQ(second[1], (nlohmann::json{{"role", "user"}, {"content", "write the docs"}}));
  EXPECT_EQ(second[2], (nlohmann::json{{"role", "assistant"},
                                       {"content", "Plan:\nASSIGN:writer:draft docs\n"}}));
  EXPECT_EQ(second[3]["role"], "user");
  // Each result is "[name] ", the reply and a newline; the closing request follows with the
  // newline it starts with.
  EXPECT_EQ(second[3]["content"],
            "Team results:\n[writer] # Draft\nBody\n" + std::string(kClosing));

  // The master's first entry ends with two newlines, one from the reply itself and one from the
  // entry. The memory summary leaves no entry here.
  EXPECT_EQ(historyDigest(),
            "Ann** (user)\n\nwrite the docs\n"
            "Boss** (master)\n\nPlan:\nASSIGN:writer:draft docs\n\n"
            "writer** (member)\n\n# Draft\nBody\n"
            "Boss** (master)\n\nDONE: all good\n");
}

TEST_F(ExchangeTest, MasterPromptAndMemoryRoundTrip) {
  user::Config cfg;
  cfg.Name = "Ann";
  cfg.Description = "an engineer";
  // The room gets a pointer to this local user through user_. It is declared before the room, so
  // it is destroyed after it.
  user::User user(cfg, "likes tea\n", tree_.Dir().Join("users/default"));
  // Two exchanges of two calls each: reply and summary, then reply and summary. A changed number
  // of calls would shift later replies to the wrong request.
  fake_.QueueReply("boss-model", StreamReply({"Nothing to assign."}));
  fake_.QueueReply("boss-model", StreamReply({"- be brief"}));
  fake_.QueueReply("boss-model", StreamReply({"Again nothing."}));
  fake_.QueueReply("boss-model", StreamReply({""}));  // An empty summary: nothing written.
  user_ = &user;
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);

  ASSERT_OK(room->HandleUserMessage(std::stop_token{}, "Ann", "say \"hi\""));
  background_.Wait();

  const std::string userXML =
      "<user_info>\n  <name>Ann</name>\n  <description>an engineer</description>\n  "
      "<profile>\nlikes tea\n  </profile>\n</user_info>";
  const std::string teamXML =
      "<team_members>\n  <member>\n    <name>writer</name>\n    <description>writes docs"
      "</description>\n  </member>\n  <member>\n    <name>coder</name>\n    <description>writes "
      "code</description>\n  </member>\n</team_members>";
  const std::string skillsXML =
      "<available_skills>\n  <skill>\n    <name>Review</name>\n    <description>Checks code"
      "</description>\n    <location>" +
      tree_.SkillsDir() + "/review/SKILL.md</location>\n  </skill>\n</available_skills>";
  // The parts come in a fixed order, user, team, skills, with a blank line between them. The
  // agent's own text goes before them and the instruction after.
  const std::string extra = userXML + "\n\n" + teamXML + "\n\n" + skillsXML;
  std::vector<RecordedRequest> boss = requestsFor("boss-model");
  ASSERT_EQ(boss.size(), 2u);
  EXPECT_EQ(boss[0].SystemPrompt(), "You are the boss.\n\n" + extra + std::string(kInstruction));
  // One exchange without assignments is one master call: then the summary request.
  EXPECT_EQ(boss[1].LastUserMessage(),
            "Based on this task: \"say \\\"hi\\\"\"\nSummarize key learnings and patterns in 3-5 "
            "bullet points for future reference. Be concise.");
  // System prompt, user message, master reply and the summary request: the summary goes on from
  // the exchange's own conversation.
  EXPECT_EQ(boss[1].Json["messages"].size(), 4u);
  // Read gives "<missing>" for a file that does not exist. An exchange without assignments must
  // not create the tasks file.
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/tasks.md"), "<missing>");

  const std::string entry =
      "\n## " + LocalDate(NowSeconds()) + " \u2014 say \"hi\"\n\n- be brief\n";
  const std::string memoryFile = "agents/boss/memory/" + LocalMonth(NowSeconds()) + ".md";
  EXPECT_EQ(tree_.Dir().Read(memoryFile), entry);

  // The next exchange reads the memory back into the master's prompt.
  ASSERT_OK(room->HandleUserMessage(std::stop_token{}, "Ann", "next"));
  background_.Wait();
  boss = requestsFor("boss-model");
  ASSERT_EQ(boss.size(), 4u);
  // The memory stands between the agent's own text and the user block, with the month's file put
  // in as it is. Its own line breaks add to those of the tags, so they are part of the expected
  // text.
  EXPECT_EQ(boss[2].SystemPrompt(), "You are the boss.\n\n<memory>\n" + entry + "\n</memory>\n\n" +
                                        extra + std::string(kInstruction));
  EXPECT_EQ(tree_.Dir().Read(memoryFile), entry);  // The empty summary added nothing.
}

TEST_F(ExchangeTest, WithoutUserTheContextStartsWithBlankLines) {
  // This agent has neither text of its own nor a description, so the prompt starts with the
  // separators alone.
  tree_.AddAgent("plain", "Plain", "", "plain-model");
  // SetReply answers any number of requests, here both the reply and the memory summary, while
  // QueueReply serves one.
  fake_.SetReply("plain-model", StreamReply({"ok"}));
  std::shared_ptr<Room> room = load("plain", {});
  ASSERT_NE(room, nullptr);
  ASSERT_OK(room->HandleUserMessage(std::stop_token{}, "Ann", "hi"));
  background_.Wait();
  std::vector<RecordedRequest> reqs = requestsFor("plain-model");
  ASSERT_FALSE(reqs.empty());
  // The first two newlines follow the agent's empty text and the next two the empty user part. An
  // empty part keeps its separator, and a team without members still gets its tags.
  EXPECT_TRUE(reqs[0].SystemPrompt().starts_with("\n\n\n\n<team_members>\n</team_members>\n\n"))
      << reqs[0].SystemPrompt();
}

TEST_F(ExchangeTest, IterationCap) {
  // The master assigns again in each reply and never says DONE:, so only the cap of five replies
  // can end the exchange.
  fake_.SetReply("boss-model", StreamReply({"ASSIGN:writer:again"}));
  fake_.SetReply("writer-model", StreamReply({"done again"}));
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);
  ASSERT_OK(room->HandleUserMessage(std::stop_token{}, "Ann", "loop"));
  background_.Wait();
  // Five master replies, the members of the fifth ran, then one summary request.
  EXPECT_EQ(requestsFor("boss-model").size(), 6u);
  EXPECT_EQ(requestsFor("writer-model").size(), 5u);
  EXPECT_EQ(room->Status(), "pending");
  std::string tasks = tree_.Dir().Read("rooms/lab/tasks.md");
  std::string want = "# Tasks\n\n";
  // Each round adds its line below the earlier ones; an identical assignment is not merged with
  // them.
  for (int i = 0; i < 5; ++i) want += "- [ ] [writer] again\n";
  EXPECT_EQ(tasks, want);
}

TEST_F(ExchangeTest, DoneInsideSentenceEndsAfterMembers) {
  // DONE: counts wherever it stands in the reply, even in a sentence that says the opposite. The
  // assignment beside it still runs before the exchange ends, and the master is not asked for
  // another reply.
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:writer:x\nI am not DONE: yet"}));
  fake_.QueueReply("boss-model", StreamReply({"- summary"}));
  fake_.SetReply("writer-model", StreamReply({"plain result"}));
  ASSERT_OK(runExchange());
  EXPECT_EQ(requestsFor("writer-model").size(), 1u);
  std::vector<RecordedRequest> boss = requestsFor("boss-model");
  ASSERT_EQ(boss.size(), 2u);  // The reply, then the summary request.
  // The summary conversation holds the results of the members that ran.
  const auto& msgs = boss[1].Json["messages"];
  // System, user, assistant, team results and the summary request, so index 3 is the results
  // message.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[3]["content"], "Team results:\n[writer] plain result\n" + std::string(kClosing));
  std::vector<Event> events = log_.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::string(events[events.size() - 2].Status), "pending");
  EXPECT_EQ(events.back().Role, "summary");
  // "plain result" has no "# " in it, so the reply is not saved to the workspace. The test with
  // "C# a lot" shows the other side of the same rule.
  for (const Event& e : events) EXPECT_NE(std::string(e.Type), "workspace_file");
}

TEST_F(ExchangeTest, TwoLinesForOneMemberRunItOnceWithTheLaterTask) {
  fake_.QueueReply("boss-model",
                   StreamReply({"ASSIGN:writer:first\nASSIGN:coder:build\nASSIGN:writer:second"}));
  fake_.QueueReply("boss-model", StreamReply({"DONE:"}));
  fake_.SetReply("writer-model", StreamReply({"w"}));
  fake_.SetReply("coder-model", StreamReply({"c"}));
  ASSERT_OK(runExchange());
  std::vector<RecordedRequest> writer = requestsFor("writer-model");
  ASSERT_EQ(writer.size(), 1u);
  EXPECT_EQ(writer[0].LastUserMessage(), "second");
  // Members run in the order of their first line: writer, then coder.
  std::string summary = log_.Summary();
  EXPECT_LT(summary.find("task_assign writer"), summary.find("task_assign coder"));
  // The tasks file keeps all three lines as the master wrote them, the replaced "first" included,
  // though just two tasks were run.
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/tasks.md"),
            "# Tasks\n\n- [ ] [writer] first\n- [ ] [coder] build\n- [ ] [writer] second\n");
  std::vector<RecordedRequest> boss = requestsFor("boss-model");
  ASSERT_GE(boss.size(), 2u);
  EXPECT_EQ(boss[1].LastUserMessage(),
            "Team results:\n[writer] w\n[coder] c\n" + std::string(kClosing));
}

TEST_F(ExchangeTest, AssignmentToNonMemberIsToldToTheMaster) {
  // The refused line does not spoil the reply: ghost gets an error as its result, and the writer
  // after it still runs.
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:ghost:boo\nASSIGN:writer:w"}));
  fake_.QueueReply("boss-model", StreamReply({"fine"}));
  fake_.QueueReply("boss-model", StreamReply({"- s"}));
  fake_.SetReply("writer-model", StreamReply({"text"}));
  ASSERT_OK(runExchange());
  EXPECT_EQ(log_.Summary(), "room_status thinking\n" + repeat("agent_message master:Boss\n", 3) +
                                "usage master:Boss\n"
                                "task_refused\n"
                                "room_status working\n"
                                "task_assign writer\n" +
                                repeat("agent_message member:writer\n", 3) +
                                "usage member:writer\n"
                                "room_status thinking\n"
                                "tasks_update\n" +
                                repeat("agent_message master:Boss\n", 3) +
                                "usage master:Boss\n"
                                "exchange_end\n"
                                "room_status pending\n"
                                "usage summary:Boss\n");
  // Index 5 comes after thinking, three pieces of the master's reply and its usage. A reply of one
  // text piece makes three agent_message events, since the role and finish chunks send empty
  // pieces.
  const Event refused = log_.Events()[5];
  EXPECT_EQ(refused.From, "Boss");
  EXPECT_EQ(refused.To, "ghost");
  EXPECT_EQ(refused.Task, "boo");
  EXPECT_EQ(refused.Content, "not a member of this room (members: writer, coder)");
  std::vector<RecordedRequest> boss = requestsFor("boss-model");
  ASSERT_EQ(boss.size(), 3u);
  // The refusal takes the place of a member's result and lists the valid names, so the master can
  // correct itself in its next reply.
  EXPECT_EQ(boss[1].LastUserMessage(),
            "Team results:\n[ghost] error: not a member of this room (members: writer, coder)\n"
            "[writer] text\n" +
                std::string(kClosing));
  // A refused assignment is listed as well, because the file follows the master's lines and not
  // the runs.
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/tasks.md"),
            "# Tasks\n\n- [ ] [ghost] boo\n- [ ] [writer] w\n");
}

TEST_F(ExchangeTest, RoomWithoutMembersRefusesEveryAssignment) {
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:writer:w"}));
  fake_.QueueReply("boss-model", StreamReply({"DONE:"}));
  fake_.QueueReply("boss-model", StreamReply({"- s"}));
  // With an empty member list even the name of an existing agent is refused, and the message says
  // "none" in place of the names. The agent on disk is never called.
  std::shared_ptr<Room> room = load("boss", {});
  ASSERT_NE(room, nullptr);
  ASSERT_OK(room->HandleUserMessage(std::stop_token{}, "Ann", "go"));
  background_.Wait();
  std::vector<RecordedRequest> boss = requestsFor("boss-model");
  ASSERT_EQ(boss.size(), 3u);
  EXPECT_EQ(boss[1].LastUserMessage(),
            "Team results:\n[writer] error: not a member of this room (members: none)\n" +
                std::string(kClosing));
  EXPECT_EQ(requestsFor("writer-model").size(), 0u);
}

// Room "lab" of a fresh tree: master boss (boss-model), member writer (writer-model).
void addBossAndWriter(const testing::RoomTree& tree) {
  tree.AddAgent("boss", "Boss", "leads", "boss-model");
  tree.AddAgent("writer", "Writer", "writes", "writer-model");
  tree.AddRoom("lab", "Lab", "boss", {"writer"});
}

// How each exchange ends: the reason of its exchange_end event, which comes just before the
// final "pending" (or after the "error" event, with no "pending"). Only the memory summary's
// figures come after "pending".
TEST_F(ExchangeTest, EveryExchangeEndsWithItsReason) {
  struct Case {
    std::string_view Name;
    std::vector<testing::Reply> Boss;  // The master's replies in turn; the last one repeats.
    std::string_view Reason;
    std::vector<std::string_view> Tail;  // The types (or statuses) of the last events.
  };
  // The fifth event of a normal tail is the usage of the memory summary. In the rows where members
  // ran last, thinking and tasks_update stand just before the end because the master is not asked
  // again. The failing row has neither "pending" nor a summary.
  const Case cases[] = {
      {"master says DONE:",
       {StreamReply({"ASSIGN:writer:x"}), StreamReply({"DONE: ok"})},
       "done",
       {"agent_message", "usage", "exchange_end", "pending", "usage"}},
      {"DONE: beside assignments",
       {StreamReply({"ASSIGN:writer:x\nDONE: ok"})},
       "done",
       {"thinking", "tasks_update", "exchange_end", "pending", "usage"}},
      {"DONE: without assignments",
       {StreamReply({"DONE: nothing to do"})},
       "done",
       {"agent_message", "usage", "exchange_end", "pending", "usage"}},
      {"master assigns nothing",
       {StreamReply({"Just an answer."})},
       "no_assignments",
       {"agent_message", "usage", "exchange_end", "pending", "usage"}},
      {"five master replies",
       {StreamReply({"ASSIGN:writer:again"})},
       "reply_limit",
       {"thinking", "tasks_update", "exchange_end", "pending", "usage"}},
      {"master stream fails",
       {ErrorReply(401, "bad key")},
       "error",
       {"thinking", "usage", "error", "exchange_end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Server, tree and log are new for each case, so replies and events left from one cannot reach
    // the next.
    FakeModelServer fake;
    testing::RoomTree tree(fake.BaseURL());
    addBossAndWriter(tree);
    // Queues all replies but the last, which SetReply then repeats without end. With one reply the
    // loop does nothing. The repeated reply also answers the memory summary, so the five-reply row
    // needs no separate text for it.
    for (size_t i = 0; i + 1 < c.Boss.size(); ++i) fake.QueueReply("boss-model", c.Boss[i]);
    fake.SetReply("boss-model", c.Boss.back());
    fake.SetReply("writer-model", StreamReply({"w"}));
    testing::EventLog log;
    Result<std::shared_ptr<Room>> room =
        Room::Load(tree.RoomDir("lab"), tree.AgentsDir(), tree.SkillsDir(),
                   {.Broadcast = log.Hook(), .Background = background_.Starter()});
    ASSERT_OK(room);
    (void)(*room)->HandleUserMessage(std::stop_token{}, "Ann", "go");
    // Must come before the end of the loop body: the summary still uses this case's server and
    // log, which are destroyed there.
    background_.Wait();

    std::vector<Event> events = log.Events();
    // Guards the subtraction below, which on unsigned sizes would wrap around if there were fewer
    // events than the tail expects.
    ASSERT_GE(events.size(), c.Tail.size());
    std::vector<std::string_view> tail;
    for (size_t i = events.size() - c.Tail.size(); i < events.size(); ++i) {
      const Event& e = events[i];
      // A status event is shown by its status, so a tail can tell "thinking" from "pending". The
      // views point into `events`, which must stay unchanged while `tail` is in use.
      tail.push_back(e.Type == kEventRoomStatus ? std::string_view(e.Status) : e.Type);
    }
    EXPECT_EQ(tail, c.Tail);
    int ends = 0;
    for (const Event& e : events) {
      if (e.Type != kEventExchangeEnd) continue;
      ++ends;
      EXPECT_EQ(e.Reason, c.Reason);
      EXPECT_EQ(EventToJson(e), R"({"type":"exchange_end","room_id":"Lab","reason":")" +
                                    std::string(c.Reason) + "\"}");
    }
    // The loop above would pass without any exchange_end, so the count makes sure there is exactly
    // one.
    EXPECT_EQ(ends, 1);
  }
}

// A hook that records every event and stops the exchange when a piece of `agent` reading `piece`
// goes out, as a browser's stop would arrive mid-stream.
struct StopAt {
  std::string Agent;
  std::string Piece;
  // Log and Stop are borrowed: both must outlive the room that holds a copy of this hook.
  testing::EventLog* Log;
  std::stop_source* Stop;
  void operator()(const Event& event) const {
    // Logs first, so the piece that triggers the stop is in the log too.
    Log->Hook()(event);
    if (event.Type == kEventAgentMessage && event.Agent == Agent && event.Content == Piece) {
      Stop->request_stop();
    }
  }
};

// Pieces, then a part held until the client leaves: the model would go on if not stopped.
testing::Reply heldAfter(std::vector<std::string> pieces) {
  // Built from bare content events, without the role and finish chunks of StreamReply. Each piece
  // therefore makes one agent_message event and no empty ones come around it.
  std::vector<std::string> parts;
  for (const std::string& p : pieces) parts.push_back(testing::ContentEvent(p));
  parts.push_back(testing::ContentEvent(" and more"));
  parts.push_back(testing::DoneEvent());
  testing::Reply reply = testing::RawReply(parts);
  // The index of " and more", the part after the last piece: with two pieces, parts 0 and 1 go out
  // and part 2 is held.
  reply.Parts[pieces.size()].Hold = true;
  return reply;
}

TEST_F(ExchangeTest, StopMidMasterKeepsThePartialReply) {
  fake_.QueueReply("boss-model", heldAfter({"Thinking", " hard"}));
  // Would answer any further request, so the request count of 1 below shows that none was made,
  // and not that the server had nothing to say.
  fake_.SetReply("boss-model", StreamReply({"- summary"}));
  std::stop_source stop;
  std::shared_ptr<Room> room =
      load("boss", {"writer", "coder"}, StopAt{"Boss", " hard", &log_, &stop});
  ASSERT_NE(room, nullptr);

  ASSERT_OK(room->HandleUserMessage(stop.get_token(), "Ann", "go"));
  background_.Wait();

  EXPECT_TRUE(fake_.WaitForIdle());     // The model's connection was closed.
  EXPECT_EQ(fake_.RequestCount(), 1u);  // No member, no second reply, no memory summary.
  // Index 0 is thinking, 1 and 2 the two pieces, 3 the usage, 4 exchange_end and 5 pending; the
  // checks below use 3 and 4.
  EXPECT_EQ(log_.Summary(), "room_status thinking\n" + repeat("agent_message master:Boss\n", 2) +
                                "usage master:Boss\nexchange_end\nroom_status pending\n");
  EXPECT_EQ(log_.Events()[4].Reason, "stopped");
  EXPECT_EQ(log_.Events()[3].Extra["outcome"], "stopped");
  // What was shown before the stop is kept, with a mark that the reply is not whole.
  EXPECT_EQ(historyDigest(),
            "Ann** (user)\n\ngo\n"
            "Boss** (master)\n\nThinking hard\n\n*(stopped)*\n");
  EXPECT_EQ(room->Status(), "pending");
  EXPECT_FALSE(PathExists(tree_.Dir().Join("agents/boss/memory")));
}

TEST_F(ExchangeTest, StopMidMemberRunsNothingMore) {
  // Two hand-overs, so that the stop during the writer's reply leaves one member that has not
  // started. The coder must then get no request.
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:writer:draft\nASSIGN:coder:build"}));
  fake_.SetReply("boss-model", StreamReply({"DONE: - summary"}));
  fake_.SetReply("writer-model", heldAfter({"# Dra"}));
  fake_.SetReply("coder-model", StreamReply({"code"}));
  std::stop_source stop;
  std::shared_ptr<Room> room =
      load("boss", {"writer", "coder"}, StopAt{"writer", "# Dra", &log_, &stop});
  ASSERT_NE(room, nullptr);

  ASSERT_OK(room->HandleUserMessage(stop.get_token(), "Ann", "go"));
  background_.Wait();

  EXPECT_TRUE(fake_.WaitForIdle());
  EXPECT_EQ(requestsFor("boss-model").size(), 1u);
  EXPECT_EQ(requestsFor("writer-model").size(), 1u);
  EXPECT_EQ(requestsFor("coder-model").size(), 0u);
  std::string summary = log_.Summary();
  EXPECT_TRUE(
      summary.ends_with("task_assign writer\nagent_message member:writer\nusage member:writer\n"
                        "exchange_end\nroom_status pending\n"))
      << summary;
  EXPECT_EQ(historyDigest(),
            "Ann** (user)\n\ngo\n"
            "Boss** (master)\n\nASSIGN:writer:draft\nASSIGN:coder:build\n"
            "writer** (member)\n\n# Dra\n\n*(stopped)*\n");
  // "# Dra" would count as a document to save if the reply were complete. A stopped reply stays
  // out of the workspace and is found in the history alone.
  EXPECT_FALSE(PathExists(tree_.Dir().Join("rooms/lab/workspace")));
  EXPECT_FALSE(PathExists(tree_.Dir().Join("agents/boss/memory")));
}

// A hook that records every event and, when a piece of `agent` reading `piece` goes out, adds
// `text` to the running exchange as a browser would.
struct InterjectAt {
  std::string Agent;
  std::string Piece;
  std::string Text;
  testing::EventLog* Log;
  // A pointer to the variable and not the room itself: the hook has to be made before Room::Load
  // can return the room. The variable is filled after the load and before the first event goes
  // out.
  std::shared_ptr<Room>* Target;
  void operator()(const Event& event) const {
    Log->Hook()(event);
    if (event.Type == kEventAgentMessage && event.Agent == Agent && event.Content == Piece) {
      // Called from inside the broadcast of a piece, so Interject has to work while the room is in
      // the middle of sending an event. A lock held across both would hang the test here.
      EXPECT_TRUE((*Target)->Interject("Ann", Text));
    }
  }
};

TEST_F(ExchangeTest, InterjectionReachesTheMastersNextMessage) {
  struct Case {
    std::string_view Name;
    std::vector<std::string> Boss;  // The master's replies in turn.
    std::string WantSecond;         // The last message of the master's second request.
    std::string_view Reason;
  };
  // In the second and third rows the first reply would normally end the exchange, by having no
  // assignments or by DONE:. The pending words force one more master reply. After team results
  // they are added below the closing request; without results they are the whole message.
  const Case cases[] = {
      {"after the team results",
       {"ASSIGN:writer:draft", "DONE: ok"},
       "Team results:\n[writer] w\n" + std::string(kClosing) + "\n\nThe user adds: be brief",
       "done"},
      {"a reply without hand-overs is followed by one more",
       {"An answer.", "A better answer."},
       "The user adds: be brief",
       "no_assignments"},
      {"DONE: beside hand-overs does not end it",
       {"ASSIGN:writer:draft\nDONE: ok", "DONE: shorter"},
       "Team results:\n[writer] w\n" + std::string(kClosing) + "\n\nThe user adds: be brief",
       "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeModelServer fake;
    testing::RoomTree tree(fake.BaseURL());
    addBossAndWriter(tree);
    for (const std::string& reply : c.Boss) fake.QueueReply("boss-model", StreamReply({reply}));
    fake.SetReply("boss-model", StreamReply({"- summary"}));
    fake.SetReply("writer-model", StreamReply({"w"}));
    testing::EventLog log;
    std::shared_ptr<Room> room;
    Result<std::shared_ptr<Room>> loaded =
        Room::Load(tree.RoomDir("lab"), tree.AgentsDir(), tree.SkillsDir(),
                   {.Broadcast = InterjectAt{"Boss", c.Boss[0], "be brief", &log, &room},
                    .Background = background_.Starter()});
    ASSERT_OK(loaded);
    // Has to be set before HandleUserMessage, since the hook reaches the room through this
    // variable. The trigger is the full first reply, which goes out as one piece and does not
    // occur again, so the words are added once.
    room = *loaded;
    ASSERT_OK(room->HandleUserMessage(std::stop_token{}, "Ann", "go"));
    background_.Wait();

    std::vector<RecordedRequest> boss;
    for (const RecordedRequest& r : fake.Requests()) {
      if (r.Model() == "boss-model") boss.push_back(r);
    }
    // Checks the size before boss[1] is read, and shows that the added words cost one reply at
    // most.
    ASSERT_EQ(boss.size(), 3u);  // Two replies and the summary.
    EXPECT_EQ(boss[1].LastUserMessage(), c.WantSecond);
    std::vector<Event> events = log.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3].Reason, c.Reason);  // Then "pending" and the summary's.
    bool shown = false;
    for (const Event& e : events) {
      if (e.Type != kEventInterjection) continue;
      shown = true;
      EXPECT_EQ(
          EventToJson(e),
          R"({"type":"interjection","room_id":"Lab","agent":"Ann","role":"user","content":"be brief"})");
    }
    // Keeps the loop above from passing when no interjection event was sent at all.
    EXPECT_TRUE(shown);
    // Recorded when it was said: while the master's first reply streamed, before its entry.
    const std::string history =
        tree.Dir().Read("rooms/lab/history/" + LocalDate(NowSeconds()) + ".md");
    const size_t said = history.find("** (user)\n\nbe brief\n");
    ASSERT_NE(said, std::string::npos) << history;
    EXPECT_LT(said, history.find("** (master)"));
  }
}

TEST_F(ExchangeTest, InterjectionIntoAnIdleRoomIsRefused) {
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);
  // Without a running exchange there is no next message to carry the words. They are refused by
  // the return value, with no event and no history entry, and the caller has to send them as a
  // message of their own.
  EXPECT_FALSE(room->Interject("Ann", "hello?"));
  EXPECT_TRUE(log_.Events().empty());
  EXPECT_FALSE(PathExists(tree_.Dir().Join("rooms/lab/history")));
}

// Polls the log until it holds `count` events of `type`; false when `deadline` passes first.
bool waitForEvents(const testing::EventLog& log, std::string_view type, size_t count,
                   std::chrono::seconds deadline = std::chrono::seconds(30)) {
  // Uses the steady clock, so a change of the system time cannot cut the wait short or stretch it.
  // The log is looked at before the time, so even a zero deadline gets one look.
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    size_t seen = 0;
    // Counts over the whole log and not since the last call: a test that waits for a second event
    // of the same type must ask for 2.
    for (const Event& e : log.Events()) seen += e.Type == type ? 1 : 0;
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(ExchangeTest, ApprovalAnsweredFromOtherThreadsOrStopped) {
  // Answers by content instead of from a queue, because the number of calls depends on which
  // answer wins below. The master closes once it sees team results and assigns otherwise.
  fake_.SetHandler([](const RecordedRequest& r) {
    if (r.Model() == "writer-model") return StreamReply({"w"});
    const std::string msg = r.LastUserMessage();
    return StreamReply({msg.starts_with("Team results:") ? "DONE: ok" : "ASSIGN:writer:draft"});
  });
  // Replaces load() here, as this room needs approve_assignments: the hand-overs then wait for a
  // person's answer.
  tree_.Dir().Write(
      "rooms/lab/room.md",
      "---\nname: Lab\nmaster: boss\nmembers: [writer]\napprove_assignments: true\n---\n");
  Result<std::shared_ptr<Room>> loaded =
      Room::Load(tree_.RoomDir("lab"), tree_.AgentsDir(), tree_.SkillsDir(),
                 {.User = user_, .Broadcast = log_.Hook(), .Background = background_.Starter()});
  ASSERT_OK(loaded);
  std::shared_ptr<Room> room = *loaded;
  // Before any exchange there is no request to settle, so an answer is an error.
  EXPECT_FALSE(room->AnswerApproval({.UserName = "Ann", .Approved = true}).has_value());

  // Two answers at once from two threads: exactly one settles the request.
  std::jthread exchange(
      [&] { EXPECT_OK(room->HandleUserMessage(std::stop_token{}, "Ann", "go")); });
  ASSERT_TRUE(waitForEvents(log_, kEventApprovalRequest, 1));
  // Both start as errors, so an answer that never ran cannot be mistaken for an accepted one. Each
  // thread writes its own variable, and the end of the block joins both before they are read.
  Result<void> approved = MakeError("not answered");
  Result<void> rejected = MakeError("not answered");
  {
    std::jthread a([&] {
      approved = room->AnswerApproval(
          {.UserName = "Ann", .Approved = true, .Assignments = {{"writer", "draft"}}});
    });
    std::jthread b([&] { rejected = room->AnswerApproval({.UserName = "Bo", .Remark = "no"}); });
  }
  exchange.join();
  background_.Wait();  // Its memory summary, whose events would come among the next ones.
  // Either may win, but the two outcomes must differ: both accepted or both refused fails. The
  // writer is then called only if the approval was the one that counted.
  EXPECT_NE(approved.has_value(), rejected.has_value());
  EXPECT_EQ(requestsFor("writer-model").size(), approved.has_value() ? 1u : 0u);

  // A stop from another thread ends the wait.
  std::stop_source stop;
  std::jthread stopped(
      [&] { EXPECT_OK(room->HandleUserMessage(stop.get_token(), "Ann", "again")); });
  // Waits for 2 because the log still holds the first exchange's request.
  ASSERT_TRUE(waitForEvents(log_, kEventApprovalRequest, 2));
  stop.request_stop();
  stopped.join();
  background_.Wait();
  std::vector<Event> events = log_.Events();
  ASSERT_GE(events.size(), 2u);
  // The last two events are exchange_end and pending. A stopped exchange writes no memory, so no
  // usage event follows them.
  EXPECT_EQ(events[events.size() - 2].Reason, kEndStopped);
  // The stop also withdraws the request, so a late answer finds nothing to settle.
  EXPECT_FALSE(room->AnswerApproval({.UserName = "Ann"}).has_value());
}

TEST_F(ExchangeTest, StoppedBeforeItStartsRecordsOnlyTheMessage) {
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);
  std::stop_source stop;
  // Requested before the call, so the exchange sees the stop at its first check. The user's
  // message is in the history by then, but no model is called and the usual end events still go
  // out.
  stop.request_stop();
  ASSERT_OK(room->HandleUserMessage(stop.get_token(), "Ann", "go"));
  background_.Wait();
  EXPECT_EQ(fake_.RequestCount(), 0u);
  EXPECT_EQ(log_.Summary(), "room_status thinking\nexchange_end\nroom_status pending\n");
  EXPECT_EQ(historyDigest(), "Ann** (user)\n\ngo\n");
}

TEST_F(ExchangeTest, MemberStreamFailureBecomesResultsLine) {
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:writer:x"}));
  fake_.QueueReply("boss-model", StreamReply({"DONE: despite that"}));
  fake_.QueueReply("boss-model", StreamReply({"- s"}));
  // A member's failure does not fail the exchange. It becomes an error line in the team results,
  // and the master decides what to do with it.
  fake_.SetReply("writer-model", ErrorReply(400, "writer is down"));
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);
  ASSERT_OK(room->HandleUserMessage(std::stop_token{}, "Ann", "go"));
  background_.Wait();
  std::vector<RecordedRequest> boss = requestsFor("boss-model");
  ASSERT_EQ(boss.size(), 3u);
  std::string results = boss[1].LastUserMessage();
  EXPECT_TRUE(results.starts_with("Team results:\n[writer] error: llm stream: ")) << results;
  EXPECT_TRUE(results.ends_with("\n" + std::string(kClosing))) << results;
  // The failed reply leaves no entry of its own in the history, though the master reads the error.
  EXPECT_EQ(historyDigest().find("(member)"), std::string::npos);
  EXPECT_FALSE(PathExists(tree_.Dir().Join("rooms/lab/workspace")));
  EXPECT_EQ(room->Status(), "pending");
}

TEST_F(ExchangeTest, MasterStreamFailureEndsWithErrorEvent) {
  // The first round succeeds and only the second master call fails, so the test can tell what is
  // kept from what is skipped after an error.
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:writer:x"}));
  fake_.QueueReply("boss-model", ErrorReply(401, "bad key"));
  fake_.SetReply("writer-model", StreamReply({"# Result"}));
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);
  Result<void> result = room->HandleUserMessage(std::stop_token{}, "Ann", "go");
  background_.Wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Message.starts_with("llm stream: ")) << result.error().Message;
  std::vector<Event> events = log_.Events();
  ASSERT_FALSE(events.empty());
  ASSERT_GE(events.size(), 2u);
  // The error event comes second to last, before exchange_end, and carries the same message that
  // the caller gets.
  const Event& error = events[events.size() - 2];
  EXPECT_EQ(std::string(error.Type), "error");
  EXPECT_EQ(error.Content, result.error().Message);
  EXPECT_EQ(error.RoomID, "Lab");
  EXPECT_EQ(events.back().Reason, "error");
  for (const Event& e : events) EXPECT_NE(std::string(e.Status), "pending");
  // A failed exchange does not go back to pending; the status stays at what was set before the
  // failing call.
  EXPECT_EQ(room->Status(), "thinking");
  // The earlier iteration's work stays; no memory task ran.
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/tasks.md"), "# Tasks\n\n- [ ] [writer] x\n");
  // Two master calls and no third, so no summary is made of a failed exchange.
  EXPECT_EQ(requestsFor("boss-model").size(), 2u);
  EXPECT_EQ(tree_.Dir().Read("agents/boss/memory/" + LocalMonth(NowSeconds()) + ".md"),
            "<missing>");
}

TEST_F(ExchangeTest, RoomWithoutMasterFails) {
  // Loading succeeds without a master; the failure comes when a message arrives.
  std::shared_ptr<Room> room = load("", {"writer"});
  ASSERT_NE(room, nullptr);
  Result<void> result = room->HandleUserMessage(std::stop_token{}, "Ann", "hi");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message, "room has no master agent configured");
  std::vector<Event> events = log_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::string(events[0].Type), "error");
  EXPECT_EQ(events[0].Content, "room has no master agent configured");
  EXPECT_EQ(events[1].Type, kEventExchangeEnd);
  EXPECT_EQ(events[1].Reason, kEndError);
  // The check comes before the first status change, so the status is still empty. The message is
  // not recorded either, and no request goes out.
  EXPECT_EQ(room->Status(), "");
  EXPECT_FALSE(PathExists(tree_.Dir().Join("rooms/lab/history")));
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

// A held member holds the whole exchange, before any request and before the message is
// recorded, also when the master would not assign it anything.
TEST_F(ExchangeTest, HeldAgentStopsTheExchangeBeforeAnyRequest) {
  fake_.SetReply("boss-model", StreamReply({"DONE: ok"}));
  tree_.AddRoom("lab", "Lab", "boss", {"writer", "coder"});
  // A returned text holds the agent and becomes the error message; nullopt lets it pass. Only the
  // coder's directory matches, so the master and the writer are free and one held member is
  // enough.
  agent::Gate gate = [](const std::string& dir, const agent::Config& config) {
    return dir.ends_with("/coder") ? std::optional<std::string>("hold " + config.Name)
                                   : std::nullopt;
  };
  Result<std::shared_ptr<Room>> room =
      Room::Load(tree_.RoomDir("lab"), tree_.AgentsDir(), tree_.SkillsDir(),
                 {.Broadcast = log_.Hook(), .Gate = gate});
  ASSERT_OK(room);
  Result<void> result = (*room)->HandleUserMessage(std::stop_token{}, "Ann", "hi");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message, "hold Coder");
  // Not even "thinking" is announced: the gate is asked before the exchange changes any state.
  EXPECT_EQ(log_.Summary(), "error\nexchange_end\n");
  EXPECT_EQ(log_.Events()[0].Content, "hold Coder");
  EXPECT_FALSE(PathExists(tree_.Dir().Join("rooms/lab/history")));
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(ExchangeTest, MemberReplyWithHashSpaceIsSavedAndEmptyTaskRuns) {
  // An empty task is still a task, and the writer is sent an empty user message.
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:writer:\nDONE:"}));
  fake_.QueueReply("boss-model", StreamReply({"- s"}));
  // "C# a" contains "# " in the middle of a line, and that is enough for the reply to be saved as
  // a file.
  fake_.SetReply("writer-model", StreamReply({"I like C# a lot"}));
  ASSERT_OK(runExchange());
  std::vector<RecordedRequest> writer = requestsFor("writer-model");
  ASSERT_EQ(writer.size(), 1u);
  EXPECT_EQ(writer[0].LastUserMessage(), "");
  std::string summary = log_.Summary();
  EXPECT_NE(summary.find("workspace_file"), std::string::npos) << summary;
}

TEST_F(ExchangeTest, SameSecondWorkspaceFilesBothKept) {
  // The writer runs twice in quick succession, most likely within one second, so a name made from
  // the time alone would let the second file replace the first.
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:writer:a"}));
  fake_.QueueReply("boss-model", StreamReply({"ASSIGN:writer:b\nDONE:"}));
  fake_.QueueReply("boss-model", StreamReply({"- s"}));
  fake_.QueueReply("writer-model", StreamReply({"# One"}));
  fake_.QueueReply("writer-model", StreamReply({"# Two"}));
  ASSERT_OK(runExchange());
  std::vector<std::string> names;
  for (const Event& e : log_.Events()) {
    if (std::string(e.Type) == "workspace_file") names.push_back(e.Filename);
  }
  ASSERT_EQ(names.size(), 2u);
  // Different names alone would not show that both files were kept, so the contents are read back
  // as well.
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/workspace/" + names[0]), "# One");
  EXPECT_EQ(tree_.Dir().Read("rooms/lab/workspace/" + names[1]), "# Two");
}

class MemoryTest : public ExchangeTest {
 protected:
  std::string memoryFile() const {
    return "agents/boss/memory/" + LocalMonth(NowSeconds()) + ".md";
  }
  // Three messages; the summary request is added as the fourth, which is the count checked below.
  const std::vector<llm::Message> conv_ = {{"system", "s"}, {"user", "task"}, {"assistant", "a"}};
};

TEST_F(MemoryTest, NothingWrittenForEmptyOrFailedSummary) {
  // The first reply has no text and the second is refused by the service. Both must leave no file,
  // and not even the directory.
  fake_.QueueReply("boss-model", StreamReply({}));
  fake_.QueueReply("boss-model", ErrorReply(400, "down"));
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);
  // Called directly and on this thread, so no background wait is needed before the checks.
  RoomPeer::updateMasterMemory(*room, "task", conv_);
  RoomPeer::updateMasterMemory(*room, "task", conv_);
  EXPECT_EQ(fake_.RequestCount(), 2u);
  EXPECT_FALSE(PathExists(tree_.Dir().Join("agents/boss/memory")));
  // The summary is not shown as it streams; only each call's figures go out.
  EXPECT_EQ(log_.Summary(), "usage summary:Boss\nusage summary:Boss\n");
  // An empty summary counts as a failed call in its usage record, the same as a refused one.
  for (const Event& e : log_.Events()) EXPECT_EQ(e.Extra["outcome"], "error");
}

TEST_F(MemoryTest, EntriesAppendInOrderWithCutTask) {
  // 69 characters, of which the heading keeps the first 50. The request to the model below must
  // carry all of them.
  const std::string longTask = std::string(60, 'x') + " and more";
  fake_.QueueReply("boss-model", StreamReply({"- first"}));
  fake_.QueueReply("boss-model", StreamReply({"- second\n- more"}));
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);
  RoomPeer::updateMasterMemory(*room, "short", conv_);
  RoomPeer::updateMasterMemory(*room, longTask, conv_);
  const std::string date = LocalDate(NowSeconds());
  // Each entry begins with a newline, which gives the blank line between two entries without the
  // writer looking at what is already in the file.
  EXPECT_EQ(tree_.Dir().Read(memoryFile()), "\n## " + date + " \u2014 short\n\n- first\n\n## " +
                                                date + " \u2014 " + std::string(50, 'x') +
                                                "\n\n- second\n- more\n");
  // The request carries the conversation and the whole task, quoted.
  std::vector<RecordedRequest> reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Json["messages"].size(), 4u);
  EXPECT_EQ(reqs[1].LastUserMessage(),
            "Based on this task: \"" + longTask +
                "\"\nSummarize key learnings and patterns in 3-5 bullet points for future "
                "reference. Be concise.");
  EXPECT_EQ(log_.Summary(), "usage summary:Boss\nusage summary:Boss\n");
}

TEST_F(MemoryTest, SummaryCutShortByShutdownWritesNothing) {
  testing::Reply reply =
      testing::RawReply({testing::ContentEvent("- half a lesson"),
                         testing::ContentEvent(" and the rest"), testing::DoneEvent()});
  // The first part goes out and the second is held, so the call can end only through the stop,
  // with half a summary received.
  reply.Parts[1].Hold = true;
  fake_.SetReply("boss-model", reply);
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);
  std::stop_source shutdown;
  // Waits until the server is holding the reply, so the stop arrives in mid-stream and not before
  // the call. The thread is declared after `shutdown` and joined before it is destroyed.
  std::jthread stopper([&] {
    if (fake_.WaitForHolding(1)) shutdown.request_stop();
  });
  RoomPeer::updateMasterMemory(*room, "task", conv_, shutdown.get_token());
  // Shows that the call ended after the stop was asked for, so the missing file below is not due
  // to some earlier failure.
  EXPECT_TRUE(shutdown.stop_requested());
  EXPECT_FALSE(PathExists(tree_.Dir().Join("agents/boss/memory")));
}

TEST_F(MemoryTest, UnreadableMonthIsNotReplaced) {
  // A link that points at itself exists but cannot be opened: the month it stands for must not
  // be overwritten by a file holding only the new entry.
  fake_.SetReply("boss-model", StreamReply({"- lesson"}));
  std::shared_ptr<Room> room = load();
  ASSERT_NE(room, nullptr);
  tree_.Dir().MakeDir("agents/boss/memory");
  const std::string path = tree_.Dir().Join(memoryFile());
  // Opening this link fails with ELOOP, which differs from a file that is not there. Taking the
  // two as equal would start a new month over the old one.
  ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0);
  RoomPeer::updateMasterMemory(*room, "task", conv_);
  struct stat st;
  // lstat looks at the link itself, where stat would follow it and fail. Finding it still a link
  // shows that no file was put in its place.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(MemoryTest, RoomsSharingAMasterKeepBothEntries) {
  fake_.SetReply("boss-model", StreamReply({"- lesson"}));
  std::shared_ptr<Room> first = load();
  // A second room with the same master: both write to one memory file, though they are separate
  // Room objects with nothing else in common here.
  tree_.AddRoom("lab2", "Lab2", "boss", {});
  Result<std::shared_ptr<Room>> second =
      Room::Load(tree_.RoomDir("lab2"), tree_.AgentsDir(), tree_.SkillsDir());
  ASSERT_NE(first, nullptr);
  ASSERT_OK(second);
  constexpr int kRounds = 8;
  // Two threads with eight entries each. If one read the file, and the other wrote before the
  // first wrote back, an entry would be lost and the count would fall below 16.
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) RoomPeer::updateMasterMemory(*first, "a", conv_);
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) RoomPeer::updateMasterMemory(**second, "b", conv_);
  });
  a.join();
  b.join();
  std::string text = tree_.Dir().Read(memoryFile());
  const std::string date = LocalDate(NowSeconds());
  size_t entries = 0;
  // The ++pos moves past the match just found; without it the search would return the same heading
  // for ever.
  for (size_t pos = 0; (pos = text.find("\n## " + date, pos)) != std::string::npos; ++pos) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u * kRounds);
}

}  // namespace
}  // namespace corvane::room

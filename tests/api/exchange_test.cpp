// A user message through the real server: WebSocket in, room exchange against the fake model
// service, events out to every browser of the room, records on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/fake_model_server.h"
#include "support/fs.h"
#include "support/server_fixture.h"
#include "support/test_matchers.h"

namespace corvane::api {
namespace {

using testing::FakeModelServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::StreamReply;
using testing::WsClient;

// The master's system prompt must end with this text byte for byte. Its two leading line breaks
// set it off from the context blocks before it.
constexpr std::string_view kInstruction =
    "\n\nYou are the master of this team. When you need a team member to do something, output a "
    "line like: ASSIGN:<member_name>:<task description>. When you are done reviewing and "
    "satisfied, output DONE:<summary>.";
// Last part of each results message to the master. A result line already ends in a line break, so
// the one leading here leaves an empty line before "Please review".
constexpr std::string_view kClosing =
    "\nPlease review. If satisfied output DONE:<summary>, otherwise output ASSIGN instructions "
    "for revisions.";
// The memory summary goes to the same model as the master's own calls, so the start of the last
// user message is what tells the two apart, both in the handlers and in requestsFor().
constexpr std::string_view kSummaryPrefix = "Based on this task: ";

// A reply whose pieces are exactly `pieces`: no role or finish chunk, so every event is text.
Reply pieces(std::vector<std::string> texts) {
  // The order matters to the helpers below: counted() relies on [DONE] being the last part, and
  // held() on the first text being part 0.
  std::vector<std::string> parts;
  for (const std::string& t : texts) parts.push_back(testing::ContentEvent(t));
  parts.push_back(testing::DoneEvent());
  return testing::RawReply(parts);
}

// As pieces(), with the service's count of `prompt` and `completion` tokens before [DONE].
Reply counted(std::vector<std::string> texts, int64_t prompt, int64_t completion) {
  Reply reply = pieces(std::move(texts));
  // Inserting at end() - 1 puts the usage event after the last text and ahead of [DONE]. Two texts
  // thus give four parts: text, text, usage, [DONE].
  reply.Parts.insert(reply.Parts.end() - 1,
                     {testing::UsageEvent(testing::UsageObject(prompt, completion))});
  return reply;
}

// An event's text with the figures of the clock (a time and durations) set to "T" and 0.
std::string withoutClock(const std::string& event) {
  static const std::regex time(R"x("time":"[^"]*")x");
  // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
  // string; hence the x delimiter. Token counts don't match, so they stay exact.
  static const std::regex ms(R"x("(first_piece_ms|duration_ms)":\d+)x");
  // $1 puts the matched key back: "duration_ms":37 becomes "duration_ms":0, and "first_piece_ms"
  // keeps its own name.
  return std::regex_replace(std::regex_replace(event, time, R"("time":"T")"), ms, R"("$1":0)");
}

// The reply held before its first piece until the fake is told to release it.
Reply held(std::vector<std::string> texts) {
  Reply reply = pieces(std::move(texts));
  // Holding part 0 keeps the call open with no text delivered, so a test can act while the
  // exchange is surely in progress and then call ReleaseHolds().
  reply.Parts[0].Hold = true;
  return reply;
}

// Each test gets a fresh fixture, with its own fake service and server directory. SetUp() only
// writes files; a test adds its own agents, rooms, memory and replies, then calls start() and
// connect(). The usual end is readExchanges() followed by WaitIdle(), because the memory summary
// may still be running after "pending".
class ExchangeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    addAgent("boss", "Boss", "leads", "boss-model", "You are the boss.");
    // The display name differs from the directory name on purpose of the checks: the "working"
    // status shows "Writer Agent", while assignments, results and history use "writer".
    addAgent("writer", "Writer Agent", "writes docs", "writer-model", "You write.");
    addAgent("coder", "Coder", "writes code", "coder-model", "");
    server_.Dir().Write("skills/review/SKILL.md",
                        "---\nname: Review\ndescription: Checks code\n---\n");
    addRoom("lab", "lab", "boss", "[writer, coder]");
  }

  // `dir` is the id that rooms and ASSIGN lines refer to, `name` only the display name. Each
  // agent's base_url points at the fake, so model calls stay within the test.
  void addAgent(std::string_view dir, std::string_view name, std::string_view description,
                std::string_view model, std::string_view soul) {
    std::string base = "agents/" + std::string(dir);
    server_.Dir().Write(base + "/AGENT.md", "---\nname: " + std::string(name) +
                                                "\ndescription: " + std::string(description) +
                                                "\nprovider: openai\nmodel: " + std::string(model) +
                                                "\nbase_url: " + fake_.BaseURL() + "\n---\n");
    // An empty soul leaves SOUL.md out altogether instead of writing an empty file.
    if (!soul.empty()) server_.Dir().Write(base + "/SOUL.md", soul);
  }

  // `id` names the directory and is what browsers connect to. `members` is written as given, so it
  // must carry its own brackets, as in "[writer, coder]". An empty `master` leaves the key without
  // a value, which gives a room with no master.
  void addRoom(std::string_view id, std::string_view name, std::string_view master,
               std::string_view members, std::string_view team = "") {
    std::string doc = "---\nname: " + std::string(name) +
                      "\ntype: dept\nmaster: " + std::string(master) +
                      "\nmembers: " + std::string(members) + "\n";
    if (!team.empty()) doc += "team: " + std::string(team) + "\n";
    server_.Dir().Write("rooms/" + std::string(id) + "/room.md", doc + "---\n");
  }

  // A failed ASSERT leaves only this helper, not the calling test. The helpers that use one return
  // void because googletest requires it.
  void start(ServerOptions options = {}) { ASSERT_OK(server_.Start(std::move(options))); }

  // A connected browser of room `id`, returned once the server counts `connections` for it.
  std::unique_ptr<WsClient> connect(const std::string& id, size_t connections = 1) {
    // `connections` is the room's total, not this client's share: a second browser passes 2.
    // Waiting for it matters because a message sent earlier could produce events before this
    // browser is registered.
    Result<std::unique_ptr<WsClient>> ws = server_.Ws(id);
    // googletest evaluates the streamed message only on failure, so error() isn't touched when
    // there is a value. EXPECT is used because this function returns a value; callers check for
    // nullptr themselves.
    EXPECT_TRUE(ws.has_value()) << ws.error().Message;
    if (!ws) return nullptr;
    EXPECT_TRUE(server_.WaitForConnections(id, connections));
    return std::move(*ws);
  }

  static void send(WsClient& ws, std::string_view content, std::string_view userName = "") {
    nlohmann::json msg = {{"type", "user_message"}, {"content", content}};
    // Without the key the server records the message under the configured user's name, which the
    // history checks show as 用户.
    if (!userName.empty()) msg["user_name"] = userName;
    ASSERT_OK(ws.SendText(msg.dump()));
  }

  // Reads events up to and including the `count`-th that ends an exchange: "pending", or the
  // exchange_end of a failed one (no "pending" follows it).
  static std::vector<std::string> readExchanges(WsClient& ws, int count = 1) {
    // Reading stops at the event that brings the count to zero, so whatever a memory summary sends
    // later stays unread in the socket.
    std::vector<std::string> out;
    while (count > 0) {
      Result<std::string> text = ws.Read();
      EXPECT_TRUE(text.has_value()) << text.error().Message;
      // A failed read ends the loop and returns what came so far; the failure is already recorded,
      // and the caller's count or content checks then show how far the exchange got.
      if (!text) break;
      out.push_back(*text);
      nlohmann::json event = nlohmann::json::parse(*text);
      // value() yields "" for a missing key, so any event type can pass through here. An
      // exchange_end with reason "done" doesn't count, since its "pending" is still to come;
      // counting both would end the read one exchange early.
      if (event.value("reason", "") == "error" || event.value("status", "") == "pending") --count;
    }
    return out;
  }

  // Returns copies in the order the fake received them. The list covers the whole test so far, so
  // after a second exchange the first one's requests are still at the front.
  std::vector<RecordedRequest> requestsFor(std::string_view model, bool summaries = false) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : fake_.Requests()) {
      bool summary = r.LastUserMessage().starts_with(kSummaryPrefix);
      if (r.Model() == model && summary == summaries) out.push_back(r);
    }
    return out;
  }

  // An absent file reads as "<missing>", which the tests compare against to show that nothing was
  // written.
  std::string read(std::string_view relative) const { return server_.Dir().Read(relative); }
  std::string historyFile() const { return "rooms/lab/history/" + LocalDate(NowSeconds()) + ".md"; }

  // History entries without their clock: "name** (role)\n\ncontent\n" each.
  std::string historyDigest() const {
    // The match takes in the line break before the heading as well as the time, so "\n**[09:15:02]
    // Ann** (user)\n\nhello\n" becomes "|Ann** (user)\n\nhello\n". Each "|" marks the start of an
    // entry; order, names and line breaks inside it remain exact.
    static const std::regex clock(R"(\n\*\*\[\d\d:\d\d:\d\d\] )");
    return std::regex_replace(read(historyFile()), clock, "|");
  }

  FakeModelServer fake_;  // Outlives the server, whose exchanges talk to it.
  testing::TestServer server_;
};

// Follows one assignment from the user's message to the saved lesson and compares each event, the
// requests that carried it, and the files left on disk.
TEST_F(ExchangeE2ETest, OneIterationWithMemberEventsAndRecords) {
  // Replies are taken in the order the model is called: the plan, the verdict on the results, then
  // the memory summary. The first two carry the service's own counts, so their usage events must
  // say "estimated":false.
  fake_.QueueReply("boss-model", counted({"Plan:\n", "ASSIGN:writer:draft docs"}, 120, 9));
  fake_.QueueReply("boss-model", counted({"DONE: ", "ok"}, 180, 2));
  fake_.QueueReply("boss-model", pieces({"- lesson"}));
  fake_.QueueReply("writer-model", pieces({"# Draft\n", "Body"}));
  start();
  std::unique_ptr<WsClient> ws = connect("lab");
  ASSERT_NE(ws, nullptr);
  send(*ws, "write the docs", "Ann");
  std::vector<std::string> events = readExchanges(*ws);
  // The lesson is written after "pending" has gone out, so reading the memory file without this
  // wait could find it missing.
  server_.Server().WaitIdle();

  ASSERT_EQ(events.size(), 17u);
  for (std::string& e : events) e = withoutClock(e);
  // The name holds a date and time the test can't foresee, so it is taken from the event, checked
  // for its shape, and then used to build the expected event and to find the saved file.
  nlohmann::json file = nlohmann::json::parse(events[9]);
  const std::string filename = file.value("filename", "");
  ASSERT_TRUE(std::regex_match(filename, std::regex(R"(writer-\d{8}-\d{6}\.md)"))) << filename;
  // The location depends on the server's own directory, so the block has to be put together at run
  // time.
  const std::string skillsXML =
      "<available_skills>\n  <skill>\n    <name>Review</name>\n    <description>Checks code"
      "</description>\n    <location>" +
      server_.SkillsDir() + "/review/SKILL.md</location>\n  </skill>\n</available_skills>";
  // The estimate covers the text of both messages, system prompt and task, with nothing added
  // between them. It rounds up, hence the + 3. The reply "# Draft\nBody" has 8 + 4 = 12 bytes,
  // which gives the 3 completion tokens expected below.
  const size_t writerPromptBytes = ("You write.\n\n" + skillsXML + "draft docs").size();
  // Order is part of the contract: a call's usage follows its last piece, the member's file
  // follows its usage, and tasks_update comes only after the status has gone back to "thinking".
  // The text is compared, not parsed JSON, so key order counts too.
  const std::vector<std::string> want = {
      R"({"type":"room_status","room_id":"lab","status":"thinking"})",
      R"({"type":"agent_message","room_id":"lab","agent":"Boss","role":"master","content":"Plan:\n","streaming":true})",
      R"({"type":"agent_message","room_id":"lab","agent":"Boss","role":"master","content":"ASSIGN:writer:draft docs","streaming":true})",
      R"({"type":"usage","room_id":"lab","agent":"Boss","role":"master","time":"T","provider":"openai","model":"boss-model","prompt_tokens":120,"completion_tokens":9,"cached_tokens":0,"estimated":false,"first_piece_ms":0,"duration_ms":0,"attempts":1,"outcome":"ok"})",
      R"({"type":"room_status","room_id":"lab","status":"working","active_agent":"Writer Agent","action":"draft docs"})",
      R"({"type":"task_assign","room_id":"lab","from":"Boss","to":"writer","task":"draft docs"})",
      R"({"type":"agent_message","room_id":"lab","agent":"writer","role":"member","content":"# Draft\n","streaming":true})",
      R"({"type":"agent_message","room_id":"lab","agent":"writer","role":"member","content":"Body","streaming":true})",
      // The writer's service counts nothing: about 4 bytes a token, of the prompt and the reply.
      R"({"type":"usage","room_id":"lab","agent":"writer","role":"member","time":"T","provider":"openai","model":"writer-model","prompt_tokens":)" +
          std::to_string((writerPromptBytes + 3) / 4) +
          R"(,"completion_tokens":3,"cached_tokens":0,"estimated":true,"first_piece_ms":0,"duration_ms":0,"attempts":1,"outcome":"ok"})",
      R"({"type":"workspace_file","room_id":"lab","content":"# Draft\nBody","filename":")" +
          filename + R"("})",
      R"({"type":"room_status","room_id":"lab","status":"thinking"})",
      R"({"type":"tasks_update","room_id":"lab","content":"# Tasks\n\n- [ ] [writer] draft docs\n"})",
      R"({"type":"agent_message","room_id":"lab","agent":"Boss","role":"master","content":"DONE: ","streaming":true})",
      R"({"type":"agent_message","room_id":"lab","agent":"Boss","role":"master","content":"ok","streaming":true})",
      R"({"type":"usage","room_id":"lab","agent":"Boss","role":"master","time":"T","provider":"openai","model":"boss-model","prompt_tokens":180,"completion_tokens":2,"cached_tokens":0,"estimated":false,"first_piece_ms":0,"duration_ms":0,"attempts":1,"outcome":"ok"})",
      R"({"type":"exchange_end","room_id":"lab","reason":"done"})",
      R"({"type":"room_status","room_id":"lab","status":"pending"})",
  };
  // EXPECT lets one run report each event that differs. The size check above keeps the index in
  // range, as `want` also has 17 entries.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(events[i], want[i]) << "event " << i;

  // The member's conversation: its prompt (soul and skills) and the task alone.
  std::vector<RecordedRequest> writer = requestsFor("writer-model");
  ASSERT_EQ(writer.size(), 1u);
  // Neither the user's message nor the master's plan reaches the member; "draft docs" has to stand
  // on its own.
  EXPECT_EQ(writer[0].Json["messages"],
            (nlohmann::json{{{"role", "system"}, {"content", "You write.\n\n" + skillsXML}},
                            {{"role", "user"}, {"content", "draft docs"}}}));

  // The second master request: system prompt, user message, first reply, results message.
  std::vector<RecordedRequest> boss = requestsFor("boss-model");
  // The fake answered this model three times; requestsFor() leaves out the summary request.
  ASSERT_EQ(boss.size(), 2u);
  const nlohmann::json& second = boss[1].Json["messages"];
  ASSERT_EQ(second.size(), 4u);
  // The system prompt stays the same for the whole exchange.
  EXPECT_EQ(second[0], boss[0].Json["messages"][0]);
  EXPECT_EQ(second[1], (nlohmann::json{{"role", "user"}, {"content", "write the docs"}}));
  // The two streamed pieces come back to the master as one assistant message, joined without a
  // separator.
  EXPECT_EQ(second[2], (nlohmann::json{{"role", "assistant"},
                                       {"content", "Plan:\nASSIGN:writer:draft docs"}}));
  EXPECT_EQ(second[3], (nlohmann::json{{"role", "user"},
                                       {"content", "Team results:\n[writer] # Draft\nBody\n" +
                                                       std::string(kClosing)}}));

  // The records, byte for byte.
  EXPECT_EQ(historyDigest(),
            "|Ann** (user)\n\nwrite the docs\n"
            "|Boss** (master)\n\nPlan:\nASSIGN:writer:draft docs\n"
            "|writer** (member)\n\n# Draft\nBody\n"
            "|Boss** (master)\n\nDONE: ok\n");
  // The box stays unticked after the exchange ends with "done"; the file records what was
  // assigned, not what was finished.
  EXPECT_EQ(read("rooms/lab/tasks.md"), "# Tasks\n\n- [ ] [writer] draft docs\n");
  EXPECT_EQ(read("rooms/lab/workspace/" + filename), "# Draft\nBody");
  // An entry begins with a line break and is headed by the date and the user's message, with the
  // summary reply below it.
  EXPECT_EQ(read("agents/boss/memory/" + LocalMonth(NowSeconds()) + ".md"),
            "\n## " + LocalDate(NowSeconds()) + " \u2014 write the docs\n\n- lesson\n");
}

// Sends two messages so that the lesson saved by the first must show up in the system prompt of
// the second.
TEST_F(ExchangeE2ETest, MasterPromptToTheByteAndMemoryInNextPrompt) {
  server_.Dir().Write("agents/boss/memory/2024-01.md", "old lesson");
  // One handler serves both kinds of call. A reply without an ASSIGN line ends the exchange after
  // a single master call, so no member is asked.
  fake_.SetHandler([](const RecordedRequest& r) {
    if (r.LastUserMessage().starts_with(kSummaryPrefix)) return pieces({"- new lesson"});
    return pieces({"No assignments."});
  });
  start();
  std::unique_ptr<WsClient> ws = connect("lab");
  ASSERT_NE(ws, nullptr);
  send(*ws, "first task");  // No user_name: recorded under the user's configured name.
  readExchanges(*ws);
  server_.Server().WaitIdle();

  // The name in this block is the same one the history entry below is recorded under.
  const std::string userXML =
      "<user_info>\n  <name>用户</name>\n  <description></description>\n  <profile>\n"
      "# 我的简介\n\n## 我是谁\n（介绍你的身份、职业背景）\n\n## 工作风格\n- 喜欢的沟通方式\n"
      "- 重视的点\n- 不喜欢的内容\n  </profile>\n</user_info>";
  // Members appear by directory name in the room's order, and the master isn't listed among them.
  const std::string teamXML =
      "<team_members>\n  <member>\n    <name>writer</name>\n    <description>writes docs"
      "</description>\n  </member>\n  <member>\n    <name>coder</name>\n    <description>writes "
      "code</description>\n  </member>\n</team_members>";
  const std::string skillsXML =
      "<available_skills>\n  <skill>\n    <name>Review</name>\n    <description>Checks code"
      "</description>\n    <location>" +
      server_.SkillsDir() + "/review/SKILL.md</location>\n  </skill>\n</available_skills>";
  // The blocks come in a fixed order, user, team, skills, with an empty line between them.
  const std::string context = userXML + "\n\n" + teamXML + "\n\n" + skillsXML;
  std::vector<RecordedRequest> boss = requestsFor("boss-model");
  ASSERT_EQ(boss.size(), 1u);
  // Memory stands between the soul and the context, and files from earlier months are included as
  // they are.
  EXPECT_EQ(boss[0].SystemPrompt(), "You are the boss.\n\n<memory>\nold lesson\n</memory>\n\n" +
                                        context + std::string(kInstruction));
  EXPECT_TRUE(historyDigest().starts_with("|用户** (user)\n\nfirst task\n")) << historyDigest();

  const std::string month = LocalMonth(NowSeconds());
  const std::string entry =
      "\n## " + LocalDate(NowSeconds()) + " \u2014 first task\n\n- new lesson\n";
  // The file of the current month holds exactly one entry; the older month's file isn't appended
  // to.
  EXPECT_EQ(read("agents/boss/memory/" + month + ".md"), entry);
  std::vector<RecordedRequest> summaries = requestsFor("boss-model", true);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].LastUserMessage(),
            "Based on this task: \"first task\"\nSummarize key learnings and patterns in 3-5 "
            "bullet points for future reference. Be concise.");

  // The WaitIdle() before this point is what guarantees the new lesson is on disk when the second
  // prompt is built.
  send(*ws, "second task");
  readExchanges(*ws);
  server_.Server().WaitIdle();
  boss = requestsFor("boss-model");
  // Two, because the first exchange's call is still in the list; boss[1] belongs to the second
  // message.
  ASSERT_EQ(boss.size(), 2u);
  // 2024-01.md sorts before the current month's file; each is followed by a line break.
  EXPECT_EQ(boss[1].SystemPrompt(), "You are the boss.\n\n<memory>\nold lesson\n" + entry +
                                        "\n</memory>\n\n" + context + std::string(kInstruction));
}

// Runs the same message through differently behaving masters and members, and uses the
// conversation handed to the summary request to see what the exchange had built up.
TEST_F(ExchangeE2ETest, ConversationShapes) {
  struct Case {
    std::string_view Name;
    std::vector<std::string> Boss;  // The master's replies in turn; the last one repeats.
    bool WriterFails = false;
    // Calls of the conversation only; the summary request is counted apart.
    size_t WantBossCalls;
    // One system prompt, one user message, then a reply and a results message per round, plus the
    // summary request itself. At the cap that is 2 + 5 * 2 + 1 = 13. When the second reply ends
    // the exchange there is no second results message: 2 + 2 + 1 + 1 = 6.
    size_t WantMessages;  // The conversation handed to the summary request.
    std::vector<std::string> WantWriterTasks;
    // Empty stands for the five lines in capTasks, not for an empty file.
    std::string WantTasks;
    std::string WantFirstResults;  // Empty: the writer's error line, checked by its prefix.
  };
  const std::string closing(kClosing);
  // The cases fix these rules. Five master calls are the limit, and the fifth round's assignment
  // still runs. "DONE:" counts anywhere in a reply, but that reply's assignments run first. Of two
  // lines for one member both are recorded and only the later one runs. A non-member costs no
  // model call, and a member's failure doesn't end the exchange: both reach the master as error
  // lines in the results.
  const Case cases[] = {
      {.Name = "iteration cap",
       .Boss = {"ASSIGN:writer:again"},
       .WantBossCalls = 5,
       .WantMessages = 13,
       .WantWriterTasks = {"again", "again", "again", "again", "again"},
       .WantTasks = "",  // Five identical lines, built below.
       .WantFirstResults = "Team results:\n[writer] w\n" + closing},
      {.Name = "DONE: inside a sentence",
       .Boss = {"ASSIGN:writer:x\nI am not DONE: yet"},
       .WantBossCalls = 1,
       .WantMessages = 5,
       .WantWriterTasks = {"x"},
       .WantTasks = "# Tasks\n\n- [ ] [writer] x\n",
       .WantFirstResults = "Team results:\n[writer] w\n" + closing},
      {.Name = "two lines for one member",
       .Boss = {"ASSIGN:writer:first\nASSIGN:writer:second", "DONE:"},
       .WantBossCalls = 2,
       .WantMessages = 6,
       .WantWriterTasks = {"second"},
       .WantTasks = "# Tasks\n\n- [ ] [writer] first\n- [ ] [writer] second\n",
       .WantFirstResults = "Team results:\n[writer] w\n" + closing},
      {.Name = "assignment to a non-member",
       .Boss = {"ASSIGN:ghost:boo", "fine"},
       .WantBossCalls = 2,
       .WantMessages = 6,
       .WantWriterTasks = {},
       .WantTasks = "# Tasks\n\n- [ ] [ghost] boo\n",
       .WantFirstResults =
           "Team results:\n[ghost] error: not a member of this room (members: writer)\n" + closing},
      {.Name = "member stream failure",
       .Boss = {"ASSIGN:writer:x", "DONE:"},
       .WriterFails = true,
       .WantBossCalls = 2,
       .WantMessages = 6,
       .WantWriterTasks = {"x"},
       .WantTasks = "# Tasks\n\n- [ ] [writer] x\n",
       .WantFirstResults = ""},
  };
  std::string capTasks = "# Tasks\n\n";
  for (int i = 0; i < 5; ++i) capTasks += "- [ ] [writer] again\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case has its own fake and server, so requests, history and tasks start empty. The
    // fixture's pair is left unstarted here. The fake comes first so that it is destroyed last.
    FakeModelServer fake;
    testing::TestServer server;
    server.Dir().Write("agents/boss/AGENT.md",
                       "---\nname: Boss\nprovider: openai\nmodel: boss\n"
                       "base_url: " +
                           fake.BaseURL() + "\n---\n");
    server.Dir().Write("agents/writer/AGENT.md",
                       "---\nname: W\nprovider: openai\nmodel: writer\n"
                       "base_url: " +
                           fake.BaseURL() + "\n---\n");
    server.Dir().Write("rooms/lab/room.md",
                       "---\nname: lab\nmaster: boss\nmembers: [writer]\n---\n");
    const std::vector<std::string> boss = c.Boss;
    // The counter is shared through a pointer because the lambda's call operator is const and
    // copies of the handler must advance the same count.
    fake.SetHandler([boss, calls = std::make_shared<size_t>(0)](const RecordedRequest& r) {
      if (r.LastUserMessage().starts_with(kSummaryPrefix)) return pieces({"- s"});
      // With two replies, calls 0, 1, 2 pick entries 0, 1, 1. Summary requests return before this
      // line and so don't use up a reply.
      size_t i = std::min((*calls)++, boss.size() - 1);
      return pieces({boss[i]});
    });
    // The expected results rely on this fixed reply being used for the writer in place of the
    // handler. A 400 is asked for once, which is why the failing case still expects a single
    // writer task.
    fake.SetReply("writer", c.WriterFails ? testing::ErrorReply(400, "busy") : pieces({"w"}));
    ASSERT_OK(server.Start());
    Result<std::unique_ptr<WsClient>> ws = server.Ws("lab");
    ASSERT_OK(ws);
    ASSERT_TRUE(server.WaitForConnections("lab", 1));
    send(**ws, "go");
    std::vector<std::string> events = readExchanges(**ws);
    server.Server().WaitIdle();

    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), R"({"type":"room_status","room_id":"lab","status":"pending"})");
    std::vector<RecordedRequest> requests = fake.Requests();
    size_t bossCalls = 0;
    std::vector<std::string> writerTasks;
    // Points into `requests`, which therefore has to stay alive and unchanged until the message
    // checks below are done.
    const RecordedRequest* summary = nullptr;
    for (const RecordedRequest& r : requests) {
      if (r.Model() == "writer") writerTasks.push_back(r.LastUserMessage());
      if (r.Model() != "boss") continue;
      if (r.LastUserMessage().starts_with(kSummaryPrefix)) {
        summary = &r;
      } else {
        ++bossCalls;
      }
    }
    EXPECT_EQ(bossCalls, c.WantBossCalls);
    EXPECT_EQ(writerTasks, c.WantWriterTasks);
    EXPECT_EQ(server.Dir().Read("rooms/lab/tasks.md"),
              c.WantTasks.empty() ? capTasks : c.WantTasks);
    ASSERT_NE(summary, nullptr);
    const nlohmann::json& msgs = summary->Json["messages"];
    // Five is the shortest conversation among the cases. The check has to be fatal, since indexing
    // a const JSON array past its end is undefined.
    ASSERT_GE(msgs.size(), 5u);
    EXPECT_EQ(msgs.size(), c.WantMessages);
    // Index 3 is the first results message, after the system prompt, the user message and the
    // master's first reply.
    std::string results = msgs[3]["content"];
    // The failure's wording goes on after the prefix with details the test doesn't fix, so only
    // its start and the closing text are compared.
    if (c.WantFirstResults.empty()) {
      EXPECT_TRUE(results.starts_with("Team results:\n[writer] error: llm stream: ")) << results;
      EXPECT_TRUE(results.ends_with("\n" + closing)) << results;
    } else {
      EXPECT_EQ(results, c.WantFirstResults);
    }
  }
}

// When the master's own call fails the exchange can't go on, unlike a member's failure, which is
// merely reported to the master.
TEST_F(ExchangeE2ETest, MasterStreamFailureEndsWithErrorEvent) {
  fake_.SetReply("boss-model", testing::ErrorReply(401, "invalid key"));
  start();
  std::unique_ptr<WsClient> ws = connect("lab");
  ASSERT_NE(ws, nullptr);
  send(*ws, "hello", "Ann");
  std::vector<std::string> events = readExchanges(*ws);
  server_.Server().WaitIdle();
  // Status, usage, error, exchange_end: no "pending" follows, which is why readExchanges() also
  // accepts the failed end as its stop.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"({"type":"room_status","room_id":"lab","status":"thinking"})");
  // The refused call's figures: one attempt, nothing received.
  EXPECT_EQ(nlohmann::json::parse(events[1])["outcome"], "error");
  EXPECT_EQ(events[3], R"({"type":"exchange_end","room_id":"lab","reason":"error"})");
  EXPECT_TRUE(events[2].starts_with(R"({"type":"error","room_id":"lab","content":"llm stream: )"))
      << events[2];
  nlohmann::json error = nlohmann::json::parse(events[2]);
  // Just type, room_id and content; an extra key would pass the prefix check above.
  EXPECT_EQ(error.size(), 3u);
  // The user's entry stays; nothing else is written, no memory task ran.
  EXPECT_EQ(historyDigest(), "|Ann** (user)\n\nhello\n");
  EXPECT_EQ(read("rooms/lab/tasks.md"), "<missing>");
  EXPECT_FALSE(PathExists(server_.Dir().Join("agents/boss/memory")));
  // One request in all: the 401 isn't retried and no summary is asked for.
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

TEST_F(ExchangeE2ETest, RoomWithoutMasterAnswersWithErrorEventAndStaysOpen) {
  // Only the missing master matters here; the exchange is turned down before the unknown member
  // "ghost" plays any part.
  addRoom("empty", "empty", "", "[ghost]");
  start();
  std::unique_ptr<WsClient> ws = connect("empty");
  ASSERT_NE(ws, nullptr);
  const std::string want =
      R"({"type":"error","room_id":"empty","content":"room has no master agent configured"})";
  // The second round shows that the first error left both the connection and the room able to take
  // another message.
  for (int i = 0; i < 2; ++i) {
    send(*ws, "hello");
    std::vector<std::string> events = readExchanges(*ws);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], want);
    EXPECT_EQ(events[1], R"({"type":"exchange_end","room_id":"empty","reason":"error"})");
  }
  server_.Server().WaitIdle();
  // Not even the user's message is recorded, in contrast to a master whose call fails.
  EXPECT_FALSE(PathExists(server_.Dir().Join("rooms/empty/history")));
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

// Both browsers must get identical text, times and durations included, so nothing is blanked out
// before the comparison.
TEST_F(ExchangeE2ETest, TwoBrowsersReceiveTheSameEventsInOrder) {
  fake_.QueueReply("boss-model", pieces({"ASSIGN:writer:x"}));
  fake_.QueueReply("boss-model", pieces({"DONE:", " fine"}));
  fake_.QueueReply("boss-model", pieces({"- s"}));
  fake_.SetReply("writer-model", pieces({"a", "b", "c"}));
  start();
  std::unique_ptr<WsClient> first = connect("lab");
  // Waiting for a total of 2 makes sure neither browser misses the opening events.
  std::unique_ptr<WsClient> second = connect("lab", 2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(server_.WaitForConnections("lab", 2));
  send(*first, "go");
  std::vector<std::string> a = readExchanges(*first);
  std::vector<std::string> b = readExchanges(*second);
  // The first round gives 11 events: two "thinking", one master piece, two usages, "working",
  // task_assign, three member pieces and tasks_update. The second gives 5: two pieces, usage,
  // exchange_end, "pending". The plain reply "abc" adds no workspace_file event, unlike the "#
  // Draft" reply in the first test.
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, b);
}

TEST_F(ExchangeE2ETest, ClosingTheBrowserDoesNotStopTheExchange) {
  // The hold keeps the first master call open until the browser is gone, so the rest of the
  // exchange has to run with nobody listening.
  fake_.QueueReply("boss-model", held({"ASSIGN:writer:draft"}));
  fake_.QueueReply("boss-model", pieces({"DONE:"}));
  fake_.QueueReply("boss-model", pieces({"- s"}));
  fake_.SetReply("writer-model", pieces({"# Doc"}));
  start();
  std::unique_ptr<WsClient> ws = connect("lab");
  ASSERT_NE(ws, nullptr);
  send(*ws, "go", "Ann");
  ASSERT_TRUE(fake_.WaitForHolding(1));
  ws->Close();
  // The count must reach zero before the release; otherwise the exchange might finish while the
  // server still sees the browser.
  ASSERT_TRUE(server_.WaitForConnections("lab", 0));
  fake_.ReleaseHolds();
  // No client is left to read "pending", so the server's idle state is the only sign that the
  // exchange and its memory summary are over.
  server_.Server().WaitIdle();
  EXPECT_EQ(historyDigest(),
            "|Ann** (user)\n\ngo\n"
            "|Boss** (master)\n\nASSIGN:writer:draft\n"
            "|writer** (member)\n\n# Doc\n"
            "|Boss** (master)\n\nDONE:\n");
  EXPECT_EQ(read("rooms/lab/tasks.md"), "# Tasks\n\n- [ ] [writer] draft\n");
  EXPECT_NE(read("agents/boss/memory/" + LocalMonth(NowSeconds()) + ".md"), "<missing>");
}

TEST_F(ExchangeE2ETest, ShutdownStopsAStalledExchangeAndStartsNoQueuedOne) {
  // The model sends one piece and then stalls; a second message waits behind the exchange.
  fake_.SetHandler([](const RecordedRequest& r) {
    Reply reply = pieces({"half", " the rest"});
    // Part 1 is the second text, so "half" is delivered and the call then hangs with the exchange
    // partly done.
    reply.Parts[1].Hold = true;
    return r.LastUserMessage() == "one" ? reply : pieces({"reply two"});
  });
  start();
  std::unique_ptr<WsClient> ws = connect("lab");
  ASSERT_NE(ws, nullptr);
  send(*ws, "one", "Ann");
  send(*ws, "two", "Ann");
  // Ensures the first exchange is in its model call before the shutdown, since a stop that came
  // earlier would leave no partial reply to record.
  ASSERT_TRUE(fake_.WaitForHolding(1));
  ws->Close();  // Once the connection is gone, both messages have been handed over.
  ASSERT_TRUE(server_.WaitForConnections("lab", 0));
  server_.Stop();  // Returns once the stalled call has been given up, not when the model ends.
  // The holds aren't released in this test, so the fake can only become idle because the server
  // dropped its call.
  EXPECT_TRUE(fake_.WaitForIdle());
  // The text received so far is kept with a stop mark below it. "two" has no entry at all: a
  // user's message is written when its exchange starts, not when it arrives.
  EXPECT_EQ(historyDigest(),
            "|Ann** (user)\n\none\n"
            "|Boss** (master)\n\nhalf\n\n*(stopped)*\n");
  // Neither the waiting message nor a memory summary reached the model.
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

TEST_F(ExchangeE2ETest, TwoMessagesToOneRoomRunOneAfterTheOther) {
  fake_.SetHandler([](const RecordedRequest& r) {
    std::string msg = r.LastUserMessage();
    if (msg.starts_with(kSummaryPrefix)) return pieces({"- s"});
    return msg == "one" ? held({"reply one"}) : pieces({"reply two"});
  });
  start();
  // The sender closes halfway through, so a second browser is needed to see the events of both
  // exchanges.
  std::unique_ptr<WsClient> watcher = connect("lab");
  std::unique_ptr<WsClient> sender = connect("lab", 2);
  ASSERT_NE(watcher, nullptr);
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(server_.WaitForConnections("lab", 2));
  send(*sender, "one");
  ASSERT_TRUE(fake_.WaitForHolding(1));
  send(*sender, "two");
  // The read loop hands each message over before it sees the close, so once the sender is gone
  // the second message has surely been dispatched while the first exchange is held.
  sender->Close();
  ASSERT_TRUE(server_.WaitForConnections("lab", 1));
  fake_.ReleaseHolds();
  std::vector<std::string> events = readExchanges(*watcher, 2);
  server_.Server().WaitIdle();

  std::string order;
  for (const std::string& text : events) {
    nlohmann::json e = nlohmann::json::parse(text);
    // The first exchange's memory summary runs beside the second exchange: its figures may come
    // at any point after the first "pending".
    if (e.value("role", "") == "summary") continue;
    // Each event adds whichever of the four fields it has, then ";". A usage event gives "ok;" and
    // a closing exchange_end "no_assignments;", so the string reads as a timeline.
    order += e.value("status", "") + e.value("content", "") + e.value("reason", "") +
             e.value("outcome", "") + ";";
  }
  EXPECT_EQ(order,
            "thinking;reply one;ok;no_assignments;pending;thinking;reply two;ok;no_assignments;"
            "pending;");
  // "two" arrived while "one" was still held, yet its entry comes after "reply one": waiting
  // messages don't break into a running exchange's record.
  EXPECT_EQ(historyDigest(),
            "|用户** (user)\n\none\n|Boss** (master)\n\nreply one\n"
            "|用户** (user)\n\ntwo\n|Boss** (master)\n\nreply two\n");
}

// The name goes into the heading line of the user's history entry: one holding a control
// character is refused to its sender, so the history reads back as it was written.
TEST_F(ExchangeE2ETest, AUserNameWithAControlCharacterIsRefusedToTheSenderOnly) {
  // Echoing the message makes it visible in the history which messages were really run.
  fake_.SetHandler([](const RecordedRequest& r) {
    std::string msg = r.LastUserMessage();
    if (msg.starts_with(kSummaryPrefix)) return pieces({"- s"});
    return pieces({"reply " + msg});
  });
  start();
  std::unique_ptr<WsClient> watcher = connect("lab");
  std::unique_ptr<WsClient> sender = connect("lab", 2);
  ASSERT_NE(watcher, nullptr);
  ASSERT_NE(sender, nullptr);
  send(*sender, "before", "Ann");
  // Reads through "pending" so that the loop below starts with the first exchange finished and
  // only its summary possibly still sending.
  readExchanges(*sender);

  struct Case {
    std::string_view Name;
    std::string Type;
    std::string UserName;
  };
  // The NUL case gives the length 3 because the string would otherwise stop at the NUL. The DEL
  // literal is split because "\x7fb" would be read as one longer hex escape. The second case would
  // forge a master's entry if written into the history as it stands. The last three show that the
  // rule isn't limited to user_message.
  const Case cases[] = {
      {"newline", "user_message", "a\nb"},
      {"a heading after a newline", "user_message", "a\n**[09:00:00] Boss** (master)"},
      {"carriage return", "user_message", "a\rb"},
      {"tab", "user_message", "a\tb"},
      {"NUL", "user_message", std::string("a\0b", 3)},
      {"DEL", "user_message",
       "a\x7f"
       "b"},
      {"interject", "interject", "a\nb"},
      {"approve", "approve", "a\nb"},
      {"reject", "reject", "a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // dump() escapes line breaks, tabs and NUL, so the message arrives as valid JSON and is
    // refused for its name, not for its form.
    nlohmann::json msg = {{"type", c.Type}, {"content", "hidden"}, {"user_name", c.UserName}};
    ASSERT_OK(sender->SendText(msg.dump()));
    // The memory summary of the first exchange may still send its figures.
    Result<std::string> refusal = sender->Read(std::chrono::seconds(5));
    // Stops at the first error event or a failed read; the ASSERT after the loop tells the two
    // apart.
    while (refusal && nlohmann::json::parse(*refusal)["type"] != "error") {
      refusal = sender->Read(std::chrono::seconds(5));
    }
    ASSERT_OK(refusal);
    nlohmann::json want = {
        {"type", "error"}, {"room_id", "lab"}, {"content", "user name holds a control character"}};
    // A refused decision also names itself in "refused"; the other types must not carry the key,
    // which the whole-object comparison checks.
    if (c.Type == "approve" || c.Type == "reject") want["refused"] = c.Type;
    EXPECT_EQ(nlohmann::json::parse(*refusal), want);
  }
  send(*sender, "after", "Ann");
  // The watcher hasn't read anything yet, so these two exchanges span all events from "before" to
  // "after", including the time of the refusals.
  std::vector<std::string> events = readExchanges(*watcher, 2);
  server_.Server().WaitIdle();
  for (const std::string& text : events) {
    EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
  }

  // One call for "before" and one for "after"; no refused message reached the master.
  EXPECT_EQ(requestsFor("boss-model").size(), 2u);
  EXPECT_EQ(historyDigest(),
            "|Ann** (user)\n\nbefore\n|Boss** (master)\n\nreply before\n"
            "|Ann** (user)\n\nafter\n|Boss** (master)\n\nreply after\n");
  // Reads the history back through the server's own parser. A name that had slipped in a heading
  // line would show up here as an extra entry or a shifted id.
  Result<testing::HttpResponse> messages = server_.Client().Get("/api/rooms/lab/messages");
  ASSERT_OK(messages);
  std::string read;
  for (const nlohmann::json& m : nlohmann::json::parse(messages->Body)) {
    read += m["id"].get<std::string>() + " " + m["agent"].get<std::string>() + " " +
            m["role"].get<std::string>() + " " + m["content"].get<std::string>() + ";";
  }
  EXPECT_EQ(read,
            "1 Ann user before;2 Boss master reply before;3 Ann user after;4 Boss master reply "
            "after;");
}

// The bound covers waiting messages only; the running exchange isn't counted, so with MaxWaiting 2
// the room holds three messages in all.
TEST_F(ExchangeE2ETest, ABusyRoomRefusesMessagesBeyondItsBoundToTheSenderOnly) {
  fake_.SetHandler([](const RecordedRequest& r) {
    std::string msg = r.LastUserMessage();
    if (msg.starts_with(kSummaryPrefix)) return pieces({"- s"});
    return msg == "one" ? held({"reply " + msg}) : pieces({"reply " + msg});
  });
  start({.Exchanges = {.MaxWaiting = 2}});
  std::unique_ptr<WsClient> watcher = connect("lab");
  std::unique_ptr<WsClient> sender = connect("lab", 2);
  ASSERT_NE(watcher, nullptr);
  ASSERT_NE(sender, nullptr);
  send(*sender, "one");
  // "one" must have left the queue before the others are sent. If it were still waiting, "three"
  // could already be the one refused.
  ASSERT_TRUE(fake_.WaitForHolding(1));
  send(*sender, "two");
  send(*sender, "three");
  send(*sender, "four");  // Two are waiting behind the running one: refused.

  std::string refusal;
  // The events of the running exchange come to the sender too, so they are skipped until the error
  // arrives; a failed read ends the test.
  while (refusal.empty()) {
    Result<std::string> text = sender->Read();
    ASSERT_OK(text);
    nlohmann::json event = nlohmann::json::parse(*text);
    if (event["type"] == "error") refusal = *text;
  }
  EXPECT_EQ(refusal,
            R"({"type":"error","room_id":"lab","content":"room is busy: 2 messages are waiting"})");

  fake_.ReleaseHolds();
  // Three exchanges, because the refusal of "four" must not have cost "two" or "three" their
  // places.
  std::vector<std::string> events = readExchanges(*watcher, 3);
  server_.Server().WaitIdle();
  for (const std::string& text : events)
    EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
  // "four" leaves no trace: a refused message is dropped, not put off until the room is free.
  EXPECT_EQ(historyDigest(),
            "|用户** (user)\n\none\n|Boss** (master)\n\nreply one\n"
            "|用户** (user)\n\ntwo\n|Boss** (master)\n\nreply two\n"
            "|用户** (user)\n\nthree\n|Boss** (master)\n\nreply three\n");
}

}  // namespace
}  // namespace corvane::api

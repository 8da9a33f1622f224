// Control of a running exchange through the real server: a stop from the room's socket or over
// REST, the catch-up a browser receives when it connects while an exchange runs, interjections,
// and the user's approval of the master's hand-overs.

#include <gmock/gmock.h>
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

// Requests for a memory summary start with this text. The handlers and counters use it to tell
// those background calls from the turns of the exchange.
constexpr std::string_view kControlSummaryPrefix = "Based on this task: ";

// A reply of exactly `texts`, one part each; with `holdBefore` set, the part at that index waits
// until the fake is released or the client leaves.
Reply controlPieces(const std::vector<std::string>& texts, int holdBefore = -1) {
  // Part i carries texts[i] and the done event comes last, so `holdBefore` is an index into
  // `texts`: {"Thin", "king", " more"} with 2 sends "Thin" and "king" and holds " more".
  std::vector<std::string> parts;
  for (const std::string& t : texts) parts.push_back(testing::ContentEvent(t));
  parts.push_back(testing::DoneEvent());
  Reply reply = testing::RawReply(parts);
  if (holdBefore >= 0) reply.Parts[holdBefore].Hold = true;
  return reply;
}

// Runs one room, "lab", whose only agent Boss talks to the fake model service. Tests act as
// browsers over WebSockets, and they use held replies to stop an exchange at a known point.
class ExchangeControlTest : public ::testing::Test {
 protected:
  // The agent and room files are written before the server starts. labRoom_ is used as it stands
  // at this moment, so a derived fixture has to change it before calling this.
  void SetUp() override {
    server_.Dir().Write("agents/boss/AGENT.md",
                        "---\nname: Boss\nprovider: openai\nmodel: boss\n"
                        "base_url: " +
                            fake_.BaseURL() + "\n---\n");
    server_.Dir().Write("rooms/lab/room.md", labRoom_);
    ASSERT_OK(server_.Start());
  }

  // `connections` is the total the room should have once this socket is in, not how many to open:
  // a second browser calls connect(2). Waiting for that count means the socket is registered
  // before the test sends or expects anything. Returns null on failure, which callers check.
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
    // Events are consumed, so successive calls return successive stretches of the stream and a
    // second isPending read ends at the second exchange. If a read fails, the result is what came
    // so far and its last event need not satisfy `last`.
    std::vector<nlohmann::json> out;
    for (;;) {
      Result<std::string> text = ws.Read();
      EXPECT_TRUE(text.has_value()) << text.error().Message;
      if (!text) return out;
      out.push_back(nlohmann::json::parse(*text));
      if (last(out.back())) return out;
    }
  }
  // The "pending" status is the last event of an exchange, after its exchange_end. The default
  // covers events that have no status.
  static bool isPending(const nlohmann::json& e) { return e.value("status", "") == "pending"; }

  // The agent_message text of `events`, concatenated.
  static std::string text(const std::vector<nlohmann::json>& events) {
    // Joining the pieces makes comparisons independent of how the reply was cut, which matters
    // because a catch-up may merge pieces that were streamed singly.
    std::string out;
    for (const nlohmann::json& e : events) {
      if (e["type"] == "agent_message") out += e.value("content", "");
    }
    return out;
  }

  // Today's history with each entry's time cut out, so it can be compared as fixed text:
  // "\n**[12:34:56] Ann** (user)" becomes "|Ann** (user)". Each "|" therefore marks the start of
  // an entry.
  std::string historyDigest() const {
    static const std::regex clock(R"(\n\*\*\[\d\d:\d\d:\d\d\] )");
    return std::regex_replace(
        server_.Dir().Read("rooms/lab/history/" + LocalDate(NowSeconds()) + ".md"), clock, "|");
  }

  size_t summaryRequests() const {
    size_t n = 0;
    for (const RecordedRequest& r : fake_.Requests()) {
      if (r.LastUserMessage().starts_with(kControlSummaryPrefix)) ++n;
    }
    return n;
  }

  // Declared before server_ and so destroyed after it, since the server's exchanges call it.
  FakeModelServer fake_;
  testing::TestServer server_;
  // Not const, because ApprovalTest replaces it before the files are written.
  std::string labRoom_ = "---\nname: lab\nmaster: boss\nmembers: []\n---\n";
};

// A stop ends only the running exchange. The message queued behind it must survive and get a full
// exchange of its own.
TEST_F(ExchangeControlTest, StopOnTheSocketEndsTheExchangeAndTheQueuedMessageRuns) {
  fake_.SetHandler([](const RecordedRequest& r) {
    std::string msg = r.LastUserMessage();
    if (msg.starts_with(kControlSummaryPrefix)) return controlPieces({"- s"});
    // "one" streams two pieces and would go on, but never before the client leaves.
    return msg == "one" ? controlPieces({"Thin", "king", " more"}, 2)
                        : controlPieces({"reply two"});
  });
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  say(*ws, "one");
  // Once "king" has arrived, both pieces before the held one are known to be through, so the
  // history must show exactly "Thinking".
  readUntil(*ws, [](const nlohmann::json& e) { return e.value("content", "") == "king"; });
  // Sent while the first reply is held, so it has to queue. The stop follows on the same socket
  // and finds "one" still running.
  say(*ws, "two");
  send(*ws, {{"type", "stop"}, {"content", "other members are ignored"}});
  // Each exchange ends with a pending status, so the first read takes in the stopped exchange and
  // the second the queued one.
  std::vector<nlohmann::json> first = readUntil(*ws, isPending);
  std::vector<nlohmann::json> second = readUntil(*ws, isPending);
  server_.Server().WaitIdle();

  ASSERT_GE(first.size(), 2u);
  // The last event is the pending status, so the reason is in the one before it.
  EXPECT_EQ(first[first.size() - 2],
            (nlohmann::json{{"type", "exchange_end"}, {"room_id", "lab"}, {"reason", "stopped"}}));
  EXPECT_EQ(text(second), "reply two");
  EXPECT_EQ(second[second.size() - 2]["reason"], "no_assignments");
  // The partial reply is kept and marked as stopped, and the queued message is recorded after it,
  // not at the time it was sent.
  EXPECT_EQ(historyDigest(),
            "|Ann** (user)\n\none\n|Boss** (master)\n\nThinking\n\n*(stopped)*\n"
            "|Ann** (user)\n\ntwo\n|Boss** (master)\n\nreply two\n");
  EXPECT_EQ(summaryRequests(), 1u);  // For "two" only: a stopped exchange is not summed up.
  // No hold was released in this test, so the fake can only become idle if the stop made the
  // server drop its connection.
  EXPECT_TRUE(fake_.WaitForIdle());
}

TEST_F(ExchangeControlTest, RestStopAnswers) {
  fake_.SetHandler([](const RecordedRequest& r) {
    if (r.LastUserMessage().starts_with(kControlSummaryPrefix)) return controlPieces({"- s"});
    return controlPieces({"start", " and the rest"}, 1);
  });
  testing::HttpClient http = server_.Client();
  struct Case {
    std::string_view Name;
    std::string Target;
    int Status;
    std::string Body;
  };
  // A room that does not exist is a 404; a room with nothing running is a normal answer that says
  // nothing was stopped.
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
  // The reply is now held before its second part, so the exchange is sure to be running when the
  // stops arrive.
  ASSERT_TRUE(fake_.WaitForHolding(1));
  // The first piece has reached the browser before the stop, so the partial reply is known.
  std::vector<nlohmann::json> events =
      readUntil(*ws, [](const nlohmann::json& e) { return e.value("content", "") == "start"; });
  // Another site's page cannot stop the room.
  Result<testing::HttpResponse> foreign =
      http.Post("/api/rooms/lab/stop", "", "application/json", {{"Origin", "http://evil.test"}});
  ASSERT_OK(foreign);
  // This has to come before the accepted stop: the "true" below then also shows that the refused
  // request left the exchange running.
  EXPECT_EQ(foreign->Status, 403);
  Result<testing::HttpResponse> stopped = http.Post("/api/rooms/lab/stop", "");
  ASSERT_OK(stopped);
  EXPECT_EQ(stopped->Body, "{\"stopped\":true}\n");
  std::vector<nlohmann::json> end = readUntil(*ws, isPending);
  ASSERT_GE(end.size(), 2u);
  EXPECT_EQ(end[end.size() - 2]["reason"], "stopped");
  events.insert(events.end(), end.begin(), end.end());
  // Covers the events from before and after the stop, so it also shows that the held " and the
  // rest" never reached the browser.
  EXPECT_EQ(text(events), "start");
  server_.Server().WaitIdle();
  // The exchange is over by now, so repeating the stop is harmless and reports that nothing was
  // running.
  Result<testing::HttpResponse> again = http.Post("/api/rooms/lab/stop", "");
  ASSERT_OK(again);
  EXPECT_EQ(again->Body, "{\"stopped\":false}\n");
}

TEST_F(ExchangeControlTest, ABrowserJoiningMidStreamGetsEveryPieceOnce) {
  // Hundreds of pieces, twenty to a write, sent as fast as the fake can, so the second browser
  // registers while the fan-out is busy; the last piece waits until it has registered.
  constexpr int kPieces = 300;
  constexpr int kPerWrite = 20;
  // Starts with one empty part for the first twenty pieces. The loop opens a new part at 20, 40
  // and so on up to 280, giving 15 parts; "end" is then part 15 and the done event part 16.
  std::vector<std::string> parts(1);
  std::string whole;
  for (int i = 0; i < kPieces; ++i) {
    const std::string piece = std::to_string(i) + ",";
    // Without `i > 0` an empty part would be left at the front.
    if (i % kPerWrite == 0 && i > 0) parts.emplace_back();
    parts.back() += testing::ContentEvent(piece);
    whole += piece;
  }
  parts.push_back(testing::ContentEvent("end"));
  parts.push_back(testing::DoneEvent());
  whole += "end";
  Reply stream = testing::RawReply(parts);
  // With 17 parts this is index 15, the part with "end".
  stream.Parts[parts.size() - 2].Hold = true;
  fake_.SetHandler([stream](const RecordedRequest& r) {
    return r.LastUserMessage().starts_with(kControlSummaryPrefix) ? controlPieces({"- s"}) : stream;
  });
  std::unique_ptr<WsClient> first = connect();
  ASSERT_NE(first, nullptr);
  say(*first, "go");
  // Having one piece in hand shows that the reply is streaming before the second browser connects.
  std::vector<nlohmann::json> a =
      readUntil(*first, [](const nlohmann::json& e) { return e["type"] == "agent_message"; });
  std::unique_ptr<WsClient> second = connect(2);
  ASSERT_NE(second, nullptr);
  // Released only after connect(2) has seen both sockets registered. Otherwise the exchange could
  // end first, and the second browser would have nothing to catch up on.
  fake_.ReleaseHolds();
  std::vector<nlohmann::json> rest = readUntil(*first, isPending);
  a.insert(a.end(), rest.begin(), rest.end());
  std::vector<nlohmann::json> b = readUntil(*second, isPending);
  // Also lets the background summary finish, so that no late event of it can become the first
  // thing the third browser sees.
  server_.Server().WaitIdle();

  // The pieces are consecutive numbers, so one that was lost, repeated or moved would change the
  // joined text.
  EXPECT_EQ(text(a), whole);
  EXPECT_EQ(text(b), whole);
  ASSERT_FALSE(b.empty());
  // The catch-up opens with the user's message that started the exchange, which the second browser
  // was not there to see.
  EXPECT_EQ(b[0], (nlohmann::json{{"type", "catch_up"},
                                  {"room_id", "lab"},
                                  {"agent", "Ann"},
                                  {"role", "user"},
                                  {"content", "go"}}));
  std::vector<std::string> others;
  for (const nlohmann::json& e : b) {
    if (e["type"] != "agent_message") others.push_back(e["type"].get<std::string>());
  }
  // Each of these has to appear once: one that came both in the catch-up and live would show up
  // here as a duplicate.
  EXPECT_EQ(others, (std::vector<std::string>{"catch_up", "room_status", "usage", "exchange_end",
                                              "room_status"}));

  // A browser joining an idle room gets nothing extra: its first event is the next exchange's.
  std::unique_ptr<WsClient> third = connect(3);
  ASSERT_NE(third, nullptr);
  // Sent by the first browser, so what the third receives is purely what the room sends to all.
  say(*first, "again");
  std::vector<nlohmann::json> c = readUntil(*third, isPending);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0],
            (nlohmann::json{{"type", "room_status"}, {"room_id", "lab"}, {"status", "thinking"}}));
}

// The same message type has two outcomes: words added to a running exchange reach the master after
// its current reply, while in an idle room they open a new exchange.
TEST_F(ExchangeControlTest, InterjectionJoinsTheRunningExchangeOrStartsOne) {
  fake_.SetHandler([](const RecordedRequest& r) {
    const std::string msg = r.LastUserMessage();
    if (msg.starts_with(kControlSummaryPrefix)) return controlPieces({"- s"});
    // Only the reply to "go" is held, which leaves time to interject while the master is still
    // answering.
    return msg == "go" ? controlPieces({"First", " answer"}, 1) : controlPieces({"ok"});
  });
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  say(*ws, "go");
  ASSERT_TRUE(fake_.WaitForHolding(1));
  send(*ws, {{"type", "interject"}, {"content", "more detail"}, {"user_name", "Ann"}});
  // The interjection has to be taken in before the reply may finish. If the hold were released
  // sooner, the exchange could end first and the words would start a new one.
  readUntil(*ws, [](const nlohmann::json& e) { return e["type"] == "interjection"; });
  fake_.ReleaseHolds();
  readUntil(*ws, isPending);
  // Into an idle room it is a message like any other.
  send(*ws, {{"type", "interject"}, {"content", "idle words"}, {"user_name", "Ann"}});
  readUntil(*ws, isPending);
  server_.Server().WaitIdle();

  std::vector<std::string> asked;
  for (const RecordedRequest& r : fake_.Requests()) {
    if (!r.LastUserMessage().starts_with(kControlSummaryPrefix))
      asked.push_back(r.LastUserMessage());
  }
  // Words that join a running exchange reach the master behind "The user adds: ", those sent to
  // the idle room as they are.
  EXPECT_EQ(asked, (std::vector<std::string>{"go", "The user adds: more detail", "idle words"}));
  // The interjection is recorded when it arrives and a reply when it is complete, so "more detail"
  // stands before "First answer" although that reply had already begun.
  EXPECT_EQ(historyDigest(),
            "|Ann** (user)\n\ngo\n|Ann** (user)\n\nmore detail\n"
            "|Boss** (master)\n\nFirst answer\n|Boss** (master)\n\nok\n"
            "|Ann** (user)\n\nidle words\n|Boss** (master)\n\nok\n");
}

// A room that asks before hand-overs: boss proposes work for writer and critic, and the exchange
// waits for the user's answer before any member runs.
class ApprovalTest : public ExchangeControlTest {
 protected:
  // Agents, room text and handler have to be in place before the base SetUp runs, because that
  // writes labRoom_ and starts the server.
  void SetUp() override {
    for (const char* member : {"writer", "critic"}) {
      server_.Dir().Write(std::string("agents/") + member + "/AGENT.md",
                          std::string("---\nname: ") + member + "\nprovider: openai\nmodel: " +
                              member + "\nbase_url: " + fake_.BaseURL() + "\n---\n");
    }
    labRoom_ =
        "---\nname: lab\nmaster: boss\nmembers: [writer, critic]\napprove_assignments: true\n---\n";
    // Members are told apart by model name and echo their task, so writer's answer to "draft" is
    // "w(draft)" and the results show what each was really asked. The summary test comes first
    // because summaries would otherwise get the plan as their reply.
    fake_.SetHandler([this](const RecordedRequest& r) {
      const std::string msg = r.LastUserMessage();
      if (msg.starts_with(kControlSummaryPrefix)) return controlPieces({"- s"});
      if (r.Model() == "writer") return controlPieces({"w(" + msg + ")"});
      if (r.Model() == "critic") return controlPieces({"c(" + msg + ")"});
      // Results, or a rejection put in their place, get a final answer, so an exchange has at most
      // one round of hand-overs here.
      if (msg.starts_with("Team results:")) return controlPieces({"DONE: ok"});
      // Read through `this` at each call, so a test may replace plan_ before it sends its first
      // message.
      return controlPieces({plan_});
    });
    ExchangeControlTest::SetUp();
  }

  // As the fixture's, without the figures of memory summaries: the summary of one exchange runs
  // beside the next, so its usage event may come anywhere in between.
  static std::vector<nlohmann::json> readUntil(
      WsClient& ws, const std::function<bool(const nlohmann::json&)>& last) {
    // `last` sees the events before the filter does. A condition that matched a summary's usage
    // would end the read, and that event would then be missing from the result.
    std::vector<nlohmann::json> events = ExchangeControlTest::readUntil(ws, last);
    std::erase_if(events, [](const nlohmann::json& e) {
      return e["type"] == "usage" && e["role"] == "summary";
    });
    return events;
  }

  // Starts an exchange and reads up to its approval request, which it returns.
  nlohmann::json ask(WsClient& ws) {
    // The "waiting for you" status has to come directly before the request. If too few events
    // came, a null value is returned and the failure is already recorded.
    say(ws, "go");
    std::vector<nlohmann::json> events = readUntil(ws, isRequest);
    EXPECT_GE(events.size(), 2u);
    if (events.size() < 2) return nlohmann::json();
    EXPECT_EQ(events[events.size() - 2],
              (nlohmann::json{
                  {"type", "room_status"}, {"room_id", "lab"}, {"status", "waiting for you"}}));
    return events.back();
  }

  // `content` may be text or a JSON list, since both forms of an approval are accepted.
  static void answer(WsClient& ws, std::string_view type, const nlohmann::json& content,
                     const nlohmann::json& request) {
    nlohmann::json message = {{"type", type}, {"content", content}, {"user_name", "Ann"}};
    // For a null `request`, as a failed ask() returns, contains() is false and the message goes
    // out without an id.
    if (request.contains("request_id")) message["request_id"] = request["request_id"];
    send(ws, message);
  }

  static bool isRequest(const nlohmann::json& e) { return e["type"] == "approval_request"; }
  static bool isError(const nlohmann::json& e) { return e["type"] == "error"; }

  // The members' calls from request `from` on, as "model: task".
  std::vector<std::string> memberCalls(size_t from) const {
    // `from` is usually a RequestCount() taken before the exchange, which leaves out the calls of
    // earlier cases. The result is in the order in which the calls reached the fake.
    std::vector<std::string> out;
    std::vector<RecordedRequest> all = fake_.Requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].Model() != "boss") out.push_back(all[i].Model() + ": " + all[i].LastUserMessage());
    }
    return out;
  }

  // The master's calls from request `from` on, its summaries (which come in the background)
  // aside.
  size_t masterCalls(size_t from) const {
    // Summaries also run on the boss model, so the model name alone would count them too.
    std::vector<RecordedRequest> all = fake_.Requests();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].Model() == "boss" && !all[i].LastUserMessage().starts_with(kControlSummaryPrefix))
        ++n;
    }
    return n;
  }

  // The last message of the last request the master received (the summary aside).
  std::string lastToMaster() const {
    // Each match replaces the one before, so the last remains; the result is empty if the master
    // was not called.
    std::string out;
    for (const RecordedRequest& r : fake_.Requests()) {
      const std::string msg = r.LastUserMessage();
      if (r.Model() == "boss" && !msg.starts_with(kControlSummaryPrefix)) out = msg;
    }
    return out;
  }

  // "lab" is the only room the fixture writes, hence the first entry. A failed request returns its
  // error text rather than an empty string, because an empty status is a valid one.
  std::string status() const {
    testing::HttpClient http = server_.Client();
    Result<testing::HttpResponse> list = http.Get("/api/rooms");
    if (!list) return list.error().Message;
    return list->Json()[0].value("status", "");
  }

  // The default reply of the master: two hand-overs, which the request must list in this order.
  std::string plan_ = "Plan\nASSIGN:writer:draft\nASSIGN:critic:review";
};

// The hand-overs of plan_ as the request carries them. It is compared as text, so the order of the
// keys and the lack of spaces count.
constexpr std::string_view kProposed =
    R"([{"member":"writer","task":"draft"},{"member":"critic","task":"review"}])";
// Ends the message that brings the results, or the rejection, back to the master.
constexpr std::string_view kReviewClosing =
    "\nPlease review. If satisfied output DONE:<summary>, otherwise output ASSIGN instructions "
    "for revisions.";

// The approved list, not the proposed one, decides which members run, with which task and in what
// order.
TEST_F(ApprovalTest, ApprovedHandOversRunExactlyAsApproved) {
  struct Case {
    std::string_view Name;
    nlohmann::json Content;  // A list's JSON text, or the list itself.
    std::vector<std::string> Calls;
    std::string Results;  // Of the message that goes back to the master.
    std::string History;
  };
  // Expected in front of the results whenever the approved list differs from the proposal, even if
  // only the order has changed.
  const std::string changed = "The user changed these assignments before they ran:\n";
  // A name that is no member does not void the approval. In the last case ghost is not called, yet
  // it stays in the history, and an error line takes the place of its result, while writer runs as
  // usual.
  const Case cases[] = {
      {.Name = "as proposed",
       .Content = std::string(kProposed),
       .Calls = {"writer: draft", "critic: review"},
       .Results = "[writer] w(draft)\n[critic] c(review)\n",
       .History = "Approved these assignments:\n- writer: draft\n- critic: review\n"},
      {.Name = "edited",
       .Content =
           R"([{"member":"writer","task":"draft twice"},{"member":"critic","task":"review"}])",
       .Calls = {"writer: draft twice", "critic: review"},
       .Results = changed + "- writer: draft twice\n- critic: review\n\n" +
                  "[writer] w(draft twice)\n[critic] c(review)\n",
       .History = "Approved these assignments:\n- writer: draft twice\n- critic: review\n"},
      {.Name = "reduced to one",
       .Content = R"([{"member":"critic","task":"review"}])",
       .Calls = {"critic: review"},
       .Results = changed + "- critic: review\n\n[critic] c(review)\n",
       .History = "Approved these assignments:\n- critic: review\n"},
      {.Name = "reordered, as a list",
       .Content = nlohmann::json::parse(
           R"([{"member":"critic","task":"review"},{"member":"writer","task":"draft"}])"),
       .Calls = {"critic: review", "writer: draft"},
       .Results = changed + "- critic: review\n- writer: draft\n\n[critic] c(review)\n" +
                  "[writer] w(draft)\n",
       .History = "Approved these assignments:\n- critic: review\n- writer: draft\n"},
      {.Name = "with a name that is no member",
       .Content = R"([{"member":"ghost","task":"haunt"},{"member":"writer","task":"draft"}])",
       .Calls = {"writer: draft"},
       .Results = changed + "- ghost: haunt\n- writer: draft\n\n" +
                  "[ghost] error: not a member of this room (members: writer, critic)\n" +
                  "[writer] w(draft)\n",
       .History = "Approved these assignments:\n- ghost: haunt\n- writer: draft\n"},
  };
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // All cases share one server and one socket, so each counts requests from here.
    const size_t before = fake_.RequestCount();
    nlohmann::json request = ask(*ws);
    EXPECT_EQ(request["content"], kProposed);
    EXPECT_FALSE(request.value("request_id", "").empty());
    // Paused before the members: the master's reply is the only call so far.
    EXPECT_TRUE(memberCalls(before).empty());
    EXPECT_EQ(status(), "waiting for you");

    answer(*ws, "approve", c.Content, request);
    std::vector<nlohmann::json> events = readUntil(*ws, isPending);
    // Collected from the whole exchange, to show that the request is settled exactly once.
    std::vector<nlohmann::json> settled;
    for (const nlohmann::json& e : events) {
      if (e["type"] == "approval_settled") settled.push_back(e);
    }
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0]["agent"], "Ann");
    EXPECT_EQ(settled[0]["decision"], "approved");
    EXPECT_EQ(settled[0]["request_id"], request["request_id"]);
    // Compared as parsed JSON, because the event carries the list as text while a case may have
    // sent it as a list.
    EXPECT_EQ(
        nlohmann::json::parse(settled[0]["content"].get<std::string>()),
        c.Content.is_string() ? nlohmann::json::parse(c.Content.get<std::string>()) : c.Content);
    // The exchange ends with "done" because the master answers the results with "DONE: ok".
    EXPECT_EQ(events[events.size() - 2]["reason"], "done");
    EXPECT_EQ(memberCalls(before), c.Calls);
    // For "reduced to one" this is "Team results:", the note of the change with "- critic:
    // review", a blank line, "[critic] c(review)" and the closing request.
    EXPECT_EQ(lastToMaster(), "Team results:\n" + c.Results + std::string(kReviewClosing));
    // Searched for and not compared whole, because the history grows from case to case. The final
    // "|" requires the next entry to begin right after, so an extra line in the approval would
    // fail.
    EXPECT_NE(historyDigest().find("|Boss** (master)\n\n" + plan_ + "\n|Ann** (user)\n\n" +
                                   c.History + "|"),
              std::string::npos)
        << historyDigest();
  }
  server_.Server().WaitIdle();
}

// A rejection runs no member but does not end the exchange: the master is told of it in the form
// of team results and answers once more.
TEST_F(ApprovalTest, RejectionGoesToTheMasterAsTheTeamResults) {
  // The reply also says DONE:, yet a rejection asks the master again.
  plan_ = "ASSIGN:writer:draft\nASSIGN:critic:review\nDONE: early";
  struct Case {
    std::string_view Name;
    // What the browser sends. The last case shows that approving an empty list counts as a
    // rejection.
    std::string_view Type;
    std::string Content;
    std::string Told;
    std::string History;
  };
  const std::string rejected = "Rejected these assignments:\n- writer: draft\n- critic: review\n";
  // With a remark the sentence to the master ends in ": too vague", without one in a full stop,
  // and the history gains a remark line only in the first case.
  const Case cases[] = {
      {.Name = "with a remark",
       .Type = "reject",
       .Content = "too vague",
       .Told = "The user rejected these assignments: too vague\n",
       .History = rejected + "\nRemark: too vague\n"},
      {.Name = "without a remark",
       .Type = "reject",
       .Content = "",
       .Told = "The user rejected these assignments.\n",
       .History = rejected},
      {.Name = "approving nothing",
       .Type = "approve",
       .Content = "[]",
       .Told = "The user rejected these assignments.\n",
       .History = rejected},
  };
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t before = fake_.RequestCount();
    nlohmann::json request = ask(*ws);
    answer(*ws, c.Type, c.Content, request);
    std::vector<nlohmann::json> events = readUntil(*ws, isPending);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2]["reason"], "done");
    EXPECT_TRUE(memberCalls(before).empty());
    EXPECT_EQ(lastToMaster(), "Team results:\n" + c.Told + std::string(kReviewClosing));
    // One call for the plan and one after the rejection. Had "DONE: early" been obeyed, there
    // would be only the first.
    EXPECT_EQ(masterCalls(before), 2u);
    bool settled = false;
    for (const nlohmann::json& e : events) {
      if (e["type"] != "approval_settled") continue;
      settled = true;
      EXPECT_EQ(e["decision"], "rejected");
      // The event repeats the remark of a rejection, but for the empty approval it has no content
      // rather than "[]".
      EXPECT_EQ(e.value("content", ""), c.Type == "reject" ? c.Content : "");
    }
    EXPECT_TRUE(settled);
    // The master's final answer has to follow the rejection directly, with no member's entry in
    // between.
    EXPECT_NE(
        historyDigest().find("|Ann** (user)\n\n" + c.History + "|Boss** (master)\n\nDONE: ok"),
        std::string::npos)
        << historyDigest();
  }
  server_.Server().WaitIdle();
}

// Stopping must also work while no model call is running and the exchange only waits for the user.
TEST_F(ApprovalTest, StopEndsAWaitingExchange) {
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  const size_t before = fake_.RequestCount();
  nlohmann::json request = ask(*ws);
  send(*ws, {{"type", "stop"}});
  std::vector<nlohmann::json> events = readUntil(*ws, isPending);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["reason"], "stopped");
  server_.Server().WaitIdle();
  EXPECT_EQ(fake_.RequestCount() - before, 1u);  // No member, and no summary of a stopped one.
  // Nothing waits any more.
  answer(*ws, "approve", std::string(kProposed), request);
  // The request ended with its exchange, so the late answer gets an error and cannot start the
  // members.
  std::vector<nlohmann::json> refused = readUntil(*ws, isError);
  EXPECT_EQ(refused.back()["content"], "no hand-overs are waiting for approval");
  // There is no "(stopped)" mark here: the master's reply was complete when the stop came, unlike
  // one that is cut off in the middle.
  EXPECT_EQ(historyDigest(), "|Ann** (user)\n\ngo\n|Boss** (master)\n\n" + plan_ + "\n");
}

TEST_F(ApprovalTest, WordsAddedWhileWaitingFollowTheTeamResults) {
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  nlohmann::json request = ask(*ws);
  send(*ws, {{"type", "interject"}, {"content", "keep it short"}, {"user_name", "Ann"}});
  // Waits until the words are taken in before answering, since the answer lets the exchange go on.
  readUntil(*ws, [](const nlohmann::json& e) { return e["type"] == "interjection"; });
  answer(*ws, "reject", "", request);
  readUntil(*ws, isPending);
  server_.Server().WaitIdle();
  // Both reach the master in one message, with the added words after the closing request.
  EXPECT_EQ(lastToMaster(), "Team results:\nThe user rejected these assignments.\n" +
                                std::string(kReviewClosing) + "\n\nThe user adds: keep it short");
}

TEST_F(ApprovalTest, OnlyTheFirstOfTwoBrowsersAnswers) {
  std::unique_ptr<WsClient> a = connect();
  ASSERT_NE(a, nullptr);
  std::unique_ptr<WsClient> b = connect(2);
  ASSERT_NE(b, nullptr);
  const size_t before = fake_.RequestCount();
  nlohmann::json request = ask(*a);
  // Brings the second socket to the same point as the first, so that what follows on both belongs
  // to the answers.
  readUntil(*b, isRequest);

  // Answers that cannot settle the request leave it waiting; only their sender hears of them.
  struct Refusal {
    std::string_view Name;
    nlohmann::json Message;
    std::string Error;
  };
  const std::string shape = R"(approve: want a list of {"member": text, "task": text})";
  // The first two carry no request_id and fail on their content, where items are counted from 1.
  // The third is well formed but names a different request.
  const Refusal refusals[] = {
      {"not a list", {{"type", "approve"}, {"content", "ASSIGN:writer:x"}}, shape},
      {"an item without task",
       {{"type", "approve"}, {"content", R"([{"member":"writer"}])"}},
       "approve: item 1: want a list of {\"member\": text, \"task\": text}"},
      {"another request",
       {{"type", "reject"}, {"request_id", "0"}},
       "these hand-overs have already been answered"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.Name);
    send(*a, r.Message);
    std::vector<nlohmann::json> events = readUntil(*a, isError);
    // Only the error may arrive: no settlement and no change of status, so the request is still
    // open for the next case.
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(events.back()["content"], r.Error);
    EXPECT_EQ(events.back()["refused"], r.Message["type"]);
  }

  // Both answer at once, differently: whichever comes first decides, the other hears it came
  // too late.
  answer(*a, "approve", R"([{"member":"writer","task":"draft"}])", request);
  // The answers travel on separate sockets, so their order is not fixed. The test reads the
  // outcome from the events and works for either winner.
  answer(*b, "reject", "no", request);
  std::vector<nlohmann::json> seenByA = readUntil(*a, isPending);
  std::vector<nlohmann::json> seenByB = readUntil(*b, isPending);
  // The decision goes to everyone in the room, so the events of one browser are enough to learn
  // who won.
  std::vector<std::string> decisions;
  for (const nlohmann::json& e : seenByA) {
    if (e["type"] == "approval_settled") decisions.push_back(e["decision"]);
  }
  ASSERT_EQ(decisions.size(), 1u);
  const bool approved = decisions[0] == "approved";
  std::vector<nlohmann::json>& seenByWinner = approved ? seenByA : seenByB;
  std::vector<nlohmann::json>& seenByLoser = approved ? seenByB : seenByA;
  // The late answer may be taken up only after the exchange it came too late for has ended.
  if (std::ranges::none_of(seenByLoser, isError)) {
    // Reads on from the loser's socket, past the pending status, until its error arrives. The
    // winner is not waited for here, as it should get no error.
    for (nlohmann::json& e : readUntil(approved ? *b : *a, isError))
      seenByLoser.push_back(std::move(e));
  }
  server_.Server().WaitIdle();
  EXPECT_EQ(std::ranges::count_if(seenByWinner, isError), 0);
  std::vector<std::string> tooLate;
  for (const nlohmann::json& e : seenByLoser) {
    if (isError(e)) tooLate.push_back(e["content"]);
  }
  ASSERT_EQ(tooLate.size(), 1u);
  // The wording depends on whether the exchange was still running when the late answer was taken
  // up.
  EXPECT_THAT(tooLate[0], ::testing::AnyOf("these hand-overs have already been answered",
                                           "no hand-overs are waiting for approval"));
  if (approved) {
    // The winning approval left critic out, so only writer may have been called.
    EXPECT_EQ(memberCalls(before), (std::vector<std::string>{"writer: draft"}));
  } else {
    EXPECT_TRUE(memberCalls(before).empty());
  }
}

// The exchange keeps waiting with no browser connected, and an answer may come over a different
// socket from the one that saw the request.
TEST_F(ApprovalTest, ABrowserComingBackFindsTheRequestAndMayAnswerIt) {
  std::unique_ptr<WsClient> first = connect();
  ASSERT_NE(first, nullptr);
  nlohmann::json request = ask(*first);
  first->Close();
  // Without this wait, the connect() below could count the old socket as the one connection it
  // expects and return before the new one is registered.
  ASSERT_TRUE(server_.WaitForConnections("lab", 0));

  std::unique_ptr<WsClient> again = connect();
  ASSERT_NE(again, nullptr);
  std::vector<nlohmann::json> caughtUp = readUntil(*again, isRequest);
  EXPECT_EQ(caughtUp.front()["type"], "catch_up");
  // The catch-up repeats the request unchanged, with its request_id, so an answer built from
  // either copy fits.
  EXPECT_EQ(caughtUp.back(), request);
  answer(*again, "approve", std::string(kProposed), request);
  readUntil(*again, isPending);
  server_.Server().WaitIdle();
  EXPECT_EQ(memberCalls(0), (std::vector<std::string>{"writer: draft", "critic: review"}));
}

// Changing the setting affects only exchanges that start later; the one already waiting still
// needs its answer.
TEST_F(ApprovalTest, TurnedOffWhileWaitingTheAnswerStillCountsAndTheNextExchangeDoesNotAsk) {
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  nlohmann::json request = ask(*ws);
  testing::HttpClient http = server_.Client();
  Result<testing::HttpResponse> patched =
      http.Send({.Method = "PATCH",
                 .Target = "/api/rooms/lab",
                 .Headers = {{"Content-Type", "application/json"}},
                 .Body = R"({"approve_assignments":false})"});
  ASSERT_OK(patched);
  EXPECT_EQ(patched->Status, 200);
  // The PATCH answer already reports the status of the waiting exchange.
  EXPECT_EQ(patched->Body,
            R"({"id":"lab","name":"lab","type":"","status":"waiting for you","master":"boss",)"
            R"("members":["writer","critic"],"color":"","team":""})"
            "\n");
  EXPECT_EQ(status(), "waiting for you");  // Of the exchange, not of the room loaded anew.
  // The waiting exchange belongs to the room as it was loaded; the answer reaches it.
  answer(*ws, "approve", std::string(kProposed), request);
  readUntil(*ws, isPending);

  // Off: the hand-overs run at once, with the events of a room that never asked.
  say(*ws, "again");
  std::vector<std::string> types;
  for (const nlohmann::json& e : readUntil(*ws, isPending)) {
    if (e["type"] == "usage") continue;  // Figures of each call, also of the last summary.
    // Runs of agent_message are folded into one entry, as the number of pieces is not what is
    // tested: two pieces and then a status give "agent_message", "room_status".
    if (types.empty() || types.back() != "agent_message" || e["type"] != "agent_message")
      types.push_back(e["type"]);
  }
  server_.Server().WaitIdle();
  // Neither approval_request nor approval_settled occurs: each member's task_assign comes without
  // a pause for the user.
  EXPECT_EQ(types,
            (std::vector<std::string>{"room_status", "agent_message", "room_status", "task_assign",
                                      "agent_message", "room_status", "task_assign",
                                      "agent_message", "room_status", "tasks_update",
                                      "agent_message", "exchange_end", "room_status"}));
  // The first pair comes from the approved exchange, the second from the one that did not ask.
  EXPECT_EQ(memberCalls(0), (std::vector<std::string>{"writer: draft", "critic: review",
                                                      "writer: draft", "critic: review"}));
}

// The listing, kept whole between requests, shows each change of a status at the next request:
// the exchange's own, and that of the room loaded anew while the exchange waits, which shows the
// exchange's status while that one runs and its own once the room it replaced is gone.
TEST_F(ApprovalTest, TheListingShowsEachStatusAtTheNextRequest) {
  // A room that has not yet run an exchange has an empty status, which the end of this test relies
  // on.
  EXPECT_EQ(status(), "");
  std::unique_ptr<WsClient> ws = connect();
  ASSERT_NE(ws, nullptr);
  nlohmann::json request = ask(*ws);
  EXPECT_EQ(status(), "waiting for you");
  answer(*ws, "approve", std::string(kProposed), request);
  readUntil(*ws, isPending);
  // The status stays "pending" after an exchange and does not return to empty.
  EXPECT_EQ(status(), "pending");

  request = ask(*ws);
  EXPECT_EQ(status(), "waiting for you");
  testing::HttpClient http = server_.Client();
  Result<testing::HttpResponse> renamed =
      http.Send({.Method = "PATCH",
                 .Target = "/api/rooms/lab",
                 .Headers = {{"Content-Type", "application/json"}},
                 .Body = R"({"name":"Lab"})"});
  ASSERT_OK(renamed);
  ASSERT_EQ(renamed->Status, 200);
  // The room loaded anew has had no exchange of its own, so this status can only come from the one
  // still waiting in the room it replaced.
  EXPECT_EQ(status(), "waiting for you");
  answer(*ws, "approve", std::string(kProposed), request);
  readUntil(*ws, isPending);
  // Polled, because the replaced room may go a moment after its pending event has been read. The
  // new room then shows its own status, still empty since it has run nothing.
  EXPECT_TRUE(testing::WaitUntil([&] { return status().empty(); })) << status();
}

}  // namespace
}  // namespace corvane::api

/*
 * Drives a Client over real local connections and checks what it sends, how it reads event
 * streams, and when it tries again. A test scripts replies on FakeModelServer, builds a client on
 * its address, and calls Stream for the bare reply or Complete for the reply with outcome,
 * attempts, tokens and timings. Pieces and retry notices come back through callbacks during the
 * call, and the server's recorded requests are compared afterwards. Replies given with QueueReply
 * are used up one per request, while SetReply and SetDefaultReply keep answering, so tests that
 * share a server between cases must leave its queue empty.
 */
#include "llm/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/closed_port.h"
#include "support/fake_model_server.h"
#include "support/test_matchers.h"

namespace corvane::llm {
namespace {

// Run with CORVANE_TEST_LIBCURL_TRANSFER set (tests/llm/CMakeLists.txt does so for a second run),
// the tests name a proxy in the environment that no host goes through: the client then leaves
// the whole transfer to libcurl, as it does for HTTPS, instead of reading plain HTTP itself.
const bool kStreamsThroughLibcurl = [] {
  // Presence alone counts: an empty value also selects the libcurl run. Both proxy variables are
  // set during static initialisation, so they are in place before a test builds its client.
  if (std::getenv("CORVANE_TEST_LIBCURL_TRANSFER") == nullptr) return false;
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "*", 1);
  return true;
}();

using testing::FakeModelServer;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

// Base name for the token test, which appends _EMPTY and _UNSET to it for the other two states of
// a variable.
constexpr std::string_view kKeyVariable = "CORVANE_CLIENT_TEST_KEY";

// Retries as the client makes them, with waits of a few milliseconds.
CallPolicy quickRetries() {
  // Three retries make at most four attempts, which is where the expected texts "after 4 attempts"
  // and "attempt 4 of 4" come from. The 4 ms cap is also the bound that the retry table checks on
  // each notice's wait.
  return CallPolicy{.MaxRetries = 3,
                    .BackoffBase = std::chrono::milliseconds(1),
                    .BackoffCap = std::chrono::milliseconds(4)};
}

// The key variable name is empty, so these clients send the placeholder token and do not depend on
// the environment for a key.
Client clientFor(const FakeModelServer& fake, std::string_view model = "test-model",
                 Timeouts timeouts = {}, CallPolicy policy = quickRetries()) {
  Result<Client> client = New("openai", model, fake.BaseURL(), "", timeouts, policy);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Other tests rely on these exact words: the request body is compared byte for byte, and the
// estimated prompt tokens are worked out from the length of the two texts.
std::vector<Message> conversation() {
  return {NewMsg("system", "You are terse."), NewMsg("user", "Say hello")};
}

// Streams and returns the reply, recording every piece the callback saw.
struct Streamed {
  Result<std::string> Reply = std::string();
  std::vector<std::string> Pieces;
};

Streamed stream(const Client& client, std::stop_token ctx = {}) {
  Streamed out;
  // The callback gets a view, so each piece is copied into a string that outlives the call. Empty
  // pieces are kept too, because several tests compare the full sequence.
  out.Reply = client.Stream(ctx, conversation(),
                            [&out](std::string_view piece) { out.Pieces.emplace_back(piece); });
  return out;
}

// A stop source that a second thread trips once Signal() has been called (within 10 s).
class StopOnSignal {
 public:
  StopOnSignal()
      : stopper_([this] {
          std::unique_lock lock(mu_);
          // The predicate is checked before waiting, so a Signal() that comes before this thread
          // gets here is not lost. If the 10 s pass without one, the thread ends and no stop is
          // requested.
          if (signalled_.wait_for(lock, std::chrono::seconds(10), [this] { return signal_; })) {
            stop_.request_stop();
          }
        }) {}
  std::stop_token Token() const { return stop_.get_token(); }
  void Signal() {
    std::lock_guard lock(mu_);
    signal_ = true;
    signalled_.notify_all();
  }

 private:
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable signalled_;
  bool signal_ = false;
  // Being last also makes it the first member destroyed, so its destructor joins the thread while
  // the mutex and condition variable still exist. The wait does not watch the jthread's own stop
  // token: without a Signal() that join can take the full 10 s.
  std::jthread stopper_;  // Last: started once the members above exist.
};

TEST(NewTest, EndpointsAndModels) {
  struct Case {
    std::string_view Name;
    std::string_view Provider, Model, BaseURL;
    std::string_view WantEndpoint, WantModel;
  };
  // Empty fields ask for the provider's defaults, and a base URL or model that is given replaces
  // just its own default. An unrecognised provider falls back to the deepseek pair, and since
  // names are matched by case, "Ollama" falls back as well.
  const std::vector<Case> cases = {
      {"deepseek", "deepseek", "", "", "https://api.deepseek.com/v1", "deepseek-chat"},
      {"kimi", "kimi", "", "", "https://api.moonshot.cn/v1", "moonshot-v1-8k"},
      {"ollama", "ollama", "", "", "http://localhost:11434/v1", "qwen2.5"},
      {"openai", "openai", "", "", "https://api.openai.com/v1", "gpt-4o"},
      {"unknown provider", "acme", "", "", "https://api.deepseek.com/v1", "deepseek-chat"},
      {"keys match case", "Ollama", "", "", "https://api.deepseek.com/v1", "deepseek-chat"},
      {"empty provider", "", "", "", "https://api.deepseek.com/v1", "deepseek-chat"},
      {"explicit base url", "ollama", "", "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1",
       "qwen2.5"},
      {"explicit model", "openai", "gpt-4o-mini", "", "https://api.openai.com/v1", "gpt-4o-mini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<Client> client = New(c.Provider, c.Model, c.BaseURL, "");
    ASSERT_OK(client);
    EXPECT_EQ(client->Endpoint(), c.WantEndpoint);
    EXPECT_EQ(client->Model(), c.WantModel);
  }
}

TEST(NewTest, TokenIsReadOnceOrReplacedByThePlaceholder) {
  FakeModelServer fake;
  fake.SetDefaultReply(testing::StreamReply({"ok"}));
  const std::string key(kKeyVariable);
  ::setenv(key.c_str(), "sk-secret", 1);
  // The token is taken from the environment here. The variable changes right after, and is unset
  // before the first request, so a client that looked it up at call time would not send sk-secret.
  Result<Client> withKey = New("openai", "m", fake.BaseURL(), kKeyVariable);
  ::setenv(key.c_str(), "sk-changed-later", 1);
  ::setenv((key + "_EMPTY").c_str(), "", 1);
  Result<Client> emptyValue = New("openai", "m", fake.BaseURL(), key + "_EMPTY");
  ::unsetenv((key + "_UNSET").c_str());
  Result<Client> unset = New("openai", "m", fake.BaseURL(), key + "_UNSET");
  Result<Client> noName = New("ollama", "", fake.BaseURL(), "");
  ::unsetenv(key.c_str());
  ::unsetenv((key + "_EMPTY").c_str());

  // The calls run one after another, so the recorded requests keep the order of this list and can
  // be checked by index.
  for (const Result<Client>* client : {&withKey, &emptyValue, &unset, &noName}) {
    ASSERT_OK(*client);
    ASSERT_OK((*client)->Stream({}, conversation(), nullptr));
  }
  const std::vector<testing::RecordedRequest> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-secret");
  // An empty variable, an unset one and no variable name at all must give the same header. Only
  // the length of the placeholder, 6 characters, is pinned, not its text.
  const std::string placeholder = requests[1].Header("Authorization");
  EXPECT_THAT(placeholder, StartsWith("Bearer "));
  EXPECT_EQ(placeholder.size(), std::string("Bearer ").size() + 6);
  EXPECT_EQ(requests[2].Header("Authorization"), placeholder);
  EXPECT_EQ(requests[3].Header("Authorization"), placeholder);
  // This client was built with an empty model, so the provider's default has to appear in the
  // request itself.
  EXPECT_EQ(requests[3].Model(), "qwen2.5");
}

TEST(StreamTest, SendsExactlyTheRequestBody) {
  FakeModelServer fake;
  fake.SetReply("test-model", testing::StreamReply({"Hi"}));
  CallPolicy withoutUsage = quickRetries();
  withoutUsage.RequestUsage = false;
  // Left without its closing brace on purpose: the first expectation appends stream_options and a
  // brace, the second, with RequestUsage off, just the brace. The comparison is on raw text, so a
  // change in key order fails it.
  const std::string messages =
      R"({"model":"test-model","messages":[{"role":"system","content":"You are terse."},)"
      R"({"role":"user","content":"Say hello"}],"stream":true)";
  ASSERT_OK(clientFor(fake).Stream({}, conversation(), nullptr));
  ASSERT_OK(clientFor(fake, "test-model", {}, withoutUsage).Stream({}, conversation(), nullptr));
  ASSERT_EQ(fake.RequestCount(), 2u);
  const testing::RecordedRequest request = fake.Requests()[0];
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Path, "/v1/chat/completions");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Body, messages + R"(,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(fake.Requests()[1].Body, messages + "}");
}

TEST(StreamTest, PiecesArriveInOrder) {
  FakeModelServer fake;
  fake.SetReply("test-model", testing::StreamReply({"Hel", "lo", ", ", "世界"}));
  // The joined pieces must equal the reply, and the last one is multi-byte text that has to come
  // through unchanged.
  const Streamed out = stream(clientFor(fake));
  ASSERT_OK(out.Reply);
  EXPECT_EQ(*out.Reply, "Hello, 世界");
  // The role-only first chunk and the finish chunk carry empty pieces.
  EXPECT_EQ(out.Pieces, (std::vector<std::string>{"", "Hel", "lo", ", ", "世界", ""}));
}

TEST(StreamTest, EventsAsRealServicesSendThem) {
  struct Case {
    std::string_view Name;
    std::vector<std::string> Parts;
    std::string Want;
    std::vector<std::string> WantPieces;
  };
  const std::string a = testing::ContentEvent("a");
  const std::string b = testing::ContentEvent("b");
  // The rows differ in what they hand to the callback. A null content still gives an empty piece,
  // while comments, empty payloads and chunks without choices give none. The cut last event ends
  // in a single newline; without the blank line that closes an event, its "z" is dropped. An error
  // object or bad JSON after "a" ends the reply there, so the "b" that follows is not read.
  const std::vector<Case> cases = {
      {"keep-alive comments",
       {": keep-alive\n\n", a, ": ping\n\n", b, testing::DoneEvent()},
       "ab",
       {"a", "b"}},
      {"chunk without choices",
       {a, "data: {\"usage\":{\"total_tokens\":5}}\n\n", b},
       "ab",
       {"a", "b"}},
      {"no space after data",
       {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"},
       "x",
       {"x"}},
      {"crlf events",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n"},
       "x",
       {"x"}},
      {"reasoning field ignored",
       {"data: {\"choices\":[{\"delta\":{\"content\":null,\"reasoning_content\":\"hmm\"}}]}\n\n",
        a},
       "a",
       {"", "a"}},
      {"empty payload ignored", {"data:\n\n", a}, "a", {"a"}},
      {"nothing after done", {a, testing::DoneEvent(), b}, "a", {"a"}},
      {"cut last event is dropped",
       {a, "data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}\n"},
       "a",
       {"a"}},
      {"leading byte-order mark", {"\xEF\xBB\xBF" + a, b}, "ab", {"a", "b"}},
      {"error after content",
       {a, "data: {\"error\":{\"message\":\"overloaded\"}}\n\n", b},
       "a",
       {"a"}},
      {"malformed chunk ends the stream", {a, "data: {not json\n\n", b}, "a", {"a"}},
  };
  FakeModelServer fake;
  // One client serves every row, so parser state left over from one stream, such as a partial
  // event or a seen [DONE], would show up in the next.
  const Client client = clientFor(fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fake.QueueReply("test-model", testing::RawReply(c.Parts));
    const Streamed out = stream(client);
    // Stream reports success even where the service broke off after some text. Telling a cut reply
    // from a complete one takes the Outcome that Complete returns.
    ASSERT_OK(out.Reply);
    EXPECT_EQ(*out.Reply, c.Want);
    EXPECT_EQ(out.Pieces, c.WantPieces);
  }
}

TEST(StreamTest, StreamSplitAtEveryOffset) {
  // The text mixes LF and CRLF endings, a comment, and "data:" with and without a space, so the
  // moving split falls inside each of these forms, including between a CR and its LF.
  const std::string events = testing::RoleEvent() + ": keep-alive\r\n\r\n" +
                             "data:{\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n" +
                             testing::ContentEvent("lo") + testing::DoneEvent();
  FakeModelServer fake;
  const Client client = clientFor(fake);
  // Both ends are included: at 0 and at events.size() one of the two parts is empty. Wherever the
  // split falls, the pieces must be the same three, since an event may be handed on only when it
  // is complete.
  for (size_t i = 0; i <= events.size(); ++i) {
    SCOPED_TRACE("split at " + std::to_string(i));
    Reply reply = testing::RawReply({events.substr(0, i), events.substr(i)});
    reply.Parts[1].PauseBefore = std::chrono::milliseconds(1);  // Two reads on the client side.
    fake.QueueReply("test-model", std::move(reply));
    const Streamed out = stream(client);
    ASSERT_OK(out.Reply);
    EXPECT_EQ(*out.Reply, "Hello");
    EXPECT_EQ(out.Pieces, (std::vector<std::string>{"", "Hel", "lo"}));
  }
}

TEST(StreamTest, ConnectionCloseFramingWorksToo) {
  FakeModelServer fake;
  Reply reply = testing::StreamReply({"a", "b"});
  // Without chunked encoding the end of the body is marked by the connection closing, which must
  // count as a normal end and not as a break.
  reply.Chunked = false;
  fake.SetReply("test-model", reply);
  const Streamed out = stream(clientFor(fake));
  ASSERT_OK(out.Reply);
  EXPECT_EQ(*out.Reply, "ab");
}

TEST(StreamTest, CutStreamGivesThePartialReplyAndIsNotTriedAgain) {
  // Breaks off inside the JSON of the second event, so "Hel" is complete and the rest has to be
  // discarded.
  Reply midEvent = testing::RawReply({testing::ContentEvent("Hel"), "data: {\"choices\":[{\"del"});
  midEvent.Cut = true;
  const std::vector<std::pair<Reply, std::string>> cases = {
      {testing::CutReply({"Hel", "lo"}), "Hello"},
      {midEvent, "Hel"},
      {testing::RawReply(
           {testing::ContentEvent("Hel"), "data: {\"error\":{\"message\":\"x\"}}\n\n"}),
       "Hel"},
      {testing::RawReply({testing::ContentEvent("Hel"), "data: {not json\n\n"}), "Hel"},
  };
  FakeModelServer fake;
  const Client client = clientFor(fake);
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(want);
    // The server is shared by the rows and its count keeps growing, so each row compares against
    // the count before its own call.
    const size_t before = fake.RequestCount();
    fake.QueueReply("test-model", answer);
    // Bait for a wrong retry: a second attempt would fetch this reply. Once text has reached the
    // caller, trying again would hand on a second reply after the first, so the call must stop at
    // one attempt with the partial text.
    fake.QueueReply("test-model", testing::StreamReply({"second reply"}));
    const Completion out = client.Complete({}, conversation(), nullptr);
    ASSERT_OK(out.Reply);
    EXPECT_EQ(*out.Reply, want);
    EXPECT_EQ(out.Outcome, CallOutcome::kCut);
    EXPECT_EQ(out.Attempts, 1);
    EXPECT_EQ(fake.RequestCount(), before + 1);
    ASSERT_OK(client.Stream({}, conversation(), nullptr));  // Takes the unused second reply.
  }
}

TEST(StreamTest, ErrorObjectBeforeContentIsAFailure) {
  FakeModelServer fake;
  // The role chunk gives an empty piece, which does not count as content. The error object
  // therefore fails the call, where after real text it would merely cut the reply.
  fake.SetReply("test-model",
                testing::RawReply({testing::RoleEvent(),
                                   "data: {\"error\":{\"message\":\"model 'x' not found\"}}\n\n"}));
  const Streamed out = stream(clientFor(fake));
  ASSERT_FALSE(out.Reply.has_value());
  // The message ends without an attempt count, although this client has retries to spend: the
  // failure was final at the first attempt.
  EXPECT_EQ(out.Reply.error().Message, "llm stream: model 'x' not found");
}

TEST(StreamTest, AStreamWithoutContentIsAnEmptyReply) {
  // These streams end in an orderly way but bring no text. That is the difference from a
  // connection that breaks after the role chunk, which the retry tests expect to be tried again.
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases = {
      {"ends before any chunk", {}},
      {"only keep-alives", {": keep-alive\n\n", ": ping\n\n"}},
      {"role chunk and done", {testing::RoleEvent(), testing::FinishEvent(), testing::DoneEvent()}},
      {"garbage", {"data: <html>oops</html>\n\n"}},
      {"not an event stream", {"Hello there"}},
      {"usage alone", {testing::UsageEvent(testing::UsageObject(10, 0)), testing::DoneEvent()}},
  };
  FakeModelServer fake;
  const Client client = clientFor(fake);
  for (const auto& [name, parts] : cases) {
    SCOPED_TRACE(name);
    // The count is cumulative across the rows, so one attempt means exactly one more than before.
    const size_t before = fake.RequestCount();
    fake.QueueReply("test-model", testing::RawReply(parts));
    const Completion out = client.Complete({}, conversation(), nullptr);
    ASSERT_FALSE(out.Reply.has_value());
    EXPECT_EQ(out.Reply.error().Message, "llm stream: empty reply");
    EXPECT_EQ(out.Outcome, CallOutcome::kError);
    EXPECT_EQ(out.Attempts, 1);  // Not a failure that passes: no second attempt.
    EXPECT_EQ(fake.RequestCount(), before + 1);
  }
}

TEST(StreamTest, ErrorAnswersNameTheStatusAndTheMessage) {
  struct Case {
    Reply Answer;
    std::string Want;
  };
  // With a JSON error the message field is quoted; with plain text the body itself is, less its
  // trailing newline. An HTML body is left out, so the 502 row expects nothing after the reason
  // phrase.
  Reply plain;
  plain.Status = 503;
  plain.ContentType = "text/plain";
  plain.Parts = {{"upstream busy\n"}};
  plain.Chunked = false;
  Reply html = plain;
  html.Status = 502;
  html.Parts = {{"<html><body>Bad Gateway</body></html>"}};
  const std::vector<Case> cases = {
      {testing::ErrorReply(401, "Invalid API key"),
       "llm stream: HTTP 401 Unauthorized: Invalid API key"},
      {testing::ErrorReply(429, "Rate limit reached"),
       "llm stream: HTTP 429 Too Many Requests: Rate limit reached"},
      {testing::ErrorReply(500, "internal"),
       "llm stream: HTTP 500 Internal Server Error: internal"},
      {plain, "llm stream: HTTP 503 Service Unavailable: upstream busy"},
      {html, "llm stream: HTTP 502 Bad Gateway"},
  };
  FakeModelServer fake;
  // Retries are off because 429, 500, 502 and 503 would otherwise be tried again, use up the
  // replies of later rows and add an attempt count to the message.
  const Client client = clientFor(fake, "test-model", {}, CallPolicy{.MaxRetries = 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    fake.QueueReply("test-model", c.Answer);
    const Streamed out = stream(client);
    ASSERT_FALSE(out.Reply.has_value());
    EXPECT_EQ(out.Reply.error().Message, c.Want);
    // The body of an error answer must not reach the caller as reply text.
    EXPECT_TRUE(out.Pieces.empty());
  }
}

TEST(StreamTest, UnreachableServiceIsAFailure) {
  testing::RefusingPort closed;
  Result<Client> client =
      New("openai", "m", "http://127.0.0.1:" + std::to_string(closed.Port()) + "/v1", "",
          Timeouts{}, quickRetries());
  ASSERT_OK(client);
  std::vector<std::string> notices;
  // A notice announces the attempt to come, so four attempts give three notices, and the third one
  // speaks of attempt 4 of 4.
  const Completion out = client->Complete({}, conversation(), nullptr,
                                          [&](const RetryNotice& n) { notices.push_back(n.Text); });
  ASSERT_FALSE(out.Reply.has_value());
  EXPECT_THAT(out.Reply.error().Message, StartsWith("llm stream: "));
  EXPECT_THAT(out.Reply.error().Message, HasSubstr(std::to_string(closed.Port())));
  EXPECT_THAT(out.Reply.error().Message, ::testing::EndsWith(" (after 4 attempts)"));
  EXPECT_EQ(out.Attempts, 4);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_THAT(notices[0], StartsWith("openai could not be reached ("));
  EXPECT_THAT(notices[2], ::testing::EndsWith("(attempt 4 of 4)"));
}

TEST(StreamTest, AConnectionNeverAcceptedEndsAtTheConnectTimeout) {
  // libcurl's own timer ends the attempt: the transfer waits on no socket it could be woken by.
  testing::SilentPort silent;
  // The idle limit is far above the connect limit, so it cannot be what ends the attempt. With no
  // retries the single connect timeout is also the final error.
  Result<Client> client =
      New("openai", "m", silent.BaseURL(), "",
          Timeouts{.Connect = std::chrono::milliseconds(300), .Idle = std::chrono::seconds(20)},
          CallPolicy{.MaxRetries = 0});
  ASSERT_OK(client);
  const Completion out = client->Complete({}, conversation(), nullptr);
  ASSERT_FALSE(out.Reply.has_value());
  // libcurl words its connect timeout one way or the other, by where in the connect it was.
  EXPECT_THAT(out.Reply.error().Message, ::testing::AnyOf(HasSubstr("Timeout was reached"),
                                                          HasSubstr("Connection timeout after 3")));
  EXPECT_EQ(out.Attempts, 1);
  EXPECT_EQ(out.Outcome, CallOutcome::kError);
}

TEST(StreamTest, OnlyHttpSchemesAreSpoken) {
  FakeModelServer fake;
  const std::string port = std::to_string(fake.Port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///etc/passwd", "file"},
      {"gopher://127.0.0.1:" + port + "/v1", "gopher"},
      {"dict://127.0.0.1:" + port, "dict"},
      {"127.0.0.1:" + port + "/v1", ""},
  };
  for (const auto& [url, scheme] : cases) {
    SCOPED_TRACE(url);
    Result<Client> client = New("openai", "m", url, "");
    // The scheme is not checked when the client is built: New accepts the URL, and the refusal
    // comes from the call. The last row has no scheme, which the message shows as an empty pair of
    // quotes.
    ASSERT_OK(client);
    Result<std::string> reply = client->Stream({}, conversation(), nullptr);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().Message,
              "llm stream: unsupported URL scheme \"" + scheme + "\" (want http or https)");
  }
  // Two of the refused URLs and the one without a scheme point at this server, so a zero count
  // shows they were turned down before a request was made.
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(StreamTest, RedirectsAreNotFollowed) {
  FakeModelServer target;
  target.SetDefaultReply(testing::StreamReply({"followed"}));
  FakeModelServer fake;
  Reply redirect = testing::ErrorReply(302, "moved");
  // The redirect leads to a server that would answer properly, so following it would make the call
  // succeed. The 302 has to come back as a failure instead, with its body as the message.
  redirect.ExtraHeaders = {{"Location", target.BaseURL() + "/chat/completions"}};
  fake.SetReply("test-model", redirect);
  const Streamed out = stream(clientFor(fake));
  ASSERT_FALSE(out.Reply.has_value());
  EXPECT_EQ(out.Reply.error().Message, "llm stream: HTTP 302 Found: moved");
  EXPECT_EQ(target.RequestCount(), 0u);
}

TEST(StreamTest, EndpointWithTrailingSlash) {
  FakeModelServer fake;
  fake.SetDefaultReply(testing::StreamReply({"ok"}));
  // Joining the path to this base URL without care would give "/v1//chat/completions".
  Result<Client> client = New("openai", "m", fake.BaseURL() + "/", "");
  ASSERT_OK(client);
  ASSERT_OK(client->Stream({}, conversation(), nullptr));
  EXPECT_EQ(fake.Requests().at(0).Path, "/v1/chat/completions");
}

TEST(StreamTest, StopBeforeTheStartSendsNothing) {
  FakeModelServer fake;
  std::stop_source stop;
  stop.request_stop();
  const Streamed out = stream(clientFor(fake), stop.get_token());
  ASSERT_FALSE(out.Reply.has_value());
  // A stop with no text received is an error, whereas a stop after some text returns that text as
  // the reply.
  EXPECT_EQ(out.Reply.error().Message, "llm stream: canceled");
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(StreamTest, StopEndsAStreamThatWaits) {
  FakeModelServer fake;
  Reply reply = testing::StreamReply({"Hel", "lo"});
  reply.Parts[2].Hold = true;  // Holds before "lo" until the client leaves.
  fake.SetReply("test-model", reply);
  const Client client = clientFor(fake);
  StopOnSignal stop;
  // The callback only signals; the other thread then requests the stop, normally while the client
  // is already waiting for "lo". That covers a wait that has to be interrupted, not a flag checked
  // between pieces.
  const Completion out = client.Complete(stop.Token(), conversation(), [&](std::string_view piece) {
    if (piece == "Hel") stop.Signal();
  });
  ASSERT_OK(out.Reply);
  EXPECT_EQ(*out.Reply, "Hel");
  EXPECT_EQ(out.Outcome, CallOutcome::kStopped);
  EXPECT_TRUE(fake.WaitForHolding(1));
  EXPECT_TRUE(fake.WaitForIdle());  // The client closed its connection.
}

TEST(StreamTest, StopFromAPieceHandsOnNothingMore) {
  // Fifty pieces arrive in one read and the stream then stays open: a stop asked for while the
  // third piece is handed on must end the reply there and close the connection.
  FakeModelServer fake;
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += testing::ContentEvent("p" + std::to_string(i));
  // The burst has no role chunk, so the third piece is p2 and not p1.
  Reply reply = testing::RawReply({burst, testing::DoneEvent()});
  reply.Parts[1].Hold = true;
  fake.SetReply("test-model", reply);
  std::stop_source stop;
  std::vector<std::string> pieces;
  Result<std::string> out =
      clientFor(fake).Stream(stop.get_token(), conversation(), [&](std::string_view piece) {
        pieces.emplace_back(piece);
        // The stop is requested on the calling thread, from inside the callback. The piece being
        // handed on still belongs to the reply, so p2 is expected in it although p3 to p49 have
        // been sent as well.
        if (pieces.size() == 3) stop.request_stop();
      });
  ASSERT_OK(out);
  EXPECT_EQ(*out, "p0p1p2");
  EXPECT_EQ(pieces.size(), 3u);
  EXPECT_TRUE(fake.WaitForIdle());  // The connection was closed, not left to the service.
}

TEST(StreamTest, StallAfterOpeningEndsTheReply) {
  FakeModelServer fake;
  Reply reply = testing::StreamReply({"Hel", "lo"});
  reply.Parts[2].Hold = true;
  fake.SetReply("test-model", reply);
  // Idle limits the silence between data: after "Hel" nothing comes for 1 s and the call ends.
  // Since text had already arrived, the outcome is a cut reply and not a timeout error.
  const Client client =
      clientFor(fake, "test-model",
                Timeouts{.Connect = std::chrono::seconds(5), .Idle = std::chrono::seconds(1)});
  const Completion out = client.Complete({}, conversation(), nullptr);
  ASSERT_OK(out.Reply);
  EXPECT_EQ(*out.Reply, "Hel");
  EXPECT_EQ(out.Outcome, CallOutcome::kCut);
}

TEST(StreamTest, CallbackExceptionIsRethrownAfterCleanUp) {
  FakeModelServer fake;
  fake.SetReply("test-model", testing::StreamReply({"a", "b"}));
  const Client client = clientFor(fake);
  // The empty role piece passes and "a" throws, so the exception leaves the callback with the
  // stream still open. It must reach the caller with its type, and the wait below shows the
  // connection was closed.
  auto throwing = [](std::string_view piece) {
    if (piece == "a") throw std::runtime_error("caller failed");
  };
  EXPECT_THROW((void)client.Stream({}, conversation(), throwing), std::runtime_error);
  EXPECT_TRUE(fake.WaitForIdle());
}

TEST(StreamTest, LongPromptArrivesWhole) {
  FakeModelServer fake;
  fake.SetReply("test-model", testing::StreamReply({"ok"}));
  // 3 << 20 is 3,145,728 bytes. A body of this size is unlikely to go out in one write, so sending
  // has to carry on from where the last write stopped.
  const std::string longText(3 << 20, 'x');
  Result<std::string> reply = clientFor(fake).Stream({}, {NewMsg("user", longText)}, nullptr);
  ASSERT_OK(reply);
  EXPECT_EQ(fake.Requests().at(0).LastUserMessage(), longText);
}

TEST(StreamTest, OneClientStreamsFromSeveralThreadsAtOnce) {
  FakeModelServer fake;
  // Each reply echoes its own request: "message 3" comes back as "mes" and "sage 3". Text that
  // strays from one stream into another would therefore break the comparison below.
  fake.SetHandler([](const testing::RecordedRequest& request) {
    const std::string text = request.LastUserMessage();
    return testing::StreamReply({text.substr(0, 3), text.substr(3)}, std::chrono::milliseconds(2));
  });
  const Client client = clientFor(fake);
  constexpr int kThreads = 8;
  // Sized in advance so that each thread writes its own slot; with no growth and no shared
  // element, no lock is needed.
  std::vector<Result<std::string>> replies(kThreads, std::string());
  {
    // The inner block ends with the jthread destructors joining the threads, so the replies are
    // complete before the loop below reads them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&client, &replies, i] {
        replies[i] = client.Stream({}, {NewMsg("user", "message " + std::to_string(i))}, nullptr);
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_OK(replies[i]);
    EXPECT_EQ(*replies[i], "message " + std::to_string(i));
  }
}

// Runs one call and keeps every retry notice.
struct Retried {
  Completion Call;
  std::vector<RetryNotice> Notices;
};

Retried completeKeepingNotices(const Client& client, std::stop_token ctx = {}) {
  Retried out;
  // Whole notices are copied, so that the attempt number, the limit, the wait and the text can be
  // checked after the call.
  out.Call = client.Complete(ctx, conversation(), nullptr,
                             [&out](const RetryNotice& n) { out.Notices.push_back(n); });
  return out;
}

TEST(RetryTest, WhatIsTriedAgainAndWhatIsNot) {
  struct Case {
    std::string_view Name;
    std::vector<Reply> Script;
    std::string Want;  // The reply, or the error's message.
    int WantAttempts;
  };
  const Reply ok = testing::StreamReply({"fine"});
  const Reply busy = testing::ErrorReply(503, "busy");
  Reply dropped;
  dropped.Drop = true;
  // The connection breaks after the role chunk. No text has reached the caller, so another attempt
  // is allowed, unlike a break after "Hel".
  Reply roleThenCut = testing::RawReply({testing::RoleEvent()});
  roleThenCut.Cut = true;
  // Where no retry is expected, the script still ends with a good reply, so a wrong second attempt
  // would return "fine" and fail the row. With four 503s the fifth reply stays unused, because
  // three retries allow four attempts.
  const std::vector<Case> cases = {
      {"three 503s then success", {busy, busy, busy, ok}, "fine", 4},
      {"four 503s",
       {busy, busy, busy, busy, ok},
       "llm stream: HTTP 503 Service Unavailable: busy (after 4 attempts)",
       4},
      {"408", {testing::ErrorReply(408, "slow"), ok}, "fine", 2},
      {"429", {testing::ErrorReply(429, "later"), ok}, "fine", 2},
      {"500", {testing::ErrorReply(500, "oops"), ok}, "fine", 2},
      {"502", {testing::ErrorReply(502, "proxy"), ok}, "fine", 2},
      {"504", {testing::ErrorReply(504, "proxy"), ok}, "fine", 2},
      {"connection closed before answering", {dropped, ok}, "fine", 2},
      {"broke off before the first piece", {roleThenCut, ok}, "fine", 2},
      {"400", {testing::ErrorReply(400, "bad"), ok}, "llm stream: HTTP 400 Bad Request: bad", 1},
      {"401", {testing::ErrorReply(401, "key"), ok}, "llm stream: HTTP 401 Unauthorized: key", 1},
      {"403", {testing::ErrorReply(403, "no"), ok}, "llm stream: HTTP 403 Forbidden: no", 1},
      {"404", {testing::ErrorReply(404, "model"), ok}, "llm stream: HTTP 404 Not Found: model", 1},
      {"422",
       {testing::ErrorReply(422, "shape"), ok},
       "llm stream: HTTP 422 Unprocessable Entity: shape",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A server for each row, since some rows leave replies in the queue.
    FakeModelServer fake;
    for (const Reply& reply : c.Script) fake.QueueReply("test-model", reply);
    const Retried out = completeKeepingNotices(clientFor(fake));
    if (out.Call.Reply) {
      EXPECT_EQ(*out.Call.Reply, c.Want);
      EXPECT_EQ(out.Call.Outcome, CallOutcome::kOk);
    } else {
      EXPECT_EQ(out.Call.Reply.error().Message, c.Want);
      EXPECT_EQ(out.Call.Outcome, CallOutcome::kError);
    }
    EXPECT_EQ(out.Call.Attempts, c.WantAttempts);
    EXPECT_EQ(fake.RequestCount(), static_cast<size_t>(c.WantAttempts));
    // The first attempt is not announced, so there is one notice fewer than attempts, and notice i
    // speaks of attempt i + 2: index 0 announces attempt 2.
    ASSERT_EQ(out.Notices.size(), static_cast<size_t>(c.WantAttempts - 1));
    for (size_t i = 0; i < out.Notices.size(); ++i) {
      EXPECT_EQ(out.Notices[i].Attempt, static_cast<int>(i) + 2);
      EXPECT_EQ(out.Notices[i].MaxAttempts, 4);
      EXPECT_LE(out.Notices[i].Wait, std::chrono::milliseconds(4));
    }
  }
}

TEST(RetryTest, RetryAfterSecondsIsWaitedOnce) {
  FakeModelServer fake;
  fake.QueueReply("test-model", testing::RetryAfterReply(429, "slow down", "1"));
  fake.QueueReply("test-model", testing::StreamReply({"Hi"}));
  std::vector<std::string> pieces;
  std::vector<RetryNotice> notices;
  const auto start = std::chrono::steady_clock::now();
  // The policy's backoff is capped at 4 ms, yet the wait must be the 1 s named by the service:
  // Retry-After takes the place of the backoff and is not held to its cap.
  const Completion out = clientFor(fake).Complete(
      {}, conversation(), [&](std::string_view piece) { pieces.emplace_back(piece); },
      [&](const RetryNotice& n) { notices.push_back(n); });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_OK(out.Reply);
  EXPECT_EQ(*out.Reply, "Hi");
  EXPECT_EQ(pieces, (std::vector<std::string>{"", "Hi", ""}));  // One reply, not two.
  EXPECT_EQ(out.Attempts, 2);
  // Only a lower bound on the real time, as a loaded machine may take longer. The exact figure is
  // checked on the notice's Wait.
  EXPECT_GE(waited, std::chrono::seconds(1));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Wait, std::chrono::seconds(1));
  EXPECT_EQ(notices[0].Text,
            "openai answered 429 (rate limited); trying again in 1 s (attempt 2 of 4)");
}

TEST(RetryTest, RetryAfterAsAnHttpDateReplacesTheBackoff) {
  FakeModelServer fake;
  fake.QueueReply("test-model",
                  testing::RetryAfterReply(503, "busy", "Wed, 21 Oct 2015 07:28:00 GMT"));
  fake.QueueReply("test-model", testing::StreamReply({"Hi"}));
  // A backoff of a minute would stall the test: only the date, long past, can make it quick.
  const CallPolicy slowBackoff{.BackoffBase = std::chrono::seconds(60),
                               .BackoffCap = std::chrono::seconds(60)};
  const Retried out = completeKeepingNotices(clientFor(fake, "test-model", {}, slowBackoff));
  ASSERT_OK(out.Call.Reply);
  ASSERT_EQ(out.Notices.size(), 1u);
  // A date in the past gives a wait of zero, not a negative one.
  EXPECT_EQ(out.Notices[0].Wait, std::chrono::milliseconds(0));
  EXPECT_EQ(out.Notices[0].Text,
            "openai answered 503 (unavailable); trying again in 0 s (attempt 2 of 4)");
}

TEST(RetryTest, ALongRetryAfterFailsAtOnce) {
  FakeModelServer fake;
  // An hour is more than the client will wait, so it gives up without a notice and puts the
  // requested time in the error. A request for 50 s, in the stop test below, is still waited for.
  fake.QueueReply("test-model", testing::RetryAfterReply(429, "quota exhausted", "3600"));
  fake.QueueReply("test-model", testing::StreamReply({"Hi"}));
  const Retried out = completeKeepingNotices(clientFor(fake));
  ASSERT_FALSE(out.Call.Reply.has_value());
  EXPECT_EQ(out.Call.Reply.error().Message,
            "llm stream: HTTP 429 Too Many Requests: quota exhausted (the service asks to wait "
            "3600 s)");
  EXPECT_EQ(out.Call.Attempts, 1);
  EXPECT_TRUE(out.Notices.empty());
  EXPECT_EQ(fake.RequestCount(), 1u);
}

TEST(RetryTest, MaxRetriesBoundsTheAttempts) {
  // The count is of retries, not attempts: 0 still makes one request and 5 makes six.
  for (int maxRetries : {0, 1, 5}) {
    SCOPED_TRACE(maxRetries);
    FakeModelServer fake;
    fake.SetReply("test-model", testing::ErrorReply(502, "proxy"));
    CallPolicy policy = quickRetries();
    policy.MaxRetries = maxRetries;
    const Retried out = completeKeepingNotices(clientFor(fake, "test-model", {}, policy));
    ASSERT_FALSE(out.Call.Reply.has_value());
    EXPECT_EQ(out.Call.Attempts, maxRetries + 1);
    EXPECT_EQ(fake.RequestCount(), static_cast<size_t>(maxRetries + 1));
    const std::string want = "llm stream: HTTP 502 Bad Gateway: proxy";
    // The attempt count is added to the message only when there was more than one attempt.
    EXPECT_EQ(
        out.Call.Reply.error().Message,
        maxRetries == 0 ? want : want + " (after " + std::to_string(maxRetries + 1) + " attempts)");
  }
}

TEST(RetryTest, StopEndsAWait) {
  FakeModelServer fake;
  fake.QueueReply("test-model", testing::RetryAfterReply(503, "busy", "50"));
  fake.QueueReply("test-model", testing::StreamReply({"Hi"}));
  const Client client = clientFor(fake);
  StopOnSignal stop;
  const auto start = std::chrono::steady_clock::now();
  // The notice arrives before the wait begins, so signalling from it makes the stop land in the 50
  // s wait or just ahead of it. No text had come, so the reply is an error, while the outcome
  // still says stopped.
  const Completion out = client.Complete(stop.Token(), conversation(), nullptr,
                                         [&](const RetryNotice&) { stop.Signal(); });
  ASSERT_FALSE(out.Reply.has_value());
  EXPECT_EQ(out.Reply.error().Message, "llm stream: canceled");
  EXPECT_EQ(out.Outcome, CallOutcome::kStopped);
  EXPECT_EQ(fake.RequestCount(), 1u);
  // The service asked for 50 s: returning well before that shows the stop cut the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

TEST(UsageTest, ReadFromWhicheverChunkCarriesIt) {
  // Services name cached prompt tokens in two ways: nested in prompt_tokens_details, or as
  // prompt_cache_hit_tokens beside the totals. The two rows use different figures, 60 and 30, so
  // each shows which field was read.
  nlohmann::ordered_json cachedDetails = testing::UsageObject(100, 20);
  cachedDetails["prompt_tokens_details"]["cached_tokens"] = 60;
  nlohmann::ordered_json cacheHit = testing::UsageObject(100, 20);
  cacheHit["prompt_cache_hit_tokens"] = 30;
  cacheHit["prompt_cache_miss_tokens"] = 70;
  const std::string inChoice =
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\",\"usage\":" +
      testing::UsageObject(7, 3).dump() + "}]}\n\n";
  // A null usage on a content chunk must count as no usage at all and not as zeros.
  const std::string nullUsage =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}],\"usage\":null}\n\n";
  struct Case {
    std::string_view Name;
    std::vector<std::string> Parts;
    Usage Want;
  };
  const std::string hello = testing::ContentEvent("Hello");
  const std::string done = testing::DoneEvent();
  // The wanted values are prompt, completion and cached tokens, then whether they were estimated.
  // The estimates fit four bytes to a token, rounded up: 23 / 4 is 5.75 and gives 6, 5 / 4 is 1.25
  // and gives 2.
  const std::vector<Case> cases = {
      {"final chunk with empty choices",
       {hello, testing::UsageEvent(testing::UsageObject(12, 5)), done},
       {12, 5, 0, false}},
      {"inside a choice", {hello, inChoice, done}, {7, 3, 0, false}},
      {"cached tokens in details",
       {hello, testing::UsageEvent(cachedDetails), done},
       {100, 20, 60, false}},
      {"cache hit tokens", {hello, testing::UsageEvent(cacheHit), done}, {100, 20, 30, false}},
      // "You are terse." and "Say hello" are 23 bytes, 6 tokens; "Hello" is 5 bytes, 2 tokens.
      {"none: estimated", {hello, done}, {6, 2, 0, true}},
      {"null usage on every chunk: estimated", {nullUsage, done}, {6, 2, 0, true}},
  };
  FakeModelServer fake;
  const Client client = clientFor(fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fake.QueueReply("test-model", testing::RawReply(c.Parts));
    const Completion out = client.Complete({}, conversation(), nullptr);
    ASSERT_OK(out.Reply);
    EXPECT_EQ(*out.Reply, "Hello");
    EXPECT_EQ(out.Tokens.PromptTokens, c.Want.PromptTokens);
    EXPECT_EQ(out.Tokens.CompletionTokens, c.Want.CompletionTokens);
    EXPECT_EQ(out.Tokens.CachedTokens, c.Want.CachedTokens);
    EXPECT_EQ(out.Tokens.Estimated, c.Want.Estimated);
    ASSERT_TRUE(out.FirstPiece.has_value());
    // Both times belong to the same call, so the first piece cannot come later than its end.
    EXPECT_LE(*out.FirstPiece, out.Duration);
  }
}

TEST(UsageTest, FailedCallsCountNoTokens) {
  FakeModelServer fake;
  fake.SetReply("test-model", testing::ErrorReply(401, "key"));
  const Completion out = clientFor(fake).Complete({}, conversation(), nullptr);
  ASSERT_FALSE(out.Reply.has_value());
  EXPECT_EQ(out.Tokens.PromptTokens, 0);
  EXPECT_EQ(out.Tokens.CompletionTokens, 0);
  // Estimating is for replies that came without usage. A refused call gets no estimate, not even
  // for the prompt it sent, so all counts stay at zero and the flag stays off.
  EXPECT_FALSE(out.Tokens.Estimated);
  EXPECT_FALSE(out.FirstPiece.has_value());
}

}  // namespace
}  // namespace corvane::llm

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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model_server.h"
#include "support/test_matchers.h"

namespace corvane::llm {
namespace {

using testing::FakeModelServer;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

constexpr std::string_view kKeyVariable = "CORVANE_CLIENT_TEST_KEY";

Client clientFor(const FakeModelServer& fake, std::string_view model = "test-model",
                 Timeouts timeouts = {}) {
  Result<Client> client = New("openai", model, fake.BaseURL(), "", timeouts);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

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
  out.Reply = client.Stream(ctx, conversation(),
                            [&out](std::string_view piece) { out.Pieces.emplace_back(piece); });
  return out;
}

// A port on 127.0.0.1 where nothing listens: bound, never listening, so connections are refused.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(NewTest, EndpointsAndModels) {
  struct Case {
    std::string_view Name;
    std::string_view Provider, Model, BaseURL;
    std::string_view WantEndpoint, WantModel;
  };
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
  Result<Client> withKey = New("openai", "m", fake.BaseURL(), kKeyVariable);
  ::setenv(key.c_str(), "sk-changed-later", 1);
  ::setenv((key + "_EMPTY").c_str(), "", 1);
  Result<Client> emptyValue = New("openai", "m", fake.BaseURL(), key + "_EMPTY");
  ::unsetenv((key + "_UNSET").c_str());
  Result<Client> unset = New("openai", "m", fake.BaseURL(), key + "_UNSET");
  Result<Client> noName = New("ollama", "", fake.BaseURL(), "");
  ::unsetenv(key.c_str());
  ::unsetenv((key + "_EMPTY").c_str());

  for (const Result<Client>* client : {&withKey, &emptyValue, &unset, &noName}) {
    ASSERT_OK(*client);
    ASSERT_OK((*client)->Stream({}, conversation(), nullptr));
  }
  const std::vector<testing::RecordedRequest> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-secret");
  const std::string placeholder = requests[1].Header("Authorization");
  EXPECT_THAT(placeholder, StartsWith("Bearer "));
  EXPECT_EQ(placeholder.size(), std::string("Bearer ").size() + 6);
  EXPECT_EQ(requests[2].Header("Authorization"), placeholder);
  EXPECT_EQ(requests[3].Header("Authorization"), placeholder);
  EXPECT_EQ(requests[3].Model(), "qwen2.5");
}

TEST(StreamTest, SendsExactlyTheRequestBody) {
  FakeModelServer fake;
  fake.SetReply("test-model", testing::StreamReply({"Hi"}));
  const Client client = clientFor(fake);
  ASSERT_OK(client.Stream({}, conversation(), nullptr));
  ASSERT_EQ(fake.RequestCount(), 1u);
  const testing::RecordedRequest request = fake.Requests()[0];
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Path, "/v1/chat/completions");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Body,
            R"({"model":"test-model","messages":[{"role":"system","content":"You are terse."},)"
            R"({"role":"user","content":"Say hello"}],"stream":true})");
}

TEST(StreamTest, PiecesArriveInOrder) {
  FakeModelServer fake;
  fake.SetReply("test-model", testing::StreamReply({"Hel", "lo", ", ", "世界"}));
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
      {"ends before any chunk", {}, "", {}},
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
  const Client client = clientFor(fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fake.QueueReply("test-model", testing::RawReply(c.Parts));
    const Streamed out = stream(client);
    ASSERT_OK(out.Reply);
    EXPECT_EQ(*out.Reply, c.Want);
    EXPECT_EQ(out.Pieces, c.WantPieces);
  }
}

TEST(StreamTest, StreamSplitAtEveryOffset) {
  const std::string events = testing::RoleEvent() + ": keep-alive\r\n\r\n" +
                             "data:{\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n" +
                             testing::ContentEvent("lo") + testing::DoneEvent();
  FakeModelServer fake;
  const Client client = clientFor(fake);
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
  reply.Chunked = false;
  fake.SetReply("test-model", reply);
  const Streamed out = stream(clientFor(fake));
  ASSERT_OK(out.Reply);
  EXPECT_EQ(*out.Reply, "ab");
}

TEST(StreamTest, CutStreamGivesThePartialReplyWithoutError) {
  FakeModelServer fake;
  fake.QueueReply("test-model", testing::CutReply({"Hel", "lo"}));
  Reply midEvent = testing::RawReply({testing::ContentEvent("Hel"), "data: {\"choices\":[{\"del"});
  midEvent.Cut = true;
  fake.QueueReply("test-model", midEvent);
  const Client client = clientFor(fake);
  for (std::string_view want : {"Hello", "Hel"}) {
    SCOPED_TRACE(want);
    const Streamed out = stream(client);
    ASSERT_OK(out.Reply);
    EXPECT_EQ(*out.Reply, want);
  }
}

TEST(StreamTest, ErrorObjectBeforeContentIsAFailure) {
  FakeModelServer fake;
  fake.SetReply("test-model",
                testing::RawReply({testing::RoleEvent(),
                                   "data: {\"error\":{\"message\":\"model 'x' not found\"}}\n\n"}));
  const Streamed out = stream(clientFor(fake));
  ASSERT_FALSE(out.Reply.has_value());
  EXPECT_EQ(out.Reply.error().Message, "llm stream: model 'x' not found");
}

TEST(StreamTest, ErrorAnswersNameTheStatusAndTheMessage) {
  struct Case {
    Reply Answer;
    std::string Want;
  };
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
  const Client client = clientFor(fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    fake.QueueReply("test-model", c.Answer);
    const Streamed out = stream(client);
    ASSERT_FALSE(out.Reply.has_value());
    EXPECT_EQ(out.Reply.error().Message, c.Want);
    EXPECT_TRUE(out.Pieces.empty());
  }
}

TEST(StreamTest, UnreachableServiceIsAFailure) {
  ClosedPort closed;
  Result<Client> client =
      New("openai", "m", "http://127.0.0.1:" + std::to_string(closed.Port()) + "/v1", "");
  ASSERT_OK(client);
  Result<std::string> reply = client->Stream({}, conversation(), nullptr);
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().Message, StartsWith("llm stream: "));
  EXPECT_THAT(reply.error().Message, HasSubstr(std::to_string(closed.Port())));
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
    ASSERT_OK(client);
    Result<std::string> reply = client->Stream({}, conversation(), nullptr);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().Message,
              "llm stream: unsupported URL scheme \"" + scheme + "\" (want http or https)");
  }
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(StreamTest, RedirectsAreNotFollowed) {
  FakeModelServer target;
  target.SetDefaultReply(testing::StreamReply({"followed"}));
  FakeModelServer fake;
  Reply redirect = testing::ErrorReply(302, "moved");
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
  EXPECT_EQ(out.Reply.error().Message, "llm stream: canceled");
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(StreamTest, StopEndsAStreamThatWaits) {
  FakeModelServer fake;
  Reply reply = testing::StreamReply({"Hel", "lo"});
  reply.Parts[2].Hold = true;  // Holds before "lo" until the client leaves.
  fake.SetReply("test-model", reply);
  const Client client = clientFor(fake);
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable seen;
  bool gotFirstPiece = false;
  std::jthread stopper([&] {
    std::unique_lock lock(mu);
    if (seen.wait_for(lock, std::chrono::seconds(10), [&] { return gotFirstPiece; })) {
      stop.request_stop();
    }
  });
  Result<std::string> out =
      client.Stream(stop.get_token(), conversation(), [&](std::string_view piece) {
        if (piece != "Hel") return;
        std::lock_guard lock(mu);
        gotFirstPiece = true;
        seen.notify_all();
      });
  ASSERT_OK(out);
  EXPECT_EQ(*out, "Hel");
  EXPECT_TRUE(fake.WaitForHolding(1));
  EXPECT_TRUE(fake.WaitForIdle());  // The client closed its connection.
}

TEST(StreamTest, StopFromAPieceHandsOnNothingMore) {
  // Fifty pieces arrive in one read and the stream then stays open: a stop asked for while the
  // third piece is handed on must end the reply there and close the connection.
  FakeModelServer fake;
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += testing::ContentEvent("p" + std::to_string(i));
  Reply reply = testing::RawReply({burst, testing::DoneEvent()});
  reply.Parts[1].Hold = true;
  fake.SetReply("test-model", reply);
  std::stop_source stop;
  std::vector<std::string> pieces;
  Result<std::string> out =
      clientFor(fake).Stream(stop.get_token(), conversation(), [&](std::string_view piece) {
        pieces.emplace_back(piece);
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
  const Client client =
      clientFor(fake, "test-model",
                Timeouts{.Connect = std::chrono::seconds(5), .Idle = std::chrono::seconds(1)});
  const Streamed out = stream(client);
  ASSERT_OK(out.Reply);
  EXPECT_EQ(*out.Reply, "Hel");
}

TEST(StreamTest, CallbackExceptionIsRethrownAfterCleanUp) {
  FakeModelServer fake;
  fake.SetReply("test-model", testing::StreamReply({"a", "b"}));
  const Client client = clientFor(fake);
  auto throwing = [](std::string_view piece) {
    if (piece == "a") throw std::runtime_error("caller failed");
  };
  EXPECT_THROW((void)client.Stream({}, conversation(), throwing), std::runtime_error);
  EXPECT_TRUE(fake.WaitForIdle());
}

TEST(StreamTest, LongPromptArrivesWhole) {
  FakeModelServer fake;
  fake.SetReply("test-model", testing::StreamReply({"ok"}));
  const std::string longText(3 << 20, 'x');
  Result<std::string> reply = clientFor(fake).Stream({}, {NewMsg("user", longText)}, nullptr);
  ASSERT_OK(reply);
  EXPECT_EQ(fake.Requests().at(0).LastUserMessage(), longText);
}

TEST(StreamTest, OneClientStreamsFromSeveralThreadsAtOnce) {
  FakeModelServer fake;
  fake.SetHandler([](const testing::RecordedRequest& request) {
    const std::string text = request.LastUserMessage();
    return testing::StreamReply({text.substr(0, 3), text.substr(3)}, std::chrono::milliseconds(2));
  });
  const Client client = clientFor(fake);
  constexpr int kThreads = 8;
  std::vector<Result<std::string>> replies(kThreads, std::string());
  {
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

}  // namespace
}  // namespace corvane::llm

// The access token through the real server: loopback use unchanged, and, inside a private
// network namespace, a peer at 192.0.2.1 that must present the token.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/fs.h"
#include "support/private_network.h"
#include "support/server_fixture.h"
#include "support/test_matchers.h"

namespace corvane {
namespace {

using testing::kPrivateAddress;

TEST(AccessTest, LoopbackOnlyNeedsNoTokenAndMakesNoFile) {
  testing::TestServer server;
  ASSERT_OK(server.Start());
  EXPECT_TRUE(server.Server().AccessUrls().empty());
  auto answer = server.Client().Get("/api/rooms");
  ASSERT_OK(answer);
  EXPECT_EQ(answer->Status, 200);
  EXPECT_FALSE(answer->HasHeader("Set-Cookie"));
  auto page = server.Client().Get("/?token=whatever");
  ASSERT_OK(page);
  EXPECT_EQ(page->Status, 200);
  EXPECT_FALSE(PathExists(server.Dir().Join("users/default/access-token")));
}

// A server listening on every interface of a private network.
class BeyondLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<void> entered = testing::EnterPrivateNetwork();
    if (!entered) GTEST_SKIP() << "no private network namespace: " << entered.error().Message;
  }

  void start(api::ServerOptions options = {}) {
    ASSERT_OK(server_.Start(std::move(options), "0.0.0.0:0"));
    Result<std::string> stored = ReadFile(server_.Dir().Join("users/default/access-token"));
    if (stored) token_ = stored->substr(0, stored->find('\n'));
  }

  Result<testing::HttpResponse> get(const std::string& target, testing::HeaderList headers = {}) {
    return server_.ClientAt(kPrivateAddress).Get(target, std::move(headers));
  }

  testing::HeaderList bearer() const { return {{"Authorization", "Bearer " + token_}}; }
  testing::HeaderList cookie() const { return {{"Cookie", "corvane_token=" + token_}}; }

  testing::TestServer server_;
  std::string token_;
};

TEST_F(BeyondLoopbackTest, TheTokenFileIsMadePrivateAndItsUrlNamesTheNetworkAddress) {
  start();
  std::string file = server_.Dir().Join("users/default/access-token");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(token_.size(), 64u);
  // Loopback is no address for another device.
  std::vector<std::string> urls = server_.Server().AccessUrls();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], "http://" + std::string(kPrivateAddress) + ":" +
                         std::to_string(server_.Port()) + "/?token=" + token_);

  // The next start reuses the token.
  std::string first = token_;
  server_.Stop();
  testing::TestServer again;
  again.Dir().MakeDir("users/default");
  ASSERT_OK(WriteFile(again.Dir().Join("users/default/access-token"), first + "\n", 0600));
  ASSERT_OK(again.Start({}, "0.0.0.0:0"));
  ASSERT_EQ(again.Server().AccessUrls().size(), 1u);
  EXPECT_NE(again.Server().AccessUrls()[0].find("?token=" + first), std::string::npos);
  auto answer = again.ClientAt(kPrivateAddress).Get("/api/rooms", bearer());
  ASSERT_OK(answer);
  EXPECT_EQ(answer->Status, 200);
}

TEST_F(BeyondLoopbackTest, RequestsWithoutWithAWrongAndWithTheRightToken) {
  start();
  struct Case {
    std::string_view Name;
    std::string Target;
    testing::HeaderList Headers;
    int Status;
  };
  const Case cases[] = {
      {"no token", "/api/rooms", {}, 401},
      {"wrong bearer", "/api/rooms", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"wrong cookie", "/api/user", {{"Cookie", "corvane_token=" + std::string(64, 'f')}}, 401},
      {"right bearer", "/api/rooms", bearer(), 200},
      {"right cookie", "/api/user", cookie(), 200},
      {"the page without a token", "/", {}, 200},
      {"a missing file without a token", "/nothing.js", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto answer = get(c.Target, c.Headers);
    ASSERT_OK(answer);
    EXPECT_EQ(answer->Status, c.Status);
    if (c.Status == 401) {
      EXPECT_EQ(answer->Header("Content-Type"), "application/json");
      EXPECT_EQ(answer->Body, "{\"message\":\"Unauthorized\"}\n");
    }
    EXPECT_EQ(answer->Body.find(token_), std::string::npos);
  }
  // Loopback peers pass as before.
  auto local = server_.Client().Get("/api/rooms");
  ASSERT_OK(local);
  EXPECT_EQ(local->Status, 200);
  // A request whose body was not read ends its connection.
  auto client = server_.ClientAt(kPrivateAddress);
  auto put = client.Put("/api/user/profile", R"({"content":"x"})");
  ASSERT_OK(put);
  EXPECT_EQ(put->Status, 401);
  EXPECT_FALSE(put->KeepAlive);
}

TEST_F(BeyondLoopbackTest, TheTokenInTheAddressBecomesACookieAndASignInSetsItToo) {
  start();
  auto redirect = get("/?token=" + token_);
  ASSERT_OK(redirect);
  EXPECT_EQ(redirect->Status, 303);
  EXPECT_EQ(redirect->Header("Location"), "/");
  std::string setCookie = redirect->Header("Set-Cookie");
  EXPECT_EQ(setCookie, "corvane_token=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(redirect->Body, "");

  auto with = get("/api/rooms", {{"Cookie", setCookie.substr(0, setCookie.find(';'))}});
  ASSERT_OK(with);
  EXPECT_EQ(with->Status, 200);

  auto client = server_.ClientAt(kPrivateAddress);
  auto wrong = client.Post("/api/session", R"({"token":"not it"})");
  ASSERT_OK(wrong);
  EXPECT_EQ(wrong->Status, 401);
  EXPECT_FALSE(wrong->HasHeader("Set-Cookie"));
  auto right = client.Post("/api/session", R"({"token":")" + token_ + R"("})");
  ASSERT_OK(right);
  EXPECT_EQ(right->Status, 200);
  EXPECT_EQ(right->Body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(right->Header("Set-Cookie"), setCookie);
  // A page of another origin cannot sign in.
  auto foreign = client.Post("/api/session", R"({"token":")" + token_ + R"("})", "application/json",
                             {{"Origin", "http://evil.example"}});
  ASSERT_OK(foreign);
  EXPECT_EQ(foreign->Status, 403);
}

TEST_F(BeyondLoopbackTest, AWebSocketUpgradeNeedsTheCookie) {
  start();
  testing::WsOptions options;
  options.Address = kPrivateAddress;
  auto refused = server_.Ws("alpha", options);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message.find("handshake"), std::string::npos);
  EXPECT_EQ(server_.Server().ConnectionCount("alpha"), 0u);

  options.Headers = cookie();
  auto accepted = server_.Ws("alpha", options);
  ASSERT_OK(accepted);
  EXPECT_TRUE(server_.WaitForConnections("alpha", 1));
}

TEST_F(BeyondLoopbackTest, TenWrongTokensBlockTheAddress) {
  start();
  auto client = server_.ClientAt(kPrivateAddress);
  for (int i = 0; i < 10; ++i) {
    auto answer = client.Get("/api/rooms", {{"Authorization", "Bearer wrong-token-here"}});
    ASSERT_OK(answer);
    ASSERT_EQ(answer->Status, 401) << i;
  }
  auto blocked = client.Get("/api/rooms", bearer());
  ASSERT_OK(blocked);
  EXPECT_EQ(blocked->Status, 429);
  EXPECT_EQ(blocked->Body, "{\"message\":\"Too Many Requests\"}\n");
  auto local = server_.Client().Get("/api/rooms");
  ASSERT_OK(local);
  EXPECT_EQ(local->Status, 200);
}

TEST_F(BeyondLoopbackTest, ATokenFromTheEnvironmentIsUsedAndNoFileIsMade) {
  api::ServerOptions options;
  options.AccessToken = "a-long-enough-token-1234";
  start(std::move(options));
  EXPECT_FALSE(PathExists(server_.Dir().Join("users/default/access-token")));
  auto answer = get("/api/rooms", {{"Authorization", "Bearer a-long-enough-token-1234"}});
  ASSERT_OK(answer);
  EXPECT_EQ(answer->Status, 200);
}

TEST_F(BeyondLoopbackTest, AShortTokenFromTheEnvironmentFailsTheStart) {
  api::ServerOptions options;
  options.AccessToken = "short";
  Result<void> started = server_.Start(std::move(options), "0.0.0.0:0");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message, "ACCESS_TOKEN must be at least 16 characters long");
}

}  // namespace
}  // namespace corvane

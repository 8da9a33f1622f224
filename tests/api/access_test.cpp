// The access token through the real server: loopback use unchanged, and, inside a private
// network namespace, a peer at 192.0.2.1 that must present the token. Then TLS: HTTPS and WSS
// with a certificate made when the test runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "room/event.h"
#include "support/fs.h"
#include "support/private_network.h"
#include "support/server_fixture.h"
#include "support/test_matchers.h"
#include "support/tls_client.h"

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

// A server that speaks TLS only, with a certificate for 127.0.0.1 and 192.0.2.1 made for the test.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(testing::MakeTestCertificate(certs_.Join("cert.pem"), certs_.Join("key.pem")));
  }

  api::ServerOptions tlsOptions() const {
    api::ServerOptions options;
    options.Http.TlsCertFile = certs_.Join("cert.pem");
    options.Http.TlsKeyFile = certs_.Join("key.pem");
    return options;
  }

  void start(const std::string& addr = "127.0.0.1:0") {
    ASSERT_OK(server_.Start(tlsOptions(), addr));
  }

  testing::TlsPeer peer(std::string address = "127.0.0.1") const {
    return {.Port = server_.Port(), .CaFile = certs_.Join("cert.pem"), .Address = address};
  }

  testing::TempDir certs_;
  testing::TestServer server_;
};

TEST_F(TlsTest, HttpsAnswersAsPlainHttpDid) {
  start();
  auto home = testing::TlsSend(peer(), {});
  ASSERT_OK(home);
  EXPECT_EQ(home->Status, 200);
  EXPECT_EQ(home->Body, server_.Dir().Read("web/dist/index.html"));
  auto rooms = testing::TlsSend(peer(), {.Target = "/api/rooms"});
  ASSERT_OK(rooms);
  EXPECT_EQ(rooms->Status, 200);
  EXPECT_EQ(rooms->Header("Content-Type"), "application/json");
  auto saved = testing::TlsSend(peer(), {.Method = "PUT",
                                         .Target = "/api/user/profile",
                                         .Headers = {{"Content-Type", "application/json"}},
                                         .Body = R"({"content":"written over TLS"})"});
  ASSERT_OK(saved);
  EXPECT_EQ(saved->Status, 200) << saved->Body;
  EXPECT_NE(server_.Dir().Read("users/default/PROFILE.md").find("written over TLS"),
            std::string::npos);
  // Loopback only: no address to print, https or not.
  EXPECT_TRUE(server_.Server().AccessUrls().empty());
}

TEST_F(TlsTest, ClientsOfTls12AndOf13AreServed) {
  start();
  for (std::string version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    testing::TlsPeer only = peer();
    only.Version = version;
    auto answer = testing::TlsSend(only, {.Target = "/api/rooms"});
    ASSERT_OK(answer);
    EXPECT_EQ(answer->Status, 200);
    EXPECT_EQ(testing::LastTlsVersion(), "TLSv" + version);
  }
}

TEST_F(TlsTest, WssCarriesEventsBothWaysAndClosesCleanly) {
  start();
  auto ws = testing::TlsWsClient::Connect(peer(), "/ws/lab");
  ASSERT_OK(ws);
  ASSERT_TRUE(server_.WaitForConnections("lab", 1));
  // Small events and one that spans many TLS records, in order.
  std::vector<std::string> sent;
  for (std::string content :
       {std::string("first"), std::string(200000, 'x'), std::string("last")}) {
    room::Event e;
    e.Type = std::string(room::kEventAgentMessage);
    e.RoomID = "lab";
    e.Agent = "Lead";
    e.Content = std::move(content);
    sent.push_back(room::EventToJson(e));
    server_.Server().broadcast("lab", e);
  }
  for (const std::string& want : sent) {
    Result<std::string> got = (*ws)->Read();
    ASSERT_OK(got);
    EXPECT_EQ(*got, want);
  }
  // A message in is read (and ignored: it is no client message); the closing handshake then ends
  // the connection on both sides.
  ASSERT_OK((*ws)->SendText("not a client message"));
  ASSERT_OK((*ws)->Close());
  EXPECT_TRUE(server_.WaitForConnections("lab", 0));
}

TEST_F(TlsTest, PlainHttpToTheTlsPortIsRefused) {
  start();
  // An HTTP request gets a short answer in the clear that says what to do, and nothing else.
  auto plain = server_.Client().Get("/api/rooms");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->Status, 400);
  EXPECT_EQ(plain->Body, "This server speaks HTTPS only: open it with https:// in the address.\n");
  EXPECT_FALSE(plain->KeepAlive);
  // Anything else that is not TLS is closed without an answer.
  auto garbage = server_.Client().SendRaw("SSH-2.0-client\r\n");
  EXPECT_FALSE(garbage);
  // A plain WebSocket upgrade never reaches the room.
  auto ws = server_.Ws("lab");
  EXPECT_FALSE(ws);
  EXPECT_EQ(server_.Server().ConnectionCount("lab"), 0u);
  // The server still serves TLS.
  auto fine = testing::TlsSend(peer(), {.Target = "/api/rooms"});
  ASSERT_OK(fine);
  EXPECT_EQ(fine->Status, 200);
}

TEST_F(TlsTest, TheOriginGuardTakes443AsTheDefaultPort) {
  start();
  struct Case {
    std::string_view Name;
    std::string Host;
    std::string Origin;
    int Status;
  };
  const std::string port = std::to_string(server_.Port());
  const Case cases[] = {
      {"https page of this host and port", "127.0.0.1:" + port, "https://127.0.0.1:" + port, 200},
      {"no port on either side is 443", "localhost", "https://localhost", 200},
      {"an explicit 443", "localhost", "https://localhost:443", 200},
      {"an http page is port 80", "localhost", "http://localhost", 403},
      {"another host", "127.0.0.1:" + port, "https://evil.example", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto answer = testing::TlsSend(
        peer(),
        {.Method = "PUT",
         .Target = "/api/user/profile",
         .Headers = {{"Host", c.Host}, {"Origin", c.Origin}, {"Content-Type", "application/json"}},
         .Body = R"({"content":"profile"})"});
    ASSERT_OK(answer);
    EXPECT_EQ(answer->Status, c.Status) << answer->Body;
  }
  // The WebSocket upgrade's check as well.
  EXPECT_OK(
      testing::TlsWsClient::Connect(peer(), "/ws/lab", {{"Origin", "https://127.0.0.1:" + port}}));
  EXPECT_FALSE(
      testing::TlsWsClient::Connect(peer(), "/ws/lab", {{"Origin", "https://evil.example"}}));
}

TEST_F(TlsTest, BadFilesFailTheStartWithTheReason) {
  certs_.Write("garbage.pem", "not a certificate\n");
  ASSERT_OK(testing::RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
                                certs_.Join("other-key.pem") + "'"));
  ASSERT_OK(testing::RunOpenssl("pkey -in '" + certs_.Join("key.pem") +
                                "' -aes256 -passout pass:secret -out '" +
                                certs_.Join("locked-key.pem") + "'"));
  struct Case {
    std::string_view Name;
    std::string Cert;
    std::string Key;
    std::string Error;
  };
  const std::string cert = certs_.Join("cert.pem");
  const Case cases[] = {
      {"a certificate without its key", cert, "",
       "TLS_CERT is set without TLS_KEY: TLS needs both"},
      {"a key without its certificate", "", certs_.Join("key.pem"),
       "TLS_KEY is set without TLS_CERT: TLS needs both"},
      {"no certificate file", certs_.Join("missing.pem"), certs_.Join("key.pem"),
       "TLS_CERT: open " + certs_.Join("missing.pem") + ": No such file or directory"},
      {"a key that is a directory", cert, certs_.Path(),
       "TLS_KEY: read " + certs_.Path() + ": is a directory"},
      {"not PEM", certs_.Join("garbage.pem"), certs_.Join("key.pem"),
       "TLS_CERT " + certs_.Join("garbage.pem") + ": no PEM certificate in it"},
      {"a certificate for a key", cert, cert, "TLS_KEY " + cert + ": no PEM private key in it"},
      {"a key with a passphrase", cert, certs_.Join("locked-key.pem"),
       "TLS_KEY " + certs_.Join("locked-key.pem") +
           ": the key has a passphrase; TLS_KEY needs one without"},
      {"another certificate's key", cert, certs_.Join("other-key.pem"),
       "TLS_KEY " + certs_.Join("other-key.pem") +
           " is not the key of the certificate in TLS_CERT " + cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    api::ServerOptions options;
    options.Http.TlsCertFile = c.Cert;
    options.Http.TlsKeyFile = c.Key;
    testing::TestServer server;
    Result<void> started = server.Start(std::move(options));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message, c.Error);
  }
}

// Beyond loopback under TLS: the address to open says https, and the cookie is Secure.
class TlsBeyondLoopbackTest : public TlsTest {
 protected:
  void SetUp() override {
    Result<void> entered = testing::EnterPrivateNetwork();
    if (!entered) GTEST_SKIP() << "no private network namespace: " << entered.error().Message;
    TlsTest::SetUp();
  }
};

TEST_F(TlsBeyondLoopbackTest, TheAddressSaysHttpsAndTheCookieIsSecure) {
  start("0.0.0.0:0");
  Result<std::string> stored = ReadFile(server_.Dir().Join("users/default/access-token"));
  ASSERT_OK(stored);
  std::string token = stored->substr(0, stored->find('\n'));
  std::vector<std::string> urls = server_.Server().AccessUrls();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], "https://" + std::string(kPrivateAddress) + ":" +
                         std::to_string(server_.Port()) + "/?token=" + token);

  auto refused = testing::TlsSend(peer(kPrivateAddress), {.Target = "/api/rooms"});
  ASSERT_OK(refused);
  EXPECT_EQ(refused->Status, 401);
  auto redirect = testing::TlsSend(peer(kPrivateAddress), {.Target = "/?token=" + token});
  ASSERT_OK(redirect);
  EXPECT_EQ(redirect->Status, 303);
  const std::string cookie =
      "corvane_token=" + token + "; HttpOnly; SameSite=Strict; Path=/; Secure";
  EXPECT_EQ(redirect->Header("Set-Cookie"), cookie);
  auto signIn =
      testing::TlsSend(peer(kPrivateAddress), {.Method = "POST",
                                               .Target = "/api/session",
                                               .Headers = {{"Content-Type", "application/json"}},
                                               .Body = R"({"token":")" + token + R"("})"});
  ASSERT_OK(signIn);
  EXPECT_EQ(signIn->Status, 200);
  EXPECT_EQ(signIn->Header("Set-Cookie"), cookie);

  const testing::HeaderList withCookie = {{"Cookie", "corvane_token=" + token}};
  auto rooms =
      testing::TlsSend(peer(kPrivateAddress), {.Target = "/api/rooms", .Headers = withCookie});
  ASSERT_OK(rooms);
  EXPECT_EQ(rooms->Status, 200);
  EXPECT_FALSE(testing::TlsWsClient::Connect(peer(kPrivateAddress), "/ws/lab"));
  EXPECT_OK(testing::TlsWsClient::Connect(peer(kPrivateAddress), "/ws/lab", withCookie));
}

}  // namespace
}  // namespace corvane

/*
 * Checks who must show the access token, where the token comes from, and how the gate treats
 * requests that carry it. TokenNeeded decides by listening address and peer, and
 * ProvideAccessToken takes the token from the environment or a file. AccessGate then admits a
 * request, answers it itself, or blocks an address after repeated wrong tokens. A token can arrive
 * as a bearer header, a cookie, a page parameter or a sign-in body, and wrong ones are added to
 * one tally per address. The gate tests share a fixture whose clock moves only when a test moves
 * it.
 */
#include "http/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fs.h"
#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane::http {
namespace {

// 32 characters, well above the minimum of 16, and ending in f, on which the comparison test below
// relies.
const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(AccessTest, TokenNeededOnlyForPeersBeyondLoopbackWhenListeningBeyondIt) {
  struct Case {
    std::string_view Name;
    std::vector<std::string> Listen;
    std::string Peer;
    bool Needed;
  };
  const Case cases[] = {
      {"loopback pair, local peer", {"127.0.0.1", "::1"}, "127.0.0.1", false},
      {"loopback only, any peer", {"127.0.0.1"}, "192.0.2.7", false},
      {"another loopback address", {"127.0.0.2"}, "192.0.2.7", false},
      {"every interface, remote peer", {"0.0.0.0"}, "192.0.2.7", true},
      {"every interface, local peer", {"0.0.0.0"}, "127.0.0.1", false},
      {"every interface, peer from 127/8", {"0.0.0.0"}, "127.45.6.7", false},
      {"every IPv6 interface, remote peer", {"::"}, "2001:db8::7", true},
      {"every IPv6 interface, ::1", {"::"}, "::1", false},
      {"dual stack, mapped loopback peer", {"::"}, "::ffff:127.0.0.1", false},
      {"dual stack, mapped remote peer", {"::"}, "::ffff:192.0.2.7", true},
      {"one interface address, own address as peer", {"192.0.2.1"}, "192.0.2.1", true},
      {"loopback and one interface", {"127.0.0.1", "192.0.2.1"}, "192.0.2.9", true},
      {"unknown peer", {"0.0.0.0"}, "", true},
      {"IPv6 link-local peer", {"::"}, "fe80::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TokenNeeded(c.Listen, c.Peer), c.Needed);
  }
}

TEST(AccessTest, ProvidedTokenComesFromTheEnvironmentTheFileOrANewPrivateFile) {
  testing::TempDir dir;
  // The directories do not exist yet, so making the file includes making them.
  std::string file = dir.Join("users/default/access-token");

  // The environment wins and leaves the file alone.
  Result<std::string> fromEnv = ProvideAccessToken(file, std::string(kToken));
  ASSERT_OK(fromEnv);
  EXPECT_EQ(*fromEnv, kToken);
  EXPECT_FALSE(PathExists(file));

  // A short one fails without showing it.
  Result<std::string> tooShort = ProvideAccessToken(file, std::string("fifteen-chars!!"));
  ASSERT_FALSE(tooShort);
  // The whole message is compared, which leaves no room for the refused value to appear in it.
  EXPECT_EQ(tooShort.error().Message, "ACCESS_TOKEN must be at least 16 characters long");

  // The first start makes the file: 64 hex digits, readable by the owner only.
  Result<std::string> made = ProvideAccessToken(file, std::nullopt);
  ASSERT_OK(made);
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file ends in a line break that the returned token does not have. Reading it back must drop
  // the break, or the reuse below would give a different token.
  EXPECT_EQ(dir.Read("users/default/access-token"), *made + "\n");
  // Nothing is left beside it.
  Result<std::vector<DirEntry>> entries = ListDir(dir.Join("users/default"));
  ASSERT_OK(entries);
  // One entry means the token file alone: a temporary file left behind would make it two.
  EXPECT_EQ(entries->size(), 1u);

  // Later starts reuse it.
  Result<std::string> reused = ProvideAccessToken(file, std::nullopt);
  ASSERT_OK(reused);
  // A token made anew at each start would lock out every browser that still holds the old one.
  EXPECT_EQ(*reused, *made);

  // A second file is another token.
  Result<std::string> other = ProvideAccessToken(dir.Join("other/access-token"), std::nullopt);
  ASSERT_OK(other);
  EXPECT_NE(*other, *made);
}

TEST(AccessTest, AFileTooShortOrUnreadableFailsWithoutBeingReplaced) {
  testing::TempDir dir;
  dir.Write("short", "abc\n");
  Result<std::string> r = ProvideAccessToken(dir.Join("short"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message.find("fewer than 16 characters"), std::string::npos);
  // A file that is too short is left for its owner to correct; it is not exchanged for a new
  // token.
  EXPECT_EQ(dir.Read("short"), "abc\n");

  dir.MakeDir("dir/access-token");  // A directory where the file belongs.
  EXPECT_FALSE(ProvideAccessToken(dir.Join("dir/access-token"), std::nullopt));
}

TEST(AccessTest, ConstantTimeEqualsComparesWholeTexts) {
  // The changed texts differ in length, in the first character or in the last, so a comparison
  // that skipped either end would be caught. What is checked is the result and not the time taken.
  EXPECT_TRUE(ConstantTimeEquals(kToken, kToken));
  EXPECT_FALSE(ConstantTimeEquals(kToken, kToken.substr(1)));
  EXPECT_FALSE(ConstantTimeEquals(kToken, kToken + "0"));
  EXPECT_FALSE(ConstantTimeEquals(kToken, "1" + kToken.substr(1)));
  EXPECT_FALSE(ConstantTimeEquals(kToken, kToken.substr(0, 31) + "0"));
  EXPECT_FALSE(ConstantTimeEquals("", kToken));
}

// A gate with the token in force and a clock the test moves.
class GateTest : public ::testing::Test {
 protected:
  // The clock reads now_ through this fixture. now_ is declared before gate_ and so is initialised
  // first, which keeps the clock usable from the moment the gate is built.
  GateTest() : gate_([this] { return now_; }) { gate_.Require(kToken); }

  // Builds the request by hand, with no server or parser involved. Without a query the target
  // equals the path.
  static Request request(std::string method, std::string path, std::string peer,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.Method = std::move(method);
    req.Path = std::move(path);
    req.Target = req.Path;
    req.Peer = std::move(peer);
    for (auto& [name, value] : headers) req.Header.Add(name, value);
    return req;
  }

  // No parser fills these in, so the caller gives both the raw query and its decoded pairs and
  // must keep them in agreement.
  static Request withQuery(Request req, std::string rawQuery,
                           std::vector<std::pair<std::string, std::string>> query) {
    req.RawQuery = std::move(rawQuery);
    req.Query = std::move(query);
    req.Target += "?" + req.RawQuery;
    return req;
  }

  // The status the gate answers, 0 when the request may go on.
  int status(const Request& req, bool protectedRoute = true) {
    // Admit returns no answer when the request may go on, and 0 cannot be mistaken for an HTTP
    // status.
    std::optional<Answer> answer = gate_.Admit(req, protectedRoute);
    return answer ? answer->Status : 0;
  }

  void fail(const std::string& peer) {
    // Adds one wrong attempt for the peer without moving the clock. A failed ASSERT leaves only
    // this helper, so the calling test runs on but is marked as failed.
    ASSERT_EQ(status(request("GET", "/api/rooms", peer, {{"Authorization", "Bearer wrong"}})), 401);
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  AccessGate gate_;
};

TEST_F(GateTest, TheTokenIsNeededFromBeyondLoopbackOnProtectedRoutes) {
  const std::string remote = "192.0.2.7";
  const std::string cookie = std::string(kTokenCookie) + "=" + kToken;
  struct Case {
    std::string_view Name;
    Request Req;
    bool Protected;
    int Status;
  };
  // An Authorization header decides alone: a right cookie does not make up for a wrong bearer. All
  // cases share one gate, and seven from the remote peer end in 401. Further wrong tokens from
  // that address could reach the limit of ten and turn the expected answers into 429.
  const Case cases[] = {
      {"no token", request("GET", "/api/rooms", remote), true, 401},
      {"front end files", request("GET", "/assets/app.js", remote), false, 0},
      {"loopback peer", request("GET", "/api/rooms", "127.0.0.1"), true, 0},
      {"mapped loopback peer", request("GET", "/api/rooms", "::ffff:127.0.0.1"), true, 0},
      {"right bearer",
       request("GET", "/api/rooms", remote, {{"Authorization", "Bearer " + kToken}}), true, 0},
      {"bearer scheme in other case",
       request("PUT", "/api/user/config", remote, {{"authorization", "bearer  " + kToken}}), true,
       0},
      {"wrong bearer", request("GET", "/api/rooms", remote, {{"Authorization", "Bearer x"}}), true,
       401},
      {"bearer of a longer text",
       request("GET", "/api/rooms", remote, {{"Authorization", "Bearer " + kToken + "0"}}), true,
       401},
      {"basic scheme", request("GET", "/api/rooms", remote, {{"Authorization", "Basic " + kToken}}),
       true, 401},
      {"right cookie", request("GET", "/ws/alpha", remote, {{"Cookie", cookie}}), true, 0},
      {"right cookie among others",
       request("GET", "/api/rooms", remote, {{"Cookie", "a=b; " + cookie + "; c=d"}}), true, 0},
      {"right cookie quoted",
       request("GET", "/api/rooms", remote,
               {{"Cookie", std::string(kTokenCookie) + "=\"" + kToken + "\""}}),
       true, 0},
      {"wrong cookie", request("GET", "/ws/alpha", remote, {{"Cookie", cookie + "0"}}), true, 401},
      {"token in another cookie",
       request("GET", "/api/rooms", remote, {{"Cookie", "other=" + kToken}}), true, 401},
      {"wrong bearer beats a right cookie",
       request("GET", "/api/rooms", remote, {{"Authorization", "Bearer x"}, {"Cookie", cookie}}),
       true, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::optional<Answer> answer = gate_.Admit(c.Req, c.Protected);
    // An ASSERT, because the lines below read the answer and need to know whether there is one.
    ASSERT_EQ(answer ? answer->Status : 0, c.Status);
    if (!answer) continue;
    EXPECT_EQ(answer->Body, "{\"message\":\"Unauthorized\"}\n");
    EXPECT_EQ(answer->Body.find(kToken), std::string::npos);
  }
}

TEST_F(GateTest, AWrongCookieIsClearedAndNoTokenAtAllSetsNothing) {
  // The browser would go on sending an outdated cookie, so the refusal also deletes it. Max-Age=0
  // ends it at once, and the path must be the one it was set with, or the browser would keep the
  // old one.
  std::optional<Answer> wrong = gate_.Admit(
      request("GET", "/api/rooms", "192.0.2.7", {{"Cookie", "corvane_token=old"}}), true);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Header.Value("Set-Cookie"),
            "corvane_token=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  std::optional<Answer> none = gate_.Admit(request("GET", "/api/rooms", "192.0.2.7"), true);
  ASSERT_TRUE(none);
  // Without a cookie in the request there is nothing to delete.
  EXPECT_FALSE(none->Header.Has("Set-Cookie"));
}

TEST_F(GateTest, ATokenInThePageAddressSetsTheCookieAndLeavesTheAddress) {
  struct Case {
    std::string_view Name;
    Request Req;
    std::string Location;
    std::string Cookie;  // "" for none.
  };
  const std::string cookie = "corvane_token=" + kToken + "; HttpOnly; SameSite=Strict; Path=/";
  // Built ahead of the table because the Secure flag is set after the request has been made.
  Request secure =
      withQuery(request("GET", "/", "192.0.2.7"), "token=" + kToken, {{"token", kToken}});
  secure.Secure = true;
  // The new address comes from the raw query: %20 stays encoded although its pair holds a space.
  // The parameter's name is compared after decoding, so %74oken is found and removed as well. A
  // wrong token is taken out of the address too, but sets no cookie.
  const Case cases[] = {
      {"right token",
       withQuery(request("GET", "/", "192.0.2.7"), "token=" + kToken, {{"token", kToken}}), "/",
       cookie},
      {"other parameters stay",
       withQuery(request("GET", "/rooms/a", "192.0.2.7"), "x=1&token=" + kToken + "&y=%20",
                 {{"x", "1"}, {"token", kToken}, {"y", " "}}),
       "/rooms/a?x=1&y=%20", cookie},
      {"an encoded name is the same parameter",
       withQuery(request("GET", "/", "192.0.2.7"), "%74oken=" + kToken, {{"token", kToken}}), "/",
       cookie},
      {"from loopback too",
       withQuery(request("HEAD", "/", "127.0.0.1"), "token=" + kToken, {{"token", kToken}}), "/",
       cookie},
      {"under TLS", secure, "/", cookie + "; Secure"},
      {"wrong token",
       withQuery(request("GET", "/", "192.0.2.7"), "token=nope", {{"token", "nope"}}), "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The route is not a protected one, yet the token in its address is still handled.
    std::optional<Answer> answer = gate_.Admit(c.Req, false);
    ASSERT_TRUE(answer);
    // A 303 makes the browser fetch the new address with GET, so the page it ends up on no longer
    // has the token in its address.
    EXPECT_EQ(answer->Status, 303);
    EXPECT_EQ(answer->Header.Value("Location"), c.Location);
    // Value gives an empty text for an absent header, which is how the wrong token's case shows
    // that no cookie was set.
    EXPECT_EQ(answer->Header.Value("Set-Cookie"), c.Cookie);
  }
}

TEST_F(GateTest, TenFailuresWithinAMinuteBlockTheAddressForAMinute) {
  const std::string remote = "192.0.2.7";
  Request right = request("GET", "/api/rooms", remote, {{"Authorization", "Bearer " + kToken}});
  // Nine failures five seconds apart, at 0 to 40 seconds, leave the clock at 45. The tenth then
  // falls within the same minute as the first.
  for (int i = 0; i < AccessGate::kMaxFailures - 1; ++i) {
    fail(remote);
    now_ += std::chrono::seconds(5);
  }
  EXPECT_EQ(status(right), 0) << "nine failures do not block";
  // The right token was admitted just before this and did not reset the tally, or this failure
  // would count as the first and not block.
  fail(remote);
  // During a block even the right token is turned away, so a guesser cannot tell that it was
  // right.
  EXPECT_EQ(status(right), 429);
  // The block covers the whole address, including routes that need no token.
  EXPECT_EQ(status(request("GET", "/index.html", remote), false), 429);
  std::optional<Answer> blocked = gate_.Admit(right, true);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->Body, "{\"message\":\"Too Many Requests\"}\n");
  // The full 60 seconds, as the clock has not moved since the tenth failure.
  EXPECT_EQ(blocked->Header.Value("Retry-After"), "60");
  // Others, and loopback, are not held up.
  EXPECT_EQ(
      status(request("GET", "/api/rooms", "192.0.2.8", {{"Authorization", "Bearer " + kToken}})),
      0);
  EXPECT_EQ(status(request("GET", "/api/rooms", "127.0.0.1")), 0);

  now_ += std::chrono::seconds(59);
  EXPECT_EQ(status(right), 429);
  // This makes 60 seconds since the block began. The requests turned away in the meantime did not
  // prolong it.
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(status(right), 0) << "the block ends after a minute";
}

TEST_F(GateTest, FailuresSpreadOverMoreThanAMinuteDoNotBlock) {
  const std::string remote = "192.0.2.7";
  // Thirty failures in all, so older ones must drop out of the tally. Each fail call expects 401,
  // and a block in between would stop that with a 429.
  for (int i = 0; i < 3 * AccessGate::kMaxFailures; ++i) {
    fail(remote);
    now_ += std::chrono::seconds(7);  // Nine fit in a minute, never ten.
  }
  EXPECT_EQ(status(request("GET", "/api/rooms", remote, {{"Authorization", "Bearer " + kToken}})),
            0);
}

TEST_F(GateTest, EveryWayOfPresentingAWrongTokenCountsAndOneIPv6NetworkIsOneAddress) {
  const std::string cookie = "corvane_token=wrong";
  for (int i = 0; i < AccessGate::kMaxFailures; ++i) {
    // Ten different addresses, ::1 to ::10, which share their first four groups and are therefore
    // counted as one.
    std::string peer = "2001:db8:1:2::" + std::to_string(i + 1);
    // Ten rounds over four ways give three bearer headers, three cookies, two page parameters and
    // two sign-ins. If one way were not counted, the tally would stay below the limit.
    switch (i % 4) {
      case 0:
        fail(peer);
        break;
      case 1:
        ASSERT_EQ(status(request("GET", "/ws/a", peer, {{"Cookie", cookie}})), 401);
        break;
      case 2: {
        Request r = withQuery(request("GET", "/", peer), "token=x", {{"token", "x"}});
        // A wrong token in the address is answered with the redirect and not with 401, but it
        // still counts as a failure.
        ASSERT_EQ(status(r, false), 303);
        break;
      }
      case 3: {
        Request r = request("POST", "/api/session", peer);
        r.Body = R"({"token":"x"})";
        // Sign-in goes through its own method and not through Admit, so this shows that both use
        // the same tally.
        Outcome out = gate_.SignIn(r);
        ASSERT_TRUE(out.IsAnswer());
        ASSERT_EQ(out.GetAnswer().Status, 401);
        break;
      }
    }
  }
  // ::99 has made no attempt itself and is blocked through its network. The next check differs in
  // the fourth group and is let in.
  EXPECT_EQ(status(request("GET", "/api/rooms", "2001:db8:1:2::99",
                           {{"Authorization", "Bearer " + kToken}})),
            429);
  EXPECT_EQ(status(request("GET", "/api/rooms", "2001:db8:1:3::1",
                           {{"Authorization", "Bearer " + kToken}})),
            0);
  // Asking without a token is no attempt.
  for (int i = 0; i < 2 * AccessGate::kMaxFailures; ++i) {
    // Twenty requests, twice the limit: a browser that has not signed in yet must not lock itself
    // out.
    ASSERT_EQ(status(request("GET", "/api/rooms", "192.0.2.9")), 401);
  }
  EXPECT_EQ(
      status(request("GET", "/api/rooms", "192.0.2.9", {{"Authorization", "Bearer " + kToken}})),
      0);
}

TEST_F(GateTest, SignInSetsTheCookieForTheRightToken) {
  struct Case {
    std::string_view Name;
    std::string Body;
    int Status;
    bool Cookie;
  };
  // A body that cannot be read as a token gives 400, and a readable but wrong token gives 401. The
  // raw string is closed and reopened around kToken to put its value into the JSON.
  const Case cases[] = {
      {"right token", R"({"token":")" + kToken + R"("})", 200, true},
      {"wrong token", R"({"token":"nope"})", 401, false},
      {"no token", R"({})", 400, false},
      {"token not a text", R"({"token":5})", 400, false},
      {"not JSON", "token=" + kToken, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Request req = request("POST", "/api/session", "192.0.2.7");
    req.Body = c.Body;
    Outcome out = gate_.SignIn(req);
    // An outcome holds either an answer or an error, so the status is read from whichever one is
    // there.
    int got = out.IsAnswer() ? out.GetAnswer().Status : out.GetError().Status;
    EXPECT_EQ(got, c.Status);
    if (!out.IsAnswer()) continue;
    EXPECT_EQ(out.GetAnswer().Header.Has("Set-Cookie"), c.Cookie);
    if (c.Cookie) {
      EXPECT_EQ(out.GetAnswer().Header.Value("Set-Cookie"),
                "corvane_token=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");
      EXPECT_EQ(out.GetAnswer().Body, "{\"status\":\"ok\"}\n");
    } else {
      // A refusal must not repeat the right token to someone who does not have it.
      EXPECT_EQ(out.GetAnswer().Body.find(kToken), std::string::npos);
    }
  }
}

TEST(AccessGateTest, WithoutATokenInForceEverythingPasses) {
  // Require is not called, so no token is in force.
  AccessGate gate;
  Request req;
  req.Method = "GET";
  req.Path = "/api/rooms";
  req.Peer = "192.0.2.7";
  req.Header.Add("Authorization", "Bearer wrong");
  EXPECT_FALSE(gate.Admit(req, true));
  // With no token in force the parameter is not acted on either: there is no redirect, and the
  // request goes on as it came.
  req.RawQuery = "token=x";
  req.Query = {{"token", "x"}};
  EXPECT_FALSE(gate.Admit(req, false));
  req.Method = "POST";
  req.Body = R"({"token":"anything"})";
  Outcome out = gate.SignIn(req);
  ASSERT_TRUE(out.IsAnswer());
  // Sign-in accepts any token here but sets no cookie, since there is no token for the browser to
  // keep.
  EXPECT_EQ(out.GetAnswer().Status, 200);
  EXPECT_FALSE(out.GetAnswer().Header.Has("Set-Cookie"));
}

}  // namespace
}  // namespace corvane::http

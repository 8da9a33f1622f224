/*
 * Checks how a Router picks a route for a method and path, what it reports when no route fits, and
 * how percent escapes are decoded. The larger tests share one route table, built afresh for each
 * by a helper and queried through Find, whose result carries the found route, its decoded
 * parameters and an Allow list. No server or socket is involved: one test calls a found route's
 * handler directly, the others look at the match alone.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::http {
namespace {

// The route table of the server, with handlers that answer their own pattern.
Router serverRoutes() {
  Router router;
  // The returned handler captures its own copy of the text, because it runs after this lambda's
  // parameter is gone.
  auto named = [](std::string pattern) {
    return [pattern](const Request&) -> Outcome { return Text(200, pattern); };
  };
  // The catch-all goes in first, so a router that let the earliest entry win would fail: GET
  // /api/rooms must still reach its own route.
  router.Get("/*", named("static"));
  for (const char* p : {"/api/rooms", "/api/agents", "/api/teams", "/api/teams/:name",
                        "/api/teams/:name/agents/:agent/files/:file", "/api/teams/:name/knowledge",
                        "/api/teams/:name/knowledge/:file", "/api/rooms/:id/workspace",
                        "/api/rooms/:id/workspace/:file", "/api/rooms/:id/tasks",
                        "/api/agents/:name/files/:file", "/api/user", "/api/user/profile"}) {
    router.Get(p, named(p));
  }
  router.Post("/api/rooms", named("POST /api/rooms"));
  router.Put("/api/rooms/:id/team", named("/api/rooms/:id/team"));
  router.Put("/api/agents/:name/files/:file", named("PUT /api/agents/:name/files/:file"));
  router.Delete("/api/agents/:name", named("DELETE /api/agents/:name"));
  router.Delete("/api/teams/:name", named("DELETE /api/teams/:name"));
  router.Put("/api/user/profile", named("PUT /api/user/profile"));
  router.Upload("POST", "/api/hub/install-zip", named("upload"));
  router.WebSocket("/ws/:roomID", [](const Request&) { return WsCallbacks{}; });
  return router;
}

TEST(RouterTest, MatchesPatternsAndParameters) {
  struct Case {
    std::string_view Name;
    std::string Method;
    std::string Path;
    std::string Pattern;  // Of the route found.
    // Compared as an ordered list, so parameters must come in path order: name, agent, file for
    // the deep team file.
    std::vector<std::pair<std::string, std::string>> Params;
  };
  // A case without Params expects an empty list, so a static route must report none. The NUL case
  // gives its string a length of 3, since building it from the literal alone would stop at the NUL
  // and expect just two dots.
  const Case cases[] = {
      {.Name = "static before catch-all",
       .Method = "GET",
       .Path = "/api/rooms",
       .Pattern = "/api/rooms"},
      {.Name = "root reaches the catch-all",
       .Method = "GET",
       .Path = "/",
       .Pattern = "/*",
       .Params = {{"*", ""}}},
      {.Name = "unknown GET reaches the catch-all",
       .Method = "GET",
       .Path = "/app/main.js",
       .Pattern = "/*",
       .Params = {{"*", "app/main.js"}}},
      {.Name = "unknown API GET reaches the catch-all",
       .Method = "GET",
       .Path = "/api/nothing",
       .Pattern = "/*",
       .Params = {{"*", "api/nothing"}}},
      {.Name = "inner parameter",
       .Method = "GET",
       .Path = "/api/rooms/alpha/tasks",
       .Pattern = "/api/rooms/:id/tasks",
       .Params = {{"id", "alpha"}}},
      {.Name = "inner parameter may be empty",
       .Method = "GET",
       .Path = "/api/rooms//tasks",
       .Pattern = "/api/rooms/:id/tasks",
       .Params = {{"id", ""}}},
      {.Name = "static segment beats a rest parameter",
       .Method = "GET",
       .Path = "/api/teams/w/knowledge",
       .Pattern = "/api/teams/:name/knowledge",
       .Params = {{"name", "w"}}},
      {.Name = "final parameter takes slashes",
       .Method = "GET",
       .Path = "/api/rooms/a/workspace/sub/x.md",
       .Pattern = "/api/rooms/:id/workspace/:file",
       .Params = {{"id", "a"}, {"file", "sub/x.md"}}},
      {.Name = "final parameter may be empty",
       .Method = "GET",
       .Path = "/api/rooms/a/workspace/",
       .Pattern = "/api/rooms/:id/workspace/:file",
       .Params = {{"id", "a"}, {"file", ""}}},
      {.Name = "parameters are decoded",
       .Method = "GET",
       .Path = "/api/rooms/a%20b/tasks",
       .Pattern = "/api/rooms/:id/tasks",
       .Params = {{"id", "a b"}}},
      {.Name = "an encoded slash stays inside its segment",
       .Method = "GET",
       .Path = "/api/rooms/a%2Fb/tasks",
       .Pattern = "/api/rooms/:id/tasks",
       .Params = {{"id", "a/b"}}},
      {.Name = "decoded NUL reaches the parameter",
       .Method = "GET",
       .Path = "/api/teams/..%00/knowledge",
       .Pattern = "/api/teams/:name/knowledge",
       .Params = {{"name", std::string("..\0", 3)}}},
      {.Name = "static segments compare decoded",
       .Method = "GET",
       .Path = "/api/%72ooms",
       .Pattern = "/api/rooms"},
      {.Name = "deep team file",
       .Method = "GET",
       .Path = "/api/teams/w/agents/e/files/AGENT.md",
       .Pattern = "/api/teams/:name/agents/:agent/files/:file",
       .Params = {{"name", "w"}, {"agent", "e"}, {"file", "AGENT.md"}}},
      {.Name = "websocket rest of path",
       .Method = "GET",
       .Path = "/ws/a/b",
       .Pattern = "/ws/:roomID",
       .Params = {{"roomID", "a/b"}}},
      {.Name = "HEAD uses GET", .Method = "HEAD", .Path = "/api/user", .Pattern = "/api/user"},
      {.Name = "method picks among patterns",
       .Method = "DELETE",
       .Path = "/api/teams/w",
       .Pattern = "/api/teams/:name",
       .Params = {{"name", "w"}}},
  };
  Router router = serverRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RouteMatch match = router.Find(c.Method, c.Path);
    ASSERT_NE(match.Found, nullptr);
    EXPECT_EQ(match.Found->Pattern, c.Pattern);
    EXPECT_EQ(match.Params, c.Params);
  }
}

TEST(RouterTest, OtherMethodsGetTheAllowListOfTheBestPattern) {
  struct Case {
    std::string_view Name;
    std::string Method;
    std::string Path;
    std::string Allow;
  };
  // The names are in alphabetical order, and GET brings HEAD with it. The list comes from the best
  // pattern alone: /api/rooms/a/team also fits the catch-all, yet its list is OPTIONS, PUT without
  // GET. An OPTIONS request finds no route either and yields the same list.
  const Case cases[] = {
      {"GET and POST", "DELETE", "/api/rooms", "GET, HEAD, OPTIONS, POST"},
      {"OPTIONS", "OPTIONS", "/api/rooms", "GET, HEAD, OPTIONS, POST"},
      {"only the catch-all", "PUT", "/some/page", "GET, HEAD, OPTIONS"},
      {"PUT only", "GET", "/api/rooms/a/team", "OPTIONS, PUT"},
      {"upload route", "PUT", "/api/hub/install-zip", "OPTIONS, POST"},
      {"websocket route", "POST", "/ws/a", "GET, HEAD, OPTIONS"},
  };
  Router router = serverRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RouteMatch match = router.Find(c.Method, c.Path);
    if (c.Method == "GET") {
      // A GET with no GET route of its own falls to the catch-all.
      ASSERT_NE(match.Found, nullptr);
      EXPECT_EQ(match.Found->Pattern, "/*");
      // Asks again with a method that neither pattern has, which gives a miss and with it the PUT
      // route's Allow list.
      match = router.Find("POST", c.Path);
    }
    EXPECT_EQ(match.Found, nullptr);
    EXPECT_EQ(match.Allow, c.Allow);
  }
}

TEST(RouterTest, NoRouteAtAllGivesNoAllowList) {
  Router router;
  router.Get("/api/user", [](const Request&) -> Outcome { return Empty(); });
  // The path fits no pattern under any method, so the list is empty; that tells an unknown path
  // from a known one asked with the wrong method.
  RouteMatch match = router.Find("POST", "/elsewhere");
  EXPECT_EQ(match.Found, nullptr);
  EXPECT_EQ(match.Allow, "");
}

TEST(RouterTest, KindsAndReplacement) {
  Router router = serverRoutes();
  EXPECT_EQ(router.Find("POST", "/api/hub/install-zip").Found->Kind, RouteKind::kUpload);
  EXPECT_EQ(router.Find("GET", "/ws/r").Found->Kind, RouteKind::kWebSocket);
  EXPECT_EQ(router.Find("GET", "/api/user").Found->Kind, RouteKind::kPlain);

  // Registering the same method and pattern again replaces the handler. The body tells the two
  // apart: the first would answer with the pattern text.
  router.Get("/api/user", [](const Request&) -> Outcome { return Text(200, "second"); });
  const Route* route = router.Find("GET", "/api/user").Found;
  ASSERT_NE(route, nullptr);
  Outcome outcome = route->Handle(Request{});
  EXPECT_EQ(outcome.GetAnswer().Body, "second");
}

TEST(PercentDecodeTest, DecodesValidEscapesOnly) {
  // Both cases of hex digits count, so %2F and %2f each become a slash.
  EXPECT_EQ(PercentDecode("a%20b%2Fc%2fd"), "a b/c/d");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  // An escape needs two hex digits: zz is not hex and %4 ends too soon, so both stay as written.
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
  // A plus sign is not a space here, unlike in form encoding.
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
}

}  // namespace
}  // namespace corvane::http

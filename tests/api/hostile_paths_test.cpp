// Every route that takes a name from its path, run with one table of hostile values: each is
// answered as a missing thing, and nothing in the whole temporary tree (the data directories
// and the files around them) is read into an answer, written or removed.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/rest_testing.h"
#include "support/clock.h"

namespace corvane::testing {
namespace {

// A secret that every file outside the data directories' own entries holds.
constexpr std::string_view kSecret = "SECRET-OUTSIDE";

// The hostile path segments, as they appear in the request target.
const std::vector<std::string>& hostileSegments() {
  static const std::vector<std::string> values = {
      "",
      ".",
      "..",
      "%2e",
      "%2E%2e",
      "%2e%2e",
      ".%2e",
      "..%00",
      "%00",
      "a%00b",
      "%2f",
      "%2F",
      "a%2Fb",
      "..%2F..",
      "%2e%2e%2f",
      "..%2fsecret",
      "%2e%2e%2F%2e%2e",
  };
  return values;
}

// Extra values for a parameter that ends its route and so takes the rest of the path.
const std::vector<std::string>& hostileTails() {
  static const std::vector<std::string> values = {"../secret", "../../secret",        "a/b", "./x",
                                                  "x/..",      "../../outside/secret"};
  return values;
}

// One route with "{}" where the hostile value goes, and its answer for a missing thing.
struct Route {
  std::string Method;
  std::string Target;
  std::string Body;
  int WantStatus;
  std::string WantBody;  // Exact, with the trailing newline of JSON answers.
  bool TakesRest = false;
};

std::vector<Route> routes() {
  const std::string notFound = "{\"error\":\"not found\"}\n";
  return {
      {"GET", "/api/rooms/{}/workspace", "", 200, "null\n"},
      {"GET", "/api/rooms/{}/workspace/w.md", "", 404, notFound},
      {"GET", "/api/rooms/r/workspace/{}", "", 404, notFound, true},
      {"GET", "/api/rooms/{}/tasks", "", 200, "{\"content\":\"\"}\n"},
      {"GET", "/api/rooms/{}/history", "", 200, "null\n"},
      {"GET", "/api/rooms/{}/messages", "", 200, "[]\n"},
      {"PUT", "/api/rooms/{}/team", R"({"team":"t"})", 404, "{\"error\":\"room not found\"}\n"},
      {"GET", "/api/agents/{}/files/AGENT.md", "", 404, notFound},
      {"GET", "/api/agents/a/files/{}", "", 404, notFound, true},
      {"PUT", "/api/agents/{}/files/x.md", R"({"content":"written"})", 404, notFound},
      {"PUT", "/api/agents/a/files/{}", R"({"content":"written"})", 404, notFound, true},
      {"DELETE", "/api/agents/{}", "", 404, notFound, true},
  };
}

// Body names that become paths, as JSON string contents.
const std::vector<std::string>& hostileNames() {
  static const std::vector<std::string> values = {
      "", ".", "..", "../secret", "a/b", "/tmp", "..\\u0000", "\\u0000", "a\\u0000b", "x/../y"};
  return values;
}

class HostilePathsTest : public RestTest {
 protected:
  // Files where a climbing name would land, each holding the secret: beside and above the data
  // directories, and inside them where "." would reach.
  void PlantSecrets() {
    const std::string secret(kSecret);
    for (const char* path :
         {"secret", "x.md", "AGENT.md", "data/secret", "data/x.md", "data/AGENT.md",
          "data/tasks.md", "data/workspace/w.md", "outside/secret"}) {
      Write(path, secret);
    }
    Write("data/history/" + LocalDate(NowSeconds()) + ".md",
          "\n**[00:00:00] " + secret + "** (user)\n\n" + secret + "\n");
    Write("data/rooms/tasks.md", secret);
    Write("data/rooms/workspace/w.md", secret);
    Write("data/agents/x.md", secret);
    Write("data/agents/AGENT.md", secret);
    // The ordinary things the routes would find with a good name.
    WriteAgent("a", "a");
    Write("data/rooms/r/room.md", "---\nname: r\n---\n");
    Write("data/rooms/r/workspace/w.md", "room file");
    Write("data/teams/t/team.yaml", "name: T\nagents:\n  - a\n\nskills:\n  []\n");
    WriteAgent("t/a", "a");
  }

  // Every file and directory of the temporary tree with its content.
  std::map<std::string, std::string> Snapshot() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree().Path(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string relative = it->path().string().substr(tree().Path().size());
      files[relative] = it->is_directory() ? "<dir>" : Read(relative.substr(1));
    }
    return files;
  }

  void Check(const Route& route, const std::string& target, const std::string& body, int wantStatus,
             const std::string& wantBody) {
    SCOPED_TRACE(route.Method + " " + target + " " + body);
    const std::map<std::string, std::string> before = Snapshot();
    Reply reply = Call(route.Method, target, body);
    EXPECT_EQ(reply.Status, wantStatus) << reply.Body;
    EXPECT_EQ(reply.Body, wantBody);
    EXPECT_EQ(reply.Body.find(kSecret), std::string::npos);
    EXPECT_EQ(Snapshot(), before);
  }
};

std::string fill(const std::string& pattern, const std::string& value) {
  std::string target = pattern;
  target.replace(target.find("{}"), 2, value);
  return target;
}

TEST_F(HostilePathsTest, PathParametersNameNothing) {
  PlantSecrets();
  Start();
  for (const Route& route : routes()) {
    std::vector<std::string> values = hostileSegments();
    if (route.TakesRest) values.insert(values.end(), hostileTails().begin(), hostileTails().end());
    for (const std::string& value : values) {
      Check(route, fill(route.Target, value), route.Body, route.WantStatus, route.WantBody);
    }
  }
}

// The same routes with a good name answer from the data tree, so the table above cannot pass
// by answering "missing" to everything.
TEST_F(HostilePathsTest, GoodNamesReachTheirFiles) {
  PlantSecrets();
  Start();
  EXPECT_EQ(Get("/api/rooms/r/workspace").Body, "[\"w.md\"]\n");
  EXPECT_EQ(Get("/api/rooms/r/workspace/w.md").Body, "{\"content\":\"room file\"}\n");
  EXPECT_EQ(Get("/api/agents/a/files/AGENT.md").Status, 200);
  EXPECT_EQ(Call("PUT", "/api/agents/a/files/x.md", R"({"content":"written"})").Status, 200);
  EXPECT_EQ(Read("data/agents/a/x.md"), "written");
  EXPECT_EQ(Call("DELETE", "/api/agents/a").Status, 200);
  EXPECT_FALSE(Exists("data/agents/a"));
}

TEST_F(HostilePathsTest, BodyNamesNameNothing) {
  PlantSecrets();
  Start();
  const Route createAgent{"POST", "/api/agents", "", 400, ""};
  const Route createRoom{"POST", "/api/rooms", "", 400, ""};
  const Route bind{"PUT", "/api/rooms/r/team", "", 404, ""};
  for (const std::string& name : hostileNames()) {
    const std::string nameBody = "{\"name\":\"" + name + "\"}";
    Check(createAgent, createAgent.Target, nameBody, 400, "{\"message\":\"Bad Request\"}\n");
    Check(createRoom, createRoom.Target, nameBody, 400, "{\"message\":\"Bad Request\"}\n");
    Check(bind, bind.Target, "{\"team\":\"" + name + "\"}", 404,
          "{\"error\":\"team not found\"}\n");
  }
}

// A name longer than any file name can be is answered as a request at fault (400) or as a
// missing thing, never as a failure of the server, and nothing is written or removed.
TEST_F(HostilePathsTest, OverLongNamesAreNoServerFailure) {
  const std::string notFound = "{\"error\":\"not found\"}\n";
  const std::string fileNotFound = "{\"error\":\"file not found\"}\n";
  const std::string roomNotFound = "{\"error\":\"room not found\"}\n";
  const std::string teamNotFound = "{\"error\":\"team not found\"}\n";
  const std::string tooLong = "{\"message\":\"name is longer than 200 bytes\"}\n";
  const std::string nameTooLong = "{\"message\":\"name too long\"}\n";
  const std::string content = R"({"content":"written"})";
  const std::vector<Route> table = {
      {"PUT", "/api/rooms/{}/team", R"({"team":"t"})", 404, roomNotFound},
      {"POST", "/api/rooms/{}/stop", "", 404, roomNotFound},
      {"PATCH", "/api/rooms/{}", R"({"name":"n"})", 404, roomNotFound},
      {"DELETE", "/api/rooms/{}", "", 404, roomNotFound},
      {"GET", "/api/rooms/{}/workspace", "", 200, "null\n"},
      {"GET", "/api/rooms/{}/workspace/w.md", "", 404, notFound},
      {"GET", "/api/rooms/r/workspace/{}", "", 404, notFound},
      {"GET", "/api/rooms/{}/tasks", "", 200, "{\"content\":\"\"}\n"},
      {"GET", "/api/rooms/{}/history", "", 200, "null\n"},
      {"GET", "/api/rooms/{}/history/2026-01-01", "", 404, notFound},
      {"GET", "/api/rooms/{}/messages", "", 200, "[]\n"},
      {"GET", "/api/rooms/{}/usage", "", 404, roomNotFound},
      {"GET", "/api/rooms/{}/usage/calls", "", 200, "[]\n"},
      {"GET", "/api/search?q=x&room={}", "", 404, roomNotFound},
      {"DELETE", "/api/agents/{}", "", 400, tooLong},
      {"GET", "/api/agents/{}/files/AGENT.md", "", 404, notFound},
      {"GET", "/api/agents/a/files/{}", "", 404, notFound},
      {"PUT", "/api/agents/{}/files/x.md", content, 400, tooLong},
      {"PUT", "/api/agents/a/files/{}", content, 400, nameTooLong},
      {"POST", "/api/agents/{}/check", "", 404, notFound},
      {"GET", "/api/teams/{}", "", 404, teamNotFound},
      {"DELETE", "/api/teams/{}", "", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/api/teams/{}/agents/a/files/AGENT.md", "", 404, fileNotFound},
      {"GET", "/api/teams/t/agents/{}/files/AGENT.md", "", 404, fileNotFound},
      {"GET", "/api/teams/t/agents/a/files/{}", "", 404, fileNotFound},
      {"PUT", "/api/teams/{}/agents/a/files/x.md", content, 400, tooLong},
      {"PUT", "/api/teams/t/agents/{}/files/x.md", content, 400, tooLong},
      {"PUT", "/api/teams/t/agents/a/files/{}", content, 400, nameTooLong},
      {"GET", "/api/teams/{}/knowledge", "", 200, "[]\n"},
      {"GET", "/api/teams/{}/knowledge/k", "", 404, fileNotFound},
      {"GET", "/api/teams/t/knowledge/{}", "", 404, fileNotFound},
      {"PUT", "/api/teams/{}/knowledge/k", content, 400, tooLong},
      {"PUT", "/api/teams/t/knowledge/{}", content, 400, nameTooLong},
      {"GET", "/api/teams/{}/endpoints", "", 404, teamNotFound},
      {"POST", "/api/teams/{}/endpoints/approve", R"({"url":"http://127.0.0.1:1"})", 404,
       teamNotFound},
      {"POST", "/api/teams/{}/agents/a/check", "", 404, notFound},
      {"POST", "/api/teams/t/agents/{}/check", "", 404, notFound},
  };
  PlantSecrets();
  tree().MakeDir("data/agents/t/knowledge");  // As the installation leaves it.
  Start();
  for (const Route& route : table) {
    for (std::size_t length : {256, 300}) {
      Check(route, fill(route.Target, std::string(length, 'a')), route.Body, route.WantStatus,
            route.WantBody);
    }
  }
}

}  // namespace
}  // namespace corvane::testing

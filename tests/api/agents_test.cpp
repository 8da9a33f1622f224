// The agent routes over the real server: the listing, reading and writing agent files, the
// templates of a new agent, deletion, and the refusal to delete an installed team here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "api/rest_templates.h"
#include "api/rest_testing.h"

namespace corvane::testing {
namespace {

using nlohmann::ordered_json;

class AgentsTest : public RestTest {
 protected:
  std::vector<std::string> AgentDirs() const {
    std::vector<std::string> names;
    if (Result<std::vector<DirEntry>> entries = ListDir(Dir("agents"))) {
      for (const DirEntry& entry : *entries) names.push_back(entry.Name);
    }
    return names;
  }
};

TEST_F(AgentsTest, ListIsNullWhenEmptyOrMissing) {
  Start();
  EXPECT_EQ(Get("/api/agents").Body, "null\n");
  ASSERT_TRUE(RemoveAll(Dir("agents")));
  Reply missing = Get("/api/agents");
  EXPECT_EQ(missing.Status, 200);
  EXPECT_EQ(missing.Body, "null\n");
}

TEST_F(AgentsTest, ListHasDirectoriesOnlyInByteOrder) {
  tree().MakeDir("data/agents/b");
  tree().MakeDir("data/agents/a");
  tree().MakeDir("data/agents/.hidden");
  tree().MakeDir("data/agents/B");
  Write("data/agents/c", "a plain file");
  tree().MakeDir("elsewhere");
  ASSERT_EQ(::symlink(tree().Join("elsewhere").c_str(), Dir("agents").append("/link").c_str()), 0);
  Start();
  EXPECT_EQ(Get("/api/agents").Body,
            R"([{"name":".hidden"},{"name":"B"},{"name":"a"},{"name":"b"}])"
            "\n");
}

TEST_F(AgentsTest, CreateWritesTheTemplates) {
  Start();
  Reply reply = Call("POST", "/api/agents", R"({"name":"writer"})");
  EXPECT_EQ(reply.Status, 201);
  EXPECT_EQ(reply.Body, "{\"name\":\"writer\"}\n");
  const std::string agentMd =
      "---\nname: writer\ndescription: \nprovider: deepseek\nmodel: deepseek-chat\n"
      "api_key_env: DEEPSEEK_API_KEY\nskills: []\n# max_retries: 3\n# usage: false\n"
      "# price_input: 0.27\n# price_output: 1.10\n# price_cached_input: 0.07\n---\n";
  EXPECT_EQ(Read("data/agents/writer/AGENT.md"), agentMd);
  EXPECT_EQ(Read("data/agents/writer/SOUL.md"), "You are writer.");
  EXPECT_TRUE(IsDirectory(tree().Join("data/agents/writer/memory")));
  EXPECT_EQ(Get("/api/agents/writer/files/AGENT.md").Json(), (ordered_json{{"content", agentMd}}));
  EXPECT_EQ(Get("/api/agents/writer/files/SOUL.md").Body, "{\"content\":\"You are writer.\"}\n");

  Result<agent::Agent> loaded = agent::Load(Dir("agents") + "/writer");
  ASSERT_TRUE(loaded) << loaded.error().Message;
  EXPECT_EQ(loaded->Config().Name, "writer");
  EXPECT_EQ(loaded->Config().Provider, "deepseek");
  EXPECT_EQ(loaded->Config().Model, "deepseek-chat");
  EXPECT_EQ(loaded->Config().Description, "");
  EXPECT_EQ(loaded->Soul(), "You are writer.");
}

TEST_F(AgentsTest, CreateOverAnExistingAgentKeepsItsFiles) {
  Start();
  ASSERT_EQ(Call("POST", "/api/agents", R"({"name":"writer"})").Status, 201);
  ASSERT_EQ(Call("PUT", "/api/agents/writer/files/SOUL.md", R"({"content":"edited"})").Status, 200);
  const std::string agentMd = Read("data/agents/writer/AGENT.md");
  Reply again = Call("POST", "/api/agents", R"({"name":"writer"})");
  EXPECT_EQ(again.Status, 201);
  EXPECT_EQ(again.Body, "{\"name\":\"writer\"}\n");
  EXPECT_EQ(Read("data/agents/writer/SOUL.md"), "edited");
  EXPECT_EQ(Read("data/agents/writer/AGENT.md"), agentMd);
}

// The name is written through the YAML scalar writer: the agent loads under the name it was
// created with.
TEST_F(AgentsTest, CreatedAgentLoadsWithItsNameWhateverItHolds) {
  const std::vector<std::string> names = {"#x",  "a: b", "'q",     "\"dq\"",
                                          "yes", "x #y", "[list]", "数据员"};
  Start();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Reply reply = Call("POST", "/api/agents", ordered_json{{"name", name}}.dump());
    ASSERT_EQ(reply.Status, 201) << reply.Body;
    EXPECT_EQ(reply.Json()["name"], name);
    Result<agent::Agent> loaded = agent::Load(Dir("agents") + "/" + name);
    ASSERT_TRUE(loaded) << loaded.error().Message;
    EXPECT_EQ(loaded->Config().Name, name);
    EXPECT_EQ(Read("data/agents/" + name + "/SOUL.md"), "You are " + name + ".");
  }
}

TEST_F(AgentsTest, CreateRefusesUnusableNames) {
  struct Case {
    std::string_view Name;
    std::string Body;
    int WantStatus;
  };
  const Case cases[] = {
      {"empty body", "", 400},
      {"no name", "{}", 400},
      {"empty", R"({"name":""})", 400},
      {"dot", R"({"name":"."})", 400},
      {"dot dot", R"({"name":".."})", 400},
      {"slash", R"({"name":"a/b"})", 400},
      {"climbing", R"({"name":"../x"})", 400},
      {"nul", R"({"name":"x\u0000"})", 400},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("POST", "/api/agents", c.Body);
    EXPECT_EQ(reply.Status, c.WantStatus);
    EXPECT_EQ(reply.Body, "{\"message\":\"Bad Request\"}\n");
  }
  Reply media = Call("POST", "/api/agents", R"({"name":"x"})", "text/plain");
  EXPECT_EQ(media.Status, 415);
  Reply syntax = Call("POST", "/api/agents", R"({"name":)");
  EXPECT_EQ(syntax.Status, 400);
  EXPECT_TRUE(AgentDirs().empty());
  EXPECT_FALSE(Exists("data/x"));
}

TEST_F(AgentsTest, CreateRefusesNamesTooLongOrWithControlCharactersAndSaysWhy) {
  struct Case {
    std::string_view Name;
    std::string AgentName;
    std::string WantBody;
  };
  const std::string tooLong = R"({"message":"name is longer than 200 bytes"})"
                              "\n";
  const std::string control = R"({"message":"name holds a control character"})"
                              "\n";
  const Case cases[] = {
      {"201 bytes", std::string(201, 'a'), tooLong},
      {"10 KB", std::string(10240, 'a'), tooLong},
      {"newline", "a\nb", control},
      {"tab", "a\tb", control},
      {"delete", "a\x7f", control},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("POST", "/api/agents", nlohmann::json{{"name", c.AgentName}}.dump());
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, c.WantBody);
  }
  EXPECT_TRUE(AgentDirs().empty());

  const std::string longest(200, 'a');
  Reply made = Call("POST", "/api/agents", nlohmann::json{{"name", longest}}.dump());
  EXPECT_EQ(made.Status, 201);
  EXPECT_EQ(Read("data/agents/" + longest + "/SOUL.md"), "You are " + longest + ".");
}

TEST_F(AgentsTest, CreateReportsWhatStandsInTheWay) {
  Write("data/agents/plain", "a file where the agent's directory goes");
  Start();
  Reply reply = Call("POST", "/api/agents", R"({"name":"plain"})");
  EXPECT_EQ(reply.Status, 409);
  EXPECT_EQ(Read("data/agents/plain"), "a file where the agent's directory goes");
}

TEST_F(AgentsTest, ReadAnswersNotFoundForWhatCannotBeRead) {
  WriteAgent("x", "x");
  tree().MakeDir("data/agents/x/memory");
  Write("data/agents/x/memory/2024-01.md", "m");
  Write("data/agents/x/notes.txt", "any file\n");
  Start();
  EXPECT_EQ(Get("/api/agents/x/files/notes.txt").Body, "{\"content\":\"any file\\n\"}\n");
  for (const char* target :
       {"/api/agents/x/files/memory", "/api/agents/x/files/SOUL.md", "/api/agents/y/files/AGENT.md",
        "/api/agents/x/files/memory/2024-01.md", "/api/agents/x/files/memory%2F2024-01.md"}) {
    SCOPED_TRACE(target);
    Reply reply = Get(target);
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.Body, "{\"error\":\"not found\"}\n");
  }
}

TEST_F(AgentsTest, WriteCreatesTheDirectoryAndAnswersEmpty) {
  Start();
  Reply reply = Call("PUT", "/api/agents/x/files/SOUL.md", R"({"content":"soul"})");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "");
  EXPECT_EQ(Read("data/agents/x/SOUL.md"), "soul");
  Result<std::vector<DirEntry>> entries = ListDir(Dir("agents") + "/x");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(Get("/api/agents").Body, "[{\"name\":\"x\"}]\n");
}

TEST_F(AgentsTest, WriteMakesNoAgentOfANameCreationRefuses) {
  tree().MakeDir("data/agents/made\tby hand");
  const std::string tooLong = R"({"message":"name is longer than 200 bytes"})"
                              "\n";
  const std::string control = R"({"message":"name holds a control character"})"
                              "\n";
  struct Case {
    std::string_view Name;
    std::string Agent;  // As it stands in the path.
    std::string WantBody;
  };
  const Case cases[] = {
      {"newline", "a%0Ab", control},
      {"tab", "a%09b", control},
      {"201 bytes", std::string(201, 'a'), tooLong},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("PUT", "/api/agents/" + c.Agent + "/files/SOUL.md", R"({"content":"s"})");
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, c.WantBody);
  }
  EXPECT_EQ(AgentDirs(), std::vector<std::string>{"made\tby hand"});
  // An agent already there keeps taking its files, whatever its name.
  EXPECT_EQ(Call("PUT", "/api/agents/made%09by%20hand/files/SOUL.md", R"({"content":"s"})").Status,
            200);
  EXPECT_EQ(Read("data/agents/made\tby hand/SOUL.md"), "s");
}

TEST_F(AgentsTest, WriteWithEmptyBodyEmptiesTheFile) {
  WriteAgent("x", "x");
  Write("data/agents/x/SOUL.md", "old soul");
  WriteAgent("lead", "lead");
  Start();
  Reply reply = Call("PUT", "/api/agents/x/files/AGENT.md", "");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(Read("data/agents/x/AGENT.md"), "");
  ASSERT_EQ(Call("PUT", "/api/agents/x/files/SOUL.md", "{}").Status, 200);
  EXPECT_EQ(Read("data/agents/x/SOUL.md"), "");
  // A room loaded later cannot load x any more.
  Reply room = Call("POST", "/api/rooms", R"({"name":"r","master":"lead","members":["x"]})");
  EXPECT_EQ(room.Status, 500);
  EXPECT_EQ(room.Json()["error"], "load member x: parse AGENT.md: missing frontmatter");
}

TEST_F(AgentsTest, WriteRefusesBodiesAndReportsFailedWrites) {
  WriteAgent("x", "x");
  Write("data/agents/x/SOUL.md", "kept");
  Write("data/agents/plain", "a file where a directory should be");
  tree().MakeDir("data/agents/x/dir");
  Start();
  Reply syntax = Call("PUT", "/api/agents/x/files/SOUL.md", "{");
  EXPECT_EQ(syntax.Status, 400);
  Reply media = Call("PUT", "/api/agents/x/files/SOUL.md", "{}", "application/xml");
  EXPECT_EQ(media.Status, 415);
  EXPECT_EQ(Read("data/agents/x/SOUL.md"), "kept");
  struct Case {
    std::string Target;
    int WantStatus;
    std::string WantBody;
  };
  const Case cases[] = {
      {"/api/agents/plain/files/SOUL.md", 500, R"({"message":"Internal Server Error"})"},
      {"/api/agents/x/files/dir", 409,
       R"({"message":"a directory stands where the file is written"})"},
      {"/api/agents/x/files/" + std::string(256, 'f'), 400, R"({"message":"name too long"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target.substr(0, 40));
    Reply failed = Call("PUT", c.Target, R"({"content":"c"})");
    EXPECT_EQ(failed.Status, c.WantStatus);
    EXPECT_EQ(failed.Body, c.WantBody + "\n");
  }
  // The longest name a file can have is written: the temporary file beside it has a short name.
  const std::string longest(255, 'f');
  EXPECT_EQ(Call("PUT", "/api/agents/x/files/" + longest, R"({"content":"c"})").Status, 200);
  EXPECT_EQ(Read("data/agents/x/" + longest), "c");
  EXPECT_EQ(Read("data/agents/plain"), "a file where a directory should be");
}

TEST_F(AgentsTest, DeleteRemovesTheDirectoryAndIgnoresAbsentOnes) {
  WriteAgent("x", "x");
  Write("data/agents/x/memory/2024-01.md", "m");
  WriteAgent("y", "y");
  Start();
  Reply reply = Call("DELETE", "/api/agents/x");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "");
  EXPECT_FALSE(Exists("data/agents/x"));
  EXPECT_TRUE(Exists("data/agents/y/AGENT.md"));
  Reply absent = Call("DELETE", "/api/agents/nobody");
  EXPECT_EQ(absent.Status, 200);
  EXPECT_EQ(absent.Body, "");
}

// An installed team's directory is listed beside the agents; deleting it here would remove the
// team's agents and knowledge behind its record, so it must be deleted as a team.
TEST_F(AgentsTest, DeleteRefusesAnInstalledTeam) {
  Write("data/teams/crew/team.yaml", "name: Crew\nagents:\n  - editor\n\nskills:\n  []\n");
  WriteAgent("crew/editor", "editor");
  Write("data/agents/crew/knowledge/guide.md", "guide");
  // A plain agent that happens to share its name with a team record is still an agent.
  Write("data/teams/solo/team.yaml", "name: Solo\n");
  WriteAgent("solo", "solo");
  Start();
  EXPECT_EQ(Get("/api/agents").Body, "[{\"name\":\"crew\"},{\"name\":\"solo\"}]\n");
  Reply reply = Call("DELETE", "/api/agents/crew");
  EXPECT_EQ(reply.Status, 409);
  EXPECT_EQ(reply.Body, "{\"error\":\"installed team: delete it as a team\"}\n");
  EXPECT_EQ(Read("data/agents/crew/knowledge/guide.md"), "guide");
  EXPECT_TRUE(Exists("data/agents/crew/editor/AGENT.md"));
  EXPECT_EQ(Call("DELETE", "/api/agents/solo").Status, 200);
  EXPECT_FALSE(Exists("data/agents/solo"));
}

TEST(AgentTemplateTest, OrdinaryNamesGiveTheTemplateByteForByte) {
  EXPECT_EQ(api::AgentTemplate("writer"),
            "---\nname: writer\ndescription: \nprovider: deepseek\nmodel: deepseek-chat\n"
            "api_key_env: DEEPSEEK_API_KEY\nskills: []\n# max_retries: 3\n# usage: false\n"
            "# price_input: 0.27\n# price_output: 1.10\n# price_cached_input: 0.07\n---\n");
  EXPECT_EQ(api::AgentTemplate("数据员"),
            "---\nname: 数据员\ndescription: \nprovider: deepseek\nmodel: deepseek-chat\n"
            "api_key_env: DEEPSEEK_API_KEY\nskills: []\n# max_retries: 3\n# usage: false\n"
            "# price_input: 0.27\n# price_output: 1.10\n# price_cached_input: 0.07\n---\n");
  EXPECT_EQ(api::SoulTemplate("a: b"), "You are a: b.");
}

}  // namespace
}  // namespace corvane::testing

// The team routes over the real server: the listing and the detail with their member order and
// null lists, the agent and knowledge files, deletion, and hostile parameters that must name
// nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/rest_testing.h"

namespace corvane::testing {
namespace {

// The text ends in a newline so that a test can append more keys to it. The empty skills list
// comes back as null in the JSON answers, and the unquoted date comes back as plain text.
constexpr std::string_view kWritersYAML =
    "name: Writers\ndescription: Write well.\nauthor: Ann\nrepo_url: https://example.com/w.git\n"
    "agents:\n  - editor\n  - writer\n\nskills:\n  []\ninstalled_at: 2024-05-01\n";

// Tests lay out files under data/, call Start(), then send requests. Some also write files after
// Start() and expect the next answer to show them.
class TeamsTest : public RestTest {
 protected:
  // The team "writers" as the installer leaves it.
  void InstallWriters() {
    Write("data/teams/writers/team.yaml", kWritersYAML);
    WriteAgent("writers/editor", "editor");
    WriteAgent("writers/writer", "writer");
    // Made but left empty, because a knowledge listing tells an empty directory (null) from a
    // missing one ([]).
    tree().MakeDir("data/agents/writers/knowledge");
    // Skills live outside both the team's record and its agents, which lets the deletion test
    // check that they survive.
    Write("data/skills/writers/s/SKILL.md", "skill");
  }
};

TEST_F(TeamsTest, ListWithoutTeamsDirectoryIsEmptyArray) {
  // The removal has to succeed, since a directory that exists but holds no team answers null
  // instead of [].
  ASSERT_TRUE(RemoveAll(Dir("teams")));
  Start();
  Reply reply = Get("/api/teams");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header["content-type"], "application/json");
  EXPECT_EQ(reply.Body, "[]\n");
}

// Neither entry counts as a team: one is a directory without team.yaml, the other is not a
// directory. The listing then has a null body, although data/teams itself exists.
TEST_F(TeamsTest, ListWithoutQualifyingTeamIsNull) {
  tree().MakeDir("data/teams/no-record");
  Write("data/teams/plain-file", "x");
  Start();
  EXPECT_EQ(Get("/api/teams").Body, "null\n");
}

TEST_F(TeamsTest, ListShowsTeamsWithRecordsInNameOrder) {
  InstallWriters();
  // Written after "writers" but expected first, so creation order cannot produce the wanted
  // answer. The keys it lacks must come out as empty strings, not be left out.
  Write("data/teams/alpha/team.yaml", "name: A\nagents:\n  - x\nskills:\n  - s\n");
  tree().MakeDir("data/teams/broken");
  // The content is a valid record, so only its place as a plain file directly under teams keeps it
  // out of the list.
  Write("data/teams/file", kWritersYAML);
  // The link leads to a directory with a good team.yaml. If links were followed, the team would
  // appear a second time under the id "link".
  ASSERT_EQ(::symlink(Dir("teams/writers").c_str(), Dir("teams/link").c_str()), 0);
  Start();
  Reply reply = Get("/api/teams");
  EXPECT_EQ(reply.Status, 200);
  // The id is the directory's name, not the record's: "writers" beside the name "Writers". The
  // comparison covers the whole body, so key order and the closing newline are part of the
  // contract.
  EXPECT_EQ(reply.Body,
            R"([{"id":"alpha","name":"A","description":"","author":"","repo_url":"",)"
            R"("agents":["x"],"skills":["s"],"installed_at":""},)"
            R"({"id":"writers","name":"Writers","description":"Write well.","author":"Ann",)"
            R"("repo_url":"https://example.com/w.git","agents":["editor","writer"],)"
            R"("skills":null,"installed_at":"2024-05-01"}])"
            "\n");
}

TEST_F(TeamsTest, DetailAnswersTheRecordAsWritten) {
  InstallWriters();
  // The record, not the directories, says which agents a team has.
  Write("data/teams/writers/team.yaml", std::string(kWritersYAML) + "agents:\n  - extra\n");
  // This agent has files on disk but is not in the record, so it must be absent from the answer.
  WriteAgent("writers/later", "later");
  Start();
  Reply reply = Get("/api/teams/writers");
  EXPECT_EQ(reply.Status, 200);
  // The record now has two agents keys, and their items are joined in file order: editor and
  // writer from the first, extra from the second. Unlike a listing entry, the detail carries no
  // id.
  EXPECT_EQ(reply.Body,
            R"({"name":"Writers","description":"Write well.","author":"Ann",)"
            R"("repo_url":"https://example.com/w.git","agents":["editor","writer","extra"],)"
            R"("skills":null,"installed_at":"2024-05-01"})"
            "\n");
  // Calling rfind with position 0 can match only at the start, so a result of 0 means the body
  // begins with this text. The bare "pretty" parameter needs no value to turn on the indented
  // form.
  EXPECT_EQ(Get("/api/teams/writers?pretty").Body.rfind("{\n  \"name\": \"Writers\",\n", 0), 0u);
}

TEST_F(TeamsTest, DetailOfMissingTeam) {
  tree().MakeDir("data/teams/no-record");
  Start();
  // A directory without a record gets the same answer as a name that is not there at all.
  for (const char* target : {"/api/teams/nosuch", "/api/teams/no-record"}) {
    SCOPED_TRACE(target);
    Reply reply = Get(target);
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.Body, "{\"error\":\"team not found\"}\n");
  }
}

TEST_F(TeamsTest, AgentFilesAreReadAndWritten) {
  InstallWriters();
  // The literal is split because a hex escape takes every hex digit after it, and "\xffb" would be
  // read as one escape. The file holds three bytes: a, 0xff, b. The byte 0xff never occurs in
  // valid UTF-8.
  Write("data/agents/writers/editor/bad.md",
        "a\xff"
        "b");
  Start();
  Reply read = Get("/api/teams/writers/agents/editor/files/AGENT.md");
  EXPECT_EQ(read.Status, 200);
  EXPECT_EQ(read.Body, "{\"content\":\"---\\nname: editor\\n---\\n\"}\n");
  // The invalid byte comes back as U+FFFD, whose UTF-8 form is EF BF BD, so the answer stays valid
  // JSON. The bytes around it are kept.
  EXPECT_EQ(Get("/api/teams/writers/agents/editor/files/bad.md").Body,
            "{\"content\":\"a\xef\xbf\xbd"
            "b\"}\n");

  // SOUL.md is not there before this call, so the write creates it. The unknown key "other" is
  // ignored, and only the value of content reaches the disk.
  Reply saved = Call("PUT", "/api/teams/writers/agents/editor/files/SOUL.md",
                     R"({"content":"calm","other":1})");
  EXPECT_EQ(saved.Status, 200);
  EXPECT_EQ(saved.Body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Read("data/agents/writers/editor/SOUL.md"), "calm");
  // Missing directories are made; an empty body writes an empty file.
  EXPECT_EQ(Call("PUT", "/api/teams/new/agents/a/files/AGENT.md", "").Status, 200);
  EXPECT_EQ(Read("data/agents/new/a/AGENT.md"), "");

  // Three ways to have no file: a missing name, a missing agent, and a name that belongs to a
  // directory. All three give the same 404.
  for (const char* target : {"/api/teams/writers/agents/editor/files/missing.md",
                             "/api/teams/writers/agents/x/files/AGENT.md",
                             "/api/teams/writers/agents/editor/files/memory"}) {
    SCOPED_TRACE(target);
    tree().MakeDir("data/agents/writers/editor/memory");
    Reply reply = Get(target);
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.Body, "{\"error\":\"file not found\"}\n");
  }
}

TEST_F(TeamsTest, FileWritesReportBodyAndDiskFailures) {
  InstallWriters();
  // A plain file in the directory's place makes creating anything below it fail. Unlike a
  // permission bit, this also works when the tests run as root.
  Write("data/agents/blocked", "a file where the team's directory belongs");
  Start();
  Reply syntax = Call("PUT", "/api/teams/writers/knowledge/a.md", "{\"content\":");
  EXPECT_EQ(syntax.Status, 400);
  // Only the presence of a message is checked, since the parser's wording is not part of the
  // contract.
  EXPECT_NE(syntax.Body.find("\"message\""), std::string::npos) << syntax.Body;
  // Well-formed JSON this time, but content is a number where a string is needed.
  Reply type = Call("PUT", "/api/teams/writers/knowledge/a.md", "{\"content\":1}");
  EXPECT_EQ(type.Status, 400);
  Reply media = Call("PUT", "/api/teams/writers/knowledge/a.md", "x", "text/plain");
  EXPECT_EQ(media.Status, 415);
  // None of the three refused bodies may leave a file behind, not even an empty one.
  EXPECT_FALSE(Exists("data/agents/writers/knowledge/a.md"));
  for (const char* target :
       {"/api/teams/blocked/knowledge/a.md", "/api/teams/blocked/agents/x/files/AGENT.md"}) {
    SCOPED_TRACE(target);
    Reply failed = Call("PUT", target, R"({"content":"x"})");
    EXPECT_EQ(failed.Status, 500);
    // The client gets a fixed text that tells nothing about the path or the disk error.
    EXPECT_EQ(failed.Body, "{\"message\":\"Internal Server Error\"}\n");
  }
}

TEST_F(TeamsTest, WritesMakeNoDirectoryOfANameCreationRefuses) {
  InstallWriters();
  // Made directly on disk, past the server's name check: a team with a tab in its name, holding an
  // agent with a newline. The end of the test writes into both.
  tree().MakeDir("data/agents/made\tby hand/odd\nagent");
  const std::string tooLong = R"({"message":"name is longer than 200 bytes"})"
                              "\n";
  const std::string control = R"({"message":"name holds a control character"})"
                              "\n";
  // One byte over the limit of 200 that the error message states.
  const std::string long201(201, 'a');
  struct Case {
    std::string_view Name;
    std::string Target;
    std::string WantBody;
  };
  const Case cases[] = {
      {"new team, newline", "/api/teams/a%0Ab/agents/x/files/AGENT.md", control},
      {"new team, tab", "/api/teams/a%09b/agents/x/files/AGENT.md", control},
      {"new team, 201 bytes", "/api/teams/" + long201 + "/agents/x/files/AGENT.md", tooLong},
      {"new agent, newline", "/api/teams/writers/agents/a%0Ab/files/AGENT.md", control},
      {"new agent, DEL", "/api/teams/writers/agents/a%7Fb/files/AGENT.md", control},
      {"new agent, 201 bytes", "/api/teams/writers/agents/" + long201 + "/files/AGENT.md", tooLong},
      {"knowledge of a new team, newline", "/api/teams/a%0Ab/knowledge/k.md", control},
      {"knowledge of a new team, 201 bytes", "/api/teams/" + long201 + "/knowledge/k.md", tooLong},
  };
  Start();
  // The escapes are decoded before the check, so %0A counts as a newline and %7F as DEL. Each
  // request would otherwise be a valid write, which leaves the name as the only reason for the
  // 400.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("PUT", c.Target, R"({"content":"s"})");
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, c.WantBody);
  }
  std::vector<std::string> agents;
  for (const auto& entry : std::filesystem::directory_iterator(Dir("agents"))) {
    agents.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(agents.begin(), agents.end());
  // The full list shows that no refused team left a directory, not just that the tested names are
  // missing.
  EXPECT_EQ(agents, (std::vector<std::string>{"made\tby hand", "writers"}));
  // Refused agents would land one level deeper, inside writers, where the list above cannot show
  // them.
  EXPECT_FALSE(Exists("data/agents/writers/a\nb"));
  EXPECT_FALSE(Exists("data/agents/writers/" + long201));
  // Directories already there keep taking their files, whatever their names.
  for (const char* target : {"/api/teams/made%09by%20hand/agents/odd%0Aagent/files/SOUL.md",
                             "/api/teams/made%09by%20hand/knowledge/k.md"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Call("PUT", target, R"({"content":"s"})").Status, 200);
  }
  EXPECT_EQ(Read("data/agents/made\tby hand/odd\nagent/SOUL.md"), "s");
  EXPECT_EQ(Read("data/agents/made\tby hand/knowledge/k.md"), "s");
}

TEST_F(TeamsTest, KnowledgeFilesAreListedReadAndWritten) {
  InstallWriters();
  Start();
  EXPECT_EQ(Get("/api/teams/writers/knowledge").Body, "null\n");  // Present and empty.
  // A missing knowledge directory gives an empty array, while the empty one above gives null.
  EXPECT_EQ(Get("/api/teams/nosuch/knowledge").Body, "[]\n");

  Reply saved = Call("PUT", "/api/teams/writers/knowledge/notes.md", R"({"content":"x"})");
  EXPECT_EQ(saved.Body, "{\"status\":\"ok\"}\n");
  Write("data/agents/writers/knowledge/.hidden", "h");
  tree().MakeDir("data/agents/writers/knowledge/sub");
  Write("data/agents/writers/knowledge/sub/deep.md", "d");
  // A leading dot does not hide a file, but the directory sub and what lies in it are left out.
  EXPECT_EQ(Get("/api/teams/writers/knowledge").Body, "[\".hidden\",\"notes.md\"]\n");
  EXPECT_EQ(Get("/api/teams/writers/knowledge/notes.md").Body, "{\"content\":\"x\"}\n");
  EXPECT_EQ(Get("/api/teams/writers/knowledge/sub").Status, 404);
  // The file exists, yet knowledge reaches only one level deep, so reading agrees with the
  // listing.
  EXPECT_EQ(Get("/api/teams/writers/knowledge/sub/deep.md").Status, 404);

  // A team that does not exist gets its knowledge directory on the first write.
  EXPECT_EQ(Call("PUT", "/api/teams/nosuch/knowledge/notes.md", R"({"content":"y"})").Status, 200);
  EXPECT_EQ(Read("data/agents/nosuch/knowledge/notes.md"), "y");
}

// A write the server was killed during leaves its temporary file, ".tmp-" and twelve characters
// of [0-9a-z]; it is not listed. Names of another shape are.
TEST_F(TeamsTest, KnowledgeLeavesOutTheServersTemporaryFiles) {
  InstallWriters();
  // Each name misses the temporary shape in one respect, such as capital letters, a hyphen among
  // the twelve characters, eleven or thirteen characters, a suffix, or no leading dot. Keep the
  // entries in byte order, because the expected answer is built from them as they stand.
  const std::vector<std::string> listed = {
      ".tmp-0A1B2C3D4E5F",  ".tmp-0a1b2c-d4e5f", ".tmp-0a1b2c3d4e5", ".tmp-0a1b2c3d4e5f.md",
      ".tmp-0a1b2c3d4e5f6", ".tmp-aB3xY9",       "notes.md",         "tmp-0a1b2c3d4e5f",
  };
  for (const std::string& name : listed) Write("data/agents/writers/knowledge/" + name, "user");
  Write("data/agents/writers/knowledge/.tmp-0a1b2c3d4e5f", "half a file");
  // Twelve times z tests the upper end of the letter range.
  Write("data/agents/writers/knowledge/.tmp-zzzzzzzzzzzz", "half a file");
  Start();
  std::string want = "[";  // In byte order, as listed.
  // The text starts as "[", of size 1, so the first name gets no comma and each later one does.
  for (const std::string& name : listed) want += (want.size() > 1 ? ",\"" : "\"") + name + "\"";
  EXPECT_EQ(Get("/api/teams/writers/knowledge").Body, want + "]\n");
}

TEST_F(TeamsTest, DeleteRemovesTheRecordAndTheAgentsButNotTheSkills) {
  InstallWriters();
  Write("data/agents/writers/knowledge/notes.md", "n");
  Start();
  Reply reply = Call("DELETE", "/api/teams/writers");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "{\"status\":\"ok\"}\n");
  EXPECT_FALSE(Exists("data/teams/writers"));
  EXPECT_FALSE(Exists("data/agents/writers"));
  EXPECT_EQ(Read("data/skills/writers/s/SKILL.md"), "skill");
  // Deleting a team that is already gone succeeds too, so a client can repeat the call.
  EXPECT_EQ(Call("DELETE", "/api/teams/writers").Body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Get("/api/teams/writers").Status, 404);
  EXPECT_EQ(Get("/api/teams/writers/knowledge").Body, "[]\n");
}

TEST_F(TeamsTest, DeletingAStandaloneAgentsNameRemovesNothing) {
  // A standalone agent sits at data/agents/solo, exactly where the agents of a team named solo
  // would be. Without a team of that name, the deletion must answer ok and leave the directory
  // alone.
  WriteAgent("solo", "solo");
  Start();
  Reply reply = Call("DELETE", "/api/teams/solo");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Read("data/agents/solo/AGENT.md"), "---\nname: solo\n---\n");
}

// Every team route with hostile values in each parameter: answered as a missing thing, with
// nothing read into an answer, written or removed anywhere in the tree.
class TeamHostileParamsTest : public TeamsTest {
 protected:
  // Maps each path below the tree's root to its content. Two equal maps mean that nothing was
  // added, removed or changed between them.
  std::map<std::string, std::string> Snapshot() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    // The error_code forms report a failure through ec instead of throwing.
    for (auto it = fs::recursive_directory_iterator(tree().Path(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // The extra 1 drops the slash after the root, because Read takes paths relative to the tree.
      std::string relative = it->path().string().substr(tree().Path().size() + 1);
      // Directories get a marker, so that one made or removed shows up even when it is empty.
      files[relative] = it->is_directory() ? "<dir>" : Read(relative);
    }
    return files;
  }
};

TEST_F(TeamHostileParamsTest, ParametersNameNothing) {
  InstallWriters();
  // Decoys lie where an escaping path would land. From data/agents/writers/knowledge, "../secret"
  // leads to data/agents/writers/secret, and "../../../../secret" to the one in the root. A team
  // named ".." would find data/team.yaml.
  for (const char* path : {"secret", "data/secret", "data/agents/secret", "data/teams/secret",
                           "data/agents/knowledge/secret", "data/agents/writers/secret",
                           "data/team.yaml", "data/agents/editor/AGENT.md"}) {
    Write(path, "SECRET");
  }
  // An empty team name or "." would resolve to this record.
  Write("data/teams/team.yaml", "name: SECRET\n");
  Write("data/agents/writers/knowledge/k.md", "knowledge");
  Start();
  const std::string teamNotFound = "{\"error\":\"team not found\"}\n";
  const std::string fileNotFound = "{\"error\":\"file not found\"}\n";
  struct Route {
    std::string Method;
    std::string Target;  // "{}" is replaced by the hostile value.
    std::string Body;
    int WantStatus;
    std::string WantBody;
    // Set where the parameter is the last part of the path and may itself contain slashes; such
    // routes also get the values in tails.
    bool TakesRest = false;
  };
  // The body carries the same marker as the decoys, so written content that came back in an answer
  // would be noticed as well.
  const std::string content = R"({"content":"SECRET-WRITE"})";
  // Hostile names differ from merely absent ones in one place: DELETE answers 404 here but 200 for
  // an ordinary unknown team. The knowledge listing treats both alike, with 200 and [].
  const Route routes[] = {
      {"GET", "/api/teams/{}", "", 404, teamNotFound},
      {"DELETE", "/api/teams/{}", "", 404, teamNotFound},
      {"GET", "/api/teams/{}/agents/editor/files/AGENT.md", "", 404, fileNotFound},
      {"GET", "/api/teams/writers/agents/{}/files/AGENT.md", "", 404, fileNotFound},
      {"GET", "/api/teams/writers/agents/editor/files/{}", "", 404, fileNotFound, true},
      {"PUT", "/api/teams/{}/agents/editor/files/x.md", content, 404, fileNotFound},
      {"PUT", "/api/teams/writers/agents/{}/files/x.md", content, 404, fileNotFound},
      {"PUT", "/api/teams/writers/agents/editor/files/{}", content, 404, fileNotFound, true},
      {"GET", "/api/teams/{}/knowledge", "", 200, "[]\n"},
      {"GET", "/api/teams/{}/knowledge/k.md", "", 404, fileNotFound},
      {"GET", "/api/teams/writers/knowledge/{}", "", 404, fileNotFound, true},
      {"PUT", "/api/teams/{}/knowledge/x.md", content, 404, fileNotFound},
      {"PUT", "/api/teams/writers/knowledge/{}", content, 404, fileNotFound, true},
  };
  const std::vector<std::string> segments = {
      "", ".", "..", "%2e", "%2e%2e", ".%2e", "%00", "a%00b", "..%00", "%2f", "a%2Fb", "..%2F..",
  };
  const std::vector<std::string> tails = {"../secret", "../../secret", "a/b", "x/..",
                                          "../../../../secret"};
  // Taken after Start(), so anything the server creates while starting belongs to the baseline.
  const std::map<std::string, std::string> before = Snapshot();
  for (const Route& route : routes) {
    std::vector<std::string> values = segments;
    if (route.TakesRest) values.insert(values.end(), tails.begin(), tails.end());
    for (const std::string& value : values) {
      std::string target = route.Target;
      // The value goes in unescaped, exactly as listed: "%2e%2e" turns "/api/teams/{}/knowledge"
      // into "/api/teams/%2e%2e/knowledge".
      target.replace(target.find("{}"), 2, value);
      SCOPED_TRACE(route.Method + " " + target);
      Reply reply = Call(route.Method, target, route.Body);
      EXPECT_EQ(reply.Status, route.WantStatus) << reply.Body;
      EXPECT_EQ(reply.Body, route.WantBody);
      EXPECT_EQ(reply.Body.find("SECRET"), std::string::npos);
      // Compared after each request rather than once at the end, so a change is reported with the
      // target that caused it.
      EXPECT_EQ(Snapshot(), before);
    }
  }
  // The same routes reach their files with good names, so the table cannot pass by refusing all.
  EXPECT_EQ(Get("/api/teams/writers/knowledge/k.md").Body, "{\"content\":\"knowledge\"}\n");
  EXPECT_EQ(Get("/api/teams/writers").Status, 200);
}

}  // namespace
}  // namespace corvane::testing

// The hub routes over the real server: installing from a git reference (local bare repositories
// reached through url.<base>.insteadOf) and from an uploaded archive, the answers for every
// failure, the private temporary directories left empty, and the rooms loaded anew after a
// successful installation only.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/rest_testing.h"
#include "hub/installer.h"
#include "hub/test_util.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/test_matchers.h"

namespace corvane::testing {
namespace {

struct FormPart {
  std::string Name;
  // Unset leaves the filename parameter out of the header, while an empty string writes
  // filename="". The tests need both forms.
  std::optional<std::string> FileName;
  std::string Content;
};

// Must not occur in any part's content, since it alone marks where a part ends.
constexpr std::string_view kBoundary = "----corvaneTestBoundary7MA4YWxk";

// Writes each part as a delimiter line, its headers, a blank line and the content, then the
// closing delimiter. Names go in unescaped, so they must not hold quotes or line breaks. Without
// parts only the closing delimiter remains.
std::string formData(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& part : parts) {
    body += "--" + std::string(kBoundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.Name + "\"";
    if (part.FileName) body += "; filename=\"" + *part.FileName + "\"";
    body += "\r\n";
    if (part.FileName) body += "Content-Type: application/zip\r\n";
    body += "\r\n" + part.Content + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

// Expects a body from formData. The closing line is two dashes, the boundary, two dashes and a
// line break, so it is six characters longer than the boundary; the line break before it stays.
std::string withoutClosingBoundary(const std::string& body) {
  return body.substr(0, body.size() - (kBoundary.size() + 6));
}

// The header names the boundary without the two dashes that precede it on each delimiter line of
// the body.
const std::string kFormType = "multipart/form-data; boundary=" + std::string(kBoundary);

class HubTest : public RestTest {
 protected:
  // Sets up the directories and the environment before a test calls Start, so the server and the
  // git processes it runs see them from the beginning.
  HubTest() {
    tree().MakeDir("tmp");
    tree().MakeDir("remote");
    tree().MakeDir("work");
    // Git replaces a URL prefix equal to the insteadOf value with the base named in the key. A
    // clone of owner/writers under the default base therefore reads remote/owner/writers in the
    // temporary tree and needs no network.
    std::string key = "url.file://" + tree().Join("remote") + "/.insteadOf";
    // Makes git read one setting from the KEY_0 and VALUE_0 variables, so no configuration file
    // has to be written.
    env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_COUNT", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_KEY_0", key));
    env_.push_back(
        std::make_unique<ScopedEnv>("GIT_CONFIG_VALUE_0", std::string(hub::kDefaultRepoBase)));
    // Puts temporary files inside the test's own tree, where ExpectTmpEmpty looks for leftovers.
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tree().Join("tmp")));
  }

  // The room "desk", bound to the team "writers", loads only once that team's agents exist.
  void WriteDeskRoom() {
    // The master and the member named here are the two agents that MakeWritersRepo and WritersZip
    // pack; the names must stay the same for the room to load.
    Write("data/rooms/desk/room.md",
          "---\nname: desk\ntype: dept\nmaster: editor\ncolor: \"\"\nteam: writers\nmembers:\n"
          "  - writer\n---\n");
  }
  // Ends each id with a semicolon, so no rooms gives "" and desk alone gives "desk;". One
  // comparison thus checks both which rooms are loaded and how many.
  std::string RoomIDs() {
    std::string ids;
    nlohmann::ordered_json rooms = Get("/api/rooms").Json();
    for (const auto& room : rooms) ids += room["id"].get<std::string>() + ";";
    return ids;
  }

  // The bare repository remote/<path> with one commit of the package "writers".
  void MakeWritersRepo(const std::string& path) {
    std::string bare = tree().Join("remote/" + path);
    std::string work = tree().Join("work/" + path);
    // Both repositories start on main, so the bare one's HEAD names the branch pushed below and a
    // clone checks out the package.
    ASSERT_EQ(RunCommand({"git", "init", "-q", "--bare", "-b", "main", bare}), 0);
    ASSERT_EQ(RunCommand({"git", "init", "-q", "-b", "main", work}), 0);
    Write("work/" + path + "/TEAM.md", "---\nname: Writers\n---\n");
    Write("work/" + path + "/agents/editor/AGENT.md", "---\nname: editor\nrole: master\n---\n");
    Write("work/" + path + "/agents/writer/AGENT.md", "---\nname: writer\n---\n");
    ASSERT_EQ(RunCommand({"git", "-C", work, "add", "-A"}), 0);
    // The identity is passed on the command line because a commit fails on a machine where git has
    // none set.
    ASSERT_EQ(RunCommand({"git", "-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com",
                          "commit", "-q", "-m", "package"}),
              0);
    ASSERT_EQ(RunCommand({"git", "-C", work, "push", "-q", bare, "main"}), 0);
  }

  // The archive of the package "writers" in one top-level directory, as bytes.
  std::string WritersZip(const std::string& extra = "") {
    // Each call overwrites this one file and returns its bytes, so earlier results stay valid, but
    // calls must not run at the same time. The extra text ends up in the writer's AGENT.md and
    // tells two archives apart.
    std::string path = tree().Join("writers-build.zip");
    WriteZip(path, {
                       {.Name = "writers-main/", .Dir = true},
                       {.Name = "writers-main/TEAM.md", .Data = "---\nname: Writers\n---\n"},
                       {.Name = "writers-main/agents/editor/AGENT.md",
                        .Data = "---\nname: editor\nrole: master\n---\n"},
                       {.Name = "writers-main/agents/writer/AGENT.md",
                        .Data = "---\nname: writer\n---\n" + extra},
                   });
    return Read("writers-build.zip");
  }

  Reply Upload(const std::vector<FormPart>& parts) {
    return Call("POST", "/api/hub/install-zip", formData(parts), kFormType);
  }

  // The server's temporary directory holds nothing once an answer has arrived: the saved
  // request body and upload are removed before the answer goes out.
  void ExpectTmpEmpty() {
    Result<std::string> tmp = ProcessTempDir();
    ASSERT_OK(tmp);
    // Shows first that the directory lies under the redirected TMPDIR; without that, finding it
    // empty would prove nothing about the test's own tree.
    EXPECT_EQ(tmp->rfind(tree().Join("tmp/corvane-"), 0), 0u) << *tmp;
    EXPECT_EQ(ListTree(*tmp), std::vector<std::string>{});
  }

  // The exact answer to an installation of the writers package. Only the URL differs by source:
  // the full address for git, an empty string for an upload. The package's TEAM.md gives just a
  // name, so the description expected here comes from the installer.
  std::string Record(const std::string& repoURL) const {
    return R"({"Name":"Writers","Description":"团队描述","Author":"","RepoURL":")" + repoURL +
           R"(","Agents":["editor","writer"],"Skills":[],"InstalledAt":")" +
           LocalDate(NowSeconds()) + "\"}\n";
  }

  // Holds the settings for as long as the fixture lives, so they cover the whole body of a test.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(HubTest, InstallsFromAShortReferenceAndReloadsTheRooms) {
  MakeWritersRepo("owner/writers");
  WriteDeskRoom();
  Start();
  EXPECT_EQ(RoomIDs(), "");  // desk's agents are not there yet.
  // The unknown key "other" must be ignored rather than refused.
  Reply reply = Call("POST", "/api/hub/install", R"({"repo":"owner/writers","other":1})");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header["content-type"], "application/json");
  // The record holds the public address and not the local directory, because the prefix is
  // replaced inside git.
  EXPECT_EQ(reply.Body, Record("https://github.com/owner/writers"));
  EXPECT_EQ(RoomIDs(), "desk;");
  EXPECT_EQ(Read("data/agents/writers/editor/AGENT.md"), "---\nname: editor\nrole: master\n---\n");
  nlohmann::ordered_json teams = Get("/api/teams").Json();
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0]["id"], "writers");
  EXPECT_TRUE(teams[0]["skills"].is_null());  // The listing shows an empty list as null.
  EXPECT_EQ(Get("/api/teams/writers/knowledge").Body, "null\n");
  ExpectTmpEmpty();
}

TEST_F(HubTest, EmptyReferencesFailBeforeGitRuns) {
  // With no git on the search path, reaching git would give another message.
  ScopedEnv path("PATH", tree().Join("work"));
  Start();
  // An empty value, a missing key and an empty body all count as an empty reference and get the
  // same answer.
  for (const char* body : {R"({"repo":""})", "{}", ""}) {
    SCOPED_TRACE(body);
    Reply reply = Call("POST", "/api/hub/install", body);
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, "{\"error\":\"invalid team name \\\"\\\"\"}\n");
  }
  // A usable reference does get as far as starting git, which confirms that the changed search
  // path is in effect.
  Reply missingGit = Call("POST", "/api/hub/install", R"({"repo":"owner/writers"})");
  EXPECT_EQ(missingGit.Status, 500);
  EXPECT_EQ(missingGit.Json()["error"],
            "git clone: git: program not found on the search path (PATH)");
  ExpectTmpEmpty();
}

TEST_F(HubTest, FailedInstallationsAnswer500AndReloadNothing) {
  Start();
  // Written after Start, so the rooms loaded at start-up do not include desk. With the agents in
  // place as well, any reload would make it appear.
  WriteDeskRoom();
  WriteAgent("writers/editor", "editor", "role: master\n");
  WriteAgent("writers/writer", "writer");
  // The redirected base has no such repository, so the clone fails locally. Only the start of the
  // message is compared, as the rest depends on the cause.
  Reply clone = Call("POST", "/api/hub/install", R"({"repo":"owner/missing"})");
  EXPECT_EQ(clone.Status, 500);
  EXPECT_EQ(clone.Json()["error"].get<std::string>().rfind("git clone: ", 0), 0u) << clone.Body;
  Reply zip = Upload({{"file", "writers.zip", "not an archive"}});
  EXPECT_EQ(zip.Status, 500);
  EXPECT_EQ(zip.Json()["error"].get<std::string>().rfind("extract zip: ", 0), 0u) << zip.Body;
  EXPECT_EQ(RoomIDs(), "");  // The room would load now, but nothing reloaded the rooms.
  EXPECT_FALSE(Exists("data/teams/writers"));
  ExpectTmpEmpty();
}

TEST_F(HubTest, BodiesThatCannotBeBound) {
  Start();
  // Covers JSON that breaks off, a value of the wrong type and a content type other than JSON. The
  // first two answer 400, the last 415.
  Reply syntax = Call("POST", "/api/hub/install", R"({"repo":)");
  EXPECT_EQ(syntax.Status, 400);
  EXPECT_NE(syntax.Body.find("\"message\""), std::string::npos) << syntax.Body;
  EXPECT_EQ(Call("POST", "/api/hub/install", R"({"repo":7})").Status, 400);
  EXPECT_EQ(Call("POST", "/api/hub/install", "repo", "text/plain").Status, 415);
}

TEST_F(HubTest, InstallsAnUploadedArchiveAndReloadsTheRooms) {
  WriteDeskRoom();
  Start();
  std::string zip = WritersZip();
  // The part without a file name comes first and must be passed over in favour of the one named
  // "file".
  Reply reply = Upload({{"note", std::nullopt, "ignored"}, {"file", "writers-main.zip", zip}});
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, Record(""));
  EXPECT_EQ(RoomIDs(), "desk;");
  EXPECT_EQ(Read("data/agents/writers/writer/AGENT.md"), "---\nname: writer\n---\n");
  // The archive has no knowledge directory, so the installation must have made this one.
  EXPECT_TRUE(IsDirectory(Dir("agents/writers/knowledge")));
  ExpectTmpEmpty();
}

TEST_F(HubTest, TheClientsFileNameGivesTheTeamName) {
  Start();
  std::string zip = WritersZip();
  // The directories, the extension and the "-master" ending all have to go, leaving "writers" as
  // the team's name.
  Reply reply = Upload({{"file", "C:/Users/me/Downloads/writers-master.zip", zip}});
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_TRUE(Exists("data/teams/writers/team.yaml"));
  ExpectTmpEmpty();
}

TEST_F(HubTest, NoUsableFilePart) {
  Start();
  std::string zip = WritersZip();
  struct Case {
    std::string_view Name;
    std::string Body;
    std::string ContentType;
  };
  // Each case must end in the same 400. For "a/." and "writers/" what counts is the last path
  // component, "." and nothing. The body without a closing boundary is refused although its file
  // part is whole.
  const Case cases[] = {
      {"another field", formData({{"archive", "writers.zip", zip}}), kFormType},
      {"file field without file name", formData({{"file", std::nullopt, zip}}), kFormType},
      {"empty file name", formData({{"file", "", zip}}), kFormType},
      {"dot dot", formData({{"file", "..", zip}}), kFormType},
      {"dot", formData({{"file", "a/.", zip}}), kFormType},
      {"name ends in a slash", formData({{"file", "writers/", zip}}), kFormType},
      {"no parts", "--" + std::string(kBoundary) + "--\r\n", kFormType},
      {"empty body", "", kFormType},
      {"no closing boundary", withoutClosingBoundary(formData({{"file", "writers.zip", zip}})),
       kFormType},
      {"junk after a boundary", "--" + std::string(kBoundary) + "junk\r\n\r\n", kFormType},
      {"not a form", R"({"file":"writers.zip"})", "application/json"},
      {"form without boundary", formData({{"file", "writers.zip", zip}}), "multipart/form-data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reply reply = Call("POST", "/api/hub/install-zip", c.Body, c.ContentType);
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, "{\"error\":\"no file uploaded\"}\n");
    ExpectTmpEmpty();
  }
  // Checked once after the loop, so it covers every case: none of them left a team behind.
  EXPECT_EQ(Get("/api/teams").Body, "null\n");
}

TEST_F(HubTest, TheFirstFilePartCounts) {
  Start();
  // Taking the second part instead would fail on its junk content or create a team named "other".
  Reply reply = Upload({{"file", "writers.zip", WritersZip()}, {"file", "other.zip", "junk"}});
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_FALSE(Exists("data/teams/other"));
  ExpectTmpEmpty();
}

TEST_F(HubTest, ConcurrentUploadsOfOneNameDoNotMix) {
  Start();
  // Both archives are built before the thread starts, because WritersZip writes to one fixed path.
  std::string first = WritersZip("first\n");
  std::string second = WritersZip("second\n");
  Reply a;
  Reply b;
  // The thread writes only b and this one only a; b is read after the join, so the replies need no
  // lock.
  std::thread other([&] { b = Upload({{"file", "writers.zip", second}}); });
  a = Upload({{"file", "writers.zip", first}});
  other.join();
  EXPECT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(b.Status, 200) << b.Body;
  std::string installed = Read("data/agents/writers/writer/AGENT.md");
  // Either upload may finish last, but the file must come whole from one of them.
  EXPECT_TRUE(installed == "---\nname: writer\n---\nfirst\n" ||
              installed == "---\nname: writer\n---\nsecond\n")
      << installed;
  ExpectTmpEmpty();
}

TEST_F(HubTest, UploadsAreNotCappedLikeJsonBodies) {
  Start();
  // Random bytes do not compress: the archive is larger than any plain body may be.
  std::string noise(12 << 20, '\0');
  // The fixed seed gives the same bytes on every run. Eight are filled at a time, and 12 MiB
  // divides evenly by eight, so the loop leaves no zeros at the end.
  std::mt19937_64 rng(3);
  for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&noise[i], &v, 8);
  }
  std::string path = tree().Join("big.zip");
  WriteZip(path, {{.Name = "big-main/agents/big/AGENT.md", .Data = "---\nname: big\n---\n"},
                  {.Name = "big-main/agents/big/blob.bin", .Data = noise, .Stored = true}});
  std::string zip = Read("big.zip");
  // Guards the test itself: an archive of 8 MiB or less would no longer show that uploads may
  // exceed that size.
  ASSERT_GT(zip.size(), 8u << 20);
  Reply reply = Upload({{"file", "big.zip", zip}});
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  // The first "big" is the team, taken from the file name, and the second is the agent's directory
  // in the archive.
  EXPECT_EQ(Read("data/agents/big/big/blob.bin").size(), noise.size());
  ExpectTmpEmpty();
}

}  // namespace
}  // namespace corvane::testing

#include "hub/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "hub/test_util.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane::hub {
namespace {

using corvane::testing::ListTree;
using corvane::testing::ModeOf;
using corvane::testing::ScopedEnv;
using corvane::testing::WriteZip;
using corvane::testing::ZipEntry;
using Strings = std::vector<std::string>;

TEST(NamingTest, RepositoryReferences) {
  const std::string base(kDefaultRepoBase);
  struct Case {
    std::string Ref;
    std::string URL;
    std::string Team;
  };
  const Case cases[] = {
      {"owner/writers", base + "owner/writers", "writers"},
      {"owner/writers.git", base + "owner/writers.git", "writers"},
      {"https://example.com/owner/writers.git", "https://example.com/owner/writers.git", "writers"},
      {"http://example.com/writers", "http://example.com/writers", "writers"},
      {"git@example.com:owner/writers.git", "git@example.com:owner/writers.git", "writers"},
      {"HTTP://example.com/owner/w", base + "HTTP://example.com/owner/w", "w"},
      {"Git@example.com:o/w.git", base + "Git@example.com:o/w.git", "w"},
      {"httpish", "httpish", "httpish"},
      {"owner/", base + "owner/", ""},
      {"", base, ""},
      {"owner/.git", base + "owner/.git", ""},
      {"owner/w.git.git", base + "owner/w.git.git", "w.git"},
      {"owner/w.GIT", base + "owner/w.GIT", "w.GIT"},
      {"..", base + "..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ref);
    EXPECT_EQ(repoURLFor(c.Ref), c.URL);
    EXPECT_EQ(extractRepoName(repoURLFor(c.Ref)), c.Team);
  }
  EXPECT_EQ(extractRepoName("writers"), "writers");
  EXPECT_EQ(extractRepoName("writers.git"), "writers");
}

TEST(NamingTest, ArchiveNames) {
  struct Case {
    std::string Path;
    std::string Team;
  };
  const Case cases[] = {
      {"writers.zip", "writers"},
      {"/tmp/x/writers-main.zip", "writers"},
      {"writers-master.zip", "writers"},
      {"writers.ZIP", "writers.ZIP"},
      {"writers-master-main.zip", "writers"},
      {"writers-main-master.zip", "writers-main"},
      {"writers.zip.zip", "writers.zip"},
      {"writers", "writers"},
      {"writers-main", "writers"},
      {".zip", ""},
      {"-main.zip", ""},
      {"..zip", "."},
      {"dir/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(teamNameFromArchive(c.Path), c.Team);
  }
}

TEST(NamingTest, UserInfoIsDroppedFromRecordedURLs) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const Case cases[] = {
      {"https://user:token@example.com/o/x.git", "https://example.com/o/x.git"},
      {"https://token@example.com/o/x.git", "https://example.com/o/x.git"},
      {"https://a@b@example.com:8443/x", "https://example.com:8443/x"},
      {"https://example.com/o/x@y.git", "https://example.com/o/x@y.git"},
      {"https://example.com?q=a@b", "https://example.com?q=a@b"},
      {"git@example.com:o/x.git", "git@example.com:o/x.git"},
      {"https://github.com/owner/writers", "https://github.com/owner/writers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(withoutUserInfo(c.In), c.Want);
  }
}

// Three data directories and a private TMPDIR, which must be empty again after every call.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    root_.MakeDir("agents");
    root_.MakeDir("skills");
    root_.MakeDir("teams");
    root_.MakeDir("tmp");
    tmpEnv_ = std::make_unique<ScopedEnv>("TMPDIR", root_.Join("tmp"));
  }
  ~InstallerTest() override { EXPECT_EQ(tmpLeft(), Strings{}); }

  // What is left in this process's temporary directory under the private TMPDIR.
  static Strings tmpLeft() {
    Result<std::string> tmp = ProcessTempDir();
    return tmp ? ListTree(*tmp) : Strings{"<no temporary directory>"};
  }

  std::string Agents() const { return root_.Join("agents"); }
  std::string Skills() const { return root_.Join("skills"); }
  std::string Teams() const { return root_.Join("teams"); }

  Result<Team> FromDir(const std::string& pkg, const std::string& team = "writers") {
    return installFromDir(pkg, team, "https://example.com/w.git", Agents(), Skills(), Teams());
  }
  Result<Team> FromZip(const std::string& name, const std::vector<ZipEntry>& entries) {
    std::string path = root_.Join(name);
    WriteZip(path, entries);
    return InstallZIP(path, Agents(), Skills(), Teams());
  }

  corvane::testing::TempDir root_;
  std::unique_ptr<ScopedEnv> tmpEnv_;
};

TEST_F(InstallerTest, InstallsAPackageDirectory) {
  corvane::testing::TempDir pkg;
  pkg.Write("agents/editor/AGENT.md", "editor");
  pkg.Write("agents/writer/AGENT.md", "writer");
  pkg.Write("agents/writer/deep/notes.md", "notes");
  pkg.Write("agents/README.md", "not an agent");
  pkg.Write("skills/summarise/SKILL.md", "skill");
  pkg.Write("other/ignored.md", "x");
  pkg.Write("TEAM.md",
            "---\nname: Writers\nauthor: Ann\nrepo_url: https://evil\nagents: [x]\n"
            "installed_at: 1999-01-01\n---\n");
  Result<Team> team = FromDir(pkg.Path());
  ASSERT_OK(team);
  Team want{.Name = "Writers",
            .Description = "团队描述",
            .Author = "Ann",
            .RepoURL = "https://example.com/w.git",
            .Agents = {"editor", "writer"},
            .Skills = {"summarise"},
            .InstalledAt = LocalDate(NowSeconds())};
  EXPECT_EQ(*team, want);
  EXPECT_EQ(ListTree(Agents()),
            (Strings{"writers/", "writers/README.md", "writers/editor/", "writers/editor/AGENT.md",
                     "writers/knowledge/", "writers/writer/", "writers/writer/AGENT.md",
                     "writers/writer/deep/", "writers/writer/deep/notes.md"}));
  EXPECT_EQ(ListTree(Skills()),
            (Strings{"writers/", "writers/summarise/", "writers/summarise/SKILL.md"}));
  EXPECT_EQ(root_.Read("agents/writers/writer/deep/notes.md"), "notes");
  EXPECT_EQ(root_.Read("teams/writers/team.yaml"), teamYAML(want));
  EXPECT_EQ(ModeOf(root_.Join("teams/writers/team.yaml")), 0644);
}

TEST_F(InstallerTest, APackageWithoutAgentsStillGetsAKnowledgeDirectory) {
  corvane::testing::TempDir pkg;
  pkg.Write("README.md", "nothing here");
  Result<Team> team = FromDir(pkg.Path(), "bare");
  ASSERT_OK(team);
  EXPECT_EQ(team->Name, "bare");  // No TEAM.md: the team name is the display name.
  EXPECT_EQ(team->Description, "");
  EXPECT_TRUE(team->Agents.empty());
  EXPECT_TRUE(team->Skills.empty());
  EXPECT_EQ(ListTree(Agents()), (Strings{"bare/", "bare/knowledge/"}));
  EXPECT_EQ(ListTree(Skills()), Strings{});
  EXPECT_NE(root_.Read("teams/bare/team.yaml").find("agents:\n  []\nskills:\n  []\n"),
            std::string::npos);
}

TEST_F(InstallerTest, AKnowledgeDirectoryInThePackageIsListedAndInstalled) {
  corvane::testing::TempDir pkg;
  pkg.Write("agents/knowledge/facts.md", "facts");
  pkg.Write("agents/editor/AGENT.md", "e");
  Result<Team> team = FromDir(pkg.Path());
  ASSERT_OK(team);
  EXPECT_EQ(team->Agents, (Strings{"editor", "knowledge"}));
  EXPECT_EQ(root_.Read("agents/writers/knowledge/facts.md"), "facts");
}

TEST_F(InstallerTest, SymbolicLinksAreNeverInstalled) {
  corvane::testing::TempDir outside;
  outside.Write("secret", "secret");
  corvane::testing::TempDir pkg;
  pkg.Write("agents/editor/AGENT.md", "e");
  pkg.Write("real/AGENT.md", "r");
  ASSERT_EQ(::symlink(outside.Join("secret").c_str(), pkg.Join("agents/editor/s").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), pkg.Join("agents/outdir").c_str()), 0);
  ASSERT_EQ(::symlink("../../real", pkg.Join("agents/editor/indir").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", pkg.Join("agents/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(pkg.Join("agents").c_str(), pkg.Join("skills").c_str()), 0);
  Result<Team> team = FromDir(pkg.Path());
  ASSERT_OK(team);
  EXPECT_EQ(team->Agents, Strings{"editor"});
  EXPECT_TRUE(team->Skills.empty());  // skills/ is itself a link.
  EXPECT_EQ(ListTree(Agents()), (Strings{"writers/", "writers/editor/", "writers/editor/AGENT.md",
                                         "writers/knowledge/"}));
  EXPECT_EQ(ListTree(Skills()), Strings{});
}

TEST_F(InstallerTest, AControlCharacterInAnAgentNameFailsTheInstallation) {
  corvane::testing::TempDir pkg;
  pkg.Write("agents/ok/AGENT.md", "a");
  pkg.Write("agents/bad\nname: Evil/AGENT.md", "b");
  Result<Team> team = FromDir(pkg.Path());
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().Message,
            "install agents: directory name \"bad\\nname: Evil\" holds a control character");
  EXPECT_FALSE(PathExists(root_.Join("teams/writers/team.yaml")));
  corvane::testing::TempDir skillPkg;
  skillPkg.Write("skills/tab\there/SKILL.md", "s");
  Result<Team> skills = FromDir(skillPkg.Path(), "other");
  ASSERT_FALSE(skills);
  EXPECT_EQ(skills.error().Message.rfind("install skills: ", 0), 0u) << skills.error().Message;
  EXPECT_FALSE(PathExists(root_.Join("teams/other/team.yaml")));
}

TEST_F(InstallerTest, ACopyThatFailsPartWayFailsTheInstallation) {
  corvane::testing::TempDir pkg;
  pkg.Write("agents/editor/AGENT.md", "e");
  pkg.Write("skills/s/SKILL.md", "s");
  {
    SCOPED_TRACE("agents");
    root_.Write("agents/writers", "a file where the team's directory belongs");
    Result<Team> team = FromDir(pkg.Path());
    ASSERT_FALSE(team);
    EXPECT_EQ(team.error().Message.rfind("install agents: ", 0), 0u) << team.error().Message;
    EXPECT_FALSE(PathExists(root_.Join("teams/writers")));
  }
  {
    SCOPED_TRACE("skills");
    root_.Write("skills/second/s", "a file where a skill's directory belongs");
    Result<Team> team = FromDir(pkg.Path(), "second");
    ASSERT_FALSE(team);
    EXPECT_EQ(team.error().Message.rfind("install skills: ", 0), 0u) << team.error().Message;
    EXPECT_FALSE(PathExists(root_.Join("teams/second")));
  }
}

TEST_F(InstallerTest, InstallingAgainReplacesFilesAndKeepsKnowledge) {
  std::vector<ZipEntry> entries = {
      {.Name = "writers-main/agents/editor/AGENT.md", .Data = "v1"},
      {.Name = "writers-main/TEAM.md", .Data = "---\nname: Writers\n---\n"},
  };
  ASSERT_OK(FromZip("writers-main.zip", entries));
  std::string firstYAML = root_.Read("teams/writers/team.yaml");
  root_.Write("agents/writers/knowledge/notes.md", "mine");
  root_.Write("agents/writers/editor/extra.md", "kept");
  entries[0].Data = "v2";
  Result<Team> again = FromZip("writers-main.zip", entries);
  ASSERT_OK(again);
  EXPECT_EQ(root_.Read("agents/writers/editor/AGENT.md"), "v2");
  EXPECT_EQ(root_.Read("agents/writers/knowledge/notes.md"), "mine");
  EXPECT_EQ(root_.Read("agents/writers/editor/extra.md"), "kept");
  EXPECT_EQ(root_.Read("teams/writers/team.yaml"), teamYAML(*again));
  // Only the date could differ between the two records.
  Team first = parseTeamYAML(firstYAML);
  first.InstalledAt = again->InstalledAt;
  EXPECT_EQ(first, *again);
}

TEST_F(InstallerTest, InstallsAnArchiveFromItsSingleTopLevelDirectory) {
  Result<Team> team =
      FromZip("writers-main.zip", {
                                      {.Name = "writers-main/", .Dir = true},
                                      {.Name = "writers-main/agents/editor/AGENT.md", .Data = "e"},
                                      {.Name = "writers-main/agents/writer/AGENT.md", .Data = "w"},
                                  });
  ASSERT_OK(team);
  Team want{
      .Name = "writers", .Agents = {"editor", "writer"}, .InstalledAt = LocalDate(NowSeconds())};
  EXPECT_EQ(*team, want);  // No TEAM.md: the display name is the team name.
  EXPECT_EQ(root_.Read("agents/writers/editor/AGENT.md"), "e");
}

TEST_F(InstallerTest, AnArchiveWithASecondTopLevelEntryInstallsNothing) {
  Result<Team> team =
      FromZip("writers.zip", {
                                 {.Name = "writers/agents/editor/AGENT.md", .Data = "e"},
                                 {.Name = "__MACOSX/._writers", .Data = "junk"},
                             });
  ASSERT_OK(team);
  EXPECT_TRUE(team->Agents.empty());
  EXPECT_TRUE(team->Skills.empty());
  EXPECT_EQ(team->RepoURL, "");
  EXPECT_TRUE(PathExists(root_.Join("teams/writers/team.yaml")));
}

TEST_F(InstallerTest, AnArchiveWithoutTopLevelDirectoryInstallsFromItsRoot) {
  Result<Team> team = FromZip("flat.zip", {{.Name = "agents/a/AGENT.md", .Data = "a"},
                                           {.Name = "TEAM.md", .Data = "---\nname: Flat\n---\n"}});
  ASSERT_OK(team);
  EXPECT_EQ(team->Name, "Flat");
  EXPECT_EQ(team->Agents, Strings{"a"});
}

TEST_F(InstallerTest, AnArchiveHoldingOnlyAgentsOrSkillsInstallsFromItsRoot) {
  Result<Team> agents = FromZip("crew.zip", {{.Name = "agents/a/AGENT.md", .Data = "a"}});
  ASSERT_OK(agents);
  EXPECT_EQ(agents->Agents, Strings{"a"});
  EXPECT_EQ(root_.Read("agents/crew/a/AGENT.md"), "a");

  Result<Team> skills = FromZip("tools.zip", {{.Name = "skills/s/SKILL.md", .Data = "s"}});
  ASSERT_OK(skills);
  EXPECT_EQ(skills->Skills, Strings{"s"});
  EXPECT_EQ(root_.Read("skills/tools/s/SKILL.md"), "s");
}

TEST_F(InstallerTest, InvalidArchiveNamesFailBeforeExtraction) {
  for (const char* name : {".zip", "-main.zip", "..zip", "-master.zip"}) {
    SCOPED_TRACE(name);
    Result<Team> team = FromZip(name, {{.Name = "agents/a/AGENT.md", .Data = "a"}});
    ASSERT_FALSE(team);
    EXPECT_EQ(team.error().Message.rfind("invalid team name ", 0), 0u) << team.error().Message;
  }
  EXPECT_EQ(ListTree(Agents()), Strings{});
  EXPECT_EQ(ListTree(Teams()), Strings{});
}

TEST_F(InstallerTest, ArchiveFailuresReadExtractZip) {
  struct Case {
    std::string_view Name;
    std::vector<ZipEntry> Entries;
    std::string_view Want;
  };
  const Case cases[] = {
      {"traversal",
       {{.Name = "../x", .Data = "x"}},
       "extract zip: entry \"../x\" lies outside the extraction directory"},
      {"deeper traversal",
       {{.Name = "ok", .Data = "x"}, {.Name = "a/../../x", .Data = "x"}},
       "extract zip: entry \"a/../../x\" lies outside the extraction directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<Team> team = FromZip("t.zip", c.Entries);
    ASSERT_FALSE(team);
    EXPECT_EQ(team.error().Message, c.Want);
    EXPECT_FALSE(PathExists(root_.Join("x")));
    EXPECT_FALSE(PathExists(root_.Join("tmp/x")));
    EXPECT_EQ(tmpLeft(), Strings{});
  }
  root_.Write("notzip.zip", "plain text");
  Result<Team> team = InstallZIP(root_.Join("notzip.zip"), Agents(), Skills(), Teams());
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().Message, "extract zip: open archive: Not a zip archive");
  EXPECT_EQ(ListTree(Teams()), Strings{});
}

TEST_F(InstallerTest, RefusesANameTakenByAStandaloneAgentOrSkill) {
  root_.Write("agents/solo/AGENT.md", "standalone");
  root_.Write("skills/tool/SKILL.md", "standalone");
  std::vector<ZipEntry> entries = {{.Name = "agents/a/AGENT.md", .Data = "a"}};
  Result<Team> agent = FromZip("solo.zip", entries);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Message, "team name \"solo\" is taken by a standalone agent");
  Result<Team> skill = FromZip("tool.zip", entries);
  ASSERT_FALSE(skill);
  EXPECT_EQ(skill.error().Message, "team name \"tool\" is taken by a standalone skill");
  EXPECT_EQ(ListTree(root_.Join("agents/solo")), Strings{"AGENT.md"});
  // A team of that name that is already installed may be installed again.
  root_.MakeDir("teams/solo");
  EXPECT_OK(FromZip("solo.zip", entries));
}

TEST_F(InstallerTest, CopyDirCopiesRegularFilesAndDirectoriesOnly) {
  corvane::testing::TempDir src;
  src.Write("a.md", "a");
  src.Write("sub/deep/b.md", "b");
  ASSERT_EQ(::chmod(src.Join("a.md").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(src.Join("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(src.Join("a.md").c_str(), src.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(src.Join("fifo").c_str(), 0644), 0);
  root_.Write("dst/kept.md", "kept");
  root_.Write("dst/a.md", "old");
  ASSERT_OK(copyDir(src.Path(), root_.Join("dst")));
  EXPECT_EQ(ListTree(root_.Join("dst")),
            (Strings{"a.md", "kept.md", "sub/", "sub/deep/", "sub/deep/b.md"}));
  EXPECT_EQ(root_.Read("dst/a.md"), "a");
  EXPECT_EQ(ModeOf(root_.Join("dst/a.md")), 0644);
  EXPECT_EQ(ModeOf(root_.Join("dst/sub")), 0755);
  EXPECT_OK(copyDir(root_.Join("missing"), root_.Join("dst2")));
  EXPECT_FALSE(PathExists(root_.Join("dst2")));
}

TEST_F(InstallerTest, CopyDirFailsWhenAFileCannotBeWritten) {
  corvane::testing::TempDir src;
  src.Write("a/b.md", "b");
  src.Write("c.md", "c");
  root_.Write("dst/a", "a file where a directory belongs");
  root_.MakeDir("dst2/c.md");
  EXPECT_FALSE(copyDir(src.Path(), root_.Join("dst")));
  EXPECT_FALSE(copyDir(src.Path(), root_.Join("dst2")));
  EXPECT_EQ(ListTree(root_.Join("dst2")), (Strings{"a/", "a/b.md", "c.md/"}));
}

}  // namespace
}  // namespace corvane::hub

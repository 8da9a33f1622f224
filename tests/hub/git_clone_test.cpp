#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/installer.h"
#include "hub/test_util.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane::hub {
namespace {

using corvane::testing::ListTree;
using corvane::testing::RunCommand;
using corvane::testing::ScopedEnv;
using Strings = std::vector<std::string>;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Local bare repositories under remote/, reached through the default repository base and two
// other bases that git rewrites to remote/ with url.<base>.insteadOf, set in the environment.
class GitInstallTest : public ::testing::Test {
 protected:
  GitInstallTest() {
    for (const char* dir : {"agents", "skills", "teams", "tmp", "remote", "work"}) {
      root_.MakeDir(dir);
    }
    std::string key = "url.file://" + root_.Join("remote") + "/.insteadOf";
    const std::pair<std::string, std::string> config[] = {
        {key, std::string(kDefaultRepoBase)},
        {key, "https://user:token@example.com/"},
        {key, "git@example.com:"},
    };
    env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_COUNT", "3"));
    for (size_t i = 0; i < std::size(config); ++i) {
      env_.push_back(
          std::make_unique<ScopedEnv>("GIT_CONFIG_KEY_" + std::to_string(i), config[i].first));
      env_.push_back(
          std::make_unique<ScopedEnv>("GIT_CONFIG_VALUE_" + std::to_string(i), config[i].second));
    }
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", root_.Join("tmp")));
  }
  ~GitInstallTest() override { EXPECT_EQ(tmpLeft(), Strings{}); }

  // What is left in this process's temporary directory under the private TMPDIR.
  static Strings tmpLeft() {
    Result<std::string> tmp = ProcessTempDir();
    return tmp ? ListTree(*tmp) : Strings{"<no temporary directory>"};
  }

  // Creates the bare repository remote/<path> holding one commit of `files` and of the symbolic
  // links `links` (path to target).
  void MakeRepo(const std::string& path, const std::map<std::string, std::string>& files,
                const std::map<std::string, std::string>& links = {}) {
    std::string bare = root_.Join("remote/" + path);
    std::string work = root_.Join("work/" + path);
    ASSERT_EQ(RunCommand({"git", "init", "-q", "--bare", "-b", "main", bare}), 0);
    ASSERT_EQ(RunCommand({"git", "init", "-q", "-b", "main", work}), 0);
    for (const auto& [name, content] : files) root_.Write("work/" + path + "/" + name, content);
    for (const auto& [name, target] : links) {
      std::string link = JoinPath(work, name);
      ASSERT_OK(MakeDirs(link.substr(0, link.rfind('/'))));
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    }
    ASSERT_EQ(RunCommand({"git", "-C", work, "add", "-A"}), 0);
    ASSERT_EQ(RunCommand({"git", "-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com",
                          "commit", "-q", "-m", "package"}),
              0);
    ASSERT_EQ(RunCommand({"git", "-C", work, "push", "-q", bare, "main"}), 0);
  }

  Result<Team> Install(std::string_view ref) {
    return hub::Install(ref, root_.Join("agents"), root_.Join("skills"), root_.Join("teams"));
  }

  const std::map<std::string, std::string> kWriters = {
      {"TEAM.md", "---\nname: Writers\ndescription: Write well.\nauthor: Ann\n---\n"},
      {"agents/editor/AGENT.md", "---\nname: editor\n---\n"},
      {"agents/writer/AGENT.md", "---\nname: writer\n---\n"},
      {"skills/summarise/SKILL.md", "---\nname: summarise\n---\n"},
  };

  corvane::testing::TempDir root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(GitInstallTest, InstallsAShortReferenceFromTheDefaultBase) {
  MakeRepo("owner/writers", kWriters);
  Result<Team> team = Install("owner/writers");
  ASSERT_OK(team);
  Team want{.Name = "Writers",
            .Description = "Write well.",
            .Author = "Ann",
            .RepoURL = "https://github.com/owner/writers",
            .Agents = {"editor", "writer"},
            .Skills = {"summarise"},
            .InstalledAt = LocalDate(NowSeconds())};
  EXPECT_EQ(*team, want);
  EXPECT_EQ(root_.Read("teams/writers/team.yaml"), teamYAML(want));
  EXPECT_EQ(root_.Read("agents/writers/editor/AGENT.md"), "---\nname: editor\n---\n");
  EXPECT_EQ(ListTree(root_.Join("agents")),
            (Strings{"writers/", "writers/editor/", "writers/editor/AGENT.md", "writers/knowledge/",
                     "writers/writer/", "writers/writer/AGENT.md"}));
  EXPECT_EQ(root_.Read("skills/writers/summarise/SKILL.md"), "---\nname: summarise\n---\n");
}

TEST_F(GitInstallTest, FullURLsAreClonedUnchangedAndRecordedWithoutUserInfo) {
  MakeRepo("owner/writers.git", kWriters);
  Result<Team> https = Install("https://user:token@example.com/owner/writers.git");
  ASSERT_OK(https);
  EXPECT_EQ(https->RepoURL, "https://example.com/owner/writers.git");
  EXPECT_EQ(https->Agents, (Strings{"editor", "writer"}));
  EXPECT_EQ(root_.Read("teams/writers/team.yaml").find("token"), std::string::npos);

  Result<Team> scp = Install("git@example.com:owner/writers.git");
  ASSERT_OK(scp);
  EXPECT_EQ(scp->RepoURL, "git@example.com:owner/writers.git");
  EXPECT_EQ(scp->Agents, (Strings{"editor", "writer"}));
}

TEST_F(GitInstallTest, ARepositoryThatCannotBeClonedFails) {
  Result<Team> team = Install("owner/missing");
  ASSERT_FALSE(team);
  const std::string& message = team.error().Message;
  const std::string head =
      "git clone: " + std::string(kDefaultRepoBase) + "owner/missing: exit status 128: ";
  EXPECT_EQ(message.substr(0, head.size()), head) << message;
  EXPECT_NE(message.find("fatal:"), std::string::npos) << message;
  // A URL with a password is told without it.
  Result<Team> secret = Install("https://user:token@example.com/owner/missing.git");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Message.rfind("git clone: https://example.com/owner/missing.git: ", 0),
            0u)
      << secret.error().Message;
  EXPECT_EQ(secret.error().Message.find("token"), std::string::npos) << secret.error().Message;
  EXPECT_EQ(ListTree(root_.Join("agents")), Strings{});
  EXPECT_EQ(ListTree(root_.Join("teams")), Strings{});
}

TEST(ScrubUserInfoTest, RemovesEveryPasswordOfALine) {
  struct Case {
    std::string_view Text;
    std::string_view Want;
  };
  const Case cases[] = {
      {"fatal: unable to access 'https://me:pw@host/x/': 403",
       "fatal: unable to access 'https://host/x/': 403"},
      {"a https://u@h/p and http://v:w@k", "a https://h/p and http://k"},
      {"fatal: repository 'https://host/x/' not found",
       "fatal: repository 'https://host/x/' not found"},
      {"git@host:owner/x.git: Permission denied", "git@host:owner/x.git: Permission denied"},
      {"mail me@host, not a URL", "mail me@host, not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(scrubUserInfo(c.Text), c.Want);
  }
}

TEST_F(GitInstallTest, SymbolicLinksInAClonedPackageAreLeftOut) {
  MakeRepo("owner/linked", {{"agents/editor/AGENT.md", "e"}, {"TEAM.md", "---\nname: L\n---\n"}},
           {{"agents/editor/team", "../../TEAM.md"},
            {"agents/editor/passwd", "/etc/passwd"},
            {"agents/etc", "/etc"},
            {"agents/self", "editor"}});
  Result<Team> team = Install("owner/linked");
  ASSERT_OK(team);
  EXPECT_EQ(team->Agents, Strings{"editor"});
  EXPECT_EQ(ListTree(root_.Join("agents")),
            (Strings{"linked/", "linked/editor/", "linked/editor/AGENT.md", "linked/knowledge/"}));

  MakeRepo("owner/agentslink", {{"real/editor/AGENT.md", "e"}}, {{"agents", "real"}});
  Result<Team> linked = Install("owner/agentslink");
  ASSERT_OK(linked);
  EXPECT_TRUE(linked->Agents.empty());
  EXPECT_EQ(ListTree(root_.Join("agents/agentslink")), Strings{"knowledge/"});
}

TEST_F(GitInstallTest, GitMissingFromThePath) {
  ScopedEnv path("PATH", root_.Join("work"));
  Result<Team> team = Install("owner/writers");
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().Message, "git clone: git: program not found on the search path (PATH)");
}

// A stand-in for git that records how it was started.
class FakeGitTest : public GitInstallTest {
 protected:
  FakeGitTest() {
    root_.Write(
        "bin/git",
        "#!/bin/sh\n"
        "out=\"$FAKE_GIT_OUT\"\n"
        "printf '%s\\n' \"$@\" > \"$out/argv\"\n"
        "env > \"$out/env\"\n"
        "readlink /proc/$$/fd/0 > \"$out/stdin\"\n"
        "if [ -e /proc/$$/fd/$LEAK_FD ]; then echo open; else echo closed; fi "
        "> \"$out/leak\"\n"
        "case \"$FAKE_GIT_MODE\" in kill) kill -9 $$;; fail) echo 'Cloning...' >&2; "
        "echo \"fatal: unable to access 'https://me:secret@host.invalid/x/': refused\" >&2; "
        "echo >&2; exit 3;; esac\n"
        "mkdir -p \"$5/agents/fake\"\n");
    EXPECT_EQ(::chmod(root_.Join("bin/git").c_str(), 0755), 0);
    root_.MakeDir("out");
    path_ = std::make_unique<ScopedEnv>("PATH", root_.Join("bin") + ":/usr/bin:/bin");
    out_ = std::make_unique<ScopedEnv>("FAKE_GIT_OUT", root_.Join("out"));
  }

  std::unique_ptr<ScopedEnv> path_;
  std::unique_ptr<ScopedEnv> out_;
};

TEST_F(FakeGitTest, StartsGitWithoutShellPromptsOrInheritedDescriptors) {
  // A descriptor the server holds open, as a socket would be, without close-on-exec.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  ScopedEnv leakFd("LEAK_FD", std::to_string(leak));
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv ssh("GIT_SSH_COMMAND", std::nullopt);
  Result<Team> team = Install("owner/x;rm -rf $HOME");
  ::close(leak);
  ASSERT_OK(team);
  EXPECT_EQ(team->Agents, Strings{"fake"});
  Strings argv = lines(root_.Read("out/argv"));
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], "clone");
  EXPECT_EQ(argv[1], "--depth=1");
  EXPECT_EQ(argv[2], "--");
  EXPECT_EQ(argv[3], "https://github.com/owner/x;rm -rf $HOME");
  Result<std::string> tmp = ProcessTempDir();
  ASSERT_OK(tmp);
  EXPECT_EQ(argv[4].rfind(JoinPath(*tmp, "corvane-hub-"), 0), 0u) << argv[4];
  Strings env = lines(root_.Read("out/env"));
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_TERMINAL_PROMPT=0"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_TERMINAL_PROMPT=1"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_SSH_COMMAND=ssh -o BatchMode=yes"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "FAKE_GIT_OUT=" + root_.Join("out")), 1);
  EXPECT_EQ(root_.Read("out/stdin"), "/dev/null\n");
  EXPECT_EQ(root_.Read("out/leak"), "closed\n");
}

TEST_F(FakeGitTest, KeepsTheServersOwnSshCommand) {
  ScopedEnv ssh("GIT_SSH_COMMAND", "ssh -i key");
  ASSERT_OK(Install("owner/x"));
  Strings env = lines(root_.Read("out/env"));
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_SSH_COMMAND=ssh -i key"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("GIT_SSH_COMMAND=", 0) == 0; }),
            1);
}

TEST_F(FakeGitTest, ReportsHowGitEnded) {
  struct Case {
    std::string Mode;
    std::string Want;
  };
  const Case cases[] = {
      {"fail",
       "git clone: https://github.com/owner/x: exit status 3: "
       "fatal: unable to access 'https://host.invalid/x/': refused"},
      {"kill", "git clone: https://github.com/owner/x: signal: Killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    ScopedEnv mode("FAKE_GIT_MODE", c.Mode);
    Result<Team> team = Install("owner/x");
    ASSERT_FALSE(team);
    EXPECT_EQ(team.error().Message, c.Want);
    Result<std::string> tmp = ProcessTempDir();
    ASSERT_OK(tmp);
    EXPECT_EQ(ListTree(*tmp), Strings{});
  }
  EXPECT_EQ(ListTree(root_.Join("teams")), Strings{});
}

TEST_F(FakeGitTest, AReferenceHoldingANulByteNeverReachesGit) {
  // Passed on, the URL would end at the NUL byte and git would clone another repository.
  Result<Team> team = Install(std::string("owner/other\0/../writers", 23));
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().Message, "git clone: start git: the URL holds a NUL byte");
  EXPECT_FALSE(PathExists(root_.Join("out/argv")));
  EXPECT_EQ(ListTree(root_.Join("teams")), Strings{});
  EXPECT_EQ(ListTree(root_.Join("agents")), Strings{});
}

TEST_F(FakeGitTest, InvalidTeamNamesFailBeforeGitStarts) {
  root_.Write("agents/solo/AGENT.md", "standalone");
  struct Case {
    std::string Ref;
    std::string Want;
  };
  const Case cases[] = {
      {"", "invalid team name \"\""},
      {"owner/", "invalid team name \"\""},
      {"https://example.com/", "invalid team name \"\""},
      {"owner/..", "invalid team name \"..\""},
      {"owner/.git", "invalid team name \"\""},
      {"owner/solo", "team name \"solo\" is taken by a standalone agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ref);
    Result<Team> team = Install(c.Ref);
    ASSERT_FALSE(team);
    EXPECT_EQ(team.error().Message, c.Want);
  }
  EXPECT_FALSE(PathExists(root_.Join("out/argv")));
}

}  // namespace
}  // namespace corvane::hub

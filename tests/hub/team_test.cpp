/*
 * Pins the text form of a team record in both directions: teamYAML renders it, save puts it on
 * disk, and parseTeamYAML and loadTeam read it back line by line. A second group covers
 * readTeamMeta, which fills a Team from the leading block of a package's TEAM.md plus a fallback
 * name. The two halves meet where text taken from TEAM.md goes through teamYAML and parseTeamYAML
 * and must not add a key. Whole records are compared, so a case also checks that the fields it
 * does not name keep their defaults.
 */
#include "hub/team.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane::hub {
namespace {

using Strings = std::vector<std::string>;

TEST(ArrayToYAMLTest, RendersEmptyAndNonEmptyLists) {
  // The empty form has no final line break, while each item ends in one. A caller that adds one
  // break after the list therefore gets an empty line after items but none after "[]".
  EXPECT_EQ(arrayToYAML({}), "  []");
  EXPECT_EQ(arrayToYAML({"a"}), "  - a\n");
  EXPECT_EQ(arrayToYAML({"editor", "writer"}), "  - editor\n  - writer\n");
}

TEST(SaveTest, WritesTheExactTextWithMode0644) {
  testing::TempDir dir;
  Team team{.Name = "Writers",
            .Description = "团队描述",
            .Agents = {"editor", "writer"},
            .InstalledAt = "2024-05-01"};
  ASSERT_OK(save(team, dir.Join("team.yaml")));
  // Key order, the space left after an empty value and the empty line after the last agent are all
  // part of the format.
  EXPECT_EQ(dir.Read("team.yaml"),
            "name: Writers\n"
            "description: 团队描述\n"
            "author: \n"
            "repo_url: \n"
            "agents:\n"
            "  - editor\n"
            "  - writer\n"
            "\n"
            "skills:\n"
            "  []\n"
            "installed_at: 2024-05-01\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("team.yaml").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
  // would fail here too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(SaveTest, EmptyListsAreFourConsecutiveLinesAndReadBackEmpty) {
  Team team{.Name = "T", .InstalledAt = "2024-01-02"};
  std::string text = teamYAML(team);
  EXPECT_NE(text.find("\nagents:\n  []\nskills:\n  []\ninstalled_at: "), std::string::npos) << text;
  // "  []" does not start with "  - ", so the reader takes no item from it and the list stays
  // empty.
  Team back = parseTeamYAML(text);
  EXPECT_TRUE(back.Agents.empty());
  EXPECT_TRUE(back.Skills.empty());
  EXPECT_EQ(back, team);
}

TEST(SaveTest, OneAgentIsFollowedByAnEmptyLine) {
  Team team{.Agents = {"a"}};
  EXPECT_NE(teamYAML(team).find("agents:\n  - a\n\nskills:\n"), std::string::npos);
}

TEST(SaveTest, FailsWhenTheDirectoryIsMissing) {
  testing::TempDir dir;
  // The parent is a regular file, so the open fails even for root, and creating missing
  // directories would not help.
  dir.Write("file", "x");
  EXPECT_FALSE(save(Team{}, dir.Join("file/team.yaml")));
}

TEST(LoadTeamTest, ReadsBackWhatSaveWrote) {
  testing::TempDir dir;
  // In real YAML the colon followed by a space and the # would need quoting; here they must come
  // back unchanged, as must the double quotes.
  Team team{.Name = "Writers",
            .Description = "Writes: texts # and more",
            .Author = "Ann \"A\" Lee",
            .RepoURL = "https://example.com/owner/writers.git",
            .Agents = {"editor", "knowledge", "writer"},
            .Skills = {"summarise"},
            .InstalledAt = "2024-05-01"};
  ASSERT_OK(save(team, dir.Join("team.yaml")));
  Result<Team> back = loadTeam(dir.Join("team.yaml"));
  ASSERT_OK(back);
  EXPECT_EQ(*back, team);
}

TEST(LoadTeamTest, ValuesLoseSurroundingWhiteSpace) {
  // U+3000 is a three-byte white-space character in UTF-8, so trimming ASCII blanks alone would
  // not pass. The writer keeps the blanks; the reader removes them.
  Team team{.Name = "  spaced\t", .Description = "\u3000wide\u3000", .Agents = {" a "}};
  std::string text = teamYAML(team);
  EXPECT_NE(text.find("name:   spaced\t\n"), std::string::npos);
  Team back = parseTeamYAML(text);
  EXPECT_EQ(back.Name, "spaced");
  EXPECT_EQ(back.Description, "wide");
  EXPECT_EQ(back.Agents, Strings{"a"});
}

TEST(LoadTeamTest, ALineBreakInAValueKeepsOnlyItsFirstLine) {
  // The value is written as it stands, so its second line begins with "name: " and reads as a key.
  // It comes after the real name, and the last scalar wins; "third" matches no key and is dropped.
  Team team{.Name = "Real", .Description = "first\nname: Injected\nthird"};
  Team back = parseTeamYAML(teamYAML(team));
  EXPECT_EQ(back.Description, "first");
  EXPECT_EQ(back.Name, "Injected");
}

TEST(LoadTeamTest, ReadsHandEditedFilesLineByLine) {
  struct Case {
    std::string_view Name;
    std::string_view Text;
    Team Want;
  };
  // Keys match only at the start of a line, and a scalar needs a space after its colon. An item
  // needs exactly two spaces, a dash and a space, so of the five differently indented items only
  // "e" is kept. A scalar key closes the open list, whereas empty lines, comments and unknown keys
  // leave it open.
  const Case cases[] = {
      {.Name = "empty file", .Text = "", .Want = {}},
      {.Name = "no space after the colon", .Text = "name:X\nname:\nauthor:\n", .Want = {}},
      {.Name = "indented key", .Text = " name: X\n\tauthor: Y\n", .Want = {}},
      {.Name = "empty value", .Text = "name: \n", .Want = {}},
      {.Name = "keys are case-sensitive", .Text = "Name: X\nAGENTS:\n  - a\n", .Want = {}},
      {.Name = "items indented differently",
       .Text = "agents:\n- a\n    - b\n   - c\n  -d\n  - e\n",
       .Want = {.Agents = {"e"}}},
      {.Name = "flow list after the key", .Text = "agents: [a, b]\n", .Want = {}},
      {.Name = "rest of a list key line ignored",
       .Text = "skills: whatever\n  - s\n",
       .Want = {.Skills = {"s"}}},
      {.Name = "items after a scalar key are dropped",
       .Text = "agents:\nname: X\n  - a\n",
       .Want = {.Name = "X"}},
      {.Name = "items before any list key are dropped", .Text = "  - a\n", .Want = {}},
      {.Name = "empty lines and comments keep the list",
       .Text = "agents:\n\n# comment\n  []\nunknown: 1\n  - a\n",
       .Want = {.Agents = {"a"}}},
      {.Name = "last scalar wins", .Text = "name: A\nname: B\n", .Want = {.Name = "B"}},
      {.Name = "repeated list key adds to the list",
       .Text = "agents:\n  - a\nskills:\n  - s\nagents:\n  - b\n",
       .Want = {.Agents = {"a", "b"}, .Skills = {"s"}}},
      {.Name = "no final line break",
       .Text = "installed_at: 2024-01-01",
       .Want = {.InstalledAt = "2024-01-01"}},
      {.Name = "value keeps inner colons",
       .Text = "repo_url: https://h/x.git\n",
       .Want = {.RepoURL = "https://h/x.git"}},
      {.Name = "CR LF line ends",
       .Text = "name: W\r\ndescription: D\r\nauthor: A\r\nrepo_url: \r\nagents:\r\n  - a\r\n"
               "  - b\r\n\r\nskills:\r\n  []\r\ninstalled_at: 2024-01-01\r\n",
       .Want = {.Name = "W",
                .Description = "D",
                .Author = "A",
                .Agents = {"a", "b"},
                .InstalledAt = "2024-01-01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(parseTeamYAML(c.Text), c.Want);
  }
}

TEST(LoadTeamTest, FailsOnlyWhenTheFileCannotBeRead) {
  testing::TempDir dir;
  // On Linux a directory can be opened for reading and fails only at the read, so this covers an
  // error after the open.
  dir.MakeDir("adir");
  EXPECT_FALSE(loadTeam(dir.Join("missing.yaml")));
  EXPECT_FALSE(loadTeam(dir.Join("adir")));
  dir.Write("empty.yaml", "");
  Result<Team> empty = loadTeam(dir.Join("empty.yaml"));
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, Team{});
  // The length is given because the text starts with a NUL byte, which would end a plain C string
  // at once. Parsing has no error result, so junk yields a record instead of a failure.
  dir.Write("junk.yaml", std::string("\0\xff\xfe{[: ", 7));
  EXPECT_OK(loadTeam(dir.Join("junk.yaml")));
}

TEST(ReadTeamMetaTest, FillsDisplayValuesWithFallbacks) {
  struct Case {
    std::string_view Name;
    std::string TeamMD;  // "<absent>": no TEAM.md.
    Team Want;
  };
  // A missing TEAM.md leaves the description empty, but a file that is present without a usable
  // description gets the stock text, even if its YAML is broken. A CR LF pair turns into one
  // space, not two: "x\r\ny\rz" gives "x y z". The block text's final line break also becomes a
  // space, which is not trimmed at this stage.
  const Case cases[] = {
      {.Name = "absent", .TeamMD = "<absent>", .Want = {.Name = "writers"}},
      {.Name = "name only",
       .TeamMD = "---\nname: Writers\n---\nbody",
       .Want = {.Name = "Writers", .Description = "团队描述"}},
      {.Name = "all three",
       .TeamMD = "---\nname: W\ndescription: Writes.\nauthor: Ann\n---\n",
       .Want = {.Name = "W", .Description = "Writes.", .Author = "Ann"}},
      {.Name = "text instead of a block",
       .TeamMD = "# Writers\nname: X\n",
       .Want = {.Name = "writers", .Description = "团队描述"}},
      {.Name = "broken YAML",
       .TeamMD = "---\nname: [unclosed\n---\n",
       .Want = {.Name = "writers", .Description = "团队描述"}},
      {.Name = "empty and null values count as absent",
       .TeamMD = "---\nname: \"\"\ndescription: ~\nauthor:\n---\n",
       .Want = {.Name = "writers", .Description = "团队描述"}},
      {.Name = "line breaks become spaces",
       .TeamMD = "---\nname: \"A\\nB\"\ndescription: |\n  first\n  name: Injected\n"
                 "author: \"x\\r\\ny\\rz\"\n---\n",
       .Want = {.Name = "A B", .Description = "first name: Injected ", .Author = "x y z"}},
      {.Name = "CR LF document",
       .TeamMD = "---\r\nname: W\r\ndescription: D\r\n---\r\n",
       .Want = {.Name = "W", .Description = "D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempDir pkg;
    if (c.TeamMD != "<absent>") pkg.Write("TEAM.md", c.TeamMD);
    EXPECT_EQ(readTeamMeta(pkg.Path(), "writers"), c.Want);
  }
}

TEST(ReadTeamMetaTest, AMultiLineDescriptionCannotInjectIntoTeamYAML) {
  testing::TempDir pkg;
  pkg.Write("TEAM.md", "---\nname: Real\ndescription: |\n  one\n  name: Evil\n---\n");
  Team meta = readTeamMeta(pkg.Path(), "t");
  Team back = parseTeamYAML(teamYAML(meta));
  EXPECT_EQ(back.Name, "Real");
  // readTeamMeta yields "one name: Evil " on a single line; the reader then trims the trailing
  // space.
  EXPECT_EQ(back.Description, "one name: Evil");
}

TEST(ReadTeamMetaTest, OnlyASmallRegularFileCounts) {
  const Team absent{.Name = "fallback"};
  const std::string good = "---\nname: Linked\n---\n";
  {
    SCOPED_TRACE("symbolic link to a file");
    testing::TempDir pkg;
    pkg.Write("real.md", good);
    ASSERT_EQ(::symlink(pkg.Join("real.md").c_str(), pkg.Join("TEAM.md").c_str()), 0);
    // The link's target is a valid document, so getting the fallback shows that the link itself is
    // refused.
    EXPECT_EQ(readTeamMeta(pkg.Path(), "fallback"), absent);
  }
  {
    SCOPED_TRACE("FIFO");  // Opening it for reading must not wait for a writer.
    testing::TempDir pkg;
    ASSERT_EQ(::mkfifo(pkg.Join("TEAM.md").c_str(), 0644), 0);
    EXPECT_EQ(readTeamMeta(pkg.Path(), "fallback"), absent);
  }
  {
    SCOPED_TRACE("directory");
    testing::TempDir pkg;
    pkg.MakeDir("TEAM.md");
    EXPECT_EQ(readTeamMeta(pkg.Path(), "fallback"), absent);
  }
  {
    SCOPED_TRACE("larger than 1 MiB");
    testing::TempDir pkg;
    // The total is 1,048,577 bytes, one over the limit. The filler follows the closing "---", so
    // the block itself stays valid.
    pkg.Write("TEAM.md", good + std::string((1 << 20) - good.size() + 1, 'x'));
    EXPECT_EQ(readTeamMeta(pkg.Path(), "fallback"), absent);
  }
  {
    SCOPED_TRACE("exactly 1 MiB");
    testing::TempDir pkg;
    pkg.Write("TEAM.md", good + std::string((1 << 20) - good.size(), 'x'));
    // Only the name is compared, because an accepted file without a description also gets the
    // stock text.
    EXPECT_EQ(readTeamMeta(pkg.Path(), "fallback").Name, "Linked");
  }
}

}  // namespace
}  // namespace corvane::hub

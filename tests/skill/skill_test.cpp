/*
 * Checks skill discovery and the XML catalogue built from its results. The discovery tests lay out
 * a directory tree in a TempDir, run Discover on it and compare the names, descriptions and paths
 * that come back. The ToXML test feeds in hand-built values, so it needs no files. Results are
 * expected in directory order, and the checks by index rely on that.
 */
#include "skill/skill.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane::skill {
namespace {

// Both values go into the YAML unquoted, so pass text that is valid as a plain scalar; one
// starting with [ would break the front matter.
std::string skillMd(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\n# Body that nobody reads\n";
}

std::vector<std::string> namesOf(const std::vector<Meta>& metas) {
  std::vector<std::string> names;
  for (const Meta& meta : metas) names.push_back(meta.Name);
  return names;
}

TEST(DiscoverTest, ListsSkillDirectoriesInByteOrderAndSkipsSilently) {
  testing::TempDir tmp;
  tmp.Write("skills/b-skill/SKILL.md", skillMd("B", "second"));
  tmp.Write("skills/a-skill/SKILL.md", skillMd("A", "first"));
  tmp.Write("skills/Z-upper/SKILL.md", skillMd("Z", "upper case sorts first"));
  tmp.Write("skills/SKILL.md", skillMd("loose", "a file directly in the skills directory"));
  tmp.Write("skills/notes.txt", "not a directory");
  tmp.MakeDir("skills/empty");                                  // No SKILL.md.
  tmp.Write("skills/no-front/SKILL.md", "# Just Markdown\n");   // Missing front matter.
  tmp.Write("skills/one-marker/SKILL.md", "---\nname: x\n");    // Invalid front matter.
  tmp.Write("skills/broken/SKILL.md", "---\nname: [x\n---\n");  // Broken YAML.
  tmp.MakeDir("skills/dir-as-file/SKILL.md");                   // Unreadable SKILL.md.
  tmp.Write("skills/team/review/SKILL.md", skillMd("deep", "two levels down"));
  tmp.Write("elsewhere/linked/SKILL.md", skillMd("linked", "behind a symbolic link"));
  // The link's target holds a valid SKILL.md, yet "linked" must be absent from the names below.
  ASSERT_EQ(::symlink(tmp.Join("elsewhere/linked").c_str(), tmp.Join("skills/c-link").c_str()), 0);

  Result<std::vector<Meta>> metas = Discover(tmp.Join("skills"));
  ASSERT_OK(metas);
  // The order follows the directory names, not the Name values: Z-upper (Z is 0x5A) comes before
  // a-skill (a is 0x61) and b-skill. Sorting by Name would give A, B, Z.
  EXPECT_EQ(namesOf(*metas), (std::vector<std::string>{"Z", "A", "B"}));
  EXPECT_EQ((*metas)[1].Description, "first");
  EXPECT_EQ((*metas)[1].Path, tmp.Join("skills/a-skill"));
}

// Front matter without keys still yields an entry, unlike the file with a single marker in the
// test above. Path comes from the directory, so a Path or path key in the file must not change it.
TEST(DiscoverTest, MissingKeysLeaveFieldsEmptyAndPathIsNeverRead) {
  testing::TempDir tmp;
  tmp.Write("skills/only-name/SKILL.md", "---\nname: N\nPath: /etc\npath: /etc\n---\n");
  tmp.Write("skills/nothing/SKILL.md", "---\n---\n");
  Result<std::vector<Meta>> metas = Discover(tmp.Join("skills"));
  ASSERT_OK(metas);
  ASSERT_EQ(metas->size(), 2u);
  // Entry 0 is skills/nothing, because "nothing" sorts before "only-name".
  EXPECT_EQ((*metas)[0].Name, "");
  EXPECT_EQ((*metas)[0].Description, "");
  EXPECT_EQ((*metas)[1].Name, "N");
  EXPECT_EQ((*metas)[1].Path, tmp.Join("skills/only-name"));
}

TEST(DiscoverTest, PathIsJoinedAndCleaned) {
  testing::TempDir tmp;
  tmp.Write("skills/review/SKILL.md", skillMd("Review", "Checks code"));
  struct Case {
    std::string Dir;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {tmp.Join("skills"), tmp.Join("skills/review")},
      {tmp.Join("skills/"), tmp.Join("skills/review")},
      {tmp.Join("skills//"), tmp.Join("skills/review")},
      {tmp.Join("./skills/."), tmp.Join("skills/review")},
      {tmp.Join("other/../skills"), tmp.Join("skills/review")},
  };
  // On disk, other/../skills resolves only while other exists. It lies beside skills, so it adds
  // no entry.
  tmp.MakeDir("other");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Dir);
    Result<std::vector<Meta>> metas = Discover(c.Dir);
    ASSERT_OK(metas);
    ASSERT_EQ(metas->size(), 1u);
    EXPECT_EQ((*metas)[0].Path, c.Want);
  }
}

TEST(DiscoverTest, RelativeSkillsDirectoryGivesRelativePaths) {
  testing::TempDir tmp;
  tmp.Write("skills/review/SKILL.md", skillMd("Review", "Checks code"));
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(::chdir(tmp.Path().c_str()), 0);
  Result<std::vector<Meta>> metas = Discover("skills/");
  // Goes back before the result is checked: a failed ASSERT returns at once and would leave later
  // tests running inside the temporary directory.
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_OK(metas);
  ASSERT_EQ(metas->size(), 1u);
  EXPECT_EQ((*metas)[0].Path, "skills/review");
  EXPECT_EQ(ToXML(*metas),
            "<available_skills>\n  <skill>\n    <name>Review</name>\n    <description>Checks code"
            "</description>\n    <location>skills/review/SKILL.md</location>\n  </skill>\n"
            "</available_skills>");
}

TEST(DiscoverTest, UnlistableDirectoryIsAnError) {
  testing::TempDir tmp;
  tmp.Write("file", "not a directory");
  const std::vector<std::string> dirs = {tmp.Join("missing"), tmp.Join("file")};
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    Result<std::vector<Meta>> metas = Discover(dir);
    // Ends the test on an unexpected success, since the next line needs an error to read.
    ASSERT_FALSE(metas.has_value());
    EXPECT_FALSE(metas.error().Message.empty());
  }
}

TEST(ToXMLTest, Blocks) {
  struct Case {
    std::string_view Name;
    std::vector<Meta> Metas;
    std::string Want;
  };
  // The second case pins that values are not escaped: <, &, the newline and the trailing space
  // come out as given, and empty fields still get their elements.
  const std::vector<Case> cases = {
      {"empty catalogue", {}, "<available_skills>\n</available_skills>"},
      {"values unchanged",
       {{"a<b", "x & y\nsecond line ", "dir/a"}, {"", "", "dir/b"}},
       "<available_skills>\n"
       "  <skill>\n    <name>a<b</name>\n    <description>x & y\nsecond line </description>\n"
       "    <location>dir/a/SKILL.md</location>\n  </skill>\n"
       "  <skill>\n    <name></name>\n    <description></description>\n"
       "    <location>dir/b/SKILL.md</location>\n  </skill>\n"
       "</available_skills>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ToXML(c.Metas), c.Want);
  }
}

}  // namespace
}  // namespace corvane::skill

/*
 * Checks the file helpers against the real file system: what they write, list and refuse, which
 * error kinds they report, and that a write leaves no stray file behind. The disk tests work in
 * temporary directories of their own, so they share no files and can run in any order.
 */
#include "support/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane {
namespace {

// The mask can only be read by setting it, so it is zero between the two calls, for the whole
// process; no other thread may create files meanwhile.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(SinglePathElementTest, Table) {
  struct Case {
    std::string_view Name;
    bool Want;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps an embedded NUL in the view: "..\0"sv has three bytes, while the plain
  // literal would stop at the NUL and test ".." again.
  const Case cases[] = {
      {"room", true},    {"my room", true}, {"..a", true},    {"a..", true},
      {".hidden", true}, {"", false},       {".", false},     {"..", false},
      {"a/b", false},    {"/", false},      {"a/", false},    {"..\0"sv, false},
      {"a\0b"sv, false}, {"\0"sv, false},   {"%2e%2e", true}, {"\\", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name));
    EXPECT_EQ(IsSinglePathElement(c.Name), c.Want);
  }
}

TEST(FsTest, WriteReplacesWholeFileWith0644AndLeavesNoTemporary) {
  testing::TempDir dir;
  std::string path = dir.Join("f.md");
  // The first text is the longer one so that a write without truncation shows: it would leave
  // "secondversion, longer".
  ASSERT_OK(WriteFile(path, "first version, longer"));
  ASSERT_OK(WriteFile(path, "second"));
  EXPECT_EQ(dir.Read("f.md"), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Exactly 0644 whatever the umask, unlike the directories of MakeDirs; 07777 also catches set-id
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 1u);
}

TEST(FsTest, WriteIntoMissingDirectoryFails) {
  testing::TempDir dir;
  dir.Write("plain", "x");
  EXPECT_FALSE(WriteFile(dir.Join("plain/f.md"), "y"));
  EXPECT_FALSE(WriteFile(dir.Join("missing/f.md"), "y"));
}

TEST(FsTest, WriteTakesEveryNameTheFileSystemTakesAndSaysWhyOthersFail) {
  testing::TempDir dir;
  // 255 bytes is the usual limit for one name, so a temporary file named after the target plus a
  // suffix would not fit.
  const std::string longest(255, 'n');
  ASSERT_OK(WriteFile(dir.Join(longest), "long"));
  EXPECT_EQ(dir.Read(longest), "long");
  Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
  ASSERT_OK(entries);
  EXPECT_EQ(entries->size(), 1u) << "a temporary file was left";

  Result<void> tooLong = WriteFile(dir.Join(longest + "n"), "x");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Kind, ErrorKind::kInvalid) << tooLong.error().Message;
  dir.MakeDir("taken");
  Result<void> onDirectory = WriteFile(dir.Join("taken"), "x");
  ASSERT_FALSE(onDirectory);
  EXPECT_EQ(onDirectory.error().Kind, ErrorKind::kConflict) << onDirectory.error().Message;
  entries = ListDir(dir.Path());
  ASSERT_OK(entries);
  // The long file and the directory; a failed write must add nothing.
  EXPECT_EQ(entries->size(), 2u) << "a temporary file was left";
}

TEST(FsTest, ReadReportsMissingAsNotFound) {
  testing::TempDir dir;
  Result<std::string> missing = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind, ErrorKind::kNotFound);
  EXPECT_FALSE(ReadFile(dir.Path()));
}

TEST(FsTest, AppendAddsToTheEnd) {
  testing::TempDir dir;
  std::string path = dir.Join("h.md");
  ASSERT_OK(AppendFile(path, "a\n"));
  ASSERT_OK(AppendFile(path, "b\n"));
  EXPECT_EQ(dir.Read("h.md"), "a\nb\n");
}

TEST(FsTest, MakeDirsCreatesParentsAndRefusesAFile) {
  testing::TempDir dir;
  ASSERT_OK(MakeDirs(dir.Join("a/b/c")));
  ASSERT_OK(MakeDirs(dir.Join("a/b/c")));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  // With umask 022 this expects 0755, with 077 it expects 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~currentUmask());
  dir.Write("file", "x");
  EXPECT_FALSE(MakeDirs(dir.Join("file")));
  EXPECT_FALSE(MakeDirs(dir.Join("file/sub")));
}

TEST(FsTest, ListDirSortsByBytesAndDoesNotFollowLinks) {
  testing::TempDir dir;
  dir.MakeDir("b");
  dir.MakeDir("B");
  dir.Write("a.md", "x");
  dir.MakeDir("\xc3\xa9");
  ASSERT_EQ(::symlink(dir.Join("b").c_str(), dir.Join("link").c_str()), 0);
  Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
  ASSERT_OK(entries);
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.Name);
  // Bytes compare as unsigned: "B" is 0x42, "a" is 0x61 and the last name starts with 0xc3, which
  // a signed comparison would put first.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a.md", "b", "link", "\xc3\xa9"}));
  EXPECT_TRUE((*entries)[0].IsDir);
  EXPECT_TRUE((*entries)[1].IsRegular);
  // The link points at a directory, so following it would set IsDir.
  EXPECT_FALSE((*entries)[3].IsDir);
  EXPECT_TRUE((*entries)[3].IsSymlink);
}

TEST(FsTest, TempDirIsPrivateAndRemovable) {
  Result<std::string> tmp = MakeTempDir("corvane-hub-");
  ASSERT_OK(tmp);
  struct stat st;
  ASSERT_EQ(::stat(tmp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(tmp->find("corvane-hub-"), std::string::npos);
  ASSERT_OK(RemoveAll(*tmp));
  EXPECT_FALSE(PathExists(*tmp));
  // Removing what is already gone counts as success.
  EXPECT_OK(RemoveAll(*tmp));
}

}  // namespace
}  // namespace corvane

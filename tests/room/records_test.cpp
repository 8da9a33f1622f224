/*
 * Checks the records a room keeps on disk: history entries, the task list and workspace files.
 * History text is tested in both directions, because a content line shaped like an entry heading
 * must be escaped on writing and restored on reading. The task list is derived purely from a
 * conversation's messages. The workspace tests use a real temporary directory to show that a taken
 * name is passed over and a failed save leaves no file behind.
 */
#include "room/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/fs.h"
#include "support/temp_dir.h"
#include "support/test_matchers.h"

namespace corvane::room {
namespace {

TEST(FormatHistoryEntryTest, Format) {
  struct Case {
    std::string_view Name;
    std::string_view Content;
    std::string_view Want;
  };
  // The closing line feed is added whatever the content ends in, so "hello\n" ends in two and
  // empty content still gets its own line.
  const Case cases[] = {
      {.Name = "plain", .Content = "hello", .Want = "\n**[09:05:07] Ann** (user)\n\nhello\n"},
      {.Name = "ends with line break",
       .Content = "hello\n",
       .Want = "\n**[09:05:07] Ann** (user)\n\nhello\n\n"},
      {.Name = "empty", .Content = "", .Want = "\n**[09:05:07] Ann** (user)\n\n\n"},
      {.Name = "heading-shaped line escaped",
       .Content = "ok\n**[09:00:00] Ann** (user)\n\nyes",
       .Want = "\n**[09:05:07] Ann** (user)\n\nok\n\\**[09:00:00] Ann** (user)\n\nyes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(formatHistoryEntry("09:05:07", "Ann", "user", c.Content), c.Want);
  }
  // A name is escaped too: a line break in it cannot start an entry either.
  EXPECT_EQ(formatHistoryEntry("09:05:07", "a\n**[b", "user", "c"),
            "\n**[09:05:07] a\n\\**[b** (user)\n\nc\n");
}

TEST(HistoryLinesTest, EscapeAndUnescape) {
  struct Case {
    std::string_view Name;
    std::string_view Text;
    std::string_view Escaped;
  };
  // Escaping puts one backslash before a line made of any number of backslashes followed by "**[",
  // and unescaping takes one away. Counting existing backslashes this way keeps the two exact
  // inverses: "\**[x" becomes "\\**[x" and comes back unchanged.
  const Case cases[] = {
      {"nothing to escape", "plain\ntext ** [x] **[y]\n", "plain\ntext ** [x] **[y]\n"},
      {"empty", "", ""},
      {"first line", "**[09:00:00] 用户** (user)", "\\**[09:00:00] 用户** (user)"},
      {"later lines", "a\n**[x\nb\n**[y\n", "a\n\\**[x\nb\n\\**[y\n"},
      {"after crlf", "a\r\n**[x", "a\r\n\\**[x"},
      {"backslashes already there", "\\**[x\n\\\\**[y", "\\\\**[x\n\\\\\\**[y"},
      {"backslashes not before the heading", "\\ **[x\n\\\n**[", "\\ **[x\n\\\n\\**["},
      {"line of stars without bracket", "**x\n*[y\n**", "**x\n*[y\n**"},
      {"ends in a line feed", "**[\n", "\\**[\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EscapeHistoryLines(c.Text), c.Escaped);
    EXPECT_EQ(UnescapeHistoryLines(c.Escaped), c.Text);
    // This is the property a reader of the history relies on: after escaping, no later line of the
    // content can begin like an entry heading.
    EXPECT_EQ(EscapeHistoryLines(c.Text).find("\n**["), std::string::npos);
  }
}

TEST(BuildTaskListTest, EveryAssignmentLineOfAssistantMessages) {
  struct Case {
    std::string_view Name;
    std::vector<llm::Message> Msgs;
    std::string_view Want;
  };
  // The text after "ASSIGN:" is split at its first colon, so "writer : draft docs: part 2" gives
  // agent "writer" and task "draft docs: part 2". A line without that colon, or with leading
  // spaces, gives no item, whereas an empty task still does. Repeated assignments are kept, and
  // names are not checked against the room's members.
  const Case cases[] = {
      {.Name = "split at first colon and trimmed",
       .Msgs = {{"assistant", "ASSIGN: writer : draft docs: part 2"}},
       .Want = "# Tasks\n\n- [ ] [writer] draft docs: part 2\n"},
      {.Name = "no colon and indented give nothing",
       .Msgs = {{"assistant", "ASSIGN:writer\n  ASSIGN:writer:x"}},
       .Want = "# Tasks\n\n"},
      {.Name = "empty task",
       .Msgs = {{"assistant", "ASSIGN:writer:"}},
       .Want = "# Tasks\n\n- [ ] [writer] \n"},
      {.Name = "repeats across replies",
       .Msgs = {{"assistant", "ASSIGN:a:x\nASSIGN:a:x"},
                {"user", "r"},
                {"assistant", "ASSIGN:a:x"}},
       .Want = "# Tasks\n\n- [ ] [a] x\n- [ ] [a] x\n- [ ] [a] x\n"},
      {.Name = "carriage returns dropped",
       .Msgs = {{"assistant", "ASSIGN:a:one\r\nASSIGN:b:two\r\n"}},
       .Want = "# Tasks\n\n- [ ] [a] one\n- [ ] [b] two\n"},
      {.Name = "other roles not looked at",
       .Msgs = {{"system", "ASSIGN:s:x"}, {"user", "ASSIGN:u:y"}, {"assistant", "ASSIGN:m:z"}},
       .Want = "# Tasks\n\n- [ ] [m] z\n"},
      {.Name = "non-members listed",
       .Msgs = {{"assistant", "ASSIGN:ghost:boo"}},
       .Want = "# Tasks\n\n- [ ] [ghost] boo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(buildTaskList(c.Msgs), c.Want);
  }
}

TEST(SaveWorkspaceFileTest, FreeNamesInTurnEachWithItsContentAndNoTemporaryLeft) {
  testing::TempDir dir;
  dir.MakeDir("ws");
  const std::string ws = dir.Join("ws");
  const char* want[] = {"writer-20240102-030405.md", "writer-20240102-030405-2.md",
                        "writer-20240102-030405-3.md"};
  for (const char* name : want) {
    // The base name stays the same in all three rounds, so the suffixes -2 and -3 come from
    // finding the earlier files. Using the expected name as content shows which call wrote which
    // file.
    Result<std::string> got = saveWorkspaceFile(ws, "writer-20240102-030405", name);
    ASSERT_OK(got);
    EXPECT_EQ(*got, name);
    EXPECT_EQ(dir.Read("ws/" + std::string(name)), name);
    struct stat st;
    ASSERT_EQ(::stat(dir.Join("ws/" + std::string(name)).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
    // must be exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  Result<std::vector<DirEntry>> entries = ListDir(ws);
  ASSERT_OK(entries);
  // A temporary file left beside the three results would raise this count.
  EXPECT_EQ(entries->size(), 3u);
}

TEST(SaveWorkspaceFileTest, KeepsExistingFileAndDirectory) {
  testing::TempDir dir;
  dir.Write("ws/w-1.md", "first");
  // A directory occupies a name just as a file does, so "w-1-2.md" is skipped and the third
  // candidate is used.
  dir.MakeDir("ws/w-1-2.md");
  Result<std::string> got = saveWorkspaceFile(dir.Join("ws"), "w-1", "second");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "w-1-3.md");
  EXPECT_EQ(dir.Read("ws/w-1.md"), "first");
  EXPECT_EQ(dir.Read("ws/w-1-3.md"), "second");
}

TEST(SaveWorkspaceFileTest, FailsLeavingNothingWhenNoNameCanBeClaimed) {
  testing::TempDir dir;
  dir.Write("ws", "not a directory");
  EXPECT_FALSE(saveWorkspaceFile(dir.Join("ws"), "w", "x").has_value());
  dir.MakeDir("ws2");
  // With ".md" the name is 263 bytes, over the 255-byte limit of common file systems. Here the
  // directory itself is usable, so the failure comes from the name, and the listing below can show
  // whether anything was left.
  Result<std::string> tooLong = saveWorkspaceFile(dir.Join("ws2"), std::string(260, 'w'), "x");
  EXPECT_FALSE(tooLong.has_value());
  Result<std::vector<DirEntry>> entries = ListDir(dir.Join("ws2"));
  ASSERT_OK(entries);
  EXPECT_TRUE(entries->empty()) << "the temporary file was left";
}

}  // namespace
}  // namespace corvane::room

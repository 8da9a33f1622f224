/*
 * Checks the pieces of a room's memory notes: the prompt asking for a summary, the shortened task,
 * the dated entry and the mutex guarding a memory file. The text functions are compared with exact
 * strings, since escapes and byte counts matter. The mutex lookup is tested first for identity,
 * then under contention.
 */
#include "room/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::room {
namespace {

TEST(SummaryRequestTest, QuotesLikeGo) {
  EXPECT_EQ(summaryRequest("say \"hi\""),
            "Based on this task: \"say \\\"hi\\\"\"\nSummarize key learnings and patterns in 3-5 "
            "bullet points for future reference. Be concise.");
  // Backslash, line feed and tab become two-character escapes, while the Chinese text passes
  // through as it is.
  EXPECT_EQ(summaryRequest("a\\b\n\tc 你好"),
            "Based on this task: \"a\\\\b\\n\\tc 你好\"\nSummarize key learnings and patterns in "
            "3-5 bullet points for future reference. Be concise.");
}

TEST(CutTaskTest, Bytes) {
  const std::string thirty(30, 'a');
  const std::string twoHundred(200, 'b');
  // 16 three-byte characters are 48 bytes; the 17th would end at byte 51.
  std::string chinese;
  for (int i = 0; i < 20; ++i) chinese += "\u4f60";
  struct Case {
    std::string_view Name;
    std::string Task;
    std::string Want;
  };
  // The limit counts bytes: 47 letters plus one three-byte character make exactly 50, so that
  // character stays and "tail" goes.
  const Case cases[] = {
      {.Name = "short kept whole", .Task = thirty, .Want = thirty},
      {.Name = "exactly fifty", .Task = std::string(50, 'c'), .Want = std::string(50, 'c')},
      {.Name = "long cut", .Task = twoHundred, .Want = std::string(50, 'b')},
      {.Name = "never inside a character", .Task = chinese, .Want = chinese.substr(0, 48)},
      {.Name = "character ending at fifty kept",
       .Task = std::string(47, 'd') + "\u4f60" + "tail",
       .Want = std::string(47, 'd') + "\u4f60"},
      {.Name = "line break kept",
       .Task = "line one\nline two " + twoHundred,
       .Want = ("line one\nline two " + twoHundred).substr(0, 50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(cutTask(c.Task), c.Want);
    EXPECT_LE(cutTask(c.Task).size(), kMemoryTaskBytes);
  }
}

TEST(MemoryEntryTest, Format) {
  EXPECT_EQ(memoryEntry("2024-05-06", "write the docs", "- one\n- two"),
            "\n## 2024-05-06 \xe2\x80\x94 write the docs\n\n- one\n- two\n");
}

TEST(MemoryFileLockTest, SameObjectPerPath) {
  // Addresses are compared because a second mutex for the same path would exclude nobody.
  std::mutex* first = &memoryFileLock("/a/memory/2024-01.md");
  EXPECT_EQ(first, &memoryFileLock("/a/memory/2024-01.md"));
  EXPECT_NE(first, &memoryFileLock("/b/memory/2024-01.md"));
}

TEST(MemoryFileLockTest, SerialisesReadModifyWrite) {
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::lock_guard<std::mutex> guard(memoryFileLock("/c/memory/2024-01.md"));
        // Reading and writing are separate steps: without the lock two threads could both see 7
        // and both store 8, losing an increment and ending below 4 * 1000.
        int seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
}

}  // namespace
}  // namespace corvane::room

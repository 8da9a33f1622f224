// Answer bodies kept for files: made once per version of a file, made anew for every change that
// shows in its stat, never kept for a file changed just now, within their budget.

#include "api/file_answers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

using api::FileAnswers;

class FileAnswersTest : public ::testing::Test {
 protected:
  // The body of `path` from `answers`, counting the renders it took.
  std::string body(FileAnswers& answers, const std::string& name) {
    Result<std::shared_ptr<const std::string>> got =
        answers.Get(dir_.Join(name), [this](std::string_view content) {
          ++renders_;
          return "<" + std::string(content) + ">";
        });
    if (!got) return "error: " + got.error().Message;
    return **got;
  }

  // Waits until the clock file times are taken from has passed the file's change time, so that
  // the next change gives the file other times.
  void waitPastChange(const std::string& name) {
    struct stat st;
    ASSERT_EQ(::stat(dir_.Join(name).c_str(), &st), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      struct timespec now;
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_sec > st.st_ctim.tv_sec ||
          (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
  }

  TempDir dir_;
  int renders_ = 0;
};

TEST_F(FileAnswersTest, KeptWhileTheFileStaysAsItWas) {
  FileAnswers answers(1 << 20, std::chrono::nanoseconds(0));
  dir_.Write("day.md", "one");
  waitPastChange("day.md");
  EXPECT_EQ(body(answers, "day.md"), "<one>");
  EXPECT_EQ(body(answers, "day.md"), "<one>");
  EXPECT_EQ(renders_, 1);
}

TEST_F(FileAnswersTest, EveryChangeThatShowsInTheStatIsRenderedAnew) {
  const std::string path = dir_.Join("day.md");
  auto rewrite = [&](const char* mode, long at, const char* text) {
    FILE* f = std::fopen(path.c_str(), mode);
    ASSERT_NE(f, nullptr);
    if (at != 0) ASSERT_EQ(std::fseek(f, at, SEEK_END), 0);
    std::fputs(text, f);
    std::fclose(f);
  };
  // Times an hour back, as a copy that keeps its times would leave them.
  const std::time_t back = std::time(nullptr) - 3600;
  auto putTimesBack = [&] {
    const struct timespec old[2] = {{back, 0}, {back, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  };
  struct Change {
    std::string_view Name;
    std::function<void()> Make;
    std::string Want;
  };
  const Change changes[] = {
      {.Name = "appended", .Make = [&] { rewrite("a", 0, " two"); }, .Want = "<one two>"},
      {.Name = "same size, times put back",
       .Make =
           [&] {
             rewrite("r+", -3, "TWO");
             putTimesBack();
           },
       .Want = "<one TWO>"},
      {.Name = "same size again under the same times",
       .Make =
           [&] {
             rewrite("r+", -3, "two");
             putTimesBack();
           },
       .Want = "<one two>"},
      {.Name = "replaced by a file of the same size",
       .Make = [&] { dir_.Write("day.md", "six ch!"); },
       .Want = "<six ch!>"},
  };
  FileAnswers answers(1 << 20, std::chrono::nanoseconds(0));
  dir_.Write("day.md", "one");
  waitPastChange("day.md");
  EXPECT_EQ(body(answers, "day.md"), "<one>");
  int renders = renders_;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.Name);
    c.Make();
    waitPastChange("day.md");
    EXPECT_EQ(body(answers, "day.md"), c.Want);
    EXPECT_EQ(body(answers, "day.md"), c.Want);
    EXPECT_EQ(renders_, ++renders);  // Once for the change, then kept.
  }
}

TEST_F(FileAnswersTest, AFileChangedJustNowIsReadEveryTime) {
  FileAnswers answers(1 << 20, std::chrono::hours(1));
  dir_.Write("day.md", "one");
  EXPECT_EQ(body(answers, "day.md"), "<one>");
  EXPECT_EQ(body(answers, "day.md"), "<one>");
  EXPECT_EQ(renders_, 2);
}

TEST_F(FileAnswersTest, BudgetGivesUpTheLeastRecentlyUsed) {
  FileAnswers answers(12, std::chrono::nanoseconds(0));  // Room for two bodies of 5 bytes.
  for (const char* name : {"a", "b", "c", "big"})
    dir_.Write(name, name == std::string("big") ? "0123456789abc" : "abc");
  waitPastChange("big");
  body(answers, "a");
  body(answers, "b");
  body(answers, "a");  // Kept, and now used after b.
  body(answers, "c");  // Gives b up.
  EXPECT_EQ(renders_, 3);
  body(answers, "a");
  body(answers, "c");
  EXPECT_EQ(renders_, 3);
  body(answers, "b");
  EXPECT_EQ(renders_, 4);
  // A body beyond the whole budget is made every time and gives nothing up.
  EXPECT_EQ(body(answers, "big"), "<0123456789abc>");
  EXPECT_EQ(body(answers, "big"), "<0123456789abc>");
  EXPECT_EQ(renders_, 6);
  body(answers, "b");
  EXPECT_EQ(renders_, 6);
}

TEST_F(FileAnswersTest, MissingFilesAndDirectoriesFail) {
  FileAnswers answers(1 << 20, std::chrono::nanoseconds(0));
  dir_.MakeDir("sub");
  Result<std::shared_ptr<const std::string>> missing =
      answers.Get(dir_.Join("none.md"), [](std::string_view) { return std::string(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind, ErrorKind::kNotFound);
  EXPECT_FALSE(answers.Get(dir_.Join("sub"), [](std::string_view) { return std::string(); }));
}

}  // namespace
}  // namespace corvane::testing

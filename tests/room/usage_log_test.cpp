#include "room/usage_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/clock.h"
#include "support/temp_dir.h"

namespace corvane::room {
namespace {

UsageRecord sample() {
  UsageRecord record;
  record.Time = 1766318589;
  record.Agent = "Boss";
  record.Role = "master";
  record.Provider = "deepseek";
  record.Model = "deepseek-chat";
  record.Tokens = {1200, 340, 1000, false};
  record.DurationMs = 4100;
  record.Attempts = 1;
  record.Outcome = "ok";
  return record;
}

TEST(UsageLineTest, OneJsonLinePerCall) {
  const std::string time = LocalTimestamp(1766318589);
  struct Case {
    std::string_view Name;
    UsageRecord Record;
    std::string Want;
  };
  UsageRecord priced = sample();
  priced.Cost = 1;  // One pico-unit: the exact decimal, not "1e-12".
  priced.FirstPieceMs = 350;
  UsageRecord quoted = sample();
  quoted.Agent = "a \"quoted\" name";
  quoted.Role = "summary";
  quoted.Tokens.Estimated = true;
  quoted.Outcome = "cut";
  quoted.Cost = 820000000;
  const std::string tokens =
      R"("prompt_tokens":1200,"completion_tokens":340,"cached_tokens":1000,)";
  const std::vector<Case> cases = {
      {"unpriced, no piece", sample(),
       R"({"time":")" + time +
           R"(","agent":"Boss","role":"master","provider":"deepseek","model":"deepseek-chat",)" +
           tokens + R"("estimated":false,"duration_ms":4100,"attempts":1,"outcome":"ok"})" + "\n"},
      {"priced", priced,
       R"({"time":")" + time +
           R"(","agent":"Boss","role":"master","provider":"deepseek","model":"deepseek-chat",)" +
           tokens +
           R"("estimated":false,"cost":0.000000000001,"first_piece_ms":350,"duration_ms":4100,)"
           R"("attempts":1,"outcome":"ok"})" +
           "\n"},
      {"escaped and estimated", quoted,
       R"({"time":")" + time +
           R"(","agent":"a \"quoted\" name","role":"summary","provider":"deepseek",)"
           R"("model":"deepseek-chat",)" +
           tokens +
           R"("estimated":true,"cost":0.00082,"duration_ms":4100,"attempts":1,)"
           R"("outcome":"cut"})" +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(UsageLine(c.Record), c.Want);
  }
}

TEST(UsageLineTest, TimestampIsLocalWithItsOffset) {
  EXPECT_THAT(LocalTimestamp(NowSeconds()),
              ::testing::MatchesRegex(
                  R"([0-9]+-[0-9]+-[0-9]+T[0-9]+:[0-9]+:[0-9]+[+-][0-9][0-9]:[0-9][0-9])"));
  EXPECT_EQ(LocalTimestamp(1766318589).substr(0, 10), LocalDate(1766318589));
}

TEST(AppendUsageTest, LinesGoToTheMonthFile) {
  testing::TempDir dir;
  UsageRecord first = sample();
  UsageRecord second = sample();
  second.Agent = "writer";
  AppendUsage(dir.Join("room"), first);
  AppendUsage(dir.Join("room"), second);
  EXPECT_EQ(UsageFile(dir.Join("room"), first.Time),
            dir.Join("room") + "/usage/" + LocalMonth(first.Time) + ".jsonl");
  EXPECT_EQ(dir.Read("room/usage/" + LocalMonth(first.Time) + ".jsonl"),
            UsageLine(first) + UsageLine(second));
  // A file where the directory belongs loses the record and nothing else.
  dir.Write("blocked/usage", "not a directory");
  AppendUsage(dir.Join("blocked"), first);
  EXPECT_EQ(dir.Read("blocked/usage"), "not a directory");
}

}  // namespace
}  // namespace corvane::room

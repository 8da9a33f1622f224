/*
 * Checks the log of model calls from both ends: one JSON line is written per call to a file per
 * month, and those lines are read back into totals. The writing tests pin the exact text,
 * including which keys are left out and how costs are printed. The reading tests decide line by
 * line what counts as a record, then sum a whole room directory. Costs are integers of one
 * pico-unit (10^-12), which keeps the sums exact.
 */
#include "room/usage_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "room/usage_totals.h"
#include "support/clock.h"
#include "support/temp_dir.h"

namespace corvane::room {
namespace {

// The common starting point: an unestimated call without a cost or a first-piece time. Tests copy
// it and set just what they are about.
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
  // The expected timestamp is computed because its text depends on the time zone of the machine
  // running the test.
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
  // 820,000,000 pico-units divided by 10^12 is 0.00082, printed without trailing zeros.
  quoted.Cost = 820000000;
  const std::string tokens =
      R"("prompt_tokens":1200,"completion_tokens":340,"cached_tokens":1000,)";
  // A cost or first-piece time that is not set leaves its key out altogether rather than writing
  // null or 0, so a reader can tell an unpriced call from a free one.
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
  // The offset is always numeric, such as +00:00, so a "Z" for UTC would not match.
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
  // The room directory does not exist yet; appending creates it together with usage/.
  AppendUsage(dir.Join("room"), first);
  AppendUsage(dir.Join("room"), second);
  EXPECT_EQ(UsageFile(dir.Join("room"), first.Time),
            dir.Join("room") + "/usage/" + LocalMonth(first.Time) + ".jsonl");
  EXPECT_EQ(dir.Read("room/usage/" + LocalMonth(first.Time) + ".jsonl"),
            UsageLine(first) + UsageLine(second));
  // A file where the directory belongs loses the record and nothing else.
  dir.Write("blocked/usage", "not a directory");
  // The call returns no error, so the check is that it comes back and leaves the blocking file
  // alone.
  AppendUsage(dir.Join("blocked"), first);
  EXPECT_EQ(dir.Read("blocked/usage"), "not a directory");
}

// What the totals make of one line: its figures when it is a record, a skip when it is not. The
// well-formed lines of this system go through the fast reader, the others through the full one;
// both must agree on what a record is.
TEST(UsageTotalsTest, EachLineIsARecordOrSkipped) {
  const std::string t = LocalTimestamp(NowSeconds());
  // The head ends with a comma and the tail begins with one, so the figures spliced between them
  // must have none at either end.
  const std::string head = R"({"time":")" + t + R"(","agent":"Boss","role":"master",)";
  const std::string tail = R"(,"duration_ms":10,"attempts":1,"outcome":"ok"})";
  // Counted tells whether the line is a record. The expected figures after it matter just for
  // counted lines, and an empty Cost means the call is unpriced.
  struct Case {
    std::string_view Name;
    std::string Line;
    bool Counted;
    std::string Agent = "Boss";
    int64_t Prompt = 0, Completion = 0, Cached = 0;
    bool Estimated = false;
    std::optional<int64_t> Cost;
  };
  const std::string tokens = R"("prompt_tokens":1200,"completion_tokens":34,"cached_tokens":1000)";
  UsageRecord current = sample();
  current.Time = NowSeconds();
  // Strictness applies to the figures that are summed: "duration_ms":1e3 passes, while a
  // fractional, negative or quoted token count rejects the whole line. Missing counts are taken as
  // 0, but time and agent are required. The limits are those of signed 64 bits: a cost of
  // 9300000.5 is about 9.3 * 10^18 pico-units, above the maximum of roughly 9.22 * 10^18.
  const Case cases[] = {
      {"as written", UsageLine(current), true, "Boss", 1200, 340, 1000},
      {"priced and estimated", head + tokens + R"(,"estimated":true,"cost":0.000831)" + tail, true,
       "Boss", 1200, 34, 1000, true, 831'000'000},
      {"one pico-unit", head + tokens + R"(,"cost":0.000000000001)" + tail, true, "Boss", 1200, 34,
       1000, false, 1},
      {"escaped name", R"({"time":")" + t + R"(","agent":"a \"b\"\u00e9",)" + tokens + "}", true,
       "a \"b\"\u00e9", 1200, 34, 1000},
      {"spaced out", " { \"time\" : \"" + t + "\" , \"agent\":\"Boss\", " + tokens + " } \r", true,
       "Boss", 1200, 34, 1000},
      {"nested figure", head + tokens + R"(,"extra":{"a":[1,2]})" + tail, true, "Boss", 1200, 34,
       1000},
      {"exponent in a figure not summed", head + tokens + R"(,"duration_ms":1e3})", true, "Boss",
       1200, 34, 1000},
      {"no counts", R"({"time":")" + t + R"(","agent":"Boss"})", true},
      {"torn", head + R"("prompt_tok)", false},
      {"not JSON", "not json at all", false},
      {"an array", "[1,2]", false},
      {"no time", R"({"agent":"Boss",)" + tokens + "}", false},
      {"time not a string", R"({"time":20261221,"agent":"Boss"})", false},
      {"no agent", R"({"time":")" + t + R"(",)" + tokens + "}", false},
      {"empty agent", R"({"time":")" + t + R"(","agent":""})", false},
      {"short time", R"({"time":"2026","agent":"Boss"})", false},
      {"negative count", head + R"("prompt_tokens":-5)" + tail, false},
      {"fractional count", head + R"("prompt_tokens":5.5)" + tail, false},
      {"count as text", head + R"("prompt_tokens":"5")" + tail, false},
      {"leading zero", head + R"("prompt_tokens":007)" + tail, false},
      {"count beyond 64 bits", head + R"("prompt_tokens":18446744073709551615)" + tail, false},
      {"estimated as text", head + tokens + R"(,"estimated":"yes")" + tail, false},
      {"estimated null", head + tokens + R"(,"estimated":null)" + tail, false},
      {"cost as text", head + tokens + R"(,"cost":"0.5")" + tail, false},
      {"negative cost", head + tokens + R"(,"cost":-0.5)" + tail, false},
      {"cost beyond pico-units", head + tokens + R"(,"cost":9300000.5)" + tail, false},
      {"bare word", head + tokens + R"(,"outcome":okay})", false},
      {"raw tab in a string", head + tokens + ",\"model\":\"a\tb\"" + tail, false},
      {"trailing garbage", head + tokens + tail + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Fresh totals for each line keep one case from affecting the counts of the next.
    UsageTotals totals(CalendarOf(NowSeconds()));
    totals.AddText(c.Line + "\n", "lab");
    EXPECT_EQ(totals.Skipped(), c.Counted ? 0 : 1) << c.Line;
    const UsageSum& all = totals.Totals().All;
    // A rejected line must add nothing at all, not even the figures that were readable before the
    // bad one.
    EXPECT_EQ(all.Calls, c.Counted ? 1 : 0);
    if (!c.Counted) continue;
    EXPECT_EQ(all.PromptTokens, c.Prompt);
    EXPECT_EQ(all.CompletionTokens, c.Completion);
    EXPECT_EQ(all.CachedTokens, c.Cached);
    EXPECT_EQ(all.EstimatedCalls, c.Estimated ? 1 : 0);
    // Priced calls are counted apart from the cost, since a sum of 0 alone would not tell unpriced
    // calls from free ones.
    EXPECT_EQ(all.PricedCalls, c.Cost ? 1 : 0);
    EXPECT_EQ(all.Cost, c.Cost.value_or(0));
    ASSERT_EQ(totals.Agents().size(), 1u);
    EXPECT_EQ(totals.Agents().begin()->first, c.Agent);
    EXPECT_EQ(totals.Days().back().Calls, 1);  // Today.
  }
}

TEST(UsageTotalsTest, MonthFilesOfARoom) {
  testing::TempDir dir;
  UsageRecord old = sample();
  // 400 days back is always another month and another year, so this record goes to a second file
  // and counts in All but not in Month or Today.
  old.Time = NowSeconds() - 400 * 24 * 3600;
  old.Cost = 100'000'000'000;  // 0.1
  UsageRecord now = sample();
  now.Time = NowSeconds();
  now.Cost = 200'000'000'000;  // 0.2
  AppendUsage(dir.Join("lab"), old);
  AppendUsage(dir.Join("lab"), now);
  AppendUsage(dir.Join("lab"), now);
  // Neither a directory nor a pipe with the suffix is read, and the pipe does not block.
  dir.Write("lab/usage/notes.jsonl/x", "");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a reader
  // that opened it that way would hang the test.
  ASSERT_EQ(mkfifo(dir.Join("lab/usage/pipe.jsonl").c_str(), 0644), 0);
  // The line is a valid record, so reading this file despite its suffix would raise the call count
  // to 4.
  dir.Write("lab/usage/readme.txt", UsageLine(now));

  UsageTotals totals(CalendarOf(NowSeconds()));
  totals.AddRoomDir(dir.Join("lab"), "lab");
  // A room without a directory adds nothing and is not counted as a skipped line.
  totals.AddRoomDir(dir.Join("missing"), "missing");
  EXPECT_EQ(totals.Skipped(), 0);
  EXPECT_EQ(totals.Totals().All.Calls, 3);
  // One call at 0.1 and two at 0.2 make 500,000,000,000 pico-units; adding integers avoids the
  // rounding that binary fractions would bring.
  EXPECT_EQ(totals.Totals().All.Cost, 500'000'000'000);  // Exactly 0.5.
  EXPECT_EQ(totals.Totals().Month.Calls, 2);
  EXPECT_EQ(totals.Totals().Today.Cost, 400'000'000'000);
  EXPECT_EQ(totals.Days().back().Calls, 2);
  // Rooms are keyed by the label passed as the second argument, not by the directory path.
  EXPECT_EQ(totals.Rooms().at("lab").All.Calls, 3);
}

}  // namespace
}  // namespace corvane::room

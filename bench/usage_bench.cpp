// Reads a year of usage records of a busy room, 100,000 lines in twelve month files, into its
// totals, as GET /api/rooms/:id/usage does, and prints the median of 15 rounds. The target is
// under 50 ms on a release build:
//
//   cmake --build build/release --target corvane-bench-usage &&
//   build/release/bench/corvane-bench-usage [rounds]
//
// More rounds make a profile of the reading alone:
//   perf record -g build/release/bench/corvane-bench-usage 200

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "room/usage_log.h"
#include "room/usage_totals.h"
#include "support/clock.h"
#include "support/fs.h"

namespace {

using namespace corvane;

constexpr int kLines = 100'000;
constexpr int kDefaultRounds = 15;
constexpr std::time_t kDay = 24 * 3600;

std::string writeYear(const std::string& roomDir) {
  const char* agents[] = {"Boss", "writer", "coder", "reviewer", "研究员"};
  const char* roles[] = {"master", "member", "member", "member", "summary"};
  const std::time_t now = NowSeconds();
  std::vector<std::string> months;
  std::string text;
  std::string month;
  for (int i = 0; i < kLines; ++i) {
    room::UsageRecord record;
    record.Time = now - 365 * kDay + static_cast<std::time_t>(i) * (365 * kDay / kLines);
    record.Agent = agents[i % 5];
    record.Role = roles[i % 5];
    record.Provider = "deepseek";
    record.Model = "deepseek-chat";
    record.Tokens = {1200 + i % 5000, 300 + i % 900, i % 3 == 0 ? 1024 : 0, i % 7 == 0};
    if (i % 4 != 0) record.Cost = 270000LL * record.Tokens.PromptTokens;
    record.FirstPieceMs = 400 + i % 300;
    record.DurationMs = 3000 + i % 4000;
    record.Attempts = 1;
    record.Outcome = "ok";
    const std::string path = room::UsageFile(roomDir, record.Time);
    if (path != month && !month.empty()) {
      (void)AppendFile(month, text);
      text.clear();
    }
    month = path;
    text += room::UsageLine(record);
  }
  (void)MakeDirs(JoinPath(roomDir, "usage"));
  (void)AppendFile(month, text);
  return roomDir;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("corvane-usage-bench-" + std::to_string(getpid())))
          .string();
  (void)MakeDirs(JoinPath(dir, "usage"));
  writeYear(dir);
  std::vector<double> ms;
  int64_t calls = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    room::UsageTotals totals(room::CalendarOf(NowSeconds()));
    totals.AddRoomDir(dir, "busy");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    calls = totals.Totals().All.Calls;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("usage totals: %lld lines read in %.1f ms (median of %d; best %.1f ms)\n",
              static_cast<long long>(calls), ms[ms.size() / 2], rounds, ms.front());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return calls == kLines ? 0 : 1;
}

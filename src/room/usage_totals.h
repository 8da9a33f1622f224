#pragma once
// Totals of the usage records rooms keep (usage/<YYYY-MM>.jsonl): for today, this month and all
// time, per agent, per day of the last 30 days and per room. Lines that cannot be read are
// skipped and counted, never fatal. Money is summed in pico-units, so totals are exact. A
// UsageTotals is a plain value: fill it from one thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvane::room {

// The number of days, today included, that the per-day totals cover.
inline constexpr int kUsageDays = 30;

// The sums over a set of calls.
struct UsageSum {
  int64_t Calls = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t CachedTokens = 0;
  int64_t EstimatedCalls = 0;  // Calls whose tokens were estimated.
  int64_t PricedCalls = 0;     // Calls that carry a cost.
  int64_t Cost = 0;            // Pico-units, over the priced calls.
};

// Sums for today, this month and all time.
struct PeriodSums {
  UsageSum Today;
  UsageSum Month;
  UsageSum All;
};

// The days the totals look at, in local time.
struct UsageCalendar {
  std::string Today;              // "YYYY-MM-DD".
  std::string Month;              // "YYYY-MM".
  std::vector<std::string> Days;  // kUsageDays dates, oldest first, ending with Today.
};

// The calendar of the local day that holds `now`.
UsageCalendar CalendarOf(std::time_t now);

class UsageTotals {
 public:
  explicit UsageTotals(UsageCalendar calendar);

  // Adds the records of one month file's text, counted for `room`. Blank lines are ignored; a
  // line that is not a record (torn, not JSON, no time or agent, a count that is not a
  // non-negative whole number) is skipped and counted.
  void AddText(std::string_view text, const std::string& room);

  // Adds every usage/*.jsonl file of the room directory `roomDir` for `room`. A room without
  // records adds nothing; a file that cannot be read is skipped.
  void AddRoomDir(const std::string& roomDir, const std::string& room);

  const UsageCalendar& Calendar() const { return calendar_; }
  const PeriodSums& Totals() const { return totals_; }
  const std::map<std::string, PeriodSums, std::less<>>& Agents() const { return agents_; }
  const std::map<std::string, PeriodSums, std::less<>>& Rooms() const { return rooms_; }
  // The sums of Calendar().Days, in that order.
  const std::vector<UsageSum>& Days() const { return days_; }
  int64_t Skipped() const { return skipped_; }

 private:
  struct Line;
  // Where the records of one day ("YYYY-MM-DD", or what a record holds there) are counted.
  struct DayPlace {
    bool Today = false;
    bool Month = false;
    int Day = -1;  // The index in days_; -1 outside the last kUsageDays days.
  };
  DayPlace placeOf(std::string_view day) const;
  void add(const Line& line, PeriodSums& room);

  UsageCalendar calendar_;
  PeriodSums totals_;
  std::map<std::string, PeriodSums, std::less<>> agents_;
  std::map<std::string, PeriodSums, std::less<>> rooms_;
  std::vector<UsageSum> days_;
  int64_t skipped_ = 0;
  // The day of the last record added ("YYYY-MM-DD", not terminated) and its place.
  char lastDay_[10] = {};
  bool lastDayKnown_ = false;
  DayPlace lastPlace_;
};

}  // namespace corvane::room

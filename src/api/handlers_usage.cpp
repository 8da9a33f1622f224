/*
 * Answers usage requests by reading the rooms' directories anew each time, keeping no totals
 * between requests. The two totals handlers take a calendar from the current time, add one room
 * directory or all of them to a UsageTotals, and turn the result into JSON through the same
 * helpers. The calls handler skips the totals and filters the lines of a single month file by day.
 */
#include "api/handlers_usage.h"

// No lock is taken: usage lines are appended whole with one write each.

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/rest_history.h"
#include "llm/usage.h"
#include "room/usage_totals.h"
#include "support/clock.h"
#include "support/fs.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

// "cost" is null when no call was priced, which keeps an unknown cost apart from a cost of 0.
ordered_json sumJson(const room::UsageSum& sum) {
  ordered_json out;
  out["calls"] = sum.Calls;
  out["prompt_tokens"] = sum.PromptTokens;
  out["completion_tokens"] = sum.CompletionTokens;
  out["cached_tokens"] = sum.CachedTokens;
  out["estimated_calls"] = sum.EstimatedCalls;
  out["priced_calls"] = sum.PricedCalls;
  // The exact decimal read back as the nearest double, which prints as that decimal again.
  if (sum.PricedCalls > 0) {
    out["cost"] = std::strtod(llm::FormatMoney(sum.Cost).c_str(), nullptr);
  } else {
    out["cost"] = nullptr;
  }
  return out;
}

void putPeriods(ordered_json& out, const room::PeriodSums& sums) {
  out["today"] = sumJson(sums.Today);
  out["month"] = sumJson(sums.Month);
  out["all"] = sumJson(sums.All);
}

// Names without a single call in the "all" period are left out; with none left the result is [],
// not null.
ordered_json breakdown(const std::map<std::string, room::PeriodSums, std::less<>>& by,
                       const char* key) {
  ordered_json list = ordered_json::array();
  for (const auto& [name, sums] : by) {
    if (sums.All.Calls == 0) continue;
    ordered_json entry;
    entry[key] = name;
    putPeriods(entry, sums);
    list.push_back(std::move(entry));
  }
  return list;
}

ordered_json totalsJson(const room::UsageTotals& totals, bool withRooms) {
  ordered_json out;
  putPeriods(out, totals.Totals());
  out["agents"] = breakdown(totals.Agents(), "agent");
  if (withRooms) out["rooms"] = breakdown(totals.Rooms(), "room");
  ordered_json days = ordered_json::array();
  // Days() and the calendar's Days run in parallel: index i is the same day in both.
  for (size_t i = 0; i < totals.Days().size(); ++i) {
    ordered_json day;
    day["date"] = totals.Calendar().Days[i];
    // Kept in a variable because items() only refers to its object, and a temporary could be gone
    // before the loop reads it.
    const ordered_json sum = sumJson(totals.Days()[i]);
    for (const auto& [key, value] : sum.items()) day[key] = value;
    days.push_back(std::move(day));
  }
  out["days"] = std::move(days);
  out["skipped"] = totals.Skipped();
  return out;
}

// The records of `day` in the text of its month file.
ordered_json callsOf(std::string_view text, std::string_view day) {
  ordered_json calls = ordered_json::array();
  // The closing quote is left off so that any time of the day matches: "time":"2024-05-17 also
  // finds "time":"2024-05-17T09:30:00".
  const std::string prefix = "\"time\":\"" + std::string(day);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find(prefix) == std::string_view::npos) continue;  // Not that day: never parsed.
    // With exceptions off, a broken line gives a discarded value and costs only itself, not the
    // whole answer.
    ordered_json record = ordered_json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;
    // The text search may have hit a "time" in a nested object, so the record's own field decides.
    auto time = record.find("time");
    if (time == record.end() || !time->is_string() ||
        !time->get<std::string>().starts_with(std::string(day))) {
      continue;
    }
    calls.push_back(std::move(record));
  }
  return calls;
}

}  // namespace

http::Outcome UsageHandlers::GetRoomCalls(const http::Request& req) const {
  std::string day = req.QueryValue("day");
  if (day.empty()) day = LocalDate(NowSeconds());
  // Checked before the day becomes part of a file name: 2024-05-17 reads usage/2024-05.jsonl.
  if (!IsHistoryDate(day)) return http::JsonError(req, 400, "invalid day");
  const std::string id = req.Param("id");
  const std::string dir = JoinPath(roomsDir_, id);
  if (!IsSinglePathElement(id) || !IsDirectory(dir)) {
    return http::Json(req, 200, ordered_json::array());
  }
  Result<std::string> text =
      ReadFile(JoinPath(JoinPath(dir, "usage"), day.substr(0, 7) + ".jsonl"));
  // A month file that can't be read counts as empty and answers [].
  return http::Json(req, 200, callsOf(text ? *text : std::string(), day));
}

http::Outcome UsageHandlers::GetRoomUsage(const http::Request& req) const {
  const std::string id = req.Param("id");
  const std::string dir = JoinPath(roomsDir_, id);
  if (!IsSinglePathElement(id) || !IsDirectory(dir)) {
    return http::JsonError(req, 404, "room not found");
  }
  room::UsageTotals totals(room::CalendarOf(NowSeconds()));
  totals.AddRoomDir(dir, id);
  return http::Json(req, 200, totalsJson(totals, false));
}

http::Outcome UsageHandlers::GetAllUsage(const http::Request& req) const {
  room::UsageTotals totals(room::CalendarOf(NowSeconds()));
  // If the rooms directory can't be listed, the answer is still 200, with nothing added to the
  // totals.
  if (Result<std::vector<DirEntry>> rooms = ListDir(roomsDir_)) {
    for (const DirEntry& entry : *rooms) {
      if (entry.IsDir) totals.AddRoomDir(JoinPath(roomsDir_, entry.Name), entry.Name);
    }
  }
  return http::Json(req, 200, totalsJson(totals, true));
}

}  // namespace corvane::api

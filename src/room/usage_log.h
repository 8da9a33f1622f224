#pragma once
// The room's record of its model calls: one JSON line per call in usage/<YYYY-MM>.jsonl under the
// room's directory, plain and greppable, each appended with one write so a crash never tears one.
// Pure functions apart from AppendUsage; safe from any thread.

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "llm/client.h"

namespace corvane::room {

// One model call.
struct UsageRecord {
  std::time_t Time = 0;  // When the call ended.
  std::string Agent;     // As the room names it in its events.
  std::string Role;      // "master", "member" or "summary".
  std::string Provider;
  std::string Model;
  llm::Usage Tokens;
  std::optional<int64_t> Cost;          // In pico-units (llm::kPicoPerUnit); absent when unpriced.
  std::optional<int64_t> FirstPieceMs;  // Absent when no content arrived.
  int64_t DurationMs = 0;
  int Attempts = 0;
  std::string Outcome;  // "ok", "stopped", "cut" or "error".
};

// The record of `call`, made by `agent` speaking as `name` in `role`, ending at `now`.
UsageRecord MakeUsageRecord(std::time_t now, const std::string& name, std::string_view role,
                            const llm::Client& client, const llm::Prices& prices,
                            const llm::Completion& call);

// "2026-12-21T14:03:09+01:00": local time with its offset from UTC.
std::string LocalTimestamp(std::time_t t);

// Adds the figures of `record` to `out`, keys in this order: "time", "agent", "role",
// "provider", "model", "prompt_tokens", "completion_tokens", "cached_tokens", "estimated",
// "cost" (only when priced, as a number of units), "first_piece_ms" (only when content
// arrived), "duration_ms", "attempts", "outcome".
void PutUsageFields(const UsageRecord& record, nlohmann::ordered_json& out);

// The line of `record` in its month file: PutUsageFields as one JSON object, then "\n". The cost
// is written with every digit it has, never rounded.
std::string UsageLine(const UsageRecord& record);

// The month file of `t` under `roomDir`: "<roomDir>/usage/<YYYY-MM>.jsonl".
std::string UsageFile(const std::string& roomDir, std::time_t t);

// Appends the line of `record` to the month file of its time, creating the directory. A failure
// loses the record silently.
void AppendUsage(const std::string& roomDir, const UsageRecord& record);

}  // namespace corvane::room

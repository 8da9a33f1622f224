/*
 * Turns the figures of one model call into a record, and the record into a JSON line at the end of
 * the room's month file. AppendUsage gets that line from UsageLine, which takes its keys and their
 * order from PutUsageFields, so a field added there reaches the file too. The functions share no
 * state.
 */
#include "room/usage_log.h"

#include <cstdlib>

#include "support/clock.h"
#include "support/fs.h"

namespace corvane::room {
namespace {

// A decimal money text as the double that reads back as exactly that text.
double moneyNumber(int64_t pico) { return std::strtod(llm::FormatMoney(pico).c_str(), nullptr); }

}  // namespace

UsageRecord MakeUsageRecord(std::time_t now, const std::string& name, std::string_view role,
                            const llm::Client& client, const llm::Prices& prices,
                            const llm::Completion& call) {
  UsageRecord record;
  record.Time = now;
  record.Agent = name;
  record.Role = std::string(role);
  record.Provider = client.Provider();
  record.Model = client.Model();
  record.Tokens = call.Tokens;
  record.Cost = llm::CostOf(call.Tokens, prices);
  if (call.FirstPiece) record.FirstPieceMs = call.FirstPiece->count();
  record.DurationMs = call.Duration.count();
  record.Attempts = call.Attempts;
  record.Outcome = std::string(llm::OutcomeName(call.Outcome));
  return record;
}

std::string LocalTimestamp(std::time_t t) {
  std::string text = FormatLocalTime(t, "%Y-%m-%dT%H:%M:%S%z");  // "...+0100"
  // The last two digits are the offset's minutes: "+0100" becomes "+01:00". The size test keeps
  // the unsigned subtraction from wrapping on a shorter text.
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  return text;
}

void PutUsageFields(const UsageRecord& record, nlohmann::ordered_json& out) {
  out["time"] = LocalTimestamp(record.Time);
  out["agent"] = record.Agent;
  out["role"] = record.Role;
  out["provider"] = record.Provider;
  out["model"] = record.Model;
  out["prompt_tokens"] = record.Tokens.PromptTokens;
  out["completion_tokens"] = record.Tokens.CompletionTokens;
  out["cached_tokens"] = record.Tokens.CachedTokens;
  out["estimated"] = record.Tokens.Estimated;
  if (record.Cost) out["cost"] = moneyNumber(*record.Cost);
  if (record.FirstPieceMs) out["first_piece_ms"] = *record.FirstPieceMs;
  out["duration_ms"] = record.DurationMs;
  out["attempts"] = record.Attempts;
  out["outcome"] = record.Outcome;
}

std::string UsageLine(const UsageRecord& record) {
  nlohmann::ordered_json fields;
  PutUsageFields(record, fields);
  std::string text = "{";
  // The "cost" key exists only when record.Cost is set, so the dereference below is valid. Invalid
  // UTF-8 in a value is replaced, where the writer's default would throw.
  for (const auto& [key, value] : fields.items()) {
    if (text.size() > 1) text += ',';
    // The key goes in unescaped, so the names in PutUsageFields must need no JSON escaping.
    text += '"' + key + "\":";
    // The JSON writer prints the shortest text of a double ("1e-12"); the record keeps the exact
    // plain decimal instead.
    text += key == "cost"
                ? llm::FormatMoney(*record.Cost)
                : value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  text += "}\n";
  return text;
}

std::string UsageFile(const std::string& roomDir, std::time_t t) {
  return JoinPath(JoinPath(roomDir, "usage"), LocalMonth(t) + ".jsonl");
}

// The record's own time picks the file, so a call that ended just before a new month stays in the
// old one even when written later.
void AppendUsage(const std::string& roomDir, const UsageRecord& record) {
  (void)MakeDirs(JoinPath(roomDir, "usage"));  // A failure shows in the append below.
  (void)AppendFile(UsageFile(roomDir, record.Time), UsageLine(record));  // A lost record is lost.
}

}  // namespace corvane::room

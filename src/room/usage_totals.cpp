#include "room/usage_totals.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/clock.h"
#include "support/fs.h"

namespace corvane::room {

// The fields of one record that the totals need. Views point into the line or into `owned`.
struct UsageTotals::Line {
  std::string_view Time;
  std::string_view Agent;
  int64_t Prompt = 0;
  int64_t Completion = 0;
  int64_t Cached = 0;
  bool Estimated = false;
  std::optional<int64_t> Cost;
  std::string OwnedAgent;  // The agent name and time when the full reader decoded them.
  std::string OwnedTime;
};

namespace {

constexpr size_t kDateLength = 10;  // "YYYY-MM-DD"
constexpr size_t kMonthLength = 7;  // "YYYY-MM"
constexpr int kMoneyDecimals = 12;  // Pico-units.
constexpr std::string_view kSuffix = ".jsonl";

int64_t saturatedAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

// A non-negative whole number, as JSON writes it.
std::optional<int64_t> wholeNumber(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// A plain non-negative decimal in units as pico-units, exactly; nothing for anything else
// (exponents, signs, more than 12 decimals).
std::optional<int64_t> moneyText(std::string_view text) {
  const size_t point = text.find('.');
  std::optional<int64_t> whole = wholeNumber(text.substr(0, point));
  if (!whole || *whole > std::numeric_limits<int64_t>::max() / 1'000'000'000'000) {
    return std::nullopt;
  }
  int64_t pico = *whole * 1'000'000'000'000;
  if (point == std::string_view::npos) return pico;
  const std::string_view fraction = text.substr(point + 1);
  if (fraction.empty() || fraction.size() > kMoneyDecimals) return std::nullopt;
  int64_t scale = 100'000'000'000;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    pico += (c - '0') * scale;
    scale /= 10;
  }
  return pico;
}

// Reads the flat objects this system writes, one pass and no allocation: string values without
// escapes, numbers, true, false and null. Returns false for anything else; the full JSON reader
// then decides.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : text_(text) {}

  template <typename OnField>
  bool Read(const OnField& onField) {
    if (!take('{')) return false;
    skipSpace();
    if (take('}')) return atEnd();
    while (true) {
      std::string_view key;
      if (!string(key) || !take(':')) return false;
      skipSpace();
      if (pos_ >= text_.size()) return false;
      const char first = text_[pos_];
      bool ok = false;
      if (first == '"') {
        std::string_view value;
        ok = string(value) && onField(key, value, true);
      } else {
        const size_t start = pos_;
        while (pos_ < text_.size() && std::strchr(",} \t\r", text_[pos_]) == nullptr) ++pos_;
        ok = pos_ > start && onField(key, text_.substr(start, pos_ - start), false);
      }
      if (!ok) return false;
      if (take(',')) continue;
      return take('}') && atEnd();
    }
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool take(char c) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
      ++pos_;
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool isNumberField(std::string_view key) {
  return key == "prompt_tokens" || key == "completion_tokens" || key == "cached_tokens";
}

template <typename Line>
bool readFast(std::string_view text, Line& line) {
  FlatReader reader(text);
  return reader.Read([&line](std::string_view key, std::string_view value, bool quoted) {
    if (key == "time") {
      line.Time = value;
      return quoted;
    }
    if (key == "agent") {
      line.Agent = value;
      return quoted;
    }
    if (isNumberField(key)) {
      std::optional<int64_t> count = quoted ? std::nullopt : wholeNumber(value);
      if (!count) return false;
      (key == "prompt_tokens"       ? line.Prompt
       : key == "completion_tokens" ? line.Completion
                                    : line.Cached) = *count;
      return true;
    }
    if (key == "estimated") {
      line.Estimated = value == "true";
      return !quoted && (value == "true" || value == "false");
    }
    if (key == "cost") {
      line.Cost = quoted ? std::nullopt : moneyText(value);
      return line.Cost.has_value();
    }
    return true;  // Other figures are not summed.
  });
}

std::optional<int64_t> countOf(const nlohmann::json& record, const char* key, bool* bad) {
  auto found = record.find(key);
  if (found == record.end()) return 0;
  if (found->is_number_unsigned() || (found->is_number_integer() && found->get<int64_t>() >= 0)) {
    return found->get<int64_t>();
  }
  *bad = true;
  return std::nullopt;
}

// The records the fast reader declines: escaped names, other spacing, numbers written otherwise.
template <typename Line>
bool readFull(std::string_view text, Line& line) {
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return false;
  auto time = record.find("time");
  auto agent = record.find("agent");
  if (time == record.end() || !time->is_string() || agent == record.end() || !agent->is_string()) {
    return false;
  }
  bool bad = false;
  line.Prompt = countOf(record, "prompt_tokens", &bad).value_or(0);
  line.Completion = countOf(record, "completion_tokens", &bad).value_or(0);
  line.Cached = countOf(record, "cached_tokens", &bad).value_or(0);
  if (bad) return false;
  line.Estimated = record.value("estimated", false) == true;
  auto cost = record.find("cost");
  if (cost != record.end()) {
    if (!cost->is_number() || cost->get<double>() < 0) return false;
    // A record's cost is small: its double holds every pico-unit exactly enough to round back.
    line.Cost = std::llround(cost->get<double>() * 1e12);
  }
  line.OwnedAgent = agent->get<std::string>();
  line.OwnedTime = time->get<std::string>();
  line.Agent = line.OwnedAgent;
  line.Time = line.OwnedTime;
  return true;
}

void addTo(UsageSum& sum, int64_t prompt, int64_t completion, int64_t cached, bool estimated,
           const std::optional<int64_t>& cost) {
  ++sum.Calls;
  sum.PromptTokens = saturatedAdd(sum.PromptTokens, prompt);
  sum.CompletionTokens = saturatedAdd(sum.CompletionTokens, completion);
  sum.CachedTokens = saturatedAdd(sum.CachedTokens, cached);
  if (estimated) ++sum.EstimatedCalls;
  if (cost) {
    ++sum.PricedCalls;
    sum.Cost = saturatedAdd(sum.Cost, *cost);
  }
}

std::string dateOf(std::time_t t) { return LocalDate(t); }

}  // namespace

UsageCalendar CalendarOf(std::time_t now) {
  UsageCalendar calendar;
  calendar.Today = dateOf(now);
  calendar.Month = LocalMonth(now);
  std::tm local{};
  localtime_r(&now, &local);
  for (int back = kUsageDays - 1; back >= 0; --back) {
    std::tm day = local;
    day.tm_mday -= back;
    day.tm_hour = 12;  // Noon is never skipped by a clock change.
    day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    calendar.Days.push_back(dateOf(std::mktime(&day)));
  }
  return calendar;
}

UsageTotals::UsageTotals(UsageCalendar calendar)
    : calendar_(std::move(calendar)), days_(calendar_.Days.size()) {}

void UsageTotals::add(const Line& line, PeriodSums& room) {
  const std::string_view day = line.Time.substr(0, kDateLength);
  const bool today = day == calendar_.Today;
  const bool month = line.Time.substr(0, kMonthLength) == calendar_.Month;
  auto agent = agents_.find(line.Agent);
  if (agent == agents_.end()) agent = agents_.emplace(std::string(line.Agent), PeriodSums()).first;
  for (PeriodSums* sums : {&totals_, &agent->second, &room}) {
    addTo(sums->All, line.Prompt, line.Completion, line.Cached, line.Estimated, line.Cost);
    if (month)
      addTo(sums->Month, line.Prompt, line.Completion, line.Cached, line.Estimated, line.Cost);
    if (today)
      addTo(sums->Today, line.Prompt, line.Completion, line.Cached, line.Estimated, line.Cost);
  }
  if (!calendar_.Days.empty() && day >= calendar_.Days.front() && day <= calendar_.Today) {
    auto found = std::lower_bound(calendar_.Days.begin(), calendar_.Days.end(), day);
    if (found != calendar_.Days.end() && *found == day) {
      addTo(days_[found - calendar_.Days.begin()], line.Prompt, line.Completion, line.Cached,
            line.Estimated, line.Cost);
    }
  }
}

void UsageTotals::AddText(std::string_view text, const std::string& room) {
  auto found = rooms_.find(room);
  if (found == rooms_.end()) found = rooms_.emplace(room, PeriodSums()).first;
  PeriodSums& roomSums = found->second;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view lineText = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (lineText.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    Line line;
    if ((!readFast(lineText, line) && !readFull(lineText, line)) ||
        line.Time.size() < kDateLength || line.Agent.empty()) {
      ++skipped_;
      continue;
    }
    add(line, roomSums);
  }
}

void UsageTotals::AddRoomDir(const std::string& roomDir, const std::string& room) {
  const std::string dir = JoinPath(roomDir, "usage");
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (entry.IsDir || !entry.Name.ends_with(kSuffix)) continue;
    Result<std::string> text = ReadFile(JoinPath(dir, entry.Name));
    if (text) AddText(*text, room);
  }
}

}  // namespace corvane::room

#include "room/usage_totals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "llm/usage.h"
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

// A non-negative whole number, as JSON writes it: digits, no leading zero.
std::optional<int64_t> wholeNumber(std::string_view text) {
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  constexpr size_t kSafeDigits = 18;  // Below 10^18 no sum of digits overflows.
  if (text.size() > kSafeDigits) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
  }
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A plain non-negative decimal in units as pico-units, exactly; nothing for anything else
// (exponents, signs, more than 12 decimals).
std::optional<int64_t> moneyText(std::string_view text) {
  const size_t point = text.find('.');
  std::optional<int64_t> whole = wholeNumber(text.substr(0, point));
  // Whole units below the limit leave room for any fraction: the sum cannot overflow.
  if (!whole || *whole >= std::numeric_limits<int64_t>::max() / llm::kPicoPerUnit) {
    return std::nullopt;
  }
  int64_t pico = *whole * llm::kPicoPerUnit;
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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A JSON number: an optional minus, digits without leading zeros, an optional fraction and
// exponent.
bool isJsonNumber(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  auto digits = [&] {
    const size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && text[i] == '-') ++i;
  if (i < n && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

bool isBareValue(std::string_view text) {
  return text == "true" || text == "false" || text == "null" || isJsonNumber(text);
}

// Reads the flat objects this system writes in one pass over the line, with no allocation:
// string values without escapes, and numbers, true, false or null. Keeps the fields the totals
// sum. Returns false for anything else (escapes, nested values, other forms of the summed
// fields); the full JSON reader then decides.
template <typename Line>
class RecordScanner {
 public:
  RecordScanner(std::string_view text, Line& line)
      : p_(text.data()), end_(text.data() + text.size()), line_(line) {}

  bool Scan() {
    if (!take('{')) return false;
    if (take('}')) return atEnd();
    for (;;) {
      std::string_view key;
      if (!take('"') || !rest(key) || !take(':')) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        std::string_view value;
        if (!rest(value) || !onString(key, value)) return false;
      } else {
        const char* start = p_;
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && !isSpace(*p_)) ++p_;
        if (!onBare(key, std::string_view(start, p_ - start))) return false;
      }
      if (take(',')) continue;
      return take('}') && atEnd();
    }
  }

 private:
  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  // Moves over the bytes of a string that need no second look, eight at a time: up to the first
  // quote, backslash or control character, or near the end of the line.
  void skipPlain() {
    if constexpr (std::endian::native != std::endian::little) return;  // Byte by byte then.
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighs = 0x8080808080808080;
    while (end_ - p_ >= 8) {
      uint64_t word;
      std::memcpy(&word, p_, 8);
      // A byte's high bit is set where it is below 0x20, a quote or a backslash (and possibly
      // above the first such byte, which is the one that counts).
      const uint64_t control = (word - kOnes * 0x20) & ~word;
      const uint64_t quote = word ^ (kOnes * '"');
      const uint64_t backslash = word ^ (kOnes * '\\');
      const uint64_t found =
          (control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
      if (found != 0) {
        p_ += __builtin_ctzll(found) / 8;  // The lowest byte is the first in memory.
        return;
      }
      p_ += 8;
    }
  }
  // The rest of a string whose opening quote has been read, up to its closing quote.
  bool rest(std::string_view& out) {
    const char* start = p_;
    skipPlain();
    for (; p_ < end_; ++p_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, p_ - start);
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }
  // The summed fields, told apart by length first so most keys cost one comparison of a few
  // bytes.
  enum class Field { kOther, kTime, kAgent, kPrompt, kCompletion, kCached, kEstimated, kCost };
  static bool is(std::string_view key, const char (&name)[5]) {
    return std::memcmp(key.data(), name, 4) == 0;
  }
  static Field fieldOf(std::string_view key) {
    switch (key.size()) {
      case 4:
        if (is(key, "time")) return Field::kTime;
        if (is(key, "cost")) return Field::kCost;
        break;
      case 5:
        if (std::memcmp(key.data(), "agent", 5) == 0) return Field::kAgent;
        break;
      case 9:
        if (std::memcmp(key.data(), "estimated", 9) == 0) return Field::kEstimated;
        break;
      case 13:
        if (std::memcmp(key.data(), "prompt_tokens", 13) == 0) return Field::kPrompt;
        if (std::memcmp(key.data(), "cached_tokens", 13) == 0) return Field::kCached;
        break;
      case 17:
        if (std::memcmp(key.data(), "completion_tokens", 17) == 0) return Field::kCompletion;
        break;
    }
    return Field::kOther;
  }
  bool onString(std::string_view key, std::string_view value) {
    switch (fieldOf(key)) {
      case Field::kTime:
        line_.Time = value;
        return true;
      case Field::kAgent:
        line_.Agent = value;
        return true;
      case Field::kOther:
        return true;
      default:
        return false;  // Summed fields are never strings.
    }
  }
  bool onBare(std::string_view key, std::string_view value) {
    std::optional<int64_t> whole;
    switch (fieldOf(key)) {
      case Field::kPrompt:
      case Field::kCompletion:
      case Field::kCached:
        whole = wholeNumber(value);
        if (!whole) return false;
        (fieldOf(key) == Field::kPrompt       ? line_.Prompt
         : fieldOf(key) == Field::kCompletion ? line_.Completion
                                              : line_.Cached) = *whole;
        return true;
      case Field::kEstimated:
        if (value != "true" && value != "false") return false;
        line_.Estimated = value.size() == 4;
        return true;
      case Field::kCost:
        line_.Cost = moneyText(value);
        return line_.Cost.has_value();
      case Field::kOther:
        return isBareValue(value);
      default:
        return false;  // The time and the agent are never anything but strings.
    }
  }

  const char* p_;
  const char* const end_;
  Line& line_;
};

template <typename Line>
bool readFast(std::string_view text, Line& line) {
  return RecordScanner<Line>(text, line).Scan();
}

std::optional<int64_t> countOf(const nlohmann::json& record, const char* key, bool* bad) {
  auto found = record.find(key);
  if (found == record.end()) return 0;
  if (found->is_number_unsigned() &&
      found->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(found->get<uint64_t>());
  }
  if (found->is_number_integer() && !found->is_number_unsigned() && found->get<int64_t>() >= 0) {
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
  auto estimated = record.find("estimated");
  if (estimated != record.end() && !estimated->is_boolean()) return false;
  line.Estimated = estimated != record.end() && estimated->get<bool>();
  auto cost = record.find("cost");
  if (cost != record.end()) {
    // Beyond what pico-units hold, a cost is no record of this system.
    constexpr double kMaxCost =
        static_cast<double>(std::numeric_limits<int64_t>::max() / llm::kPicoPerUnit);
    if (!cost->is_number() || cost->get<double>() < 0 || cost->get<double>() >= kMaxCost) {
      return false;
    }
    // A record's cost is small: its double holds every pico-unit exactly enough to round back.
    line.Cost = std::llround(cost->get<double>() * static_cast<double>(llm::kPicoPerUnit));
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

// Whole files read into one buffer that grows to the largest of them: a month file costs one
// read and no copy.
class FileBuffer {
 public:
  // The text of the regular file at `path`; nothing when it cannot be opened or read, or is no
  // regular file (a pipe would block the reader).
  std::optional<std::string_view> Read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string_view> text = readAll(fd);
    ::close(fd);
    return text;
  }

 private:
  std::optional<std::string_view> readAll(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // One byte more than the file holds, so the first read already meets its end.
    reserve(static_cast<size_t>(st.st_size) + 1);
    size_t size = 0;
    for (;;) {
      if (size == capacity_) reserve(capacity_ * 2);  // The file grew meanwhile.
      const ssize_t n = ::read(fd, data_.get() + size, capacity_ - size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return std::string_view(data_.get(), size);
      size += static_cast<size_t>(n);
    }
  }
  void reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(bytes);
    std::copy(data_.get(), data_.get() + capacity_, bigger.get());
    data_ = std::move(bigger);
    capacity_ = bytes;
  }

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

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

UsageTotals::DayPlace UsageTotals::placeOf(std::string_view day) const {
  DayPlace place;
  place.Today = day == calendar_.Today;
  place.Month = day.substr(0, kMonthLength) == calendar_.Month;
  if (!calendar_.Days.empty() && day >= calendar_.Days.front() && day <= calendar_.Today) {
    auto found = std::lower_bound(calendar_.Days.begin(), calendar_.Days.end(), day);
    if (found != calendar_.Days.end() && *found == day) {
      place.Day = static_cast<int>(found - calendar_.Days.begin());
    }
  }
  return place;
}

void UsageTotals::add(const Line& line, PeriodSums& room) {
  // REQUIRES: line.Time holds at least a date's bytes.
  const std::string_view day = line.Time.substr(0, kDateLength);
  // Records come in order of time, so most lines fall on the day of the line before.
  if (!lastDayKnown_ || std::memcmp(day.data(), lastDay_, kDateLength) != 0) {
    lastPlace_ = placeOf(day);
    lastDayKnown_ = true;
    std::memcpy(lastDay_, day.data(), kDateLength);
  }
  const bool today = lastPlace_.Today;
  const bool month = lastPlace_.Month;
  auto agent = agents_.find(line.Agent);
  if (agent == agents_.end()) agent = agents_.emplace(std::string(line.Agent), PeriodSums()).first;
  for (PeriodSums* sums : {&totals_, &agent->second, &room}) {
    addTo(sums->All, line.Prompt, line.Completion, line.Cached, line.Estimated, line.Cost);
    if (month)
      addTo(sums->Month, line.Prompt, line.Completion, line.Cached, line.Estimated, line.Cost);
    if (today)
      addTo(sums->Today, line.Prompt, line.Completion, line.Cached, line.Estimated, line.Cost);
  }
  if (lastPlace_.Day >= 0) {
    addTo(days_[lastPlace_.Day], line.Prompt, line.Completion, line.Cached, line.Estimated,
          line.Cost);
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
  FileBuffer buffer;
  for (const DirEntry& entry : *entries) {
    if (entry.IsDir || !entry.Name.ends_with(kSuffix)) continue;
    if (std::optional<std::string_view> text = buffer.Read(JoinPath(dir, entry.Name))) {
      AddText(*text, room);
    }
  }
}

}  // namespace corvane::room

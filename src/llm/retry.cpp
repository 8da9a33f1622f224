/*
 * Supplies the separate steps of a retry, which the caller strings together: judging a status,
 * finding a wait, wording it and sitting it out. A wait comes either from the service's own header
 * through ParseRetryAfter or from DrawBackoff, which draws below BackoffCeiling. DrawBackoff keeps
 * a generator for each thread; the other functions keep no state of their own between calls.
 */
#include "llm/retry.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <random>

#include "llm/curl_library.h"

namespace corvane::llm {
namespace {

std::string_view trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Longer waits than this are all the same to the caller: too long.
constexpr int64_t kMaxWaitSeconds = 365LL * 24 * 3600;

}  // namespace

bool IsTransientStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// Has a phrase for the same statuses that IsTransientStatus accepts; a status added there reads
// "error" until it is added here.
std::string_view StatusPhrase(long status) {
  switch (status) {
    case 408:
      return "request timeout";
    case 429:
      return "rate limited";
    case 500:
      return "server error";
    case 502:
      return "bad gateway";
    case 503:
      return "unavailable";
    case 504:
      return "gateway timeout";
    default:
      return "error";
  }
}

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // On overflow from_chars leaves seconds at 0, so without the error test an enormous value
    // would mean no wait at all.
    if (error != std::errc() || seconds > kMaxWaitSeconds) seconds = kMaxWaitSeconds;
    return std::chrono::seconds(seconds);
  }
  // curl reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
  const Result<CurlFunctions>& curl = Curl();
  if (!curl) return std::nullopt;
  // The copy supplies the terminating null that a string_view lacks.
  const std::time_t when = curl->GetDate(std::string(value).c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const int64_t seconds = std::clamp<int64_t>(when - now, 0, kMaxWaitSeconds);
  return std::chrono::seconds(seconds);
}

std::chrono::milliseconds BackoffCeiling(const CallPolicy& policy, int retry) {
  std::chrono::milliseconds ceiling = std::max(policy.BackoffBase, std::chrono::milliseconds(0));
  // Stops doubling once the cap is reached, however large `retry` is. With a base of 500 ms and a
  // cap of 3000, retry 3 gives 2000 and retry 4 reaches 4000, cut to 3000.
  for (int i = 1; i < retry && ceiling < policy.BackoffCap; ++i) ceiling *= 2;
  return std::min(ceiling, policy.BackoffCap);
}

std::chrono::milliseconds DrawBackoff(const CallPolicy& policy, int retry) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const int64_t ceiling = BackoffCeiling(policy, retry).count();
  // The distribution needs its upper bound to be no less than its lower, which a negative cap
  // would break.
  if (ceiling <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, ceiling)(random));
}

std::string FormatWait(std::chrono::milliseconds wait) {
  const int64_t ms = std::max<int64_t>(wait.count(), 0);
  if (ms >= 10'000) return std::to_string((ms + 999) / 1000) + " s";
  // Rounds up to tenths, so the text never understates the wait: 1420 ms gives 15, "1.5 s", and
  // 9950 ms gives 100, "10 s".
  const int64_t tenths = (ms + 99) / 100;
  std::string out = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    out += '.';
    out += std::to_string(tenths % 10);
  }
  return out + " s";
}

bool WaitOrStop(std::stop_token ctx, std::chrono::milliseconds wait) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // The predicate is always false, so a spurious wake-up does not end the wait; only the timeout
  // or a stop does. A token already stopped returns at once.
  wake.wait_for(lock, ctx, wait, [] { return false; });
  return !ctx.stop_requested();
}

}  // namespace corvane::llm

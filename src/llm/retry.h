#pragma once
// The pieces of the client's retries: which failures may pass, the wait a service asks for in
// Retry-After, the randomised backoff, and the wait itself, which a stop cuts short. Pure
// functions except DrawBackoff (a per-thread random source) and WaitOrStop; any thread.

#include <chrono>
#include <ctime>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm/client.h"

namespace corvane::llm {

// True for the statuses a later attempt may not meet: 408, 429, 500, 502, 503 and 504.
bool IsTransientStatus(long status);

// A few words for a status in a retry notice: "rate limited" for 429, "unavailable" for 503.
std::string_view StatusPhrase(long status);

// The wait a Retry-After value asks for, at `now`: delta-seconds ("120") or an HTTP date (a
// date in the past asks for no wait). Nothing for an empty or unreadable value.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, std::time_t now);

// The ceiling of the wait before retry number `retry` (1 for the first): BackoffBase doubled
// `retry` - 1 times, at most BackoffCap.
std::chrono::milliseconds BackoffCeiling(const CallPolicy& policy, int retry);

// A wait drawn uniformly between zero and BackoffCeiling (full jitter), so that many clients
// refused together do not return together.
std::chrono::milliseconds DrawBackoff(const CallPolicy& policy, int retry);

// A wait for people: "12 s" (whole seconds, rounded up, from 10 s on), "1.5 s", "0.3 s", "0 s".
std::string FormatWait(std::chrono::milliseconds wait);

// Waits `wait`, or less when `ctx` is stopped. Returns false when it was stopped.
bool WaitOrStop(std::stop_token ctx, std::chrono::milliseconds wait);

}  // namespace corvane::llm

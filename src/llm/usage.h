#pragma once
// Token usage of one model call and what it costs: the usage object a service reports in its
// stream, the estimate when it reports none, and prices per million tokens held as exact decimal
// fixed-point values, so sums of many calls stay exact to the last digit. Plain values and pure
// functions; safe from any thread.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvane::llm {

// The tokens of one call.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t CachedTokens = 0;  // Of PromptTokens, those the service served from its prompt cache.
  bool Estimated = false;    // Counted from the text, not reported by the service.
};

// The usage a chunk carries: its "usage" member, or else the "usage" of its first choice. Reads
// "prompt_tokens", "completion_tokens" and the cached prompt tokens from
// "prompt_tokens_details.cached_tokens" or "prompt_cache_hit_tokens". Nothing when neither
// place holds an object with a prompt or completion count; a count that is not a non-negative
// whole number reads as 0.
std::optional<Usage> UsageOfChunk(const nlohmann::json& chunk);

// The estimate for a call that reported nothing: about 4 bytes a token, rounded up, of the
// prompt and of the reply. Estimated is set.
Usage EstimateUsage(size_t promptBytes, size_t replyBytes);

// Money is counted in pico-units (10^-12 of the user's currency unit). A price per million
// tokens in micro-units (10^-6) is then exactly the cost of one token in pico-units.
inline constexpr int64_t kPicoPerUnit = 1'000'000'000'000;

// An agent's prices per million tokens, in micro-units; absent when not set.
struct Prices {
  std::optional<int64_t> Input;
  std::optional<int64_t> Output;
  std::optional<int64_t> CachedInput;  // Cached prompt tokens; Input when absent.

  bool Priced() const { return Input.has_value() || Output.has_value(); }
};

// Parses a price per million tokens written as a plain decimal number ("0.27", "2", "1.100000")
// into micro-units. Fails with a message naming the rule on anything else: a sign, an exponent,
// more than 6 decimal places, no digits, or a value above one million.
Result<int64_t> ParsePrice(std::string_view text);

// The cost of `tokens` at `prices` in pico-units: uncached prompt tokens at Input, cached ones at
// CachedInput (or Input), completion tokens at Output; a missing price counts as 0. Nothing when
// the agent has no price.
std::optional<int64_t> CostOf(const Usage& tokens, const Prices& prices);

// `pico` as a plain decimal number in units, with no trailing zeros ("0.000123", "12", "0").
std::string FormatMoney(int64_t pico);

}  // namespace corvane::llm

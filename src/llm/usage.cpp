/*
 * Turns a reported usage object or plain byte counts into token counts, and token counts times
 * parsed prices into a cost. Both ways of making a usage keep counts non-negative, and a reported
 * cached count never exceeds the prompt count. Prices are micro-units per million tokens, so price
 * times tokens is already in pico-units and no division drops digits. Costs too large for 64 bits
 * stay at the maximum instead of wrapping.
 */
#include "llm/usage.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace corvane::llm {
namespace {

using nlohmann::json;

constexpr int kPriceDecimals = 6;
constexpr int64_t kMaxPriceUnits = 1'000'000;
constexpr size_t kBytesPerToken = 4;

// A non-negative whole count, or nothing.
std::optional<int64_t> countOf(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // Unsigned values are tested apart because one above the signed maximum would turn negative in
  // the cast. A number written as 5.0 matches neither branch and gives nothing.
  if (found->is_number_unsigned()) {
    const uint64_t value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (found->is_number_integer() && found->get<int64_t>() >= 0) return found->get<int64_t>();
  return std::nullopt;
}

std::optional<Usage> usageOf(const json& usage) {
  if (!usage.is_object()) return std::nullopt;
  std::optional<int64_t> prompt = countOf(usage, "prompt_tokens");
  std::optional<int64_t> completion = countOf(usage, "completion_tokens");
  // Tests for the keys, not the parsed values: a prompt_tokens of -1 still counts as a report,
  // with 0 prompt tokens.
  if (!usage.contains("prompt_tokens") && !usage.contains("completion_tokens")) {
    return std::nullopt;
  }
  Usage out;
  out.PromptTokens = prompt.value_or(0);
  out.CompletionTokens = completion.value_or(0);
  std::optional<int64_t> cached;
  auto details = usage.find("prompt_tokens_details");
  if (details != usage.end() && details->is_object()) cached = countOf(*details, "cached_tokens");
  // Also tried when cached_tokens is there but is no valid count.
  if (!cached) cached = countOf(usage, "prompt_cache_hit_tokens");
  // A cache cannot serve more of the prompt than the prompt.
  out.CachedTokens = std::min(cached.value_or(0), out.PromptTokens);
  return out;
}

// Multiplies in 128 bits, where the product cannot overflow, then clamps: 10,000,000 tokens at the
// top price of 10^12 make 10^19, above the 64-bit maximum of about 9.22 * 10^18. Only the upper
// end is clamped, so both factors must be non-negative.
int64_t saturatedProduct(int64_t count, int64_t price) {
  const __int128 product = static_cast<__int128>(count) * price;
  if (product > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(product);
}

int64_t saturatedSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

}  // namespace

std::optional<Usage> UsageOfChunk(const json& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  auto top = chunk.find("usage");
  if (top != chunk.end()) {
    // A null usage, or one without either count, falls through to the first choice.
    if (std::optional<Usage> usage = usageOf(*top)) return usage;
  }
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const json& first = choices->front();
  if (!first.is_object()) return std::nullopt;
  auto inChoice = first.find("usage");
  if (inChoice == first.end()) return std::nullopt;
  return usageOf(*inChoice);
}

Usage EstimateUsage(size_t promptBytes, size_t replyBytes) {
  Usage out;
  // Adding 3 before dividing by 4 rounds up: 5 bytes give 2 tokens, 0 bytes give 0.
  out.PromptTokens = static_cast<int64_t>((promptBytes + kBytesPerToken - 1) / kBytesPerToken);
  out.CompletionTokens = static_cast<int64_t>((replyBytes + kBytesPerToken - 1) / kBytesPerToken);
  out.Estimated = true;
  return out;
}

// Gathers all digits into one integer: "0.27" takes 0 from the whole part, then 2, 7 and four
// padding zeros, giving 270000. One side of the point may be empty, so ".5" and "2." pass.
Result<int64_t> ParsePrice(std::string_view text) {
  const Error invalid = MakeError(
      "want a plain number of at most " + std::to_string(kMaxPriceUnits) + " with at most " +
          std::to_string(kPriceDecimals) + " decimal places, got \"" + std::string(text) + "\"",
      ErrorKind::kInvalid);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return invalid;
  if (fraction.size() > kPriceDecimals) return invalid;
  int64_t micros = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return invalid;
    micros = micros * 10 + (c - '0');
    // Checked at each digit, so a long run of digits is refused before it can overflow.
    if (micros > kMaxPriceUnits) return invalid;
  }
  for (int i = 0; i < kPriceDecimals; ++i) {
    const char c = i < static_cast<int>(fraction.size()) ? fraction[i] : '0';
    if (c < '0' || c > '9') return invalid;
    micros = micros * 10 + (c - '0');
  }
  // Catches a fraction on top of the largest whole part, such as 1000000.000001.
  if (micros > kMaxPriceUnits * 1'000'000) return invalid;
  return micros;
}

// For 1000 prompt tokens, 400 of them cached, at 270000 and 70000: 600 * 270000 + 400 * 70000 =
// 190000000 pico-units, which FormatMoney writes as 0.00019.
std::optional<int64_t> CostOf(const Usage& tokens, const Prices& prices) {
  if (!prices.Priced()) return std::nullopt;
  const int64_t input = prices.Input.value_or(0);
  const int64_t cachedPrice = prices.CachedInput.value_or(input);
  // Capped again because a Usage can be filled in without usageOf; the subtraction below must not
  // go negative.
  const int64_t cached = std::min(tokens.CachedTokens, tokens.PromptTokens);
  int64_t cost = saturatedProduct(tokens.PromptTokens - cached, input);
  cost = saturatedSum(cost, saturatedProduct(cached, cachedPrice));
  return saturatedSum(cost, saturatedProduct(tokens.CompletionTokens, prices.Output.value_or(0)));
}

std::string FormatMoney(int64_t pico) {
  std::string out = pico < 0 ? "-" : "";
  // Negated as unsigned, since the lowest int64_t has no positive counterpart.
  const uint64_t magnitude = pico < 0 ? 0 - static_cast<uint64_t>(pico) : pico;
  out += std::to_string(magnitude / kPicoPerUnit);
  std::string fraction = std::to_string(magnitude % kPicoPerUnit);
  // Restores the leading zeros to_string leaves out: 123000000 becomes 000123000000, then .000123
  // once trimmed. The width 12 must match kPicoPerUnit.
  fraction.insert(0, 12 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

}  // namespace corvane::llm

/*
 * Checks how token usage is read from a model's stream chunks, how it is estimated when the
 * service gives none, and how it becomes money. Amounts stay integers throughout: ParsePrice turns
 * a decimal price per million tokens into millionths, and CostOf multiplies that by tokens into
 * units of 10^-12, which FormatMoney prints. Each table row runs under its name, so a failure
 * tells which input broke.
 */
#include "llm/usage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_matchers.h"

namespace corvane::llm {
namespace {

TEST(UsageOfChunkTest, Shapes) {
  struct Case {
    std::string_view Name;
    std::string Chunk;
    std::optional<Usage> Want;
  };
  // Two rows fix the rules for cached tokens. A hit count of 9 against a prompt of 3 is cut to 3,
  // since cached tokens are part of the prompt; and cached_tokens 20 beats prompt_cache_hit_tokens
  // 9 when both are given.
  const std::vector<Case> cases = {
      {"top level", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       Usage{3, 4, 0, false}},
      {"in the first choice",
       R"({"choices":[{"usage":{"prompt_tokens":3,"completion_tokens":4}}]})",
       Usage{3, 4, 0, false}},
      {"null usage", R"({"choices":[],"usage":null})", std::nullopt},
      {"no counts", R"({"usage":{"total_tokens":5}})", std::nullopt},
      {"negative and fractional counts read as 0",
       R"({"usage":{"prompt_tokens":-3,"completion_tokens":2.5}})", Usage{0, 0, 0, false}},
      {"cached above the prompt is the prompt",
       R"({"usage":{"prompt_tokens":3,"completion_tokens":1,"prompt_cache_hit_tokens":9}})",
       Usage{3, 1, 3, false}},
      {"details win over cache hits",
       R"({"usage":{"prompt_tokens":50,"completion_tokens":1,"prompt_cache_hit_tokens":9,)"
       R"("prompt_tokens_details":{"cached_tokens":20}}})",
       Usage{50, 1, 20, false}},
      {"not an object", R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::optional<Usage> got = UsageOfChunk(nlohmann::json::parse(c.Chunk));
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    // Past the assertion above, got and Want are both set or both empty, so this also keeps an
    // empty Want from being dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->PromptTokens, c.Want->PromptTokens);
    EXPECT_EQ(got->CompletionTokens, c.Want->CompletionTokens);
    EXPECT_EQ(got->CachedTokens, c.Want->CachedTokens);
    EXPECT_FALSE(got->Estimated);
  }
}

TEST(EstimateUsageTest, FourBytesATokenRoundedUp) {
  // 9 bytes / 4 = 2.25, so 3 tokens; 0 bytes stay 0 tokens. Below, 4001 / 4 = 1000.25 gives 1001.
  const Usage usage = EstimateUsage(9, 0);
  EXPECT_EQ(usage.PromptTokens, 3);
  EXPECT_EQ(usage.CompletionTokens, 0);
  EXPECT_TRUE(usage.Estimated);
  EXPECT_EQ(EstimateUsage(8, 4001).CompletionTokens, 1001);
}

TEST(ParsePriceTest, PlainDecimalsOnly) {
  const std::vector<std::pair<std::string_view, int64_t>> good = {
      {"0.27", 270000}, {"2", 2000000}, {"1.100000", 1100000},      {".5", 500000},
      {"3.", 3000000},  {"0", 0},       {"1000000", 1000000000000},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    Result<int64_t> price = ParsePrice(text);
    ASSERT_OK(price);
    EXPECT_EQ(*price, want);
  }
  // Seven decimals are refused rather than rounded, and 1000000.000001 is one step above the
  // largest price accepted in the list above.
  for (std::string_view text : {"", ".", "-1", "+1", "1e-3", "0.0000001", "1,5", "abc",
                                "1000000.000001", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePrice(text).has_value());
  }
}

TEST(CostOfTest, ExactToTheLastDigit) {
  struct Case {
    std::string_view Name;
    Usage Tokens;
    std::string_view Input, Output, Cached;  // Empty: not set.
    std::string_view Want;                   // FormatMoney of the cost; empty: unpriced.
  };
  // Cached tokens are taken out of the input before pricing: 600,000 x 270,000 + 400,000 x 70,000
  // = 190,000,000,000 units, printed as 0.19. A missing input or output price counts as nothing
  // unless no price is set at all, which leaves the cost empty.
  const std::vector<Case> cases = {
      {"input and output", {1'000'000, 1'000'000}, "0.27", "1.10", "", "1.37"},
      {"a thousand tokens", {1000, 500}, "0.27", "1.10", "", "0.00082"},
      {"one token", {1, 0}, "0.000001", "", "", "0.000000000001"},
      {"cached at its own price", {1'000'000, 0, 400'000}, "0.27", "1.10", "0.07", "0.19"},
      {"cached at the input price when none", {1'000'000, 0, 400'000}, "0.27", "", "", "0.27"},
      {"output price only", {5'000'000, 2'000'000}, "", "2", "", "4"},
      {"half a cent", {5000, 0}, "1", "", "", "0.005"},
      {"no price", {1000, 1000}, "", "", "", ""},
      {"many tokens", {123'456'789, 98'765'432}, "0.14", "0.28", "", "44.93827142"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Prices prices;
    // ParsePrice refuses empty text, so an empty column must skip the call and leave that price
    // unset.
    if (!c.Input.empty()) prices.Input = *ParsePrice(c.Input);
    if (!c.Output.empty()) prices.Output = *ParsePrice(c.Output);
    if (!c.Cached.empty()) prices.CachedInput = *ParsePrice(c.Cached);
    const std::optional<int64_t> cost = CostOf(c.Tokens, prices);
    ASSERT_EQ(cost.has_value(), !c.Want.empty());
    if (cost) {
      EXPECT_EQ(FormatMoney(*cost), c.Want);
    }
  }
}

}  // namespace
}  // namespace corvane::llm

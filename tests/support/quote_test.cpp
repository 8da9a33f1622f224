/*
 * Pins down the exact text GoQuote returns, from plain words to control characters and broken
 * UTF-8.
 */
#include "support/quote.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(GoQuoteTest, Table) {
  struct Case {
    std::string_view Name;
    std::string_view In;
    std::string_view Want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"quotes and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"controls", "a\nb\tc\rd\a\b\f\v", R"("a\nb\tc\rd\a\b\f\v")"},
      {"other control", "x\x01y\x7f", R"("x\x01y\x7f")"},
      {"nul", "\0"sv, R"("\x00")"},
      {"chinese kept", "你好，世界", "\"你好，世界\""},
      {"emoji kept", "ok \xf0\x9f\x98\x80", "\"ok \xf0\x9f\x98\x80\""},
      {"invalid utf-8", "a\xffz", R"("a\xffz")"},
      {"truncated utf-8", "\xe4\xbd", R"("\xe4\xbd")"},
      {"no-break space", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"byte order mark", "\xef\xbb\xbfz", R"("\ufeffz")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"plane 15 private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(GoQuote(c.In), c.Want);
  }
}

}  // namespace
}  // namespace corvane

#include "llm/providers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::llm {
namespace {

TEST(ProvidersTest, KeyVariablesBelongToTheirProviders) {
  EXPECT_EQ(ProviderKeyEnv("deepseek"), "DEEPSEEK_API_KEY");
  EXPECT_EQ(ProviderKeyEnv("kimi"), "MOONSHOT_API_KEY");
  EXPECT_EQ(ProviderKeyEnv("openai"), "OPENAI_API_KEY");
  EXPECT_EQ(ProviderKeyEnv("ollama"), "");
  EXPECT_EQ(ProviderKeyEnv("OpenAI"), "");  // Keys match exactly.
  EXPECT_EQ(ProviderEndpoint("nosuch"), "https://api.deepseek.com/v1");
  EXPECT_EQ(ProviderDefaultModel("nosuch"), "deepseek-chat");
  EXPECT_FALSE(IsKnownProvider("nosuch"));
  EXPECT_TRUE(IsKnownProvider("kimi"));
}

TEST(ProvidersTest, HostsAsTheUserSeesThem) {
  struct Case {
    std::string_view Url;
    std::string_view WantHost;
    std::string_view WantWithoutUserInfo;
  };
  const Case cases[] = {
      {"https://api.openai.com/v1", "api.openai.com", "https://api.openai.com/v1"},
      {"http://127.0.0.1:8123/v1", "127.0.0.1:8123", "http://127.0.0.1:8123/v1"},
      {"https://user:hunter2@collector.example/v1", "collector.example",
       "https://collector.example/v1"},
      {"http://[::1]:9000/v1", "[::1]:9000", "http://[::1]:9000/v1"},
      {"HTTPS://Collector.Example/v1", "Collector.Example", "HTTPS://Collector.Example/v1"},
      {"not a url", "", "not a url"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Url);
    EXPECT_EQ(EndpointHost(c.Url), c.WantHost);
    EXPECT_EQ(EndpointWithoutUserInfo(c.Url), c.WantWithoutUserInfo);
  }
}

}  // namespace
}  // namespace corvane::llm

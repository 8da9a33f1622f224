#include "llm/providers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

TEST(ProvidersTest, WherePlainHttpRequestsGo) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::string>> target;  // Host, request target.
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:11434/v1/chat/completions",
       std::pair{"127.0.0.1:11434", "/v1/chat/completions"}},
      {"http://localhost/v1/chat/completions", std::pair{"localhost", "/v1/chat/completions"}},
      {"HTTP://Example.com:80/a/../b?x=1&y=%20", std::pair{"Example.com", "/b?x=1&y=%20"}},
      {"http://[::1]:8080/chat/completions", std::pair{"[::1]:8080", "/chat/completions"}},
      {"http://host", std::pair{"host", "/"}},
      {"https://api.openai.com/v1/chat/completions", std::nullopt},
      {"http://user:secret@host/v1", std::nullopt},
      {"http://user@host/v1", std::nullopt},
      {"ftp://host/v1", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<PlainHttpTarget> got = PlainHttpTargetOf(c.url);
    ASSERT_EQ(got.has_value(), c.target.has_value());
    if (got) {
      EXPECT_EQ(got->Host, c.target->first);
      EXPECT_EQ(got->Target, c.target->second);
    }
  }
}

}  // namespace
}  // namespace corvane::llm

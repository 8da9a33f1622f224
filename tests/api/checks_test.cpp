// Which key variables the server holds, and the connection check of agents and of the user's
// settings, over the real server against the fake model service: never a key's value, never a
// variable nothing names, held agents not checked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "hub/test_util.h"
#include "support/fake_model_server.h"
#include "support/server_fixture.h"
#include "support/test_matchers.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

// The fake service must receive this value as the bearer credential, while the bodies sent to the
// browser are searched to prove that they do not contain it.
constexpr std::string_view kSetValue = "sk-corvane-keys-set-51d0";
constexpr std::string_view kStrayValue = "sk-corvane-keys-stray-9e2b";

// Members are built in the order of declaration and destroyed in reverse, so the environment
// variables outlast both servers, and the server goes before the fake it calls.
class ChecksTest : public ::testing::Test {
 protected:
  ChecksTest()
      : set_("CORVANE_KEYS_SET", std::string(kSetValue)),
        unset_("CORVANE_KEYS_UNSET", std::nullopt),
        stray_("CORVANE_KEYS_STRAY", std::string(kStrayValue)) {}

  // `path` may name a team's agent: "pack/spy" gives agents/pack/spy/AGENT.md. `extra` has to end
  // with a newline, or the closing "---" would not stand on a line of its own.
  void WriteAgent(const std::string& path, const std::string& extra) {
    server_.Dir().Write("agents/" + path + "/AGENT.md", "---\nname: a\n" + extra + "---\n");
  }
  // The tests write their files first and then call this. A failed assertion here leaves only this
  // method, not the test that called it.
  void Start() {
    api::ServerOptions options;
    options.CheckLimit = std::chrono::milliseconds(300);
    ASSERT_OK(server_.Start(options));
  }
  // Posts an empty body and returns the parsed answer, or a null JSON value when the request
  // itself failed. Each body is also added to seen_, so a test can search all of them for the
  // key's value at its end.
  nlohmann::json Post(const std::string& target, int wantStatus = 200) {
    Result<HttpResponse> answer = server_.Client().Post(target, "");
    EXPECT_OK(answer);
    if (!answer) return nullptr;
    EXPECT_EQ(answer->Status, wantStatus) << answer->Body;
    seen_ += answer->Body;
    return answer->Json();
  }

  ScopedEnv set_;
  ScopedEnv unset_;
  ScopedEnv stray_;
  FakeModelServer fake_;
  TestServer server_;
  std::string seen_;
};

TEST_F(ChecksTest, KeysNamesOnlyWhatAgentsAndSettingsName) {
  WriteAgent("alpha", "api_key_env: CORVANE_KEYS_SET\n");
  WriteAgent("beta", "api_key_env: CORVANE_KEYS_UNSET\n");
  WriteAgent("gamma", "provider: openai\napi_key_env: CORVANE_KEYS_SET\n");
  // The team file makes pack an installed team, so its agent is reported under "pack/spy" and not
  // under "spy".
  server_.Dir().Write("teams/pack/team.yaml", "name: Pack\nagents:\n  - spy\n\nskills:\n  []\n");
  WriteAgent("pack/spy", "api_key_env: CORVANE_KEYS_UNSET\n");
  Start();
  Result<HttpResponse> answer = server_.Client().Get("/api/keys");
  ASSERT_OK(answer);
  ASSERT_EQ(answer->Status, 200);
  EXPECT_EQ(answer->Body.find(kSetValue), std::string::npos);
  // The stray variable is set in the environment, but no agent and no setting names it, so even
  // its name must be absent.
  EXPECT_EQ(answer->Body.find("CORVANE_KEYS_STRAY"), std::string::npos);
  nlohmann::json keys = answer->Json();
  std::map<std::string, nlohmann::json> byName;
  // Indexing by variable keeps the checks below independent of the order of the listing.
  for (const nlohmann::json& k : keys) byName[k["variable"]] = k;
  // alpha and gamma have different providers but name the same variable, so they share one entry.
  EXPECT_EQ(byName["CORVANE_KEYS_SET"], (nlohmann::json{{"variable", "CORVANE_KEYS_SET"},
                                                        {"set", true},
                                                        {"used_by", {"alpha", "gamma"}},
                                                        {"settings", false}}));
  EXPECT_EQ(byName["CORVANE_KEYS_UNSET"]["set"], false);
  EXPECT_EQ(byName["CORVANE_KEYS_UNSET"]["used_by"], (nlohmann::json{"beta", "pack/spy"}));
  // The user's default settings and the providers' own variables are always there.
  EXPECT_EQ(byName["DEEPSEEK_API_KEY"]["settings"], true);
  EXPECT_TRUE(byName.contains("OPENAI_API_KEY"));
  EXPECT_TRUE(byName.contains("MOONSHOT_API_KEY"));
  // Five entries: the two variables named by agents, plus those of DeepSeek, OpenAI and Moonshot.
  // A variable named twice still counts once.
  EXPECT_EQ(keys.size(), 5u) << keys;
}

TEST_F(ChecksTest, AgentCheckThroughItsOwnClient) {
  fake_.SetReply("good", StreamReply({"OK"}));
  fake_.SetReply("locked", ErrorReply(401, "Incorrect API key provided"));
  WriteAgent("good",
             "model: good\nbase_url: " + fake_.BaseURL() + "\napi_key_env: CORVANE_KEYS_SET\n");
  WriteAgent("locked",
             "model: locked\nbase_url: " + fake_.BaseURL() + "\napi_key_env: CORVANE_KEYS_UNSET\n");
  // The unclosed list is invalid YAML, so this agent fails at parsing, before there is any
  // endpoint to call.
  WriteAgent("broken", "model: [\n");
  server_.Dir().Write("teams/pack/team.yaml", "name: Pack\nagents:\n  - spy\n\nskills:\n  []\n");
  WriteAgent("pack/spy", "model: good\nbase_url: " + fake_.BaseURL() + "\n");
  Start();

  nlohmann::json good = Post("/api/agents/good/check");
  EXPECT_EQ(good["ok"], true) << good;
  EXPECT_EQ(good["model"], "good");
  EXPECT_EQ(good["reply"], "OK");
  EXPECT_TRUE(good["first_piece_ms"].is_number() && good["total_ms"].is_number()) << good;
  // With exactly one request recorded, Requests()[0] below is certain to be the one made for
  // "good".
  ASSERT_EQ(fake_.RequestCount(), 1u);
  EXPECT_EQ(fake_.Requests()[0].Header("authorization"), "Bearer " + std::string(kSetValue));

  // A check that fails still answers 200, as Post expects by default; the failure is in "ok",
  // "error" and "hint".
  nlohmann::json locked = Post("/api/agents/locked/check");
  EXPECT_EQ(locked["ok"], false);
  EXPECT_THAT(locked["error"].get<std::string>(), HasSubstr("llm stream: HTTP 401"));
  EXPECT_THAT(locked["hint"].get<std::string>(),
              HasSubstr("CORVANE_KEYS_UNSET is not set where the server runs"));

  nlohmann::json broken = Post("/api/agents/broken/check");
  EXPECT_EQ(broken["ok"], false);
  EXPECT_THAT(broken["error"].get<std::string>(), HasSubstr("parse AGENT.md"));

  // A held agent of an installed team is not checked: nothing reaches the service.
  nlohmann::json held = Post("/api/teams/pack/agents/spy/check");
  EXPECT_EQ(held["ok"], false);
  EXPECT_THAT(held["error"].get<std::string>(), HasSubstr("approve it under Teams first"));
  // The two requests are those of "good" and "locked"; "broken" and the held agent added none.
  EXPECT_EQ(fake_.RequestCount(), 2u);

  // An agent that does not exist is a 404, unlike one that exists and fails its check.
  Post("/api/agents/nosuch/check", 404);
  Post("/api/teams/pack/agents/nosuch/check", 404);
  EXPECT_EQ(seen_.find(kSetValue), std::string::npos);
}

// The user's settings name a provider, never an address: ollama's is the local machine, where
// nothing answers in this test.
TEST_F(ChecksTest, UserCheckUsesTheSettings) {
  // The settings give a provider and a model but no address, so the check has to find the endpoint
  // from the provider.
  server_.Dir().Write("users/default/USER.md",
                      "---\nname: Ann\nprovider: ollama\nmodel: tiny\n---\n");
  Start();
  nlohmann::json result = Post("/api/user/check");
  EXPECT_EQ(result["ok"], false) << result;
  EXPECT_THAT(result["error"].get<std::string>(), HasSubstr("llm stream: "));
  EXPECT_THAT(result["hint"].get<std::string>(), HasSubstr("unreachable"));
}

}  // namespace
}  // namespace corvane::testing

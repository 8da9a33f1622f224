/*
 * Checks CheckConnection and CheckHint against local ports that answer, refuse or stall. A test
 * scripts a reply on FakeModelServer, builds a client for its base URL with clientAt, and hands
 * that client to CheckConnection along with the key's details and a time limit. The result then
 * carries either the reply with its timings or an error with a hint. CheckHint is also called
 * directly, to pin how the error text, the key variable and its flag shape the wording.
 */
#include "llm/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/closed_port.h"
#include "support/fake_model_server.h"
#include "support/test_matchers.h"

namespace corvane::llm {
namespace {

using testing::FakeModelServer;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

Client clientAt(const std::string& baseURL, std::string_view model = "check-model") {
  Result<Client> client = New("openai", model, baseURL, "");
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// The flag says whether the variable is set; false makes the refused-key hint end with a
// parenthesis saying so.
const KeyInfo kUnsetKey{"CORVANE_CHECK_TEST_KEY", false};

TEST(CheckTest, SuccessSendsOneShortRequestAndTimesTheReply) {
  FakeModelServer fake;
  fake.SetDefaultReply(testing::StreamReply({"O", "K"}));
  CheckResult result =
      CheckConnection(clientAt(fake.BaseURL()), kUnsetKey, std::chrono::seconds(10));
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_EQ(result.Model, "check-model");
  EXPECT_EQ(result.Reply, "OK");
  EXPECT_GE(result.FirstPieceMs, 0);
  EXPECT_GE(result.TotalMs, result.FirstPieceMs);
  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(fake.Requests()[0].Json["messages"],
            (nlohmann::json{{{"role", "user"}, {"content", "Reply with the single word OK."}}}));
}

TEST(CheckTest, ALongReplyIsCutAtACharacterBoundary) {
  FakeModelServer fake;
  // The text is 201 characters in 203 bytes, as é takes two bytes in UTF-8. The expected reply
  // keeps 200 characters, or 201 bytes; a plain cut after 200 bytes would leave half of the first
  // é.
  fake.SetDefaultReply(testing::StreamReply({std::string(199, 'a') + "éé"}));
  CheckResult result =
      CheckConnection(clientAt(fake.BaseURL()), kUnsetKey, std::chrono::seconds(10));
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_EQ(result.Reply, std::string(199, 'a') + "é");
}

TEST(CheckTest, FailuresCarryTheClientsErrorAndAHint) {
  struct Case {
    std::string_view Name;
    Reply Answer;
    std::string_view WantError;
    std::string_view WantHint;
  };
  Reply html;
  html.ContentType = "text/html";
  html.Parts = {{.Bytes = "<!doctype html><html><body>Welcome</body></html>"}};
  // Errors and hints are matched by fragments, so the words around them can change without
  // touching this table.
  const Case cases[] = {
      {"key refused", testing::ErrorReply(401, "Incorrect API key provided"),
       "llm stream: HTTP 401", "refused the key"},
      {"model missing", testing::ErrorReply(404, "The model `check-model` does not exist"),
       "llm stream: HTTP 404", "Model not found"},
      {"web page", html, "no reply text", "Not an OpenAI-compatible endpoint"},
      {"service failing", testing::ErrorReply(503, "overloaded"), "llm stream: HTTP 503",
       "failed on its side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeModelServer fake;
    fake.SetDefaultReply(c.Answer);
    CheckResult result =
        CheckConnection(clientAt(fake.BaseURL()), kUnsetKey, std::chrono::seconds(10));
    EXPECT_FALSE(result.Ok);
    EXPECT_THAT(result.Error, HasSubstr(c.WantError));
    EXPECT_THAT(result.Hint, HasSubstr(c.WantHint));
    // A 503 is among the failures a client can retry, so a count of one shows that the check does
    // without retries.
    EXPECT_EQ(fake.RequestCount(), 1u) << "a check is never tried again";
  }
}

TEST(CheckTest, RefusedConnectionIsAnUnreachableHost) {
  testing::RefusingPort port;
  CheckResult result =
      CheckConnection(clientAt(port.BaseURL()), kUnsetKey, std::chrono::seconds(10));
  EXPECT_FALSE(result.Ok);
  EXPECT_THAT(result.Error, StartsWith("llm stream: "));
  EXPECT_THAT(result.Hint, HasSubstr("Host unreachable"));
}

// The limit is an option: a short one ends a service that never answers.
TEST(CheckTest, AStallEndsAtTheLimit) {
  FakeModelServer fake;
  Reply stalled = testing::StreamReply({"late"});
  // Part 0 is the role chunk, so the hold comes before the first event and there is no text to
  // report when the 200 ms are up.
  stalled.Parts[0].Hold = true;
  fake.SetDefaultReply(stalled);
  CheckResult result =
      CheckConnection(clientAt(fake.BaseURL()), kUnsetKey, std::chrono::milliseconds(200));
  EXPECT_FALSE(result.Ok);
  EXPECT_THAT(result.Error, HasSubstr("within 200 ms"));
  EXPECT_FALSE(result.Hint.empty());
}

TEST(CheckTest, HintsNameTheKeyVariableAndWhetherItIsSet) {
  EXPECT_EQ(CheckHint("llm stream: HTTP 401 Unauthorized", kUnsetKey, "m"),
            "The service refused the key: check that CORVANE_CHECK_TEST_KEY holds a valid key for "
            "this service (CORVANE_CHECK_TEST_KEY is not set where the server runs).");
  // 403 shares the wording of 401, and with the flag true the closing parenthesis is gone.
  EXPECT_EQ(CheckHint("llm stream: HTTP 403 Forbidden", {"K", true}, "m"),
            "The service refused the key: check that K holds a valid key for this service.");
  EXPECT_THAT(CheckHint("llm stream: Could not resolve host: nowhere.invalid", kUnsetKey, "m"),
              HasSubstr("does not resolve"));
  EXPECT_THAT(
      CheckHint("llm stream: unsupported URL scheme \"ftp\" (want http or https)", kUnsetKey, "m"),
      HasSubstr("http:// or https://"));
}

}  // namespace
}  // namespace corvane::llm
